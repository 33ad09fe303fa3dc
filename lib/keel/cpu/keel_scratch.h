#pragma once
// Large arrays of the batched CPU stages, kept between stages. A prefill's
// layers ask for the same sizes layer after layer, and a fresh block of
// hundreds of MB costs the faults and the zeroing of all its pages every
// time: a block given back stays here, and a later take of at least half its
// size and at most its size reuses it. keel_scratch_trim frees the kept
// blocks; a prefill calls it when it ends. Safe from any thread.
#include <cstdint>
#include <memory>

// A block of at least bytes, not initialised.
void* keel_scratch_take(std::uint64_t bytes);
// Gives back a block keel_scratch_take returned (null: nothing); any other
// pointer ends the process.
void keel_scratch_give(void* block);
// Frees the blocks given back; blocks still taken stay the takers'.
void keel_scratch_trim();
// keel_scratch_take for count floats.
inline float* keel_scratch_floats(std::uint64_t count) {
    return static_cast<float*>(keel_scratch_take(count * sizeof(float)));
}

// A taken block of count values of T, given back when it goes.
struct keel_scratch_giver {
    void operator()(void* block) const { keel_scratch_give(block); }
};
template <class T>
using keel_scratch_array = std::unique_ptr<T[], keel_scratch_giver>;
template <class T>
keel_scratch_array<T> keel_scratch_of(std::uint64_t count) {
    return keel_scratch_array<T>(static_cast<T*>(keel_scratch_take(count * sizeof(T))));
}
