/*
 * Hands out malloc'd blocks and keeps those given back in one mutex-guarded list, where each entry
 * stays until a trim frees it.
 */
#include "keel/cpu/keel_scratch.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "keel/keel_conventions.h"

namespace {

struct Block {
    void* data;
    std::uint64_t bytes;
    bool taken;
};

std::mutex g_lock;
std::vector<Block> g_blocks;

}  // namespace

void* keel_scratch_take(std::uint64_t bytes) {
    const std::uint64_t want = bytes == 0 ? 1 : bytes;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        Block* best = nullptr;
        // Best fit among the free blocks: for want = 100, sizes 100 to 201 qualify (201 / 2 is
        // 100) and the smallest wins, so a small request can't hold a huge block.
        for (Block& b : g_blocks)
            if (!b.taken && b.bytes >= want && b.bytes / 2 <= want && (best == nullptr || b.bytes < best->bytes))
                best = &b;
        if (best != nullptr) {
            best->taken = true;
            return best->data;
        }
    }
    // Allocated with the lock released, so other threads' takes and gives don't wait on it.
    void* data = xmalloc(want);
    const std::lock_guard<std::mutex> hold(g_lock);
    g_blocks.push_back({data, want, true});
    return data;
}

void keel_scratch_give(void* block) {
    if (block == nullptr) return;
    const std::lock_guard<std::mutex> hold(g_lock);
    for (Block& b : g_blocks)
        if (b.data == block && b.taken) {
            b.taken = false;
            return;
        }
    keel_die("a scratch block given back was not taken");
}

void keel_scratch_trim() {
    const std::lock_guard<std::mutex> hold(g_lock);
    std::erase_if(g_blocks, [](const Block& b) {
        if (!b.taken) std::free(b.data);
        return !b.taken;
    });
}
