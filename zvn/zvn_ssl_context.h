// The TLS context of the protocol chain's TLS layer (zvn/zvn_ssl_session.h):
// one OpenSSL SSL_CTX for a protocol method chosen by name, configured with a
// certificate chain and its private key read from PEM files (the key
// optionally protected by a password). Every TLS connection built from a
// chain entry of this context gets its SSL object here.
//
// Methods (the name is compared in upper case):
//   "SSL/TLS", "SSL/TLS_CLIENT", "SSL/TLS_SERVER"    TLS 1.2 and 1.3, both roles,
//                                                    client only, server only
//   "TLSV1.2", "TLSV1.2_CLIENT", "TLSV1.2_SERVER"    TLS 1.2 only
// The names of the older protocols ("SSLV3*", "TLSV1*", "TLSV1.1*", "DTLSV1*")
// and unknown names are refused: the context stays invalid and every
// connection built from it fails; nothing ever falls back to plain text.
//
// A context that cannot load its certificate or key (unreadable, not PEM, a
// wrong password, a key that does not match the certificate) is invalid too.
//
// Peer verification: a server does not ask its clients for a certificate. A
// client verifies the server's certificate chain, against the system's trust
// store unless setVerify names a CA file, and the host name given to setVerify
// (also sent as the server name, SNI, when it is a DNS name). setNoVerify
// switches the check off for links whose peer is known by other means.
//
// Any number of contexts may exist at once (a server and a client context
// side by side); each must outlive the connections built from it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_method_st;
struct x509_st;
struct X509_name_st;

// A whole certificate or key file read into memory.
class ZVN_SSL_FILE {
public:
    explicit ZVN_SSL_FILE(const char* path);
    virtual ~ZVN_SSL_FILE();
    ZVN_SSL_FILE(const ZVN_SSL_FILE&) = delete;
    ZVN_SSL_FILE& operator=(const ZVN_SSL_FILE&) = delete;

    std::string path;
    // Bytes read; 0 when the file cannot be opened (or is empty).
    size_t size = 0;
    // Null when the file cannot be opened.
    std::unique_ptr<char[]> data;
    bool opened = false;
};

// The user data of the password callback.
struct ZVN_SSL_PASSWORD_s {
    const char* password;
    const char* keyFile; // as given; for diagnostics only
};

// OpenSSL's password callback: copies min(length of the password, size) bytes
// of the password (no terminator) and answers that count; 0 without user data
// or password (an encrypted key then fails to load, never prompts).
int zvn_ssl_password_callback(char* buffer, int size, int rwflag, void* userData);

// Per-thread registry of the connection a thread works on, for diagnostics:
// the TLS layer registers its thread for the duration of each event.
void zvn_ssl_register_thread(int id);
void zvn_ssl_unregister_thread();
// The id registered for the calling thread, 0 when none.
unsigned long zvn_ssl_thread_id_callback();

class ZVN_SSL_Context {
public:
    enum Role_e { ROLE_BOTH = 0, ROLE_CLIENT = 1, ROLE_SERVER = 2 };

    ZVN_SSL_Context(const char* certificateFile, const char* keyFile, std::string methodName,
                    const char* password);
    virtual ~ZVN_SSL_Context();
    ZVN_SSL_Context(const ZVN_SSL_Context&) = delete;
    ZVN_SSL_Context& operator=(const ZVN_SSL_Context&) = delete;

    bool isValid() const { return ctx != nullptr; }
    ssl_ctx_st* sslCtx() const { return ctx; }
    // A new SSL object of the context; null (after a report) when the context
    // is invalid or OpenSSL refuses.
    ssl_st* getSSL();

    // Client side: verify the server against the CA file (null or empty: the
    // system's trust store) and, when hostName is given, its name. False (and
    // the context becomes invalid) when the CA file cannot be loaded.
    bool setVerify(const char* caFile, const char* hostName);
    // Client side: accept any server certificate.
    void setNoVerify();
    bool verifiesPeer() const { return verifyPeer_; }
    const std::string& verifyHost() const { return verifyHost_; }
    Role_e role() const { return role_; }

    // Prints OpenSSL's error queue through the library's error output and empties it.
    static void reportErrors();
    // 0..17 for a known name (any case), -1 (after printing
    // "ZVN_SSL_Context - Unknow SSL method: <NAME>") for any other.
    static int methodIndex(std::string name);
    // The OpenSSL method of an index; null for the refused protocol versions
    // and for indexes outside 0..17.
    static const ssl_method_st* method(int index);
    // Loads the certificate chain and the key (an empty key-file name: the
    // certificate file holds both) and checks that they match. True when
    // everything loaded, or when no certificate file is named.
    bool loadCertificate(const char* certificateFile, const char* keyFile, const char* password);
    // A dump of the certificate's fields on standard output.
    static void printCertificate(x509_st* certificate);
    // The text of the name's first entry with the NID; empty when absent.
    static std::string nameEntryText(X509_name_st* name, int nid);

private:
    void invalidate();

    ssl_ctx_st* ctx = nullptr;
    Role_e role_ = ROLE_BOTH;
    bool verifyPeer_ = true;
    std::string verifyHost_;
};

// Sets a client connection's check of its server from the context (peer
// verification, host name, SNI). False when OpenSSL refuses the settings.
bool zvn_ssl_configure_client(ZVN_SSL_Context* context, ssl_st* ssl);
