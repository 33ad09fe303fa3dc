/*
 * Chooses between fused and separate kernels for the hyper-connection pre-mix and can check the
 * fused result against the separate one. Two function-local statics turn the process switches into
 * plain values on first use, so later changes to the switches have no effect. The encoding
 * functions take their sizes and epsilons from keel_active_variant, which must therefore describe
 * the loaded model before they are called. The encoders only add work to the open batch, while the
 * check closes that batch to read results on the host and opens another for the caller to go on
 * with.
 */
#include "keel/gpu/keel_gpu_graph_hc.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Unset, empty and exactly "0" count as off; any other text counts as on, so "false" and "00" both
// switch a thing on.
bool on(const std::optional<std::string>& v) { return v && !v->empty() && *v != "0"; }

// Read once, on first use.
struct HcSwitches {
    bool no_hc_fusion, no_hc_norm_fusion, batch_hc_norm_fusion, check;
    float tolerance;
};
const HcSwitches& hc_switches() {
    static const HcSwitches s = [] {
        const base::Switches& w = base::switches();
        // Fusion in the batch path is on by default: it takes the disable switch, or an enable
        // switch of exactly "0", to turn it off. An enable switch set to an empty string leaves it
        // on.
        const bool batch = !on(w.keel_gpu_no_batch_hc_norm_fusion) &&
                           !(w.keel_gpu_batch_hc_norm_fusion && *w.keel_gpu_batch_hc_norm_fusion == "0");
        const char* tol = w.keel_gpu_hc_norm_fusion_check_tol ? w.keel_gpu_hc_norm_fusion_check_tol->c_str() : nullptr;
        return HcSwitches{on(w.keel_gpu_no_hc_fusion), on(w.keel_gpu_no_hc_norm_fusion), batch, on(w.keel_gpu_hc_norm_fusion_check),
                          keel_gpu_graph_hc_check_tolerance(tol)};
    }();
    return s;
}

// The text of a switch, empty when unset.
std::string text_of(const std::optional<std::string>& v) { return v ? *v : std::string(); }

constexpr u32 kSparseThreshold = 1024;

struct Difference {
    float max;
    double rms;
};
// The largest (NaN operands ignored) and RMS difference of two rows.
Difference difference(const float* a, const float* b, u64 n) {
    float worst = 0.0f;
    double sum = 0.0;
    for (u64 i = 0; i < n; ++i) {
        const float d = std::fabs(a[i] - b[i]);
        worst = std::fmax(worst, d);
        sum += static_cast<double>(a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
    }
    return {worst, std::sqrt(sum / static_cast<double>(n))};
}

// The separate kernels into the check's three tensors; true when encoded.
bool encode_reference(keel_gpu_tensor split, keel_gpu_tensor sum, keel_gpu_tensor norm, keel_gpu_tensor mixes, keel_gpu_tensor state,
                      keel_gpu_model m, u64 scale_offset, u64 base_offset, u64 norm_offset) {
    const keel_model_variant& v = keel_active_variant;
    // The && chain keeps the data order: the sum reads `split` and the norm reads `sum`, so a
    // failed step stops those that depend on it.
    return keel_gpu_hc_split_sinkhorn_tensor(split, mixes, m.map, m.size, scale_offset, base_offset, v.n_hc, v.n_sinkhorn_iter,
                                             v.hc_eps) &&
           keel_gpu_hc_weighted_sum_split_tensor(sum, state, split, v.n_embd, v.n_hc) &&
           keel_gpu_rms_norm_weight_tensor(norm, sum, m.map, m.size, norm_offset, v.n_embd, v.rms_eps);
}

}  // namespace

u32 keel_gpu_graph_parse_sparse_threshold(const char* text) {
    if (text == nullptr || text[0] == '\0') return kSparseThreshold;
    // Demanding a leading digit turns away the blanks and signs that strtoull would accept; "-1"
    // would otherwise wrap to a huge value.
    if (text[0] < '0' || text[0] > '9') return 0;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
    // A power of two has a single bit set, so value & (value - 1) is 0: 128 & 127 gives 0 and
    // passes, 96 & 95 gives 64 and is rejected. "0x80" fails too, because base 10 stops at the x.
    if (errno != 0 || *end != '\0' || value < 64 || value > 4096 || (value & (value - 1)) != 0) return 0;
    return static_cast<u32>(value);
}

const keel_gpu_decode_switches& keel_gpu_graph_decode_switches() {
    static const keel_gpu_decode_switches s = [] {
        const base::Switches& w = base::switches();
        const std::string ablate = text_of(w.keel_tp_ablate);
        // A plain substring search, so the words need no particular separator or order: "hcpre,kv"
        // sets two of the three flags.
        const auto ablated = [&](const char* word) { return ablate.find(word) != std::string::npos; };
        const char* threshold_text = w.keel_gpu_indexer_sparse_threshold ? w.keel_gpu_indexer_sparse_threshold->c_str() : nullptr;
        u32 threshold = keel_gpu_graph_parse_sparse_threshold(threshold_text);
        // Only a text that is present can give 0, as a null one yields the default, so
        // `threshold_text` is not null when printed.
        if (threshold == 0) {
            std::fprintf(stderr,
                         "keel: invalid KEEL_METAL_DECODE_INDEXER_SPARSE_THRESHOLD=%s; expected 64, 128, 256, 512, 1024, 2048, or 4096\n",
                         threshold_text);
            threshold = kSparseThreshold;
        }
        // The values are matched to the fields by position; a new or moved field in the struct
        // needs the same change here, because swapped bools still compile.
        return keel_gpu_decode_switches{on(w.keel_gpu_no_qkv_norm_fusion),
                                        on(w.keel_gpu_no_qkv_pair_proj),
                                        on(w.keel_gpu_no_kv_fusion),
                                        on(w.keel_gpu_no_attn_out_hc_fusion),
                                        on(w.keel_gpu_no_shared_down_hc_fusion),
                                        ablated("hcpre"),
                                        ablated("kv"),
                                        ablated("router"),
                                        threshold,
                                        on(w.keel_pro_q4_cpu_router),
                                        on(w.keel_q4_selected_overlap_shared)};
    }();
    return s;
}

float keel_gpu_graph_hc_check_tolerance(const char* text) {
    constexpr float fallback = 2e-4f;
    if (text == nullptr || text[0] == '\0') return fallback;
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    // Infinity, which an overflowing text also gives, would let every difference pass, so it falls
    // back as zero and negative values do. Text after the number is ignored: "1e-3x" gives 0.001.
    if (end == text || !std::isfinite(value) || !(value > 0.0f)) return fallback;
    return value;
}

bool keel_gpu_graph_decode_hc_norm_fusion(u32 n_hc) {
    return n_hc == 4 && !hc_switches().no_hc_fusion && !hc_switches().no_hc_norm_fusion;
}

int keel_gpu_graph_decode_hc_pre(keel_gpu_tensor pre_out, keel_gpu_tensor split, keel_gpu_tensor mixes, keel_gpu_tensor state,
                                 keel_gpu_model m, u64 scale_offset, u64 base_offset) {
    const keel_model_variant& v = keel_active_variant;
    if (!hc_switches().no_hc_fusion) {
        return keel_gpu_hc_split_weighted_sum_tensor(pre_out, split, mixes, state, m.map, m.size, scale_offset, base_offset, v.hc_eps,
                                                     v.n_embd, v.n_hc, v.n_sinkhorn_iter);
    }
    // The sum reads the weights this kernel writes to `split`, so it has to be encoded second.
    if (!keel_gpu_hc_split_sinkhorn_tensor(split, mixes, m.map, m.size, scale_offset, base_offset, v.n_hc, v.n_sinkhorn_iter, v.hc_eps)) {
        return 0;
    }
    return keel_gpu_hc_weighted_sum_split_tensor(pre_out, state, split, v.n_embd, v.n_hc);
}

bool keel_gpu_graph_enable_batch_hc_norm_fusion() {
    // Unlike the decode test above, this looks at neither no_hc_fusion nor the stream count.
    return !hc_switches().no_hc_norm_fusion && hc_switches().batch_hc_norm_fusion;
}

int keel_gpu_graph_check_hc_norm_fusion(const char* name, keel_gpu_tensor fused_out, keel_gpu_tensor fused_norm, keel_gpu_tensor mixes,
                                        keel_gpu_tensor state, keel_gpu_model m, u64 scale_offset, u64 base_offset, u64 norm_offset,
                                        u64 layer_and_pos) {
    if (!hc_switches().check) return 1;
    if (fused_out == nullptr || fused_norm == nullptr || mixes == nullptr || state == nullptr) return 0;
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd;
    // Layer 3 at position 7 arrives as (7 << 32) | 3; the first cast drops the high half.
    const u32 layer = static_cast<u32>(layer_and_pos), pos = static_cast<u32>(layer_and_pos >> 32);
    // Room for n_hc pre weights, n_hc post weights and an n_hc by n_hc combination, as floats: 4
    // streams take 4 * 4 * 6 = 96 bytes.
    keel_gpu_tensor split = keel_gpu_tensor_alloc(4ull * v.n_hc * (v.n_hc + 2));
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4 * E), norm = keel_gpu_tensor_alloc(4 * E);
    int result = 0;
    if (split != nullptr && sum != nullptr && norm != nullptr &&
        encode_reference(split, sum, norm, mixes, state, m, scale_offset, base_offset, norm_offset) && keel_gpu_end_commands() != 0) {
        // One block holds four rows of E floats, fused and reference sum, then fused and reference
        // norm, so a single free releases them.
        auto* host = static_cast<float*>(xmalloc(4 * 4 * E));
        float *out = host, *ref_out = host + E, *fnorm = host + 2 * E, *ref_norm = host + 3 * E;
        if (keel_gpu_tensor_read(fused_out, 0, out, 4 * E) && keel_gpu_tensor_read(sum, 0, ref_out, 4 * E) &&
            keel_gpu_tensor_read(fused_norm, 0, fnorm, 4 * E) && keel_gpu_tensor_read(norm, 0, ref_norm, 4 * E)) {
            const Difference o = difference(out, ref_out, E), n = difference(fnorm, ref_norm, E);
            const float tol = hc_switches().tolerance;
            const char* label = name != nullptr ? name : "hc";
            std::fprintf(stderr, "keel: Metal HC norm fusion check %s layer=%u pos=%u out_max=%g out_rms=%g norm_max=%g norm_rms=%g tol=%g\n",
                         label, layer, pos, o.max, o.rms, n.max, n.rms, tol);
            result = 1;
            // Only the largest differences decide; the RMS values are just printed, and a
            // difference equal to the tolerance passes.
            if (o.max > tol || n.max > tol) {
                std::fprintf(stderr, "keel: Metal HC norm fusion check failed for %s layer=%u pos=%u\n", label, layer, pos);
                result = 0;
            }
        }
        std::free(host);
    }
    for (keel_gpu_tensor t : {split, sum, norm}) {
        if (t != nullptr) keel_gpu_tensor_free(t);
    }
    // Begun even after a failed comparison, so that the caller has an open batch again; failing to
    // begin one makes the whole check fail.
    const int began = keel_gpu_begin_commands();
    return result != 0 && began != 0 ? 1 : 0;
}
