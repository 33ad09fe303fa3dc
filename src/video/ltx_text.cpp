/*
 * Turns a prompt into the video and audio text contexts. ltxTokenizePadded makes a fixed window of
 * ids with the padding on the left; encodeTextLtx runs it through the Gemma text model, joins the
 * embedding and every layer's output into one feature vector per token, then projects and refines
 * that vector once per modality. connectorTransform relies on the left padding, because it takes
 * the real tokens from the end of the window. Sizes come from config.json or from tensor shapes,
 * with built-in values as the last resort. Inside composed computations a missing tensor travels
 * as an exception, and guarded turns it back into a Result.
 */
#include "video/ltx_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "models/mlx_helpers.h"
#include "models/model.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/feed_forward.h"
#include "transformer/transformer.h"

namespace ltx_video {
namespace {

// The largest finite bfloat16 value, the bound clipResidual clamps to.
constexpr float kBf16Max = 3.3895314e38f;
// Added to attention scores, where it makes a softmax weight vanish. It is finite on purpose: a
// padded row is masked in every column, and minus infinity throughout would turn its softmax into
// NaN.
constexpr float kMaskValue = -1e9f;
constexpr const char* kGemmaPrefix = "language_model.model.";
constexpr float kLocalTheta = 10000.0f, kGlobalTheta = 1000000.0f;
constexpr int kGlobalEvery = 6;  // layers 5, 11, 17, … use the global base

// Failure inside a composed computation: a missing tensor, named by its error.
struct Missing {
    base::Error error;
};

// Brings a config value into int range before any arithmetic: -5 becomes 0 and 2^40 becomes
// INT_MAX.
int clampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

// First dimension of the named tensor. A missing tensor, a scalar or a zero-length dimension gives
// the fallback, so a caller can tell absence apart by passing 0 or -1.
int rows(const weight_map::WeightMap& map, const std::string& name, int fallback) {
    const mx::array* t = map.find(name);
    return t != nullptr && t->ndim() >= 1 && t->shape(0) > 0 ? t->shape(0) : fallback;
}

int cols(const weight_map::WeightMap& map, const std::string& name, int fallback) {
    const mx::array* t = map.find(name);
    return t != nullptr && t->ndim() == 2 && t->shape(1) > 0 ? t->shape(1) : fallback;
}

std::optional<std::int64_t> intKey(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value past INT64_MAX would turn negative in the conversion below, so it
    // saturates. A float such as 8.0 is not an integer here and has already given none.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<std::int64_t>();
}

nlohmann::json jsonObjectAt(const std::string& path) {
    // An unreadable file, malformed JSON and a top level that is not an object all give an empty
    // object, which sends the geometry to its fallbacks and raises no error. The false argument
    // makes the parser return a discarded value instead of throwing.
    auto text = base::readFileLimited(path, 10 * 1024 * 1024);
    if (!text) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// A required tensor of the connector map.
const mx::array& need(const Component& connector, const std::string& key) {
    const mx::array* t = connector.find(key);
    // Thrown rather than returned so that tensor expressions can nest; a caller therefore has to
    // run under guarded.
    if (t == nullptr) throw Missing{{"MissingConnectorWeight", key}};
    return *t;
}

// x Wᵀ + b with the dense tensors under `prefix`; the bias is optional.
mx::array dense(const Component& connector, const std::string& prefix, const mx::array& x) {
    // Weights are stored as [outputs, inputs], hence the transpose.
    mx::array y = mx::matmul(x, mx::transpose(need(connector, prefix + ".weight"), {1, 0}));
    if (const mx::array* bias = connector.find(prefix + ".bias")) y = mx::add(y, *bias);
    return y;
}

std::string blockPrefix(std::string_view prefix, int block) {
    return std::string(prefix) + ".transformer_1d_blocks." + std::to_string(block);
}

std::string projectionName(std::string_view modality) {
    return "connector.text_embedding_projection." + std::string(modality) + "_aggregate_embed";
}

// The connector's cos and sin tables [1, H, T, hd/2] over T positions.
std::pair<mx::array, mx::array> connectorRope(int T, const ConnectorGeometry& g) {
    // The frequencies are spread over the whole width and only then dealt out to the heads, so
    // each head gets its own band. With width 4096 and 32 heads there are 2048 frequencies, 64 per
    // head, the lowest in head 0. This needs heads · headDim = width, or the reshape below fails.
    const int half = g.width / 2;
    std::vector<float> cosv(static_cast<std::size_t>(T) * half), sinv(cosv.size());
    for (int k = 0; k < half; ++k) {
        // The exponent runs from 0 to 1, so the frequencies grow geometrically from π/2 to 10000 ·
        // π/2. The test avoids 0/0 when there is a single frequency.
        const float exponent = half > 1 ? static_cast<float>(k) / static_cast<float>(half - 1) : 0.0f;
        const float freq = std::pow(10000.0f, exponent) * 1.5707964f;
        for (int t = 0; t < T; ++t) {
            // Positions are mapped from 0..4096 to -1..1: t = 0 gives -1, t = 1024 gives -0.5 and
            // t = 2048 gives 0. At the lowest frequency, t = 0 is thus an angle of -π/2.
            const float angle = (2.0f * static_cast<float>(t) / 4096.0f - 1.0f) * freq;
            cosv[static_cast<std::size_t>(t) * half + k] = std::cos(angle);
            sinv[static_cast<std::size_t>(t) * half + k] = std::sin(angle);
        }
    }
    auto table = [&](const std::vector<float>& values) {
        mx::array a(values, {1, T, g.heads, g.headDim / 2});
        // Heads move ahead of positions to line up with the queries and keys that applyRopeSplit
        // rotates.
        return mx::astype(mx::transpose(a, {0, 2, 1, 3}), mx::bfloat16);
    };
    return {table(cosv), table(sinv)};
}

// One connector block over x [1, T, D].
mx::array connectorBlock(const Component& c, const std::string& b, const mx::array& x, const mx::array& cos,
                         const mx::array& sin, const ConnectorGeometry& g) {
    const int T = x.shape(1), H = g.heads, hd = g.headDim;
    mx::array h = rmsAF(x, 1e-6f);
    // Queries and keys are normalised over the full width before the split into heads, so these
    // norm weights have D entries; the Gemma layers do it per head, after the split.
    mx::array q = mx::fast::rms_norm(dense(c, b + ".attn1.to_q", h), need(c, b + ".attn1.q_norm.weight"), 1e-5f);
    mx::array k = mx::fast::rms_norm(dense(c, b + ".attn1.to_k", h), need(c, b + ".attn1.k_norm.weight"), 1e-5f);
    mx::array v = dense(c, b + ".attn1.to_v", h);
    auto heads = [&](const mx::array& a) { return mx::transpose(mx::reshape(a, {1, T, H, hd}), {0, 2, 1, 3}); };
    q = applyRopeSplit(heads(q), cos, sin);
    k = applyRopeSplit(heads(k), cos, sin);
    // No mask is passed: connectorTransform has put registers where the padding was, so every
    // position may attend to every other.
    mx::array o = mx::fast::scaled_dot_product_attention(q, k, heads(v), 1.0f / std::sqrt(static_cast<float>(hd)));
    // One gate per head and token, between 0 and 2, computed from the same normalised input as the
    // queries. A logit of 0 gives 2 · 0.5 = 1 and leaves the head's output unchanged.
    mx::array gate = mx::multiply(mx::array(2.0f), mx::sigmoid(dense(c, b + ".attn1.to_gate_logits", h)));
    o = mx::multiply(o, mx::reshape(mx::transpose(gate, {0, 2, 1}), {1, H, T, 1}));
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, T, g.width});
    mx::array x1 = mx::add(x, dense(c, b + ".attn1.to_out.0", o));
    mx::array m = dense(c, b + ".ff.net.2", geluApprox(dense(c, b + ".ff.net.0.proj", rmsAF(x1, 1e-6f))));
    mx::array out = mx::add(x1, m);
    // Evaluating per block keeps the lazy graph, and the intermediates it holds, from growing over
    // all blocks.
    out.eval();
    return out;
}

// Turns a composed computation's failures into errors: a missing tensor by its own name, the rest MlxError.
template <class F>
auto guarded(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    try {
        // Missing is not derived from std::exception and has to pass through checked to reach the
        // handler below, which keeps the tensor's name in the error.
        return mlx_helpers::checked(std::forward<F>(fn));
    } catch (const Missing& missing) {
        return std::unexpected(missing.error);
    }
}

// ---- Gemma ----

// The gated MLP's activation, gelu(gate) · up, as one compiled kernel.
const transformer::ActivationSet& gegluActivation() {
    // A function-local static, so the kernel is compiled once, on first use, and shared by all
    // layers and calls.
    static const transformer::ActivationSet set{transformer::Activation::gelu_tanh, std::nullopt,
                                                transformer::compileGeglu()};
    return set;
}

mx::array orThrow(base::Result<mx::array> r) {
    // Lets a call that returns a Result sit inside a throwing computation; the error's text
    // survives as the exception's message.
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
}

// Every layer the geometry counts is there (a count past them is refused,
// naming the first missing block, before any layer runs) and its tensors
// have the shapes the geometry gives.
base::Result<void> checkGemmaShapes(const weight_map::WeightMap& w, const GemmaGeometry& g) {
    // Keys and values may have fewer heads than queries. With 8 heads, 4 key/value heads and
    // headDim 256, q_proj must give 2048 values and k_proj and v_proj 1024.
    const int q = g.heads * g.headDim, kv = g.kvHeads * g.headDim;
    for (int i = 0; i < g.layers; ++i) {
        const std::string p = kGemmaPrefix + std::string("layers.") + std::to_string(i) + ".";
        // Probed first so that a layer that is not there is reported as MissingGemmaWeight with
        // its name, not as a shape problem.
        if (auto first = gGet(w, p + "input_layernorm.weight"); !first) return std::unexpected(first.error());
        const std::pair<const char*, mx::Shape> norms[] = {
            {"input_layernorm.weight", {g.hidden}},           {"post_attention_layernorm.weight", {g.hidden}},
            {"pre_feedforward_layernorm.weight", {g.hidden}}, {"post_feedforward_layernorm.weight", {g.hidden}},
            {"self_attn.q_norm.weight", {g.headDim}},         {"self_attn.k_norm.weight", {g.headDim}},
        };
        for (const auto& [name, shape] : norms)
            if (auto fits = weight_map::checkShape(w, p + name, shape); !fits) return fits;
        const std::tuple<const char*, int, int> linears[] = {
            {"self_attn.q_proj", g.hidden, q},        {"self_attn.k_proj", g.hidden, kv},
            {"self_attn.v_proj", g.hidden, kv},       {"self_attn.o_proj", q, g.hidden},
            {"mlp.gate_proj", g.hidden, g.intermediate}, {"mlp.up_proj", g.hidden, g.intermediate},
            {"mlp.down_proj", g.intermediate, g.hidden},
        };
        for (const auto& [name, in, out] : linears)
            if (auto fits = weight_map::checkLinear(w, p + name, in, out); !fits) return fits;
    }
    return {};
}

base::Result<std::vector<mx::array>> builtInStates(const std::string& gemmaDir, std::span<const std::uint32_t> ids) {
    // The weights are loaded for this call and released before it returns. The result has g.layers
    // + 1 entries: the scaled embedding, then each layer's output.
    auto weights = model::loadWeightsOpt(gemmaDir, false);
    if (!weights) return std::unexpected(weights.error());
    const GemmaGeometry g = gemmaGeometry(gemmaDir, *weights);
    const int T = static_cast<int>(ids.size());
    auto mask = causalPadMask(ids);
    if (!mask) return std::unexpected(mask.error());
    if (auto fits = checkGemmaShapes(*weights, g); !fits) return std::unexpected(fits.error());
    const std::string embed = std::string(kGemmaPrefix) + "embed_tokens";
    auto table = gGet(*weights, embed + ".weight");
    // Each lookup runs only if the one before it succeeded, and otherwise passes its error along,
    // so testing the last result covers all three.
    auto scales = table ? gGet(*weights, embed + ".scales") : table;
    auto biases = scales ? gGet(*weights, embed + ".biases") : scales;
    if (!biases) return std::unexpected(biases.error());
    std::vector<mx::array> states;
    auto first = mlx_helpers::checked([&] {
        std::vector<std::int32_t> rowsOf(ids.begin(), ids.end());
        mx::array index(rowsOf, {T});
        // The embedding table is quantized; picking the rows first means that only T of them are
        // expanded, not the whole vocabulary.
        mx::array rowsQ = mx::take(*table, index, 0);
        mx::array rowsS = mx::take(*scales, index, 0), rowsB = mx::take(*biases, index, 0);
        mx::array e = mx::dequantize(rowsQ, rowsS, rowsB, g.groupSize, g.bits, "affine", mx::bfloat16);
        // Gemma scales its embeddings by the square root of the hidden size; at 3840 the factor is
        // about 61.97.
        e = mx::multiply(mx::reshape(e, {1, T, g.hidden}), mx::array(std::sqrt(static_cast<float>(g.hidden))));
        e.eval();
        return e;
    });
    if (!first) return std::unexpected(first.error());
    states.push_back(std::move(*first));
    for (int i = 0; i < g.layers; ++i) {
        const float theta = (i + 1) % kGlobalEvery == 0 ? kGlobalTheta : kLocalTheta;
        auto next = gLayer(theta, *weights, g, i, states.back(), *mask);
        if (!next) return std::unexpected(next.error());
        // Each layer is computed before the next is built on it, so no graph spans the whole
        // model.
        next->eval();
        states.push_back(std::move(*next));
    }
    // The states are already evaluated, so they no longer depend on the weights.
    weights->deinit();
    return states;
}

base::Result<std::vector<mx::array>> nativeStates(const std::string& gemmaDir, std::span<const std::uint32_t> ids) {
    auto config = model::parseConfig(gemmaDir);
    if (!config) return std::unexpected(config.error());
    auto weights = model::loadWeightsOpt(gemmaDir, false);
    if (!weights) return std::unexpected(weights.error());
    // The prefix has to be settled before init, which looks the tensors up by name.
    model::resolveWeightPrefix(*config, *weights);
    auto built = transformer::Transformer::init(*config, *weights);
    weights->deinit();
    if (!built) return std::unexpected(built.error());
    transformer::Transformer& model = *built;
    auto mask = causalPadMask(ids);
    if (!mask) return std::unexpected(mask.error());
    const int T = static_cast<int>(ids.size());
    std::vector<std::int32_t> values(ids.begin(), ids.end());
    const mx::array tokens(values, {1, T});
    auto embedded = model.embedding(tokens);
    if (!embedded) return std::unexpected(embedded.error());
    const int layers = static_cast<int>(model.config.num_hidden_layers);
    // Sized in full up front because the captures below hold pointers to its elements; growing the
    // vector later would leave them dangling.
    std::vector<mx::array> states(static_cast<std::size_t>(layers) + 1);
    states[0] = std::move(*embedded);
    transformer::ForwardCtx ctx;
    ctx.cache = &model.kv_cache;
    ctx.attn_mask = *mask;
    ctx.use_attn_mask = true;
    ctx.hidden_states_only = true;
    for (int i = 0; i < layers; ++i)
        ctx.layer_captures.push_back({static_cast<std::uint32_t>(i), &states[static_cast<std::size_t>(i) + 1]});
    auto out = model.forwardWith(ctx, tokens);
    if (!out) return std::unexpected(out.error());
    for (mx::array& state : states) {
        // An entry that the forward pass never filled is an error here, so a gap cannot reach the
        // feature vector.
        if (!state.valid()) return base::fail("GemmaCaptureUnavailable", "the text model captured no layer output");
        state.eval();
    }
    return states;
}

}  // namespace

base::Result<std::vector<mx::array>> gemmaStates(bool native, const std::string& gemmaDir,
                                                 std::span<const std::uint32_t> ids) {
    // Both routes give the same layout, the embedding state followed by one state per layer, which
    // aggregateStates counts on.
    return native ? nativeStates(gemmaDir, ids) : builtInStates(gemmaDir, ids);
}

// For each value config.json wins, then the shape of a tensor in layer 0, then the default in
// GemmaGeometry. The MLP width is the exception: it is taken from the tensor or the default only.
// Nothing is verified here; checkGemmaShapes compares the result with the weights.
GemmaGeometry gemmaGeometry(const std::string& gemmaDir, const weight_map::WeightMap& weights) {
    GemmaGeometry g;
    const nlohmann::json top = jsonObjectAt(gemmaDir + "/config.json");
    // A multimodal config nests the text model's values under text_config, while quantization is
    // read from the top level in both cases.
    const nlohmann::json& text = top.contains("text_config") && top["text_config"].is_object() ? top["text_config"] : top;
    const std::string layer0 = std::string(kGemmaPrefix) + "layers.0.";
    g.hidden = clampInt(intKey(text, "hidden_size").value_or(rows(weights, layer0 + "input_layernorm.weight", g.hidden)));
    g.headDim = clampInt(intKey(text, "head_dim").value_or(rows(weights, layer0 + "self_attn.q_norm.weight", g.headDim)));
    // Needs g.headDim, so it must run after that is set. Quantization packs only the columns, so
    // the row count is still the output width: 2048 rows with headDim 256 give 8 heads. A width
    // that does not divide evenly gives the fallback.
    auto headsOf = [&](const char* key, const char* proj, int fallback) {
        if (auto v = intKey(text, key)) return clampInt(*v);
        const int width = rows(weights, layer0 + proj, 0);
        return g.headDim > 0 && width > 0 && width % g.headDim == 0 ? width / g.headDim : fallback;
    };
    g.heads = headsOf("num_attention_heads", "self_attn.q_proj.weight", g.heads);
    g.kvHeads = headsOf("num_key_value_heads", "self_attn.k_proj.weight", g.kvHeads);
    g.intermediate = rows(weights, layer0 + "mlp.gate_proj.weight", g.intermediate);
    const int present = weight_map::numberedCount(weights, std::string(kGemmaPrefix) + "layers.");
    // A count in the config is taken even when fewer layers are present; checkGemmaShapes then
    // refuses it.
    g.layers = clampInt(intKey(text, "num_hidden_layers").value_or(present > 0 ? present : g.layers));
    const nlohmann::json& quant = top.contains("quantization") ? top["quantization"] : nlohmann::json::object();
    if (quant.is_object()) {
        g.bits = clampInt(intKey(quant, "bits").value_or(g.bits));
        g.groupSize = clampInt(intKey(quant, "group_size").value_or(g.groupSize));
    }
    const std::int64_t scalar = intKey(text, "query_pre_attn_scalar").value_or(g.headDim);
    // The attention scale is 1/√scalar, for example 256 gives 0.0625. Without the key, headDim
    // stands in; zero or a negative value keeps the default and avoids a division by zero.
    g.queryScale = scalar > 0 ? 1.0f / std::sqrt(static_cast<float>(scalar)) : g.queryScale;
    return g;
}

ConnectorGeometry connectorGeometry(const Component& connector, std::string_view prefix, std::string_view modality,
                                    const ConnectorGeometry& published) {
    // Starts from the published sizes and replaces each one the tensors can show, so a connector
    // of another size is described by its own shapes.
    ConnectorGeometry g = published;
    const std::string projection = projectionName(modality) + ".weight";
    g.width = rows(connector, projection, g.width);
    g.features = cols(connector, projection, g.features);
    const std::string registers = std::string(prefix) + ".learnable_registers";
    g.registers = rows(connector, registers, g.registers);
    // The gate has one output row per head, which makes the head count readable; headDim follows
    // from it, 4096 / 32 = 128, and stays as it was if the division leaves a remainder.
    g.heads = rows(connector, blockPrefix(prefix, 0) + ".attn1.to_gate_logits.weight", g.heads);
    if (g.heads > 0 && g.width % g.heads == 0) g.headDim = g.width / g.heads;
    const int blocks = weight_map::numberedCount(connector, std::string(prefix) + ".transformer_1d_blocks.");
    if (blocks > 0) g.blocks = blocks;
    return g;
}

// Stops at the first tensor that is absent or does not fit, the video connector before the audio
// one.
base::Result<void> checkConnectorShapes(const Component& c) {
    const std::pair<const char*, const char*> connectors[] = {{kVideoConnector, "video"}, {kAudioConnector, "audio"}};
    const ConnectorGeometry published[] = {{4096, 32, 128, 128, 8, 188160}, {2048, 32, 64, 128, 8, 188160}};
    for (int n = 0; n < 2; ++n) {
        const auto [prefix, modality] = connectors[n];
        // The expected sizes are derived from the connector itself, so this proves that its
        // tensors agree with one another, not that they have the published size.
        const ConnectorGeometry g = connectorGeometry(c, prefix, modality, published[n]);
        const int D = g.width;
        std::vector<std::pair<std::string, mx::Shape>> expected = {
            {projectionName(modality) + ".weight", {D, g.features}},
            {projectionName(modality) + ".bias", {D}},
            {std::string(prefix) + ".learnable_registers", {g.registers, D}},
        };
        for (int b = 0; b < g.blocks; ++b) {
            const std::string p = blockPrefix(prefix, b);
            for (const char* proj : {".attn1.to_q", ".attn1.to_k", ".attn1.to_v", ".attn1.to_out.0"}) {
                expected.push_back({p + proj + ".weight", {D, D}});
                expected.push_back({p + proj + ".bias", {D}});
            }
            expected.push_back({p + ".attn1.q_norm.weight", {D}});
            expected.push_back({p + ".attn1.k_norm.weight", {D}});
            expected.push_back({p + ".attn1.to_gate_logits.weight", {g.heads, D}});
            expected.push_back({p + ".attn1.to_gate_logits.bias", {g.heads}});
            // The feed-forward width is free and is read from the block's own tensor. When that is
            // absent, -1 matches no real shape and the check below reports it.
            const int inner = rows(c, p + ".ff.net.0.proj.weight", -1);
            expected.push_back({p + ".ff.net.0.proj.weight", {inner, D}});
            expected.push_back({p + ".ff.net.0.proj.bias", {inner}});
            expected.push_back({p + ".ff.net.2.weight", {D, inner}});
            expected.push_back({p + ".ff.net.2.bias", {D}});
        }
        for (const auto& [name, shape] : expected)
            if (auto fits = weight_map::checkShape(c, name, shape); !fits) return fits;
    }
    return {};
}

base::Result<mx::array> causalPadMask(std::span<const std::uint32_t> ids) {
    return mlx_helpers::checked([&] {
        const std::size_t T = ids.size();
        std::vector<float> table(T * T);
        // Row i is the attending token and column j the one it looks at. For ids [pad, a, b], row
        // 1 is [-1e9, 0, -1e9]: padding blocked, itself open, the later token blocked. A later
        // padding column collects both penalties, -2e9. The two leading dimensions of 1 broadcast
        // over batch and heads.
        for (std::size_t i = 0; i < T; ++i)
            for (std::size_t j = 0; j < T; ++j)
                table[i * T + j] = (j <= i ? 0.0f : kMaskValue) + (ids[j] != kPadId ? 0.0f : kMaskValue);
        const int n = static_cast<int>(T);
        mx::array mask = mx::astype(mx::array(table, {1, 1, n, n}), mx::bfloat16);
        mask.eval();
        return mask;
    });
}

mx::array clipResidual(const mx::array& a, const mx::array& b) {
    // Adds in float32 and clamps before narrowing, because a sum above the bfloat16 maximum would
    // become infinity in the cast and spoil every later layer. A sum that is already infinite in
    // float32 is pulled back to the bound as well.
    mx::array sum = mx::add(mx::astype(a, mx::float32), mx::astype(b, mx::float32));
    return mx::astype(mx::clip(sum, mx::array(-kBf16Max, mx::float32), mx::array(kBf16Max, mx::float32)),
                      mx::bfloat16);
}

mx::array geluApprox(const mx::array& x) {
    // The tanh form of GELU, 0.5x · (1 + tanh(√(2/π) · (x + 0.044715x³))). For x = 1 the inner
    // value is about 0.834 and the result about 0.841.
    const mx::array inner = mx::multiply(mx::array(0.7978846f), mx::add(x, mx::multiply(mx::array(0.044715f),
                                                                                          mx::power(x, mx::array(3.0f)))));
    return mx::multiply(mx::multiply(mx::array(0.5f), x), mx::add(mx::array(1.0f), mx::tanh(inner)));
}

mx::array rmsAF(const mx::array& x, float eps) {
    // RMS normalisation over the last axis with a weight of ones, which means no learned scale.
    return mx::fast::rms_norm(x, mx::ones({x.shape(-1)}, mx::float32), eps);
}

mx::array applyRopeSplit(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const mx::Shape& s = x.shape();
    // Channel i is paired with channel i + half, not with its neighbour: with 128 channels, 0
    // turns with 64. Each pair is rotated by its table angle, which keeps its length. cos and sin
    // must broadcast to [.., heads, T, half].
    const int half = s[3] / 2;
    const mx::array x1 = mx::slice(x, {0, 0, 0, 0}, {s[0], s[1], s[2], half});
    const mx::array x2 = mx::slice(x, {0, 0, 0, half}, {s[0], s[1], s[2], s[3]});
    return mx::concatenate({mx::subtract(mx::multiply(x1, cos), mx::multiply(x2, sin)),
                            mx::add(mx::multiply(x1, sin), mx::multiply(x2, cos))},
                           3);
}

base::Result<mx::array> gGet(const weight_map::WeightMap& weights, const std::string& key) {
    const mx::array* t = weights.find(key);
    if (t == nullptr) {
        base::logging::emit("[ltx-gemma] MISSING WEIGHT: {}", key);
        return base::fail("MissingGemmaWeight", key);
    }
    return *t;
}

mx::array gRms(const mx::array& x, const mx::array& w) {
    // Gemma stores the norm weight as an offset from 1, so a stored 0 means a scale of 1. Passing
    // w without the addition would wipe out such channels.
    return mx::fast::rms_norm(x, mx::add(mx::array(1.0f), w), 1e-6f);
}

base::Result<mx::array> gQLin(const weight_map::WeightMap& weights, const std::string& prefix, const mx::array& x,
                              const GemmaGeometry& g) {
    auto w = gGet(weights, prefix + ".weight");
    auto s = w ? gGet(weights, prefix + ".scales") : w;
    auto b = s ? gGet(weights, prefix + ".biases") : s;
    if (!b) return std::unexpected(b.error());
    // The biases are the offsets of the affine quantization, not an additive bias of the layer.
    // The true argument multiplies by the transposed weight, as dense does.
    return mlx_helpers::checked([&] { return mx::quantized_matmul(x, *w, *s, *b, true, g.groupSize, g.bits, "affine"); });
}

base::Result<mx::array> gLayer(float theta, const weight_map::WeightMap& weights, const GemmaGeometry& g, int layer,
                               const mx::array& x, const mx::array& mask) {
    const std::string p = std::string(kGemmaPrefix) + "layers." + std::to_string(layer) + ".";
    const int T = x.shape(1);
    // get and lin throw Missing so that the layer below reads as one expression; both are called
    // only inside guarded.
    auto get = [&](const std::string& suffix) {
        auto t = gGet(weights, p + suffix);
        if (!t) throw Missing{t.error()};
        return *t;
    };
    auto lin = [&](const std::string& suffix, const mx::array& in) {
        auto y = gQLin(weights, p + suffix, in, g);
        if (!y) throw Missing{y.error()};
        return *y;
    };
    // Looks up all tensors of the linear layers before any computation is built, so an incomplete
    // layer fails early. Weights are tested across all projections first, then scales, then
    // biases.
    for (const char* suffix : {".weight", ".scales", ".biases"})
        for (const char* proj : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                 "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
            if (auto t = gGet(weights, p + proj + suffix); !t) return std::unexpected(t.error());
    return guarded([&] {
        const mx::array h = gRms(x, get("input_layernorm.weight"));
        auto heads = [&](const mx::array& a, int n) {
            return mx::transpose(mx::reshape(a, {1, T, n, g.headDim}), {0, 2, 1, 3});
        };
        mx::array q = gRms(heads(lin("self_attn.q_proj", h), g.heads), get("self_attn.q_norm.weight"));
        mx::array k = gRms(heads(lin("self_attn.k_proj", h), g.kvHeads), get("self_attn.k_norm.weight"));
        const mx::array v = heads(lin("self_attn.v_proj", h), g.kvHeads);
        // Positions count from the start of the window, padding included, so the first real token
        // does not sit at position 0 when the prompt is short.
        q = mx::fast::rope(q, g.headDim, false, theta, 1.0f, 0);
        k = mx::fast::rope(k, g.headDim, false, theta, 1.0f, 0);
        // Uses the configured query scale, which need not equal 1/√headDim. With fewer key/value
        // heads than query heads, each of them serves a group of queries.
        mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, g.queryScale, "", mask);
        o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, T, g.heads * g.headDim});
        // The branch output is normalised again before it joins the residual, so each half of the
        // layer has a norm on both sides. The feed-forward half does the same.
        o = gRms(lin("self_attn.o_proj", o), get("post_attention_layernorm.weight"));
        const mx::array x1 = clipResidual(x, o);
        const mx::array m = gRms(x1, get("pre_feedforward_layernorm.weight"));
        const mx::array gated = orThrow(transformer::computeGeglu(gegluActivation(), lin("mlp.gate_proj", m),
                                                                   lin("mlp.up_proj", m)));
        const mx::array f = gRms(lin("mlp.down_proj", gated), get("post_feedforward_layernorm.weight"));
        return clipResidual(x1, f);
    });
}

base::Result<mx::array> aggregateStates(const std::vector<mx::array>& states, int features) {
    const int hidden = states.empty() ? 0 : states[0].shape(-1);
    // Compared in 64 bits so the product cannot overflow. For example, 49 states of 3840 give
    // 188160 features; a text model of another depth or width is refused here with its numbers,
    // before the projection fails on a shape.
    if (static_cast<std::int64_t>(hidden) * static_cast<std::int64_t>(states.size()) != features) {
        return base::fail("MlxError", "the text model gives " + std::to_string(states.size()) + " states of " +
                                          std::to_string(hidden) + "; the connector takes " +
                                          std::to_string(features) + " features");
    }
    return mlx_helpers::checked([&] {
        const int T = states[0].shape(1);
        mx::array stacked = mx::stack(states, 3);  // [1, T, hidden, L + 1]
        mx::array f32 = mx::astype(stacked, mx::float32);
        // The mean runs over the hidden axis, so every token is normalised separately in every
        // state, and a layer with large activations does not drown the others. The small constant
        // keeps an all-zero vector from dividing by zero.
        mx::array norm = mx::rsqrt(mx::add(mx::mean(mx::square(f32), std::vector<int>{2}, true), mx::array(1e-6f)));
        // The state index is the last axis, so the values of one hidden unit across all states end
        // up side by side: with 49 states, unit 2 of state 3 lands at 2 · 49 + 3 = 101. The
        // projection's columns follow this order.
        mx::array out = mx::reshape(mx::astype(mx::multiply(f32, norm), stacked.dtype()), {1, T, features});
        out.eval();
        return out;
    });
}

base::Result<mx::array> projOne(const Component& connector, const mx::array& features, std::string_view modality,
                                int hidden) {
    return guarded([&] {
        const std::string name = projectionName(modality);
        const int width = need(connector, name + ".weight").shape(0);
        // Rescales for the change of width: from 3840 to 4096 the factor is about 1.033, to 2048
        // about 0.730.
        const mx::array scaled =
            mx::multiply(features, mx::array(std::sqrt(static_cast<float>(width) / static_cast<float>(hidden))));
        // The value is unused; the call makes the bias mandatory, since dense would quietly go on
        // without it.
        need(connector, name + ".bias");
        mx::array y = dense(connector, name, scaled);
        y.eval();
        return y;
    });
}

base::Result<mx::array> connectorTransform(const Component& connector, const mx::array& projected,
                                           std::uint32_t realTokens, std::string_view prefix,
                                           const ConnectorGeometry& g) {
    return guarded([&] {
        const int T = projected.shape(1), D = g.width, c = static_cast<int>(realTokens);
        const mx::array& registers = need(connector, std::string(prefix) + ".learnable_registers");
        // The registers are repeated to fill the window, which works only if their count divides
        // T.
        if (g.registers <= 0 || T % g.registers != 0)
            throw std::invalid_argument(std::to_string(g.registers) + " registers do not divide " + std::to_string(T));
        const mx::array tiled = mx::tile(mx::reshape(mx::astype(registers, mx::bfloat16), {1, g.registers, D}),
                                         {1, T / g.registers, 1});
        const mx::array x0 = mx::astype(projected, mx::bfloat16);
        // Moves the c real tokens from the end to the front and fills the rest with registers,
        // each taken at its own position in the tiled table. With T = 256, c = 20 and 128
        // registers, tokens 236 to 255 go to 0 to 19, position 20 holds register 20 and position
        // 148 holds it again. Needs c ≤ T.
        mx::array x = mx::concatenate({mx::slice(x0, {0, T - c, 0}, {1, T, D}), mx::slice(tiled, {0, c, 0}, {1, T, D})}, 1);
        const auto [cos, sin] = connectorRope(T, g);
        for (int b = 0; b < g.blocks; ++b) x = connectorBlock(connector, blockPrefix(prefix, b), x, cos, sin, g);
        mx::array out = mx::astype(rmsAF(x, 1e-6f), mx::bfloat16);
        out.eval();
        return out;
    });
}

base::Result<TextContexts> encodeTextLtx(const Component& connector, bool native, const std::string& gemmaDir,
                                         std::span<const std::uint32_t> ids) {
    // These fallback sizes are repeated in checkConnectorShapes; the two have to stay in step, or
    // the check would describe a different connector from the one used here.
    const ConnectorGeometry video = connectorGeometry(connector, kVideoConnector, "video", {4096, 32, 128, 128, 8, 188160});
    const ConnectorGeometry audio = connectorGeometry(connector, kAudioConnector, "audio", {2048, 32, 64, 128, 8, 188160});
    base::Result<mx::array> features = base::fail("MlxError");
    int hidden = 0;
    {
        // The inner scope frees the per-layer states as soon as the features exist. clear_cache
        // can hand back only buffers that are no longer held, so it has to come after the scope
        // ends.
        auto states = gemmaStates(native, gemmaDir, ids);
        if (!states) return std::unexpected(states.error());
        hidden = (*states)[0].shape(-1);
        // One feature tensor serves both modalities, so the audio projection must take as many
        // features as the video one.
        features = aggregateStates(*states, video.features);
    }
    mx::clear_cache();
    if (!features) return std::unexpected(features.error());
    const auto real = static_cast<std::uint32_t>(std::count_if(ids.begin(), ids.end(), [](std::uint32_t id) {
        return id != kPadId;
    }));
    TextContexts out;
    // Each slot points into out, and video comes first. If either modality fails, the error is
    // returned and no partial result gets out.
    for (auto [geometry, prefix, modality, slot] :
         {std::tuple{&video, kVideoConnector, "video", &out.video}, std::tuple{&audio, kAudioConnector, "audio", &out.audio}}) {
        auto projected = projOne(connector, *features, modality, hidden);
        if (!projected) return std::unexpected(projected.error());
        auto context = connectorTransform(connector, *projected, real, prefix, *geometry);
        if (!context) return std::unexpected(context.error());
        *slot = std::move(*context);
    }
    return out;
}

}  // namespace ltx_video

namespace gen {

std::vector<std::uint32_t> ltxTokenizePadded(const tokenizer::Tokenizer& tokenizer, std::string_view prompt) {
    std::vector<std::uint32_t> encoded = tokenizer.encode(prompt);
    // The start token is added only when the tokenizer has not put it there, so it is never
    // doubled.
    if (encoded.empty() || encoded.front() != ltx_video::kBosId) encoded.insert(encoded.begin(), ltx_video::kBosId);
    // A prompt longer than the window keeps its last tokens; what falls off is its beginning, the
    // start token included.
    const std::size_t keep = std::min<std::size_t>(encoded.size(), ltx_video::kTextWindow);
    std::vector<std::uint32_t> window(ltx_video::kTextWindow, ltx_video::kPadId);
    // Copies to the end of a window prefilled with padding, which gives the left padding that
    // connectorTransform expects.
    std::copy(encoded.end() - static_cast<std::ptrdiff_t>(keep), encoded.end(), window.end() - static_cast<std::ptrdiff_t>(keep));
    return window;
}

}  // namespace gen
