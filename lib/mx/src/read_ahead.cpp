#include "read_ahead.h"

#include <atomic>

#include "graph.h"
#include "thread_pool.h"

namespace mx::detail {

namespace {
std::atomic<bool> enabled{true};
}  // namespace

bool read_ahead_enabled() { return enabled.load(std::memory_order_relaxed); }

void set_read_ahead_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

bool reads_ahead(std::string_view name) { return name == "quantized_matmul"; }

ReadAheadPlan::~ReadAheadPlan() {
    if (posted_ != next_.size()) read_ahead({});
}

void ReadAheadPlan::post(const std::vector<const array*>& weights) {
    std::vector<ReadAhead> spans;
    for (const array* w : weights) spans.push_back({base(*w), w->nbytes()});
    read_ahead(spans);
}

}  // namespace mx::detail
