#include "mx/node_times.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "graph.h"
#include "thread_pool.h"

namespace mx {
namespace detail {
namespace {

std::atomic<bool> timing{false};

struct Rows {
    std::mutex mutex;
    std::unordered_map<std::string, NodeTime> by_kind;
};

Rows& rows() {
    static Rows r;
    return r;
}

std::string kind_of(std::string_view name, const std::vector<array>& inputs) {
    std::string kind(name);
    for (const array& a : inputs) {
        kind += ' ';
        kind += dtype_name(a.dtype());
        kind += '[';
        for (std::size_t d = 0; d < a.ndim(); ++d) kind += (d ? "," : "") + std::to_string(a.shape()[d]);
        kind += ']';
    }
    return kind;
}

}  // namespace

void run_timed_kernel(std::string_view name, const Kernel& kernel, const std::vector<array>& inputs, array& out) {
    if (!timing.load(std::memory_order_relaxed)) return run_kernel(kernel, inputs, out);
    const std::uint64_t jobs = posted_jobs();
    const auto start = std::chrono::steady_clock::now();
    run_kernel(kernel, inputs, out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string kind = kind_of(name, inputs);
    std::lock_guard lock(rows().mutex);
    NodeTime& row = rows().by_kind[kind];
    row.nodes += 1;
    row.jobs += posted_jobs() - jobs;
    row.seconds += seconds;
}

}  // namespace detail

void start_node_times() {
    std::lock_guard lock(detail::rows().mutex);
    detail::rows().by_kind.clear();
    detail::timing.store(true);
}

std::vector<NodeTime> stop_node_times() {
    detail::timing.store(false);
    std::lock_guard lock(detail::rows().mutex);
    std::vector<NodeTime> out;
    for (auto& [kind, row] : detail::rows().by_kind) {
        out.push_back(row);
        out.back().kind = kind;
    }
    std::sort(out.begin(), out.end(), [](const NodeTime& a, const NodeTime& b) { return a.seconds > b.seconds; });
    return out;
}

std::uint64_t pool_job_count() { return detail::posted_jobs(); }

}  // namespace mx
