#pragma once
// Reads a slot to its end: the tokens it published and how it ended.
#include <cstdint>
#include <utility>
#include <vector>

#include "scheduler/scheduler.h"

namespace scheduler_test {

inline std::pair<std::vector<std::uint32_t>, scheduler::WaitResult::Kind> drain(scheduler::Slot* slot) {
    std::vector<std::uint32_t> tokens;
    for (;;) {
        scheduler::WaitResult r = slot->waitNextTimeout();
        if (r.kind == scheduler::WaitResult::Kind::token) tokens.push_back(r.token);
        else if (r.kind != scheduler::WaitResult::Kind::idle) return {tokens, r.kind};
    }
}

}  // namespace scheduler_test
