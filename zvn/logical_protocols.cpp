#include "zvn/logical_protocols.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/logical_protocol.h"
#include "zvn/lp_http.h"
#include "zvn/lp_zorvan.h"
#include "zvn/message.h"
#include "zvn/threadpool_env.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_ssl_session.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

bool tracing() {
    return zvn_trace_flag.load(std::memory_order_relaxed) != 0;
}

bool tracingData() {
    return zvn_trace_data_flag.load(std::memory_order_relaxed) != 0;
}

Logical_Protocol* make_http_layer(Logical_Protocols_Shared_s* shared,
                                  const Logical_Protocol_Parm* entry) {
    return new LP_HTTP(shared, static_cast<HTTP_Parms*>(entry->data), entry->kind);
}

Logical_Protocol* make_zorvan_layer(Logical_Protocols_Shared_s* shared,
                                    const Logical_Protocol_Parm* entry) {
    return new LP_ZORVAN(shared);
}

Logical_Protocol* make_tls_layer(Logical_Protocols_Shared_s* shared,
                                 const Logical_Protocol_Parm* entry) {
    return new ZVN_SSL_Session(shared, entry->sslContext());
}

// The library's own layers: what a kind starts with, and what registering null
// for it gives back.
Logical_Protocol_Factory_f builtin_factory(int32_t kind) {
    switch (kind) {
    case PROTOCOL_SSL:
        return make_tls_layer;
    case PROTOCOL_HTTP:
    case PROTOCOL_WEBSOCKET:
    case PROTOCOL_HTTP_XHR:
        return make_http_layer;
    case PROTOCOL_ZORVAN:
        return make_zorvan_layer;
    default:
        return nullptr;
    }
}

// The protocol layer table: the factory of every kind a chain entry may name.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

std::map<int32_t, Logical_Protocol_Factory_f>& factories() {
    static std::map<int32_t, Logical_Protocol_Factory_f> table = [] {
        std::map<int32_t, Logical_Protocol_Factory_f> builtin;
        for (int32_t kind :
             {PROTOCOL_SSL, PROTOCOL_HTTP, PROTOCOL_WEBSOCKET, PROTOCOL_HTTP_XHR, PROTOCOL_ZORVAN})
            builtin[kind] = builtin_factory(kind);
        return builtin;
    }();
    return table;
}

// A READ kept for the application: a stand-alone message that owns its bytes.
struct Kept_Message_s : Message_s {
    std::unique_ptr<char[]> storage;
};

std::atomic<uint64_t> chainSerials{0};

} // namespace

void zvn_set_protocol_factory(int32_t kind, Logical_Protocol_Factory_f factory) {
    std::lock_guard<std::mutex> g(factoryMutex());
    if (!factory)
        factory = builtin_factory(kind);
    if (factory)
        factories()[kind] = factory;
    else
        factories().erase(kind);
}

// ---- entries ------------------------------------------------------------------------------

Logical_Protocol_Parm::Logical_Protocol_Parm(int32_t kind, void* data) : kind(kind), data(data) {
    if (kind == PROTOCOL_SSL) {
        // The entry owns a cell that holds the TLS context.
        cell_ = std::make_unique<void*[]>(1);
        cell_[0] = data;
        this->data = cell_.get();
    }
}

Logical_Protocol_Parm::~Logical_Protocol_Parm() {
    data = nullptr;
}

ZVN_SSL_Context* Logical_Protocol_Parm::sslContext() const {
    if (kind != PROTOCOL_SSL || !data)
        return nullptr;
    return static_cast<ZVN_SSL_Context*>(static_cast<void**>(data)[0]);
}

Logical_Protocols_Parms::~Logical_Protocols_Parms() {
    entries.clear();
}

void Logical_Protocols_Parms::add(Logical_Protocol_Parm* entry) {
    add(std::unique_ptr<Logical_Protocol_Parm>(entry));
}

void Logical_Protocols_Parms::add(std::unique_ptr<Logical_Protocol_Parm> entry) {
    if (!entry)
        return;
    if (entry->kind == PROTOCOL_SSL)
        sslFlag = 1;
    entries.push_back(std::move(entry));
}

void Logical_Protocols_Parms::addEntry(int32_t kind, void* data) {
    add(std::make_unique<Logical_Protocol_Parm>(kind, data));
}

// ---- the chain ------------------------------------------------------------------------------

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms* parms, Handle_s* handle,
                                     Context_t* context)
    : handle_(handle), context_(context), serial_(chainSerials.fetch_add(1) + 1) {
    shared_ = Logical_Protocols_Shared_s{};
    shared_.owner = this;
    shared_.context = context;
    shared_.handle = handle;
    shared_.sslFlag = parms ? parms->sslFlag : 0;

    if (!parms)
        return;
    for (const auto& entry : parms->parms()) {
        if (!entry)
            continue;
        // The table's factory for the kind builds its layer.
        Logical_Protocol_Factory_f factory = nullptr;
        {
            std::lock_guard<std::mutex> g(factoryMutex());
            auto it = factories().find(entry->kind);
            if (it != factories().end())
                factory = it->second;
        }
        // The layer the factory builds belongs to the chain from here on.
        std::unique_ptr<Logical_Protocol> layer(factory ? factory(&shared_, entry.get()) : nullptr);
        if (layer) {
            layers_.push_back(layer.get());
            ownedLayers_.push_back(std::move(layer));
        }
    }
}

Logical_Protocols::~Logical_Protocols() {
    lock_.lock();
    // A callback that is queued never runs; one that runs already finds the
    // chain gone.
    delete leftOverNotification_.exchange(nullptr);
    delete deliveryNotification_.exchange(nullptr);
    // Every layer closes before any is deleted, from the top down, so that
    // what a layer writes as it closes (a WebSocket close frame) still passes
    // the layers below it (TLS), which then close in turn (close_notify).
    closing_ = true;
    for (size_t i = layers_.size(); i-- > 0;)
        layers_[i]->close();
    closing_ = false;
    sendClosingOutput();
    for (std::unique_ptr<Logical_Protocol>& layer : ownedLayers_)
        layer.reset();
    ownedLayers_.clear();
    layers_.clear();
    // READs kept for the application, or on their way to it, end with the chain.
    kept_.clear();
    delivering_.clear();
    lock_.unlock();
}

void Logical_Protocols::sendClosingOutput() {
    if (closingOutput_.empty() || !handle_)
        return;
    // One send past the chain: on an idle socket it reaches the kernel before
    // the handle closes the socket. A transport without a direct path, or a
    // handle without a socket, takes none of it.
    std::string bytes;
    bytes.swap(closingOutput_);
    handle_->sendDirect(bytes, 0);
}

Context_Evaluate_e Logical_Protocols::process(Message_s* message) {
    // Only the destructor holds the lock: a chain in destruction takes nothing.
    if (!lock_.try_lock())
        return EVALUATE_WAIT;
    lock_.unlock();
    if (!message)
        return EVALUATE_WAIT;

    if (ownEventMessage_ && message == ownEventMessage_) {
        const Own_Event_e kind = ownEventKind_;
        ownEventMessage_ = nullptr;
        ownEventKind_ = Own_Event_e::NONE;
        return kind == Own_Event_e::LEFT_OVER ? processLeftOver() : processDelivery();
    }

    if (layers_.empty()) {
        if (tracing())
            context_->traceMessage(ZVN_HERE, message);
        return context_->OnMessage(message);
    }

    if (message->type_ == READ)
        readPending_ = 0;
    if (message->ioResult_ == 0 && (message->bytesTransferred_ > 0 || message->type_ != READ)) {
        cursor_ = 0;
        return layers_[0]->receive(message);
    }
    // An I/O error, or the peer closed: no layer processes it.
    for (Logical_Protocol* layer : layers_)
        layer->reset();
    if (tracing())
        context_->traceMessage(ZVN_HERE, message);
    return context_->OnMessage(message);
}

Context_Evaluate_e Logical_Protocols::deliverToApplication(Message_s* message) {
    if (message->type_ == READ) {
        if (!kept_.empty() || !delivering_.empty()) {
            // Kept READs go first: this one takes its place behind them, and a
            // read that is counted hands the next kept one over.
            keepMessage(message);
            if (appReadRequests_ > 0) {
                --appReadRequests_;
                postNotification();
            }
            return EVALUATE_WAIT;
        }
        if (appReadRequests_ == 0) {
            keepMessage(message);
            return EVALUATE_WAIT;
        }
        --appReadRequests_;
    }
    if (tracing())
        context_->traceMessage(ZVN_HERE, message);
    return context_->OnMessage(message);
}

int Logical_Protocols::read(uint64_t size, Logical_Protocol* caller) {
    if (layers_.empty())
        return context_->rawRead(handle_, size);

    if (!caller) {
        ++appReadRequests_;
        if (!kept_.empty())
            return postNotification();
    }
    if (readPending_)
        return 0; // the read already pending serves this request too
    readPending_ = 1;

    // From the top down: the caller's own held bytes (it may have answered a
    // unit itself and hold the next one), then every layer below it sizes the
    // read and may serve it from what it holds.
    bool below = caller == nullptr;
    for (size_t i = layers_.size(); i-- > 0;) {
        Logical_Protocol* layer = layers_[i];
        if (!below) {
            if (layer == caller) {
                below = true;
                if (layer->haveLeftOverData())
                    return postReadLeftOver(layer);
            }
            continue;
        }
        size = layer->computeBlockSize(size);
        if (layer->haveLeftOverData())
            return postReadLeftOver(layer);
    }

    uint64_t messageId = 0;
    const int result = context_->postRead(handle_, &messageId, size);
    if (result != 0) {
        // Nothing is pending: a later read may try again.
        readPending_ = 0;
        return result;
    }
    if (caller && !(caller->flags & LPF_ESTABLISHED))
        caller->ownMessageIds.push_back(messageId);
    return 0;
}

int Logical_Protocols::write(const void* data, uint64_t size, Logical_Protocol* caller) {
    if (layers_.empty())
        return context_->rawWrite(handle_, data, size);

    // The bottom layer may leave the tail of its message (a frame's payload) in
    // the caller's bytes: the write copies it once, behind the layer's output.
    const void* tail = nullptr;
    uint64_t tailSize = 0;
    bool below = caller == nullptr;
    for (size_t i = layers_.size(); i-- > 0;) {
        Logical_Protocol* layer = layers_[i];
        if (!below) {
            if (layer == caller)
                below = true;
            continue;
        }
        const int result = i == 0 ? layer->makeMessageSplit(data, size, &tail, &tailSize)
                                  : layer->makeMessage(data, size);
        if (result != 0)
            return result;
        data = layer->outputData();
        size = layer->outputSize();
    }

    if (closing_) {
        closingOutput_.append(static_cast<const char*>(data), static_cast<size_t>(size));
        if (tailSize > 0)
            closingOutput_.append(static_cast<const char*>(tail), static_cast<size_t>(tailSize));
        return 0;
    }
    uint64_t messageId = 0;
    const int result =
        tailSize > 0 ? context_->postWriteJoined(handle_, &messageId, data, size, tail, tailSize)
                     : context_->postWrite(handle_, &messageId, data, size);
    if (result == 0 && caller && !(caller->flags & LPF_ESTABLISHED))
        caller->ownMessageIds.push_back(messageId);
    return result;
}

Logical_Protocol* Logical_Protocols::find(int protocolId, int protocolType) {
    for (searchPosition_ = 0; searchPosition_ < layers_.size(); ++searchPosition_) {
        Logical_Protocol* layer = layers_[searchPosition_];
        if (layer->protocolId() == protocolId &&
            (protocolType == 0 || layer->protocolType() == protocolType))
            return layer;
    }
    return nullptr;
}

Logical_Protocol* Logical_Protocols::findNext(int protocolId) {
    if (searchPosition_ >= layers_.size())
        return nullptr;
    for (++searchPosition_; searchPosition_ < layers_.size(); ++searchPosition_) {
        Logical_Protocol* layer = layers_[searchPosition_];
        if (layer->protocolId() == protocolId)
            return layer;
    }
    return nullptr;
}

size_t Logical_Protocols::indexOf(const Logical_Protocol* layer) const {
    for (size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i] == layer)
            return i;
    return layers_.size();
}

void Logical_Protocols::setCurrent(Logical_Protocol* layer) {
    const size_t at = indexOf(layer);
    if (at < layers_.size())
        cursor_ = at;
}

Context_Evaluate_e Logical_Protocols::passAbove(Logical_Protocol* layer, Message_s* message) {
    const size_t at = indexOf(layer);
    const size_t next = at < layers_.size() ? at + 1 : layers_.size();
    cursor_ = next;
    if (next < layers_.size() && message->ioResult_ == 0)
        return layers_[next]->receive(message);
    // The top was passed, or the message carries an error and skips the layers above.
    return deliverToApplication(message);
}

void Logical_Protocols::resetAbove(const Logical_Protocol* layer) {
    for (size_t i = indexOf(layer) + 1; i < layers_.size(); ++i)
        layers_[i]->reset();
}

bool Logical_Protocols::isBottom(const Logical_Protocol* layer) const {
    return !layers_.empty() && layers_.front() == layer;
}

Logical_Protocol* Logical_Protocols::top() const {
    return layers_.empty() ? nullptr : layers_.back();
}

Logical_Protocol* Logical_Protocols::findLayer(const void* address) const {
    for (Logical_Protocol* layer : layers_)
        if (layer == address)
            return layer;
    return nullptr;
}

Logical_Protocol* Logical_Protocols::layerAt(size_t index) const {
    return index < layers_.size() ? layers_[index] : nullptr;
}

void Logical_Protocols::keepMessage(Message_s* message) {
    if (tracingData())
        context_->traceMessage(ZVN_HERE, message);
    auto copy = std::make_unique<Kept_Message_s>();
    const uint64_t bytes = message->bytesTransferred_;
    copy->type_ = message->type_;
    copy->handleId_ = message->handleId_;
    copy->ioResult_ = message->ioResult_;
    copy->owner_ = message->owner_;
    copy->bytesTransferred_ = bytes;
    copy->storage = std::make_unique_for_overwrite<char[]>(bytes + 1);
    if (bytes > 0 && message->buffer_)
        memcpy(copy->storage.get(), message->buffer_, static_cast<size_t>(bytes));
    copy->storage[bytes] = 0;
    copy->buffer_ = copy->storage.get();
    copy->bufferSize_ = bytes + 1;
    kept_.push_back(std::move(copy));
}

WaitNotification_t* Logical_Protocols::notification(std::atomic<WaitNotification_t*>& slot,
                                                    void (*callback)(WaitNotification_t*)) {
    WaitNotification_t* present = slot.load(std::memory_order_acquire);
    if (present)
        return present;
    auto made = std::make_unique<WaitNotification_t>(callback);
    made->manager = context_ ? context_->manager() : nullptr;
    made->contextId = context_ ? context_->id() : 0;
    made->handleId = handle_ ? handle_->id() : 0;
    made->payload = &shared_;
    made->payloadSize = serial_;
    // Two threads may post the first event at once: one notification wins.
    if (slot.compare_exchange_strong(present, made.get(), std::memory_order_acq_rel))
        return made.release();
    return present;
}

void Logical_Protocols::fire(WaitNotification_t* notification) {
    notification->pending = 0;
    notification->timedOut = 0;
    // Armed without a timeout: it fires at once, and a timer would only be
    // scheduled and cancelled (its cancellation handed to an I/O thread).
    notification->arm(0);
    notification->fire();
}

int Logical_Protocols::postReadLeftOver(Logical_Protocol* layer) {
    shared_.leftOverLayer = layer;
    fire(notification(leftOverNotification_, &Logical_Protocols::readLeftOverCallBack));
    return 0;
}

int Logical_Protocols::postNotification() {
    if (kept_.empty())
        return 0;
    delivering_.push_back(std::move(kept_.front()));
    kept_.pop_front();
    fire(notification(deliveryNotification_, &Logical_Protocols::notificationCallBack));
    return 0;
}

void Logical_Protocols::readLeftOverCallBack(WaitNotification_t* notification) {
    ownEventCallBack(notification, Own_Event_e::LEFT_OVER);
}

void Logical_Protocols::notificationCallBack(WaitNotification_t* notification) {
    ownEventCallBack(notification, Own_Event_e::DELIVERY);
}

void Logical_Protocols::ownEventCallBack(WaitNotification_t* notification, Own_Event_e kind) {
    if (!notification)
        return;
    Context_Manager_t* manager = notification->manager;
    const uint64_t contextId = notification->contextId;
    const uint64_t handleId = notification->handleId;
    const uint64_t serial = notification->payloadSize;
    if (!manager)
        return;
    const bool delivered = manager->deliverEvent(
        contextId, handleId, [serial, kind](Context_t* context, Handle_s* handle) {
            return runOwnEvent(serial, kind, context, handle);
        });
    if (!delivered && manager->peekContext(contextId) && !manager->findHandle(handleId))
        zvn_print_error(0, ZVN_HERE,
                        kind == Own_Event_e::LEFT_OVER
                            ? "Logical_Protocols::readLeftOverCallBack, não tem handle"
                            : "Logical_Protocols::notificationCallback, não tem handle");
}

Context_Evaluate_e Logical_Protocols::runOwnEvent(uint64_t serial, Own_Event_e kind,
                                                  Context_t* context, Handle_s* handle) {
    // The chain that posted the event may be gone (the handle closed, or
    // reused with a new chain): what it held went with it.
    Logical_Protocols* chain = handle ? handle->protocols() : nullptr;
    if (!chain || chain->serial_ != serial)
        return EVALUATE_WAIT;
    if (chain->context_ != context) {
        zvn_print_error(0, ZVN_HERE,
                        "Logical_Protocols::notificationCallback, o contexto não bate");
        return EVALUATE_WAIT;
    }
    auto marker = std::make_unique<Message_s>();
    marker->type_ = MESSAGE_NONE;
    marker->handleId_ = handle->id();
    marker->owner_ = context->manager();
    chain->ownEventMessage_ = marker.get();
    chain->ownEventKind_ = kind;
    // The chain may be deleted by the time this returns; it is not touched again.
    return context->process(marker.get());
}

Context_Evaluate_e Logical_Protocols::processLeftOver() {
    readPending_ = 0;
    Logical_Protocol* layer = shared_.leftOverLayer;
    shared_.leftOverLayer = nullptr;
    const size_t at = indexOf(layer);
    if (at == layers_.size())
        return EVALUATE_WAIT;
    cursor_ = at;
    return layer->readLeftOver();
}

Context_Evaluate_e Logical_Protocols::processDelivery() {
    if (delivering_.empty()) {
        zvn_print_error(0, ZVN_HERE, "Logical_Protocols::notificationCallBack, não há mensagem");
        return EVALUATE_WAIT;
    }
    std::unique_ptr<Message_s> message = std::move(delivering_.front());
    delivering_.pop_front();
    // Deliveries asked for before this one ran may have come as one callback.
    if (!delivering_.empty())
        fire(notification(deliveryNotification_, &Logical_Protocols::notificationCallBack));
    if (tracing())
        context_->traceMessage(ZVN_HERE, message.get());
    // The read that asked for it stays counted.
    return context_->OnMessage(message.get());
}
