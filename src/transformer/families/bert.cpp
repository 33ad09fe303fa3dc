// The BERT family's encoder (bert): binding its layers and its forward.
#include "transformer/bert_encoder.h"

#include <chrono>
#include <cmath>
#include <string>

#include "base/logger.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/feed_forward.h"
#include "transformer/weight_naming.h"

namespace transformer {
namespace {

// Binds a quantized BERT encoder's weights once at load and then runs whole token batches through
// it without a cache. Binding looks each tensor up by name, gives up at the first lookup that
// fails, and ends with one evaluation of everything it collected. The forward sums three embedding
// lookups, normalises them and feeds each layer the output of the one before. Linear projections
// go through project and table lookups through dequantTake, and both ask paramsOf for the tensor's
// group size, bits and mode. MLX calls are wrapped in mx::capture, so a failure comes back as a
// base::Result.
const char* modeName(std::uint8_t mode) {
    switch (mode) {
        case 1: return "nvfp4";
        case 2: return "mxfp4";
        case 3: return "mxfp8";
        default: return "affine";
    }
}

base::Result<mx::array> required(const weight_map::WeightMap& weights, const std::string& name) {
    return getWeightFmt(weights, "", name);
}

// Weight, scales and biases are all mandatory; the first one that cannot be bound ends the call
// with its error. withBias asks for the additive ".bias" of a linear layer, a different tensor
// from the quantization ".biases".
base::Result<Projection> bindQuantized(const weight_map::WeightMap& weights, const std::string& stem, bool withBias) {
    Projection p;
    // Each pair holds a pointer into p, so a found tensor is written straight to its field.
    for (auto [field, suffix] : {std::pair{&p.weight, ".weight"}, {&p.scales, ".scales"}, {&p.biases, ".biases"}}) {
        auto found = required(weights, stem + suffix);
        if (!found) return std::unexpected(found.error());
        *field = *found;
    }
    if (withBias) {
        auto bias = required(weights, stem + ".bias");
        if (!bias) return std::unexpected(bias.error());
        p.bias = *bias;
    }
    return p;
}

base::Result<LayerNormWeights> bindNorm(const weight_map::WeightMap& weights, const std::string& stem) {
    auto weight = required(weights, stem + ".weight");
    if (!weight) return std::unexpected(weight.error());
    auto bias = required(weights, stem + ".bias");
    if (!bias) return std::unexpected(bias.error());
    return LayerNormWeights{*weight, *bias};
}

// Layer 3 with stem "attention.self.query" looks for "encoder.layer.3.attention.self.query" plus
// each suffix. The final true makes the additive bias mandatory for layer projections, unlike the
// embedding tables.
base::Result<Projection> bindLayerLinear(const weight_map::WeightMap& weights, std::uint32_t layer,
                                         const std::string& stem) {
    return bindQuantized(weights, "encoder.layer." + std::to_string(layer) + "." + stem, true);
}

base::Result<LayerNormWeights> bindLayerNorm(const weight_map::WeightMap& weights, std::uint32_t layer,
                                             const std::string& stem) {
    return bindNorm(weights, "encoder.layer." + std::to_string(layer) + "." + stem);
}

// Unset arrays are skipped because only real arrays may reach mx::eval; the embedding tables, for
// instance, have no additive bias.
void collect(const Projection& p, std::vector<mx::array>& out) {
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases, &p.bias})
        if (a->valid()) out.push_back(*a);
}

// No validity test is needed here, since bindNorm succeeds only with both tensors.
void collect(const LayerNormWeights& n, std::vector<mx::array>& out) {
    out.push_back(n.weight);
    out.push_back(n.bias);
}

// inWidth is the last dimension of the input a weight multiplies. A table lookup has no such input
// and passes nullopt.
QuantParams paramsOf(BertEncoder& enc, const Projection& p, std::optional<std::uint32_t> inWidth) {
    return quantParamsFor(enc.quant_params, enc.config, p.weight, p.scales, inWidth);
}

// Rows of a quantized table, dequantized to bfloat16.
mx::array dequantTake(BertEncoder& enc, const Projection& table, const mx::array& indices) {
    const QuantParams qp = paramsOf(enc, table, std::nullopt);
    // Rows are picked before dequantizing, so only the requested rows are expanded, not the whole
    // table. Weight, scales and biases must be indexed alike, or rows would be decoded with
    // another row's scales.
    mx::array w = mx::take(table.weight, indices, 0);
    mx::array s = mx::take(table.scales, indices, 0);
    std::optional<mx::array> b;
    if (table.biases.valid()) b = mx::take(table.biases, indices, 0);
    return mx::dequantize(w, s, b, static_cast<int>(qp.group), static_cast<int>(qp.bits), modeName(qp.mode),
                          mx::bfloat16);
}

// Multiplies x by the transposed quantized weight (the true argument) without expanding it, then
// adds the additive bias if there is one.
base::Result<mx::array> project(BertEncoder& enc, const mx::array& x, const Projection& p) {
    const QuantParams qp = paramsOf(enc, p, static_cast<std::uint32_t>(x.shape(-1)));
    return mx::capture([&] {
        std::optional<mx::array> biases;
        if (p.biases.valid()) biases = p.biases;
        mx::array y = mx::quantized_matmul(x, p.weight, p.scales, biases, true, static_cast<int>(qp.group),
                                           static_cast<int>(qp.bits), modeName(qp.mode));
        return p.bias.valid() ? mx::add(y, p.bias) : y;
    });
}

}  // namespace

// The encoder is handed out only after all its tensors are bound and evaluated; an earlier error
// drops the half-filled one. It keeps its own copy of the config.
base::Result<std::shared_ptr<BertEncoder>> initBertEncoder(const model::ModelConfig& config,
                                                           const weight_map::WeightMap& weights) {
    auto enc = std::make_shared<BertEncoder>();
    enc->config = config;
    auto word = bindQuantized(weights, "embeddings.word_embeddings", false);
    if (!word) return std::unexpected(word.error());
    auto position = bindQuantized(weights, "embeddings.position_embeddings", false);
    if (!position) return std::unexpected(position.error());
    auto tokenType = bindQuantized(weights, "embeddings.token_type_embeddings", false);
    if (!tokenType) return std::unexpected(tokenType.error());
    auto norm = bindNorm(weights, "embeddings.LayerNorm");
    if (!norm) return std::unexpected(norm.error());
    enc->embeddings = {*word, *position, *tokenType, *norm};

    base::logging::info("Precomputing BERT layer weights...");
    enc->layers.reserve(config.num_hidden_layers);
    for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
        BertLayer layer;
        // The pointers aim at this iteration's local layer, which must therefore be filled before
        // it is moved into enc->layers.
        for (auto [field, stem] : {std::pair{&layer.query, "attention.self.query"},
                                   {&layer.key, "attention.self.key"},
                                   {&layer.value, "attention.self.value"},
                                   {&layer.attention_output, "attention.output.dense"},
                                   {&layer.intermediate, "intermediate.dense"},
                                   {&layer.output, "output.dense"}}) {
            auto p = bindLayerLinear(weights, i, stem);
            if (!p) return std::unexpected(p.error());
            *field = *p;
        }
        auto attnNorm = bindLayerNorm(weights, i, "attention.output.LayerNorm");
        if (!attnNorm) return std::unexpected(attnNorm.error());
        auto outNorm = bindLayerNorm(weights, i, "output.LayerNorm");
        if (!outNorm) return std::unexpected(outNorm.error());
        layer.attention_norm = *attnNorm;
        layer.output_norm = *outNorm;
        enc->layers.push_back(std::move(layer));
    }

    std::vector<mx::array> all;
    for (const Projection* p : {&enc->embeddings.word, &enc->embeddings.position, &enc->embeddings.token_type})
        collect(*p, all);
    collect(enc->embeddings.norm, all);
    for (const BertLayer& l : enc->layers) {
        for (const Projection* p : {&l.query, &l.key, &l.value, &l.attention_output, &l.intermediate, &l.output})
            collect(*p, all);
        collect(l.attention_norm, all);
        collect(l.output_norm, all);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // MLX arrays are lazy, so without this call the loading work, and any failure in it, would
    // fall on the first forward.
    if (auto ok = mx::capture([&] { mx::eval(all); }); !ok) return std::unexpected(ok.error());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    base::logging::info("Batch eval all weights: {}ms", ms);
    return enc;
}

base::Result<Transformer> initBertTransformer(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    auto encoder = initBertEncoder(config, weights);
    if (!encoder) return std::unexpected(encoder.error());
    Transformer model;
    model.config = config;
    model.bert = std::move(*encoder);
    return model;
}

// Takes tokens as [B, T] and returns the last layer's hidden states as [B, T, H], with no pooling.
// Positions 0 to T-1 index the position table directly, so T must stay within its rows.
// encoderMask is read only when useEncoderMask is set.
base::Result<mx::array> forwardBertWith(BertEncoder& enc, const mx::array& encoderMask, bool useEncoderMask,
                                        const mx::array& tokens) {
    const model::ModelConfig& cfg = enc.config;
    const int H = static_cast<int>(cfg.hidden_size), NH = static_cast<int>(cfg.num_attention_heads);
    // The max keeps a head count of zero from dividing by zero. With H = 768 and NH = 12, D is 64
    // and the attention scale below is 1/8.
    const int D = H / std::max(NH, 1);
    const float eps = cfg.layer_norm_eps;

    auto embedded = mx::capture([&] {
        const int B = tokens.shape(0), T = tokens.shape(1);
        // The ids are flattened to B*T for the lookup and the rows reshaped back. Positions and
        // token types are the same for each sequence, so they are looked up once as [1, T, H] and
        // broadcast over the batch.
        mx::array word = mx::reshape(dequantTake(enc, enc.embeddings.word, mx::flatten(tokens)), {B, T, H});
        mx::array pos = mx::reshape(dequantTake(enc, enc.embeddings.position, mx::arange(0, T, 1)), {1, T, H});
        // All tokens get type 0, so the input is treated as a single segment.
        mx::array type =
            mx::reshape(dequantTake(enc, enc.embeddings.token_type, mx::zeros({T}, mx::int32)), {1, T, H});
        return mx::fast::layer_norm(mx::add(mx::add(word, pos), type), enc.embeddings.norm.weight,
                                    enc.embeddings.norm.bias, eps);
    });
    if (!embedded) return embedded;
    mx::array x = *embedded;

    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    for (const BertLayer& layer : enc.layers) {
        // Projects the current x and splits it from [B, T, H] into [B, NH, T, D]. It reads x by
        // reference, so x must keep the layer's input until the query, key and value are made.
        auto heads = [&](const Projection& p) -> base::Result<mx::array> {
            auto y = project(enc, x, p);
            if (!y) return y;
            return mx::capture([&] {
                return mx::transpose(mx::reshape(*y, {x.shape(0), x.shape(1), NH, D}), {0, 2, 1, 3});
            });
        };
        auto q = heads(layer.query);
        if (!q) return q;
        auto k = heads(layer.key);
        if (!k) return k;
        auto v = heads(layer.value);
        if (!v) return v;
        auto attended = mx::capture([&] {
            // Without a mask every token attends to every other, later ones included; nothing here
            // is causal.
            mx::array a = useEncoderMask
                              ? mx::fast::scaled_dot_product_attention(*q, *k, *v, scale, "", encoderMask)
                              : mx::fast::scaled_dot_product_attention(*q, *k, *v, scale);
            return mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {x.shape(0), x.shape(1), H});
        });
        if (!attended) return attended;
        auto o = project(enc, *attended, layer.attention_output);
        if (!o) return o;
        // The residual is added first and the sum normalised afterwards (post-norm). The
        // feed-forward part and its own residual both start from this h1, not from x.
        auto h1 = mx::capture([&] {
            return mx::fast::layer_norm(mx::add(x, *o), layer.attention_norm.weight, layer.attention_norm.bias, eps);
        });
        if (!h1) return h1;
        auto up = project(enc, *h1, layer.intermediate);
        if (!up) return up;
        auto activated = geluUncompiled(*up);
        if (!activated) return activated;
        auto m = project(enc, *activated, layer.output);
        if (!m) return m;
        auto next = mx::capture([&] {
            return mx::fast::layer_norm(mx::add(*h1, *m), layer.output_norm.weight, layer.output_norm.bias, eps);
        });
        if (!next) return next;
        x = *next;
    }
    return x;
}

}  // namespace transformer
