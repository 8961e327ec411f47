// Installs a function at the engine's race points for the scope (see
// zvn/race_points.h); the points call it on the thread that reaches them.
// The engine's other threads may reach a point while the scope ends: the end
// waits for the calls under way, and later points find no hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "zvn/race_points.h"

namespace vo_test {

class RaceHook {
public:
    using Function = std::function<void(Zvn_Race_Point_e, uint64_t)>;
    explicit RaceHook(Function f) {
        {
            std::unique_lock<std::shared_mutex> guard(lock());
            function() = std::move(f);
        }
        zvn_race_hook.store(&call, std::memory_order_release);
    }
    ~RaceHook() {
        zvn_race_hook.store(nullptr, std::memory_order_release);
        std::unique_lock<std::shared_mutex> guard(lock());
        function() = nullptr;
    }
    RaceHook(const RaceHook&) = delete;
    RaceHook& operator=(const RaceHook&) = delete;

private:
    static Function& function() {
        static Function f;
        return f;
    }
    static std::shared_mutex& lock() {
        static std::shared_mutex m;
        return m;
    }
    static void call(Zvn_Race_Point_e point, uint64_t id) {
        std::shared_lock<std::shared_mutex> guard(lock());
        if (function())
            function()(point, id);
    }
};

} // namespace vo_test
