/*
 * Turns a batch of router picks into a count of distinct experts and the bytes they cover, prints
 * a line per layer and keeps running totals. A reset has to come first, because it sets the
 * minimum's starting value. Each layer call then reads the ids back, checks them and sizes the
 * layer, and it touches the totals only after every check has passed, so a refused layer leaves
 * them as they were. The summary works from those totals alone.
 */
#include "keel/gpu/keel_gpu_selected_profile.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "keel/keel_spans.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kMaxExperts = 384, kMaxUsed = 8;
constexpr double kGiB = 1073741824.0;

// On overflow the sum sticks at the largest 64-bit value, so a total never wraps round to a small
// number.
u64 saturating_add(u64 a, u64 b) {
    u64 out = 0;
    return __builtin_add_overflow(a, b, &out) ? ~u64{0} : out;
}

double ratio(u64 selected, u64 full) { return full == 0 ? 0.0 : static_cast<double>(selected) / static_cast<double>(full); }

}  // namespace

void keel_gpu_selected_profile_reset(keel_gpu_selected_profile* p) {
    *p = {};
    // All ones lets the first layer's count replace it in std::min; the zero left by the line
    // above would stay the minimum for good.
    p->min_unique = ~u32{0};
}

bool keel_gpu_selected_profile_layer(keel_gpu_selected_profile* p, keel_gpu_tensor selected, const keel_layer_weights* l, u32 il, u32 tokens,
                                     u32 n_expert, u32 used, const char* label) {
    if (l == nullptr || selected == nullptr || l->ffn_gate_exps == nullptr || l->ffn_down_exps == nullptr || n_expert == 0 ||
        n_expert > kMaxExperts || used == 0 || used > kMaxUsed) {
        return false;
    }
    std::vector<std::int32_t> ids(u64{tokens} * used);
    if (keel_gpu_tensor_read(selected, 0, ids.data(), 4 * ids.size()) == 0) return false;
    std::vector<bool> seen(n_expert, false);
    u32 unique = 0;
    for (const std::int32_t id : ids) {
        // The sign is tested before the cast, and both tests come before the id indexes `seen`,
        // which has exactly n_expert entries.
        if (id < 0 || static_cast<u32>(id) >= n_expert) {
            std::fprintf(stderr, "keel: Metal streaming prefill selected profile expert id %d is outside 0..%u at layer %u\n", id, n_expert, il);
            return false;
        }
        if (!seen[id]) ++unique;
        seen[id] = true;
    }
    const keel_tensor *gate = l->ffn_gate_exps, *down = l->ffn_down_exps;
    u64 gate_bytes = 0, down_bytes = 0, expert = 0, chosen = 0, full = 0;
    // An expert's bytes are twice the gate's plus the down's. With 100 and 120 bytes that is 320,
    // so 10 distinct experts of 384 give 3200 of 122880 bytes, a ratio of 0.026.
    if (__builtin_mul_overflow(routed_expert_row_bytes(gate), gate->dims[1], &gate_bytes) ||
        __builtin_mul_overflow(routed_expert_row_bytes(down), down->dims[1], &down_bytes) ||
        __builtin_mul_overflow(gate_bytes, u64{2}, &expert) || __builtin_add_overflow(expert, down_bytes, &expert) ||
        __builtin_mul_overflow(expert, u64{unique}, &chosen) || __builtin_mul_overflow(expert, u64{n_expert}, &full)) {
        std::fprintf(stderr, "keel: Metal streaming prefill selected profile byte size overflow at layer %u\n", il);
        return false;
    }
    p->layers += 1;
    // This counts picks rather than tokens: 32 tokens with 6 picks each add 192.
    p->rows = saturating_add(p->rows, ids.size());
    p->unique_sum += unique;
    p->selected_bytes = saturating_add(p->selected_bytes, chosen);
    p->full_bytes = saturating_add(p->full_bytes, full);
    p->min_unique = std::min(p->min_unique, unique);
    p->max_unique = std::max(p->max_unique, unique);
    std::fprintf(stderr, "keel: %s layer=%u tokens=%u unique=%u/%u selected=%.2f GiB full=%.2f GiB ratio=%.3f\n", label, il, tokens, unique,
                 n_expert, static_cast<double>(chosen) / kGiB, static_cast<double>(full) / kGiB, ratio(chosen, full));
    return true;
}

void keel_gpu_selected_profile_summary(const keel_gpu_selected_profile& p, const char* label) {
    // Without a layer the average would divide by zero and the minimum would print as all ones.
    if (p.layers == 0) return;
    std::fprintf(stderr,
                 "keel: %s summary layers=%u avg_unique=%.1f min_unique=%u max_unique=%u selected=%.2f GiB full=%.2f GiB ratio=%.3f "
                 "rows=%llu\n",
                 label, p.layers, static_cast<double>(p.unique_sum) / p.layers, p.min_unique, p.max_unique,
                 static_cast<double>(p.selected_bytes) / kGiB, static_cast<double>(p.full_bytes) / kGiB, ratio(p.selected_bytes, p.full_bytes),
                 static_cast<unsigned long long>(p.rows));
}
