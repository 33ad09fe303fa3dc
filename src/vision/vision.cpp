// Building a vision encoder: family detection, the tensors each family takes
// from the weight map, and the load-time log lines.
#include "vision/vision.h"

#include <string>
#include <string_view>

#include "base/error_names.h"
#include "base/logger.h"
#include "mx/ops.h"

namespace vision {
namespace {

// Callers treat a null result as an absent tensor.
const mx::array* getWeight(const weight_map::WeightMap& weights, std::string_view name) { return weights.find(name); }

// An absent tensor becomes an empty handle and is not logged. Later code tests valid() on it, for
// example to tell a quantized projection from a dense one.
mx::array optionalWeight(const weight_map::WeightMap& weights, std::string_view name) {
    const mx::array* a = getWeight(weights, name);
    return a ? *a : mx::array();
}

// Builds the error without logging, so that each caller chooses its own message and level.
base::Error missing(std::string_view name) { return base::Error{base::errors::kMissingVisionWeights, std::string(name)}; }

// A required top-level tensor of the encoder-free tower or the projector.
base::Result<mx::array> requiredWeight(const weight_map::WeightMap& weights, std::string_view name) {
    const mx::array* a = getWeight(weights, name);
    if (!a) {
        base::logging::err("MISSING WEIGHT: {}", name);
        return std::unexpected(missing(name));
    }
    return *a;
}

// Layer 3 with "mlp.up_proj.linear.weight" gives
// "vision_tower.encoder.layers.3.mlp.up_proj.linear.weight". The dot after the number is added
// here, so suffixes start without one.
std::string layerName(std::uint32_t layer, std::string_view suffix) {
    return "vision_tower.encoder.layers." + std::to_string(layer) + "." + std::string(suffix);
}

// Like requiredWeight, but for a tensor inside an encoder layer: the full name is built first, so
// both the log line and the error show which layer is incomplete.
base::Result<mx::array> getVisionWeight(const weight_map::WeightMap& weights, std::uint32_t layer,
                                        std::string_view suffix) {
    const std::string name = layerName(layer, suffix);
    const mx::array* a = getWeight(weights, name);
    if (!a) {
        base::logging::err("MISSING VISION WEIGHT: {}", name);
        return std::unexpected(missing(name));
    }
    return *a;
}

// With clipped set, the four range tensors are as mandatory as the weight, and one missing fails
// the load. Without it they are not looked up and their handles stay as default constructed.
base::Result<ClippedLinear> loadLinearWeight(const weight_map::WeightMap& weights, std::uint32_t layer,
                                             std::string_view stem, bool clipped) {
    ClippedLinear linear;
    linear.clipped = clipped;
    // Writes to out after the lookup has succeeded, so a failure leaves the handle untouched.
    auto part = [&](std::string_view suffix, mx::array& out) -> base::Result<void> {
        auto a = getVisionWeight(weights, layer, std::string(stem) + std::string(suffix));
        if (!a) return std::unexpected(a.error());
        out = *a;
        return {};
    };
    if (auto ok = part(".linear.weight", linear.weight); !ok) return std::unexpected(ok.error());
    if (!clipped) return linear;
    for (auto [suffix, out] : {std::pair{".input_min", &linear.input_min}, std::pair{".input_max", &linear.input_max},
                               std::pair{".output_min", &linear.output_min}, std::pair{".output_max", &linear.output_max}})
        if (auto ok = part(suffix, *out); !ok) return std::unexpected(ok.error());
    return linear;
}

// Loads one encoder layer and returns at the first missing tensor. The clipped flag is handed to
// all seven linears, so a layer is either wholly clipped or wholly plain.
base::Result<SiglipLayer> loadSiglipLayer(const weight_map::WeightMap& weights, std::uint32_t i, bool clipped) {
    SiglipLayer l;
    for (auto [suffix, out] : {std::pair{"input_layernorm.weight", &l.input_layernorm},
                               std::pair{"post_attention_layernorm.weight", &l.post_attention_layernorm},
                               std::pair{"pre_feedforward_layernorm.weight", &l.pre_feedforward_layernorm},
                               std::pair{"post_feedforward_layernorm.weight", &l.post_feedforward_layernorm}}) {
        auto a = getVisionWeight(weights, i, suffix);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    // Adapts the loader to the stem and pointer tables below, fixing the layer index and the
    // clipped flag.
    auto linear = [&](std::string_view stem, ClippedLinear& out) -> base::Result<void> {
        auto a = loadLinearWeight(weights, i, stem, clipped);
        if (!a) return std::unexpected(a.error());
        out = *a;
        return {};
    };
    for (auto [stem, out] : {std::pair{"self_attn.q_proj", &l.q_proj}, std::pair{"self_attn.k_proj", &l.k_proj},
                             std::pair{"self_attn.v_proj", &l.v_proj}, std::pair{"self_attn.o_proj", &l.o_proj}})
        if (auto ok = linear(stem, *out); !ok) return std::unexpected(ok.error());
    for (auto [suffix, out] : {std::pair{"self_attn.q_norm.weight", &l.q_norm}, std::pair{"self_attn.k_norm.weight", &l.k_norm}}) {
        auto a = getVisionWeight(weights, i, suffix);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    for (auto [stem, out] : {std::pair{"mlp.gate_proj", &l.gate_proj}, std::pair{"mlp.up_proj", &l.up_proj},
                             std::pair{"mlp.down_proj", &l.down_proj}})
        if (auto ok = linear(stem, *out); !ok) return std::unexpected(ok.error());
    return l;
}

// The first of two names present, or an empty handle.
mx::array eitherWeight(const weight_map::WeightMap& weights, std::string_view first, std::string_view second) {
    const mx::array* a = getWeight(weights, first);
    if (!a) a = getWeight(weights, second);
    return a ? *a : mx::array();
}

// Expects e.config and e.group_size to be set already, since the layer count, the clipped flag and
// the projector's bit width depend on them. On an error e is left partly filled, and init returns
// the error instead of e.
base::Result<void> buildSiglip(VisionEncoder& e, const weight_map::WeightMap& weights) {
    const model::ModelConfig& c = e.config;
    for (auto [name, out] : {std::pair{"vision_tower.patch_embedder.input_proj.weight", &e.patch_proj},
                             std::pair{"vision_tower.patch_embedder.position_embedding_table", &e.pos_table}}) {
        const mx::array* a = getWeight(weights, name);
        if (!a) {
            base::logging::warn("MISSING WEIGHT: {}", name);
            return std::unexpected(missing(name));
        }
        *out = *a;
    }
    e.layers.reserve(c.vision_num_layers);
    // Layers are appended in index order, so e.layers[i] holds the tensors named with number i.
    for (std::uint32_t i = 0; i < c.vision_num_layers; ++i) {
        auto layer = loadSiglipLayer(weights, i, c.use_clipped_linears);
        if (!layer) return std::unexpected(layer.error());
        e.layers.push_back(std::move(*layer));
    }
    e.projector = eitherWeight(weights, "embed_vision.embedding_projection.weight", "multi_modal_projector.weight");
    // An empty projector means that neither name was found; the log line and the error quote the
    // first of the two.
    if (!e.projector.valid()) {
        base::logging::err("MISSING WEIGHT: embed_vision.embedding_projection.weight");
        return std::unexpected(missing("embed_vision.embedding_projection.weight"));
    }
    // Both may stay empty for a dense projector.
    e.projector_scales = eitherWeight(weights, "embed_vision.embedding_projection.scales", "multi_modal_projector.scales");
    e.projector_biases = eitherWeight(weights, "embed_vision.embedding_projection.biases", "multi_modal_projector.biases");
    // Has to follow the projector and scales lookups, because the bit width is read from their
    // shapes.
    e.proj_bits = detectProjBits(e.projector, e.projector_scales, e.group_size);
    e.std_scale = optionalWeight(weights, "vision_tower.std_scale");
    e.std_bias = optionalWeight(weights, "vision_tower.std_bias");

    // Every tower weight is read in once, at load.
    std::vector<mx::array> all{e.patch_proj, e.pos_table, e.projector};
    // Optional tensors join the list only when present, as an empty handle has nothing to
    // evaluate.
    for (const mx::array* a : {&e.projector_scales, &e.projector_biases, &e.std_scale, &e.std_bias})
        if (a->valid()) all.push_back(*a);
    for (const SiglipLayer& l : e.layers)
        for (const mx::array* a :
             {&l.input_layernorm, &l.post_attention_layernorm, &l.pre_feedforward_layernorm,
              &l.post_feedforward_layernorm, &l.q_proj.weight, &l.k_proj.weight, &l.v_proj.weight, &l.o_proj.weight,
              &l.q_norm, &l.k_norm, &l.gate_proj.weight, &l.up_proj.weight, &l.down_proj.weight})
            all.push_back(*a);
    // MLX arrays are lazy, so without this the first image would pay for reading the weights.
    // Evaluating them in a single call inside a capture also turns a read failure into a load
    // error.
    if (auto ok = mx::capture([&] { mx::eval(all); }); !ok) return ok;

    base::logging::info("Vision encoder: {} layers, hidden={}, heads={}, pool\u2192{} tokens{}{}", c.vision_num_layers,
                  c.vision_hidden_size, c.vision_num_heads, c.vision_output_length,
                  c.use_clipped_linears ? ", clipped" : "", e.std_scale.valid() ? ", std" : "");
    return {};
}

// Fills the encoder-free variant, which has no transformer layers to load: a patch projection,
// norms, a position table and the projection into the text model. Quantization tensors and the
// audio projection are optional; absence of the other tensors ends the load with an error.
base::Result<void> buildUnified(VisionEncoder& e, const weight_map::WeightMap& weights) {
    auto dense = requiredWeight(weights, "vision_embedder.patch_dense.weight");
    if (!dense) return std::unexpected(dense.error());
    e.patch_dense = *dense;
    e.patch_dense_scales = optionalWeight(weights, "vision_embedder.patch_dense.scales");
    e.patch_dense_biases = optionalWeight(weights, "vision_embedder.patch_dense.biases");
    auto projection = requiredWeight(weights, "embed_vision.embedding_projection.weight");
    if (!projection) return std::unexpected(projection.error());
    e.embed_projection = *projection;
    e.embed_projection_scales = optionalWeight(weights, "embed_vision.embedding_projection.scales");
    e.embed_projection_biases = optionalWeight(weights, "embed_vision.embedding_projection.biases");
    e.audio_projection = optionalWeight(weights, "embed_audio.embedding_projection.weight");
    // Audio support is decided by the presence of this weight alone, not by a config flag.
    e.has_audio_projection = e.audio_projection.valid();
    e.audio_projection_scales = optionalWeight(weights, "embed_audio.embedding_projection.scales");
    e.audio_projection_biases = optionalWeight(weights, "embed_audio.embedding_projection.biases");
    // The embedder's norms, bias and position table are required too: a
    // checkpoint without one of them cannot embed an image.
    for (auto [name, out] : {std::pair{"vision_embedder.patch_ln1.weight", &e.patch_ln1_weight},
                             std::pair{"vision_embedder.patch_ln1.bias", &e.patch_ln1_bias},
                             std::pair{"vision_embedder.patch_dense.bias", &e.patch_dense_bias},
                             std::pair{"vision_embedder.patch_ln2.weight", &e.patch_ln2_weight},
                             std::pair{"vision_embedder.patch_ln2.bias", &e.patch_ln2_bias},
                             std::pair{"vision_embedder.pos_embedding", &e.pos_embedding},
                             std::pair{"vision_embedder.pos_norm.weight", &e.pos_norm_weight},
                             std::pair{"vision_embedder.pos_norm.bias", &e.pos_norm_bias}}) {
        auto a = requiredWeight(weights, name);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    // Run after the tensors are in place, as each width is derived from the shapes of a weight and
    // its scales. The three are computed separately, so one projection may use 4 bits and another
    // 8.
    e.patch_dense_bits = detectProjBits(e.patch_dense, e.patch_dense_scales, e.group_size);
    e.projection_bits = detectProjBits(e.embed_projection, e.embed_projection_scales, e.group_size);
    // Without an audio projection there are no shapes to read, so the value is 4, the same default
    // that detectProjBits returns for a dense weight.
    e.audio_projection_bits =
        e.has_audio_projection ? detectProjBits(e.audio_projection, e.audio_projection_scales, e.group_size) : 4;
    // A config value of 0 counts as unset and selects 48 pixels.
    e.patch_size = e.config.model_patch_size != 0 ? e.config.model_patch_size : 48;
    base::logging::info("Vision encoder: Gemma 4 12B unified (encoder-free), patch={}px, mm_embed_dim={}, posemb={}{}",
                  e.patch_size, e.config.mm_embed_dim, e.config.mm_posemb_size,
                  e.has_audio_projection ? ", +audio" : "");
    // Set last, once no step can fail any more.
    e.unified = true;
    return {};
}

}  // namespace

// The affine case breaks to the final return, which also covers a value outside the enumerators.
// With no default label, compilers can warn when a new mode is added but not handled here.
const char* quantModeName(model::QuantMode mode) {
    switch (mode) {
        case model::QuantMode::nvfp4: return "nvfp4";
        case model::QuantMode::mxfp4: return "mxfp4";
        case model::QuantMode::mxfp8: return "mxfp8";
        case model::QuantMode::affine: break;
    }
    return "affine";
}

// Recovers the bit width from shapes. Scales hold one column per group, so group_size * g is the
// unpacked input width, and c counts 32-bit words. For 1152 inputs in groups of 64, g is 18: 144
// words give 144 * 32 / 1152 = 4 bits, and 288 words give 8.
std::uint32_t detectProjBits(const mx::array& weight, const mx::array& scales, std::uint32_t group_size) {
    // A dense weight, or shapes too flat to carry groups, yields 4 as a default, so the result
    // does not tell whether a weight is quantized; that is shown by the scales handle.
    if (!scales.valid() || scales.ndim() <= 1) return 4;
    if (weight.ndim() < 2) return 4;
    const std::uint32_t c = static_cast<std::uint32_t>(weight.shape(-1));
    const std::uint32_t g = static_cast<std::uint32_t>(scales.shape(-1));
    const std::uint32_t denominator = group_size * g;
    // A group size of 0 gives 0 instead of dividing by zero.
    return denominator == 0 ? 0 : c * 32 / denominator;
}

// Sets the config copy and group size before choosing a family, because the build functions read
// them from e. The family flags are tested in order, so the first one set wins, and the Siglip
// layout is what remains when none is.
base::Result<VisionEncoder> VisionEncoder::init(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    VisionEncoder e;
    e.config = config;
    e.group_size = config.quant_group_size;
    // Constants in bfloat16 keep arithmetic with bfloat16 arrays from being promoted to float32.
    // They are evaluated now so that a failure is reported at load.
    auto scalars = mx::capture([&] {
        e.half = mx::astype(mx::array(0.5f), mx::bfloat16);
        e.one = mx::astype(mx::array(1.0f), mx::bfloat16);
        mx::eval({e.half, e.one});
    });
    if (!scalars) return std::unexpected(scalars.error());

    // Starts out as success. The two branches that build a separate tower return their own errors
    // and leave it unchanged, so the check at the end concerns the other two.
    base::Result<void> built;
    if (config.gemma4_unified) {
        built = buildUnified(e, weights);
    } else if (config.qwen_vision) {
        auto tower = qwen_vision::QwenVision::init(config, weights);
        if (!tower) return std::unexpected(tower.error());
        e.qwen = std::move(*tower);
    } else if (config.vedi_vision) {
        auto tower = vedi_vision::VediVision::init(config, weights);
        if (!tower) return std::unexpected(tower.error());
        e.vedi = std::move(*tower);
    } else {
        built = buildSiglip(e, weights);
    }
    if (!built) return std::unexpected(built.error());
    return e;
}

}  // namespace vision
