#include "platform/tcp_socket.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/striped_count.h"
#include "platform/sync.h"
#include "platform/threadpool.h"
#include "platform/internal/io_context.h"

#include <asio.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

// Every message of the protocols above goes out in one write and waits for
// its answer: small writes must leave at once, not wait for the peer's
// delayed acknowledgement of the previous one.
static void send_without_delay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace platform::internal {

// The buffer of a socket's early read (see Impl::wait_early). Asio's reactor
// marks a socket drained only when a read meets the end of the stream, so
// every read it starts first tries the socket: on a connection whose peer
// speaks only after our answer, that try finds nothing each time, one call
// for nothing per request. A read into this buffer that takes less than the
// buffer holds has emptied the socket, and tells the reactor so: the next
// read then waits for the socket's registration to signal new bytes (it is
// edge-triggered, so bytes that come after the read signal it) without a try
// of its own. A signal that comes while no read waits makes the next read try
// again, as before. Only the reactor of Asio 1.22, whose handling of a
// drained socket this relies on, is told; with any other version the buffer
// is a plain one.
struct DrainingBuffer : asio::mutable_buffer {
    DrainingBuffer(void* data, std::size_t size) : asio::mutable_buffer(data, size) {}
};

} // namespace platform::internal

#if ASIO_VERSION / 100 == 1022
namespace asio::detail {

template <>
class reactive_socket_recv_op_base<platform::internal::DrainingBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state,
                                 const platform::internal::DrainingBuffer& buffer,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket), state_(state), buffer_(buffer), flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
        if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(),
                                            o->flags_, stream, o->ec_, o->bytes_transferred_))
            return not_done;
        // The end of the stream, an error or a short read: nothing is left.
        if (stream && o->bytes_transferred_ < o->buffer_.size())
            return done_and_exhausted;
        return done;
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    asio::mutable_buffer buffer_;
    socket_base::message_flags flags_;
};

} // namespace asio::detail
#endif

namespace platform {

namespace {

using internal::CallbackScope;
using internal::post_completion;

// ---------------------------------------------------------------------------
// Operations in flight, process-wide.

StripedCount& in_flight() {
    static StripedCount* f = new StripedCount();
    return *f;
}

// Counts one operation from its start until its completion has returned (or,
// should the I/O service be torn down first, until the completion is dropped),
// on the stripe of the thread that started it. Small (one word), so that a
// completion and its token fit a work item's own storage.
class OpToken {
public:
    OpToken() : stripe_(in_flight().enter()) {}
    OpToken(OpToken&& o) noexcept : stripe_(o.stripe_) { o.stripe_ = kFinished; }
    OpToken& operator=(OpToken&&) = delete;
    OpToken(const OpToken&) = delete;
    ~OpToken() { finish(); }
    void finish() {
        if (stripe_ == kFinished)
            return;
        in_flight().leave(stripe_);
        stripe_ = kFinished;
    }
    // Counts a new operation with a token that has finished (or was moved
    // from): a record kept for reuse starts its next operation so.
    void restart() {
        finish();
        stripe_ = in_flight().enter();
    }

private:
    static constexpr std::size_t kFinished = std::numeric_limits<std::size_t>::max();
    std::size_t stripe_;
};

// ---------------------------------------------------------------------------

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

uint32_t socket_call_error(const asio::error_code& ec) {
    return to_windows_error(ec.value(), ErrorSite::SocketCall);
}

// The result of a completed operation. The end of a stream is not an error here;
// receive handles it before calling this.
uint32_t completion_error(const asio::error_code& ec) {
    if (!ec)
        return 0;
    if (ec == asio::error::operation_aborted)
        return kErrOperationAborted;
    if (ec.category() == asio::system_category())
        return to_windows_error(ec.value(), ErrorSite::Completion);
    if (ec == asio::error::eof)
        return kErrNetnameDeleted;
    return kErrConnectionAborted;
}

uint32_t resolver_error(int rc) {
    if (rc == EAI_SYSTEM)
        return to_windows_error(errno, ErrorSite::SocketCall);
    return to_windows_error(rc, ErrorSite::Resolver);
}

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list)
            ::freeaddrinfo(list);
    }
};

int resolve_ipv4(const char* host, int port, bool passive, AddrInfo& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ALL | AI_V4MAPPED | (passive ? AI_PASSIVE : 0);
    std::string service = std::to_string(port);
    return ::getaddrinfo(host, service.c_str(), &hints, &out.list);
}

sockaddr_in zero_address() {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    return a;
}

} // namespace

// ---------------------------------------------------------------------------

struct TcpSocket::Impl : std::enable_shared_from_this<TcpSocket::Impl> {
    explicit Impl(asio::io_context& io) : socket(io), acceptor(io), retry_timer(io) {}
    ~Impl() {
        // Every queued send holds the socket until it completes, so nothing is
        // queued any more by now; should anything be, it goes with the socket.
        while (send_front)
            pop_send();
    }

    struct PendingSend {
        const char* data = nullptr;
        std::size_t length = 0;
        std::size_t done = 0;
        TcpCompletion completion;
        OpToken token;
        // A send from a file: its descriptor (-1 for a buffer's bytes) and
        // the file offset of the range's first byte.
        int file = -1;
        uint64_t offset = 0;
        // Set when the file ended before the range: the send stops there.
        uint32_t failure = 0;
        // For a file the system cannot send from itself: its bytes are read
        // into this block and sent from there; [copy_at, copy_end) is what
        // the block holds that has not been sent yet.
        std::unique_ptr<char[]> copy = nullptr;
        std::size_t copy_at = 0, copy_end = 0;
        // The send queued behind this one.
        PendingSend* next = nullptr;
    };

    struct PendingAccept {
        TcpAcceptCompletion completion;
        OpToken token;
        uint64_t ticket = 0;
    };

    mutable std::mutex m;
    bool listener = false;
    bool listening = false;
    bool closed = false;
    bool connecting = false;
    bool connected = false;
    asio::ip::tcp::socket socket;
    asio::ip::tcp::acceptor acceptor;
    // Accepts outstanding on a listener, in the order they were posted: the
    // connections go to them in that order.
    std::deque<std::shared_ptr<PendingAccept>> accepts;
    // While accepts are outstanding, one wait on the listener (or the retry
    // timer, see retry_later) serves them all.
    bool accept_waiting = false;
    asio::steady_timer retry_timer;
    bool retry_armed = false;
    // See TcpSocket::on_descriptor_shortage; shedding while a call runs.
    std::function<void(unsigned)> shortage;
    bool shedding = false;
    uint64_t next_ticket = 0;
    // Sends in posting order, linked through PendingSend::next (owned by the
    // queue); the front one is being written while sending is set.
    PendingSend* send_front = nullptr;
    PendingSend* send_back = nullptr;
    bool sending = false;
    // The record of the last send that completed, kept for the next send of
    // the socket: a socket with one send at a time allocates none. One only:
    // after a burst of queued sends their records go.
    std::unique_ptr<PendingSend> spare_send;
    // The bytes of the sends that have left the queue.
    uint64_t sent_before = 0;

    void close() {
        std::lock_guard<std::mutex> l(m);
        if (closed)
            return;
        closed = true;
        asio::error_code ec;
        // Pending operations complete with operation_aborted; queued sends are
        // failed when the one being written completes.
        if (listener)
            acceptor.close(ec);
        else
            socket.close(ec);
    }

    // The stream socket of a descriptor (new or accepted), on a lane and sending
    // without delay; null, with the descriptor closed and error set, when it
    // cannot be adopted.
    static std::shared_ptr<Impl> stream_of(int fd, uint32_t& error) {
        send_without_delay(fd);
        auto impl = std::make_shared<Impl>(socket_io_context());
        asio::error_code ec;
        impl->socket.assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            error = socket_call_error(ec);
            return nullptr;
        }
        return impl;
    }

    // An accept's outcome, delivered once m is released.
    struct AcceptOutcome {
        std::shared_ptr<PendingAccept> op;
        uint32_t result;
        std::shared_ptr<TcpSocket> accepted;
    };
    using AcceptOutcomes = std::vector<AcceptOutcome>;

    // Completes the accept once, releasing what its completion holds.
    static void complete(PendingAccept& op, uint32_t result, std::shared_ptr<TcpSocket> accepted) {
        op.completion(result, std::move(accepted));
        op.completion = nullptr;
        op.token.finish();
    }

    static void deliver(AcceptOutcomes& outcomes) {
        for (AcceptOutcome& o : outcomes)
            complete(*o.op, o.result, std::move(o.accepted));
    }

    // Takes the front accept off the queue with its outcome (m held).
    void finish_front(AcceptOutcomes& outcomes, uint32_t result,
                      std::shared_ptr<TcpSocket> accepted = nullptr) {
        std::shared_ptr<PendingAccept> op = std::move(accepts.front());
        accepts.pop_front();
        outcomes.push_back(AcceptOutcome{std::move(op), result, std::move(accepted)});
    }

    // Waits until the listener has a connection to take, for every accept
    // outstanding (m held). One wait serves them all: a connection wakes one
    // handler, which gives it to the oldest accept.
    void wait_acceptable() {
        if (accept_waiting || retry_armed || accepts.empty())
            return;
        accept_waiting = true;
        auto self = shared_from_this();
        acceptor.async_wait(asio::socket_base::wait_read, [self](const asio::error_code& ec) {
            CallbackScope scope;
            self->serve_accepts(&Impl::accept_waiting, ec ? completion_error(ec) : 0);
        });
    }

    // The end of the listener's wait or of the retry timer, whose flag is
    // armed: with failure (the wait's error) or once the listener is closed,
    // every outstanding accept completes with it (995 for the close); else
    // they take the connections there are.
    void serve_accepts(bool Impl::*armed, uint32_t failure) {
        AcceptOutcomes outcomes;
        {
            std::lock_guard<std::mutex> l(m);
            this->*armed = false;
            if (failure == 0 && closed)
                failure = kErrOperationAborted;
            if (failure != 0) {
                while (!accepts.empty())
                    finish_front(outcomes, failure);
            } else {
                take_connections(outcomes);
            }
        }
        deliver(outcomes);
    }

    // Gives the connections waiting on the listener to the outstanding accepts,
    // oldest first, until one of the two runs out (m held); then waits again
    // for those accepts that are left.
    void take_connections(AcceptOutcomes& outcomes) {
        while (!accepts.empty()) {
            int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                if (err == EINTR || err == ECONNABORTED)
                    continue; // that connection went before it was taken
                if (err == EAGAIN || err == EWOULDBLOCK)
                    break;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // Out of descriptors (or memory): the connection stays in
                    // the backlog and the accepts try again a little later,
                    // instead of failing at once again and again while the
                    // listener stays readable. Out of descriptors, the owner
                    // is asked meanwhile to make room.
                    if ((err == EMFILE || err == ENFILE) && shortage && !shedding)
                        shed(static_cast<unsigned>(accepts.size()));
                    retry_later();
                    return;
                }
                finish_front(outcomes, to_windows_error(err, ErrorSite::SocketCall));
                continue;
            }
            uint32_t error = 0;
            std::shared_ptr<Impl> impl = stream_of(fd, error);
            if (!impl) {
                finish_front(outcomes, error);
                continue;
            }
            impl->connected = true;
            finish_front(outcomes, 0, std::shared_ptr<TcpSocket>(new TcpSocket(std::move(impl))));
        }
        wait_acceptable();
    }

    // Calls the shortage handler on a worker (m held).
    void shed(unsigned waiting) {
        shedding = true;
        auto self = shared_from_this();
        post_completion([self, waiting] {
            std::function<void(unsigned)> handler;
            {
                std::lock_guard<std::mutex> l(self->m);
                handler = self->shortage;
            }
            if (handler)
                handler(waiting);
            std::lock_guard<std::mutex> l(self->m);
            self->shedding = false;
        });
    }

    // After kAcceptRetryMs the accepts outstanding try the listener again
    // (m held). One timer, made with the listener, serves them all: nothing is
    // created while the process is out of descriptors.
    static constexpr int kAcceptRetryMs = 50;
    void retry_later() {
        retry_armed = true;
        auto self = shared_from_this();
        retry_timer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        retry_timer.async_wait([self](const asio::error_code&) {
            CallbackScope scope;
            self->serve_accepts(&Impl::retry_armed, 0);
        });
    }

    // Why a send cannot be queued now (m held): 0 when it can.
    uint32_t send_refusal() const {
        if (closed)
            return kWsaEnotsock;
        return listener ? kWsaEinval : 0;
    }

    // A record for a new send (m held): the spare one when there is one.
    std::unique_ptr<PendingSend> new_send(const char* data, std::size_t length,
                                          TcpCompletion done) {
        std::unique_ptr<PendingSend> s = std::move(spare_send);
        if (s)
            s->token.restart();
        else
            s.reset(new PendingSend);
        s->data = data;
        s->length = length;
        s->done = 0;
        s->completion = std::move(done);
        s->file = -1;
        s->offset = 0;
        s->failure = 0;
        s->copy_at = s->copy_end = 0;
        return s;
    }

    // Takes the front send off the queue (m held, the queue not empty).
    std::unique_ptr<PendingSend> pop_send() {
        std::unique_ptr<PendingSend> s(send_front);
        sent_before += s->done;
        send_front = s->next;
        if (!send_front)
            send_back = nullptr;
        s->next = nullptr;
        return s;
    }

    // Keeps a finished send's record (its completion and token moved out)
    // as the spare unless there is one already (m held).
    void recycle_send(std::unique_ptr<PendingSend> s) {
        if (spare_send)
            return;
        s->completion = nullptr;
        s->copy.reset();
        spare_send = std::move(s);
    }

    // Queues a send behind the others and starts the queue when it is idle
    // (m held).
    void queue_send(std::unique_ptr<PendingSend> s) {
        PendingSend* p = s.release();
        if (send_back)
            send_back->next = p;
        else
            send_front = p;
        send_back = p;
        if (!sending) {
            sending = true;
            write_front();
        }
    }

    // Writes the front send (m held, sending set).
    void write_front() {
        PendingSend& s = *send_front;
        auto self = shared_from_this();
        if (s.done == s.length) {
            // Written at once: the completion follows the callback that sent
            // it on the same worker (or runs on the pool), never inside the
            // call.
            post_completion([self] { self->on_written(asio::error_code(), 0); });
            return;
        }
        if (s.file >= 0) {
            write_file_front(s);
            return;
        }
        socket.async_write_some(asio::buffer(s.data + s.done, s.length - s.done),
                                [self](const asio::error_code& ec, std::size_t n) {
                                    CallbackScope scope;
                                    self->on_written(ec, n);
                                });
    }

    // Largest count handed to one sendfile call (the system moves at most
    // about 2 GiB per call anyway).
    static constexpr std::size_t kSendFileMax = std::size_t(1) << 30;

    // Sends what the socket takes now of the front send's file range (m held,
    // sending set). The system moves the file's bytes to the socket itself.
    // When the socket is full the rest waits for it to be writable; the
    // outcome always reaches on_written later, as a buffer's does.
    void write_file_front(PendingSend& s) {
        auto self = shared_from_this();
        const int out = socket.native_handle();
        int err = 0;
        while (s.done < s.length) {
            if (s.copy) {
                const int r = copy_some(s, out);
                if (r == 0)
                    continue;
                if (r == EAGAIN) {
                    wait_writable();
                    return;
                }
                if (r > 0)
                    err = r;
                break;
            }
            off_t at = static_cast<off_t>(s.offset + s.done);
            const std::size_t want =
                s.length - s.done < kSendFileMax ? s.length - s.done : kSendFileMax;
            const ssize_t n = ::sendfile(out, s.file, &at, want);
            if (n > 0) {
                s.done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                // The file is shorter than the range now (it shrank).
                s.failure = kErrHandleEof;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable();
                return;
            }
            if ((errno == EINVAL || errno == ENOSYS) && !s.copy) {
                // A file the system cannot send from (some virtual files):
                // the same bytes go through a block of this process.
                s.copy.reset(new char[kCopyBlock]);
                continue;
            }
            err = errno;
            break;
        }
        const asio::error_code ec =
            err != 0 ? asio::error_code(err, asio::system_category()) : asio::error_code();
        post_completion([self, ec] { self->on_written(ec, 0); });
    }

    // Reads what the socket holds now into [data, data + length) (m held, the
    // socket open): false when nothing is there; otherwise the result and the
    // bytes read (0 bytes with result 0: the end of the stream).
    bool read_into(void* data, std::size_t length, uint32_t& result, std::size_t& n) {
        ssize_t got;
        do
            got = ::recv(socket.native_handle(), data, length, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (got < 0)
            result = to_windows_error(errno, ErrorSite::Completion);
        else
            n = static_cast<std::size_t>(got);
        return true;
    }

    // A receive that takes its buffer only when bytes are likely there; the
    // handler of every wait it goes through.
    struct ReadyReceive {
        std::shared_ptr<Impl> self;
        TcpReceiveTarget target;
        TcpCompletion done;
        TcpReceiveIdle idle;
        OpToken token;
        TcpReceiveBuffer buffer{};

        // Asks the target for a buffer unless the receive holds one: false
        // when there is nowhere to put the bytes.
        bool take_buffer() {
            if (!buffer.data) {
                buffer = target();
                if (!idle)
                    target = nullptr; // asked once: the buffer is kept
            }
            return buffer.data && buffer.length > 0;
        }

        // Lets go of the buffer before a wait (m not held): the owner may give
        // it up until the target is asked again.
        void go_idle() {
            if (!idle)
                return;
            buffer = TcpReceiveBuffer{};
            idle();
        }

        // Reads what the socket holds now into the buffer (see read_into).
        bool read_now(uint32_t& result, std::size_t& n) {
            return self->read_into(buffer.data, buffer.length, result, n);
        }

        void finish(uint32_t result, std::size_t n) {
            done(result, n);
            token.finish();
        }

        void operator()(const asio::error_code& ec) {
            CallbackScope scope;
            uint32_t result = 0;
            std::size_t n = 0;
            if (ec) {
                result = completion_error(ec);
            } else if (!take_buffer()) {
                result = kErrOperationAborted;
            } else {
                // Under the lock, so that a close cannot hand the descriptor to
                // another socket between the check and the read.
                std::unique_lock<std::mutex> l(self->m);
                if (self->closed) {
                    result = kErrOperationAborted;
                } else if (read_now(result, n)) {
                    if (result == 0 && n == buffer.length)
                        self->read_at_once_again(); // bytes are likely left
                } else {
                    // Woken with nothing to read: wait again.
                    if (idle) {
                        l.unlock();
                        go_idle();
                        l.lock();
                    }
                    if (!self->closed) {
                        Impl* impl = self.get();
                        impl->wait_readable(std::move(*this));
                        return;
                    }
                    result = kErrOperationAborted;
                }
            }
            finish(result, n);
        }
    };

    // Waits until the socket is readable (m held).
    void wait_readable(ReadyReceive&& receive) {
        socket.async_wait(asio::socket_base::wait_read, std::move(receive));
    }

    // A receive that waits without its buffer can also wait as a read of the
    // socket's own early bytes: the I/O service tries that read when it is
    // posted (unless the last early read emptied the socket and nothing was
    // signalled since, see DrainingBuffer) and, finding nothing, keeps it
    // queued behind the socket's registration and makes it as soon as bytes are
    // there, with no further call to the system, where each wait for
    // readability re-arms the registration with a call of its own. The receive
    // takes its buffer once that read has completed, copies the bytes over and,
    // when the early bytes were filled, reads what follows them straight into
    // its buffer. The owner's buffer is never touched inside the I/O service,
    // where the socket's own locks are held: no lock of the owner is taken
    // there. Bytes that the buffer cannot take (the owner had nowhere to put
    // them) stay for the socket's next receive. The early bytes are allocated
    // with the first such wait: a socket that never waited so holds none.
    static constexpr std::size_t kEarlyBytes = 512;
    std::unique_ptr<char[]> early;
    std::size_t early_at = 0, early_end = 0; // bytes kept for the next receive
    bool early_reading = false;              // a receive reads into early now
    // The early read met the end of the stream: later receives wait for
    // readability, which is signalled again even though the end was seen.
    bool early_ended = false;
    // An error that a read after the early bytes met: the next receive
    // completes with it.
    uint32_t early_error = 0;

    // Whether a receive of up to length bytes may wait with an early read (m
    // held).
    bool may_read_early(std::size_t length) const {
        return length > 0 && !early_reading && !early_ended;
    }

    // Whether the next receive is served from what an early read left (m
    // held): kept bytes or an error.
    bool early_left() const { return early_end > early_at || early_error != 0; }

    // Moves bytes kept in early into the buffer (m held): how many.
    std::size_t take_early(const TcpReceiveBuffer& to) {
        std::size_t n = early_end - early_at;
        if (n > to.length)
            n = to.length;
        std::memcpy(to.data, early.get() + early_at, n);
        early_at += n;
        if (early_at == early_end)
            early_at = early_end = 0;
        return n;
    }

    struct EarlyReceive {
        ReadyReceive receive;
        std::size_t asked; // the size of the early read

        void operator()(const asio::error_code& ec, std::size_t n) {
            CallbackScope scope;
            Impl& s = *receive.self;
            uint32_t result = 0;
            std::size_t got = 0;
            const bool bytes = !ec && n > 0;
            // As after a wait for readability, the buffer is taken for
            // whatever the read met, unless a close ended the wait.
            if (ec == asio::error::operation_aborted)
                result = kErrOperationAborted;
            else if (!receive.take_buffer())
                result = kErrOperationAborted; // bytes read stay for the next receive
            else if (ec && ec != asio::error::eof)
                result = completion_error(ec);
            {
                std::lock_guard<std::mutex> l(s.m);
                s.early_reading = false;
                if (ec == asio::error::eof)
                    s.early_ended = true;
                if (bytes) {
                    s.early_at = 0;
                    s.early_end = n;
                }
                if (bytes && result == 0) {
                    got = s.take_early(receive.buffer);
                    // A full early read: more is likely there, and it goes
                    // straight into the buffer. The end of the stream or an
                    // error that this read meets is the next receive's.
                    uint32_t more_result = 0;
                    std::size_t more = 0;
                    if (n == asked && got == n && got < receive.buffer.length && !s.closed &&
                        s.read_into(static_cast<char*>(receive.buffer.data) + got,
                                    receive.buffer.length - got, more_result, more)) {
                        got += more;
                        s.early_error = more_result;
                    }
                    if (got == receive.buffer.length)
                        s.read_at_once_again(); // bytes are likely left
                }
            }
            receive.finish(result, got);
        }
    };

    // Waits with an early read of up to length bytes (m held, may_read_early).
    void wait_early(ReadyReceive&& receive, std::size_t length) {
        const std::size_t asked = length < kEarlyBytes ? length : kEarlyBytes;
        if (!early)
            early.reset(new char[kEarlyBytes]);
        early_reading = true;
        socket.async_receive(internal::DrainingBuffer(early.get(), asked),
                             EarlyReceive{std::move(receive), asked});
    }

    // The completion of an operation that settled without a wait (a receive
    // that read at once, a connect refused at once), with its token: it fits
    // the work item's own storage, so nothing is allocated for it.
    struct SettledCompletion {
        TcpCompletion done;
        OpToken token;
        std::size_t n;
        uint32_t result;
        void operator()() {
            done(result, n);
            token.finish();
        }
    };
    static_assert(sizeof(SettledCompletion) <= WorkItem::kInlineBytes &&
                  std::is_nothrow_move_constructible_v<SettledCompletion>);
    // Completes a receive that has not waited, from the worker queue.
    static void complete_later(ReadyReceive&& receive, uint32_t result, std::size_t n) {
        post_completion(
            SettledCompletion{std::move(receive.done), std::move(receive.token), n, result});
    }

    // Whether the next receive reads at once, before any wait (m held). A
    // read at once that finds nothing costs a call for nothing, so after each
    // such miss in a row the receives wait first for twice as many receives
    // (up to kReadAtOnceBackoff doublings) before one tries again: a
    // connection whose peer answers only after our own send (a request and
    // its response) soon waits every time, one whose bytes stream in reads at
    // once.
    static constexpr unsigned kReadAtOnceBackoff = 6;
    uint8_t read_misses = 0; // reads at once in a row that found nothing
    uint8_t read_waits = 0;  // receives that wait before the next one reads at once
    bool read_at_once() {
        if (read_waits == 0)
            return true;
        --read_waits;
        return false;
    }
    void read_at_once_found(bool found) {
        if (found) {
            read_misses = 0;
            return;
        }
        if (read_misses < kReadAtOnceBackoff)
            ++read_misses;
        read_waits = static_cast<uint8_t>((1u << read_misses) - 1);
    }
    void read_at_once_again() {
        read_misses = 0;
        read_waits = 0;
    }

    // The rest of the front file send waits until the socket takes bytes again.
    void wait_writable() {
        auto self = shared_from_this();
        socket.async_wait(asio::socket_base::wait_write, [self](const asio::error_code& ec) {
            CallbackScope scope;
            self->on_written(ec, 0);
        });
    }

    static constexpr std::size_t kCopyBlock = 64 * 1024;

    // One step of a file send through the copy block: 0 when bytes moved,
    // EAGAIN when the socket is full, -1 when the file ended (failure set),
    // or the errno that stops the send.
    static int copy_some(PendingSend& s, int out) {
        if (s.copy_at == s.copy_end) {
            const std::size_t left = s.length - s.done;
            const ssize_t n = ::pread(s.file, s.copy.get(), left < kCopyBlock ? left : kCopyBlock,
                                      static_cast<off_t>(s.offset + s.done));
            if (n == 0) {
                s.failure = kErrHandleEof;
                return -1;
            }
            if (n < 0)
                return errno == EINTR ? 0 : errno;
            s.copy_at = 0;
            s.copy_end = static_cast<std::size_t>(n);
        }
        const ssize_t n = ::send(out, s.copy.get() + s.copy_at, s.copy_end - s.copy_at,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s.copy_at += static_cast<std::size_t>(n);
            s.done += static_cast<std::size_t>(n);
            return 0;
        }
        if (n < 0 && errno == EINTR)
            return 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return EAGAIN;
        return n < 0 ? errno : EPIPE;
    }

    void on_written(const asio::error_code& ec, std::size_t n) {
        uint32_t result;
        std::size_t bytes;
        TcpCompletion completion;
        std::optional<OpToken> token;
        {
            std::lock_guard<std::mutex> l(m);
            PendingSend& front = *send_front;
            front.done += n;
            if (!ec && !closed && front.failure == 0 && front.done < front.length) {
                write_front(); // the rest of the same buffer
                return;
            }
            result = front.failure != 0 ? front.failure
                     : ec               ? completion_error(ec)
                     : closed           ? kErrOperationAborted
                                        : 0;
            bytes = front.done;
            completion = std::move(front.completion);
            token.emplace(std::move(front.token));
            // Free for a send that the completion posts.
            recycle_send(pop_send());
        }
        // Completions of one socket's sends run one after the other, in order:
        // the next send starts only once this completion has returned.
        completion(result, bytes);
        completion = nullptr; // what it holds goes before the operation ends
        token->finish();
        PendingSend* aborted = nullptr;
        {
            std::lock_guard<std::mutex> l(m);
            if (!send_front) {
                sending = false;
            } else if (closed) {
                aborted = send_front;
                send_front = send_back = nullptr;
                sending = false;
            } else {
                write_front();
            }
        }
        while (aborted) {
            std::unique_ptr<PendingSend> a(aborted);
            aborted = a->next;
            a->completion(kErrOperationAborted, 0);
            a->completion = nullptr;
            a->token.finish();
        }
    }
};

TcpSocket::TcpSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpSocket::~TcpSocket() {
    impl_->close();
}

std::shared_ptr<TcpSocket> TcpSocket::create_listener(int port, uint32_t& error, bool loopback) {
    ignore_sigpipe_once();
    AddrInfo ai;
    if (int rc = resolve_ipv4(loopback ? "127.0.0.1" : nullptr, port, true, ai)) {
        error = resolver_error(rc);
        return nullptr;
    }
    for (addrinfo* a = ai.list; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = to_windows_error(errno, ErrorSite::SocketCall);
            continue;
        }
        // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; unlike
        // SO_REUSEPORT it never lets two live listeners share the port.
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = to_windows_error(errno, ErrorSite::SocketCall);
            ::close(fd);
            continue;
        }
        auto impl = std::make_shared<Impl>(socket_io_context());
        impl->listener = true;
        asio::error_code ec;
        impl->acceptor.assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            error = socket_call_error(ec);
            ::close(fd);
            continue;
        }
        error = 0;
        return std::shared_ptr<TcpSocket>(new TcpSocket(std::move(impl)));
    }
    return nullptr;
}

std::shared_ptr<TcpSocket> TcpSocket::create_stream(uint32_t& error) {
    ignore_sigpipe_once();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = to_windows_error(errno, ErrorSite::SocketCall);
        return nullptr;
    }
    std::shared_ptr<Impl> impl = Impl::stream_of(fd, error);
    if (!impl)
        return nullptr;
    error = 0;
    return std::shared_ptr<TcpSocket>(new TcpSocket(std::move(impl)));
}

uint32_t TcpSocket::listen() {
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->closed)
        return kWsaEnotsock;
    if (!impl_->listener)
        return kWsaEinval;
    asio::error_code ec;
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return socket_call_error(ec);
    impl_->listening = true;
    return 0;
}

uint32_t TcpSocket::async_accept(TcpAcceptCompletion done, uint64_t* ticket) {
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->closed)
        return kWsaEnotsock;
    if (!impl_->listening)
        return kWsaEinval;
    auto op =
        std::make_shared<Impl::PendingAccept>(Impl::PendingAccept{std::move(done), OpToken()});
    op->ticket = ++impl_->next_ticket;
    impl_->accepts.push_back(op);
    if (ticket)
        *ticket = op->ticket;
    impl_->wait_acceptable();
    return 0;
}

void TcpSocket::on_descriptor_shortage(std::function<void(unsigned waiting)> shortage) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->shortage = std::move(shortage);
}

bool TcpSocket::cancel_accept(uint64_t ticket) {
    std::shared_ptr<Impl::PendingAccept> op;
    {
        std::lock_guard<std::mutex> l(impl_->m);
        auto it = std::find_if(impl_->accepts.begin(), impl_->accepts.end(),
                               [ticket](const auto& a) { return a->ticket == ticket; });
        if (it == impl_->accepts.end())
            return false;
        op = *it;
        impl_->accepts.erase(it);
    }
    // The listener's wait stays until it wakes or closes; it then serves the
    // accepts that are left, if any.
    post_completion([op] { Impl::complete(*op, kErrOperationAborted, nullptr); });
    return true;
}

uint32_t TcpSocket::async_connect(const std::string& host, int port, TcpCompletion done,
                                  sockaddr_in* target) {
    if (target)
        *target = zero_address();
    {
        std::lock_guard<std::mutex> l(impl_->m);
        if (impl_->closed)
            return kWsaEnotsock;
        if (impl_->listener)
            return kWsaEinval;
        if (impl_->connecting || impl_->connected)
            return kWsaEisconn;
    }
    AddrInfo ai;
    if (int rc = resolve_ipv4(host.c_str(), port, false, ai))
        return resolver_error(rc);

    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->closed)
        return kWsaEnotsock;
    if (impl_->connecting || impl_->connected)
        return kWsaEisconn;
    int fd = impl_->socket.native_handle();
    int last_error = EADDRNOTAVAIL;
    for (addrinfo* a = ai.list; a; a = a->ai_next) {
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (err != 0 && err != EINPROGRESS && err != EINTR && err != ECONNREFUSED) {
            last_error = err; // this address cannot be tried; the next one may
            continue;
        }
        if (target && a->ai_addrlen >= sizeof(sockaddr_in))
            std::memcpy(target, a->ai_addr, sizeof(sockaddr_in));
        auto self = impl_;
        if (err == 0 || err == ECONNREFUSED) {
            // Settled at once (a refusal on the loopback, typically); it is still
            // reported through the completion, as for any connect.
            uint32_t result = err ? to_windows_error(err, ErrorSite::Completion) : 0;
            impl_->connected = err == 0;
            post_completion(Impl::SettledCompletion{std::move(done), OpToken(), 0, result});
            return 0;
        }
        impl_->connecting = true;
        impl_->socket.async_wait(
            asio::socket_base::wait_write,
            [self, done = std::move(done), token = OpToken()](const asio::error_code& ec) mutable {
                CallbackScope scope;
                uint32_t result;
                {
                    std::lock_guard<std::mutex> l(self->m);
                    self->connecting = false;
                    if (ec || self->closed) {
                        result = ec ? completion_error(ec) : kErrOperationAborted;
                    } else {
                        int so_error = 0;
                        socklen_t len = sizeof so_error;
                        if (::getsockopt(self->socket.native_handle(), SOL_SOCKET, SO_ERROR,
                                         &so_error, &len) != 0)
                            so_error = errno;
                        result = so_error ? to_windows_error(so_error, ErrorSite::Completion) : 0;
                        self->connected = result == 0;
                    }
                }
                done(result, 0);
                token.finish();
            });
        return 0;
    }
    return to_windows_error(last_error, ErrorSite::SocketCall);
}

uint32_t TcpSocket::async_receive(void* buffer, std::size_t length, TcpCompletion done) {
    if (length == 0 || buffer == nullptr)
        return kWsaEinval;
    // The buffer is the caller's for the whole receive: nothing to give back.
    return async_receive_when_ready(
        [buffer, length] {
            return TcpReceiveBuffer{buffer, length};
        },
        std::move(done), [] {});
}

uint32_t TcpSocket::async_receive_when_ready(TcpReceiveTarget target, TcpCompletion done,
                                             TcpReceiveIdle idle, std::size_t length) {
    Impl::ReadyReceive receive{impl_, std::move(target), std::move(done), std::move(idle),
                               OpToken()};
    std::unique_lock<std::mutex> l(impl_->m);
    if (impl_->closed)
        return kWsaEnotsock;
    if (impl_->listener)
        return kWsaEinval;
    if (impl_->early_left()) {
        // What an early read left comes before anything the socket holds.
        l.unlock();
        const bool buffer = receive.take_buffer();
        l.lock();
        uint32_t result = kErrOperationAborted;
        std::size_t n = 0;
        if (impl_->early_end > impl_->early_at) {
            if (buffer) {
                result = 0;
                n = impl_->take_early(receive.buffer);
            }
        } else {
            result = impl_->early_error;
            impl_->early_error = 0;
        }
        l.unlock();
        Impl::complete_later(std::move(receive), result, n);
        return 0;
    }
    bool missed = false; // a read just now found nothing
    if (receive.idle && impl_->read_at_once()) {
        // The owner's callbacks run without the lock.
        l.unlock();
        if (!receive.take_buffer()) {
            Impl::complete_later(std::move(receive), kErrOperationAborted, 0);
            return 0;
        }
        l.lock();
        if (impl_->closed)
            return kWsaEnotsock;
        uint32_t result = 0;
        std::size_t n = 0;
        const bool found = receive.read_now(result, n);
        impl_->read_at_once_found(found);
        if (found) {
            l.unlock();
            Impl::complete_later(std::move(receive), result, n);
            return 0;
        }
        missed = true;
    }
    if (receive.idle) {
        // Nothing there: the receive waits without its buffer.
        l.unlock();
        receive.go_idle();
        l.lock();
        if (impl_->closed)
            return kWsaEnotsock;
        // Unless a read has just found nothing (an early read would be a
        // second call for nothing), the receive waits as an early read.
        if (!missed && impl_->may_read_early(length)) {
            impl_->wait_early(std::move(receive), length);
            return 0;
        }
    }
    impl_->wait_readable(std::move(receive));
    return 0;
}

uint32_t TcpSocket::async_send(const void* buffer, std::size_t length, TcpCompletion done) {
    if (buffer == nullptr && length != 0)
        return kWsaEinval;
    std::lock_guard<std::mutex> l(impl_->m);
    if (const uint32_t refused = impl_->send_refusal())
        return refused;
    auto s = impl_->new_send(static_cast<const char*>(buffer), length, std::move(done));
    // When every byte queued before is already in the kernel (nothing is
    // queued, or only the completion of the last send is still running), the
    // bytes go out now, from this thread: most sends then need no wait for
    // the socket, and the last bytes of a connection (a TLS close_notify)
    // reach the peer even when the socket is closed right after this call.
    // The completion still comes through the queue, after those of the sends
    // before it.
    if (length > 0) {
        bool ahead = false;
        for (const Impl::PendingSend* q = impl_->send_front; q && !ahead; q = q->next)
            ahead = q->done < q->length;
        if (!ahead) {
            const ssize_t n =
                ::send(impl_->socket.native_handle(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                s->done = static_cast<std::size_t>(n);
        }
    }
    impl_->queue_send(std::move(s));
    return 0;
}

uint32_t TcpSocket::async_send_file(const File& file, uint64_t offset, uint64_t length,
                                    TcpCompletion done) {
    const int fd = internal::native_handle(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return kWsaEinval;
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > kMaxOffset || length > kMaxOffset - offset ||
        length > std::numeric_limits<std::size_t>::max())
        return kWsaEinval;
    std::lock_guard<std::mutex> l(impl_->m);
    if (const uint32_t refused = impl_->send_refusal())
        return refused;
    auto s = impl_->new_send(nullptr, static_cast<std::size_t>(length), std::move(done));
    s->file = fd;
    s->offset = offset;
    impl_->queue_send(std::move(s));
    return 0;
}

void TcpSocket::close() {
    impl_->close();
}

bool TcpSocket::is_open() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return !impl_->closed;
}

sockaddr_in TcpSocket::local_address() const {
    std::lock_guard<std::mutex> l(impl_->m);
    sockaddr_in a = zero_address();
    if (impl_->closed)
        return a;
    int fd = impl_->listener ? impl_->acceptor.native_handle() : impl_->socket.native_handle();
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return zero_address();
    return a;
}

sockaddr_in TcpSocket::peer_address() const {
    std::lock_guard<std::mutex> l(impl_->m);
    sockaddr_in a = zero_address();
    if (impl_->closed || impl_->listener)
        return a;
    socklen_t len = sizeof a;
    if (::getpeername(impl_->socket.native_handle(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin_family != AF_INET)
        return zero_address();
    return a;
}

uint64_t TcpSocket::bytes_acknowledged() const {
    std::lock_guard<std::mutex> l(impl_->m);
    uint64_t sent = impl_->sent_before;
    for (const Impl::PendingSend* q = impl_->send_front; q; q = q->next)
        sent += q->done;
    // Less what the system holds still: a full send buffer of several
    // megabytes drains only as the peer reads, long before the socket turns
    // writable again.
    int held = 0;
    if (!impl_->closed && !impl_->listener &&
        ::ioctl(impl_->socket.native_handle(), SIOCOUTQ, &held) == 0 && held > 0)
        sent -= std::min<uint64_t>(sent, static_cast<uint64_t>(held));
    return sent;
}

void TcpSocket::shutdown_send() {
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->closed || impl_->listener)
        return;
    ::shutdown(impl_->socket.native_handle(), SHUT_WR);
}

int internal::native_handle(const TcpSocket& socket) {
    const std::shared_ptr<TcpSocket::Impl>& impl = socket.impl_;
    std::lock_guard<std::mutex> l(impl->m);
    if (impl->closed)
        return -1;
    return impl->listener ? impl->acceptor.native_handle() : impl->socket.native_handle();
}

std::size_t tcp_operations_in_flight() {
    return static_cast<std::size_t>(in_flight().count());
}

bool wait_tcp_operations_drained(uint32_t timeout_ms) {
    return in_flight().waitZero(timeout_ms);
}

} // namespace platform
