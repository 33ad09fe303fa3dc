#include "allocator.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "mx/device.h"
#include "mx/memory.h"

namespace mx::detail::allocator {
namespace {

struct State {
    std::mutex mutex;
    std::size_t active = 0;
    std::size_t peak = 0;
    std::size_t cached = 0;
    std::size_t cache_limit = 0;
    std::size_t wired_limit = 0;
    // Rounded size → its free blocks. A size keeps its list (and the list
    // its capacity) once seen, so reusing a block allocates nothing.
    std::map<std::size_t, std::vector<void*>> cache;

    State() {
        auto& info = device_info();
        cache_limit = std::get<std::size_t>(info.at("max_recommended_working_set_size"));
    }
};

// Never destroyed: arrays held by other static or thread-local objects give
// their blocks back after the end of main, and the cache keeps them.
State& state() {
    static State* s = new State;
    return *s;
}

// Blocks are reused by exact rounded size: 64 bytes for small blocks, pages
// for large ones.
std::size_t rounded(std::size_t bytes) {
    if (bytes == 0) return 64;
    std::size_t unit = bytes < (1u << 16) ? 64 : 4096;
    return (bytes + unit - 1) / unit * unit;
}

// Blocks of a huge page or more start on a huge-page boundary and ask the
// kernel to back them with huge pages: weights, caches and activations are
// streamed once per token, and 4 KiB pages cost the streaming kernels a page
// walk every few kilobytes.
constexpr std::size_t huge_page = std::size_t{1} << 21;

void* system_block(std::size_t size) {
    if (size < huge_page) return std::aligned_alloc(64, size);
    // posix_memalign takes any size (aligned_alloc wants a multiple of the alignment).
    void* p = nullptr;
    if (posix_memalign(&p, huge_page, size) != 0) return nullptr;
    madvise(p, size / huge_page * huge_page, MADV_HUGEPAGE);
    return p;
}

void note_active(State& s, std::size_t add) {
    s.active += add;
    s.peak = std::max(s.peak, s.active);
}

void trim_cache(State& s, std::size_t limit) {
    // Largest blocks first: they free the most for the fewest calls.
    for (auto it = s.cache.rbegin(); s.cached > limit && it != s.cache.rend(); ++it) {
        std::vector<void*>& blocks = it->second;
        while (s.cached > limit && !blocks.empty()) {
            s.cached -= it->first;
            std::free(blocks.back());
            blocks.pop_back();
        }
    }
}

}  // namespace

void* allocate(std::size_t bytes) {
    State& s = state();
    std::size_t size = rounded(bytes);
    {
        std::lock_guard lock(s.mutex);
        auto it = s.cache.find(size);
        if (it != s.cache.end() && !it->second.empty()) {
            void* p = it->second.back();
            it->second.pop_back();
            s.cached -= size;
            note_active(s, size);
            return p;
        }
    }
    void* p = system_block(size);
    if (p == nullptr) {
        // Give the cache back to the system and try once more.
        {
            std::lock_guard lock(s.mutex);
            trim_cache(s, 0);
        }
        p = system_block(size);
        if (p == nullptr) throw std::runtime_error("mx: out of memory allocating " + std::to_string(bytes) + " bytes");
    }
    std::lock_guard lock(s.mutex);
    note_active(s, size);
    return p;
}

void release(void* ptr, std::size_t bytes) {
    State& s = state();
    std::size_t size = rounded(bytes);
    std::lock_guard lock(s.mutex);
    s.active -= size;
    if (s.cached + size <= s.cache_limit) {
        s.cache[size].push_back(ptr);
        s.cached += size;
    } else {
        std::free(ptr);
    }
}

void add_external(std::size_t bytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    note_active(s, bytes);
}

void remove_external(std::size_t bytes) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.active -= bytes;
}

}  // namespace mx::detail::allocator

namespace mx {

using detail::allocator::state;

std::size_t get_active_memory() {
    std::lock_guard lock(state().mutex);
    return state().active;
}

std::size_t get_peak_memory() {
    std::lock_guard lock(state().mutex);
    return state().peak;
}

void reset_peak_memory() {
    std::lock_guard lock(state().mutex);
    state().peak = 0;
}

std::size_t get_cache_memory() {
    std::lock_guard lock(state().mutex);
    return state().cached;
}

std::size_t set_cache_limit(std::size_t limit) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::size_t previous = s.cache_limit;
    s.cache_limit = limit;
    detail::allocator::trim_cache(s, limit);
    return previous;
}

void clear_cache() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    detail::allocator::trim_cache(s, 0);
}

std::size_t set_wired_limit(std::size_t limit) {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().wired_limit, limit);
}

std::size_t get_wired_limit() {
    std::lock_guard lock(state().mutex);
    return state().wired_limit;
}

}  // namespace mx
