/*
 * Brings the pools up and takes everything down again, with the pool pointers marking what is
 * done. stop may run alone first; shutdown calls it again, frees the rest and leaves handlePool_
 * null, so that a later shutdown, such as the destructor's, returns at once.
 */
#include "zvn/engine.h"

#include "zvn/IpcAsyncSocket.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/sys/wsa_socket_functions.h"

Zvn_Engine_t::Zvn_Engine_t(uint32_t drainMs)
    : drainMs_(drainMs), handlePool_(std::make_unique<Handle_Pool_t>()),
      messagePool_(std::make_unique<Message_Pool_t>()) {}

Zvn_Engine_t::~Zvn_Engine_t() {
    shutdown();
}

const char* Zvn_Engine_t::startPools() {
    if (!messagePool_ || !messagePool_->start())
        return "Error starting message pool.";
    if (!handlePool_ || !handlePool_->start())
        return "Error starting handle pool.";
    return nullptr;
}

void Zvn_Engine_t::adopt(std::unique_ptr<Context_Manager_t> manager) {
    managers_.push_back(std::move(manager));
}

bool Zvn_Engine_t::stop() {
    for (const std::unique_ptr<Context_Manager_t>& manager : managers_)
        manager->stop();
    return waitIdle(drainMs_);
}

bool Zvn_Engine_t::shutdown() {
    if (!handlePool_)
        return true;
    bool idle = stop();
    handlePool_->closeAll();
    // waitIdle stands left of && so that it runs even when the first wait timed out.
    idle = waitIdle(drainMs_) && idle;
    messagePool_->closeAll();
    while (!managers_.empty())
        managers_.pop_back();
    messagePool_.reset();
    handlePool_.reset();
    return idle;
}

bool Zvn_Engine_t::waitIdle(uint32_t timeout_ms) {
    const bool tcp = zvn_wsa_wait_idle(timeout_ms);
    const bool ipc = zvn_ipc_wait_idle(timeout_ms);
    return tcp && ipc;
}
