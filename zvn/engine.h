// The engine's one owner: the message pool, the handle pool and the context
// managers built on them (each manager owns its context pool). A program holds
// one engine for the life of its server; the engine takes everything down in
// the one order that keeps every completion away from freed memory:
//
//   1. stop every manager, in the order they were made (the accept loops end,
//      the contexts close, their handles with them),
//   2. wait until the transports are idle (nothing of TCP or of the local IPC
//      transport is in flight),
//   3. close the handle pool (the listener and every connection left), while
//      the managers that the late completions reach still exist,
//   4. wait until the transports are idle again,
//   5. close the message pool,
//   6. delete the managers (the last made first), the message pool, then the
//      handle pool.
//
// stop() runs steps 1 and 2 for a caller that has something of its own to take
// down while the pools still exist (the service program's browser sessions);
// shutdown() and the destructor run the whole order, each step once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class Context_Manager_t;
class Handle_Pool_t;
class Message_Pool_t;

class Zvn_Engine_t {
public:
    // The longest of each wait for the transports to go idle.
    static constexpr uint32_t kDrainMs = 20000;

    explicit Zvn_Engine_t(uint32_t drainMs = kDrainMs);
    // shutdown().
    ~Zvn_Engine_t();
    Zvn_Engine_t(const Zvn_Engine_t&) = delete;
    Zvn_Engine_t& operator=(const Zvn_Engine_t&) = delete;

    // Starts the message pool, then the handle pool. null, or the text of the
    // failure ("Error starting message pool.", "Error starting handle pool.").
    const char* startPools();

    // A context manager of the application's class on this engine's pools
    // (its constructor takes the message pool, the handle pool, then args);
    // the engine owns it. null once the engine has shut down.
    template <class Manager, class... Args> Manager* makeManager(Args&&... args) {
        if (!messagePool_ || !handlePool_)
            return nullptr;
        auto manager = std::make_unique<Manager>(messagePool_.get(), handlePool_.get(),
                                                 std::forward<Args>(args)...);
        Manager* made = manager.get();
        adopt(std::move(manager));
        return made;
    }

    // Steps 1 and 2: stops every manager and waits for the transports to go
    // idle. Again, it only waits. True when they went idle within the bound.
    bool stop();
    // The whole order; what has run already is not run again. True when each
    // wait went idle within the bound.
    bool shutdown();

    // Waits until no transport operation (TCP or local IPC) is in flight, up to
    // timeout_ms for each transport: then no completion still runs over a
    // manager or a pool. True when both went idle.
    static bool waitIdle(uint32_t timeout_ms);

    // null once the engine has shut down.
    Message_Pool_t* messagePool() const { return messagePool_.get(); }
    Handle_Pool_t* handlePool() const { return handlePool_.get(); }
    // The managers made so far, in the order they were made (empty once shut down).
    size_t managerCount() const { return managers_.size(); }

private:
    void adopt(std::unique_ptr<Context_Manager_t> manager);

    uint32_t drainMs_;
    std::unique_ptr<Handle_Pool_t> handlePool_;
    std::unique_ptr<Message_Pool_t> messagePool_;
    std::vector<std::unique_ptr<Context_Manager_t>> managers_;
};
