// A count of operations or events in flight that every worker enters and
// leaves, each for every one it starts or completes. One shared counter would
// be written by all of them every time; here each thread counts on a stripe of
// its own (threads share a stripe only beyond kStripes), and an event leaves on
// the stripe it entered.
//
// A stripe counts its enters and its leaves, each only ever growing. The sum of
// in-flight numbers read stripe by stripe could show 0 while an event is in
// flight: an event may start on a stripe already read while the one that
// started it leaves a stripe not read yet. So a look reads every stripe's
// leaves first and then every stripe's enters: the leaves read are no more than
// the leaves made at the moment in between, the enters read no fewer than the
// enters made by then, and equal sums mean that nothing was in flight at that
// moment.
//
// A leave is the last touch of the count: the waiter looks at the stripes now
// and then instead of being woken, so the owner of the count may be deleted as
// soon as the waiter has seen 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/thread_store.h"

namespace platform {

class StripedCount {
public:
    static constexpr size_t kStripes = 16;

    StripedCount() = default;
    StripedCount(const StripedCount&) = delete;
    StripedCount& operator=(const StripedCount&) = delete;

    // Enters on the calling thread's stripe; leave with what this returns.
    size_t enter() {
        const size_t stripe = threadStripe();
        stripes_[stripe].entered.fetch_add(1);
        return stripe;
    }
    void leave(size_t stripe) { stripes_[stripe].left.fetch_add(1); }
    // Enters, and leaves, on the calling thread's stripe: for events that may
    // end on another thread than the one that started them. The sums stay
    // right, and each thread still writes only its own stripe.
    void enterHere() { stripes_[threadStripe()].entered.fetch_add(1); }
    void leaveHere() { stripes_[threadStripe()].left.fetch_add(1); }

    // The events in flight at a moment during the look.
    int64_t count() const {
        uint64_t left = 0;
        for (const Stripe_s& s : stripes_)
            left += s.left.load();
        uint64_t entered = 0;
        for (const Stripe_s& s : stripes_)
            entered += s.entered.load();
        return static_cast<int64_t>(entered - left);
    }
    // Waits until none is in flight, looking every millisecond; at most
    // timeout_ms. True when none was.
    bool waitZero(uint32_t timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (count() != 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static size_t threadStripe() { return thread_number() % kStripes; }

    struct alignas(64) Stripe_s {
        std::atomic<uint64_t> entered{0};
        std::atomic<uint64_t> left{0};
    };
    Stripe_s stripes_[kStripes];
};

} // namespace platform
