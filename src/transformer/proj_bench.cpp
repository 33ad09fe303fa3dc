// The projection bench: a start-up diagnostic that rebuilds the attention of
// the dense-bf16 full-attention layers of a mixture-of-experts model rung by
// rung (products alone, then reshapes, norms, transposes, rotation,
// attention, the output gate, layer norms, the MLP, the real rotation and
// finally the real attention) and logs each rung's time and bandwidth.
#include <time.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/moe_forward.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {
namespace {

// Rung numbers are indexes into kRungNames, and the comparisons in rotationOf, qChain and
// projRungOnce use them as bare numbers. Inserting or reordering a name therefore means shifting
// those thresholds too: rung 6 must stay "gate" and rung 10 "real_attn".
constexpr int kRungs = 11;
constexpr const char* kRungNames[kRungs] = {"matmul_only", "reshape", "qk_norm", "transpose", "rope",     "sdpa",
                                            "gate",        "norms",   "mlp",     "yarn_rope", "real_attn"};
constexpr int kWarmupPasses = 3;
constexpr int kTimedPasses = 20;

// A failed step inside a pass; projRungOnce turns it back into its error.
struct RungFailure {
    base::Error error;
};
// Throwing lets the projection calls nest as plain expressions inside the pass. The handler is in
// projRungOnce, so call this only under its try block.
mx::array orFail(base::Result<mx::array> r) {
    if (!r) throw RungFailure{std::move(r.error())};
    return std::move(*r);
}

// The raw monotonic clock is not slewed by time synchronisation, so differences between two
// readings are real elapsed nanoseconds.
std::uint64_t rawNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Layer l's query heads: its per-layer entry when the configuration has one.
int headsOf(const model::ModelConfig& c, std::uint32_t l) {
    // The bound is tested before the table is indexed, and a zero entry means no override, so such
    // a layer falls back to num_attention_heads.
    if (c.has_heads_per_layer && l < model::kMaxLayers && c.heads_per_layer[l] != 0)
        return static_cast<int>(c.heads_per_layer[l]);
    return static_cast<int>(c.num_attention_heads);
}

// Two bytes per element, which holds for the bf16 weights measured here: a 4096 by 4096 weight
// counts as 33,554,432 bytes. A missing weight counts as zero.
double denseBytes(const mx::array& w) { return w.valid() ? 2.0 * static_cast<double>(w.size()) : 0.0; }

// The rotation of a rung: rungs up to 8 turn every feature with base
// rope_theta; "yarn_rope" takes the layer's real parameters.
struct Rotation {
    // Exactly one of base and freqs is set by rotationOf, because mx::fast::rope rejects a call
    // with both or neither.
    int dims = 0;
    std::optional<float> base;
    std::optional<mx::array> freqs;
};

Rotation rotationOf(const Transformer& m, std::uint32_t l, int rung) {
    const model::ModelConfig& c = m.config;
    const int D = static_cast<int>(c.head_dim);
    if (rung < 9) return {D, c.rope_theta, std::nullopt};
    // A precomputed frequency table takes the place of the base, and the rotary factor for full
    // attention then sets the width. With head_dim 128 and a factor of 0.5, 64 features turn; the
    // cast drops any fraction.
    if (m.rope_freqs.valid())
        return {static_cast<int>(static_cast<float>(D) * c.full_attention_partial_rotary_factor), std::nullopt,
                m.rope_freqs};
    // Without a table, global layers use rope_theta and the others the local base.
    const float base = layerIsGlobal(c, l) ? c.rope_theta : c.rope_local_base_freq;
    return {static_cast<int>(static_cast<float>(D) * c.partial_rotary_factor), base, std::nullopt};
}

// The tail of one projection's output at a rung: reshape, norm (when a
// weight is given, from rung 2), transpose (from rung 3), rotation (from rung 4).
mx::array qChain(const mx::array& projection, int rung, const mx::Shape& shape, const mx::array& norm, float eps,
                 const Rotation& rot) {
    if (rung == 0) return projection;
    mx::array a = mx::reshape(projection, shape);
    // Rung 0 has already returned, so this means rung 2 and up. Values come in with an empty norm
    // and skip the step.
    if (rung != 1 && norm.valid()) a = mx::fast::rms_norm(a, norm, eps);
    if (rung < 3) return a;
    // From [1, 1, heads, D] to [1, heads, 1, D]: rope and attention both read the second-last axis
    // as the sequence.
    a = mx::transpose(a, {0, 2, 1, 3});
    if (rung == 3) return a;
    return mx::fast::rope(a, rot.dims, false, rot.base, 1.0f, 0, rot.freqs);
}

}  // namespace

// Builds one token's pass through the given layers as a lazy graph, cut off at the rung, and
// evaluates it once. Mode 0 interleaves each projection with its tail, while the other mode issues
// the three products first. The arithmetic is the same and only the order in the graph differs.
base::Result<void> Transformer::projRungOnce(std::span<const std::uint32_t> layers, const mx::array& x, int rung,
                                             int mode, ForwardCtx& ctx) {
    const model::ModelConfig& c = config;
    const int D = static_cast<int>(c.head_dim), KV = static_cast<int>(c.num_key_value_heads);
    const float eps = c.rms_norm_eps;
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.query_pre_attn_scalar));
    auto project = [this](const mx::array& v, const Projection& p) { return orFail(applyProjection(*this, v, p)); };
    try {
        return mx::capture([&] {
            // The scalar takes x's dtype, so the doubling does not promote h out of bf16.
            mx::array h = mx::multiply(x, mx::array(2.0f, x.dtype()));
            SlidingMasks masks;
            for (std::uint32_t l : layers) {
                const MoeLayer& layer = moe->layers[l];
                const MoeFullAttn& w = layer.attn;
                const int H = headsOf(c, l);
                const mx::array xin = rung >= 7 ? mx::fast::rms_norm(h, layer.input_norm, eps) : h;
                mx::array a;
                // This branch does not look at mode, so both timings of the last rung measure the
                // same graph. It is also the one rung that reads the cache, for the layer's
                // current position.
                if (rung == 10) {
                    const std::uint64_t pos = ctx.cache->layers[l].len;
                    a = orFail(moeFullAttentionWith(*this, ctx, xin, l, pos, masks));
                } else {
                    const Rotation rot = rotationOf(*this, l, rung);
                    auto chain = [&](const mx::array& p, int heads, const mx::array& norm) {
                        return qChain(p, rung, {1, 1, heads, D}, norm, eps, rot);
                    };
                    mx::array q, k, v;
                    if (mode == 0) {
                        q = chain(project(xin, w.q_proj), H, w.q_norm);
                        k = chain(project(xin, w.k_proj), KV, w.k_norm);
                        v = chain(project(xin, w.v_proj), KV, {});
                    } else {
                        const mx::array pq = project(xin, w.q_proj), pk = project(xin, w.k_proj),
                                        pv = project(xin, w.v_proj);
                        q = chain(pq, H, w.q_norm);
                        k = chain(pk, KV, w.k_norm);
                        v = chain(pv, KV, {});
                    }
                    mx::array o;
                    // In each of these layouts q holds H * D elements, so it flattens to the width
                    // o_proj takes. The two sums are scalars and broadcast onto it.
                    if (rung <= 4) {
                        // Nothing reads k and v yet: their sums keep them in the graph.
                        o = mx::add(mx::add(mx::reshape(q, {1, 1, H * D}), mx::sum(k)), mx::sum(v));
                    } else {
                        // Attention gives [1, H, 1, D]. Swapping back to [1, 1, H, D] puts the
                        // heads where the gate below can broadcast over them and where the reshape
                        // joins their features in order.
                        o = mx::transpose(mx::fast::scaled_dot_product_attention(q, k, v, scale), {0, 2, 1, 3});
                        if (rung >= 6 && layer.extras.g_proj.weight.valid()) {
                            // logaddexp(0, x) is log(1 + e^x), a smooth positive gate: x = 0 gives
                            // about 0.693. It is worked out in float32 and then rounded to bf16,
                            // so that o is not promoted.
                            const mx::array g = mx::astype(
                                mx::logaddexp(mx::array(0.0f), mx::astype(project(xin, layer.extras.g_proj), mx::float32)),
                                mx::bfloat16);
                            // One gate value scales a whole head, so g_proj must give exactly H
                            // outputs.
                            o = mx::multiply(o, mx::reshape(g, {1, 1, H, 1}));
                        }
                        o = mx::reshape(o, {1, 1, H * D});
                    }
                    a = project(o, w.o_proj);
                }
                const mx::array sum = mx::add(h, a);
                if (rung < 7) {
                    h = sum;
                } else {
                    // Rung 7 adds the normed sum itself, which shows the cost of the layer norms
                    // before the MLP joins at rung 8.
                    const mx::array normed = mx::fast::rms_norm(sum, layer.post_attn_norm, eps);
                    h = mx::add(sum, rung == 7 ? normed : orFail(moeLayerMlp(*this, layer, normed)));
                }
            }
            // mx is lazy, so without this evaluation the timer would mostly see graph building and
            // not the products.
            mx::eval(h);
        });
    } catch (const RungFailure& failure) {
        return std::unexpected(failure.error);
    }
}

// Collects the layers the ladder can rebuild, then times each rung in both modes and logs one line
// per rung. It does nothing for a model without moe layers or when no layer qualifies.
void Transformer::diagProjBench(ForwardCtx& ctx) {
    if (!moe) return;
    const model::ModelConfig& c = config;
    std::vector<std::uint32_t> eligible;
    bool declined = false;
    double bytes = 0;
    for (std::uint32_t l = 0; l < moe->layers.size(); ++l) {
        const MoeLayer& layer = moe->layers[l];
        const MoeFullAttn& w = layer.attn;
        // Linear-attention layers and quantized projections are passed over silently; only a dense
        // layer of the wrong shape sets the declined flag.
        if (layer.is_linear || w.q_proj.scales.valid()) continue;
        // Dense projections are held transposed: [in, out].
        const mx::array& q = w.q_proj.weight;
        // With 16 heads of 128 features the second dimension must be 2048, or the reshape to [1,
        // 1, heads, D] would fail.
        if (q.ndim() != 2 || q.shape(1) != headsOf(c, l) * static_cast<int>(c.head_dim)) {
            declined = true;
            continue;
        }
        eligible.push_back(l);
        // Only the four attention projections count. The logged bandwidth keeps this numerator on
        // later rungs, which also read gate or MLP weights.
        for (const Projection* p : {&w.q_proj, &w.k_proj, &w.v_proj, &w.o_proj}) bytes += denseBytes(p->weight);
    }
    if (declined)
        base::logging::info("[proj-bench] declined one or more layers: q_proj output != that layer's heads * "
                            "head_dim \u2014 the rung reconstruction cannot rebuild this shape");
    if (eligible.empty()) return;
    base::logging::info("[proj-bench] ladder over {} dense-bf16 attention layers ({:.3f} GB/pass)", eligible.size(),
                        bytes / 1e9);

    auto input = mx::capture([&] {
        return mx::astype(mx::full({1, 1, static_cast<int>(c.hidden_size)}, mx::array(0.01f), mx::float32),
                          mx::bfloat16);
    });
    if (!input) return;
    for (int rung = 0; rung < kRungs; ++rung) {
        double ms[2] = {0, 0};
        std::uint64_t calls = 0;
        for (int mode = 0; mode < 2; ++mode) {
            bool ok = true;
            for (int i = 0; i < kWarmupPasses && ok; ++i) ok = projRungOnce(eligible, *input, rung, mode, ctx).has_value();
            // Both counters are read after the warm-up, so its calls and time stay out of the
            // result.
            const std::uint64_t calls_before = mlx_helpers::callCount();
            const std::uint64_t start = rawNanoseconds();
            int passes = 0;
            while (passes < kTimedPasses) {
                // Counting before the run keeps passes at one or more, so the divisions below
                // cannot be by zero even when the first pass fails.
                ++passes;
                if (!projRungOnce(eligible, *input, rung, mode, ctx)) break;
            }
            // Nanoseconds to milliseconds per pass: 40,000,000 ns over 20 passes is 2 ms.
            ms[mode] = static_cast<double>(rawNanoseconds() - start) / 1e6 / passes;
            if (mode == 0) calls = (mlx_helpers::callCount() - calls_before) / static_cast<std::uint64_t>(passes);
        }
        // The time t is in milliseconds: 4e9 bytes in 20 ms gives 200 GB/s.
        auto gbps = [&](double t) { return t > 0 ? bytes / (t / 1000.0) / 1e9 : 0.0; };
        base::logging::info("[proj-bench] {:<12} interleaved {:.3f} ms ({:.1f} GB/s) | hoisted {:.3f} ms ({:.1f} GB/s) | "
                            "{} ops",
                            kRungNames[rung], ms[0], gbps(ms[0]), ms[1], gbps(ms[1]), calls);
    }
}

}  // namespace transformer
