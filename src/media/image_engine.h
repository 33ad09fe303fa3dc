#pragma once
// The image engine around its backend: the load by the folder's word, the
// output size a backend's rules give, the request's LoRA set (parsed from
// the body, reused while it is unchanged, read with the backend's key table
// and attached to its transformer), and the PNG of a generated image.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/engine_rows.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace gen {

// The image engine of `backend` (one of the three image rows) from the row's loader.
base::Result<std::unique_ptr<ImageEngine>> loadImageEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders);

// Each side rounded up to the rules' multiple and clamped to their range
// (FLUX.2-klein: 32, 256..1536).
std::pair<std::uint32_t, std::uint32_t> normalizeSize(const BackendRules& rules, std::uint32_t width,
                                                      std::uint32_t height);

// The base area (baseWidth × baseHeight) at the native aspect ratio, each
// side rounded to the nearest integer and down to a multiple of 16 (at least
// 16), scaled down once more when its larger side exceeds `cap`. A native
// side of 0 keeps the base size.
std::pair<std::uint32_t, std::uint32_t> resolveEditTargetSize(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t baseWidth, std::uint32_t baseHeight,
                                                              std::uint32_t cap);

// The adapters a request names, in order, with their scales.
struct LoraRequest {
    std::vector<std::string> paths;  // unescaped
    std::vector<float> scales;       // one per path
};

// "lora_paths" (an array of at most 8 strings) or "lora_path", with
// "lora_scales" (the first of them in order, 1.0 beyond) or, for one adapter,
// "lora_scale" (default 1.0). Errors: TooManyLoraPaths, BadLoraPathsJson, BadLoraScalesJson.
base::Result<LoraRequest> parseLoraFields(std::string_view body);

// Makes the request's set the attached one: none clears it; the same paths
// and scales in the same order keep it; any other set is loaded afresh (with
// the backend's key table) and attached. Returns the number of module attachments. Errors: TooManyLoras,
// LoraNoMatch (nothing attached), LoraShapeMismatch (a part that does not
// fit its module), and the adapter loader's (BadLoraPath, MlxError,
// LoraShapeMismatch); a failure leaves no set attached.
base::Result<std::uint32_t> setLoras(ImageEngine& engine, const LoraRequest& request);
// Detaches and releases the attached set, if any.
void clearLora(ImageEngine& engine);

// The PNG of a [1, 3, H, W] image in [0, 1]: each value trunc(clamp(v × 255,
// 0, 255)), a value that is not finite 0. Errors: NoData (not a four-axis
// image of at least 3 channels), PngEncodeFailed.
base::Result<std::string> toPng(const mx::array& image);

}  // namespace gen
