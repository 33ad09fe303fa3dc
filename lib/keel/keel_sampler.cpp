#include "keel/keel_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keel/keel_conventions.h"

namespace {

constexpr std::int32_t kTopKMax = 1024;
constexpr std::int32_t kHeapMax = 512;

bool usable(float x) { return std::isfinite(x); }

// The first index whose logit beats every earlier one, starting from -1e30
// (infinities count, NaN never wins); 0 when none does.
std::int32_t greedy_index(const float* logits, std::int32_t n) {
    std::int32_t best = 0;
    float running = -1e30f;
    for (std::int32_t i = 0; i < n; ++i) {
        if (logits[i] > running) {
            running = logits[i];
            best = i;
        }
    }
    return best;
}

// One xorshift64* step; the target (mass x 2^-24) x u in single precision,
// so 0 <= target < mass.
float draw_target(float mass, std::uint64_t* state) {
    std::uint64_t s = *state != 0 ? *state : 0x9E3779B97F4A7C15ull;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    *state = s;
    const auto u = static_cast<std::uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 40);
    return (mass * 0x1p-24f) * static_cast<float>(u);
}

struct Cut {
    std::int32_t count;
    float mass;
};

// How many of the weights (best first, over a total S) stay: the best alone
// when it holds the nucleus; otherwise up to the first below min-p of the
// best, or through the one whose running sum reaches the nucleus.
template <class Weight>
Cut cut(Weight weight, std::int32_t count, float S, float P, float M) {
    const float w0 = weight(0);
    if (w0 / S >= P || count == 1) return {1, w0};
    const float inv_s = 1.0f / S;
    const float floor = (w0 * M) / S;
    float running = w0;
    for (std::int32_t j = 1; j < count; ++j) {
        const float w = weight(j);
        if (w * inv_s < floor) return {j, running};
        running += w;
        if (running * inv_s >= P) return {j + 1, running};
    }
    return {count, running};
}

// Draws over the first c candidates in order; the last of them when the
// target is never used up.
template <class Weight>
std::int32_t draw(Weight weight, Cut c, std::uint64_t* state) {
    float r = draw_target(c.mass, state);
    for (std::int32_t j = 0; j < c.count; ++j) {
        r -= weight(j);
        if (r <= 0.0f) return j;
    }
    return c.count - 1;
}

std::int32_t top_k_path(const float* logits, std::int32_t n, std::int32_t top_k, std::uint64_t* state, float inv_t,
                        float P, float M) {
    const std::int32_t k = std::min({top_k, n, kTopKMax});
    float kept_logit[kTopKMax];
    std::int32_t kept_id[kTopKMax];
    float weight[kTopKMax];
    std::int32_t count = 0;
    float threshold = -INFINITY;  // the k-th kept logit once the list is full
    for (std::int32_t i = 0; i < n; ++i) {
        const float x = logits[i];
        if (!(x > threshold) || !(x < INFINITY)) continue;
        std::int32_t j = count < k ? count : k - 1;
        while (j > 0 && kept_logit[j - 1] < x) {
            kept_logit[j] = kept_logit[j - 1];
            kept_id[j] = kept_id[j - 1];
            --j;
        }
        kept_logit[j] = x;
        kept_id[j] = i;
        if (count < k) ++count;
        if (count == k) threshold = kept_logit[k - 1];
    }
    if (count == 0) return greedy_index(logits, n);
    float S = 0.0f;
    for (std::int32_t j = 0; j < count; ++j) {
        weight[j] = std::exp((kept_logit[j] - kept_logit[0]) * inv_t);
        S += weight[j];
    }
    if (!(S > 0.0f) || !std::isfinite(S)) return kept_id[0];
    const auto w = [&](std::int32_t j) { return weight[j]; };
    return kept_id[draw(w, cut(w, count, S, P, M), state)];
}

// Below this scaled difference a weight is under min-p for sure; none when no
// such bound is found within eight steps.
bool min_p_bound(float M, float* bound) {
    if (!(M > 0.0f) || !std::isfinite(std::log(M))) return false;
    float t = std::log(M);
    for (int moves = 0; moves <= 8; ++moves) {
        if (std::exp(t) < M) {
            *bound = t;
            return true;
        }
        t = std::nextafter(t, -INFINITY);
    }
    return false;
}

// No nucleus: every usable logit whose weight reaches min-p, in index order.
std::int32_t min_p_path(const float* logits, std::int32_t n, float* w, float m, std::int32_t g_f, std::uint64_t* state,
                        float inv_t, float M) {
    if (M > 1.0f) return g_f;
    float bound = 0.0f;
    const bool bounded = min_p_bound(M, &bound);
    float S = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        w[i] = -1.0f;
        if (!usable(logits[i])) continue;
        const float x = (logits[i] - m) * inv_t;
        if (bounded && !(x > bound)) continue;
        const float e = std::exp(x);
        if (e >= M) {
            w[i] = e;
            S += e;
        }
    }
    if (!(S > 0.0f) || !std::isfinite(S)) return g_f;
    float r = draw_target(S, state);
    for (std::int32_t i = 0; i < n; ++i) {
        if (w[i] < 0.0f) continue;
        r -= w[i];
        if (r <= 0.0f) return i;
    }
    return g_f;
}

// A candidate as one integer whose ascending order is the draw order: the
// higher logit first, the lower id among equal logits (-0 counts as +0).
std::uint64_t order_key(float logit, std::int32_t id) {
    const float f = logit + 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return (std::uint64_t{~ascending} << 32) | static_cast<std::uint32_t>(id);
}

std::int32_t id_of(std::uint64_t key) { return static_cast<std::int32_t>(key & 0xFFFFFFFFu); }

// Sorts the candidates, cuts them against the total S and draws.
std::int32_t nucleus_draw(std::uint64_t* keys, std::int32_t count, const float* w, float S, std::uint64_t* state,
                          float P, float M) {
    std::sort(keys, keys + count);
    const auto weight = [&](std::int32_t j) { return w[id_of(keys[j])]; };
    return id_of(keys[draw(weight, cut(weight, count, S, P, M), state)]);
}

std::int32_t nucleus_path(const float* logits, std::int32_t n, float* w, float m, std::int32_t g_f,
                          std::int32_t usable_count, std::uint64_t* state, float inv_t, float P, float M) {
    const bool fast = state != nullptr && !(usable_count > kHeapMax && P >= 0.999f);
    // The 512 best so far, a max-heap on the key once full: its root is the worst kept.
    std::uint64_t heap[kHeapMax];
    std::int32_t heap_count = 0;
    float heap_sum = 0.0f;
    float S = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!usable(logits[i])) continue;
        w[i] = std::exp((logits[i] - m) * inv_t);
        S += w[i];
        if (!fast) continue;
        const std::uint64_t key = order_key(logits[i], i);
        if (heap_count < kHeapMax) {
            heap[heap_count++] = key;
            heap_sum += w[i];
            if (heap_count == kHeapMax) std::make_heap(heap, heap + heap_count);
        } else if (key < heap[0]) {
            std::pop_heap(heap, heap + heap_count);
            heap_sum += w[i] - w[id_of(heap[heap_count - 1])];
            heap[heap_count - 1] = key;
            std::push_heap(heap, heap + heap_count);
        }
    }
    if (!(S > 0.0f) || !std::isfinite(S)) return g_f;
    if (fast && (heap_count == usable_count || heap_sum >= S * P))
        return nucleus_draw(heap, heap_count, w, S, state, P, M);

    std::unique_ptr<std::uint64_t, keel_freer> keys(
        static_cast<std::uint64_t*>(xmalloc(sizeof(std::uint64_t) * static_cast<std::size_t>(usable_count))));
    const bool restricted = M > 0.0f && M <= 1.0f;
    const float inv_s = 1.0f / S;
    const float floor = M / S;
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (usable(logits[i]) && (!restricted || w[i] * inv_s >= floor)) keys.get()[count++] = order_key(logits[i], i);
    }
    if (count == 0) return g_f;
    return nucleus_draw(keys.get(), count, w, S, state, P, M);
}

}  // namespace

std::int32_t sample_top_p_min_p(const float* logits, std::int32_t n, std::int32_t top_k, std::uint64_t* state,
                                float* scratch, float temperature, float top_p, float min_p) {
    if (n <= 0) return 0;
    if (!(temperature > 0.0f)) return greedy_index(logits, n);
    const float P = top_p > 0.0f && top_p <= 1.0f ? top_p : 1.0f;
    const float M = min_p > 0.0f ? min_p : 0.0f;
    const float inv_t = 1.0f / temperature;
    if (top_k >= 1) return top_k_path(logits, n, top_k, state, inv_t, P, M);

    float m = -1e30f;
    std::int32_t g_f = 0, usable_count = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!usable(logits[i])) continue;
        ++usable_count;
        if (logits[i] > m) {
            m = logits[i];
            g_f = i;
        }
    }
    if (usable_count == 0) return greedy_index(logits, n);
    std::unique_ptr<float, keel_freer> temporary(
        scratch == nullptr ? static_cast<float*>(xmalloc(sizeof(float) * static_cast<std::size_t>(n))) : nullptr);
    float* w = scratch != nullptr ? scratch : temporary.get();
    if (P >= 1.0f) return min_p_path(logits, n, w, m, g_f, state, inv_t, M);
    return nucleus_path(logits, n, w, m, g_f, usable_count, state, inv_t, P, M);
}
