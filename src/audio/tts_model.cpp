/*
 * Builds a TtsModel from a model folder. loadModel parses config.json over the built-in defaults,
 * checks the number of code groups, loads the weights and lets takeWeights move them into the
 * layer structures, checking shapes against the configuration. Inside takeWeights failures are
 * thrown through orFail, and transformer::guarded turns them back into a result. The speaker
 * encoder is optional: if it fails to load, the model is still returned without it. The mel filter
 * bank and window it needs are computed here rather than read from the folder.
 */
#include "audio/tts_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "models/model.h"
#include "mx/compile.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using Json = nlohmann::json;

// 8 × 2^20 = 8,388,608 bytes, the size limit handed to the reader of config.json.
constexpr std::size_t kConfigLimit = 8ull << 20;
constexpr std::string_view kSpeakerPrefix = "speaker_encoder.";

// Integer members: JSON integers only, their low 32 bits.
void setU32(std::uint32_t& field, const Json& object, const char* key) {
    const auto found = object.find(key);
    // A missing key, a string or a number written as 12.0 leaves the default in place.
    if (found == object.end() || !found->is_number_integer()) return;
    // The parser stores non-negative integers as unsigned, so the signed branch serves negative
    // ones. The cast keeps the low 32 bits: −1 becomes 4294967295 and 2^32 + 5 becomes 5.
    field = found->is_number_unsigned() ? static_cast<std::uint32_t>(found->get<std::uint64_t>())
                                        : static_cast<std::uint32_t>(found->get<std::int64_t>());
}

void setF32(float& field, const Json& object, const char* key) {
    const auto found = object.find(key);
    // Integers are accepted too, so a rope_theta written as 1000000 without a decimal point is
    // still read.
    if (found != object.end() && found->is_number()) field = found->get<float>();
}

const Json& memberObject(const Json& object, const char* key) {
    // Static, so the returned reference stays valid after the call. Lookups in the empty object
    // all miss, which leaves the defaults of that section untouched.
    static const Json empty = Json::object();
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : empty;
}

// Where a member is read: 0 the root, 1 "talker_config", 2 its "code_predictor_config".
struct IntKey {
    int section;
    const char* key;
    std::uint32_t TtsConfig::*field;
};
struct FloatKey {
    int section;
    const char* key;
    float TtsConfig::*field;
};

// The same key name, such as hidden_size, occurs in sections 1 and 2 and goes to different fields,
// so the section number matters. It indexes the `sections` array in parseConfig, and the two must
// stay in step. A field with no row in either table keeps its default whatever the file says.
constexpr IntKey kIntKeys[] = {
    {0, "tts_bos_token_id", &TtsConfig::tts_bos_token_id},
    {0, "tts_eos_token_id", &TtsConfig::tts_eos_token_id},
    {0, "tts_pad_token_id", &TtsConfig::tts_pad_token_id},
    {0, "im_start_token_id", &TtsConfig::im_start_token_id},
    {0, "im_end_token_id", &TtsConfig::im_end_token_id},
    {0, "assistant_token_id", &TtsConfig::assistant_token_id},
    {1, "hidden_size", &TtsConfig::hidden_size},
    {1, "intermediate_size", &TtsConfig::intermediate_size},
    {1, "num_hidden_layers", &TtsConfig::num_hidden_layers},
    {1, "num_attention_heads", &TtsConfig::num_attention_heads},
    {1, "num_key_value_heads", &TtsConfig::num_key_value_heads},
    {1, "head_dim", &TtsConfig::head_dim},
    {1, "vocab_size", &TtsConfig::vocab_size},
    {1, "text_vocab_size", &TtsConfig::text_vocab_size},
    {1, "codec_bos_id", &TtsConfig::codec_bos_id},
    {1, "codec_eos_token_id", &TtsConfig::codec_eos_token_id},
    {1, "codec_pad_id", &TtsConfig::codec_pad_id},
    {1, "codec_nothink_id", &TtsConfig::codec_nothink_id},
    {1, "codec_think_bos_id", &TtsConfig::codec_think_bos_id},
    {1, "codec_think_eos_id", &TtsConfig::codec_think_eos_id},
    {2, "hidden_size", &TtsConfig::cp_hidden_size},
    {2, "intermediate_size", &TtsConfig::cp_intermediate_size},
    {2, "num_hidden_layers", &TtsConfig::cp_num_hidden_layers},
    {2, "num_attention_heads", &TtsConfig::cp_num_attention_heads},
    {2, "num_key_value_heads", &TtsConfig::cp_num_key_value_heads},
    {2, "head_dim", &TtsConfig::cp_head_dim},
    {2, "num_code_groups", &TtsConfig::num_code_groups},
};

constexpr FloatKey kFloatKeys[] = {
    {1, "rms_norm_eps", &TtsConfig::rms_norm_eps},
    {1, "rope_theta", &TtsConfig::rope_theta},
    {2, "rms_norm_eps", &TtsConfig::cp_rms_norm_eps},
    {2, "rope_theta", &TtsConfig::cp_rope_theta},
};

using transformer::orFail;

// The widths of one stack of decoder layers, as its configuration declares them.
struct LayerWidths {
    // takeWeights fills this by position, so the order of the members is part of its use.
    int hidden, heads, kvHeads, headDim, intermediate;
};

// Clamping keeps a huge value positive: 4294967295 becomes 2147483647 and not −1, which
// takeWeights passes for dimensions it sets no expected size for.
int width(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT32_MAX)); }

// The rows of the named weight, or -1 when it is missing (the loader then names it).
int rowsOf(const weight_map::WeightMap& w, const std::string& name) {
    const mx::array* found = w.find(name);
    // Rows are the output width in both forms, because quantization packs only the last axis.
    return found != nullptr && found->ndim() == 2 ? found->shape(0) : -1;
}

QwenLayer loadLayer(const weight_map::WeightMap& w, const std::string& p, const LayerWidths& s) {
    // The projection widths come from the heads and need not equal the hidden width: 16 heads of
    // 128 give 2048 for queries, and 2 key/value heads give 256, even with a hidden width of 1024.
    // o_proj maps the query width back.
    const int q = s.heads * s.headDim, kv = s.kvHeads * s.headDim;
    QwenLayer l;
    l.inputNorm = orFail(shapedWeight(w, p + "input_layernorm.weight", {s.hidden}));
    l.postNorm = orFail(shapedWeight(w, p + "post_attention_layernorm.weight", {s.hidden}));
    l.q = orFail(loadLinear(w, p + "self_attn.q_proj", s.hidden, q));
    l.k = orFail(loadLinear(w, p + "self_attn.k_proj", s.hidden, kv));
    l.v = orFail(loadLinear(w, p + "self_attn.v_proj", s.hidden, kv));
    l.o = orFail(loadLinear(w, p + "self_attn.o_proj", q, s.hidden));
    // One head wide, because normRotate splits the heads before it applies these norms.
    l.qNorm = orFail(shapedWeight(w, p + "self_attn.q_norm.weight", {s.headDim}));
    l.kNorm = orFail(shapedWeight(w, p + "self_attn.k_norm.weight", {s.headDim}));
    l.gate = orFail(loadLinear(w, p + "mlp.gate_proj", s.hidden, s.intermediate));
    l.up = orFail(loadLinear(w, p + "mlp.up_proj", s.hidden, s.intermediate));
    l.down = orFail(loadLinear(w, p + "mlp.down_proj", s.intermediate, s.hidden));
    return l;
}

std::vector<QwenLayer> loadLayers(const weight_map::WeightMap& w, const std::string& prefix, std::uint32_t count,
                                  const LayerWidths& widths) {
    std::vector<QwenLayer> layers;
    for (std::uint32_t i = 0; i < count; ++i)
        layers.push_back(loadLayer(w, prefix + std::to_string(i) + ".", widths));
    return layers;
}

SpeakerEncoder loadSpeakerEncoder(const weight_map::WeightMap& w) {
    SpeakerEncoder encoder;
    for (const auto& [name, array] : w.map)
        if (name.size() >= kSpeakerPrefix.size() && name.starts_with(kSpeakerPrefix))
            encoder.weights.map.emplace(name.substr(kSpeakerPrefix.size()), array);
    const mx::array* fc = encoder.weights.find("fc.weight");
    if (fc == nullptr) throw transformer::StepFailure{base::Error{"MissingSpkWeight", "fc.weight"}};
    // The embedding width is read from the output rows of the last projection, not from the
    // configuration.
    encoder.encDim = static_cast<std::uint32_t>(fc->shape(0));
    // One row per mel band and one column per frequency bin, the order in which melFilterBank
    // writes its values.
    encoder.melFilters = mx::array(melFilterBank(), {128, 513});
    encoder.window = mx::array(hannWindow(), {1024});
    base::logging::info("[tts] speaker encoder (ECAPA-TDNN) loaded ({} tensors, enc_dim={}) \u2014 voice cloning ready",
                        encoder.weights.size(), encoder.encDim);
    return encoder;
}

// Steps 4 to 9 of loading, over the folder's weights; the first failure ends them.
void takeWeights(TtsModel& m, const weight_map::WeightMap& w) {
    const TtsConfig& c = m.config;
    const int hidden = width(c.hidden_size), cpHidden = width(c.cp_hidden_size);
    // Both dimensions are left open here; the width found in the file becomes the expected input
    // width of the first text projection.
    m.textEmbedding = orFail(shapedWeight(w, "talker.model.text_embedding.weight", {-1, -1}));
    m.codecEmbedding = orFail(shapedWeight(w, "talker.model.codec_embedding.weight", {width(c.vocab_size), hidden}));
    const std::string fc1 = "talker.text_projection.linear_fc1";
    // The configuration has no field for the width between the two projections, so it is taken
    // from the rows of fc1 and then required as the input of fc2.
    m.textFc1 = orFail(loadLinear(w, fc1, m.textEmbedding.shape(1), rowsOf(w, fc1 + ".weight")));
    m.textFc2 = orFail(loadLinear(w, "talker.text_projection.linear_fc2", rowsOf(w, fc1 + ".weight"), hidden));
    m.talkerNorm = orFail(shapedWeight(w, "talker.model.norm.weight", {hidden}));
    m.codecHead = orFail(loadLinear(w, "talker.codec_head", hidden, width(c.vocab_size)));
    m.talkerLayers = loadLayers(w, "talker.model.layers.", c.num_hidden_layers,
                                {hidden, width(c.num_attention_heads), width(c.num_key_value_heads),
                                 width(c.head_dim), width(c.intermediate_size)});
    m.predictorNorm = orFail(shapedWeight(w, "talker.code_predictor.model.norm.weight", {cpHidden}));
    m.predictorLayers = loadLayers(w, "talker.code_predictor.model.layers.", c.cp_num_hidden_layers,
                                   {cpHidden, width(c.cp_num_attention_heads), width(c.cp_num_key_value_heads),
                                    width(c.cp_head_dim), width(c.cp_intermediate_size)});
    // Code 0 belongs to the talker, so 16 groups give 15 tables and heads, with entry g serving
    // code g + 1. Writing g + 1 < count avoids the unsigned wrap that count − 1 would have at 0.
    for (std::uint32_t g = 0; g + 1 < c.num_code_groups; ++g) {
        const std::string index = std::to_string(g);
        // The rows are as wide as the talker's hidden size, not the predictor's, because
        // sumCodecEmbedsLazy adds them to the talker's codec embedding.
        m.predictorEmbeddings.push_back(
            orFail(shapedWeight(w, "talker.code_predictor.model.codec_embedding." + index + ".weight", {-1, hidden})));
        const std::string head = "talker.code_predictor.lm_head." + index;
        m.predictorHeads.push_back(orFail(loadLinear(w, head, cpHidden, rowsOf(w, head + ".weight"))));
    }
    // Talker states need a projection to enter the predictor only when the widths differ; with
    // equal widths widthProjection is left unset and no such weight is required.
    if (c.hidden_size != c.cp_hidden_size)
        m.widthProjection = orFail(loadLinear(w, "talker.code_predictor.small_to_mtp_projection", hidden, cpHidden));
    if (w.find("speaker_encoder.fc.weight") == nullptr) return;
    // Its own guard keeps an encoder failure from ending the whole load. The encoder is built
    // aside and moved in only when complete, so m.speaker never holds a partial one.
    auto encoder = transformer::guarded([&] { return loadSpeakerEncoder(w); });
    if (encoder) {
        m.speaker = std::move(*encoder);
    } else {
        base::logging::warn("[tts] speaker encoder load failed ({}) \u2014 voice cloning disabled", encoder.error().name);
    }
}

}  // namespace

TtsConfig parseConfig(const std::string& text) {
    TtsConfig c;
    // The `false` turns parse exceptions off, so malformed text gives a discarded value. That, or
    // a root that is not an object, yields the plain defaults.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return c;
    const Json& talker = memberObject(root, "talker_config");
    // Looked up inside the talker section, so a missing talker_config leaves the predictor's
    // fields at their defaults as well.
    const Json& predictor = memberObject(talker, "code_predictor_config");
    const Json* sections[] = {&root, &talker, &predictor};
    for (const IntKey& k : kIntKeys) setU32(c.*k.field, *sections[k.section], k.key);
    for (const FloatKey& k : kFloatKeys) setF32(c.*k.field, *sections[k.section], k.key);
    return c;
}

std::pair<std::uint32_t, std::uint32_t> quantizedLayout(int packedWidth, int scalesWidth) {
    constexpr std::pair<std::uint32_t, std::uint32_t> fallback{8, 64};
    // The packed weight is counted in 32-bit words, so width × 32 is the input width times the
    // bits, and the scales hold one entry per group. Their quotient is therefore bits × group size
    // and has to come out whole; the 64-bit product avoids overflow.
    if (scalesWidth <= 0 || (static_cast<std::int64_t>(packedWidth) * 32) % scalesWidth != 0) return fallback;
    const std::int64_t p = static_cast<std::int64_t>(packedWidth) * 32 / scalesWidth;
    auto valid = [](std::int64_t bits) { return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8; };
    // An input of 1024 at 4 bits in groups of 64 has 128 words and 16 scales: 128 × 32 / 16 = 256,
    // and 256 / 64 = 4 bits. Since 256 would also fit 8 bits in groups of 32, the order of the
    // candidates decides. A quotient of 96 is no multiple of 64 and gives 3 bits in groups of 32.
    for (std::int64_t group : {64, 32, 128})
        if (p % group == 0 && valid(p / group))
            return {static_cast<std::uint32_t>(p / group), static_cast<std::uint32_t>(group)};
    return fallback;
}

std::vector<float> melFilterBank() {
    // Each triangular band needs a left edge, a peak and a right edge shared with its neighbours,
    // so 128 bands take 130 points.
    constexpr int kBins = 513, kBands = 128, kPoints = 130;
    std::vector<double> hz(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const double m = i * 51.14316230071505 / (kPoints - 1);
        // The points are evenly spaced in mel. The scale is linear up to 15 mel, which is 1000 Hz,
        // and exponential above it; the last point, 51.143 mel, lands on 12000 Hz.
        hz[i] = m < 15.0 ? m * 66.66666666666667 : 1000.0 * std::exp((m - 15.0) * 0.06875177742094912);
    }
    std::vector<float> bank(static_cast<std::size_t>(kBands) * kBins);
    for (int j = 0; j < kBands; ++j) {
        for (int k = 0; k < kBins; ++k) {
            // Bins are 23.4375 Hz apart, so bin 512 sits at 12000 Hz.
            const double f = k * 12000.0 / 512.0;
            const double rise = (f - hz[j]) / (hz[j + 1] - hz[j]);
            const double fall = (hz[j + 2] - f) / (hz[j + 2] - hz[j + 1]);
            // The smaller slope forms the triangle, and the clamp makes it 0 outside its edges. A
            // triangle of height 1 over a base of b Hz has area b / 2, so the factor 2 / b gives
            // wide and narrow bands the same area.
            const double weight = std::max(0.0, std::min(rise, fall)) * 2.0 / (hz[j + 2] - hz[j]);
            bank[static_cast<std::size_t>(j) * kBins + k] = static_cast<float>(weight);
        }
    }
    return bank;
}

std::vector<float> hannWindow() {
    std::vector<float> w(1024);
    for (int n = 0; n < 1024; ++n)
        w[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 1023.0)));
    return w;
}

std::optional<mx::Closure> compileChain(mx::Closure body) {
    try {
        // Only a failure of the compile call itself becomes nullopt. The body is traced when the
        // closure is first called, so its errors surface there.
        return mx::compile(std::move(body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) {
        base::logging::err("[tts] MISSING WEIGHT: {}", name);
        return base::fail("MissingTtsWeight", name);
    }
    return *found;
}

base::Result<mx::array> shapedWeight(const weight_map::WeightMap& weights, const std::string& name,
                                     const mx::Shape& expected) {
    // Presence is tested before the shape, so an absent tensor is reported as MissingTtsWeight
    // with its name.
    auto found = ownWeight(weights, name);
    if (!found) return found;
    if (auto checked = weight_map::checkShape(weights, name, expected); !checked)
        return std::unexpected(checked.error());
    return found;
}

base::Result<TtsLinear> loadLinear(const weight_map::WeightMap& weights, const std::string& prefix, int in, int out) {
    if (auto checked = weight_map::checkLinear(weights, prefix, in, out); !checked)
        return std::unexpected(checked.error());
    TtsLinear linear;
    // The presence of scales is what marks a layer as quantized, so dense and quantized layers can
    // be mixed in one folder. The biases tensor is then required too.
    if (weights.find(prefix + ".scales") != nullptr) {
        auto weight = ownWeight(weights, prefix + ".weight");
        if (!weight) return std::unexpected(weight.error());
        auto scales = ownWeight(weights, prefix + ".scales");
        auto biases = ownWeight(weights, prefix + ".biases");
        if (!biases) return std::unexpected(biases.error());
        // Bits and group size are worked out for each layer from its last axes, not read from the
        // configuration.
        std::tie(linear.bits, linear.groupSize) = quantizedLayout(weight->shape(-1), scales->shape(-1));
        linear.weight = std::move(*weight);
        linear.scales = std::move(*scales);
        linear.biases = std::move(*biases);
    } else {
        auto weight = ownWeight(weights, prefix + ".weight");
        if (!weight) return std::unexpected(weight.error());
        // Stored as [out, in]; linearForward multiplies x by [in, out]. The capture turns an
        // exception from the array library into an error result.
        auto transposed = mx::capture([&] { return mx::transpose(*weight, {1, 0}); });
        if (!transposed) return std::unexpected(transposed.error());
        linear.weight = std::move(*transposed);
    }
    // This is the additive bias of the layer, separate from the quantization biases and optional
    // in both forms.
    if (const mx::array* bias = weights.find(prefix + ".bias")) linear.bias = *bias;
    return linear;
}

base::Result<std::unique_ptr<TtsModel>> loadModel(const std::string& folder) {
    auto model = std::make_unique<TtsModel>();
    // An unreadable config.json is not an error: the model goes on with the defaults, and the
    // shape checks then compare the weights with those.
    if (auto text = base::readFileLimited(folder + "/config.json", kConfigLimit)) model->config = parseConfig(*text);
    // Checked before the weights are loaded, so an unsupported model is refused early.
    if (model->config.num_code_groups != kCodeGroups)
        return base::fail("UnsupportedCodeGroups", std::to_string(model->config.num_code_groups));
    auto weights = model::loadWeightsOpt(folder, false);
    if (!weights) return std::unexpected(weights.error());
    // These arrays become StackConfig::epsArray, whose presence lets addRmsNorm use its fused
    // kernel.
    model->talkerEps = mx::array(model->config.rms_norm_eps, mx::float32);
    model->cpEps = mx::array(model->config.cp_rms_norm_eps, mx::float32);
    if (auto r = transformer::guarded([&] { takeWeights(*model, *weights); }); !r) return std::unexpected(r.error());
    // Must come after takeWeights, which still looks tensors up by name in this map.
    weights->deinit();
    return model;
}

}  // namespace tts
