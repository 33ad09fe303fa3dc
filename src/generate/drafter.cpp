/*
 * Turns an assistant checkpoint folder into a DrafterModel, ties it to a target, and supplies the
 * computations behind one drafted token. loadDrafter reads the configuration before the tensors,
 * because sizes from it decide how packed weights are unpacked. bind has to succeed before
 * layerForward can work, since it picks the target cache layers that the drafter reads. For one
 * token, the target's embedding is joined to a state vector and projected, passed through
 * layerForward layer by layer, normalized, and scored by headLogits. Fallible MLX work runs inside
 * mx::capture, which hands failures back as results.
 */
#include "generate/drafter.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "models/families.h"
#include "models/model.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/quant_params.h"
#include "transformer/transformer.h"

namespace drafter {
namespace {

using Json = nlohmann::json;

// 1 << 20 is 1,048,576 bytes; loadDrafter passes it to readFileLimited as the limit for
// config.json.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// An integer key kept as 32 bits; absent or of another type: `fallback`.
std::uint32_t intKey(const Json& object, const char* key, std::uint32_t fallback = 0) {
    // A value written as 8.0 is a float to the JSON library and gives the fallback. With the
    // default fallback, absent, mistyped and zero look alike, which lets readTextConfig reject all
    // three with one test against 0.
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return fallback;
    return static_cast<std::uint32_t>(found->get<std::int64_t>());
}

// A number key as f32; absent: `fallback`; present of another type: 0.
float numberKey(const Json& object, const char* key, float fallback) {
    // Integers count as numbers here, so 10000 and 10000.0 read the same. An explicit null is
    // present but not a number, so it gives 0 and not the fallback.
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    return found->is_number() ? found->get<float>() : 0.0f;
}

// Accepts JSON true and false alone; 1 or "true" yields the fallback.
bool boolKey(const Json& object, const char* key, bool fallback) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The pointer refers into the parsed tree, so it stays valid only while the root object lives and
// is unchanged. loadDrafter keeps that root alive across the whole of readConfig.
const Json* objectKey(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

base::Result<mx::array> plainWeight(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) {
        base::logging::err("[drafter] MISSING WEIGHT: {}", name);
        return base::fail("MissingDrafterWeight", name);
    }
    return *found;
}


// Fills d as it goes and stops at the first error, leaving d half filled; loadDrafter then drops
// the whole model.
base::Result<void> readTextConfig(const Json& text, DrafterModel& d) {
    // Presence is tested separately, because numberKey further down would turn a missing key into
    // an epsilon of 0 without an error.
    if (!text.contains("rms_norm_eps")) return base::fail("MissingRmsNormEps", "text_config has no rms_norm_eps");
    d.hiddenSize = static_cast<std::int32_t>(intKey(text, "hidden_size"));
    d.numLayers = intKey(text, "num_hidden_layers");
    d.numHeads = static_cast<std::int32_t>(intKey(text, "num_attention_heads"));
    d.headDim = intKey(text, "head_dim");
    d.vocabSize = intKey(text, "vocab_size");
    if (d.hiddenSize == 0 || d.numLayers == 0 || d.numHeads == 0 || d.headDim == 0 || d.vocabSize == 0)
        return base::fail("IncompleteTextConfig", "text_config lacks a size");
    // These three may be 0. A zero globalHeadDim means that full layers use headDim, as loadLayer
    // and loadDrafter both decide.
    d.globalHeadDim = intKey(text, "global_head_dim");
    d.intermediateSize = intKey(text, "intermediate_size");
    d.slidingWindow = intKey(text, "sliding_window");
    d.rmsNormEps = numberKey(text, "rms_norm_eps", 0.0f);

    const auto types = text.find("layer_types");
    if (types == text.end()) return base::fail("MissingLayerTypes", "text_config has no layer_types");
    if (!types->is_array()) return base::fail("InvalidLayerTypes", "layer_types is not an array");
    // loadLayer indexes layerKinds by layer number, so the lengths must agree: 4 layers with 3
    // entries would read past the end.
    if (types->size() != d.numLayers) {
        base::logging::err("[drafter] layer_types length {} != num_hidden_layers {}", types->size(), d.numLayers);
        return base::fail("LayerTypesLengthMismatch");
    }
    for (const Json& entry : *types) {
        if (!entry.is_string()) return base::fail("InvalidLayerTypeEntry", "a layer_types entry is not a string");
        const std::string kind = entry.get<std::string>();
        // loadLayer compares these codes with 1 and bind matches them against the target's layers,
        // so the numbers must stay in step there. An unknown kind is refused and not taken for
        // sliding.
        if (kind == "sliding_attention") d.layerKinds.push_back(0);
        else if (kind == "full_attention") d.layerKinds.push_back(1);
        else return base::fail("UnknownLayerType", kind);
    }
    // All of this is optional. Without these objects the thetas keep the struct's 10000 and full
    // layers use ordinary rotary positions.
    if (const Json* rope = objectKey(text, "rope_parameters")) {
        if (const Json* sliding = objectKey(*rope, "sliding_attention"))
            d.slidingRopeTheta = numberKey(*sliding, "rope_theta", 10000.0f);
        if (const Json* full = objectKey(*rope, "full_attention")) {
            d.fullRopeTheta = numberKey(*full, "rope_theta", 10000.0f);
            const auto type = full->find("rope_type");
            d.proportionalRope = type != full->end() && type->is_string() && type->get<std::string>() == "proportional";
            d.partialRotaryFactor = numberKey(*full, "partial_rotary_factor", 0.25f);
        }
    }
    return {};
}

// The model type is checked before anything is stored, so a foreign checkpoint fails with its own
// error and not with a missing size.
base::Result<void> readConfig(const Json& root, DrafterModel& d) {
    const auto type = root.find("model_type");
    const std::string word = type != root.end() && type->is_string() ? type->get<std::string>() : "";
    if (word != "gemma4_assistant" && word != "gemma4_unified_assistant") {
        base::logging::err("[drafter] unsupported drafter model_type='{}' (expected one of: gemma4_assistant, "
                           "gemma4_unified_assistant)",
                           word);
        return base::fail("UnsupportedDrafterArch", word);
    }
    d.backboneHiddenSize = static_cast<std::int32_t>(intKey(root, "backbone_hidden_size"));
    if (d.backboneHiddenSize == 0) return base::fail("MissingBackboneHiddenSize");
    d.numCentroids = intKey(root, "num_centroids");
    d.centroidTopK = intKey(root, "centroid_intermediate_top_k");
    // With both keys absent, headLogits scores against the embedding table.
    d.useOrderedEmbeddings = boolKey(root, "use_ordered_embeddings", false);
    d.tieWordEmbeddings = boolKey(root, "tie_word_embeddings", true);
    const Json* text = objectKey(root, "text_config");
    if (text == nullptr) return base::fail("MissingTextConfig");
    return readTextConfig(*text, d);
}

// Expects d.layers to be resized already and layerKinds to hold an entry for i.
base::Result<void> loadLayer(const weight_map::WeightMap& weights, DrafterModel& d, std::uint32_t i) {
    DrafterLayer& l = d.layers[i];
    l.isFull = d.layerKinds[i] == 1;
    // Full layers may have wider heads. With head_dim 256, global_head_dim 512 and 4 heads, a full
    // layer's attention width is 2048 and a sliding one's is 1024.
    l.headDim = l.isFull && d.globalHeadDim != 0 ? d.globalHeadDim : d.headDim;
    l.numHeads = d.numHeads;
    const std::string p = "model.layers." + std::to_string(i);
    const auto hidden = static_cast<std::uint32_t>(d.hiddenSize);
    const std::uint32_t attnWidth = static_cast<std::uint32_t>(d.numHeads) * l.headDim;
    struct Slot {
        const char* suffix;
        mx::array* out;
        std::uint32_t inWidth;  // 0: a plain tensor
    };
    // inWidth is the input size of each projection, which ownWeightDense needs to work out the
    // packing. The slots point into d.layers, so that vector must not be resized while the loop
    // runs.
    for (const Slot& s : {Slot{".input_layernorm.weight", &l.inputLayernorm, 0},
                          Slot{".post_attention_layernorm.weight", &l.postAttentionLayernorm, 0},
                          Slot{".pre_feedforward_layernorm.weight", &l.preFeedforwardLayernorm, 0},
                          Slot{".post_feedforward_layernorm.weight", &l.postFeedforwardLayernorm, 0},
                          Slot{".self_attn.q_proj.weight", &l.qProj, hidden},
                          Slot{".self_attn.q_norm.weight", &l.qNorm, 0},
                          Slot{".self_attn.o_proj.weight", &l.oProj, attnWidth},
                          Slot{".mlp.gate_proj.weight", &l.gateProj, hidden},
                          Slot{".mlp.up_proj.weight", &l.upProj, hidden},
                          Slot{".mlp.down_proj.weight", &l.downProj, d.intermediateSize},
                          Slot{".layer_scalar", &l.layerScalar, 0}}) {
        auto w = s.inWidth == 0 ? plainWeight(weights, p + s.suffix) : ownWeightDense(weights, p + s.suffix, s.inWidth);
        if (!w) return std::unexpected(w.error());
        *s.out = *w;
    }
    return {};
}

// The centroid-ordered head: cluster centroids and the tokens of each cluster.
base::Result<void> loadCentroidHead(const weight_map::WeightMap& weights, DrafterModel& d) {
    // The zero test comes first because the remainder would otherwise divide by zero. Clusters are
    // of equal size: a vocabulary of 262144 over 2048 centroids gives 128 tokens each.
    if (d.numCentroids == 0 || d.vocabSize % d.numCentroids != 0) {
        base::logging::err("[drafter] invalid centroid config: num_centroids={}, vocab_size={}", d.numCentroids,
                           d.vocabSize);
        return base::fail("InvalidCentroidConfig");
    }
    // A head that keeps no centroid, or more than there are, has no candidate set.
    if (d.centroidTopK == 0 || d.centroidTopK > d.numCentroids) {
        base::logging::err("[drafter] invalid centroid config: centroid_intermediate_top_k={}, num_centroids={}",
                           d.centroidTopK, d.numCentroids);
        return base::fail("InvalidCentroidConfig");
    }
    d.tokensPerCentroid = d.vocabSize / d.numCentroids;
    auto centroids = ownWeightDense(weights, "masked_embedding.centroids.weight", static_cast<std::uint32_t>(d.hiddenSize));
    if (!centroids) return std::unexpected(centroids.error());
    auto ordering = plainWeight(weights, "masked_embedding.token_ordering");
    if (!ordering) return std::unexpected(ordering.error());
    // The reshape fails unless the tensor holds exactly vocabSize entries, and capture turns that
    // failure into an error result. The int32 cast makes the entries usable as indices in
    // headLogits.
    auto shaped = mx::capture([&] {
        return mx::reshape(mx::astype(*ordering, mx::int32),
                           {static_cast<int>(d.numCentroids), static_cast<int>(d.tokensPerCentroid)});
    });
    if (!shaped) return std::unexpected(shaped.error());
    d.centroids = *centroids;
    d.tokenOrdering = *shaped;
    // Set after both tensors are stored, since headLogits and drafterArrays read them on the
    // strength of this flag.
    d.hasCentroidHead = true;
    return {};
}

// Gathers the model's arrays so that loadDrafter can evaluate them in one call. An array added to
// the model needs an entry here, or its work stays pending until first use. Optional arrays are
// listed under their flags, because otherwise they were never assigned.
std::vector<mx::array> drafterArrays(const DrafterModel& d) {
    std::vector<mx::array> out{d.embedTokens, d.finalNorm, d.preProjection, d.postProjection};
    for (const DrafterLayer& l : d.layers)
        for (const mx::array* a : {&l.inputLayernorm, &l.postAttentionLayernorm, &l.preFeedforwardLayernorm,
                                   &l.postFeedforwardLayernorm, &l.qProj, &l.qNorm, &l.oProj, &l.gateProj, &l.upProj,
                                   &l.downProj, &l.layerScalar})
            out.push_back(*a);
    if (d.hasCentroidHead) {
        out.push_back(d.centroids);
        out.push_back(d.tokenOrdering);
    }
    if (d.hasRopeFreqs) out.push_back(d.ropeFreqs);
    return out;
}

// Additive mask [1, 1, 1, L] over key positions first .. first + L - 1 for a
// query at `position`; none when every key is kept.
std::optional<mx::array> keyMask(std::uint64_t first, int length, std::uint32_t position, bool full,
                                 std::uint32_t window) {
    // The test for later keys comes first because the subtraction is unsigned and would wrap. With
    // window 4 and position 10, keys 7 to 10 are kept (10 - 7 = 3), while key 6 is masked because
    // 4 is not below 4.
    auto kept = [&](std::uint64_t key) {
        if (key > position) return false;
        return full || position - key < window;
    };
    // The kept keys form one unbroken range, so if both ends are kept, so is everything between.
    // This needs length to be at least 1; layerForward refuses an empty cache layer beforehand.
    if (kept(first) && kept(first + static_cast<std::uint64_t>(length) - 1)) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(length));
    // The mask is added to the attention scores: 0 changes nothing, and minus infinity becomes a
    // softmax weight of 0.
    for (int k = 0; k < length; ++k)
        values[static_cast<std::size_t>(k)] =
            kept(first + static_cast<std::uint64_t>(k)) ? 0.0f : -std::numeric_limits<float>::infinity();
    return mx::astype(mx::array(values, {1, 1, 1, length}), mx::bfloat16);
}

// The tanh approximation of GELU. For g = 1 the inner value is about 0.834, its tanh about 0.682,
// and the result about 0.841.
mx::array geluTanh(const mx::array& g) {
    const mx::array inner =
        mx::multiply(mx::array(0.7978845834732056f), mx::add(g, mx::multiply(mx::array(0.044715f), mx::power(g, mx::array(3.0f)))));
    return mx::multiply(mx::multiply(mx::array(0.5f), g), mx::add(mx::array(1.0f), mx::tanh(inner)));
}

}  // namespace

// w must have two axes. Rows of w are the outputs, so an embedding table [vocab, hidden] works
// directly as a projection to vocabulary scores, which headLogits uses.
mx::array project(const mx::array& x, const mx::array& w) { return mx::matmul(x, mx::swapaxes(w, 0, 1)); }

base::Result<mx::array> ownWeightDense(const weight_map::WeightMap& weights, const std::string& name,
                                       std::uint32_t inWidth) {
    constexpr std::string_view kWeight = ".weight";
    // The sibling tensors share the name without its suffix: "pre_projection.weight" leads to
    // "pre_projection.scales". If there are no scales, the tensor counts as dense and is returned
    // in its stored type.
    const std::string base = name.ends_with(kWeight) ? name.substr(0, name.size() - kWeight.size()) : "";
    const mx::array* scales = base.empty() ? nullptr : weights.find(base + ".scales");
    if (scales == nullptr) return plainWeight(weights, name);
    auto w = plainWeight(weights, name);
    if (!w) return w;
    if (scales->dtype() == mx::uint8) {
        base::logging::err("[drafter] non-affine quantized drafter checkpoint not supported ({})", name);
        return base::fail("UnsupportedDrafterQuant", name);
    }
    // A packed weight shows its row length in 32-bit words, so the real input width is needed to
    // recover the bits. For width 1024, 128 words per row mean 4 bits, and 16 scales per row mean
    // groups of 64.
    const auto params = transformer::affineParamsFromGeometry(*w, *scales, inWidth);
    if (!params) {
        base::logging::err("[drafter] unsupported quantized geometry for {} (in_dim={})", name, inWidth);
        return base::fail("UnsupportedDrafterQuant", name);
    }
    const mx::array* biases = weights.find(base + ".biases");
    return mx::capture([&] {
        return mx::dequantize(*w, *scales, biases ? std::optional<mx::array>(*biases) : std::nullopt,
                              static_cast<int>(params->group), static_cast<int>(params->bits), "affine", mx::bfloat16);
    });
}

base::Result<mx::array> proportionalRopeFreqs(std::uint32_t d, float factor, float theta) {
    // For d = 256 and factor 0.25, 64 dimensions rotate, which gives 32 periods. The exponent
    // still divides by the full d, so the periods are spaced as if the whole head rotated.
    const auto rotated = static_cast<std::uint32_t>(factor * static_cast<float>(d));
    std::vector<float> periods;
    for (std::uint32_t i = 0; i < rotated; i += 2)
        periods.push_back(std::pow(theta, static_cast<float>(i) / static_cast<float>(d)));
    // Rotation angles are position divided by period, so an infinite period gives angle 0. In the
    // example 96 entries are padded, for 128 in total. The comparison keeps the unsigned
    // subtraction from wrapping when the factor exceeds 1.
    const std::uint32_t pad = d > rotated ? (d - rotated) / 2 : 0;
    periods.insert(periods.end(), pad, std::numeric_limits<float>::infinity());
    return mx::capture([&] { return mx::array(periods, {static_cast<int>(periods.size())}); });
}

base::Result<std::unique_ptr<DrafterModel>> loadDrafter(const std::string& folder) {
    auto text = base::readFileLimited(folder + "/config.json", kMaxConfigBytes);
    if (!text) return std::unexpected(text.error());
    // The false argument turns off parse exceptions; bad syntax then shows up as a discarded
    // value, tested next.
    const Json root = Json::parse(*text, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", "the drafter's config.json is not valid JSON");
    if (!root.is_object()) return base::fail("SyntaxError", "the drafter's config.json is not an object");
    // The model is owned here until the end, so an early return on any failure frees whatever was
    // loaded so far.
    auto d = std::make_unique<DrafterModel>();
    if (auto ok = readConfig(root, *d); !ok) return std::unexpected(ok.error());

    auto weights = model::loadWeightsOpt(folder, false);
    if (!weights) return std::unexpected(weights.error());
    // One tensor is probed just for the log message. Whether a given weight is unpacked is decided
    // per tensor in ownWeightDense.
    if (weights->find("pre_projection.scales") != nullptr)
        base::logging::info("[drafter] quantized checkpoint \u2014 dequantizing to bf16");
    const auto hidden = static_cast<std::uint32_t>(d->hiddenSize);
    auto embed = ownWeightDense(*weights, "model.embed_tokens.weight", hidden);
    if (!embed) return std::unexpected(embed.error());
    d->embedTokens = *embed;
    auto norm = plainWeight(*weights, "model.norm.weight");
    if (!norm) return std::unexpected(norm.error());
    d->finalNorm = *norm;
    // The input is a token embedding beside a state vector, both of backbone width, hence twice
    // that width.
    auto pre = ownWeightDense(*weights, "pre_projection.weight", 2 * static_cast<std::uint32_t>(d->backboneHiddenSize));
    if (!pre) return std::unexpected(pre.error());
    d->preProjection = *pre;
    // Maps drafter width back to backbone width, so that its output can serve as the state half of
    // the next draft's input.
    auto post = ownWeightDense(*weights, "post_projection.weight", hidden);
    if (!post) return std::unexpected(post.error());
    d->postProjection = *post;
    // Sized once before the loop, because loadLayer writes through pointers into these elements.
    d->layers.resize(d->numLayers);
    for (std::uint32_t i = 0; i < d->numLayers; ++i)
        if (auto ok = loadLayer(*weights, *d, i); !ok) return std::unexpected(ok.error());
    if (d->useOrderedEmbeddings)
        if (auto ok = loadCentroidHead(*weights, *d); !ok) return std::unexpected(ok.error());
    if (d->proportionalRope) {
        // The head width must be chosen as loadLayer chooses it for full layers, because rope
        // needs exactly one period for each pair of head dimensions.
        auto freqs = proportionalRopeFreqs(d->globalHeadDim != 0 ? d->globalHeadDim : d->headDim,
                                           d->partialRotaryFactor, d->fullRopeTheta);
        if (!freqs) return std::unexpected(freqs.error());
        d->ropeFreqs = *freqs;
        d->hasRopeFreqs = true;
    }
    // MLX arrays are lazy, so without this the dequantization would run, and possibly fail, during
    // the first draft.
    if (auto ok = mx::capture([&] { mx::eval(drafterArrays(*d)); }); !ok) return std::unexpected(ok.error());
    base::logging::info("[drafter] loaded {} layers, vocab={}, hidden={} \u2192 backbone {}", d->numLayers, d->vocabSize,
                        d->hiddenSize, d->backboneHiddenSize);
    return d;
}

base::Result<void> DrafterModel::bind(transformer::Transformer& target) {
    const model::ModelConfig& t = target.config;
    // The target's embeddings and hidden states are fed straight into preProjection, so the widths
    // must be equal.
    if (static_cast<std::uint32_t>(backboneHiddenSize) != t.hidden_size) {
        base::logging::err("[drafter] config mismatch: backbone_hidden_size={}, target.hidden_size={}",
                           backboneHiddenSize, t.hidden_size);
        return base::fail("DrafterTargetMismatch", "backbone_hidden_size");
    }
    // Draft ids are embedded and verified by the target, so both models must number the same count
    // of tokens.
    if (vocabSize != t.vocab_size) {
        base::logging::err("[drafter] vocab_size mismatch: drafter={}, target={}", vocabSize, t.vocab_size);
        return base::fail("DrafterTargetMismatch", "vocab_size");
    }
    // Set before the dry run below, which reads it through embedTargetTokenArr.
    embedScale = t.scale_embeddings ? std::sqrt(static_cast<float>(t.hidden_size)) : 1.0f;
    // Cleared first so that binding again does not keep a layer found in an earlier target.
    hasFullTarget = hasSlidingTarget = false;
    // The layers that own a cache come first. With 35 layers and 20 shared, the loop covers 0 to
    // 14, and each match overwrites the previous one, so the last of each kind stays. The
    // comparison avoids unsigned wraparound.
    const std::uint32_t owning = t.num_hidden_layers > t.num_kv_shared_layers ? t.num_hidden_layers - t.num_kv_shared_layers : 0;
    for (std::uint32_t i = 0; i < owning; ++i) {
        if (transformer::layerIsGlobal(t, i)) {
            fullTargetLayer = i;
            hasFullTarget = true;
        } else {
            slidingTargetLayer = i;
            hasSlidingTarget = true;
        }
    }
    // A kind that the drafter does not use may be absent from the target.
    for (std::uint8_t kind : layerKinds) {
        if ((kind == 1 && hasFullTarget) || (kind == 0 && hasSlidingTarget)) continue;
        base::logging::err("[drafter] no target layer of type {} found (target has {} hidden layers, {} kv-shared)",
                           kind == 1 ? "full_attention" : "sliding_attention", t.num_hidden_layers,
                           t.num_kv_shared_layers);
        return base::fail("DrafterTargetMismatch", "layer kind");
    }
    // The dry run looks at shapes and not at values, so the token id and the zero state are
    // arbitrary.
    auto embedded = embedTargetTokenArr(*this, target, mx::array(std::vector<std::int32_t>{1}, {1}));
    if (!embedded) return std::unexpected(embedded.error());
    auto projected = mx::capture([&] {
        const mx::array zero = mx::zeros({1, 1, backboneHiddenSize}, mx::bfloat16);
        mx::array out = project(mx::concatenate({*embedded, zero}, -1), preProjection);
        // Forces the computation inside the capture, so that a failure is reported by bind and not
        // by the first round.
        out.eval();
        return out;
    });
    if (!projected) return std::unexpected(projected.error());
    if (projected->ndim() != 3 || projected->shape(-1) != hiddenSize) {
        // Reads 0 for an axis that does not exist, so the message can be built for an output of
        // any rank.
        const auto dim = [&](int i) { return i < static_cast<int>(projected->ndim()) ? projected->shape(i) : 0; };
        base::logging::err("[drafter] dry-run: pre_proj output shape unexpected (got [{}, {}, {}], expected [1, 1, {}])",
                           dim(0), dim(1), dim(2), hiddenSize);
        return base::fail("DrafterTargetMismatch", "pre_projection");
    }
    return {};
}

std::uint32_t recommendedBlockSize(const model::ModelConfig& target) {
    // Tested before depth, so a 60-layer target with experts still gets 4.
    if (!model::familyOf(target).depth_drafter_blocks || target.num_experts != 0) return 4;
    if (target.num_hidden_layers >= 56) return 8;
    if (target.num_hidden_layers <= 35) return 2;
    return 4;
}

base::Result<mx::array> embedTargetTokenArr(const DrafterModel& drafter, transformer::Transformer& target,
                                            const mx::array& token) {
    auto ids = mx::capture([&] { return mx::reshape(mx::astype(token, mx::int32), {1, 1}); });
    if (!ids) return ids;
    auto row = target.rawEmbedding(*ids);
    // Returns either the lookup's error or an unscaled row; a scale of 1 needs no multiplication.
    if (!row || drafter.embedScale == 1.0f) return row;
    // The scale is cast first, because an f32 factor would promote the product to f32. For a
    // hidden size of 2560 it is about 50.6, which bfloat16 rounds to 50.5.
    return mx::capture([&] { return mx::multiply(*row, mx::astype(mx::array(drafter.embedScale), mx::bfloat16)); });
}

base::Result<mx::array> layerForward(const DrafterModel& d, const DrafterLayer& layer, const mx::array& x,
                                     const kv::KVCache& targetCache, std::uint32_t position) {
    // The flag is needed because the stored index defaults to 0, which is also a real layer
    // number.
    const bool targetPresent = layer.isFull ? d.hasFullTarget : d.hasSlidingTarget;
    if (!targetPresent) return base::fail("DrafterTargetMismatch", "no target layer of the drafter layer's kind");
    const std::uint32_t source = layer.isFull ? d.fullTargetLayer : d.slidingTargetLayer;
    if (source >= targetCache.layers.size() || targetCache.layers[source].len == 0)
        return base::fail("TargetCacheUninitialized", "the target layer holds no keys yet");
    auto view = targetCache.denseView(source);
    if (!view) return std::unexpected(view.error());
    const int heads = layer.numHeads, width = static_cast<int>(layer.headDim);
    const float eps = d.rmsNormEps;
    return mx::capture([&] {
        // The query goes from [1, 1, heads * width] to [1, heads, 1, width], the layout that rope
        // and attention expect. qNorm has headDim entries, so it must be applied after the split
        // into heads.
        mx::array q = project(mx::fast::rms_norm(x, layer.inputLayernorm, eps), layer.qProj);
        q = mx::fast::rms_norm(mx::reshape(q, {1, 1, heads, width}), layer.qNorm, eps);
        q = mx::transpose(q, {0, 2, 1, 3});
        // MLX takes either a base or explicit periods, never both, hence the nullopt beside
        // ropeFreqs.
        if (layer.isFull && d.hasRopeFreqs) q = mx::fast::rope(q, width, false, std::nullopt, 1.0f, static_cast<int>(position), d.ropeFreqs);
        else q = mx::fast::rope(q, width, false, layer.isFull ? d.fullRopeTheta : d.slidingRopeTheta, 1.0f, static_cast<int>(position));

        // The view holds the layer's last keys: positions first .. len - 1.
        const int length = view->keys.shape(2);
        // If the target has cached 5000 positions and the view holds 1024, the first key is
        // position 3976.
        const std::uint64_t first = targetCache.layers[source].len - static_cast<std::uint64_t>(length);
        const std::optional<mx::array> mask = keyMask(first, length, position, layer.isFull, d.slidingWindow);
        // The scale is 1 and not the usual one over the square root of the width; the queries were
        // already normalized by qNorm.
        mx::array attn = mx::fast::scaled_dot_product_attention(q, view->keys, view->values, 1.0f, "", mask);
        attn = mx::reshape(mx::transpose(attn, {0, 2, 1, 3}), {1, 1, heads * width});
        // The branch output is normalized before it is added to x, and the feed-forward half below
        // does the same.
        const mx::array x1 =
            mx::add(x, mx::fast::rms_norm(project(attn, layer.oProj), layer.postAttentionLayernorm, eps));
        const mx::array h2 = mx::fast::rms_norm(x1, layer.preFeedforwardLayernorm, eps);
        const mx::array ff =
            project(mx::multiply(geluTanh(project(h2, layer.gateProj)), project(h2, layer.upProj)), layer.downProj);
        const mx::array x2 = mx::add(x1, mx::fast::rms_norm(ff, layer.postFeedforwardLayernorm, eps));
        return mx::multiply(x2, layer.layerScalar);
    });
}

base::Result<mx::array> headLogits(const DrafterModel& d, const mx::array& xn) {
    if (!d.hasCentroidHead) {
        // No separate output matrix is loaded, so an untied model without centroids has nothing to
        // score with.
        if (!d.tieWordEmbeddings) return base::fail("DrafterMissingLmHead", "an untied drafter without a centroid head");
        return mx::capture([&] { return project(xn, d.embedTokens); });
    }
    const int C = static_cast<int>(d.numCentroids), K = static_cast<int>(d.centroidTopK);
    const int H = d.hiddenSize, V = static_cast<int>(d.vocabSize);
    return mx::capture([&] {
        const mx::array scores = project(xn, d.centroids);  // [1, 1, C]
        // argpartition puts the K highest scores in the last K places, in no particular order.
        // With C = 8 and K = 2, the slice takes places 6 and 7.
        const mx::array best = mx::reshape(mx::slice(mx::argpartition(scores, C - K, -1), {0, 0, C - K}, {1, 1, C}), {K});
        // Each chosen centroid contributes its row of token ids, so N is K times
        // tokensPerCentroid: 32 centroids of 128 tokens give 4096 candidates.
        const mx::array ids = mx::reshape(mx::take(d.tokenOrdering, mx::astype(best, mx::int32), 0), {-1});
        const int N = ids.shape(0);
        const mx::array rows = mx::take(d.embedTokens, ids, 0);  // [N, H]
        const mx::array candidates = mx::reshape(project(mx::reshape(xn, {1, H}), rows), {1, 1, N});
        // If the worst candidate scores -3.5, tokens outside the set get -4.5. The value is
        // finite, so those tokens keep some probability when sampling.
        const mx::array fill = mx::astype(mx::subtract(mx::min(candidates), mx::array(1.0f)), mx::bfloat16);
        const mx::array base = mx::multiply(mx::ones({1, 1, V}, mx::bfloat16), fill);
        // Writes each candidate's score at its own token id over the filled row; both sides are
        // cast to bfloat16 so the types agree.
        return mx::put_along_axis(base, mx::reshape(ids, {1, 1, N}), mx::astype(candidates, mx::bfloat16), -1);
    });
}

}  // namespace drafter
