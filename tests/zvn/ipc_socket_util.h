// Helpers of the local IPC tests, shared by the test programs and the socket
// tests' child: the set-up of a test program (its environments, names, the
// check that a case leaves the named-object store empty), a socket that shows
// its channels, and a server that accepts connection requests on a listener
// channel as the transport's listener does.
#pragma once

#include "zvn/IpcSocket.h"
#include "zvn/message.h"

#include "platform/named_object.h"
#include "platform/os.h"
#include "platform/state_root.h"
#include "platform/threadpool.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ipc_test {

// ---- set-up of a test program ----------------------------------------------------

// The bound of every wait of a case.
constexpr auto kBound = std::chrono::seconds(20);

// The long-wait threads end and are joined before the program does.
class ExecutorsEnvironment : public ::testing::Environment {
public:
    void TearDown() override { platform::shutdown(20000); }
};

// Registers a private state root (inherited by every child) and the executors'
// end; a test program calls it once, at namespace scope.
inline bool addEnvironments() {
    ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);
    ::testing::AddGlobalTestEnvironment(new ExecutorsEnvironment);
    return true;
}

// A name no other case or program running at the same time uses.
inline std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + std::to_string(platform::process_id()) + "_" + std::to_string(n++);
}

// Files left in the named-object store (the ipc folders and the region folder).
inline std::vector<std::string> storeFiles() {
    std::vector<std::string> found;
    for (const std::string& dir :
         {platform::state_root() + "/ipc/global", platform::state_root() + "/ipc/local",
          platform::shared_region_dir() + "/global", platform::shared_region_dir() + "/local"}) {
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                found.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    return found;
}

// Whatever a case made, it closed, or its killed holders were swept.
inline void expectEmptyStore() {
    platform::sweep_stale_named_objects();
    std::vector<std::string> left = storeFiles();
    EXPECT_TRUE(left.empty()) << left.size() << " file(s) left, first " << left.front();
}

// ---- sockets and servers ---------------------------------------------------------

class TestSocket : public IpcSocket {
public:
    IpcSimplex* local() const { return localChannel; }
    IpcSimplex* remote() const { return remoteChannel; }
    // Runs fn on the remote channel as a send would: under the send lock, so
    // that a clear waits for it.
    template <class Fn> bool withRemote(Fn fn) {
        ExecutionInfo info;
        if (sendLock.tryLock(&info) != 0)
            return false;
        bool ok = false;
        if (remoteChannel) {
            IpcSimplex::NEW_IO io(&info, remoteChannel, 1);
            ok = io.taken() && fn(remoteChannel);
        }
        sendLock.unlock(&info);
        return ok;
    }
    // The first steps of a client's handshake only: the peer is left waiting
    // for the OK.
    bool startHandshake(ExecutionInfo* info, const char* server, uint64_t area) {
        areaSize = area;
        isClient = true;
        state.store(IPC_CONNECTING);
        // Named after this process, so that several processes may start one each.
        const std::string connection =
            "9999999_" + std::to_string(platform::process_id()) + "_" + std::string(server);
        return createLocalChannel(info, connection.c_str()) &&
               sendConnectRequest(info, server, connection.c_str());
    }
};

class Server {
public:
    bool listen(ExecutionInfo* info, const std::string& name) {
        channel.setListener(true);
        return channel.open(info, true, name.c_str(), IpcSocket::kRequestSize, false);
    }
    // Receives one request (timeout_ms, or without limit) and accepts it.
    // Returns 0, or the retCode of the failing step.
    int acceptOne(TestSocket& socket, DWORD timeout_ms) {
        ExecutionInfo info;
        unsigned char raw[IpcSocket::kRequestSize];
        uint64_t length = 0;
        if (!channel.receive(&info, raw, sizeof raw, &length, timeout_ms))
            return info.retCode ? info.retCode : -1;
        IpcSocket::CONNECTION_REQUEST request;
        if (!IpcSocket::decodeRequest(&info, raw, length, &request))
            return info.retCode;
        lastName = request.name;
        if (!socket.accept(&info, &request))
            return info.retCode ? info.retCode : -1;
        return 0;
    }
    IpcSimplex channel;
    std::string lastName;
};

// A stand-alone message that frees its buffer.
struct Msg : Message_s {
    ~Msg() override { freeBuffer(); }
};

inline uint8_t pattern(uint64_t i, unsigned seed) {
    return static_cast<uint8_t>((i * 7 + seed) & 0xFF);
}

inline void fill(Message_s& m, uint64_t size, unsigned seed) {
    if (size == 0) {
        m.freeBuffer();
        m.bufferSize_ = 0;
        return;
    }
    m.setBuffer(size);
    for (uint64_t i = 0; i < size; ++i)
        m.buffer_[i] = static_cast<char>(pattern(i, seed));
}

inline bool matches(const Message_s& m, uint64_t size, unsigned seed) {
    if (m.bytesTransferred_ != size)
        return false;
    for (uint64_t i = 0; i < size; ++i)
        if (static_cast<uint8_t>(m.buffer_[i]) != pattern(i, seed))
            return false;
    return true;
}

// Writes the header of a sliced message whose total is `total` on the channel
// (as a hostile peer would), without any data.
inline bool sendRawSlicedHeader(IpcSimplex* channel, uint64_t total, DWORD timeout_ms) {
    // The caller holds what a send holds (TestSocket::withRemote).
    ExecutionInfo info;
    if (channel->permission.lock(&info, timeout_ms) != 0)
        return false;
    unsigned char raw[IpcSimplex::kHeaderSize] = {};
    raw[0] = IPC_MSG_DATA;
    for (int i = 0; i < 8; ++i) {
        raw[4 + i] = static_cast<unsigned char>(total >> (8 * i));
        raw[12 + i] = static_cast<unsigned char>(channel->sequence >> (8 * i));
    }
    return channel->write(&info, raw, 0, sizeof raw) && channel->available.unlock(&info);
}

} // namespace ipc_test
