#pragma once
// The interface between the image engine and one diffusion backend
// (FLUX.2-klein, Krea, Riro-Zadu). The engine's generation, LoRA set and
// request rules reach every backend through it: a backend is one row of
// rules plus these calls. A backend is touched by the inference thread only.
//
//   const diffusion::BackendRules& rules = backend.rules();   // size rounding, cond_weights count, ...
//   if (wantsEdit && !backend.editReady()) ...                 // 400 before any image is decoded
//   auto attached = diffusion::attachStack(backend, stack);    // LoraNoMatch when nothing matched
//   auto image = backend.generate(request, &hooks);            // float32 [1, 3, H, W] in [0, 1]
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/lora.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace diffusion {

enum class BackendKind : std::uint8_t { flux = 0, krea = 1, riro_zadu = 2 };

// The request rules that depend on the backend.
struct BackendRules {
    BackendKind kind = BackendKind::flux;
    std::uint32_t sizeMultiple = 32;  // each output side is rounded up to a multiple of this
    std::uint32_t minSide = 256;      // then clamped to [minSide, maxSide]
    std::uint32_t maxSide = 1536;
    std::uint32_t editMaxSide = 1536;  // the largest side of an edit target
    std::uint32_t condWeights = 3;     // values "cond_weights" must have; 0: the field is refused
    bool editImagesAsBytes = false;    // edit images travel encoded (rawImages), not as tensors (references)
    lora::KeyFamily loraKeys = lora::KeyFamily::zedu2;  // the key table adapter files are read with
};

// One validated image request.
struct ImageRequest {
    std::string_view prompt;
    std::uint32_t width = 1024, height = 1024;  // already normalised by the rules
    std::uint64_t seed = 42;
    std::uint32_t steps = 4;
    std::optional<mx::array> initImage;      // variation source, float32 [1, 3, H, W] in [0, 1]
    std::vector<mx::array> references;       // edit images as tensors (the edited image first), float32 [1, 3, h, w]
    std::vector<std::string_view> rawImages;  // edit images as encoded bytes, for backends that take them so
    std::vector<float> condWeights;          // per-layer weights of the text conditioning; empty when not given
    float strength = 0.6f;                   // variation strength in (0, 1]
    float condGain = 1.0f;                   // gain on the text conditioning
};

class ImageBackend {
public:
    virtual ~ImageBackend() = default;

    virtual const BackendRules& rules() const = 0;
    // Whether a variation (an image without "mode":"edit") can be served: the
    // backend has a variation path and its VAE encoder loaded.
    virtual bool variationReady() const = 0;
    // Whether "mode":"edit" can be served: on FLUX.2-klein the VAE encoder is
    // loaded; on Riro-Zadu the pack is an edit pack with its latent encoder
    // and vision tower loaded; never on Krea.
    virtual bool editReady() const = 0;

    // The RGB image, float32 [1, 3, H, W] in [0, 1]. Progress goes to the
    // hooks ("Generating" after each step, "Decoding image" before the
    // decode) and cancelled() is polled before each denoising step; hooks may
    // be null. Errors: Cancelled, NoVaeEncoder, TooManyEditImages,
    // InvalidCondWeights, EditUnsupported, the backend's load and MLX errors.
    virtual base::Result<mx::array> generate(const ImageRequest& request, gen::ProgressHooks* hooks) = 0;

    // Attaches the stack's parts to the transformer's adapter-capable layers
    // (replacing what was attached) and returns the number of module
    // attachments made. The layers keep references to the stack's arrays.
    virtual std::uint32_t attachLoras(const lora::Stack& stack) = 0;
    // Drops every attachment.
    virtual void detachLoras() = 0;
};

// attachLoras, failing with LoraNoMatch (and leaving nothing attached) when
// no module matched.
base::Result<std::uint32_t> attachStack(ImageBackend& backend, const lora::Stack& stack);

// The first denoising step of a variation: steps − round(clamp(strength, 0, 1)
// · steps) (halves away from zero), never below 0 and at most steps − 1 when
// steps > 0. For 4 steps: 1.0 → 0, 0.7 → 1, 0.625 → 1, 0.6 → 2, 0.1 → 3.
std::uint32_t variationStartStep(float strength, std::uint32_t steps);

}  // namespace diffusion
