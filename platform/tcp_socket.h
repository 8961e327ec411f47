// IPv4 TCP sockets with completion-style asynchronous operations.
//
// A TcpSocket is a listener (accepts connections) or a stream (connects,
// receives, sends). Every asynchronous operation either fails at once, returning
// a non-zero Windows error number and never calling its completion, or returns 0
// and later calls its completion exactly once, on an I/O thread, never inside
// the call that started it. Results are Windows numbers (platform/errors.h): 0
// for success, 995 for an operation that a close aborted, 1225 for a refused
// connect, and so on.
//
// Buffers handed to async_receive and async_send must stay valid until their
// completion has been called. close() may be called from any thread at any time;
// it completes every pending operation with 995. Dropping the last reference to
// a socket closes it; its pending completions still run (with 995).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Windows numbers of synchronous socket calls that only this layer produces.
constexpr uint32_t kWsaEnotsock = 10038; // the socket is closed
constexpr uint32_t kWsaEinval = 10022;   // an operation the socket cannot carry
constexpr uint32_t kWsaEisconn = 10056;  // connect on a socket that is connecting or connected
// A send from a file that ended before the range it was asked to send.
constexpr uint32_t kErrHandleEof = 38;

// An IPv4 address and port as the socket calls give them (network byte order).
using SocketAddress = sockaddr_in;
// Its numeric host text ("127.0.0.1") and its port in host byte order.
std::string address_host(const SocketAddress& address);
uint16_t address_port(const SocketAddress& address);

class File;
class TcpSocket;
namespace internal {
int native_handle(const TcpSocket& socket);
}

// Completion of a connect, receive or send: the result and the bytes moved. A
// receive that meets the end of the stream completes with result 0 and 0 bytes.
using TcpCompletion = std::function<void(uint32_t result, std::size_t bytes)>;
// Where a receive that waited for the socket to become readable puts the bytes:
// a buffer and its length. A null buffer or a length of 0 means there is no
// longer anywhere to put them: the receive then completes with 995.
struct TcpReceiveBuffer {
    void* data = nullptr;
    std::size_t length = 0;
};
using TcpReceiveTarget = std::function<TcpReceiveBuffer()>;
// Tells a receive's owner that the receive is about to wait for the socket to
// become readable: whatever buffer it holds for the receive (the one its
// target handed last, or one it made ready beforehand) is not needed until
// the target is called again.
using TcpReceiveIdle = std::function<void()>;
// Completion of an accept: the result and, on success, the new connected socket.
using TcpAcceptCompletion =
    std::function<void(uint32_t result, std::shared_ptr<TcpSocket> accepted)>;

class TcpSocket {
public:
    // A passive socket bound to every local IPv4 address at port (0: an ephemeral
    // port), or to the loopback address 127.0.0.1 alone when loopback is set (then
    // only programs of this computer reach it), with SO_REUSEADDR so that a
    // restart binds past TIME_WAIT (never SO_REUSEPORT: a second live listener on
    // the port still fails with 10048).
    // On failure: null, and error holds the resolver or socket-call error.
    static std::shared_ptr<TcpSocket> create_listener(int port, uint32_t& error,
                                                      bool loopback = false);
    // An unconnected stream socket for async_connect. null and error on failure.
    static std::shared_ptr<TcpSocket> create_stream(uint32_t& error);

    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Listener: starts listening with the backlog SOMAXCONN. 0 or the error.
    uint32_t listen();
    // Listener: accepts one connection into a fresh socket object. Several
    // accepts may be outstanding at once. ticket (when given) names this accept
    // for cancel_accept.
    uint32_t async_accept(TcpAcceptCompletion done, uint64_t* ticket = nullptr);
    // Listener: completes one outstanding accept with 995 (later, on an I/O
    // thread) while the listener goes on. false when it is no longer pending.
    bool cancel_accept(uint64_t ticket);
    // Listener: when connections wait in the backlog while the process has
    // no descriptor left to take them, shortage is called on a worker (never
    // inside a call of this socket) with the number of accepts that wait for
    // them, so that its owner may close connections of its own to make room;
    // again at the next try that still finds none, never twice at once. The
    // accepts try the listener again a little later either way.
    void on_descriptor_shortage(std::function<void(unsigned waiting)> shortage);

    // Stream: resolves host (name or numeric IPv4 address) synchronously to IPv4
    // addresses and connects to the first that accepts the attempt. A resolver
    // error (11001, ...) or the last address's socket-call error is returned at
    // once; otherwise the outcome arrives in the completion (bytes 0). When
    // target is given it receives the address being connected to.
    uint32_t async_connect(const std::string& host, int port, TcpCompletion done,
                           sockaddr_in* target = nullptr);
    // Stream: receives up to length bytes (one read); bytes that are there
    // already may be read inside this call, as async_receive_when_ready with
    // an idle callback does (the completion still follows the call). A length
    // of 0 is refused with 10022: a 0-byte read could not be told apart from
    // the end of stream.
    uint32_t async_receive(void* buffer, std::size_t length, TcpCompletion done);
    // Stream: the same receive, but its buffer is asked for only when bytes
    // (the end of the stream or an error) are there or likely there, and a
    // receive that waits holds no buffer. The buffer that target hands must
    // stay valid until the completion has been called (or idle is called).
    // Without idle: target is called at most once, on an I/O thread, once the
    // socket is readable; a wake that then finds nothing waits again with
    // that buffer. With idle: while the socket's recent receives found bytes
    // waiting when they were posted (a new socket starts so), target is asked
    // inside this call, on the calling thread, and the bytes there are read at
    // once; idle is called before every wait (inside this call too), and
    // target is asked again once the socket is readable. Completes as
    // async_receive does, never inside this call.
    // With idle and length (the length of the buffers that target hands), a
    // receive that waits may read the first bytes to come into a small
    // buffer of the socket's own, inside the I/O service, and then asks
    // target for its buffer and moves them there (with what follows them):
    // such a wait, once the read tried when it is posted has found nothing,
    // needs no further call to the system to be woken. Bytes so read that
    // the target then has nowhere to put are the socket's next receive's.
    uint32_t async_receive_when_ready(TcpReceiveTarget target, TcpCompletion done,
                                      TcpReceiveIdle idle = nullptr, std::size_t length = 0);
    // Stream: sends the whole buffer; completes when every byte is written or an
    // error stops it. Sends of one socket go through a FIFO queue: they never
    // interleave and complete in the order they were posted.
    uint32_t async_send(const void* buffer, std::size_t length, TcpCompletion done);
    // Stream: sends length bytes of the open file, from offset on, without
    // copying them through the process (the file's position does not move).
    // It joins the same FIFO queue as async_send and follows its rules; the
    // file must stay open until the completion has been called. A file that
    // ends before the range is sent completes with kErrHandleEof and the bytes
    // sent. A file that is not open, is not a regular file, or a range beyond
    // what a file can hold is refused with 10022.
    uint32_t async_send_file(const File& file, uint64_t offset, uint64_t length,
                             TcpCompletion done);

    // Closes the socket (idempotent, from any thread); pending operations complete
    // with 995. Later operations fail at once with 10038.
    void close();
    bool is_open() const;

    // The socket's own and its peer's IPv4 address; zero when unknown.
    sockaddr_in local_address() const;
    sockaddr_in peer_address() const;
    // Stream: the bytes of this socket's sends that the peer has acknowledged
    // so far; it grows while the peer takes what was sent.
    uint64_t bytes_acknowledged() const;
    // Stream: ends the sending direction (the peer reads the end of the stream
    // once the bytes sent before it have arrived); receiving goes on. Nothing
    // for a closed socket or a listener.
    void shutdown_send();

    struct Impl;

private:
    friend int internal::native_handle(const TcpSocket& socket);
    explicit TcpSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_; // shared with the completions in flight
};

// Asynchronous socket operations started and not yet fully completed (their
// completion has not returned yet), over every socket of the process.
std::size_t tcp_operations_in_flight();
// Waits until no socket operation is in flight, so that nothing a completion
// touches may be deleted before it has run. true when drained, false on timeout.
bool wait_tcp_operations_drained(uint32_t timeout_ms);

} // namespace platform
