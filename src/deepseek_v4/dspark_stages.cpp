/*
 * Proposes a block of draft tokens from the current decode state and maintains the stage key rows
 * that this needs. appendDsparkMainKv feeds captured target-layer states into one row buffer per
 * stage, and dsparkAttentionG later reads those rows by position, so the buffers must have kept
 * pace with the state before dsparkDraft runs. Drafting has two phases: the stages process the
 * whole block once as array operations, then a host loop picks tokens one after another, since
 * each pick depends on the one before. DSpark must be on, because the preparation in model.dspark
 * is dereferenced without a test.
 */
#include "deepseek_v4/dspark_stages.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/switches.h"
#include "deepseek_v4/forward_driver.h"
#include "deepseek_v4/output_head.h"
#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/rotary.h"
#include "deepseek_v4/try.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

using Clock = std::chrono::steady_clock;

// The host numbers the token-by-token part of drafting reads: the stages'
// collapsed block h [B, D], the confidence weights [D + r] and the Markov
// up-projection [r, V].
struct DraftHost {
    // The spans point into the arena, so they are good only as long as this struct. markov_w2_t
    // stays empty when the first confidence already ends the draft.
    std::span<float> h, confidence, markov_w2_t;
    HostArena arena;
};

// Row u of the Markov down-projection as float32 [r].
base::Result<std::vector<float>> markovRow(const Dsv4Model& model, std::uint32_t u) {
    HostArena scratch;
    std::span<float> row;
    DSV4_ASSIGN(row, toHostF32(scratch, mx::take(model.globals.markov_w1, static_cast<int>(u), 0),
                               model.config.dspark_markov_rank));
    // The row is copied out because the scratch arena behind the span goes away on return.
    return std::vector<float>(row.begin(), row.end());
}

// The confidence logit of block row i for token u: [h[i], markov row of u]
// times the confidence weights.
base::Result<float> confidence(const Dsv4Model& model, const DraftHost& host, std::size_t i, std::uint32_t u) {
    std::vector<float> m;
    DSV4_ASSIGN(m, markovRow(model, u));
    const std::size_t d = model.config.hidden_size;
    double c = 0;
    // The weights are one vector of D + r values: the first D meet the block row, the rest meet
    // the Markov row at offset d. The sum runs in double to limit rounding over the many terms.
    for (std::size_t j = 0; j < d; ++j) c += double{host.h[i * d + j]} * host.confidence[j];
    for (std::size_t j = 0; j < m.size(); ++j) c += double{m[j]} * host.confidence[d + j];
    return static_cast<float>(c);
}

std::string memoryFigures() {
    return fmt::format("{}/{}/{}MB", mx::get_active_memory() >> 20, mx::get_cache_memory() >> 20,
                       mx::get_peak_memory() >> 20);
}

// The L2 norm of all elements, on the host.
float norm(const mx::array& a) { return mx::sqrt(mx::sum(mx::square(mx::astype(a, mx::float32)))).item<float>(); }

// The probes of a stage's experts: its shared and first routed expert
// applied to a row of ones.
base::Result<void> traceProbes(const Dsv4Model& model, std::uint32_t stage) {
    const Dsv4Layer& block = model.globals.blocks[model.config.num_hidden_layers + stage];
    const mx::array ones = mx::ones({1, static_cast<int>(model.config.hidden_size)}, mx::bfloat16);
    Dsv4QuantLinear first = block.experts_w1;
    // Taking index 0 on axis 0 drops the expert axis, leaving the weights of a single expert that
    // can be applied like the shared one.
    first.weight = mx::take(block.experts_w1.weight, 0, 0);
    first.scales = mx::take(block.experts_w1.scales, 0, 0);
    if (block.experts_w1.biases.valid()) first.biases = mx::take(block.experts_w1.biases, 0, 0);
    mx::array shared, expert;
    DSV4_ASSIGN(shared, gpuQmmB(block.shared_w1, ones));
    DSV4_ASSIGN(expert, gpuQmmB(first, ones));
    return mx::capture([&] {
        base::logging::info("[dspark-trace] stage {} probes: shared_w1(ones)={:.4f} expert0_w1(ones)={:.4f} qp bits={} "
                            "gs={}",
                            stage, norm(shared), norm(expert), block.experts_w1.bits, block.experts_w1.group_size);
    });
}

// The stages over the block's streams x [B, H, D], collapsed by the last
// stage's head mixer: [B, D]. VANTOR_DSPARK_TRACE logs the norms on the way.
base::Result<mx::array> stageBlock(Dsv4Model& model, const DecodeState& state, const mx::array& streams,
                                   std::span<const std::uint32_t> block, const RotaryRows& rotary) {
    const std::size_t layers = model.config.num_hidden_layers;
    const bool trace = base::switches().dspark_trace;
    mx::array x = streams;
    // Each traced norm reads a value with item(), which makes MLX evaluate the graph up to there,
    // so timings taken while tracing differ from an untraced run.
    if (trace) {
        DSV4_TRY(mx::capture([&] { base::logging::info("[dspark-trace] embed stream norm={:.4f}", norm(x)); }));
        for (std::uint32_t s = 0; s < model.n_stages; ++s) DSV4_TRY(traceProbes(model, s));
    }
    for (std::uint32_t s = 0; s < model.n_stages; ++s) {
        BlockParts parts;
        // Called back from within blockLayer; the log line reads parts.attn_post, which is filled
        // only because tracing passes parts along.
        auto attend = [&](const mx::array& y) -> base::Result<mx::array> {
            mx::array a;
            DSV4_ASSIGN(a, dsparkAttentionG(model, state, s, y, rotary));
            if (trace)
                DSV4_TRY(mx::capture([&] {
                    base::logging::info("[dspark-trace] stage {} attn_out={:.4f} post={:.4f} mem={}", s, norm(a),
                                        norm(parts.attn_post), memoryFigures());
                }));
            return a;
        };
        // Stage records follow the transformer blocks in the model's tables, so stage s is layer L
        // + s here and in the attention.
        DSV4_ASSIGN(x, blockLayer(model, layers + s, x, block, attend, trace ? &parts : nullptr));
        if (!trace) continue;
        DSV4_TRY(mx::capture([&] {
            base::logging::info("[dspark-trace] stage {} ffn_out={:.4f} pre.y={:.4f} x={:.4f}", s, norm(parts.ffn_out),
                                norm(parts.ffn_in), norm(parts.ffn_normed));
            base::logging::info("[dspark-trace] stage {} stream norm={:.4f}", s, norm(x));
        }));
    }
    const DsparkStagePrep& prep = *model.dspark;
    return collapseRowsHost(model, x, prep.stage_hc_head_fn_t, prep.stage_hc_head_scale_host,
                            prep.stage_hc_head_base_host);
}

// The first index of the largest value.
std::uint32_t firstArgmax(std::span<const float> row) {
    std::size_t best = 0;
    // The strict comparison keeps the lowest index on ties: [1, 3, 3] gives 1.
    for (std::size_t v = 1; v < row.size(); ++v)
        if (row[v] > row[best]) best = v;
    return static_cast<std::uint32_t>(best);
}

// Picks the drafts token by token from the head's logits base [B, V] plus
// the Markov correction of the token before, while the confidence holds.
base::Result<void> pickDrafts(const Dsv4Model& model, const DraftHost& host, std::span<const float> base,
                              DsparkDraft& draft) {
    const std::size_t b = model.config.dspark_block_size, v = model.config.vocab_size;
    const std::size_t r = model.config.dspark_markov_rank;
    draft.drafted = b;
    for (std::size_t i = 0; i < b; ++i) {
        // Confidence i decides whether draft i + 1 is made at all. With B = 4, a threshold of 0
        // and confidences 2.0, 1.1 and -0.5, tokens 1 and 2 are picked and the loop stops at i = 2
        // with drafted = 2. The comparison is between logits, so no sigmoid is applied.
        if (draft.confidences[i] < model.dspark_conf_logit) {
            draft.drafted = i;
            break;
        }
        std::vector<float> m;
        DSV4_ASSIGN(m, markovRow(model, draft.tokens[i]));
        const std::span<float> row = std::span(draft.logits).subspan(i * v, v);
        std::copy_n(base.begin() + static_cast<std::ptrdiff_t>(i * v), v, row.begin());
        // Adds the product of the Markov row [r] and the up-projection [r, V] to the logits.
        // Keeping j outside walks the up-projection row by row in memory. The correction belongs
        // to tokens[i], picked in the previous pass, so the positions cannot be computed
        // independently.
        for (std::size_t j = 0; j < r; ++j)
            for (std::size_t k = 0; k < v; ++k) row[k] += m[j] * host.markov_w2_t[j * v + k];
        draft.tokens[i + 1] = firstArgmax(row);
        // The last draft has no successor to judge, and confidences has only B entries.
        if (i + 1 < b) DSV4_ASSIGN(draft.confidences[i + 1], confidence(model, host, i + 1, draft.tokens[i + 1]));
    }
    return {};
}

}  // namespace

base::Result<void> appendDsparkMainKv(Dsv4Model& model, DecodeState& state, const mx::array& captures,
                                      std::uint64_t n, const RotaryRows& plain) {
    const std::size_t layers = model.config.num_hidden_layers;
    DsparkMainKv& main_kv = *state.main_kv;
    mx::array p;
    DSV4_ASSIGN(p, gpuQmmB(model.globals.main_proj, captures));
    DSV4_ASSIGN(p, mx::capture([&] {
                    return mx::fast::rms_norm(p, model.dspark->main_norm_f32, model.config.rms_norm_eps);
                }));
    // All stages share the projected and normalised states; only the key rows differ, as kvRows
    // uses each stage's own layer.
    for (std::size_t s = 0; s < main_kv.stages.size(); ++s) {
        mx::array kv;
        DSV4_ASSIGN(kv, kvRows(model, layers + s, p, plain));
        DSV4_TRY(main_kv.stages[s].appendGpu(kv, n));
    }
    DSV4_ASSIGN(main_kv.last_hidden, mx::capture([&] {
                    // Needs n ≥ 1. The slice stays two-dimensional, [1, width], so it can be used
                    // like a captures matrix of one row.
                    const int last = static_cast<int>(n) - 1;
                    return mx::slice(captures, {last, 0}, {last + 1, captures.shape(1)});
                }));
    main_kv.last_hidden_present = true;
    return {};
}

base::Result<mx::array> dsparkAttentionG(Dsv4Model& model, const DecodeState& state, std::uint32_t stage,
                                         const mx::array& x, const RotaryRows& rotary) {
    const model::ModelConfig& c = model.config;
    const std::size_t layer = c.num_hidden_layers + stage;
    const std::uint64_t p = state.position, rd = c.qk_rope_head_dim;
    const int dh = static_cast<int>(c.head_dim);
    QueryKvRows projected;
    mx::array o;
    DSV4_ASSIGN(projected, queryAndKvRows(model, layer, x, rotary));
    const QueryRows& query = projected.query;
    const mx::array& block = projected.kv;
    // Buffer row i belongs to position i, so the context is the slice that ends at p: p = 5000
    // with a window of 128 reads rows 4872 to 4999, and p = 5 reads rows 0 to 4. At p = 0 the
    // block attends to itself alone.
    const int context = static_cast<int>(std::min<std::uint64_t>(p, c.sliding_window));
    const GpuRows& rows = state.main_kv->stages[stage];
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    mx::array keys, scores, probs;
    DSV4_ASSIGN(keys, mx::capture([&] {
                    if (context == 0) return block;
                    const int end = static_cast<int>(p);
                    return mx::concatenate({mx::slice(rows.array, {end - context, 0}, {end, dh}), block}, 0);
                }));
    DSV4_ASSIGN(scores, mx::capture([&] {
                    return mx::multiply(mx::matmul(query.q, mx::transpose(keys)), mx::array(scale));
                }));
    DSV4_ASSIGN(probs, sinkSoftmax(scores, model.layer_hosts[layer].sink_col));
    // The same matrix serves as keys and values. Its rows are already rotated, so the result goes
    // through the rotary step once more before the output projection.
    DSV4_ASSIGN(o, mx::capture([&] { return mx::matmul(probs, keys); }));
    DSV4_ASSIGN(o, gpuRopeTailRows(o, rd, rotary.cos, rotary.sin, true));
    return outputProjection(model, layer, o);
}

base::Result<DsparkDraft> dsparkDraft(Dsv4Model& model, const DecodeState& state, std::uint32_t token) {
    const model::ModelConfig& c = model.config;
    const std::size_t b = c.dspark_block_size, v = c.vocab_size, d = c.hidden_size;
    const std::uint64_t p = state.position;
    const FreqTable* plain = nullptr;
    RotaryRows rotary;
    // The block occupies positions p to p + b - 1, which lie within the requested length.
    DSV4_ASSIGN(plain, freqsFor(model.rotary, RotaryKind::plain, p + b + 2));
    DSV4_ASSIGN(rotary, rotaryRows(*plain, p, b));
    // The drafts are not known yet, so their slots hold the noise token; the stages run only once
    // and never see the tokens picked later.
    std::vector<std::uint32_t> block(b, c.dspark_noise_token_id);
    block[0] = token;
    mx::array streams, h;
    DSV4_ASSIGN(streams, embedStreams(model, block));
    DSV4_ASSIGN(h, stageBlock(model, state, streams, block, rotary));

    const bool profiling = model.dspark_profile.profiling;
    // Reading h to the host below needs its values, so stage work that MLX has not evaluated by
    // then is counted in head_ns.
    const auto head_start = Clock::now();
    DsparkDraft draft;
    draft.tokens.assign(b + 1, 0);
    draft.tokens[0] = token;
    draft.logits.assign(b * v, 0.0f);
    // Entries past the stopping point stay 0, which is also a possible logit; drafted tells how
    // much of the block is meaningful.
    draft.confidences.assign(b, 0.0f);
    DraftHost host;
    DSV4_ASSIGN(host.h, toHostF32(host.arena, h, b * d));
    DSV4_ASSIGN(host.confidence, toHostF32(host.arena, model.dspark->confidence_t, d + c.dspark_markov_rank));
    DSV4_ASSIGN(draft.confidences[0], confidence(model, host, 0, token));
    // A first confidence below the threshold skips the head product and both large host copies.
    // drafted then stays 0, and a round built on this draft verifies the current token alone.
    if (draft.confidences[0] >= model.dspark_conf_logit) {
        mx::array base;
        std::span<float> base_host;
        // Only the head sees the normalised block; the confidence above is computed from h as the
        // stages left it.
        DSV4_ASSIGN(base, mx::capture([&] {
                        return mx::fast::rms_norm(h, model.dspark->stage_norm_f32, c.rms_norm_eps);
                    }));
        DSV4_ASSIGN(base, gpuQmmB(model.globals.head, base));
        DSV4_ASSIGN(base_host, toHostF32(host.arena, base, b * v));
        DSV4_ASSIGN(host.markov_w2_t, toHostF32(host.arena, model.dspark->markov_w2_t, c.dspark_markov_rank * v));
        DSV4_TRY(pickDrafts(model, host, base_host, draft));
    }
    if (profiling)
        draft.head_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - head_start).count());
    return draft;
}

}  // namespace deepseek_v4
