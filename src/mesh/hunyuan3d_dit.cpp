/*
 * Loads the shape transformer's weights into typed blocks, evaluates it once per call to
 * Dit::forward, and drives it through the flow-matching sampler. loadDit refuses unsupported
 * depths, checks the tensor shapes against the configuration, then lets loadFrom fill the
 * embedders, the blocks and the final layers in turn. The loader and the forward pass each work
 * out the middle block for themselves and must agree, because the forward pass dereferences the
 * skip layers that loadBlock creates only past the middle. Loading reports failures as results,
 * while the forward functions throw, so denoise wraps its array work in mx::capture. The model
 * sees float16 latents, but the sampler keeps its running state in float32.
 */
#include "mesh/hunyuan3d_dit.h"

#include <cmath>
#include <string>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/range_refusal.h"
#include "mesh/hunyuan3d.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace hunyuan3d {

namespace {

// Keeps the RMS normalisation of queries and keys in DitAttn::forward from dividing by zero when a
// head's vector is all zeros.
constexpr float kNormEps = 1e-6f;
// At this depth the middle block is 16, so the skip stack in Dit::forward holds at most 16
// entries.
constexpr std::uint32_t kMaxDepth = 33;

// Builds an owned string, since two string views cannot be added with + the way a std::string
// prefix can.
std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

// A norm vector: taken and converted to float32.
base::Result<void> takeNorm(const WeightSource& src, const std::string& name, mx::array& into) {
    auto taken = ownWeightAs(src, name, mx::float32);
    if (!taken) return std::unexpected(taken.error());
    into = std::move(*taken);
    return {};
}

// Splits [B, L, heads · headDim] into [B, L, heads, headDim]. The head axis stays third so that a
// norm over the last axis acts on each head separately; the caller swaps the axes afterwards for
// attention.
mx::array headsOf(const mx::array& x, int heads, int headDim) {
    return mx::reshape(x, {x.shape(0), x.shape(1), heads, headDim});
}

// The inner width is not a configuration value: it is read from the experts' fc1 bias, [E, inner],
// and then serves as the input width of the experts' fc2 and the hidden width of the shared MLP.
// fc1 must therefore load first.
base::Result<MoeLayer> loadMoe(const WeightSource& src, const std::string& prefix, const Config& config) {
    MoeLayer moe;
    auto gate = ownWeight(src, prefix + "moe.gate.weight");
    if (!gate) return std::unexpected(gate.error());
    // The gate is stored as [E, H]; turning it to [H, E] lets moeForward multiply tokens [B, L, H]
    // by it directly and get [B, L, E]. The eval on the next line does this work once at load,
    // instead of leaving it pending in the graph of the first forward pass.
    moe.gate = mx::astype(mx::contiguous(mx::transpose(*gate, {1, 0})), mx::float16);
    moe.gate.eval();
    auto fc1 = ExpertLinear::load(src, prefix + "moe.experts.fc1", config.hidden);
    if (!fc1) return std::unexpected(fc1.error());
    const auto inner = static_cast<std::uint32_t>(fc1->bias.shape(1));
    auto fc2 = ExpertLinear::load(src, prefix + "moe.experts.fc2", inner);
    if (!fc2) return std::unexpected(fc2.error());
    auto shared = Mlp::load(src, prefix + "moe.shared", config.hidden, inner);
    if (!shared) return std::unexpected(shared.error());
    moe.fc1 = std::move(*fc1);
    moe.fc2 = std::move(*fc2);
    moe.shared = std::move(*shared);
    moe.topK = config.moeTopK;
    return moe;
}

// The dense feed-forward: fc2 takes fc1's width when fc1's bias says it is not 4H.
base::Result<Mlp> loadDenseFfn(const WeightSource& src, const std::string& prefix, std::uint32_t hidden) {
    auto mlp = Mlp::load(src, prefix + "mlp", hidden, 4 * hidden);
    if (!mlp) return mlp;
    // Without a bias on fc1 the width 4H stands. With H = 1024 that is 4096; a bias of 3072
    // entries makes fc2 load again with 3072 as its input width, replacing the first one.
    if (mlp->fc1.bias) {
        const auto width = static_cast<std::uint32_t>(mlp->fc1.bias->shape(-1));
        if (width != 4 * hidden) {
            auto fc2 = MixedLinear::load(src, prefix + "mlp.fc2", width);
            if (!fc2) return std::unexpected(fc2.error());
            mlp->fc2 = std::move(*fc2);
        }
    }
    return mlp;
}

// Two independent choices depend on the index: the kind of feed-forward and whether a skip layer
// exists. With depth 21 and 6 MoE layers, middle is 10 and firstMoe is 15, so block 10 is dense
// without a skip, block 12 is dense with one, and block 15 has both experts and a skip. The first
// tensor that fails to load ends the block with its error.
base::Result<DitBlock> loadBlock(const WeightSource& src, const Config& config, std::uint32_t index) {
    const std::string prefix = layerKey("blocks.", index, ".");
    const std::uint32_t middle = (config.depth - 1) / 2;
    const std::uint32_t firstMoe = config.depth - config.numMoeLayers;  // wraps past the depth: no MoE block
    DitBlock block;
    for (auto [name, into] : {std::pair{"norm1.weight", &block.norm1Weight}, {"norm1.bias", &block.norm1Bias}}) {
        if (auto taken = takeNorm(src, prefix + name, *into); !taken) return std::unexpected(taken.error());
    }
    auto attn1 = DitAttn::load(src, prefix + "attn1", config.hidden, config.hidden);
    if (!attn1) return std::unexpected(attn1.error());
    block.attn1 = std::move(*attn1);
    for (auto [name, into] : {std::pair{"norm2.weight", &block.norm2Weight}, {"norm2.bias", &block.norm2Bias}}) {
        if (auto taken = takeNorm(src, prefix + name, *into); !taken) return std::unexpected(taken.error());
    }
    auto attn2 = DitAttn::load(src, prefix + "attn2", config.hidden, config.contextDim);
    if (!attn2) return std::unexpected(attn2.error());
    block.attn2 = std::move(*attn2);
    for (auto [name, into] : {std::pair{"norm3.weight", &block.norm3Weight}, {"norm3.bias", &block.norm3Bias}}) {
        if (auto taken = takeNorm(src, prefix + name, *into); !taken) return std::unexpected(taken.error());
    }
    if (index >= firstMoe) {
        auto moe = loadMoe(src, prefix, config);
        if (!moe) return std::unexpected(moe.error());
        block.ffn = std::move(*moe);
    } else {
        auto mlp = loadDenseFfn(src, prefix, config.hidden);
        if (!mlp) return std::unexpected(mlp.error());
        block.ffn = std::move(*mlp);
    }
    // Same condition as i > middle in Dit::forward, which reads block.skip without testing it. The
    // linear layer takes 2H because the stored output and the current state are joined along the
    // feature axis.
    if (index >= middle + 1) {
        DitSkip skip;
        auto linear = MixedLinear::load(src, prefix + "skip.linear", 2 * config.hidden);
        if (!linear) return std::unexpected(linear.error());
        skip.linear = std::move(*linear);
        if (auto taken = takeNorm(src, prefix + "skip.norm.weight", skip.normWeight); !taken)
            return std::unexpected(taken.error());
        if (auto taken = takeNorm(src, prefix + "skip.norm.bias", skip.normBias); !taken)
            return std::unexpected(taken.error());
        block.skip = std::move(skip);
    }
    return block;
}

// Every tensor the configuration gives a shape has it; a feed-forward
// block's inner width is its first layer's rows, the time MLP's likewise.
base::Result<void> checkDitShapes(const weight_map::WeightMap& map, const Config& c) {
    ShapeChecks k(map);
    const std::uint32_t h = c.hidden;
    // A head count of 0 gives a width of 0 here instead of an integer division by zero;
    // Dit::forward guards its own division the same way.
    const int headDim = c.heads == 0 ? 0 : static_cast<int>(h / c.heads);
    k.linear("x_embedder", c.embedDim, h);
    const std::uint32_t time = k.rows("t_embedder.mlp1", h);
    k.linear("t_embedder.mlp1", h, time);
    k.linear("t_embedder.mlp2", time, h);
    const std::uint32_t middle = (c.depth - 1) / 2, firstMoe = c.depth - c.numMoeLayers;
    for (std::uint32_t i = 0; i < c.depth; ++i) {
        const std::string b = layerKey("blocks.", i, ".");
        for (const char* norm : {"norm1", "norm2", "norm3"}) k.norm(b + norm, h);
        for (auto [attention, keysIn] : {std::pair{"attn1", h}, {"attn2", c.contextDim}}) {
            const std::string a = b + attention;
            k.linear(a + ".q", h, h);
            k.linear(a + ".k", keysIn, h);
            k.linear(a + ".v", keysIn, h);
            k.linear(a + ".out", h, h);
            k.tensor(a + ".q_norm.weight", {headDim});
            k.tensor(a + ".k_norm.weight", {headDim});
        }
        // In a mixture-of-experts block the shared MLP supplies the inner width, as it has the
        // same fc1 and fc2 layout as a dense feed-forward.
        const std::string ffn = i >= firstMoe ? b + "moe.shared" : b + "mlp";
        const std::uint32_t inner = k.rows(ffn + ".fc1", 4 * h);
        k.linear(ffn + ".fc1", h, inner);
        k.linear(ffn + ".fc2", inner, h);
        if (i >= firstMoe) {
            // num_experts is compared with the tensors here; loadMoe itself takes the expert count
            // from whatever leading axis the tensors have.
            k.tensor(b + "moe.gate.weight", {static_cast<int>(c.numExperts), static_cast<int>(h)});
            k.tensor(b + "moe.experts.fc2.bias", {static_cast<int>(c.numExperts), static_cast<int>(h)});
        }
        if (i > middle) {
            k.linear(b + "skip.linear", 2 * h, h);
            k.norm(b + "skip.norm", h);
        }
    }
    k.norm("final.norm", h);
    k.linear("final.linear", h, c.embedDim);
    // The calls above return no error of their own: k collects the outcome, and it is read once at
    // the end.
    return k.status();
}

// Expects a configuration and weight map that loadDit has already checked. The configuration is
// copied into the result because Dit::forward needs its widths and head count, and denoise its
// latent dimensions.
base::Result<Dit> loadFrom(const WeightSource& src, const Config& config) {
    Dit dit;
    dit.config = config;
    auto x = MixedLinear::load(src, "x_embedder", config.embedDim);
    if (!x) return std::unexpected(x.error());
    dit.xEmbedder = std::move(*x);
    auto t1 = MixedLinear::load(src, "t_embedder.mlp1", config.hidden);
    if (!t1) return std::unexpected(t1.error());
    dit.timeMlp1 = std::move(*t1);
    // The time MLP's inner width is taken from the layer just loaded, so mlp1 has to come before
    // mlp2.
    auto t2 = MixedLinear::load(src, "t_embedder.mlp2", static_cast<std::uint32_t>(dit.timeMlp1.outFeatures()));
    if (!t2) return std::unexpected(t2.error());
    dit.timeMlp2 = std::move(*t2);
    dit.blocks.reserve(config.depth);
    for (std::uint32_t i = 0; i < config.depth; ++i) {
        auto block = loadBlock(src, config, i);
        if (!block) return std::unexpected(block.error());
        dit.blocks.push_back(std::move(*block));
    }
    if (auto taken = takeNorm(src, "final.norm.weight", dit.finalNormWeight); !taken)
        return std::unexpected(taken.error());
    if (auto taken = takeNorm(src, "final.norm.bias", dit.finalNormBias); !taken)
        return std::unexpected(taken.error());
    auto final = MixedLinear::load(src, "final.linear", config.hidden);
    if (!final) return std::unexpected(final.error());
    dit.finalLinear = std::move(*final);
    return dit;
}

// get_if yields null when the variant holds the other alternative, so the std::get below is
// reached only for a MoeLayer.
mx::array ffnForward(const std::variant<Mlp, MoeLayer>& ffn, const mx::array& x) {
    if (const auto* mlp = std::get_if<Mlp>(&ffn)) return mlp->forward(x);
    return moeForward(std::get<MoeLayer>(ffn), x);
}

}  // namespace

base::Result<DitAttn> DitAttn::load(const WeightSource& src, std::string_view prefix, std::uint32_t qIn,
                                    std::uint32_t kvIn) {
    DitAttn attn;
    // The names, input widths and destinations run in parallel and must keep the same order. Only
    // k and v take kvIn, which is what lets cross-attention read context tokens of a different
    // width from H.
    const std::pair<const char*, std::uint32_t> linears[] = {{".q", qIn}, {".k", kvIn}, {".v", kvIn}, {".out", qIn}};
    MixedLinear* into[] = {&attn.q, &attn.k, &attn.v, &attn.out};
    for (int i = 0; i < 4; ++i) {
        auto layer = MixedLinear::load(src, joined(prefix, linears[i].first), linears[i].second);
        if (!layer) return std::unexpected(layer.error());
        *into[i] = std::move(*layer);
    }
    if (auto taken = takeNorm(src, joined(prefix, ".q_norm.weight"), attn.qNorm); !taken)
        return std::unexpected(taken.error());
    if (auto taken = takeNorm(src, joined(prefix, ".k_norm.weight"), attn.kNorm); !taken)
        return std::unexpected(taken.error());
    return attn;
}

// Queries and keys are normalised while still [B, L, heads, headDim], then all three are
// transposed to [B, heads, L, headDim], the layout the attention call expects. The scale is 1 /
// √headDim, for example 0.125 for a head width of 64. No mask is passed, so each query attends to
// all of xkv.
mx::array DitAttn::forward(const mx::array& xq, const mx::array& xkv, int heads, int headDim) const {
    const mx::array qn = mx::fast::rms_norm(headsOf(q.forward(xq), heads, headDim), qNorm, kNormEps);
    const mx::array kn = mx::fast::rms_norm(headsOf(k.forward(xkv), heads, headDim), kNorm, kNormEps);
    const mx::array vh = headsOf(v.forward(xkv), heads, headDim);
    const mx::array o = mx::fast::scaled_dot_product_attention(
        mx::transpose(qn, {0, 2, 1, 3}), mx::transpose(kn, {0, 2, 1, 3}), mx::transpose(vh, {0, 2, 1, 3}),
        1.0f / std::sqrt(static_cast<float>(headDim)));
    return out.forward(mergeHeads(o));
}

base::Result<ExpertLinear> ExpertLinear::load(const WeightSource& src, std::string_view prefix,
                                              std::uint32_t inFeatures) {
    return guarded([&]() -> base::Result<ExpertLinear> {
        ExpertLinear layer;
        auto bias = ownWeightAs(src, joined(prefix, ".bias"), mx::float16);
        if (!bias) return std::unexpected(bias.error());
        layer.bias = std::move(*bias);
        // The permutation {0, 2, 1} swaps the last two axes of a dense [E, out, in] weight and
        // keeps the expert axis in front, giving the [E, in, out] that gather_mm multiplies by.
        if (auto taken = takeWeight(src, prefix, inFeatures, {0, 2, 1}, layer); !taken)
            return std::unexpected(taken.error());
        return layer;
    });
}

// Row i of x meets the matrix of expertIds[i]. The quantized weight stays [E, out, in], hence the
// transpose flag of true, and the final true promises sorted ids, so a caller must sort them
// first. The product [M, 1, out] is squeezed to [M, out]; with M = 1 the squeeze also drops the
// row axis, and adding the [1, out] bias rows brings it back by broadcasting.
mx::array ExpertLinear::gatherForward(const mx::array& x, const mx::array& expertIds) const {
    const mx::array y =
        quantized ? mx::gather_qmm(x, weight, *scales, *biases, std::nullopt, expertIds, true,
                                   static_cast<int>(groupSize), static_cast<int>(bits), "affine", true)
                  : mx::gather_mm(x, weight, std::nullopt, expertIds, false);
    return mx::add(mx::squeeze(y), mx::take(bias, expertIds, 0));
}

mx::array moeForward(const MoeLayer& moe, const mx::array& x) {
    const int batch = x.shape(0), length = x.shape(1), hidden = x.shape(2);
    const int k = static_cast<int>(moe.topK), tokens = batch * length;
    const mx::array x16 = mx::astype(x, mx::float16);
    // The last argument asks for a precise softmax, which computes in higher precision although
    // the input is float16.
    const mx::array p = mx::softmax(mx::matmul(x16, moe.gate), -1, true);
    // Negating p puts the k largest probabilities in the first k places, in no particular order
    // among themselves. That is enough, because w is gathered with the same idx and the results
    // are summed. topK must lie between 1 and the expert count.
    const mx::array idx = mx::slice(mx::argpartition(mx::negative(p), k - 1, -1), {0, 0, 0}, {batch, length, k});
    const mx::array w = mx::take_along_axis(mx::astype(p, mx::float32), idx, -1);

    // Pairs (token, expert) grouped by expert, and the way back.
    const mx::array flat = mx::reshape(idx, {tokens * k});
    // Pair number t · k + j stands for choice j of token t. With two tokens, k = 2 and choices [3,
    // 0] and [1, 3], flat is [3, 0, 1, 3], order [1, 2, 0, 3] and sorted [0, 1, 3, 3]. Dividing
    // order by k gives the tokens [0, 1, 0, 1], and inverse is [2, 0, 1, 3], which returns each
    // result to its pair's place.
    const mx::array order = mx::argsort(flat);
    const mx::array inverse = mx::argsort(order);
    const mx::array sorted = mx::take(flat, order, 0);
    // The divisor is uint32 like the indices, so the quotient stays an integer type that take
    // accepts as an index.
    const mx::array token = mx::floor_divide(order, mx::array(k, mx::uint32));
    const mx::array rows = mx::reshape(mx::take(mx::reshape(x16, {tokens, hidden}), token, 0), {tokens * k, 1, hidden});

    const mx::array h = geluErf(moe.fc1.gatherForward(rows, sorted));
    // fc1 returned [M, inner], so the unit axis is put back to give fc2 the [M, 1, in] rows it
    // needs. The order of rows has not changed, so the same sorted ids apply.
    const mx::array y = moe.fc2.gatherForward(mx::expand_dims(h, -2), sorted);
    const mx::array back = mx::reshape(mx::take(y, inverse, 0), {batch, length, k, hidden});
    const mx::array mixed = mx::sum(mx::multiply(back, mx::expand_dims(mx::astype(w, mx::float16), -1)), 2);
    return mx::add(mixed, moe.shared.forward(x16));
}

// For hidden = 4 the frequencies are 1 and 0.01, giving [sin t, sin 0.01t, cos t, cos 0.01t],
// which is [0, 0, 1, 1] at t = 0. A width below 2 makes half 0, and the loop that divides by it
// does not run.
std::vector<float> timestepVector(std::uint32_t hidden, float t) {
    std::vector<float> v(hidden, 0.0f);
    const std::uint32_t half = hidden / 2;
    for (std::uint32_t k = 0; k < half; ++k) {
        const double f = std::exp(-std::log(10000.0) * k / half);
        const double a = f * t;
        v[k] = static_cast<float>(std::sin(a));
        v[half + k] = static_cast<float>(std::cos(a));
    }
    return v;
}

mx::array Dit::forward(const mx::array& xx, float t, const mx::array& ctx) const {
    const int batch = xx.shape(0), hidden = static_cast<int>(config.hidden);
    const int heads = static_cast<int>(config.heads);
    const int headDim = heads == 0 ? 0 : hidden / heads;
    const std::vector<float> vector = timestepVector(config.hidden, t);
    mx::array temb = mx::reshape(timeMlp2.forward(geluErf(timeMlp1.forward(mx::array(vector.data(), {1, hidden})))),
                                 {1, 1, hidden});
    // One time applies to the whole batch, so its token is repeated per batch row to match the
    // latents before the two are joined along the sequence axis.
    if (batch != 1) temb = mx::concatenate(std::vector<mx::array>(static_cast<std::size_t>(batch), temb), 0);
    mx::array h = mx::concatenate({temb, xEmbedder.forward(xx)}, 1);

    // With 5 blocks middle is 2: blocks 0 and 1 push, block 3 pops the output of block 1 and block
    // 4 that of block 0, leaving the stack empty. With 4 blocks, block 3 would read an empty
    // stack, which is why loadDit refuses even depths.
    const std::size_t middle = (blocks.size() - 1) / 2;
    std::vector<mx::array> skips;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DitBlock& block = blocks[i];
        if (i > middle) {
            const mx::array s = skips.back();
            skips.pop_back();
            // The stored output comes first and the current state second; the linear layer's 2H
            // input columns are tied to that order.
            h = layerNorm(block.skip->linear.forward(mx::concatenate({s, h}, -1)), block.skip->normWeight,
                          block.skip->normBias);
        }
        const mx::array n1 = layerNorm(h, block.norm1Weight, block.norm1Bias);
        h = mx::add(h, block.attn1.forward(n1, n1, heads, headDim));
        h = mx::add(h, block.attn2.forward(layerNorm(h, block.norm2Weight, block.norm2Bias), ctx, heads, headDim));
        h = mx::add(h, ffnForward(block.ffn, layerNorm(h, block.norm3Weight, block.norm3Bias)));
        if (i < middle) skips.push_back(h);
    }
    h = layerNorm(h, finalNormWeight, finalNormBias);
    // Drops position 0, the time token, so N + 1 positions become the N latent tokens again.
    h = mx::slice(h, {0, 1, 0}, {batch, h.shape(1), hidden});
    return finalLinear.forward(h);
}

base::Result<Dit> loadDit(const Config& config, std::string_view dir) {
    // A depth of 0 counts as even and is refused too, so the depth − 1 used for the middle block
    // cannot wrap around.
    if (config.depth % 2 == 0 || config.depth > kMaxDepth) {
        base::logging::err("[hy3d] DiT depth {} is not supported: the skip chain needs an odd depth of at most {}",
                           config.depth, kMaxDepth);
        return base::fail("BadHy3dConfig", "depth " + std::to_string(config.depth));
    }
    auto map = loadFileWeights(dir, "dit.safetensors");
    if (!map) return std::unexpected(map.error());
    // Runs before any layer is built, so a mismatched file is refused without loading the
    // transformer.
    if (auto shaped = checkDitShapes(*map, config); !shaped) return std::unexpected(shaped.error());
    auto dit = guarded([&] { return loadFrom(WeightSource{*map}, config); });
    if (!dit) return dit;
    base::logging::info("[hy3d] DiT ready (depth {}, {} MoE blocks)", config.depth, config.numMoeLayers);
    return dit;
}

base::Result<mx::array> denoise(const Dit& dit, const mx::array& cond, std::uint32_t steps, std::uint64_t seed,
                                gen::ProgressHooks* hooks, float guidance) {
    if (steps < kMinSteps || steps > kMaxSteps)
        return base::fail("BadSteps", base::rangeRefusal("steps", kMinSteps, kMaxSteps, std::to_string(steps)));
    std::vector<float> times(std::size_t{steps} + 1, 1.0f);
    // With steps = 5 the table is 0, 0.25, 0.5, 0.75, 1, 1: the last entry keeps its initial 1, so
    // the final interval is 0 and four evaluations run. The minimum of 2 steps keeps the divisor
    // from being 0.
    for (std::uint32_t j = 0; j < steps; ++j) times[j] = static_cast<float>(j) / static_cast<float>(steps - 1);
    const int latents = static_cast<int>(dit.config.numLatents), channels = static_cast<int>(dit.config.embedDim);

    auto start = mx::capture([&] {
        const mx::array c16 = mx::astype(cond, mx::float16);
        // The explicit key makes the starting noise depend on the seed alone, not on the library's
        // global random state.
        return std::pair{mx::random::normal({1, latents, channels}, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                         mx::concatenate({c16, mx::zeros(c16.shape(), mx::float16)}, 0)};
    });
    if (!start) return std::unexpected(start.error());
    auto [x, ctx] = std::move(*start);
    const mx::array g(guidance, mx::float32);

    for (std::uint32_t j = 0; j < steps; ++j) {
        const float dt = times[j + 1] - times[j];
        // Skipped before the hooks are consulted, so the last progress told for 30 steps is 29 of
        // 30.
        if (dt == 0.0f) continue;
        if (hooks) {
            if (hooks->cancelled()) return base::fail(base::errors::kCancelled);
            hooks->progress("denoise", j + 1, steps);
        }
        auto stepped = mx::capture([&] {
            const mx::array x16 = mx::astype(x, mx::float16);
            const mx::array pred = dit.forward(mx::concatenate({x16, x16}, 0), times[j], ctx);
            const mx::array c = mx::astype(mx::slice(pred, {0, 0, 0}, {1, latents, channels}), mx::float32);
            const mx::array u = mx::astype(mx::slice(pred, {1, 0, 0}, {2, latents, channels}), mx::float32);
            // A guidance of 1 gives c and 0 gives u. With guidance 5, c = 0.3 and u = 0.1, the
            // result is 0.1 + 5 · 0.2 = 1.1, well past the conditional value.
            const mx::array v = mx::add(u, mx::multiply(g, mx::subtract(c, u)));
            mx::array next = mx::add(x, mx::multiply(v, mx::array(dt, mx::float32)));
            // Arrays are evaluated lazily, so without this the graph would grow across steps, the
            // cancel poll would run ahead of the real work, and a failure could surface outside
            // this capture.
            next.eval();
            return next;
        });
        if (!stepped) return std::unexpected(stepped.error());
        x = std::move(*stepped);
    }
    return x;
}

}  // namespace hunyuan3d
