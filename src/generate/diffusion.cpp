/*
 * Turns canvases of random token ids into blocks of text by repeated decoder passes, one committed
 * block per nextCanvas call. The prompt first goes through encodeTokens into the KV cache; each
 * nextCanvas call then encodes the block committed before it, picks a length and runs
 * denoiseCanvas. There denoise yields logits, refine rewrites the canvas in place, and
 * selfConditioningSignal carries the soft prediction into the next pass. The passes share the
 * cache offset, the embedding table and the random key, which advances with each draw, so the
 * order of draws decides a seeded reply.
 */
#include "generate/diffusion.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/switches.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "transformer/diffusion_attention.h"
#include "transformer/family_layers.h"
#include "transformer/moe_block.h"
#include "transformer/moe_layers.h"
#include "transformer/quant_params.h"

namespace diffusion {
namespace {

// Bounds the length of one forward pass and so its peak memory: 5000 tokens go through as 2048,
// 2048 and 904.
constexpr std::size_t kEncodeChunk = 2048;
constexpr int kDefaultCanvas = 256;
// Floor for the canvas that closes a budget; a model whose own canvas is shorter uses that length
// instead.
constexpr int kMinCanvas = 64;
constexpr std::size_t kCommittedHead = 24;
// init compares against this to give a greedy request a fixed key, refine to skip sampling. Both
// have to agree on what counts as greedy.
constexpr float kMinTemperature = 0.01f;

bool tracing() { return base::switches().diffusion_trace; }

void trace(std::string_view label, const mx::array& a) {
    if (tracing()) transformer::debugTraceHead(label, a);
}

// The embedding table in a float type: the stored one, or the quantized one
// dequantized once.
base::Result<mx::array> embeddingTable(transformer::Transformer& m) {
    // Without scales the weights are not quantized, so the stored array serves as the table and
    // nothing is computed.
    if (!m.embed_scales.valid()) return m.embed_tokens;
    return mx::capture([&] {
        const transformer::QuantParams q = transformer::quantParamsFor(m.quant_params, m.config, m.embed_tokens,
                                                                       m.embed_scales, m.config.hidden_size);
        std::optional<mx::array> biases;
        if (m.embed_biases.valid()) biases = m.embed_biases;
        mx::array table = mx::dequantize(m.embed_tokens, m.embed_scales, biases, static_cast<int>(q.group),
                                         static_cast<int>(q.bits), transformer::quantModeName(q.mode), mx::bfloat16);
        // Evaluated inside the capture, so a failure comes out of init instead of at the first use
        // of the table.
        table.eval();
        return table;
    });
}

// The vocabulary projection of the final-normed canvas, soft-capped, in float32.
base::Result<mx::array> canvasLogits(transformer::Transformer& m, const mx::array& x) {
    const mx::array h = m.final_norm.valid() ? mx::fast::rms_norm(x, m.final_norm, m.config.rms_norm_eps) : x;
    // A quantized head holds packed weights that a plain matmul cannot use, hence the projection
    // helper. A plain head is [V, hidden] and is transposed to take [1, L, hidden] to [1, L, V].
    base::Result<mx::array> logits =
        m.lm_head_scales.valid()
            ? transformer::applyProjection(m, h, transformer::Projection{m.lm_head, m.lm_head_scales, m.lm_head_biases, {}})
            : mx::capture([&] { return mx::matmul(h, mx::swapaxes(m.lm_head, -1, -2)); });
    if (!logits) return logits;
    return mx::capture([&] {
        mx::array out = *logits;
        // cap * tanh(logit / cap) keeps the order of the logits but bounds them to ±cap: with a
        // cap of 30, a logit of 60 becomes about 28.9.
        if (m.softcap_scalar.valid()) {
            out = m.compiled_closures.softcap
                      ? (*m.compiled_closures.softcap)({out})[0]
                      : mx::multiply(mx::tanh(mx::divide(out, m.softcap_scalar)), m.softcap_scalar);
        }
        // The softmaxes and entropies that follow sum over the whole vocabulary, so they start
        // from float32 even when the weights are narrower.
        return mx::astype(out, mx::float32);
    });
}

// Whether the window holds S earlier predictions, each equal to p.
bool stableOver(const std::deque<mx::array>& window, std::size_t S, const mx::array& p) {
    // The caller holds at most S entries and pushes p only after this test, so true means S + 1
    // equal predictions in a row. With S = 2, the third step is the first that can pass.
    if (window.size() < S) return false;
    return std::all_of(window.begin(), window.end(),
                       [&](const mx::array& earlier) { return mx::array_equal(earlier, p).item<bool>(); });
}

std::string listText(std::span<const std::uint32_t> ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

}  // namespace

// The upper bound of randint is exclusive, so V itself is not drawn.
mx::array randomCanvas(int n, int V, const std::optional<mx::array>& key) {
    return mx::random::randint(mx::array(0), mx::array(V), {1, n}, mx::int32, key);
}

// The cast gives the prediction the dtype of the canvas: refine mixes the two, and nextCanvas
// reads the ids through an int32 pointer.
mx::array argmaxTokens(const mx::array& logits) { return mx::astype(mx::argmax(logits, -1), mx::int32); }

// The cast lets a bool mask be averaged too, giving the share of true entries. item() forces the
// evaluation, so a failure in the lazy graph behind the array surfaces here as an error result.
base::Result<float> meanScalar(const mx::array& a) {
    return mx::capture([&] { return mx::mean(mx::astype(a, mx::float32)).item<float>(); });
}

mx::array rowEntropy(const mx::array& logits) {
    // Subtracting logsumexp gives the log-softmax directly, without taking the log of a
    // probability that may have underflowed to zero.
    const mx::array log_probs = mx::subtract(logits, mx::logsumexp(logits, -1, true));
    return mx::negative(mx::sum(mx::multiply(mx::softmax(logits, -1, true), log_probs), -1));
}

// Example: entropies [0.5, 0.1, 0.3] with bound 0.35 sort to [0.1, 0.3, 0.5]. The sums before each
// are [0, 0.1, 0.4], so the first two are kept, which in canvas order is [false, true, true]. A
// position's own entropy does not count against the bound, only the entropies ahead of it.
mx::array acceptMask(const mx::array& entropy, float bound) {
    const mx::array order = mx::argsort(entropy, -1);
    const mx::array sorted = mx::take_along_axis(entropy, order, -1);
    // Ascending: the running sum minus the running maximum is the sum over
    // the more confident positions.
    const mx::array before = mx::subtract(mx::cumsum(sorted, -1), mx::cummax(sorted, -1));
    const mx::array kept = mx::less_equal(before, mx::array(bound));
    // The argsort of a permutation is its inverse, so this puts the sorted verdicts back at their
    // canvas positions.
    return mx::take_along_axis(kept, mx::argsort(order, -1), -1);
}

base::Result<Runner> Runner::init(transformer::Transformer& model, transformer::ForwardCtx& ctx,
                                  const Settings& settings) {
    if (!ctx.cache) return base::fail("MissingCache", "the runner encodes into a cache");
    auto table = embeddingTable(model);
    if (!table) return std::unexpected(table.error());
    Runner runner;
    runner.model_ = &model;
    runner.ctx_ = &ctx;
    runner.table_ = *table;
    runner.settings_ = settings;
    // A greedy request without a seed draws its canvases from a fixed key:
    // the same request must get the same reply.
    if (settings.seed || settings.temperature < kMinTemperature) runner.key_ = mx::random::key(settings.seed.value_or(0));
    return runner;
}

// Splitting yields two keys: one becomes the new state, the other is handed out, so no key serves
// two draws. Without a key, the empty result sends the draw to the process-wide random state.
std::optional<mx::array> Runner::nextKey() {
    if (!key_) return std::nullopt;
    auto [next, draw] = mx::random::split(*key_);
    key_ = next;
    return draw;
}

// Frees only buffers that no array holds any more, so arrays have to be dropped before the call
// for their memory to go.
void Runner::clearCache() {
    mx::clear_cache();
    ++cacheClears;
}

base::Result<void> Runner::encodeTokens(std::span<const std::uint32_t> tokens) {
    const std::vector<std::uint32_t> copy(tokens.begin(), tokens.end());
    transformer::ForwardCtx& ctx = *ctx_;
    // Puts both flags back on every return, errors included. The context belongs to the caller and
    // also serves the decoder passes, which must not run with the encoding flags left on.
    struct Restore {
        transformer::ForwardCtx& ctx;
        bool encoding, hidden;
        ~Restore() {
            ctx.prompt_encoding = encoding;
            ctx.hidden_states_only = hidden;
        }
    } restore{ctx, ctx.prompt_encoding, ctx.hidden_states_only};
    ctx.prompt_encoding = true;
    ctx.hidden_states_only = true;
    // An empty span runs no pass and succeeds. After a failure, the chunks before it have already
    // gone through the model.
    for (std::size_t start = 0; start < copy.size(); start += kEncodeChunk) {
        const std::size_t n = std::min(kEncodeChunk, copy.size() - start);
        const std::vector<std::int32_t> ids(copy.begin() + static_cast<std::ptrdiff_t>(start),
                                            copy.begin() + static_cast<std::ptrdiff_t>(start + n));
        auto hidden = model_->forwardWith(ctx, mx::array(ids, {1, static_cast<int>(n)}));
        if (!hidden) return std::unexpected(hidden.error());
        // Arrays are lazy: without this evaluation the work of one chunk would pile up behind the
        // next. The output itself is not needed and is released before the clear, so that its
        // buffer can go too.
        auto done = mx::capture([&] { hidden->eval(); });
        if (!done) return done;
        *hidden = mx::array();
        clearCache();
    }
    return {};
}

// One decoder pass over the canvas (with the previous step's signal from
// the second step on) → float32 logits [1, L, V].
base::Result<mx::array> Runner::denoise(const mx::array& canvas, const std::optional<mx::array>& signal) {
    transformer::Transformer& m = *model_;
    const float eps = m.config.rms_norm_eps;
    auto embedded = m.embedding(canvas);
    if (!embedded) return embedded;
    mx::array x = *embedded;
    // The first step has no earlier prediction, so its embedding goes straight to the
    // normalization below. Later steps normalize the signal, pass it through the self-conditioning
    // MLP and add it to the embedding.
    if (signal) {
        const transformer::SelfConditioning& sc = m.self_conditioning;
        trace("sc sig", *signal);
        auto normed = mx::capture([&] { return mx::fast::rms_norm(*signal, sc.pre_norm, eps); });
        if (!normed) return normed;
        trace("sc normed", *normed);
        auto projected = transformer::moeDenseMlp(m, *normed, transformer::MoeDenseMlp{sc.gate, sc.up, sc.down, {}});
        if (!projected) return projected;
        trace("sc signal", *projected);
        auto sum = mx::capture([&] { return mx::add(x, *projected); });
        if (!sum) return sum;
        x = *sum;
    }
    auto input = mx::capture([&] { return mx::fast::rms_norm(x, m.unit_norm, eps); });
    if (!input) return input;
    x = *input;
    if (signal) trace("sc out", x);
    trace("embed+sc", x);

    // The canvas sits right behind the encoded tokens. All layers get this one offset, so they
    // agree on its positions.
    const std::uint64_t offset = ctx_->cache->offset;
    auto dtypes = mlx_helpers::DtypeTrace::begin("diffusion-decoder", x);
    const std::vector<transformer::MoeLayer>& layers = m.moe->layers;
    for (std::uint32_t j = 0; j < layers.size(); ++j) {
        const transformer::MoeLayer& layer = layers[j];
        auto h = mx::capture([&] { return mx::fast::rms_norm(x, layer.input_norm, eps); });
        if (!h) return h;
        auto a = transformer::diffusionDecoderAttn(m, *ctx_, *h, layer.attn, j, offset);
        if (!a) return a;
        if (j == 0) {
            trace("layer0 normed", *h);
            trace("layer0 attn_out", *a);
        }
        // The tail takes x as it was before the normalization, together with the attention output;
        // h feeds the attention only.
        auto out = transformer::gemma4MoeLayerTail(m, x, *a, layer, false);
        if (!out) return out;
        x = *out;
        if (j == 0 || j == 1 || j == 5 || j == 29) trace("after layer " + std::to_string(j), x);
        dtypes.layer(x, j);
    }
    dtypes.end(x);
    return canvasLogits(m, x);
}

// What one refining step leaves: the entropy per position and the kept ones.
struct Runner::Refined {
    mx::array entropy, accepted;
};

// Steps 1 .. R − 1 of a canvas: candidates (drawn, or the prediction when
// greedy) replace the kept positions, fresh random tokens the others.
base::Result<Runner::Refined> Runner::refine(mx::array& canvas, const mx::array& scaled, const mx::array& prediction,
                                             int V) {
    const float T = settings_.temperature;
    return mx::capture([&] {
        mx::array candidates = prediction;
        if (T >= kMinTemperature) {
            // The logits already carry the step's tau, and T divides on top: tau 0.8 with T 0.5
            // acts like 0.4. The entropy below leaves T out, so the request's temperature does not
            // change which positions are kept.
            const mx::array drawn = T == 1.0f ? scaled : mx::divide(scaled, mx::array(T));
            candidates = mx::astype(mx::random::categorical(drawn, -1, nextKey()), mx::int32);
        }
        mx::array entropy = rowEntropy(scaled);
        mx::array accepted = acceptMask(entropy, model_->config.entropy_bound);
        // This draw comes after the candidate draw; swapping them would hand each the other's key
        // and change seeded replies. Kept positions are not pinned: the next step judges the whole
        // canvas again.
        canvas = mx::where(accepted, candidates, randomCanvas(canvas.shape(1), V, nextKey()));
        // Cuts the lazy graph here, so that it does not grow from step to step.
        canvas.eval();
        return Refined{entropy, accepted};
    });
}

// The expected embedding of each position under the scaled logits, times
// the model's embedding scale.
base::Result<mx::array> Runner::selfConditioningSignal(const mx::array& scaled) const {
    return mx::capture([&] {
        // The softmax runs in float32 and only its result is narrowed to the table's dtype. [1, L,
        // V] times [V, hidden] then gives one mixed embedding per position.
        mx::array probs = mx::astype(mx::softmax(scaled, -1, true), table_.dtype());
        mx::array s = mx::matmul(probs, table_);
        if (model_->embed_scale.valid()) s = mx::multiply(s, model_->embed_scale);
        s.eval();
        return s;
    });
}

// Denoises a canvas of L positions over the model's steps: the arg-max
// prediction of the step it ends with, and the steps spent.
base::Result<std::pair<mx::array, std::uint32_t>> Runner::denoiseCanvas(int L, int V) {
    // R is at least 1 here, because nextCanvas rejects 0. The countdown relies on that: t is
    // unsigned and the loop ends at t == 1.
    const model::ModelConfig& c = model_->config;
    const std::uint32_t R = c.max_denoising_steps;
    // A threshold of 0 counts as 1, so stopping early takes at least one repeated prediction.
    const std::size_t S = std::max<std::uint32_t>(c.stability_threshold, 1);
    auto first = mx::capture([&] { return randomCanvas(L, V, nextKey()); });
    if (!first) return std::unexpected(first.error());
    mx::array canvas = *first;
    std::deque<mx::array> window;
    std::optional<mx::array> signal;
    std::uint32_t spent = 0;
    for (std::uint32_t t = R;; --t) {
        // A cancel takes effect between steps; a pass already under way is finished first.
        if (settings_.cancel && settings_.cancel->load(std::memory_order_acquire))
            return base::fail(base::errors::kCancelled, "the request was cancelled between denoising steps");
        if (!model_->moe) return base::fail("DiffusionRequiresMoeLayers", "the canvas decoder runs mixture-of-experts layers");
        if (!model_->self_conditioning.present || !model_->unit_norm.valid())
            return base::fail("DiffusionWeightsMissing", "the model has no self-conditioning weights");
        auto logits = denoise(canvas, signal);
        if (!logits) return std::unexpected(logits.error());
        // The logit temperature falls from t_max in the first step towards t_min.
        const float tau = c.t_min + (static_cast<float>(t) / static_cast<float>(R)) * (c.t_max - c.t_min);
        // With t_min 0.4, t_max 0.8 and R = 4, tau runs 0.8, 0.7, 0.6, 0.5. It stops short of
        // t_min because t ends at 1, not 0.
        auto scaled = mx::capture([&] { return mx::divide(*logits, mx::array(tau)); });
        if (!scaled) return std::unexpected(scaled.error());
        auto prediction = mx::capture([&] { return argmaxTokens(*scaled); });
        if (!prediction) return std::unexpected(prediction.error());
        // The last step needs only its prediction, since refining would prepare a pass that does
        // not follow. spent is still R − 1 at this point, hence R.
        if (t == 1) return std::pair{*prediction, R};

        auto refined = refine(canvas, *scaled, *prediction, V);
        if (!refined) return std::unexpected(refined.error());
        auto mean_entropy = meanScalar(refined->entropy);
        if (!mean_entropy) return std::unexpected(mean_entropy.error());
        if (tracing() && base::logging::enabled(base::logging::Level::info)) {
            auto kept = meanScalar(refined->accepted);
            if (!kept) return std::unexpected(kept.error());
            base::logging::info("[diffusion-trace] step={} mean_ent={:.4f} accepted={:.0f}", R + 1 - t, *mean_entropy,
                                *kept * static_cast<float>(L));
        }
        ++spent;
        // Has to run before the push below, or the prediction would be compared with itself.
        auto stable = mx::capture([&] { return stableOver(window, S, *prediction); });
        if (!stable) return std::unexpected(stable.error());
        window.push_back(*prediction);
        if (window.size() > S) window.pop_front();
        // Both conditions are needed: a prediction can repeat while the model is still unsure, and
        // a confident one can still be changing.
        if (*stable && *mean_entropy < c.confidence_threshold) return std::pair{*prediction, spent};
        auto next_signal = selfConditioningSignal(*scaled);
        if (!next_signal) return std::unexpected(next_signal.error());
        signal = *next_signal;
    }
}

base::Result<std::optional<Canvas>> Runner::nextCanvas() {
    // Returns ahead of the guard below, so a used-up budget clears nothing and leaves the counters
    // alone.
    if (generated >= settings_.budget) return std::optional<Canvas>();
    // Every return from here on clears the buffer cache.
    struct ClearOnReturn {
        Runner& runner;
        ~ClearOnReturn() { runner.clearCache(); }
    } clear_on_return{*this};

    const model::ModelConfig& c = model_->config;
    if (c.max_denoising_steps == 0) return base::fail("InvalidConfig", "\"max_denoising_steps\" is 0");
    // The previous block enters the cache only now, before the new canvas reads the offset; the
    // exchange empties pending_ so that it is encoded once.
    if (!pending_.empty()) {
        const std::vector<std::uint32_t> block = std::exchange(pending_, {});
        if (auto ok = encodeTokens(block); !ok) return std::unexpected(ok.error());
    }
    // A full canvas when the budget allows, never fewer than min(C, 64) positions.
    const int C = c.canvas_length != 0 ? static_cast<int>(c.canvas_length) : kDefaultCanvas;
    const int remaining = static_cast<int>(std::min<std::uint32_t>(settings_.budget - generated, INT32_MAX));
    // With C = 256 and a budget of 300, the first canvas has 256 positions. The second has 64
    // although 44 tokens remain, so generated ends at 320, and cutting the surplus is left to the
    // caller.
    const int L = std::min(C, std::max(remaining, std::min(C, kMinCanvas)));
    // Random ids must index the embedding table.
    const int V = std::min(static_cast<int>(c.vocab_size), table_.shape(0));
    ++canvases;
    auto denoised = denoiseCanvas(L, V);
    if (!denoised) return std::unexpected(denoised.error());
    const auto& [prediction, spent] = *denoised;

    auto ids = mx::capture([&] {
        // The raw pointer below is read as L dense values, which needs a contiguous array that has
        // been evaluated.
        mx::array flat = mx::contiguous(mx::reshape(prediction, {-1}));
        flat.eval();
        const std::int32_t* data = flat.data<std::int32_t>();
        std::vector<std::uint32_t> out(static_cast<std::size_t>(L));
        for (int i = 0; i < L; ++i) out[i] = data[i] < 0 ? 0u : static_cast<std::uint32_t>(data[i]);
        return out;
    });
    if (!ids) return base::fail("DiffusionCommitReadFailed", ids.error().describe());
    Canvas result{std::move(*ids), spent};
    // Kept for the next call instead of being encoded now, so the last block of a reply costs no
    // forward pass.
    pending_ = result.tokens;
    generated += static_cast<std::uint32_t>(L);
    steps += spent;
    // head points into result.tokens, so it is used before result is moved out.
    const std::span<const std::uint32_t> head(result.tokens.data(),
                                              std::min<std::size_t>(result.tokens.size(), kCommittedHead));
    base::logging::debug("[diffusion] committed head: {}", listText(head));
    base::logging::info("[diffusion] canvas={} len={} steps={}/{} (tokens/forward={:.1f})", canvases, L, spent,
                        c.max_denoising_steps, static_cast<double>(L) / static_cast<double>(std::max<std::uint32_t>(spent, 1)));
    return std::optional<Canvas>(std::move(result));
}

}  // namespace diffusion
