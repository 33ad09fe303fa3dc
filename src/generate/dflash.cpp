/*
 * Loads a block drafter from a model folder, ties it to a target transformer and computes the
 * context side of its attention. loadDflash picks the precision and passes through
 * loadDflashQuant, which reads and checks config.json before it opens the weights; buildDflash
 * then fills the model tensor by tensor through loadLinear and ownWeight. bind compares the
 * finished model with one target and may add a coarser output head for drafting. After that,
 * appendContext turns the target's captured hidden states into keys and values in a KV cache, and
 * blockMask says which of those positions a drafted block may see. Failures travel as base::Result
 * errors, and the first one ends the load.
 */
#include "generate/dflash.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logger.h"
#include "base/read_file.h"
#include "base/switches.h"
#include "generate/mtp.h"
#include "models/families.h"
#include "models/model.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/quant_params.h"
#include "transformer/quantized_products.h"
#include "transformer/transformer.h"

namespace dflash {
namespace {

using Json = nlohmann::json;

// 1 << 20 is 1048576 bytes, the limit readConfigFile passes on for config.json.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// Counts one byte beyond the longest accepted name: tensorName lets 255 characters through and
// refuses 256.
constexpr std::size_t kNameBuffer = 256;

// A u32 configuration value: a JSON integer from 0 to 2^32 - 1.
base::Result<std::uint32_t> u32Value(const Json& value, std::string_view key) {
    // The JSON library stores a parsed non-negative integer as unsigned, so this branch takes the
    // usual case. The range test comes before the cast, so 4294967296 is refused instead of
    // wrapping to 0.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, hence the second test. What remains is a
    // signed integer: -1 from a file falls through to the error, while a 5 put into a Json object
    // from a C++ int is accepted. A float such as 8.0 matches neither branch and is refused.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const std::int64_t v = value.get<std::int64_t>();
        if (v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(v);
    }
    return base::fail("InvalidDflashConfigValue", fmt::format("\"{}\" must be an integer from 0 to 4294967295", key));
}

// A required u32 key: IncompleteDflashConfig when it is missing.
base::Result<std::uint32_t> requiredU32(const Json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end()) return base::fail("IncompleteDflashConfig", fmt::format("\"{}\" is missing", key));
    return u32Value(*found, key);
}

// An integer or float as f32; any other JSON type reads as 0.
float numberOrZero(const Json& value) { return value.is_number() ? value.get<float>() : 0.0f; }

// `prefix` + `suffix` when it fits the name buffer.
base::Result<std::string> tensorName(const std::string& prefix, std::string_view suffix) {
    std::string name = prefix + std::string(suffix);
    if (name.size() >= kNameBuffer) return base::fail("NoSpaceLeft", "tensor name longer than 255 bytes");
    return name;
}

// x [B, L, heads·width] → [B, heads, L, width] after the projection.
mx::array splitHeads(const mx::array& projected, int heads, int width) {
    // Only reshapes, giving [B, L, heads, width]; the callers swap axes 1 and 2 themselves.
    // projectHeads depends on this, because it normalizes between the two steps.
    return mx::reshape(projected, {projected.shape(0), projected.shape(1), heads, width});
}

// Fills one layer from the tensors named "layers.<index>...". It stops at the first missing or
// unusable tensor, leaving the layer partly filled, so the caller has to drop the whole model on
// an error.
base::Result<void> loadLayer(const weight_map::WeightMap& weights, const DflashConfig& c, std::uint32_t index,
                             std::uint32_t bits, DflashLayer& layer) {
    const std::string p = "layers." + std::to_string(index);
    auto norm = [&](std::string_view suffix, mx::array& out) -> base::Result<void> {
        auto name = tensorName(p, suffix);
        if (!name) return std::unexpected(name.error());
        auto w = ownWeight(weights, *name);
        if (!w) return std::unexpected(w.error());
        out = *w;
        return {};
    };
    // `in` is the width of the vectors the projection receives. loadLinear needs it to work out
    // the precision of a packed weight or to choose a group size for a dense one.
    auto linear = [&](std::string_view suffix, std::uint32_t in, DflashLinear& out) -> base::Result<void> {
        auto name = tensorName(p, suffix);
        if (!name) return std::unexpected(name.error());
        auto l = loadLinear(weights, *name, in, bits);
        if (!l) return std::unexpected(l.error());
        out = std::move(*l);
        return {};
    };
    const std::uint32_t H = c.hiddenSize;
    base::Result<void> ok;
    if (!(ok = norm(".input_layernorm.weight", layer.inputNorm))) return ok;
    if (!(ok = norm(".post_attention_layernorm.weight", layer.postAttentionNorm))) return ok;
    if (!(ok = linear(".self_attn.q_proj", H, layer.qProj))) return ok;
    if (!(ok = norm(".self_attn.q_norm.weight", layer.qNorm))) return ok;
    if (!(ok = linear(".self_attn.k_proj", H, layer.kProj))) return ok;
    if (!(ok = norm(".self_attn.k_norm.weight", layer.kNorm))) return ok;
    if (!(ok = linear(".self_attn.v_proj", H, layer.vProj))) return ok;
    // This projection reads all heads joined together, so its input is numHeads * headDim, which
    // need not equal the hidden size: 32 heads of 128 give 4096 even when the hidden size is 2560.
    if (!(ok = linear(".self_attn.o_proj", c.numHeads * c.headDim, layer.oProj))) return ok;
    if (!(ok = linear(".mlp.gate_proj", H, layer.gateProj))) return ok;
    if (!(ok = linear(".mlp.up_proj", H, layer.upProj))) return ok;
    // The only MLP projection that reads the expanded width; gate and up both start from the
    // hidden size.
    if (!(ok = linear(".mlp.down_proj", c.intermediateSize, layer.downProj))) return ok;
    // In range because parseDflashConfig accepts only a layer_types list with exactly numLayers
    // entries.
    layer.layerType = c.layerTypes[index];
    return {};
}

// Scales and biases are filled only for a packed projection, so a dense one (bits 0) contributes
// its weight alone.
void collect(const DflashLinear& l, std::vector<mx::array>& out) {
    out.push_back(l.weight);
    if (l.bits != 0) {
        out.push_back(l.scales);
        out.push_back(l.biases);
    }
}

// Every array of the model, evaluated together at load.
std::vector<mx::array> modelArrays(const DflashModel& m) {
    // A new array field in the model or its layers must be added here too, or it stays unevaluated
    // after loading.
    std::vector<mx::array> out{m.contextNorm, m.finalNorm};
    collect(m.contextProj, out);
    for (const DflashLayer& l : m.layers) {
        for (const mx::array* a : {&l.inputNorm, &l.postAttentionNorm, &l.qNorm, &l.kNorm}) out.push_back(*a);
        for (const DflashLinear* p : {&l.qProj, &l.kProj, &l.vProj, &l.oProj, &l.gateProj, &l.upProj, &l.downProj})
            collect(*p, out);
    }
    return out;
}

// Whether the target runs the standard decoder forward, the one path that
// hands out the hidden states after chosen layers.
bool capturesLayers(const transformer::Transformer& target) {
    return transformer::runsStandardForward(target) && model::familyOf(target.config).layers != model::Layers::none;
}

}  // namespace

// Exact, case-sensitive match. An unknown name is an error carrying the text itself, so a layer
// kind without a mask rule stops the load.
base::Result<LayerType> layerTypeFromString(std::string_view text) {
    if (text == "sliding_attention") return LayerType::sliding;
    if (text == "full_attention") return LayerType::full;
    return base::fail("UnknownLayerType", std::string(text));
}

// Tests only that the three keys are present; parseDflashConfig checks their types and ranges. A
// folder can therefore be recognized as a drafter and still fail to load with a precise message.
bool isDflashConfigJson(const Json& object) {
    return object.is_object() && object.contains("block_size") && object.contains("mask_token_id") &&
           object.contains("target_layer_ids");
}

base::Result<DflashConfig> parseDflashConfig(const Json& root) {
    // Must come first: root is const, and operator[] on a const JSON object requires the key to
    // exist. This check guarantees that for the three keys read that way without a test of their
    // own.
    if (!isDflashConfigJson(root)) return base::fail("NotDflashConfig", "config.json names no block drafter");
    DflashConfig c;
    auto block = u32Value(root["block_size"], "block_size");
    if (!block) return std::unexpected(block.error());
    // A block size of 0 or 1 is refused here, so later code can count on at least two positions
    // per block.
    if (*block < 2) return base::fail("InvalidDflashBlockSize", "\"block_size\" must be at least 2");
    c.blockSize = *block;
    auto mask = u32Value(root["mask_token_id"], "mask_token_id");
    if (!mask) return std::unexpected(mask.error());
    c.maskTokenId = *mask;

    const Json& ids = root["target_layer_ids"];
    if (!ids.is_array() || ids.empty())
        return base::fail("InvalidDflashTargetLayers", "\"target_layer_ids\" must be a non-empty array");
    for (const Json& id : ids) {
        auto value = u32Value(id, "target_layer_ids");
        if (!value) return std::unexpected(value.error());
        // Strictly increasing also rules out duplicates: [3, 7, 7] fails at the second 7 and [7,
        // 3] at the 3.
        if (!c.targetLayerIds.empty() && *value <= c.targetLayerIds.back())
            return base::fail("InvalidDflashTargetLayers", "\"target_layer_ids\" must be strictly increasing");
        c.targetLayerIds.push_back(*value);
    }

    for (auto [key, out] : {std::pair{"hidden_size", &c.hiddenSize}, std::pair{"num_hidden_layers", &c.numLayers},
                            std::pair{"num_attention_heads", &c.numHeads}}) {
        auto value = requiredU32(root, key);
        if (!value) return std::unexpected(value.error());
        *out = *value;
    }
    // Without num_key_value_heads each attention head has its own key and value head; the key,
    // when present, replaces this default.
    c.numKvHeads = c.numHeads;
    if (root.contains("num_key_value_heads")) {
        auto value = u32Value(root["num_key_value_heads"], "num_key_value_heads");
        if (!value) return std::unexpected(value.error());
        c.numKvHeads = *value;
    }
    for (auto [key, out] : {std::pair{"head_dim", &c.headDim}, std::pair{"intermediate_size", &c.intermediateSize}}) {
        auto value = requiredU32(root, key);
        if (!value) return std::unexpected(value.error());
        *out = *value;
    }
    if (!root.contains("rms_norm_eps")) return base::fail("IncompleteDflashConfig", "\"rms_norm_eps\" is missing");
    c.rmsNormEps = numberOrZero(root["rms_norm_eps"]);
    // Read before layer_types, because the check on sliding layers below needs the window. A
    // missing key is accepted as long as no layer slides.
    if (root.contains("sliding_window")) {
        auto value = u32Value(root["sliding_window"], "sliding_window");
        if (!value) return std::unexpected(value.error());
        c.slidingWindow = *value;
    }
    // Only the "rope_parameters" object sets the rotary base.
    if (const auto rope = root.find("rope_parameters"); rope != root.end() && rope->is_object()) {
        // Without rope_theta the value DflashConfig starts with stays in place.
        if (const auto theta = rope->find("rope_theta"); theta != rope->end()) c.ropeTheta = numberOrZero(*theta);
    }

    const auto types = root.find("layer_types");
    if (types == root.end()) return base::fail("IncompleteDflashConfig", "\"layer_types\" is missing");
    if (!types->is_array() || types->size() != c.numLayers)
        return base::fail("LayerTypesLengthMismatch", "\"layer_types\" must hold one entry per layer");
    for (const Json& entry : *types) {
        if (!entry.is_string()) return base::fail("InvalidLayerTypeEntry", "\"layer_types\" entries must be strings");
        auto type = layerTypeFromString(entry.get<std::string>());
        if (!type) return std::unexpected(type.error());
        // A window given as 0 counts as missing. With window 0, blockMask would find no distance
        // below it and hide every position.
        if (*type == LayerType::sliding && c.slidingWindow == 0)
            return base::fail("IncompleteDflashConfig", "a sliding layer needs \"sliding_window\"");
        c.layerTypes.push_back(*type);
    }
    return c;
}

base::Result<mx::array> DflashLinear::apply(const mx::array& x) const {
    // The dense weight is stored as [out, in], so it is transposed to multiply row vectors: [B, L,
    // in] times [in, out] gives [B, L, out]. bits is 0 exactly when the weight is dense.
    if (bits == 0) return mx::capture([&] { return mx::matmul(x, mx::swapaxes(weight, 0, 1)); });
    return transformer::qmatmulBits(x, weight, scales, biases, bits, groupSize, 0);
}

base::Result<std::string> readConfigFile(const std::string& folder) {
    return base::readFileLimited(folder + "/config.json", kMaxConfigBytes);
}

// A missing file, one over the size limit, broken JSON and a config of another kind all give
// false, so the probe can be tried on a folder without handling errors.
bool probeIsDflash(const std::string& folder) {
    auto text = readConfigFile(folder);
    if (!text) return false;
    // The last argument turns exceptions off: a syntax error yields a discarded value, which the
    // next line tests.
    const Json root = Json::parse(*text, nullptr, false);
    return !root.is_discarded() && isDflashConfigJson(root);
}

std::optional<std::string> resolveInDirDrafter(const std::string& folder) {
    // Only absolute paths are considered; an empty or relative name gives no drafter.
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    // Avoids a doubled slash: "/m/x" and "/m/x/" both become "/m/x/drafter".
    std::string path = folder.back() == '/' ? folder + "drafter" : folder + "/drafter";
    if (!probeIsDflash(path)) return std::nullopt;
    return path;
}

// Returns an array handle of its own that shares the data with the map's entry, so nothing is
// copied and the result stays valid after the map is gone.
base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) {
        base::logging::err("[dflash] MISSING WEIGHT: {}", name);
        return base::fail("MissingDflashWeight", name);
    }
    return *found;
}

// Takes one of three routes: tensors stored packed keep their precision, a dense weight is
// quantized when bits and width allow it, and otherwise the weight stays dense. The caller can
// tell which by the bits of the result.
base::Result<DflashLinear> loadLinear(const weight_map::WeightMap& weights, const std::string& prefix,
                                      std::uint32_t inWidth, std::uint32_t bits) {
    auto weightName = tensorName(prefix, ".weight");
    auto scalesName = tensorName(prefix, ".scales");
    auto biasesName = tensorName(prefix, ".biases");
    // All three names are checked even for a dense weight, since the lookup of ".scales" is what
    // decides between packed and dense.
    if (!weightName || !scalesName || !biasesName) return base::fail("NoSpaceLeft", prefix);
    DflashLinear out;
    if (weights.find(*scalesName) != nullptr) {
        // Stored packed: served at its own precision whatever was asked.
        auto w = ownWeight(weights, *weightName);
        if (!w) return std::unexpected(w.error());
        auto s = ownWeight(weights, *scalesName);
        if (!s) return std::unexpected(s.error());
        auto b = ownWeight(weights, *biasesName);
        if (!b) return std::unexpected(b.error());
        // The packed tensors carry no record of their precision here, so bits and group size are
        // worked out from the shapes of weight and scales together with inWidth. A wrong inWidth
        // would give wrong parameters or none.
        const auto params = transformer::affineParamsFromGeometry(*w, *s, inWidth);
        if (!params) {
            base::logging::err("[dflash] {}: packed geometry is not affine-servable (in={})", prefix, inWidth);
            return base::fail("UnsupportedDflashQuant", prefix);
        }
        out = {*w, *s, *b, params->bits, params->group};
        return out;
    }
    auto w = ownWeight(weights, *weightName);
    if (!w) return std::unexpected(w.error());
    // Quantization groups must divide the row width evenly. Width 2560 takes groups of 64, 2592
    // (81 * 32) takes groups of 32, and 2570 fits neither and stays dense whatever bits asks for.
    if (bits != 0 && inWidth != 0 && inWidth % 32 == 0) {
        const int group = inWidth % 64 == 0 ? 64 : 32;
        auto packed = mx::capture([&] { return mx::quantize(*w, group, static_cast<int>(bits), "affine"); });
        if (!packed) return std::unexpected(packed.error());
        // Affine quantization yields weight, scales and biases in that order; the count is checked
        // before the three are indexed.
        if (packed->size() != 3) return base::fail("UnexpectedQuantizeOutput", prefix);
        out = {(*packed)[0], (*packed)[1], (*packed)[2], bits, static_cast<std::uint32_t>(group)};
        return out;
    }
    out.weight = *w;
    return out;
}

// An unset switch means 8 bits, while a set but unusable one means 0, which loadLinear reads as
// "leave dense". So "4" gives 4, and "7", "4bit" and "" all give 0.
std::uint32_t quantBitsFromSwitch(const std::optional<std::string>& value) {
    if (!value) return 8;
    std::uint32_t bits = 0;
    const char* end = value->data() + value->size();
    auto [at, ec] = std::from_chars(value->data(), end, bits);
    // from_chars stops at the first character that is not a digit; comparing `at` with the end
    // refuses text such as "4bit", which would otherwise read as 4.
    if (ec != std::errc() || at != end || value->empty()) return 0;
    switch (bits) {
        case 2: case 3: case 4: case 5: case 6: case 8: return bits;
        default: return 0;
    }
}

base::Result<std::unique_ptr<DflashModel>> loadDflash(const std::string& folder) {
    return loadDflashQuant(folder, quantBitsFromSwitch(base::switches().dflash_quant_bits));
}

// The config is parsed and checked before the weights are opened, so a bad config fails without
// touching the tensor files.
base::Result<std::unique_ptr<DflashModel>> loadDflashQuant(const std::string& folder, std::uint32_t bits) {
    auto text = readConfigFile(folder);
    if (!text) return std::unexpected(text.error());
    const Json root = Json::parse(*text, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", "the drafter's config.json is not valid JSON");
    auto config = parseDflashConfig(root);
    if (!config) return std::unexpected(config.error());
    auto weights = model::loadWeightsOpt(folder, false);
    if (!weights) return std::unexpected(weights.error());
    return buildDflash(std::move(*config), *weights, bits);
}

base::Result<std::unique_ptr<DflashModel>> buildDflash(DflashConfig config, const weight_map::WeightMap& weights,
                                                       std::uint32_t bits) {
    auto model = std::make_unique<DflashModel>();
    model->config = std::move(config);
    // From here on the config is read through the model, because the parameter has been moved
    // from.
    const DflashConfig& c = model->config;
    // The context projection reads the hidden states of all target layers side by side: 5 layers
    // of 2560 give 12800. appendContext joins its inputs to this same width.
    const auto contextWidth = static_cast<std::uint32_t>(c.targetLayerIds.size()) * c.hiddenSize;
    auto fc = loadLinear(weights, "encoder.fc", contextWidth, bits);
    if (!fc) return std::unexpected(fc.error());
    model->contextProj = std::move(*fc);
    auto contextNorm = ownWeight(weights, "encoder.output_norm_enc.weight");
    if (!contextNorm) return std::unexpected(contextNorm.error());
    model->contextNorm = *contextNorm;
    auto finalNorm = ownWeight(weights, "norm.weight");
    if (!finalNorm) return std::unexpected(finalNorm.error());
    model->finalNorm = *finalNorm;
    model->layers.resize(c.numLayers);
    for (std::uint32_t i = 0; i < c.numLayers; ++i)
        if (auto ok = loadLayer(weights, c, i, bits, model->layers[i]); !ok) return std::unexpected(ok.error());

    // MLX is lazy, so reading and quantizing happen here. A failure then surfaces as a load error
    // and not in the middle of the first generation.
    if (auto ok = mx::capture([&] { mx::eval(modelArrays(*model)); }); !ok) return std::unexpected(ok.error());
    const std::string targets = formatLayerIds(c.targetLayerIds);
    // The precision in the log is that of the context projection alone; other projections may
    // differ when the file mixes packed and dense tensors or widths.
    if (model->contextProj.bits != 0) {
        base::logging::info("[dflash] loaded {} layers, hidden={}, block_size={}, targets={}, weights={}-bit/gs{}",
                            c.numLayers, c.hiddenSize, c.blockSize, targets, model->contextProj.bits,
                            model->contextProj.groupSize);
    } else {
        base::logging::info("[dflash] loaded {} layers, hidden={}, block_size={}, targets={}, weights=dense bf16",
                            c.numLayers, c.hiddenSize, c.blockSize, targets);
    }
    return model;
}

// Checks that this drafter fits the target. The checks come before buildDraftHead, so a failed
// bind leaves the model as it was.
base::Result<void> DflashModel::bind(const transformer::Transformer& target) {
    const model::ModelConfig& t = target.config;
    // The context projection's input width was computed from the drafter's own hidden size, so
    // target states of another width would not fit its weight.
    if (config.hiddenSize != t.hidden_size) {
        base::logging::err("[dflash] hidden_size mismatch: assistant={}, target={}", config.hiddenSize, t.hidden_size);
        return base::fail("DflashTargetMismatch", "hidden_size");
    }
    if (config.maskTokenId >= t.vocab_size) {
        base::logging::err("[dflash] mask_token_id {} outside target vocab {}", config.maskTokenId, t.vocab_size);
        return base::fail("DflashTargetMismatch", "mask_token_id");
    }
    for (std::uint32_t id : config.targetLayerIds) {
        // Layer ids count from 0: a 36-layer target accepts 0 to 35. The log shows the whole list,
        // while the error names the first id out of range.
        if (id >= t.num_hidden_layers) {
            base::logging::err("[dflash] target_layer_ids {} out of range for {}-layer target",
                               formatLayerIds(config.targetLayerIds), t.num_hidden_layers);
            return base::fail("DflashTargetLayerOutOfRange", std::to_string(id));
        }
    }
    if (!capturesLayers(target)) {
        base::logging::err("[dflash] target arch '{}' does not run the standard forward path (capture seam v1)",
                           t.model_type);
        return base::fail("DflashTargetMismatch", "forward path");
    }
    // Optional work: a skipped or failed draft head does not fail the bind.
    buildDraftHead(target);
    return {};
}

// Here nothing means "keep the target's own head", so an unset, empty or malformed value changes
// nothing. The accepted widths differ from quantBitsFromSwitch: 5 is not among them.
std::optional<std::uint32_t> draftHeadBitsFromSwitch(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    std::uint32_t bits = 0;
    const char* end = value->data() + value->size();
    auto [at, ec] = std::from_chars(value->data(), end, bits);
    if (ec != std::errc() || at != end) return std::nullopt;
    if (bits != 2 && bits != 3 && bits != 4 && bits != 6 && bits != 8) return std::nullopt;
    return bits;
}

void DflashModel::buildDraftHead(const transformer::Transformer& target) {
    const std::optional<std::uint32_t> bits = draftHeadBitsFromSwitch(base::switches().dflash_draft_head_bits);
    if (!bits) {
        base::logging::info("[dflash] draft lm_head: trunk head (no requantization)");
        return;
    }
    // A dense head counts as 0 bits: no draft head is ever fewer bits than it.
    transformer::QuantParams current{0, 0, 0};
    if (target.lm_head_scales.valid())
        current = transformer::computeQuantParams(target.config, target.lm_head, target.lm_head_scales,
                                                  target.config.hidden_size);
    // Only a strictly coarser head is worth building. With an 8-bit target head, 4 goes ahead and
    // 8 returns; a dense head, counted as 0, returns for each accepted value.
    if (*bits >= current.bits) return;
    const std::uint32_t hidden = target.config.hidden_size;
    // Rows must split evenly into groups of 64 or 32, the same rule loadLinear applies; other
    // widths keep the target's head.
    if (hidden == 0 || hidden % 32 != 0) return;
    const std::uint32_t group = hidden % 64 == 0 ? 64 : 32;
    // The target's head is passed with its present group, bits and mode so it can be read
    // correctly, followed by the new group and bits. The result goes into draftHead, and the
    // target, taken as const, keeps its own head.
    auto head = mtp::requantizeRows(target.lm_head, target.lm_head_scales, target.lm_head_biases, current.group,
                               current.bits, transformer::quantModeName(current.mode), group, *bits);
    if (!head) {
        base::logging::warn("[dflash] draft lm_head build failed ({}) \u2014 drafts use the trunk head",
                            head.error().name);
        return;
    }
    draftHead = {head->weight, head->scales, head->biases, true, *bits, group};
    base::logging::info("[dflash] draft-only lm_head requantized to {}-bit/gs{}", *bits, group);
}

std::string formatLayerIds(std::span<const std::uint32_t> ids) { return fmt::format("{{ {} }}", fmt::join(ids, ", ")); }

bool wideVerifyLaneAvailable() { return base::switches().verify_qmm_nax && transformer::verifyQmmNaxAvailable(); }

// Projects x into per-head vectors, normalizes them and applies the rotary position. The result is
// [B, heads, L, width], with row 0 of x at position `offset`.
base::Result<mx::array> projectHeads(const mx::array& x, const DflashLinear& linear, const mx::array& norm,
                                     int heads, int width, int offset, float eps, float ropeTheta) {
    auto projected = linear.apply(x);
    if (!projected) return projected;
    return mx::capture([&] {
        // Normalizes over the last axis, so each head's vector of `width` values is scaled
        // separately; `norm` must hold `width` entries.
        mx::array h = mx::fast::rms_norm(splitHeads(*projected, heads, width), norm, eps);
        // Rotary encoding takes the second-to-last axis as the sequence, so the transpose has to
        // come first; otherwise positions would be counted along the heads.
        return mx::fast::rope(mx::transpose(h, {0, 2, 1, 3}), width, false, ropeTheta, 1.0f, offset);
    });
}

// The path for values, which carry neither a norm nor a position; the output layout matches
// projectHeads so both fit the same attention call.
base::Result<mx::array> projectHeadsNoNorm(const mx::array& x, const DflashLinear& linear, int heads, int width) {
    auto projected = linear.apply(x);
    if (!projected) return projected;
    return mx::capture([&] { return mx::transpose(splitHeads(*projected, heads, width), {0, 2, 1, 3}); });
}

// Builds the additive mask for B block queries at positions pos onward over C context keys,
// starting at S, followed by the block's own B keys. No mask is returned when every key is
// visible.
std::optional<mx::array> blockMask(LayerType type, std::uint32_t window, std::uint64_t S, int C, std::uint64_t pos,
                                   int B) {
    // The greatest distance is from the last query to the first context key. With S=0, pos=5, B=2
    // it is 5 + 2 - 1 - 0 = 6, so a window of 7 needs no mask and a window of 4 does. The
    // subtraction is unsigned, so S must not exceed pos.
    if (type == LayerType::full || pos + static_cast<std::uint64_t>(B) - 1 - S < window) return std::nullopt;
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(B) * static_cast<std::size_t>(C + B));
    for (int q = 0; q < B; ++q) {
        const auto qp = static_cast<std::int64_t>(pos) + q;
        for (int k = 0; k < C + B; ++k) {
            // Context keys and block keys are numbered separately, so the context may end before
            // pos without shifting the block's positions.
            const std::int64_t kp = k < C ? static_cast<std::int64_t>(S) + k : static_cast<std::int64_t>(pos) + (k - C);
            // The absolute distance lets a query see later block positions as well as earlier
            // ones. With S=0, C=5, pos=5, window=4, the query at 5 sees context 2 to 4 and hides 0
            // and 1 (distances 5 and 4).
            const bool seen = std::llabs(qp - kp) < static_cast<std::int64_t>(window);
            values.push_back(seen ? 0.0f : -std::numeric_limits<float>::infinity());
        }
    }
    // The two leading axes of size 1 broadcast over batch and heads; the values are added to the
    // attention scores, so 0 keeps a key and minus infinity removes it.
    return mx::astype(mx::array(values, {1, 1, B, C + B}), mx::bfloat16);
}

// Adds captured target states to the drafter's context. `hidden` needs at least one array: one per
// entry of targetLayerIds, in that order, each with the hidden size as its last axis. `start` is
// the position of their first row.
base::Result<void> appendContext(const DflashModel& model, kv::KVCache& cache, std::span<const mx::array> hidden,
                                 std::uint64_t start) {
    const DflashConfig& c = model.config;
    auto joined = mx::capture([&] {
        return hidden.size() == 1 ? hidden[0] : mx::concatenate(std::vector<mx::array>(hidden.begin(), hidden.end()), -1);
    });
    if (!joined) return std::unexpected(joined.error());
    auto projected = model.contextProj.apply(*joined);
    if (!projected) return std::unexpected(projected.error());
    auto context = mx::capture([&] { return mx::fast::rms_norm(*projected, model.contextNorm, c.rmsNormEps); });
    if (!context) return std::unexpected(context.error());
    const int kvHeads = static_cast<int>(c.numKvHeads), width = static_cast<int>(c.headDim);
    // Each layer projects the same normalized context, not the output of the layer before it, so
    // the context needs no full forward pass through the drafter.
    for (std::uint32_t i = 0; i < model.layers.size(); ++i) {
        const DflashLayer& layer = model.layers[i];
        // `start` becomes the rotary offset, so a later call must continue at the position where
        // the earlier rows ended for the keys to keep their true distances.
        auto keys = projectHeads(*context, layer.kProj, layer.kNorm, kvHeads, width, static_cast<int>(start),
                                 c.rmsNormEps, c.ropeTheta);
        if (!keys) return std::unexpected(keys.error());
        auto values = projectHeadsNoNorm(*context, layer.vProj, kvHeads, width);
        if (!values) return std::unexpected(values.error());
        // Layers are updated one after another. If layer 2 fails, layers 0 and 1 have already
        // taken the new rows, so after an error the cache must not be treated as unchanged.
        if (auto updated = cache.update(i, *keys, *values, 0); !updated) return std::unexpected(updated.error());
    }
    return {};
}

}  // namespace dflash
