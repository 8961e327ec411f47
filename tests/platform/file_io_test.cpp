// The file helpers: every way they open a file gives a close-on-exec
// descriptor that a real child process (started without closing descriptors)
// does not inherit; the modes; whole-file reads with their bound; errors of a
// stream's close.
#include "platform/file_io.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Checks the file helpers against what the running system shows. Apart from the one on /dev/full,
// the tests work in a TempFolder of their own and look at bytes, mode bits, error numbers and open
// descriptors. For the close-on-exec check, openers() gives the ways of opening one signature,
// descriptorsOf finds the descriptor here through /proc/self/fd, and descriptorsOfAChild lists
// what a spawned ls received. The opened file has to stay held until both looks are done.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/vo_file_io_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir_ = made ? made : "";
    }
    ~TempFolder() {
        // Takes the error of a failed removal, which the overload without it would throw out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string readText(const std::string& path) {
    std::string text;
    EXPECT_EQ(platform::read_whole_file(path, &text), 0u);
    return text;
}

// The descriptors of this process that refer to path.
std::vector<int> descriptorsOf(const std::string& path) {
    std::vector<int> found;
    std::error_code ec;
    // The iterator has a descriptor of its own on the folder it lists; it shows up here too, but
    // links to a /proc folder and so does not match path.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        // The kernel gives the resolved absolute name and the comparison is on the text: a path
        // that is relative or leads through a link would find nothing.
        if (!link_ec && target == path)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// What a child started with posix_spawn (which closes nothing by itself) holds
// open: the lines of ls -l /proc/self/fd.
std::string descriptorsOfAChild() {
    vo_test::ChildProcess child;
    if (!child.start("/bin/ls", {"-l", "/proc/self/fd"}, "", false))
        return "<no child>";
    std::string all;
    for (const std::string& line : child.lines())
        all += line + "\n";
    child.wait_exit();
    return all;
}

// Each way the helpers open a file; the opened file stays open while the holder lives.
struct Opener {
    const char* name;
    // shared_ptr<void> hides whether a descriptor, a buffer or a stream is held, yet keeps the
    // deleter of the real type, so dropping it closes the file properly. Null means the open
    // failed.
    std::function<std::shared_ptr<void>(const std::string& path)> open;
};

std::vector<Opener> openers() {
    using platform::FileMode;
    auto descriptor = [](FileMode mode) {
        return [mode](const std::string& path) -> std::shared_ptr<void> {
            const int fd = platform::open_file_descriptor(path, mode);
            if (fd < 0)
                return nullptr;
            // A shared_ptr needs a pointer, so the number goes on the heap; the deleter closes the
            // descriptor first and then frees the int that held it.
            return std::shared_ptr<void>(new int(fd), [](void* p) {
                ::close(*static_cast<int*>(p));
                delete static_cast<int*>(p);
            });
        };
    };
    auto buffer = [](FileMode mode) {
        return [mode](const std::string& path) -> std::shared_ptr<void> {
            return std::shared_ptr<void>(platform::open_file_buffer<char>(path, mode));
        };
    };
    return {
        {"descriptor to read", descriptor(FileMode::Read)},
        {"descriptor to write", descriptor(FileMode::Write)},
        {"descriptor to append", descriptor(FileMode::Append)},
        {"stream buffer to read", buffer(FileMode::Read)},
        {"stream buffer to write", buffer(FileMode::Write)},
        {"wide stream buffer",
         [](const std::string& path) -> std::shared_ptr<void> {
             return std::shared_ptr<void>(
                 platform::open_file_buffer<wchar_t>(path, platform::FileMode::Read));
         }},
        {"C stream",
         [](const std::string& path) -> std::shared_ptr<void> {
             return std::shared_ptr<void>(
                 platform::open_file_stream(path, platform::FileMode::Append));
         }},
    };
}

TEST(FileIo, EveryOpenedFileIsCloseOnExecAndAChildDoesNotInheritIt) {
    TempFolder dir;
    for (const Opener& opener : openers()) {
        SCOPED_TRACE(opener.name);
        const std::string path = dir.file(std::string(opener.name) + ".txt");
        writeText(path, "content\n");
        std::shared_ptr<void> held = opener.open(path);
        ASSERT_NE(held, nullptr);
        const std::vector<int> fds = descriptorsOf(path);
        // None would mean that the file was closed or its path did not match, two that the helper
        // kept a spare one. It also guards fds[0].
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_TRUE(platform::is_close_on_exec(fds[0]));
        // held is still alive here, so a path absent from the child's list cannot come from a file
        // closed earlier.
        const std::string child = descriptorsOfAChild();
        EXPECT_EQ(child.find(path), std::string::npos) << child;
    }
}

// The check above sees an inherited file: a descriptor without close-on-exec
// shows in the child.
TEST(FileIo, AChildSeesADescriptorThatLacksCloseOnExec) {
    TempFolder dir;
    const std::string path = dir.file("inherited.txt");
    writeText(path, "content\n");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(platform::is_close_on_exec(fd));
    const std::string child = descriptorsOfAChild();
    ::close(fd);
    EXPECT_NE(child.find(path), std::string::npos) << child;
    // The number now names nothing, and the answer is false as for an open descriptor without the
    // flag: false alone does not tell the two apart.
    EXPECT_FALSE(platform::is_close_on_exec(fd)); // closed
}

TEST(FileIo, ModesCreateTruncateAppendAndRead) {
    TempFolder dir;
    const std::string path = dir.file("modes.txt");
    {
        auto out = platform::open_file_buffer<char>(path, platform::FileMode::Write, nullptr, 0600);
        ASSERT_NE(out, nullptr);
        std::ostream s(out.get());
        s << "first\r\nline";
    }
    EXPECT_EQ(readText(path), "first\r\nline"); // bytes as written, no translation
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A umask can only take bits away, so a file made with 0600 has none for group and others
    // under any umask; 0644 would leave 044 here.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    {
        platform::FileStream f = platform::open_file_stream(path, platform::FileMode::Append);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fputs("+more", f.get()) >= 0, true);
        // Takes f by reference and empties it, so the file is not closed again when f goes out of
        // scope.
        EXPECT_EQ(platform::close_file_stream(f), 0u);
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(readText(path), "first\r\nline+more");
    {
        auto in = platform::open_file_buffer<char>(path, platform::FileMode::Read);
        ASSERT_NE(in, nullptr);
        std::istream s(in.get());
        std::string line;
        std::getline(s, line);
        EXPECT_EQ(line, "first\r"); // read as it is, no newline translation
    }
    {
        // A rewrite truncates.
        platform::FileStream f = platform::open_file_stream(path, platform::FileMode::Write);
        ASSERT_NE(f, nullptr);
    }
    EXPECT_EQ(readText(path), "");
}

TEST(FileIo, OpenFailuresGiveWindowsNumbers) {
    TempFolder dir;
    const std::string missing = dir.file("missing/none.txt");
    // Set back to 0 before each further call, so that a number left by the last one cannot pass
    // for a new one.
    uint32_t error = 0;
    EXPECT_LT(
        platform::open_file_descriptor(dir.file("none.txt"), platform::FileMode::Read, &error), 0);
    EXPECT_EQ(error, 2u);
    error = 0;
    EXPECT_EQ(platform::open_file_buffer<char>(missing, platform::FileMode::Write, &error),
              nullptr);
    EXPECT_EQ(error, 2u); // the folder is missing
    error = 0;
    EXPECT_EQ(platform::open_file_stream(missing, platform::FileMode::Append, &error), nullptr);
    EXPECT_EQ(error, 2u);
    error = 0;
    // An empty name gives the folder with a slash at its end, which cannot be opened for writing.
    EXPECT_EQ(platform::open_file_buffer<char>(dir.file(""), platform::FileMode::Write, &error),
              nullptr);
    EXPECT_NE(error, 0u); // a folder
}

TEST(FileIo, ReadWholeFile) {
    TempFolder dir;
    const std::string big(100000, 'x');
    // The length is given because the text has a NUL in it; without it the string would end after
    // 'a' and hold 1 byte, not 5.
    const std::string binary("a\0b\r\n", 5);
    struct Case {
        const char* name;
        std::string content; // written first when the file exists
        bool exists;
        size_t max;
        uint32_t error;
        std::string expected;
    };
    // The bound itself is allowed: 100000 bytes pass with max 100000 and fail with 99999, then
    // leaving no partial content. With max 0 an empty file still passes.
    const std::vector<Case> cases{
        {"bytes", binary, true, static_cast<size_t>(-1), 0, binary},
        {"empty", "", true, 0, 0, ""},
        {"large, unbounded", big, true, static_cast<size_t>(-1), 0, big},
        {"exactly the bound", big, true, big.size(), 0, big},
        {"one byte past the bound", big, true, big.size() - 1, platform::kErrFileTooLarge, ""},
        {"missing", "", false, static_cast<size_t>(-1), 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.exists)
            writeText(path, c.content);
        // Old content that must go in either case: replaced on success, emptied on failure.
        std::string bytes = "left over";
        EXPECT_EQ(platform::read_whole_file(path, &bytes, c.max), c.error);
        EXPECT_EQ(bytes, c.expected);
        EXPECT_TRUE(descriptorsOf(path).empty()); // closed again
    }
    std::string bytes;
    EXPECT_NE(platform::read_whole_file(dir.file(""), &bytes), 0u); // a folder
}

TEST(FileIo, ACloseThatCannotWriteTheBufferedBytesFails) {
    // /dev/full can be opened, but writes to it fail for lack of space. The 12 characters first
    // stay in the stream's buffer, so fputs succeeds and the failure shows only when the close
    // writes them out.
    platform::FileStream f = platform::open_file_stream("/dev/full", platform::FileMode::Write);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputs("does not fit", f.get()) >= 0, true); // buffered
    EXPECT_NE(platform::close_file_stream(f), 0u);
    // Emptied after a failed close as well, which is why the second close finds no stream and
    // returns 0.
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(platform::close_file_stream(f), 0u); // nothing left to close
}

} // namespace
