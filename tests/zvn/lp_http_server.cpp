// A small HTTP server for the tests and benchmarks of the HTTP layer: the
// configuration the service program builds (host name, charset, the site "/"
// with a default page, the dynamic request "/ajax" with "*", content types
// from a file) served by an echo application.
//
//   lp_http_server <root> <content-types file> [--port N] [--no-stdin] [--websocket-echo]
//                  [--head-timeout S] [--idle-timeout S] [--nofile N] [--tls CERT KEY]
//                  [--ipc NAME] [--refuse-origin] [--no-file-ranges]
//                  [--upload-limits FILE FOLDER]
//
// --head-timeout and --idle-timeout set the connection lifetimes (seconds, 0:
// none); --nofile N lowers the process's descriptor limit to N. --refuse-origin
// serves programs alone, as an agent does: a request with a browser's Origin is answered 403.
// --no-file-ranges serves over a TCP transport that sends no file ranges, so
// that file bodies go out in blocks. --upload-limits bounds the uploads of the
// site "/" (bytes of one file, bytes of its whole upload folder).
// With --tls the listener speaks TLS (certificate chain and key from PEM files);
// a context that cannot be made is reported on standard error and the server
// still listens, so that its connections show how an invalid context fails.
// With --ipc it listens as the local IPC server NAME instead of a TCP port and
// prints "ipc NAME" once it listens. Else it prints "port N" once it listens. It stops at SIGTERM
// or SIGINT, and when its standard input ends (unless --no-stdin). At SIGUSR1 (TCP only) the
// whole engine stops, as at the end, and a new one listens on the same port: it prints
// "port N" again once it listens. The site "/app" (root
// <root>/app/, default page "index.html") is registered too.
//
// The echo application answers every dynamic request (and every probe for a
// missing file) with "text/plain" text: "echo <method> <decoded URL>\n" and the
// request's body. "?status=N" in the URL makes N the answer's status,
// "?chunked=1" (or the header "X-Chunked: 1") makes the answer chunked. With --websocket-echo, a
// connection upgraded to WebSocket gets every message back as it came (text or binary), and a close
// frame ends it.
//
// For the memory checks: a request with the header "X-Buffers: 1" gets the
// line "buffers body=B leftover=L output=O\n" (the capacities of the layer's
// buffers) after its echo line, and, with --websocket-echo, the text message
// "vo:buffers" is answered with "payload=P leftover=L output=O".
// A request with "X-Hold: 1" is left waiting for its answer, as a long poll
// is. A later request with "X-Held: report" gets the line
// "held body=B leftover=L output=O\n" with the figures of the last connection
// so left (while it waits, and afterwards while it is idle); "X-Held: answer"
// does the same and answers the waiting request with "answered\n".
// A request with "X-Bodies: 1" gets the line "bodies held=N\n", what the large
// request bodies of every connection hold; --bodies-held N sets their bound.
#include "zvn/IpcAsyncSocket.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/lp_http.h"
#include "zvn/sys/wsa_socket_functions.h"
#include "zvn/zvn_ssl_context.h"

#include "platform/files.h"
#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

bool websocketEcho = false;

unsigned long long capacity(const ZVN_LP_BUFFER* buffer) {
    return buffer ? static_cast<unsigned long long>(buffer->capacity) : 0ull;
}

// "body=B leftover=L output=O" of an HTTP layer.
std::string capacities(LP_HTTP* layer) {
    char text[160];
    std::snprintf(text, sizeof text, "body=%llu leftover=%llu output=%llu",
                  static_cast<unsigned long long>(layer->parser.body.capacity),
                  capacity(layer->leftOver.get()), capacity(layer->output.get()));
    return text;
}

// The connection whose request "X-Hold: 1" left waiting (0: none).
std::atomic<uint64_t> heldHandle{0};

class EchoContext : public Context_t {
public:
    explicit EchoContext(Context_Manager_t* manager) : Context_t(manager) {}
    uint8_t kind() const override { return 0; }

    Context_Evaluate_e OnMessage(Message_s* message) override {
        switch (message->type_) {
        case ACCEPT: {
            if (message->ioResult_ != 0)
                return EVALUATE_CLOSE;
            if (findProtocol(message->handleId_, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY) == nullptr)
                return EVALUATE_CLOSE;
            return read(message->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        case READ: {
            if (message->ioResult_ != 0)
                return EVALUATE_CLOSE;
            auto* layer = static_cast<LP_HTTP*>(
                findProtocol(message->handleId_, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY));
            if (layer == nullptr)
                return EVALUATE_CLOSE;
            if (websocketEcho && layer->kind == PROTOCOL_WEBSOCKET) {
                if (message->bytesTransferred_ == 0)
                    return EVALUATE_CLOSE;
                // Compared in place: an echo copies no message.
                static constexpr char kBuffersQuery[] = "vo:buffers";
                if (message->bytesTransferred_ == sizeof kBuffersQuery - 1 &&
                    std::memcmp(message->buffer_, kBuffersQuery, sizeof kBuffersQuery - 1) == 0) {
                    char text[160];
                    std::snprintf(text, sizeof text, "payload=%llu leftover=%llu output=%llu",
                                  capacity(layer->payload.get()), capacity(layer->leftOver.get()),
                                  capacity(layer->output.get()));
                    layer->setFrameKind(WS_TEXT);
                    if (write(message->handleId_, text, std::strlen(text)) != 0)
                        return EVALUATE_ERROR;
                    return read(message->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
                }
                layer->setFrameKind(layer->frameSubtype() == 2 ? WS_BINARY : WS_TEXT);
                if (write(message->handleId_, message->buffer_, message->bytesTransferred_) != 0)
                    return EVALUATE_ERROR;
                return read(message->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
            }
            // A READ without bytes is either a request without a body or the
            // end of the connection; only a routed request has left its URL.
            if (message->bytesTransferred_ == 0 && layer->decodedUrl.empty())
                return EVALUATE_CLOSE;
            int32_t method = layer->method;
            std::string text = "echo ";
            text += method >= 0 && method < 8 ? zvn_http_method_names[method] : "?";
            text += ' ';
            text += layer->decodedUrl;
            text += '\n';
            if (HTTP_Field_s* wanted = layer->parser.headers.find("X-Buffers")) {
                if (wanted->valueAt(0) == "1")
                    text += "buffers " + capacities(layer) + "\n";
            }
            if (HTTP_Field_s* wanted = layer->parser.headers.find("X-Bodies")) {
                if (wanted->valueAt(0) == "1")
                    text += "bodies held=" + std::to_string(LP_HTTP_PARSER::bodiesHeld()) + "\n";
            }
            if (HTTP_Field_s* wanted = layer->parser.headers.find("X-Hold")) {
                if (wanted->valueAt(0) == "1") {
                    layer->decodedUrl.clear();
                    heldHandle.store(message->handleId_);
                    return EVALUATE_WAIT;
                }
            }
            if (HTTP_Field_s* wanted = layer->parser.headers.find("X-Held")) {
                const uint64_t held = heldHandle.load();
                auto* waiting = held == 0 ? nullptr
                                          : static_cast<LP_HTTP*>(findProtocol(
                                                held, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY));
                if (waiting == nullptr) {
                    text += "held none\n";
                } else {
                    text += "held " + capacities(waiting) + "\n";
                    if (wanted->valueAt(0) == "answer") {
                        waiting->status = 200;
                        waiting->responseFields.setField("Content-Type", "text/plain");
                        static constexpr char kAnswered[] = "answered\n";
                        if (write(held, kAnswered, sizeof kAnswered - 1) != 0 ||
                            read(held, 20480) != 0)
                            return EVALUATE_ERROR;
                    }
                }
            }
            if (message->bytesTransferred_ > 0)
                text.append(message->buffer_, message->bytesTransferred_);
            layer->decodedUrl.clear();
            layer->status = 200;
            // "?status=N" chooses the answer's status (the session codes are below 100).
            if (HTTP_Field_s* wanted = layer->parser.parameters.find("status"))
                layer->status = std::atoi(wanted->valueAt(0).c_str());
            // "?chunked=1" sends the answer as a chunked body.
            if (HTTP_Field_s* wanted = layer->parser.parameters.find("chunked"))
                layer->chunked = wanted->valueAt(0) == "1" ? 1 : 0;
            // So does "X-Chunked: 1", for the methods whose query is not parsed.
            if (HTTP_Field_s* wanted = layer->parser.headers.find("X-Chunked"))
                layer->chunked = wanted->valueAt(0) == "1" ? 1 : 0;
            layer->responseFields.setField("Content-Type", "text/plain");
            if (write(message->handleId_, text.data(), text.size()) != 0)
                return EVALUATE_ERROR;
            return read(message->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        default:
            return message->ioResult_ == 0 ? EVALUATE_WAIT : EVALUATE_CLOSE;
        }
    }
};

class EchoManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    Context_t* createContext(uint8_t) override { return new EchoContext(this); }
};

void loadContentTypes(const char* fileName, Content_Types_s& types) {
    std::ifstream in(fileName);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos)
            continue;
        types.add(line.substr(0, eq), line.substr(eq + 1));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <root> <content-types file> [--port N] [--no-stdin] "
                     "[--websocket-echo] [--tls CERT KEY]\n",
                     argv[0]);
        return 2;
    }
    std::string root = argv[1];
    int port = 0;
    bool watchStdin = true;
    int headTimeout = -1;
    int idleTimeout = -1;
    int nofile = 0;
    const char* tlsCertificate = nullptr;
    const char* tlsKey = nullptr;
    const char* ipcName = nullptr;
    bool refuseOrigin = false;
    bool noFileRanges = false;
    const char* uploadFileLimit = nullptr;
    const char* uploadFolderLimit = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--no-stdin") == 0)
            watchStdin = false;
        else if (std::strcmp(argv[i], "--websocket-echo") == 0)
            websocketEcho = true;
        else if (std::strcmp(argv[i], "--refuse-origin") == 0)
            refuseOrigin = true;
        else if (std::strcmp(argv[i], "--no-file-ranges") == 0)
            noFileRanges = true;
        else if (std::strcmp(argv[i], "--open-with-links") == 0)
            platform::internal::set_open_without_links(false); // files opened by path alone
        else if (std::strcmp(argv[i], "--head-timeout") == 0 && i + 1 < argc)
            headTimeout = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--idle-timeout") == 0 && i + 1 < argc)
            idleTimeout = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc)
            nofile = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--ipc") == 0 && i + 1 < argc)
            ipcName = argv[++i];
        else if (std::strcmp(argv[i], "--bodies-held") == 0 && i + 1 < argc)
            LP_HTTP_PARSER::setMaxBodiesHeld(std::strtoull(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            tlsCertificate = argv[++i];
            tlsKey = argv[++i];
        } else if (std::strcmp(argv[i], "--upload-limits") == 0 && i + 2 < argc) {
            uploadFileLimit = argv[++i];
            uploadFolderLimit = argv[++i];
        }
    }
    if (nofile > 0) {
        rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HTTP_Parms parms;
    parms.hostName = std::string("vo-test");
    parms.charset = std::string("utf-8");
    parms.status->add(93, "stop and close", "the session stops and its connection closes");
    HTTP_Site* site = parms.sites.addSite("/", root, "index.html", nullptr);
    parms.sites.addSite("/app", root + "/app/", "index.html", nullptr);
    if (uploadFileLimit != nullptr) {
        site->uploadFolder.maxFileSize = std::strtoull(uploadFileLimit, nullptr, 10);
        site->uploadFolder.maxFolderSize = std::strtoull(uploadFolderLimit, nullptr, 10);
    }
    parms.dynamicRequests.add("/ajax", "*", site);
    loadContentTypes(argv[2], parms.contentTypes);
    parms.refuseOrigin = refuseOrigin;
    if (headTimeout >= 0)
        parms.requestHeadTimeout = static_cast<uint32_t>(headTimeout);
    if (idleTimeout >= 0)
        parms.keepAliveTimeout = static_cast<uint32_t>(idleTimeout);

    // Outlives the protocol list and every connection.
    std::unique_ptr<ZVN_SSL_Context> tls;
    Logical_Protocols_Parms protocols;
    if (tlsCertificate) {
        tls = std::make_unique<ZVN_SSL_Context>(tlsCertificate, tlsKey, "SSL/TLS_SERVER", nullptr);
        if (!tls->isValid())
            std::fprintf(stderr, "lp_http_server: the TLS context is invalid\n");
        protocols.addSSL(tls.get());
    }
    protocols.addHTTP(&parms);

    // The TCP transport as it is, less its file ranges.
    static Handle_Transport_s withoutFileRanges = zvn_tcp_transport;
    withoutFileRanges.sendFileRange = nullptr;
    if (noFileRanges)
        zvn_set_handle_transport(HND_KIND_TCP, &withoutFileRanges);

    auto engine = std::make_unique<Zvn_Engine_t>();
    auto* manager = engine->makeManager<EchoManager>();
    int rc = -1;
    if (ipcName) {
        IpcAsyncSocket::registerTransport();
        rc = manager->start(0, 0, &protocols, ipcName);
        if (rc != 0) {
            std::fprintf(stderr, "lp_http_server: start failed: %d\n", rc);
            return 1;
        }
        std::printf("ipc %s\n", ipcName);
    }
    for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
        int tryPort = port > 0 ? port : platform::pick_free_tcp_port().port;
        rc = manager->start(tryPort, 0, &protocols);
        if (rc == 0)
            port = tryPort;
        else if (port > 0 && attempt == 0)
            break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "lp_http_server: start failed: %d\n", rc);
        return 1;
    }
    if (!ipcName)
        std::printf("port %d\n", port);
    std::fflush(stdout);

    if (watchStdin) {
        std::thread([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    for (;;) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // The cancelled accepts still complete through the manager: the engine
        // lets them end before anything goes.
        std::thread([&engine] { engine->stop(); }).join();
        engine->shutdown();
        if (signal != SIGUSR1 || ipcName)
            return 0;
        engine = std::make_unique<Zvn_Engine_t>();
        rc = engine->makeManager<EchoManager>()->start(port, 0, &protocols);
        if (rc != 0) {
            std::fprintf(stderr, "lp_http_server: restart failed: %d\n", rc);
            return 1;
        }
        std::printf("port %d\n", port);
        std::fflush(stdout);
    }
}
