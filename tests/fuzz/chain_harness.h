// A connection's protocol chain fed bytes in process, for the fuzz targets of
// the layers: a context manager whose contexts post their reads and writes to
// a list instead of a socket (as the chain tests' recording manager does, kept
// lean here), one connection per input. The connection is accepted, the input
// arrives as READ completions in pieces of the size its first byte chooses
// (0: all at once), each only once the chain has a read outstanding, and
// every write the chain posts is completed before the next piece arrives.
// Writes take a message of the pool, as a socket's do, and complete on it.
// The chain's own events (left-over passes, deferred deliveries) run on the
// work pool and are awaited after every completion. At the end the peer
// closes (an empty READ), the connection is closed, and the writes still
// posted complete as aborted, and the I/O threads are awaited: an input ends
// with all it allocated freed again (but what the pools keep for the next), so
// that libFuzzer's leak check stays meaningful.
#pragma once

#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/logical_protocols.h"
#include "zvn/lp_http.h"
#include "zvn/message.h"
#include "zvn/zvn_log.h"

#include "platform/errors.h"
#include "platform/threadpool.h"

#include "scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fuzz {

using Application = Context_Evaluate_e (*)(Context_t*, Message_s*);

// A read or write a context posted: its kind, size and id.
struct Posted {
    int32_t type;
    uint64_t size;
    uint64_t messageId;
};

struct Posted_List {
    std::mutex m;
    std::vector<Posted> posted;
    uint64_t nextId = 1000;
    // A read: no message is taken for it, the completion brings its own.
    void addRead(uint64_t size, uint64_t* messageId) {
        std::lock_guard<std::mutex> g(m);
        *messageId = ++nextId;
        posted.push_back(Posted{READ, size, *messageId});
    }
    // A write: its message, taken from the pool, completes it.
    void addWrite(uint64_t size, uint64_t messageId) {
        std::lock_guard<std::mutex> g(m);
        posted.push_back(Posted{WRITE, size, messageId});
    }
};

class Harness_Context : public Context_t {
public:
    Harness_Context(Context_Manager_t* manager, Posted_List* list, Application application)
        : Context_t(manager), manager_(manager), list_(list), application_(application) {}
    Context_Evaluate_e OnMessage(Message_s* m) override { return application_(this, m); }
    uint8_t kind() const override { return 0; }
    int postRead(Handle_s*, uint64_t* messageId, uint64_t size) override {
        list_->addRead(size, messageId);
        return 0;
    }
    // As a socket's write: a message of the pool holds a copy of the bytes
    // (so every byte the chain hands over is read) and carries the id that
    // the completion comes back with.
    int postWrite(Handle_s* handle, uint64_t* messageId, const void* data, uint64_t size) override {
        return postWriteJoined(handle, messageId, data, size, nullptr, 0);
    }
    int postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head, uint64_t headSize,
                        const void* tail, uint64_t tailSize) override {
        if (!handle)
            return -2;
        if (!tail)
            tailSize = 0;
        const uint64_t size = headSize + tailSize;
        Message_s* m = manager_->acquireMessage(size);
        if (!m)
            return -3;
        m->type_ = WRITE;
        m->handleId_ = handle->id();
        m->ioResult_ = 0;
        m->bytesTransferred_ = 0;
        if (headSize > 0 && head && m->buffer_)
            std::memcpy(m->buffer_, head, static_cast<size_t>(headSize));
        if (tailSize > 0 && m->buffer_)
            std::memcpy(m->buffer_ + headSize, tail, static_cast<size_t>(tailSize));
        *messageId = m->messageId_.load();
        m->unlock();
        list_->addWrite(size, *messageId);
        return 0;
    }

private:
    Context_Manager_t* manager_;
    Posted_List* list_;
    Application application_;
};

class Harness_Manager : public Context_Manager_t {
public:
    Harness_Manager(Message_Pool_t* messages, Handle_Pool_t* handles, Application application)
        : Context_Manager_t(messages, handles), application_(application) {}
    Context_t* createContext(uint8_t) override {
        return new Harness_Context(this, &list, application_);
    }
    Posted_List list;

private:
    Application application_;
};

class Chain_Harness {
public:
    explicit Chain_Harness(Application application) {
        // The library log goes nowhere: the fuzzer would spend its time writing it.
        zvn_log_init(
            0, false, [](const char*, unsigned) {}, 0, 0);
        manager_ = new Harness_Manager(&messages_, &handles_, application);
        if (manager_->start(0, 0) != 0)
            std::abort();
    }
    Chain_Harness(const Chain_Harness&) = delete;
    Chain_Harness& operator=(const Chain_Harness&) = delete;
    // Lives as long as the process: the fuzzer never returns from its loop.

    // One connection built from parms that receives prefix and then the input.
    void run(Logical_Protocols_Parms* parms, const std::string& prefix, const uint8_t* data,
             size_t size) {
        {
            std::lock_guard<std::mutex> g(manager_->list.m);
            manager_->list.posted.clear();
        }
        attach(parms);
        const size_t piece = size > 0 && data[0] != 0 ? data[0] : SIZE_MAX;
        std::vector<std::pair<const char*, size_t>> pieces;
        if (!prefix.empty())
            pieces.emplace_back(prefix.data(), prefix.size());
        for (size_t at = size > 0 ? 1 : 0; at < size; at += piece)
            pieces.emplace_back(reinterpret_cast<const char*>(data + at),
                                std::min(piece, size - at));
        size_t next = 0, readsUsed = 0, writesDone = 0, seen = 0, reads = 0;
        std::vector<Posted> writes;
        complete(ACCEPT, nullptr, 0);
        for (;;) {
            settle();
            {
                std::lock_guard<std::mutex> g(manager_->list.m);
                for (; seen < manager_->list.posted.size(); ++seen) {
                    const Posted& p = manager_->list.posted[seen];
                    if (p.type == READ)
                        ++reads;
                    else
                        writes.push_back(p);
                }
            }
            if (writesDone < writes.size()) {
                completeWrite(writes[writesDone++], 0);
            } else if (reads > readsUsed && next < pieces.size()) {
                ++readsUsed;
                const auto& bytes = pieces[next++];
                complete(READ, bytes.first, bytes.second);
            } else {
                break;
            }
        }
        // The peer ends the connection, and the connection is closed.
        complete(READ, nullptr, 0);
        settle();
        manager_->deliverEvent(contextId_, handleId_,
                               [](Context_t*, Handle_s*) { return EVALUATE_CLOSE; });
        settle();
        // Writes still posted end as a closed socket ends them: aborted.
        for (;;) {
            {
                std::lock_guard<std::mutex> g(manager_->list.m);
                for (; seen < manager_->list.posted.size(); ++seen)
                    if (manager_->list.posted[seen].type == WRITE)
                        writes.push_back(manager_->list.posted[seen]);
            }
            if (writesDone == writes.size())
                break;
            completeWrite(writes[writesDone++], platform::kErrOperationAborted);
            settle();
        }
        // Timers the chain cancelled end on the I/O threads, releasing what
        // their handlers held (a notification's state); what those handlers
        // queued runs on the pool.
        if (!platform::test::wait_io_quiet(kSettleBoundMs)) {
            std::fprintf(stderr, "the I/O threads did not end their handlers within %u ms\n",
                         kSettleBoundMs);
            std::abort();
        }
        settle();
    }

private:
    void attach(Logical_Protocols_Parms* parms) {
        Handle_s* handle = manager_->acquireHandle(HND_CONNECT, HND_KIND_IPC);
        if (!handle)
            std::abort();
        handle->setInUse(false);
        Context_t* context = manager_->acquireContext(handle, 0);
        if (!context)
            std::abort();
        handle->setProtocolParms(parms);
        handle->attachContext(context);
        handleId_ = handle->id();
        contextId_ = context->id();
        if (handle->protocols() == nullptr)
            std::abort();
    }

    // One completion of the connection's handle; a READ or WRITE carries its
    // byte count (bytes: the bytes read, or null).
    void complete(Message_Type_e type, const char* bytes, uint64_t count) {
        const uint64_t room = type == READ && count > 0 ? count : 64;
        Message_s* m = manager_->acquireMessage(room);
        if (!m)
            std::abort();
        m->type_ = type;
        m->handleId_ = handleId_;
        m->owner_ = manager_;
        m->ioResult_ = 0;
        m->bytesTransferred_ = count;
        if (bytes && count > 0)
            std::memcpy(m->buffer_, bytes, count);
        m->unlock();
        if (!m->markHandled())
            std::abort();
        Context_Manager_t::processCompletion(m);
    }

    // The completion of a posted write, on the message the write took.
    void completeWrite(const Posted& w, int32_t ioResult) {
        Message_s* m = manager_->findPostedMessage(w.messageId);
        if (!m)
            std::abort(); // the write's message was given back before it completed
        m->owner_ = manager_;
        m->ioResult_ = ioResult;
        m->bytesTransferred_ = ioResult == 0 ? w.size : 0;
        Context_Manager_t::processCompletion(m);
    }

    // Waits until the work pool has nothing queued or running: woken by the
    // worker that ends the last item. Work that never ends is a hang of the
    // chain, reported as a crash well before libFuzzer's own timeout.
    static void settle() {
        if (!platform::test::wait_quiet(kSettleBoundMs)) {
            std::fprintf(stderr, "the chain's work did not end within %u ms\n", kSettleBoundMs);
            std::abort();
        }
    }
    static constexpr uint32_t kSettleBoundMs = 15000;

    Message_Pool_t messages_;
    Handle_Pool_t handles_;
    Harness_Manager* manager_;
    uint64_t handleId_ = 0;
    uint64_t contextId_ = 0;
};

} // namespace fuzz

namespace fuzz {

// An echo application over the HTTP layer, as a server program uses it: it
// reads once it has the connection; a dynamic request is answered with its
// method, URL and body ("?status=N" chooses the status, "?chunked=1" a
// chunked answer); a WebSocket message is sent back as it came. Over any
// other chain, whatever arrives is written back.
inline Context_Evaluate_e echoApplication(Context_t* c, Message_s* m) {
    const uint64_t id = m->handleId_;
    if (m->ioResult_ != 0)
        return EVALUATE_CLOSE;
    auto* http = static_cast<LP_HTTP*>(c->findProtocol(id, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY));
    switch (m->type_) {
    case ACCEPT:
        return c->read(id, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
    case READ: {
        if (http == nullptr) {
            if (m->bytesTransferred_ == 0)
                return EVALUATE_CLOSE;
            if (c->write(id, m->buffer_, m->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
            return c->read(id, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        if (http->kind == PROTOCOL_WEBSOCKET) {
            if (m->bytesTransferred_ == 0)
                return EVALUATE_CLOSE;
            http->setFrameKind(http->frameSubtype() == 2 ? WS_BINARY : WS_TEXT);
            if (c->write(id, m->buffer_, m->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
            return c->read(id, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        if (m->bytesTransferred_ == 0 && http->decodedUrl.empty())
            return EVALUATE_CLOSE;
        std::string text = "echo ";
        text += http->method >= 0 && http->method < 8 ? zvn_http_method_names[http->method] : "?";
        text += ' ';
        text += http->decodedUrl;
        text += '\n';
        if (m->bytesTransferred_ > 0)
            text.append(m->buffer_, m->bytesTransferred_);
        http->decodedUrl.clear();
        int32_t status = 200;
        if (HTTP_Field_s* wanted = http->parser.parameters.find("status"))
            status = std::atoi(wanted->valueAt(0).c_str());
        if (HTTP_Field_s* wanted = http->parser.parameters.find("chunked"))
            http->chunked = wanted->valueAt(0) == "1" ? 1 : 0;
        static const std::string kTextPlain = "text/plain";
        http->setAnswer(status, CONNECTION_KEEP_ALIVE, {{"Content-Type", kTextPlain}});
        if (c->write(id, text.data(), text.size()) != 0)
            return EVALUATE_ERROR;
        return c->read(id, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
    }
    default:
        return EVALUATE_WAIT;
    }
}

// The HTTP layer's configuration as the service program builds it, over a
// site folder of its own (made once, in memory when the machine has one):
// the site "/" with "index.html", a large compressible file, a binary file
// and a sub-folder; the site "/app"; the dynamic request "/ajax".
struct Http_Setup {
    HTTP_Parms parms;
    Logical_Protocols_Parms chain;
    std::string root;

    Http_Setup() {
        root = makeScratchDir("vo_fuzz_site") + '/';
        write("index.html", "<html><body>index</body></html>\n");
        std::string big;
        for (int i = 0; big.size() < 40000; ++i)
            big += "line " + std::to_string(i) + " of a large text file\n";
        write("big.txt", big);
        std::string binary;
        for (int i = 0; i < 30000; ++i)
            binary.push_back(static_cast<char>((i * 7919) >> 3));
        write("data.bin", binary);
        ::mkdir((root + "app").c_str(), 0755);
        ::mkdir((root + "dir").c_str(), 0755);
        write("app/index.html", "<html>app</html>\n");
        write("dir/a.js", "var a = 1;\n");

        parms.hostName = std::string("vo-fuzz");
        parms.charset = std::string("utf-8");
        HTTP_Site* site = parms.sites.addSite("/", root, "index.html", nullptr);
        parms.sites.addSite("/app", root + "app/", "index.html", nullptr);
        parms.dynamicRequests.add("/ajax", "*", site);
        parms.contentTypes.add("html", "text/html");
        parms.contentTypes.add("txt", "text/plain");
        parms.contentTypes.add("js", "application/javascript");
        chain.addHTTP(&parms);
    }

    void write(const std::string& name, const std::string& bytes) {
        FILE* f = std::fopen((root + name).c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            std::abort();
        std::fclose(f);
    }
};

} // namespace fuzz
