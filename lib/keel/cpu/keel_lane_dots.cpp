#include "keel/cpu/keel_lane_dots.h"

#include "keel/cpu/keel_cpu_isa.h"

namespace {

using u64 = std::uint64_t;
// Lanes at any float boundary: loads and stores through it need no alignment.
typedef float Lanes __attribute__((vector_size(keel_lane_block * sizeof(float)), aligned(4), may_alias));

inline const Lanes& lanesAt(const float* p) { return *reinterpret_cast<const Lanes*>(p); }
inline Lanes& lanesAt(float* p) { return *reinterpret_cast<Lanes*>(p); }

// Four blocks of lanes side by side, so four independent sums are in flight.
inline __attribute__((always_inline)) void fourBlockDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                         u64 width) {
    Lanes a = {}, b = {}, c = {}, d = {};
    for (u64 i = 0; i < width; ++i) {
        const float* q = q_t + i * lanes;
        const float x = row[i];
        a = a + lanesAt(q) * x;
        b = b + lanesAt(q + keel_lane_block) * x;
        c = c + lanesAt(q + 2 * keel_lane_block) * x;
        d = d + lanesAt(q + 3 * keel_lane_block) * x;
    }
    lanesAt(out) = a;
    lanesAt(out + keel_lane_block) = b;
    lanesAt(out + 2 * keel_lane_block) = c;
    lanesAt(out + 3 * keel_lane_block) = d;
}

inline __attribute__((always_inline)) void oneBlockDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                        u64 width) {
    Lanes a = {};
    for (u64 i = 0; i < width; ++i) a = a + lanesAt(q_t + i * lanes) * row[i];
    lanesAt(out) = a;
}

inline __attribute__((always_inline)) void laneDots(float* out, const float* q_t, u64 lanes, const float* row,
                                                    u64 width) {
    u64 b = 0;
    for (; b + 4 * keel_lane_block <= lanes; b += 4 * keel_lane_block)
        fourBlockDots(out + b, q_t + b, lanes, row, width);
    for (; b < lanes; b += keel_lane_block) oneBlockDots(out + b, q_t + b, lanes, row, width);
}

inline __attribute__((always_inline)) void addScaled(float* out, float w, const float* row, u64 n) {
    u64 i = 0;
    for (; i + keel_lane_block <= n; i += keel_lane_block) lanesAt(out + i) = lanesAt(out + i) + lanesAt(row + i) * w;
    for (; i < n; ++i) out[i] = out[i] + w * row[i];
}

__attribute__((target("avx512f"))) void addScaledAvx512(float* out, float w, const float* row, u64 n) {
    addScaled(out, w, row, n);
}

__attribute__((target("avx2"))) void addScaledAvx2(float* out, float w, const float* row, u64 n) {
    addScaled(out, w, row, n);
}

void addScaledPlain(float* out, float w, const float* row, u64 n) { addScaled(out, w, row, n); }

__attribute__((target("avx512f"))) void laneDotsAvx512(float* out, const float* q_t, u64 lanes, const float* row,
                                                        u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

__attribute__((target("avx2"))) void laneDotsAvx2(float* out, const float* q_t, u64 lanes, const float* row,
                                                   u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

void laneDotsPlain(float* out, const float* q_t, u64 lanes, const float* row, u64 width) {
    laneDots(out, q_t, lanes, row, width);
}

}  // namespace

std::uint64_t keel_lanes_for(std::uint64_t n) { return (n + keel_lane_block - 1) / keel_lane_block * keel_lane_block; }

void keel_transpose_queries(float* q_t, const float* q, std::uint64_t n, std::uint64_t width, std::uint64_t first,
                            std::uint64_t end) {
    const u64 lanes = keel_lanes_for(n), pad_end = end == n ? lanes : end;
    for (u64 i = 0; i < width; ++i) {
        float* dst = q_t + i * lanes;
        for (u64 h = first; h < end; ++h) dst[h] = q[h * width + i];
        for (u64 h = end; h < pad_end; ++h) dst[h] = 0.0f;
    }
}

void keel_lane_dots(float* out, const float* q_t, std::uint64_t lanes, const float* row, std::uint64_t width) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: laneDotsAvx512(out, q_t, lanes, row, width); return;
        case keel_cpu_isa::avx2: laneDotsAvx2(out, q_t, lanes, row, width); return;
        case keel_cpu_isa::scalar: laneDotsPlain(out, q_t, lanes, row, width); return;
    }
}

void keel_add_scaled_row(float* out, float w, const float* row, std::uint64_t n) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: addScaledAvx512(out, w, row, n); return;
        case keel_cpu_isa::avx2: addScaledAvx2(out, w, row, n); return;
        case keel_cpu_isa::scalar: addScaledPlain(out, w, row, n); return;
    }
}
