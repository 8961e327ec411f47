// Installs a function at the engine's race points for the scope (see
// zvn/race_points.h); the points call it on the thread that reaches them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "zvn/race_points.h"

namespace vo_test {

class RaceHook {
public:
    using Function = std::function<void(Zvn_Race_Point_e, uint64_t)>;
    explicit RaceHook(Function f) {
        function() = std::move(f);
        zvn_race_hook.store(&call, std::memory_order_release);
    }
    ~RaceHook() {
        zvn_race_hook.store(nullptr, std::memory_order_release);
        function() = nullptr;
    }
    RaceHook(const RaceHook&) = delete;
    RaceHook& operator=(const RaceHook&) = delete;

private:
    static Function& function() {
        static Function f;
        return f;
    }
    static void call(Zvn_Race_Point_e point, uint64_t id) { function()(point, id); }
};

} // namespace vo_test
