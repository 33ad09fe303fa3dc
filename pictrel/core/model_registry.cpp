/*
 * Describes the downloadable models through constant tables and works out where each one lies on
 * disk. A variant's enum value is the index of its table row, and most accessors just read that
 * row. A component wraps one variant and chooses names by the kind it holds, and the registry
 * joins those with the models root into a path. The root is the one piece of changeable state; it
 * is read anew for each path, so setting it affects later lookups but not paths already handed
 * out.
 */
#include "core/model_registry.h"

#include "base/raw_value.h"
#include "core/model_downloader.h"
#include "hub/hub_endpoint.h"
#include "platform/system_memory.h"
#include "platform/user_folders.h"

namespace model_registry {
namespace {

// The views point to constants that live as long as the program, so accessors can hand them out
// without copying.
struct TransformerRow {
    std::string_view raw;
    std::string_view repo;
    std::optional<std::string_view> subfolder;
    int sizeGB;
    bool gated;
    Zedu2Model::Case modelType;
    TransformerQuantization::Case quantization;
    std::string_view folderPrefix;  // the local checkpoint folder is this + raw
};

using M = Zedu2Model;
using Q = TransformerQuantization;
// Rows must stand in the order of TransformerVariant's cases, because row() indexes by case: a row
// moved alone gives a variant another's repository and size. The raw string also ends the local
// folder name, so changing one makes localPath look in a different folder from the one existing
// copies use.
constexpr std::array<TransformerRow, 8> kTransformers{{
    {"bf16", "black-forest-labs/FLUX.2-dev", "transformer", 64, true, M::dev, Q::bf16, "FLUX.2-dev-transformer-"},
    {"qint8", kCommunityDevQint8Repo, "flux-2-dev/transformer/qint8", 32, false, M::dev, Q::qint8, "FLUX.2-dev-transformer-"},
    {"klein4b-bf16", "black-forest-labs/FLUX.2-klein-4B", std::nullopt, 8, false, M::klein4B, Q::bf16, "FLUX.2-klein-4B-"},
    {"klein4b-8bit", kCommunityKlein4BInt8Repo, std::nullopt, 4, false, M::klein4B, Q::qint8, "FLUX.2-klein-4B-"},
    {"klein4b-base-bf16", "black-forest-labs/FLUX.2-klein-base-4B", std::nullopt, 8, false, M::klein4BBase, Q::bf16, "FLUX.2-klein-base-4B-"},
    {"klein9b-bf16", "black-forest-labs/FLUX.2-klein-9B", std::nullopt, 18, true, M::klein9B, Q::bf16, "FLUX.2-klein-9B-"},
    {"klein9b-base-bf16", "black-forest-labs/FLUX.2-klein-base-9B", std::nullopt, 18, true, M::klein9BBase, Q::bf16, "FLUX.2-klein-base-9B-"},
    {"klein9b-kv-bf16", "black-forest-labs/FLUX.2-klein-9b-kv", std::nullopt, 18, true, M::klein9BKV, Q::bf16, "FLUX.2-klein-9b-kv-"},
}};

struct TextEncoderRow {
    std::string_view raw;
    std::string_view repo;
    int sizeGB;
};

// The order is bound twice: to TextEncoderVariant's cases through row(), and to
// MistralQuantization's through the cast in quantization().
constexpr std::array<TextEncoderRow, 4> kTextEncoders{{
    {"bf16", "mistralai/Mistral-Small-3.2-24B-Instruct-2506", 48},
    {"8bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit", 25},
    {"6bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-6bit", 19},
    {"4bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit", 14},
}};

struct VAERow {
    std::string_view raw;
};
constexpr std::array<VAERow, 1> kVAEs{{{"standard"}}};

// The case is used as the index with no range check, so a new case needs its row in the same
// change.
const TransformerRow& row(TransformerVariant v) { return kTransformers[static_cast<TransformerVariant::Case>(v)]; }
const TextEncoderRow& row(TextEncoderVariant v) { return kTextEncoders[static_cast<TextEncoderVariant::Case>(v)]; }

// Empty means the default root below the user's caches folder.
std::optional<std::filesystem::path> g_custom_models_directory;

}  // namespace

std::optional<TransformerVariant> TransformerVariant::fromRawValue(std::string_view raw) {
    return raw_value::parse<TransformerVariant>(kTransformers, raw);
}

const std::array<TransformerVariant, 8>& TransformerVariant::allCases() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr auto cases = raw_value::allCases<TransformerVariant, 8>();
    return cases;
}

// Only dev and klein4B have a qint8 checkpoint. For the other models the quantization asked for is
// ignored and bf16 comes back, so klein9B with qint8 gives klein9B_bf16; read quantization() of
// the result for what was really chosen.
TransformerVariant TransformerVariant::variant(Zedu2Model model, TransformerQuantization quantization) {
    switch (model) {
        case M::dev: return quantization == Q::qint8 ? qint8 : bf16;
        case M::klein4B: return quantization == Q::qint8 ? klein4B_8bit : klein4B_bf16;
        case M::klein4BBase: return klein4B_base_bf16;
        case M::klein9B: return klein9B_bf16;
        case M::klein9BBase: return klein9B_base_bf16;
        case M::klein9BKV: return klein9B_kv_bf16;
    }
    // Reached only by a value outside the cases above. Having no default label lets compilers warn
    // when a new model is not handled.
    return bf16;
}

std::optional<TransformerVariant> TransformerVariant::trainingVariant(Zedu2Model model) {
    // The model is first mapped to the one it is trained as, and the checkpoint is chosen from
    // that. Each branch returns a value, so the optional is never empty here.
    switch (model.trainingVariant()) {
        case M::dev: return bf16;
        case M::klein4BBase: return klein4B_base_bf16;
        default: return klein9B_base_bf16;
    }
}

std::string_view TransformerVariant::rawValue() const { return row(*this).raw; }
std::string_view TransformerVariant::huggingFaceRepo() const { return row(*this).repo; }
std::optional<std::string_view> TransformerVariant::huggingFaceSubfolder() const { return row(*this).subfolder; }
std::string TransformerVariant::huggingFaceURL() const { return hub_endpoint::repositoryWebAddress(huggingFaceRepo()); }
int TransformerVariant::estimatedSizeGB() const { return row(*this).sizeGB; }
bool TransformerVariant::isGated() const { return row(*this).gated; }
Zedu2Model TransformerVariant::modelType() const { return row(*this).modelType; }
TransformerQuantization TransformerVariant::quantization() const { return row(*this).quantization; }
// The qint8 dev checkpoint is for inference only, whatever its model allows.
bool TransformerVariant::isForTraining() const { return value_ != qint8 && modelType().isForTraining(); }

std::optional<TextEncoderVariant> TextEncoderVariant::fromRawValue(std::string_view raw) {
    return raw_value::parse<TextEncoderVariant>(kTextEncoders, raw);
}

const std::array<TextEncoderVariant, 4>& TextEncoderVariant::allCases() {
    static constexpr auto cases = raw_value::allCases<TextEncoderVariant, 4>();
    return cases;
}

std::string_view TextEncoderVariant::rawValue() const { return row(*this).raw; }
std::string_view TextEncoderVariant::huggingFaceRepo() const { return row(*this).repo; }
std::string TextEncoderVariant::huggingFaceURL() const { return hub_endpoint::repositoryWebAddress(huggingFaceRepo()); }
int TextEncoderVariant::estimatedSizeGB() const { return row(*this).sizeGB; }
MistralQuantization TextEncoderVariant::quantization() const {
    // Converts by position, not by name: both enums must list the same precisions in the same
    // order.
    return MistralQuantization(static_cast<MistralQuantization::Case>(value_));
}

std::optional<VAEVariant> VAEVariant::fromRawValue(std::string_view raw) { return raw_value::parse<VAEVariant>(kVAEs, raw); }

const std::array<VAEVariant, 1>& VAEVariant::allCases() {
    static constexpr auto cases = raw_value::allCases<VAEVariant, 1>();
    return cases;
}

std::string VAEVariant::huggingFaceURL() const {
    // Leads to the "vae" folder on the main branch, not to the repository's front page.
    return hub_endpoint::repositoryWebAddress(huggingFaceRepo()) + "/tree/main/vae";
}

std::string ModelComponent::displayName() const {
    if (const auto* v = std::get_if<TransformerVariant>(&value_)) {
        return "Flux.2 Transformer (" + std::string(v->rawValue()) + ")";
    }
    if (const auto* v = std::get_if<TextEncoderVariant>(&value_)) {
        return "Mistral Small 3.2 (" + std::string(v->rawValue()) + ")";
    }
    return "Flux.2 VAE";
}

int ModelComponent::estimatedSizeGB() const {
    // The visitor is compiled for each kind the component can hold, so a new kind must offer
    // estimatedSizeGB() too.
    return std::visit([](const auto& variant) { return variant.estimatedSizeGB(); }, value_);
}

// Not the folder name localPath uses: for the qint8 transformer this gives
// "pictrel-transformer-qint8", while localPath ends in "FLUX.2-dev-transformer-qint8". Changing
// one does not change the other.
std::string ModelComponent::localDirectoryName() const {
    if (const auto* v = std::get_if<TransformerVariant>(&value_)) return "pictrel-transformer-" + std::string(v->rawValue());
    if (const auto* v = std::get_if<TextEncoderVariant>(&value_)) return "mistral-small-3.2-" + std::string(v->rawValue());
    return "pictrel-vae";
}

std::optional<std::filesystem::path> ModelRegistry::customModelsDirectory() { return g_custom_models_directory; }

// Passing nullopt goes back to the default root.
void ModelRegistry::setCustomModelsDirectory(std::optional<std::filesystem::path> folder) {
    g_custom_models_directory = std::move(folder);
}

std::filesystem::path ModelRegistry::modelsDirectory() {
    // A custom root is used exactly as given; "models" is appended only to the default.
    if (g_custom_models_directory) return *g_custom_models_directory;
    return user_folders::cachesFolder() / "models";
}

// Only computes the path; nothing is created or looked up. The klein4b-8bit variant gives
// "black-forest-labs/FLUX.2-klein-4B-klein4b-8bit" below the root.
std::filesystem::path ModelRegistry::localPath(const ModelComponent& component) {
    const std::filesystem::path root = modelsDirectory();
    if (const auto* v = std::get_if<TransformerVariant>(&component.value())) {
        return root / "black-forest-labs" / (std::string(row(*v).folderPrefix) + std::string(v->rawValue()));
    }
    if (const auto* v = std::get_if<TextEncoderVariant>(&component.value())) {
        // The parent folder is the same for each text encoder, whatever repository its row names.
        return root / "lmstudio-community" / ("Mistral-Small-3.2-24B-Instruct-2506-MLX-" + std::string(v->rawValue()));
    }
    return root / "black-forest-labs" / "FLUX.2-klein-4B-vae";
}

bool ModelRegistry::isDownloaded(const ModelComponent& component) {
    std::error_code error;
    // A lookup that fails counts as not found and falls through to the downloader's wider search,
    // which includes the hub's own cache.
    if (std::filesystem::exists(localPath(component), error)) return true;
    return model_downloader::Zedu2ModelDownloader::isDownloaded(component);
}

// Transformers and text encoders are listed by their shard index rather than by shard; the
// autoencoder's weights are a single named file.
std::vector<std::string> ModelRegistry::expectedFiles(const ModelComponent& component) {
    if (std::holds_alternative<TransformerVariant>(component.value())) {
        return {"config.json", "model.safetensors.index.json"};
    }
    if (std::holds_alternative<TextEncoderVariant>(component.value())) {
        return {"config.json", "model.safetensors.index.json", "tokenizer.json"};
    }
    return {"config.json", "diffusion_pytorch_model.safetensors"};
}

// The shift divides by 2^30 and rounds down, so a machine reporting slightly less than 32 GiB
// gives 31 and falls below the 32 step of recommendedConfig.
int ModelRegistry::systemRAMGB() { return static_cast<int>(system_memory::installedBytes() >> 30); }

Zedu2QuantizationConfig ModelRegistry::recommendedConfig(int ramGB) {
    // Tested from the largest down, so the first match is the highest step reached. Limits are
    // inclusive: 64 gives balanced, 63 gives memoryEfficient, and anything under 32 ends at
    // ultraMinimal.
    if (ramGB >= 96) return Zedu2QuantizationConfig::highQuality;
    if (ramGB >= 64) return Zedu2QuantizationConfig::balanced;
    if (ramGB >= 48) return Zedu2QuantizationConfig::memoryEfficient;
    if (ramGB >= 32) return Zedu2QuantizationConfig::minimal;
    return Zedu2QuantizationConfig::ultraMinimal;
}

}  // namespace model_registry
