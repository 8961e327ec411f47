// The TLS layer of a protocol chain: it sits between the network and the
// layers above it (typically LP_HTTP), decrypting what arrives and encrypting
// what the layers above write. Its SSL object never touches the socket: the
// layer feeds received ciphertext into a memory BIO, lets OpenSSL work on
// memory, and drains the ciphertext OpenSSL produces into its output buffer,
// which the chain posts on the handle. The handshake runs inside the chain's
// event flow; the layers above get the ACCEPT or CONNECT event only once it
// is complete. Records that arrive together go up as one READ, as far as the
// layer's buffer holds them; the buffer counts as empty while its bytes go up,
// so that a read the layers above ask for meanwhile goes to the network.
//
// Records the layer sends of its own (handshake flights, alerts, the answer to
// a peer's close_notify) are not announced to the layers above: their write
// completions are swallowed.
//
// Ends of a connection:
// - the application closes it: the chain closes its layers top-down before
//   deleting them, and this layer sends close_notify behind whatever the
//   layers above wrote last;
// - the peer sends close_notify: it is answered with ours and the application
//   gets a READ of 0 bytes without error, as when a TCP stream ends;
// - a TLS failure (a bad record, a refused handshake, a fatal alert): the
//   connection fails with the SSL_get_error value (Logical_Protocol::fail);
//   an invalid context fails the connection at its ACCEPT or CONNECT.
#pragma once

#include "zvn/LpBuffer.h"
#include "zvn/logical_protocol.h"

#include <cstdint>

class ZVN_SSL_Context;
struct bio_st;
struct ssl_st;

class ZVN_SSL_Session : public Logical_Protocol {
public:
    ZVN_SSL_Session(Logical_Protocols_Shared_s* shared, ZVN_SSL_Context* context);
    ~ZVN_SSL_Session() override;

    int protocolId() override { return PROTOCOL_FAMILY_TLS; }
    Logical_Protocol_Type_e protocolType() override { return PROTOCOL_SSL; }
    void reset() override {}
    bool haveLeftOverData() override;
    // 17408 up to 17408; above, the next multiple of 17408 strictly above.
    uint64_t blockSize(uint64_t requested) override;
    Context_Evaluate_e process(Message_s* message) override;
    // Encrypts data written by the layers above: 0, or 8 when OpenSSL refuses
    // the write (or the connection is not usable), 11 when the output cannot
    // be drained.
    int makeMessage(const void* data, uint64_t size) override;
    const char* outputData() override { return ciphertext.data; }
    uint64_t outputSize() override { return ciphertext.length; }
    void close() override;

    // SSL_get_error values that are no error: NONE, WANT_READ, WANT_WRITE.
    static bool isError(int error);

    Message_s* currentMessage = nullptr;
    int lastError = 0;
    int lastReadError = 0;
    ZVN_SSL_Context* tlsContext;
    ssl_st* ssl = nullptr;
    bio_st* writeBio = nullptr; // owned through ssl
    bio_st* readBio = nullptr;  // owned through ssl
    ZVN_SSL_BUFFER plaintext;
    ZVN_BIO_BUFFER ciphertext;

private:
    Context_Evaluate_e onAccept(Message_s* message);
    Context_Evaluate_e onConnect(Message_s* message);
    Context_Evaluate_e onWriteComplete(Message_s* message);
    Context_Evaluate_e handshake(Message_s* message);
    Context_Evaluate_e decrypt(Message_s* message);
    // The decrypted bytes up as a READ.
    Context_Evaluate_e passUpPlaintext();
    // The peer's close_notify: answered, then the end of the stream goes up.
    Context_Evaluate_e onPeerClose(Message_s* message);

    // Received ciphertext into readBio.
    bool bioWrite(const char* data, uint64_t size);
    // Everything OpenSSL wrote into writeBio, into ciphertext.
    bool drainWriteBio();
    // One SSL_read into plaintext; lastReadError is its SSL_get_error value.
    bool sslRead();
    // Drains writeBio and sends what it held as this layer's own records: 0 or
    // the chain's write error; *sent (when given) tells whether anything went.
    int sendOwnOutput(bool* sent);
    // SSL_get_error of an SSL call's result, reported when it is an error
    // (except the peer's close_notify); empties the thread's error queue.
    int logError(int result, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void traceBio(const char* source, int line, const char* label);

    bool peerClosed_ = false;
    // The SSL_get_error value (ZERO_RETURN for the peer's close_notify, or a
    // failure) of a read that followed bytes which went up: it is acted upon
    // once those bytes have gone. SSL_ERROR_NONE when there is none.
    int heldEnd_ = 0;
    // A failure is held: the connection is as good as failed already.
    bool heldFailure() const;
};
