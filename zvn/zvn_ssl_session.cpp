#include "zvn/zvn_ssl_session.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_ssl_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

constexpr uint64_t kRecordBlock = 0x4400; // 17408: one record with its overhead

bool tracingData() {
    return zvn_trace_data_flag.load(std::memory_order_relaxed) != 0;
}

// A stale error left on this thread by someone else must not make the next SSL
// call look failed: SSL_get_error reads the queue through ERR_peek_error, so
// the queue is emptied when that finds something (emptying it outright walks
// every slot of the queue, a cost on every record).
void clearStaleErrors() {
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

// The thread is registered for the duration of one event of the layer.
class ThreadRegistration {
public:
    explicit ThreadRegistration(int id) { zvn_ssl_register_thread(id); }
    ~ThreadRegistration() { zvn_ssl_unregister_thread(); }
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

} // namespace

ZVN_SSL_Session::ZVN_SSL_Session(Logical_Protocols_Shared_s* shared, ZVN_SSL_Context* context)
    : Logical_Protocol(shared), tlsContext(context), plaintext(16384), ciphertext(20480) {
    currentBlockSize = kRecordBlock;
    if (!context) {
        zvn_print_error(0, ZVN_HERE, "ZVN_SSL_Session - no TLS context, the connection will fail");
        return;
    }
    ssl = context->getSSL();
    if (!ssl)
        return;
    readBio = BIO_new(BIO_s_mem());
    writeBio = BIO_new(BIO_s_mem());
    if (!readBio || !writeBio) {
        ZVN_SSL_Context::reportErrors();
        BIO_free(readBio);
        BIO_free(writeBio);
        readBio = writeBio = nullptr;
        SSL_free(ssl);
        ssl = nullptr;
        return;
    }
    // An empty BIO asks for more (WANT_READ), never reads as the end of the stream.
    BIO_set_mem_eof_return(readBio, -1);
    BIO_set_mem_eof_return(writeBio, -1);
    SSL_set_bio(ssl, readBio, writeBio);
}

ZVN_SSL_Session::~ZVN_SSL_Session() {
    if (ssl)
        SSL_free(ssl); // frees both BIOs
    ssl = nullptr;
    readBio = writeBio = nullptr;
}

bool ZVN_SSL_Session::isError(int error) {
    return error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

bool ZVN_SSL_Session::heldFailure() const {
    return heldEnd_ != SSL_ERROR_NONE && heldEnd_ != SSL_ERROR_ZERO_RETURN;
}

bool ZVN_SSL_Session::haveLeftOverData() {
    if (tracingData()) {
        currentMessage = nullptr;
        traceBio(ZVN_HERE, "haveLeftOverData");
    }
    if (plaintext.length > 0 || heldEnd_ != SSL_ERROR_NONE)
        return true;
    // Bytes that a failed or ended connection holds lead nowhere.
    if (!ssl || failed || peerClosed_ || !(flags & LPF_ESTABLISHED))
        return false;
    return BIO_ctrl_pending(readBio) > 0 || SSL_pending(ssl) > 0;
}

uint64_t ZVN_SSL_Session::blockSize(uint64_t requested) {
    if (requested <= kRecordBlock)
        return kRecordBlock;
    return requested + kRecordBlock - requested % kRecordBlock;
}

Context_Evaluate_e ZVN_SSL_Session::process(Message_s* message) {
    ThreadRegistration registration(static_cast<int>(handle ? handle->id() & 0x7FFFFFFF : 0));
    currentMessage = message;
    Context_Evaluate_e result;
    if (message->ioResult_ != 0) {
        result = fail(message, message->ioResult_);
    } else if (!ssl) {
        // An invalid context: the connection fails, it never goes on in plain text.
        result = fail(message, SSL_ERROR_SSL);
    } else {
        switch (message->type_) {
        case ACCEPT:
            result = onAccept(message);
            break;
        case CONNECT:
            result = onConnect(message);
            break;
        case READ:
            result = (flags & LPF_ESTABLISHED) ? decrypt(message) : handshake(message);
            break;
        case WRITE:
            result = onWriteComplete(message);
            break;
        default:
            result = passUp(message);
            break;
        }
    }
    currentMessage = nullptr;
    if (result != EVALUATE_WAIT)
        plaintext.length = 0;
    return result;
}

Context_Evaluate_e ZVN_SSL_Session::onAccept(Message_s* message) {
    flags = LPF_HANDSHAKE;
    SSL_set_accept_state(ssl);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return requestRead(message);
}

Context_Evaluate_e ZVN_SSL_Session::onConnect(Message_s* message) {
    flags = LPF_HANDSHAKE;
    SSL_set_connect_state(ssl);
    if (!zvn_ssl_configure_client(tlsContext, ssl)) {
        ZVN_SSL_Context::reportErrors();
        return fail(message, SSL_ERROR_SSL);
    }
    // Starts the handshake: the ClientHello goes to writeBio.
    if (!sslRead())
        return fail(message, lastError);
    bool sent = false;
    const int rc = sendOwnOutput(&sent);
    if (rc != 0)
        return fail(message, rc);
    return sent ? EVALUATE_WAIT : requestRead(message);
}

Context_Evaluate_e ZVN_SSL_Session::onWriteComplete(Message_s* message) {
    // A handshake flight of this layer (its id is no longer needed).
    if (!(flags & LPF_ESTABLISHED)) {
        takeOwnMessageId(message->messageId_.load());
        return requestRead(message);
    }
    if (flags & LPF_ANNOUNCED)
        return passUp(message);
    flags |= LPF_ANNOUNCED;
    return requestRead(message);
}

Context_Evaluate_e ZVN_SSL_Session::handshake(Message_s* message) {
    // The read was this layer's own: its id is no longer needed (a stale id
    // would be looked for on every completion for the rest of the connection).
    takeOwnMessageId(message->messageId_.load());
    if (message->bytesTransferred_ > 0 && !bioWrite(message->buffer_, message->bytesTransferred_))
        return fail(message, lastError);
    const bool ok = sslRead();
    // Handshake messages, or the alert of a failure, go out in any case.
    bool sent = false;
    const int rc = sendOwnOutput(&sent);
    if (!ok)
        return fail(message, lastError);
    if (rc != 0)
        return fail(message, rc);
    if (SSL_is_init_finished(ssl)) {
        flags = (flags & ~LPF_HANDSHAKE) | LPF_ESTABLISHED;
        const Context_Evaluate_e result =
            passUpEvent(serverSide == 1 ? ACCEPT : CONNECT, 0, nullptr, 0);
        if (result != EVALUATE_WAIT)
            return result;
        traceBio(ZVN_HERE, "After handshaking");
        // Application data that came with the last flight stays in plaintext:
        // the first read of the layers above finds it.
        return EVALUATE_WAIT;
    }
    traceBio(ZVN_HERE, "After handshaking");
    // A flight was sent: its completion asks for the answer. Otherwise the
    // bytes so far were only part of the peer's flight: read on.
    return sent ? EVALUATE_WAIT : requestRead(message);
}

Context_Evaluate_e ZVN_SSL_Session::passUpPlaintext() {
    // The buffer counts as empty while its bytes travel up: a read that the
    // layers above ask for meanwhile finds nothing held here, and goes to the
    // network instead of coming back through a left-over pass. Nothing writes
    // into the buffer before the pass-up returns.
    const uint64_t size = plaintext.length;
    plaintext.length = 0;
    return passUpEvent(READ, 0, plaintext.data, size);
}

Context_Evaluate_e ZVN_SSL_Session::decrypt(Message_s* message) {
    // A left-over pass while decrypted bytes wait.
    if (message->bytesTransferred_ == 0 && plaintext.length > 0)
        return passUpPlaintext();
    // The end of the stream or a failure found behind bytes that went up last.
    if (heldEnd_ != SSL_ERROR_NONE) {
        const int end = heldEnd_;
        heldEnd_ = SSL_ERROR_NONE;
        return end == SSL_ERROR_ZERO_RETURN ? onPeerClose(message) : fail(message, end);
    }
    if (message->bytesTransferred_ > 0 && !bioWrite(message->buffer_, message->bytesTransferred_))
        return fail(message, lastError);
    plaintext.length = 0;
    bool ok = sslRead();
    // Further records that came with this one join it while the buffer has
    // room: requests sent together go up together, not one left-over pass
    // each. A partial record stays with OpenSSL until the rest arrives.
    while (ok && lastReadError == SSL_ERROR_NONE && plaintext.length < plaintext.capacity &&
           (BIO_ctrl_pending(readBio) > 0 || SSL_pending(ssl) > 0))
        ok = sslRead();
    // Alerts, key updates and refusals of a renegotiation go out after every read.
    const int rc = sendOwnOutput(nullptr);
    if (rc != 0)
        return fail(message, rc);
    if (plaintext.length > 0) {
        // The bytes go up first; what ended the reads waits for the next pass.
        if (isError(lastReadError))
            heldEnd_ = lastReadError;
        return passUpPlaintext();
    }
    if (lastReadError == SSL_ERROR_ZERO_RETURN)
        return onPeerClose(message);
    if (!ok)
        return fail(message, lastError);
    // Only part of a record so far (or a record without application data).
    return requestRead(message);
}

Context_Evaluate_e ZVN_SSL_Session::onPeerClose(Message_s* message) {
    (void)message;
    peerClosed_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl); // our close_notify in answer
    ERR_clear_error();
    sendOwnOutput(nullptr);
    // As when the TCP stream ends: every layer above drops what it holds and
    // the application gets a READ of 0 bytes.
    owner->resetAbove(this);
    std::unique_ptr<Message_s> end(newMessage(READ, 0, nullptr, 0));
    if (zvn_trace_flag.load(std::memory_order_relaxed) && context)
        context->traceMessage(ZVN_HERE, end.get());
    return context->OnMessage(end.get());
}

int ZVN_SSL_Session::makeMessage(const void* data, uint64_t size) {
    flags |= LPF_ANNOUNCED;
    ciphertext.length = 0;
    if (!ssl || failed || heldFailure() || peerClosed_ || !(flags & LPF_ESTABLISHED) ||
        (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
        shared->lastError = 8;
        return 8;
    }
    const char* p = static_cast<const char*>(data);
    uint64_t left = size;
    // Nothing to encrypt for an empty write.
    while (left > 0) {
        clearStaleErrors();
        size_t written = 0;
        const int result = SSL_write_ex(ssl, p, static_cast<size_t>(left), &written);
        if (result != 1 || written == 0) {
            logError(result, __LINE__, "SSL_write, size: %" PRIu64, left);
            shared->lastError = 8;
            return 8;
        }
        p += written;
        left -= written;
    }
    if (tracingData())
        traceBio(ZVN_HERE, "SSL_write");
    if (!drainWriteBio()) {
        shared->lastError = 11;
        return 11;
    }
    return 0;
}

void ZVN_SSL_Session::close() {
    // An orderly end sends close_notify; a failed or ended connection sends nothing.
    if (ssl && (flags & LPF_ESTABLISHED) && !failed && !heldFailure() && !peerClosed_ &&
        !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
        if (drainWriteBio() && ciphertext.length > 0)
            owner->write(ciphertext.data, ciphertext.length, this);
    }
    flags = 0;
}

// ---- helpers --------------------------------------------------------------------------------

bool ZVN_SSL_Session::bioWrite(const char* data, uint64_t size) {
    uint64_t written = 0;
    while (written < size) {
        const int chunk = static_cast<int>(std::min<uint64_t>(size - written, INT_MAX));
        const int result = BIO_write(readBio, data + written, chunk);
        if (result <= 0) {
            // A memory BIO refuses only when memory runs out.
            zvn_report(true, ZVN_HERE, 2, SSL_ERROR_SSL, nullptr, 0,
                       "status(phase): %u, BIO_write, size: %" PRIu64 ", written: %" PRIu64, flags,
                       size, written);
            ERR_clear_error();
            lastError = SSL_ERROR_SSL;
            traceBio(ZVN_HERE, "BIO_write error");
            return false;
        }
        written += static_cast<uint64_t>(result);
    }
    traceBio(ZVN_HERE, "BIO_write");
    return true;
}

bool ZVN_SSL_Session::drainWriteBio() {
    size_t pending = BIO_ctrl_pending(writeBio);
    ciphertext.discardAndReserve(pending);
    for (; pending > 0; pending = BIO_ctrl_pending(writeBio)) {
        if (ciphertext.capacity == ciphertext.length)
            ciphertext.reserve(pending);
        const int room =
            static_cast<int>(std::min<uint64_t>(ciphertext.capacity - ciphertext.length, INT_MAX));
        const int result = BIO_read(writeBio, ciphertext.data + ciphertext.length, room);
        if (result <= 0) {
            zvn_report(true, ZVN_HERE, 2, SSL_ERROR_SSL, nullptr, 0,
                       "status(phase): %u, BIO_read, pending read: %zu, read: %" PRIu64
                       ", allocated: %" PRIu64,
                       flags, pending, ciphertext.length, ciphertext.capacity);
            ERR_clear_error();
            lastError = SSL_ERROR_SSL;
            traceBio(ZVN_HERE, "BIO_read error");
            return false;
        }
        ciphertext.length += static_cast<uint64_t>(result);
    }
    traceBio(ZVN_HERE, "BIO_read");
    return true;
}

bool ZVN_SSL_Session::sslRead() {
    if (plaintext.capacity == plaintext.length)
        plaintext.reserve(16384);
    clearStaleErrors();
    size_t n = 0;
    const int result = SSL_read_ex(ssl, plaintext.data + plaintext.length,
                                   static_cast<size_t>(plaintext.capacity - plaintext.length), &n);
    if (result == 1)
        plaintext.length += n;
    traceBio(ZVN_HERE, "SSL_read");
    lastReadError = logError(result, __LINE__, "SSL_read, alocated: %" PRIu64, plaintext.capacity);
    return !isError(lastError);
}

int ZVN_SSL_Session::sendOwnOutput(bool* sent) {
    if (sent)
        *sent = false;
    if (!drainWriteBio())
        return 11;
    if (ciphertext.length == 0)
        return 0;
    // Written as this layer's own: the chain records the write's id, and its
    // completion is swallowed once the connection is established.
    const uint32_t saved = flags;
    flags &= ~LPF_ESTABLISHED;
    const int rc = owner->write(ciphertext.data, ciphertext.length, this);
    flags = saved;
    if (rc == 0 && sent)
        *sent = true;
    return rc;
}

int ZVN_SSL_Session::logError(int result, int line, const char* fmt, ...) {
    const int systemError = errno;
    lastError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    if (isError(lastError) && lastError != SSL_ERROR_ZERO_RETURN) {
        char text[128];
        va_list args;
        va_start(args, fmt);
        vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        if (systemError != 0)
            zvn_report(true, ZVN_SOURCE, line, 2, lastError, nullptr, 0,
                       "status(phase): %u, %s, result: %d, system error %d, error: %d", flags, text,
                       result, systemError, lastError);
        else
            zvn_report(true, ZVN_SOURCE, line, 2, lastError, nullptr, 0,
                       "status(phase): %u, %s, result: %d, error: %d", flags, text, result,
                       lastError);
        unsigned long code;
        while ((code = ERR_get_error()) != 0) {
            char reason[1024];
            ERR_error_string_n(code, reason, sizeof reason);
            zvn_report(true, ZVN_SOURCE, line, 2, lastError, nullptr, 0, "SSL error: %lu, '%s'",
                       code, reason);
        }
        // What ERR_get_error leaves (marks) goes too.
        ERR_clear_error();
    }
    return lastError;
}

void ZVN_SSL_Session::traceBio(const char* source, int line, const char* label) {
    if (!tracingData() || !ssl)
        return;
    const uint64_t contextId = context ? context->id() : 0;
    char ids[96] = "";
    if (currentMessage)
        std::snprintf(ids, sizeof ids, ", Handle(%" PRIu64 "), Message ID(%" PRIu64 ")",
                      currentMessage->handleId_, currentMessage->messageId_.load());
    // BIO_pending and BIO_wpending are the controls' int answers, the
    // BIO_ctrl_ forms their size_t ones.
    auto pending = [](BIO* bio) { return static_cast<int>(BIO_pending(bio)); };
    auto wpending = [](BIO* bio) { return static_cast<int>(BIO_wpending(bio)); };
    auto ctrlPending = [](BIO* bio) { return static_cast<int>(BIO_ctrl_pending(bio)); };
    auto ctrlWpending = [](BIO* bio) { return static_cast<int>(BIO_ctrl_wpending(bio)); };
    zvn_trace_text(source, line,
                   "\ncontext(%p):id(%" PRIu64 ")%s, SSL Session: %p\n\tBio Controls %s\n\t\tBio "
                   "Recv: buffer size = %" PRIu64 ", BIO_pending = %d, BIO_ctrl_pending = %d, "
                   "BIO_wpending = %d, BIO_ctrl_wpending = %d\n\t\tBio Send: buffer size = "
                   "%" PRIu64 ", BIO_pending = %d, BIO_ctrl_pending = %d, BIO_wpending = %d, "
                   "BIO_ctrl_wpending = %d\n",
                   static_cast<void*>(context), contextId, ids, static_cast<void*>(this), label,
                   plaintext.length, pending(readBio), ctrlPending(readBio), wpending(readBio),
                   ctrlWpending(readBio), ciphertext.length, pending(writeBio),
                   ctrlPending(writeBio), wpending(writeBio), ctrlWpending(writeBio));
}
