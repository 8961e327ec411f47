// Shared regions, one-way channels and local IPC sockets, within one process
// and between two real processes.
#include "ipc_socket_util.h"

#include "zvn/IpcSharedMemory.h"
#include "zvn/IpcSimplex.h"
#include "zvn/IpcSocket.h"
#include "zvn/message.h"

#include <fstream>
#include <future>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ipc_test::Server;
using ipc_test::TestSocket;
using vo_test::ChildProcess;

namespace {

const bool g_environments = ipc_test::addEnvironments();

using ipc_test::kBound;
using ipc_test::storeFiles;

std::string unique_name() {
    return ipc_test::uniqueName("T");
}

void start_child(ChildProcess& c) {
    ASSERT_TRUE(c.start(vo_test::test_program("ipc_socket_child")));
    ASSERT_EQ(c.read_line(), "ready");
}

// socket connected (area 20480) to a child that listens on a server of its own.
void connect_to_child(ChildProcess& child, TestSocket& socket) {
    const std::string server = unique_name();
    ASSERT_NO_FATAL_FAILURE(start_child(child));
    ASSERT_EQ(child.ask("listen " + server), "r 0");
    child.send("accept 10000");
    ExecutionInfo info;
    ASSERT_TRUE(socket.connect(&info, server.c_str(), 20480, false));
    ASSERT_EQ(child.read_line(), "r 0");
}

// Every case ends with an empty store: whatever a case made, it closed, or its
// killed holders were swept.
class IpcTest : public ::testing::Test {
protected:
    void TearDown() override { ipc_test::expectEmptyStore(); }
};

using SharedMemory = IpcTest;
using Simplex = IpcTest;
using Socket = IpcTest;
using SocketAcrossProcesses = IpcTest;

// A channel pair in this process: the receiving end creates, the sending end opens.
struct Pair {
    explicit Pair(uint64_t area) : name(unique_name()) {
        ExecutionInfo info;
        EXPECT_TRUE(rx.open(&info, true, name.c_str(), area, false));
        EXPECT_TRUE(tx.open(&info, false, name.c_str(), area, false));
    }
    std::string name;
    IpcSimplex rx, tx;
};

} // namespace

// ---- shared memory -------------------------------------------------------------

TEST_F(SharedMemory, NamesSizesAndBounds) {
    ExecutionInfo info;
    IpcSharedMemory a;
    EXPECT_FALSE(a.open(&info, true, false, "", 100));
    EXPECT_EQ(info.retCode, 78001);
    EXPECT_FALSE(a.open(&info, true, false, std::string(241, 'n').c_str(), 100));
    EXPECT_EQ(info.retCode, 78001);

    const std::string name = unique_name();
    ASSERT_TRUE(a.open(&info, true, false, name.c_str(), 100));
    EXPECT_TRUE(IpcSharedMemory::exists(name.c_str()));
    IpcSharedMemory twice;
    EXPECT_FALSE(twice.open(&info, true, false, name.c_str(), 100));
    EXPECT_EQ(info.retCode, 183);

    // An open for more than the region holds is refused: it never overruns.
    IpcSharedMemory larger, same;
    EXPECT_FALSE(larger.open(&info, false, false, name.c_str(), 101));
    ASSERT_TRUE(same.open(&info, false, false, name.c_str(), 100));

    char bytes[100];
    struct Case {
        uint64_t offset, length;
        bool ok;
    } cases[] = {{0, 100, true},  {99, 1, true},          {100, 0, true},         {100, 1, false},
                 {1, 100, false}, {UINT64_MAX, 2, false}, {2, UINT64_MAX, false}, {0, 101, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(a.write(&info, bytes, c.offset, c.length), c.ok) << c.offset << "+" << c.length;
        EXPECT_EQ(same.read(&info, bytes, c.offset, c.length), c.ok) << c.offset << "+" << c.length;
    }
    std::memcpy(bytes, "shared", 6);
    ASSERT_TRUE(a.write(&info, bytes, 50, 6));
    char back[6];
    ASSERT_TRUE(same.read(&info, back, 50, 6));
    EXPECT_EQ(std::string(back, 6), "shared");
    a.close(&info);
    EXPECT_FALSE(a.write(&info, bytes, 0, 1));
    EXPECT_EQ(info.retCode, 78003);
    EXPECT_FALSE(a.read(&info, bytes, 0, 1));
    EXPECT_EQ(info.retCode, 78005);
}

namespace {

// The working folder of a case: a fresh folder under the state root, left again
// (and the former one restored) at the end of the scope.
class ScopedWorkingFolder {
public:
    ScopedWorkingFolder() {
        char before[4096];
        if (::getcwd(before, sizeof before))
            previous_ = before;
        std::string templ = platform::state_root() + "/cwd_XXXXXX";
        if (::mkdtemp(templ.data()) && ::chdir(templ.c_str()) == 0)
            path_ = templ;
    }
    ~ScopedWorkingFolder() {
        if (!previous_.empty())
            (void)::chdir(previous_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string previous_, path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

// The message of the record's last report.
std::string last_text(const ExecutionInfo& info) {
    const std::string entry = info.entries.empty() ? "" : info.entries.back()->text;
    const size_t at = entry.find("message: ");
    return at == std::string::npos ? entry : entry.substr(at + 9);
}

} // namespace

TEST_F(SharedMemory, BackingFileOfCreatorAndOpener) {
    ScopedWorkingFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string name = unique_name();
    const std::string file = folder.path() + "/SM_" + name + ".file";
    ExecutionInfo info;

    // An opener finds no file before the creator has made one.
    IpcSharedMemory creator, opener;
    ASSERT_TRUE(creator.open(&info, true, true, name.c_str(), 64));
    ASSERT_TRUE(opener.open(&info, false, true, name.c_str(), 64));
    EXPECT_FALSE(opener.openFile(&info, name.c_str()));
    EXPECT_FALSE(opener.hasFile());
    EXPECT_EQ(info.conCode, 2);
    EXPECT_EQ(info.retCode, 2);
    EXPECT_EQ(last_text(info), "Could not open file 'SM_" + name + ".file'");

    // The creator makes it anew: what an earlier run left is emptied.
    write_file(file, "stale bytes");
    ASSERT_TRUE(creator.openFile(&info, name.c_str())) << last_text(info);
    EXPECT_TRUE(creator.hasFile());
    EXPECT_EQ(read_file(file), "");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The opener opens the existing file and keeps what it holds.
    write_file(file, "kept");
    ASSERT_TRUE(opener.openFile(&info, name.c_str())) << last_text(info);
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_TRUE(opener.flush(&info, 0, 64));
    EXPECT_FALSE(opener.flush(&info, 1, 64));
    EXPECT_EQ(info.retCode, 78007);
    // A second openFile replaces the file held.
    ASSERT_TRUE(opener.openFile(&info, name.c_str()));

    // Closing lets go of the file and of the region; the file stays on disk.
    EXPECT_TRUE(opener.close(&info));
    EXPECT_FALSE(opener.hasFile());
    EXPECT_TRUE(creator.close(&info));
    EXPECT_FALSE(creator.hasFile());
    EXPECT_EQ(read_file(file), "kept");
}

// A name that may come from a peer never reaches outside the working folder.
TEST_F(SharedMemory, BackingFileRefusesUnsafeNames) {
    ScopedWorkingFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string outside = platform::state_root() + "/outside.txt";
    write_file(outside, "precious");
    ASSERT_EQ(::mkdir((folder.path() + "/SM_dir").c_str(), 0700), 0);

    const std::string tooLong(241, 'n');
    const struct Case {
        const char* name;
        uint32_t retCode;
    } cases[] = {
        {nullptr, 123},     {"", 123},        {"../outside", 123},    {"a/b", 123},
        {"..", 123},        {"a..b", 123},    {"a\\b", 123},          {"a\nb", 123},
        {"tab\there", 123}, {"del\x7f", 123}, {tooLong.c_str(), 123},
    };
    for (const Case& c : cases) {
        ExecutionInfo info;
        IpcSharedMemory m;
        m.creator = true;
        EXPECT_FALSE(m.openFile(&info, c.name)) << (c.name ? c.name : "(null)");
        EXPECT_FALSE(m.hasFile());
        EXPECT_EQ(info.conCode, 2);
        EXPECT_EQ(static_cast<uint32_t>(info.retCode), c.retCode);
        // The report shows no control character.
        for (char ch : last_text(info))
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F);
    }
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"SM_dir"});

    // What stands at the file's place and is not a plain file is refused (5).
    ASSERT_EQ(::rmdir((folder.path() + "/SM_dir").c_str()), 0);
    ASSERT_EQ(::mkdir((folder.path() + "/SM_dir.file").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder.path() + "/SM_link.file").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder.path() + "/SM_fifo.file").c_str(), 0600), 0);
    for (const char* name : {"dir", "link", "fifo"}) {
        for (bool creator : {true, false}) {
            ExecutionInfo info;
            IpcSharedMemory m;
            m.creator = creator;
            EXPECT_FALSE(m.openFile(&info, name)) << name << " creator " << creator;
            EXPECT_EQ(info.retCode, 5) << name;
            EXPECT_EQ(last_text(info), std::string("Could not open file 'SM_") + name + ".file'");
        }
    }
    EXPECT_EQ(read_file(outside), "precious");
}

// ---- one-way channel --------------------------------------------------------------

TEST_F(Simplex, PlainMessagesCarrySequencesAndAreBoundedByTheBuffer) {
    Pair p(64);
    ExecutionInfo info;
    EXPECT_FALSE(p.rx.open(&info, true, p.name.c_str(), 64, false));
    EXPECT_EQ(info.retCode, 78101);

    // type, length, the receiver's buffer, and whether it arrives.
    struct Case {
        int type;
        uint64_t length;
        uint64_t buffer;
        bool sent;
        bool received;
        uint64_t txAfter, rxAfter;
    } cases[] = {
        {IPC_MSG_OK, 10, 64, true, true, 1, 1},
        {IPC_MSG_CONNECT, 5, 64, true, true, 1, 1}, // carries 1 without advancing
        {IPC_MSG_OK, 64, 64, true, true, 2, 2},
        {IPC_MSG_OK, 65, 64, false, false, 2, 2}, // refused before any wait: no number spent
        {IPC_MSG_OK, 40, 39, true, false, 3, 2},  // longer than the buffer: refused, not copied
    };
    for (const Case& c : cases) {
        std::vector<char> data(c.length, 'd'), buffer(c.buffer + 1, '\0');
        buffer[c.buffer] = 'G'; // guard byte past the buffer
        uint64_t length = 0;
        auto rx = std::async(std::launch::async, [&] {
            ExecutionInfo i;
            return p.rx.receive(&i, buffer.data(), c.buffer, &length, 300);
        });
        ExecutionInfo txInfo;
        EXPECT_EQ(p.tx.send(&txInfo, data.data(), c.length, 5000, c.type), c.sent) << c.length;
        EXPECT_EQ(rx.get(), c.received) << c.length;
        EXPECT_EQ(buffer[c.buffer], 'G');
        if (c.received) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(p.rx.headerType(), c.type);
        }
        EXPECT_EQ(p.tx.sequence, c.txAfter);
        EXPECT_EQ(p.rx.sequence, c.rxAfter);
    }
}

// A listener's channel takes connection requests only. Any other message is
// refused without touching the sequence, so that the next request (from a
// fresh channel, with sequence 0) is taken; a request carrying another
// sequence is refused as well.
TEST_F(Simplex, AListenerRefusesEveryOtherMessageAndKeepsItsSequence) {
    const std::string name = unique_name();
    IpcSimplex listener;
    ExecutionInfo info;
    listener.setListener(true);
    ASSERT_TRUE(listener.open(&info, true, name.c_str(), IpcSocket::kRequestSize, false));
    struct Case {
        int type;
        uint64_t senderSequence; // the sequence the sender's header carries
        int refusal;             // 0 taken
    } cases[] = {
        {IPC_MSG_OK, 0, 78119},      {IPC_MSG_CONNECT, 0, 0}, {IPC_MSG_DATA, 0, 78119},
        {IPC_MSG_CLOSE, 0, 78119},   {1, 0, 78119},           {-5, 0, 78119},
        {IPC_MSG_CONNECT, 1, 78126}, {IPC_MSG_CONNECT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        IpcSimplex sender;
        ASSERT_TRUE(sender.open(&info, false, name.c_str(), IpcSocket::kRequestSize, false));
        sender.sequence = c.senderSequence;
        unsigned char raw[IpcSocket::kRequestSize] = {};
        auto rx = std::async(std::launch::async, [&] {
            ExecutionInfo i;
            uint64_t length = 0;
            unsigned char in[IpcSocket::kRequestSize];
            const bool ok = listener.receive(&i, in, sizeof in, &length, 5000);
            return ok ? 0 : i.retCode;
        });
        ExecutionInfo tx;
        EXPECT_TRUE(sender.send(&tx, raw, sizeof raw, 5000, c.type));
        EXPECT_EQ(rx.get(), c.refusal);
        EXPECT_EQ(listener.sequence, 0u);
    }
}

// A receive that timed out takes its permission back: a late sender waits for
// the next receive instead of writing the region while nobody reads it.
TEST_F(Simplex, AReceiveTimeOutThenALateSenderOverwritesNothing) {
    Pair p(64);
    ExecutionInfo info;
    char buffer[64];
    uint64_t length = 0;
    EXPECT_FALSE(p.rx.receive(&info, buffer, sizeof buffer, &length, 30));
    EXPECT_EQ(info.retCode, 78122);
    EXPECT_FALSE(p.tx.send(&info, "late", 4, 50, IPC_MSG_OK));
    EXPECT_EQ(info.retCode, 78111);

    // The sender waits; the next receive takes its message, and only one.
    auto late = std::async(std::launch::async, [&] {
        ExecutionInfo i;
        return p.tx.send(&i, "late", 4, 10000, IPC_MSG_OK);
    });
    ASSERT_TRUE(p.rx.receive(&info, buffer, sizeof buffer, &length, 10000));
    EXPECT_TRUE(late.get());
    EXPECT_EQ(std::string(buffer, length), "late");
    EXPECT_FALSE(p.tx.send(&info, "next", 4, 50, IPC_MSG_OK));
}

TEST_F(Simplex, ClearWakesAPendingReceiveWhichReadsNothingStale) {
    for (bool orderly : {true, false}) {
        Pair p(64);
        ExecutionInfo info;
        auto receiveOne = [&] {
            char b[64];
            uint64_t l = 0;
            ExecutionInfo i;
            return p.rx.receive(&i, b, sizeof b, &l, 10000);
        };
        auto first = std::async(std::launch::async, receiveOne);
        ASSERT_TRUE(p.tx.send(&info, "first", 5, 10000, IPC_MSG_OK));
        ASSERT_TRUE(first.get());
        // The region still holds "first" when the next receive is woken.
        auto pending = std::async(std::launch::async, receiveOne);
        for (auto until = std::chrono::steady_clock::now() + kBound;
             p.rx.ioDirection.load() != 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        if (orderly)
            p.rx.close(&info);
        else
            p.rx.shutdown(&info);
        EXPECT_FALSE(pending.get());
        EXPECT_EQ(p.rx.status(), IPC_CLOSED);
        EXPECT_FALSE(p.rx.send(&info, "x", 1, 0, IPC_MSG_OK));
        EXPECT_EQ(info.retCode, 78110);
        ipc_test::Msg m;
        EXPECT_TRUE(p.rx.receiveSliced(&info, &m, 0));
        EXPECT_EQ(m.bytesTransferred_, 0u);
    }
}

TEST_F(Simplex, SlicedMessagesOfEverySizeArriveWhole) {
    constexpr uint64_t kArea = 1000;
    const uint64_t sizes[] = {1, kArea - 20, kArea - 19, kArea, 3 * kArea + 7, 1 << 20};
    Pair p(kArea);
    unsigned seed = 1;
    for (uint64_t size : sizes) {
        ipc_test::Msg out, in;
        ipc_test::fill(out, size, seed);
        auto rx = std::async(std::launch::async, [&] {
            ExecutionInfo i;
            return p.rx.receiveSliced(&i, &in, 10000);
        });
        ExecutionInfo info;
        ASSERT_TRUE(p.tx.sendSliced(&info, &out, 10000)) << size;
        ASSERT_TRUE(rx.get()) << size;
        EXPECT_TRUE(ipc_test::matches(in, size, seed)) << size;
        ++seed;
    }
    EXPECT_EQ(p.tx.sequence, std::size(sizes));
    EXPECT_EQ(p.rx.sequence, std::size(sizes));

    // Size 0 sends nothing: the receiver keeps waiting, and stays in step.
    ipc_test::Msg empty, in;
    ipc_test::fill(empty, 0, 0);
    ExecutionInfo info;
    EXPECT_TRUE(p.tx.sendSliced(&info, &empty, 1000));
    EXPECT_FALSE(p.rx.receiveSliced(&info, &in, 50));
    EXPECT_EQ(p.rx.status(), IPC_OPEN);
}

// A sliced header is checked whole (type, sequence, total under the cap)
// before a buffer is sized or the sequence advances; a refused one ends the
// channel.
TEST_F(Simplex, HostileSlicedHeadersAreRefused) {
    struct Case {
        uint64_t total;
        int type;
        uint64_t sequenceShift;
    } cases[] = {
        {IpcSimplex::kMaxSlicedTotal + 1, IPC_MSG_DATA, 0},
        {UINT64_MAX, IPC_MSG_DATA, 0},
        {100, IPC_MSG_OK, 0},
        {100, IPC_MSG_DATA, 1},
    };
    for (const Case& c : cases) {
        Pair p(256);
        ipc_test::Msg in;
        auto rx = std::async(std::launch::async, [&] {
            ExecutionInfo i;
            return p.rx.receiveSliced(&i, &in, 10000);
        });
        ExecutionInfo info;
        ASSERT_EQ(p.tx.permission.lock(&info, 10000), 0);
        unsigned char raw[IpcSimplex::kHeaderSize] = {};
        raw[0] = static_cast<unsigned char>(c.type);
        for (int i = 0; i < 8; ++i) {
            raw[4 + i] = static_cast<unsigned char>(c.total >> (8 * i));
            raw[12 + i] = static_cast<unsigned char>((p.tx.sequence + c.sequenceShift) >> (8 * i));
        }
        ASSERT_TRUE(p.tx.write(&info, raw, 0, sizeof raw));
        ASSERT_TRUE(p.tx.available.unlock(&info));
        EXPECT_FALSE(rx.get()) << c.total;
        EXPECT_EQ(in.bufferSize_, 0u) << c.total; // no buffer was sized for it
        EXPECT_EQ(p.rx.sequence, 0u);
        EXPECT_NE(p.rx.status(), IPC_OPEN);
    }
}

// ---- sockets between two processes --------------------------------------------------

TEST_F(SocketAcrossProcesses, HandshakeAndEchoOfEverySize) {
    const std::string server = unique_name();
    constexpr uint64_t kArea = 20480;
    ChildProcess child;
    start_child(child);
    ASSERT_EQ(child.ask("listen " + server), "r 0");
    child.send("accept 10000");

    TestSocket socket;
    ExecutionInfo info;
    ASSERT_TRUE(socket.connect(&info, server.c_str(), kArea, false)) << info.retCode;
    ASSERT_EQ(child.read_line(), "r 0");
    EXPECT_EQ(socket.status(), IPC_OPEN);
    EXPECT_EQ(child.ask("state"), "r 4 0");
    const std::string local = socket.localName();
    EXPECT_EQ(local.substr(local.size() - 2), "_0");
    EXPECT_EQ(std::string(socket.remoteName()), local.substr(0, local.size() - 1) + "1");

    // The OK messages were the channels' first (sequence 0).
    EXPECT_EQ(socket.remote()->sequence, 1u);
    EXPECT_EQ(socket.local()->sequence, 1u);

    const uint64_t sizes[] = {5, kArea - 20, kArea - 19, 1 << 20};
    unsigned seed = 3;
    for (uint64_t size : sizes) {
        child.send("echo");
        ipc_test::Msg out, in;
        ipc_test::fill(out, size, seed);
        ASSERT_TRUE(socket.send(&info, &out, 10000)) << size;
        ASSERT_TRUE(socket.receive(&info, &in, 10000)) << size;
        EXPECT_EQ(child.read_line(), "r 0 " + std::to_string(size) + " 0");
        EXPECT_TRUE(ipc_test::matches(in, size, seed)) << size;
        ++seed;
    }
    // An empty write sends nothing and keeps the ends in step.
    ipc_test::Msg empty;
    ipc_test::fill(empty, 0, 0);
    EXPECT_TRUE(socket.send(&info, &empty, 1000));
    child.send("recv");
    ipc_test::Msg one;
    ipc_test::fill(one, 1, 9);
    ASSERT_TRUE(socket.send(&info, &one, 10000));
    EXPECT_EQ(child.read_line(), "r 0 1");
    EXPECT_EQ(socket.remote()->sequence, 1u + std::size(sizes) + 1);
    EXPECT_EQ(socket.local()->sequence, 1u + std::size(sizes));

    socket.close(&info, false);
    EXPECT_EQ(child.ask("exit"), "r 0");
}

TEST_F(SocketAcrossProcesses, OrderlyCloseAndAbortiveShutdownAreSeenByThePeer) {
    for (bool orderly : {true, false}) {
        ChildProcess child;
        TestSocket socket;
        ASSERT_NO_FATAL_FAILURE(connect_to_child(child, socket));
        ExecutionInfo info;

        child.send("recv"); // pending in the child, or started after: the same answer
        if (orderly)
            socket.close(&info, false);
        else
            socket.shutdown(&info, false);
        // Orderly: the read ends with 0 bytes; abortive: it fails as after a reset.
        EXPECT_EQ(child.read_line(), orderly ? "r 0 0" : "r 64 0") << orderly;
        std::string state;
        for (auto until = std::chrono::steady_clock::now() + kBound;
             std::chrono::steady_clock::now() < until;) {
            state = child.ask("state");
            if (state.rfind("r 7", 0) == 0)
                break;
        }
        EXPECT_EQ(state, orderly ? "r 7 0" : "r 7 1") << orderly;
        EXPECT_EQ(child.ask("recv"), orderly ? "r 0 0" : "r 64 0");
        EXPECT_EQ(child.ask("exit"), "r 0");
    }
}

// The peer dies between two slices of a message: the pending read fails as
// after a reset, within about the time the control thread needs to notice.
TEST_F(SocketAcrossProcesses, PeerKilledMidMessageFailsThePendingRead) {
    const std::string server = unique_name();
    Server listener;
    ExecutionInfo info;
    ASSERT_TRUE(listener.listen(&info, server));
    ChildProcess child;
    start_child(child);
    child.send("connect " + server + " 20480");
    TestSocket socket;
    ASSERT_EQ(listener.acceptOne(socket, 10000), 0);
    ASSERT_EQ(child.read_line(), "r 0");

    ipc_test::Msg in;
    std::atomic<bool> firstSlice{false};
    auto reading = std::async(std::launch::async, [&] {
        ExecutionInfo i;
        return socket.receive(&i, &in, ZVN_INFINITE);
    });
    // The first slice of a message that needs four; the reader waits for the
    // second when the child dies.
    ASSERT_EQ(child.ask("partial"), "r 0");
    const auto killed = std::chrono::steady_clock::now();
    child.kill_and_reap(SIGKILL);
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);
    EXPECT_FALSE(reading.get());
    EXPECT_EQ(in.ioResult_, 64);
    EXPECT_LT(took.count(), 1000) << "the read failed " << took.count() << " ms after the kill";
    EXPECT_TRUE(socket.wasReset());
    for (auto until = std::chrono::steady_clock::now() + kBound;
         socket.status() != IPC_CLOSED && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(socket.status(), IPC_CLOSED);
}

// A client killed during the handshake, or while it holds the listener's send
// permission, leaves the listener able to accept the next client.
TEST_F(SocketAcrossProcesses, TheListenerRecoversFromClientsKilledMidWay) {
    const std::string server = unique_name();
    Server listener;
    ExecutionInfo info;
    ASSERT_TRUE(listener.listen(&info, server));

    {
        ChildProcess dying;
        start_child(dying);
        dying.send("handshake " + server + " 20480");
        TestSocket socket;
        std::atomic<int> accepted{-1};
        std::thread accepting([&] { accepted = listener.acceptOne(socket, 10000); });
        ASSERT_EQ(dying.read_line(), "r 0");
        const auto killed = std::chrono::steady_clock::now();
        dying.kill_and_reap(SIGKILL);
        accepting.join();
        EXPECT_NE(accepted.load(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    }
    {
        ChildProcess holder;
        start_child(holder);
        std::atomic<int> accepted{-1};
        TestSocket socket;
        // The listener waits without a limit, as the transport's does.
        std::thread accepting([&] { accepted = listener.acceptOne(socket, ZVN_INFINITE); });
        ASSERT_EQ(holder.ask("holdperm " + server), "r 0");
        holder.kill_and_reap(SIGKILL);

        ChildProcess next;
        start_child(next);
        EXPECT_EQ(next.ask("connect " + server + " 20480", 20000), "r 0");
        accepting.join();
        EXPECT_EQ(accepted.load(), 0);
        EXPECT_EQ(socket.status(), IPC_OPEN);
        EXPECT_EQ(next.ask("exit"), "r 0");
    }
}

TEST_F(SocketAcrossProcesses, HostileRequestsAreRefusedBeforeAnythingIsMade) {
    const std::string server = unique_name();
    Server listener;
    ExecutionInfo info;
    ASSERT_TRUE(listener.listen(&info, server));
    const size_t filesBefore = storeFiles().size();
    struct Case {
        const char* kind;
        int code;
    } cases[] = {{"nonul", 78922}, {"area0", 78923}, {"areamax", 78923},
                 {"short", 78920}, {"flag", 78921},  {"longname", 78922}};
    ChildProcess child;
    start_child(child);
    for (const Case& c : cases) {
        child.send(std::string("rawreq ") + server + " " + c.kind);
        TestSocket socket;
        EXPECT_EQ(listener.acceptOne(socket, 10000), c.code) << c.kind;
        EXPECT_EQ(child.read_line(), "r 0") << c.kind;
        EXPECT_EQ(socket.status(), IPC_CLOSED);
        EXPECT_EQ(storeFiles().size(), filesBefore) << c.kind;
    }
    EXPECT_EQ(child.ask("exit"), "r 0");
}

// A peer that announces a sliced message over the cap gets its connection
// shut down, and the read fails without sizing a buffer for it.
TEST_F(SocketAcrossProcesses, ASlicedTotalOverTheCapEndsTheConnection) {
    ChildProcess child;
    TestSocket socket;
    ASSERT_NO_FATAL_FAILURE(connect_to_child(child, socket));
    ExecutionInfo info;
    auto reading = std::async(std::launch::async, [&] {
        ipc_test::Msg in;
        ExecutionInfo i;
        const bool ok = socket.receive(&i, &in, 10000);
        return std::make_pair(ok, in.bufferSize_);
    });
    EXPECT_EQ(child.ask("bigtotal"), "r 0");
    auto [ok, sized] = reading.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(sized, 0u);
    EXPECT_EQ(socket.status(), IPC_CLOSED);
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + kBound;
         std::chrono::steady_clock::now() < until;) {
        state = child.ask("state");
        if (state == "r 7 1")
            break;
    }
    EXPECT_EQ(state, "r 7 1"); // the peer saw the shutdown
}

TEST_F(SocketAcrossProcesses, ConnectFailuresAndConcurrentReads) {
    ExecutionInfo info;
    TestSocket nobody;
    EXPECT_FALSE(nobody.connect(&info, unique_name().c_str(), 20480, false));
    EXPECT_EQ(nobody.status(), IPC_CLOSED);
    TestSocket invalid;
    EXPECT_FALSE(invalid.connect(&info, "bad/name", 20480, false));
    EXPECT_FALSE(invalid.connect(&info, "x", 10, false));

    ChildProcess child;
    TestSocket socket;
    ASSERT_NO_FATAL_FAILURE(connect_to_child(child, socket));
    auto startFirst = [&] {
        return std::async(std::launch::async, [&] {
            ipc_test::Msg in;
            ExecutionInfo i;
            return socket.receive(&i, &in, 10000);
        });
    };
    std::future<bool> first = startFirst();
    // A second read while the first waits is refused at once. (Until the first
    // waits, a try of the second may come first: the first then fails and is
    // started again.)
    int second = 0;
    for (auto until = std::chrono::steady_clock::now() + kBound;
         second != 78951 && std::chrono::steady_clock::now() < until;) {
        ipc_test::Msg in;
        ExecutionInfo i;
        EXPECT_FALSE(socket.receive(&i, &in, 0));
        second = i.retCode;
        if (second != 78951 &&
            first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            first.get();
            first = startFirst();
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(second, 78951);
    EXPECT_EQ(child.ask("send 3 1"), "r 0");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(child.ask("exit"), "r 0");
    // The peer's process ended: this end shuts down.
    for (auto until = std::chrono::steady_clock::now() + kBound;
         socket.status() != IPC_CLOSED && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(socket.status(), IPC_CLOSED);
    EXPECT_TRUE(socket.wasReset());
}

// A send looks at the socket, then at its remote channel, before it tries its
// lock: a socket that is not open fails with 78940 and the socket's state, an
// open one whose remote channel has ended with 78941 and the channel's state.
TEST_F(SocketAcrossProcesses, ASendChecksTheSocketAndItsRemoteChannelFirst) {
    auto sendResult = [](TestSocket& socket) {
        ipc_test::Msg m;
        ipc_test::fill(m, 10, 1);
        ExecutionInfo i;
        EXPECT_FALSE(socket.send(&i, &m, 1000));
        EXPECT_EQ(m.ioResult_, i.retCode);
        return std::make_pair(i.retCode, std::string(i.entries.back()->text));
    };
    TestSocket never;
    auto [neverCode, neverText] = sendResult(never);
    EXPECT_EQ(neverCode, 78940);
    EXPECT_NE(neverText.find(" is closed"), std::string::npos) << neverText;

    ChildProcess child;
    TestSocket socket;
    ASSERT_NO_FATAL_FAILURE(connect_to_child(child, socket));
    ExecutionInfo info;
    ExecutionInfo ended;
    socket.remote()->shutdown(&ended);
    ASSERT_EQ(socket.status(), IPC_OPEN);
    auto [remoteCode, remoteText] = sendResult(socket);
    EXPECT_EQ(remoteCode, 78941);
    EXPECT_NE(remoteText.find(" is closed"), std::string::npos) << remoteText;
    socket.close(&info, false);
    auto [closedCode, closedText] = sendResult(socket);
    EXPECT_EQ(closedCode, 78940);
    EXPECT_EQ(child.ask("exit"), "r 0");
}

// Both ends are killed: their objects stay until a sweep, which leaves the
// store empty (the fixture checks it).
TEST_F(SocketAcrossProcesses, BothEndsKilledThenTheSweepEmptiesTheStore) {
    const std::string server = unique_name();
    ChildProcess a, b;
    start_child(a);
    start_child(b);
    ASSERT_EQ(a.ask("listen " + server), "r 0");
    a.send("accept 10000");
    ASSERT_EQ(b.ask("connect " + server + " 20480"), "r 0");
    ASSERT_EQ(a.read_line(), "r 0");
    a.kill_and_reap(SIGKILL);
    b.kill_and_reap(SIGKILL);
    EXPECT_FALSE(storeFiles().empty());
    EXPECT_GT(platform::sweep_stale_named_objects(), 0u);
}
