// Seams for tests that stage an interleaving of the engine's threads. A test
// sets zvn_race_hook; the engine calls it at each point below on the thread
// that reaches the point, with the id that the point is about. The programs
// never set it: each point then costs one load and a branch, and nothing that
// a peer sends reaches the hook.
#pragma once

#include <atomic>
#include <cstdint>

enum Zvn_Race_Point_e : int32_t {
    // The completion processing has found the message's handle (the id) and
    // has not looked its context up yet.
    ZVN_RACE_COMPLETION_HANDLE_FOUND = 1,
    // A completion has found its handle (the id) and has not updated it yet.
    ZVN_RACE_UPDATE_HANDLE_FOUND = 2,
    // A close by id (a context's, or of a handle whose context is gone) has
    // found its handle (the id) and has not closed it yet.
    ZVN_RACE_CLOSE_HANDLE_FOUND = 3,
    // A context (the id it had) is being marked Closing under its state lock:
    // between the first and the last of the stores that unbind it.
    ZVN_RACE_CONTEXT_MARKING_CLOSING = 4,
    // A browser's request for a session (the id) has been read and is about
    // to be handed to the session, which has not yet been asked for room.
    ZVN_RACE_SESSION_REQUEST_ARRIVING = 5,
};

using Zvn_Race_Hook = void (*)(Zvn_Race_Point_e point, uint64_t id);

// Null but in tests.
extern std::atomic<Zvn_Race_Hook> zvn_race_hook;

inline void zvn_race_point(Zvn_Race_Point_e point, uint64_t id) {
    if (Zvn_Race_Hook hook = zvn_race_hook.load(std::memory_order_acquire))
        hook(point, id);
}
