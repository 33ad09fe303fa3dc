#pragma once
// The Riro-Zadu backend of the image engine: a pack folder (transformer/,
// vae/, text_encoder/) loaded into one record: the pack's configuration
// values, the text encoder, the transformer, the latent decoder and the
// tokenizer, plus the latent encoder and the vision tower when the folder
// names an edit checkpoint. The networks are built at the sizes the
// configuration files declare (packGeometry) and the latent codec at those
// its tensors declare; a tensor that disagrees is refused at load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diffusion/riro_zadu_dit.h"
#include "diffusion/riro_zadu_ops.h"
#include "diffusion/riro_zadu_text_encoder.h"
#include "diffusion/riro_zadu_vae.h"
#include "diffusion/riro_zadu_vision.h"
#include "models/media_engines.h"
#include "tokenizer/tokenizer.h"

namespace riro_zadu {

// Sides rounded up to multiples of 16 in 256..2048, edit targets up to
// 2048, no "cond_weights", edit images as their encoded bytes, adapter files
// read without a key table (nothing of this model takes adapters).
inline constexpr gen::BackendRules kBackendRules{
    .kind = gen::ImageBackendKind::riroZadu,
    .sizeMultiple = 16,
    .minSide = 256,
    .maxSide = 2048,
    .editMaxSide = 2048,
    .condWeights = 0,
    .editImagesAsBytes = true,
    .loraKeys = lora::KeyFamily::none,
};

// The sizes the code builds the networks with; the defaults are the model's.
struct Geometry {
    TextEncoderGeometry textEncoder;
    DitGeometry dit;
    VaeGeometry vae;
    VisionConfig vision;
};

// The values of the pack's configuration files, each with its default for
// a file (or sub-object) that is not an object, an absent key, or a value
// of the wrong kind. Integers follow getU32, floats getF32, triples getU32x3.
struct PackConfig {
    // transformer/config.json
    std::uint32_t inChannels = 128, contextInDim = 2560, hiddenSize = 3072, numHeads = 24, depth = 12;
    float mlpRatio = 4.0f;
    U32x3 axesDim = {16, 56, 56};
    float theta = 10000.0f;
    std::uint32_t maxSequenceLength = 2048;
    float staticShift = 6.0f;
    // vae/config.json
    std::uint32_t latentChannels = 128, downsampleFactor = 16;
    // text_encoder/config.json: text_config (or the top level when it is
    // absent) and vision_config
    std::uint32_t imageTokenId = 151655;
    std::uint32_t textHidden = 2560, textLayers = 36, textHeads = 32, textKvHeads = 8, textHeadDim = 128;
    std::uint32_t textIntermediate = 9728, vocabSize = 151936;
    float ropeTheta = 5000000.0f;
    U32x3 mropeSection = {24, 20, 20};
    std::uint32_t visionDepth = 24, visionHidden = 1024, visionHeads = 16, visionPatch = 16, visionMerge = 2;
    std::uint32_t visionOutHidden = 2560, visionIntermediate = 4096;
    U32x3 deepStackTaps = {5, 11, 17};  // vision_config.deepstack_visual_indexes
    // text_encoder/preprocessor_config.json (optional)
    std::uint32_t minPixels = 65536, maxPixels = 16777216;
};

// The configuration files of a pack folder. Errors: those of readJson for
// transformer/config.json, vae/config.json and text_encoder/config.json; a
// preprocessor_config.json that is missing or does not parse leaves its
// defaults.
base::Result<PackConfig> readPackConfig(const std::string& folder);

// The sizes of the text encoder, transformer and vision tower the
// configuration values declare: the transformer's feed-forward width is
// hidden_size · mlp_ratio, its tokens in_channels wide and its text
// context_in_dim wide. The latent codec's record keeps its defaults (its
// sizes come from its tensors: vaeGeometry).
Geometry packGeometry(const PackConfig& config);

// Whether the folder path names an edit checkpoint: it contains
// "riro-zadu-edit" or "rirozadu-edit", ASCII letters compared without case.
bool isEditFolder(std::string_view folder);

// "[image] RiroZadu ready (DiT 12×3072 heads 24; VAE 128ch /16; TE Qwen3-VL 36L; <mode>)".
std::string readyLine(const PackConfig& config, bool edit);

// A loaded pack; only read once loaded.
struct Engine {
    PackConfig config;
    float sampleShift = 6.0f;
    mx::Dtype dtype = mx::bfloat16;
    bool isEdit = false;
    TextEncoder textEncoder;
    Dit dit;
    VaeDecoder decoder;
    std::optional<VaeEncoder> encoder;     // edit packs only
    std::optional<VisionTower> tower;      // edit packs only
    tokenizer::Tokenizer tokenizer;
};

class RiroZaduBackend final : public gen::ImageBackend {
public:
    // Loads, in this order: the three configuration files (and the optional
    // preprocessor one), the text encoder, the transformer, the latent
    // decoder, for an edit folder the latent encoder (a second read of
    // vae/) and the vision tower (a second read of text_encoder/), the
    // tokenizer; then logs readyLine at the info level. Errors: those of
    // the configuration reads and the loaders (NoWeightFiles,
    // MissingRiroZaduWeight, WeightShapeMismatch, MlxError, …); nothing
    // stays allocated after a failure.
    static base::Result<std::unique_ptr<RiroZaduBackend>> load(const std::string& folder);

    const gen::BackendRules& rules() const override;  // kBackendRules
    bool variationReady() const override { return false; }
    // An edit folder with its latent encoder and vision tower loaded.
    bool editReady() const override;
    // With raw edit images the instruction edit, otherwise text-to-image;
    // a start image, strength, gain and weights play no part.
    base::Result<mx::array> generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) override;
    // Nothing of this model takes adapters: no attachment is made.
    base::Result<std::uint32_t> attachLoras(const lora::Stack&) override { return 0; }
    void detachLoras() override {}

    const Engine& engine() const { return engine_; }

private:
    RiroZaduBackend() = default;

    Engine engine_;
};

}  // namespace riro_zadu
