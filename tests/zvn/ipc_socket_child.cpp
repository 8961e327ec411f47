// Child program of the local IPC socket tests: one end of a connection driven
// by the parent (one command line in, one answer line out).
//   listen NAME | accept MS | connect NAME AREA | send SIZE SEED | recv
//   echo | partial | bigtotal | holdperm NAME | rawreq NAME KIND
//   foreign NAME TYPE COUNT | handshake NAME AREA | close | shutdown | state | exit
#include "ipc_socket_util.h"

#include "zvn/IpcSimplex.h"

#include "platform/threadpool.h"

#include <iostream>
#include <sstream>
#include <string>

using ipc_test::Server;
using ipc_test::TestSocket;

// Runs commands one at a time on a single thread: a blocking one such as accept or recv holds up
// the next until it returns. The server, socket and held channel live outside the loop, so each
// command acts on what earlier ones left behind.
int main() {
    std::unique_ptr<Server> server;
    std::unique_ptr<TestSocket> socket(new TestSocket);
    // Outlives the holdperm command, so the permission stays locked while the parent decides when
    // to kill this process.
    IpcSimplex held;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        ExecutionInfo info;
        // Stays as the answer when no branch matches, so a mistyped command shows up in the parent
        // as "r -99" instead of a hang.
        std::string answer = "-99";
        if (cmd == "listen") {
            std::string name;
            in >> name;
            server.reset(new Server);
            answer = server->listen(&info, name) ? "0" : std::to_string(info.retCode);
        } else if (cmd == "accept") {
            unsigned long ms = 0;
            in >> ms;
            // Without an earlier listen the answer is -1 and nothing is waited for.
            answer =
                std::to_string(server ? server->acceptOne(*socket, static_cast<DWORD>(ms)) : -1);
        } else if (cmd == "connect") {
            std::string name;
            unsigned long long area = 0;
            in >> name >> area;
            answer = socket->connect(&info, name.c_str(), area, false)
                         ? "0"
                         : std::to_string(info.retCode);
        } else if (cmd == "send") {
            unsigned long long size = 0;
            unsigned seed = 0;
            in >> size >> seed;
            ipc_test::Msg m;
            ipc_test::fill(m, size, seed);
            // A failure is reported from the message's ioResult_, not from info as in the connect
            // and listen branches.
            answer = socket->send(&info, &m, 10000) ? "0" : std::to_string(m.ioResult_);
        } else if (cmd == "recv" || cmd == "echo") {
            ipc_test::Msg m;
            const bool ok = socket->receive(&info, &m, 10000);
            std::ostringstream out;
            // Result first, then the byte count: 5 bytes received give "0 5", an orderly close by
            // the peer "0 0", a reset "64 0".
            out << (ok ? 0 : m.ioResult_) << " " << m.bytesTransferred_;
            if (ok && cmd == "echo" && m.bytesTransferred_ > 0) {
                // The reply must carry just the bytes that arrived. Its result becomes a third
                // number, so an echoed 5-byte message answers "0 5 0"; a failed or empty read has
                // no third number.
                m.bufferSize_ = m.bytesTransferred_;
                ExecutionInfo sendInfo;
                out << " " << (socket->send(&sendInfo, &m, 10000) ? 0 : m.ioResult_);
            }
            answer = out.str();
        } else if (cmd == "partial") {
            // The first slice of a message that needs several, and no more.
            answer = socket->withRemote([](IpcSimplex* remote) {
                return ipc_test::sendRawSlicedHeader(remote, remote->dataAreaSize() * 4, 10000);
            })
                         ? "0"
                         : "1";
        } else if (cmd == "bigtotal") {
            answer = socket->withRemote([](IpcSimplex* remote) {
                // One byte over the cap, the smallest total the receiver has to refuse.
                return ipc_test::sendRawSlicedHeader(remote, IpcSimplex::kMaxSlicedTotal + 1,
                                                     10000);
            })
                         ? "0"
                         : "1";
        } else if (cmd == "holdperm") {
            std::string name;
            in >> name;
            // The lock is tried only once the listener's existing channel is open, and is not
            // released here.
            answer = held.open(&info, false, name.c_str(), IpcSocket::kRequestSize, false) &&
                             held.permission.lock(&info, 10000) == 0
                         ? "0"
                         : std::to_string(info.retCode);
        } else if (cmd == "rawreq") {
            std::string name, kind;
            in >> name >> kind;
            IpcSocket::CONNECTION_REQUEST request;
            // A well-formed request to start from; each kind below spoils one aspect of it.
            request.areaSize = 20480;
            request.fileBacked = '0';
            std::snprintf(request.name, sizeof request.name, "%s", "1_1_hostile");
            unsigned char raw[IpcSocket::kRequestSize];
            uint64_t length = sizeof raw;
            if (kind == "area0")
                request.areaSize = 0;
            else if (kind == "areamax")
                request.areaSize = UINT64_MAX;
            else if (kind == "flag")
                request.fileBacked = '7';
            else if (kind == "longname")
                std::memset(request.name, 'n', 240);
            IpcSocket::encodeRequest(request, raw);
            // Done after encoding, which would otherwise overwrite it: bytes 9 to 262 are filled
            // so that no zero byte ends the name there.
            if (kind == "nonul")
                std::memset(raw + 9, 'x', 254);
            else if (kind == "short")
                length = 100;
            IpcSimplex listener;
            // "0" means only that the request was sent. Whether it was refused is seen by the
            // listening side.
            answer = listener.open(&info, false, name.c_str(), IpcSocket::kRequestSize, false) &&
                             listener.send(&info, raw, length, 10000, IPC_MSG_CONNECT)
                         ? "0"
                         : std::to_string(info.retCode);
        } else if (cmd == "foreign") {
            // COUNT plain messages of TYPE with a request's size on a listener's
            // channel, as any process of the user may send them.
            std::string name;
            int type = 0, count = 0;
            in >> name >> type >> count;
            unsigned char raw[IpcSocket::kRequestSize] = {};
            IpcSimplex listener;
            bool sent = listener.open(&info, false, name.c_str(), IpcSocket::kRequestSize, false);
            // Stops at the first failed send, whose code then becomes the answer; a count of 0
            // only tests the open.
            for (int i = 0; sent && i < count; ++i)
                sent = listener.send(&info, raw, sizeof raw, 10000, type);
            answer = sent ? "0" : std::to_string(info.retCode);
        } else if (cmd == "handshake") {
            std::string name;
            unsigned long long area = 0;
            in >> name >> area;
            // Answers once startHandshake returns, which lets the parent kill this process partway
            // through connecting.
            answer = socket->startHandshake(&info, name.c_str(), area)
                         ? "0"
                         : std::to_string(info.retCode);
        } else if (cmd == "close") {
            socket->close(&info, false);
            answer = "0";
        } else if (cmd == "shutdown") {
            socket->shutdown(&info, false);
            answer = "0";
        } else if (cmd == "state") {
            // Status number, then the reset flag: "4 0" while open, "7 1" after an abortive end.
            answer = std::to_string(socket->status()) + " " + (socket->wasReset() ? "1" : "0");
        } else if (cmd == "exit") {
            // The socket and server go before the platform is shut down. The answer is printed
            // here because the return skips the common one below, and it comes last so that the
            // parent reads it after the teardown.
            socket.reset();
            server.reset();
            platform::shutdown(20000);
            std::cout << "r 0" << std::endl;
            return 0;
        }
        // std::endl flushes; without that the answer could sit in the buffer while both processes
        // wait for each other.
        std::cout << "r " << answer << std::endl;
    }
    return 0;
}
