/*
 * Holds the model variants and the transformer shapes they run with. Each Zedu2Model accessor
 * reads one row of a constant table, and the row names one of three shared presets, from which
 * transformerConfig hands out a reference. A configuration can also be read from JSON, in which
 * case the dev preset supplies the starting values. The table is indexed by the numeric value of
 * the model's case, so the order of its rows is part of the contract.
 */
#include "flux2/zedu2_config.h"

#include "base/config_json.h"
#include "base/float_text.h"
#include "base/raw_value.h"

namespace zedu2_config {
namespace {

// Variants that differ only in steps, timing or licence terms can share one architecture, which is
// why six rows need just three presets.
enum class Preset { dev, klein4B, klein9B };

struct ModelRow {
    std::string_view raw;
    std::string_view displayName;
    bool isBase;
    // The variant to use for training, and below it the one to use for inference. Either may be
    // the row's own case: dev names itself for both.
    Zedu2Model::Case training;
    Zedu2Model::Case inference;
    Preset preset;
    int vramGB;
    std::string_view license;
    bool commercial;
    int steps;
    float guidance;
    int seconds;
    int maxReferenceImages;
};

using M = Zedu2Model;
// Rows must stand in the order of Zedu2Model::Case, since row() indexes by it; a row out of place
// would silently give one model another's data. The last row shows that the links need not lead
// back to the row itself: "klein-9b-kv" trains as klein9BBase and infers as klein9B.
constexpr std::array<ModelRow, 6> kModels{{
    {"dev", "Flux.2 Dev (32B)", false, M::dev, M::dev, Preset::dev, 60, "FLUX.2 Non-Commercial", false, 28, 4.0f, 2100, 6},
    {"klein-4b", "Flux.2 Klein 4B", false, M::klein4BBase, M::klein4B, Preset::klein4B, 13, "Apache 2.0", true, 4, 1.0f, 26, 8},
    {"klein-4b-base", "Flux.2 Klein 4B Base", true, M::klein4BBase, M::klein4B, Preset::klein4B, 13, "Apache 2.0", true, 28, 1.0f, 180, 8},
    {"klein-9b", "Flux.2 Klein 9B", false, M::klein9BBase, M::klein9B, Preset::klein9B, 29, "Non-Commercial", false, 4, 1.0f, 62, 8},
    {"klein-9b-base", "Flux.2 Klein 9B Base", true, M::klein9BBase, M::klein9B, Preset::klein9B, 29, "Non-Commercial", false, 28, 1.0f, 420, 8},
    {"klein-9b-kv", "Flux.2 Klein 9B KV", false, M::klein9BBase, M::klein9B, Preset::klein9B, 29, "Non-Commercial", false, 4, 1.0f, 23, 8},
}};

// The inner cast turns the model into its case, the outer one into an index. There is no range
// check, so a new case needs its row in the table at the same time.
const ModelRow& row(Zedu2Model model) { return kModels[static_cast<std::size_t>(static_cast<Zedu2Model::Case>(model))]; }

}  // namespace

// The values are positional, so they depend on the member order of the struct. 48 heads of 128
// give an inner width of 6144, and the four rotary axes of 32 add up to the head width of 128. The
// static is built on the first call, and the reference stays valid until the program ends.
const Zedu2TransformerConfig& Zedu2TransformerConfig::zedu2Dev() {
    static const Zedu2TransformerConfig preset{1, 128, 128, 8, 48, 128, 48, 15360, 768, true, {32, 32, 32, 32}, 2000.0f, 3.0f, "silu"};
    return preset;
}

// 24 heads of 128 give an inner width of 3072. Unlike dev, this preset has guidance embeddings
// off.
const Zedu2TransformerConfig& Zedu2TransformerConfig::klein4B() {
    static const Zedu2TransformerConfig preset{1, 128, 128, 5, 20, 128, 24, 7680, 768, false, {32, 32, 32, 32}, 2000.0f, 3.0f, "silu"};
    return preset;
}

// 32 heads of 128 give an inner width of 4096, with the same rotary axes as the other presets.
const Zedu2TransformerConfig& Zedu2TransformerConfig::klein9B() {
    static const Zedu2TransformerConfig preset{1, 128, 128, 8, 24, 128, 32, 12288, 768, false, {32, 32, 32, 32}, 2000.0f, 3.0f, "silu"};
    return preset;
}

base::Result<Zedu2TransformerConfig> Zedu2TransformerConfig::load(const std::filesystem::path& path) {
    return config_json::loadRecord<Zedu2TransformerConfig>(path);
}

base::Result<Zedu2TransformerConfig> Zedu2TransformerConfig::fromJson(const nlohmann::json& json) {
    using config_json::readField;
    if (auto ok = config_json::expectObject(json); !ok) return std::unexpected(ok.error());
    // Starting from dev means that a field readField does not write keeps dev's value, including
    // guidance embeddings switched on.
    Zedu2TransformerConfig config = zedu2Dev();
    // The braced list runs every read, in order, before the loop looks at the first result. With
    // several bad fields the error returned is the one listed first. The partly filled config is
    // local and is dropped on failure.
    for (auto read : {readField(json, "patch_size", config.patchSize),
                      readField(json, "in_channels", config.inChannels),
                      readField(json, "out_channels", config.outChannels),
                      readField(json, "num_layers", config.numLayers),
                      readField(json, "num_single_layers", config.numSingleLayers),
                      readField(json, "attention_head_dim", config.attentionHeadDim),
                      readField(json, "num_attention_heads", config.numAttentionHeads),
                      readField(json, "joint_attention_dim", config.jointAttentionDim),
                      readField(json, "pooled_projection_dim", config.pooledProjectionDim),
                      readField(json, "guidance_embeds", config.guidanceEmbeds),
                      readField(json, "axes_dims_rope", config.axesDimsRope),
                      readField(json, "rope_theta", config.ropeTheta),
                      readField(json, "mlp_ratio", config.mlpRatio),
                      readField(json, "activation_function", config.activationFunction)}) {
        if (!read) return std::unexpected(read.error());
    }
    return config;
}

nlohmann::ordered_json Zedu2TransformerConfig::toJson() const {
    // Each inner pair starts with a string, so the JSON library builds an object rather than an
    // array, and the ordered type keeps this sequence in the output. The keys are those fromJson
    // reads; a field added to one belongs in the other too.
    return {{"patch_size", patchSize},
            {"in_channels", inChannels},
            {"out_channels", outChannels},
            {"num_layers", numLayers},
            {"num_single_layers", numSingleLayers},
            {"attention_head_dim", attentionHeadDim},
            {"num_attention_heads", numAttentionHeads},
            {"joint_attention_dim", jointAttentionDim},
            {"pooled_projection_dim", pooledProjectionDim},
            {"guidance_embeds", guidanceEmbeds},
            {"axes_dims_rope", axesDimsRope},
            {"rope_theta", ropeTheta},
            {"mlp_ratio", mlpRatio},
            {"activation_function", activationFunction}};
}

std::string Zedu2TransformerConfig::description() const {
    // For dev the text includes "layers: 8 double + 48 single" and "heads: 48 × 128 = 6144".
    return "Zedu2TransformerConfig(\n    layers: " + std::to_string(numLayers) + " double + " +
           std::to_string(numSingleLayers) + " single,\n    heads: " + std::to_string(numAttentionHeads) + " × " +
           std::to_string(attentionHeadDim) + " = " + std::to_string(innerDim()) +
           ",\n    jointDim: " + std::to_string(jointAttentionDim) + ",\n    rope: " +
           config_json::listText(axesDimsRope) + " θ=" + float_text::floatText(ropeTheta) + "\n)";
}

std::optional<Zedu2Model> Zedu2Model::fromRawValue(std::string_view raw) {
    return raw_value::parse<Zedu2Model>(kModels, raw);
}

const std::array<Zedu2Model, 6>& Zedu2Model::allCases() {
    // The count of six must follow the number of rows in kModels.
    static constexpr auto cases = raw_value::allCases<Zedu2Model, 6>();
    return cases;
}

std::string_view Zedu2Model::rawValue() const { return row(*this).raw; }
std::string_view Zedu2Model::displayName() const { return row(*this).displayName; }
bool Zedu2Model::isBaseModel() const { return row(*this).isBase; }
// dev is tested by name because its row is not marked as a base model although it is its own
// training variant. So dev and the two base rows give true, and klein4B gives false.
bool Zedu2Model::isForTraining() const { return value_ == dev || isBaseModel(); }
Zedu2Model Zedu2Model::trainingVariant() const { return row(*this).training; }
Zedu2Model Zedu2Model::inferenceVariant() const { return row(*this).inference; }
// Taken from the preset rather than from a table column, so the answer cannot drift from the
// configuration the transformer is built with: true for dev, false for the Klein variants.
bool Zedu2Model::usesGuidanceEmbeds() const { return transformerConfig().guidanceEmbeds; }
int Zedu2Model::estimatedVRAM() const { return row(*this).vramGB; }
std::string_view Zedu2Model::license() const { return row(*this).license; }
bool Zedu2Model::isCommercialUseAllowed() const { return row(*this).commercial; }
int Zedu2Model::defaultSteps() const { return row(*this).steps; }
float Zedu2Model::defaultGuidance() const { return row(*this).guidance; }
int Zedu2Model::estimatedTimeSeconds() const { return row(*this).seconds; }
int Zedu2Model::maxReferenceImages() const { return row(*this).maxReferenceImages; }

const Zedu2TransformerConfig& Zedu2Model::transformerConfig() const {
    switch (row(*this).preset) {
        case Preset::dev: return Zedu2TransformerConfig::zedu2Dev();
        case Preset::klein4B: return Zedu2TransformerConfig::klein4B();
        case Preset::klein9B: return Zedu2TransformerConfig::klein9B();
    }
    // Each preset returns inside the switch, so this line serves only a value outside the
    // enumeration and gives the function a result on every path.
    return Zedu2TransformerConfig::zedu2Dev();
}

ModelFamily modelFamily(Zedu2Model model) {
    switch (model) {
        case Zedu2Model::dev: return ModelFamily::dev;
        case Zedu2Model::klein4B:
        case Zedu2Model::klein4BBase: return ModelFamily::klein4B;
        // Takes in all the remaining 9B variants. A new case without its own label would land here
        // as well.
        default: return ModelFamily::klein9B;
    }
}

}  // namespace zedu2_config
