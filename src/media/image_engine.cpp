/*
 * Prepares what surrounds an image backend's run: the output size, the adapter set and the encoded
 * result. A request's adapters are first parsed into paths with matching scales, and setLoras then
 * compares them with the set held by the engine and loads files only when they differ. The engine
 * owns the attached set together with its attachment count, so both are replaced or cleared
 * together. Sizes are computed without touching the engine, and the finished array is turned into
 * interleaved bytes for the PNG encoder.
 */
#include "media/image_engine.h"

#include <algorithm>
#include <cmath>

#include "base/error_names.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "mx/ops.h"
#include "vision/png_encoder.h"

namespace gen {

namespace {

// Bounds the list of paths and also sizes the buffer that parseLoraFields reads the scales into.
constexpr std::size_t kMaxLoraPaths = 8;

// The sum is made in 64 bits so that a side near the 32-bit limit does not wrap. With a multiple
// of 32 and a range of 256 to 1536, 1000 gives 1024, 100 gives 256 and 2000 gives 1536. The clamp
// comes last, so the range's ends must be multiples themselves for the result to be one.
std::uint32_t roundUpClamped(std::uint32_t side, const BackendRules& rules) {
    const std::uint64_t up = (std::uint64_t{side} + rules.sizeMultiple - 1) / rules.sizeMultiple * rules.sizeMultiple;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(up, rules.minSide, rules.maxSide));
}

// round(v) to the nearest integer (halves away from zero), down to a multiple of 16, at least 16.
std::uint32_t editSide(double value) {
    // Rounding before the step down matters near a multiple: 1023.6 gives 1024, where flooring
    // alone would give 1008. The upper bound below is the largest multiple of 16 that 32 bits
    // hold, which keeps the cast in range.
    const double rounded = std::round(value);
    const double sixteens = std::floor(rounded / 16.0) * 16.0;
    return static_cast<std::uint32_t>(std::max(16.0, std::min(sixteens, 4294967280.0)));
}

// Compares position by position, so the same adapters in another order count as a new set, as does
// any changed scale.
bool sameSet(const lora::Stack& stack, const LoraRequest& request) {
    if (stack.count != request.paths.size()) return false;
    for (std::size_t i = 0; i < request.paths.size(); ++i)
        if (stack.paths[i] != request.paths[i] || stack.scales[i] != request.scales[i]) return false;
    return true;
}

// The plural key wins by its mere presence: with an empty "lora_paths" the result is empty and
// "lora_path" is not looked at.
base::Result<std::vector<std::string>> parseLoraPaths(std::string_view body) {
    std::vector<std::string> paths;
    if (body.find("\"lora_paths\"") != std::string_view::npos) {
        auto items = iterJsonStringArray(body, "lora_paths");
        if (!items) return base::fail(base::errors::kBadLoraPathsJson);
        while (auto item = items->next()) {
            if (paths.size() == kMaxLoraPaths) return base::fail(base::errors::kTooManyLoraPaths);
            paths.push_back(jsonUnescape(*item));
        }
        // The loop ends when no further item comes, so a malformed array has to be told apart from
        // a finished one here.
        if (items->failed()) return base::fail(base::errors::kBadLoraPathsJson);
        return paths;
    }
    if (auto one = extractJsonString(body, "lora_path")) paths.push_back(jsonUnescape(*one));
    return paths;
}

}  // namespace

base::Result<std::unique_ptr<ImageEngine>> loadImageEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders) {
    // Every backend other than krea and riroZadu falls to the flux loader, so the caller must pass
    // an image row.
    const FolderLoader<ImageBackend>& loader = backend == MediaBackendId::krea       ? loaders.krea
                                               : backend == MediaBackendId::riroZadu ? loaders.riroZadu
                                                                                     : loaders.flux;
    auto loaded = loader(folder);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_unique<ImageEngine>(std::move(*loaded));
}

std::pair<std::uint32_t, std::uint32_t> normalizeSize(const BackendRules& rules, std::uint32_t width,
                                                      std::uint32_t height) {
    return {roundUpClamped(width, rules), roundUpClamped(height, rules)};
}

std::pair<std::uint32_t, std::uint32_t> resolveEditTargetSize(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t baseWidth, std::uint32_t baseHeight,
                                                              std::uint32_t cap) {
    // Also keeps the two divisions below from dividing by zero.
    if (width == 0 || height == 0) return {baseWidth, baseHeight};
    const double aspect = static_cast<double>(width) / static_cast<double>(height);
    // Solves w · h = base area with w = aspect · h. A 1600 × 900 picture on a 1024 × 1024 base
    // gives a height of 768 and a width of 1365.33, which becomes 1360.
    const double h1 = std::sqrt(static_cast<double>(baseWidth) * static_cast<double>(baseHeight) / aspect);
    std::uint32_t w = editSide(aspect * h1), h = editSide(h1);
    const std::uint32_t larger = std::max(w, h);
    // With a cap of 1024, 1360 × 768 shrinks to 1024 × 576: the height comes to 578.26 and is
    // stepped down again, so the aspect ratio holds only approximately.
    if (larger > cap) {
        const double scale = static_cast<double>(cap) / static_cast<double>(larger);
        w = editSide(w * scale);
        h = editSide(h * scale);
    }
    return {w, h};
}

base::Result<LoraRequest> parseLoraFields(std::string_view body) {
    auto paths = parseLoraPaths(body);
    if (!paths) return std::unexpected(paths.error());
    LoraRequest request;
    request.paths = std::move(*paths);
    if (request.paths.empty()) return request;
    // Starts every scale at 1.0, so a short list leaves the rest there: three paths with [0.5,
    // 0.8] give 0.5, 0.8 and 1.0. Surplus scales are dropped.
    request.scales.assign(request.paths.size(), 1.0f);
    if (body.find("\"lora_scales\"") != std::string_view::npos) {
        float room[kMaxLoraPaths];
        auto scales = extractFloatArrayField(body, "lora_scales", room);
        if (!scales) return base::fail(base::errors::kBadLoraScalesJson);
        std::copy_n(scales->begin(), std::min(scales->size(), request.scales.size()), request.scales.begin());
    } else if (request.paths.size() == 1) {
        request.scales[0] = static_cast<float>(extractJsonFloat(body, "lora_scale").value_or(1.0));
    }
    return request;
}

// The backend lets go of the adapters before the stack that holds them is released. With no set
// held this only detaches and zeroes the count.
void clearLora(ImageEngine& engine) {
    engine.backend->detachLoras();
    if (engine.loras) engine.loras->deinit();
    engine.loras.reset();
    engine.loraAttachments = 0;
}

base::Result<std::uint32_t> setLoras(ImageEngine& engine, const LoraRequest& request) {
    if (request.paths.empty()) {
        clearLora(engine);
        return 0;
    }
    if (request.paths.size() > lora::kMaxAdapters) return base::fail(base::errors::kTooManyLoras);
    if (engine.loras && sameSet(*engine.loras, request)) return engine.loraAttachments;
    // The old set goes before the new one is loaded, so the two are not held together and a failed
    // load cannot leave the old one in use.
    clearLora(engine);
    lora::Stack stack;
    for (std::size_t i = 0; i < request.paths.size(); ++i) {
        auto adapter = lora::loadFile(request.paths[i], engine.backend->rules().loraKeys);
        if (!adapter) {
            stack.deinit();
            return std::unexpected(adapter.error());
        }
        stack.adapters[i] = std::move(*adapter);
        stack.paths[i] = request.paths[i];
        stack.scales[i] = request.scales[i];
        // The count follows each filled slot, so when a later file fails the stack describes just
        // the adapters loaded so far.
        stack.count = static_cast<std::uint8_t>(i + 1);
    }
    const auto attached = engine.backend->attachLoras(stack);
    if (!attached) {
        // Detaches even though attaching failed, since some modules may already have been given
        // their part, and does so before the stack is released.
        engine.backend->detachLoras();
        stack.deinit();
        return std::unexpected(attached.error());
    }
    if (*attached == 0) {
        engine.backend->detachLoras();
        stack.deinit();
        return base::fail(base::errors::kLoraNoMatch);
    }
    engine.loras = std::move(stack);
    engine.loraAttachments = *attached;
    return *attached;
}

base::Result<std::string> toPng(const mx::array& image) {
    if (image.ndim() != 4 || image.shape()[1] < 3 || image.shape()[2] < 1 || image.shape()[3] < 1)
        return base::fail("NoData");
    // The loop below reads through a raw pointer and assumes dense rows of float32, which a view
    // or another type would not give; eval runs the lazy conversion before the pointer is taken.
    mx::array pixels = mx::contiguous(mx::astype(image, mx::float32));
    pixels.eval();
    const float* values = pixels.data<float>();
    if (values == nullptr) return base::fail("NoData");
    const auto height = static_cast<std::size_t>(image.shape()[2]);
    const auto width = static_cast<std::size_t>(image.shape()[3]);
    const std::size_t plane = height * width;
    std::vector<std::uint8_t> rgb(plane * 3);
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Goes from planes to interleaved bytes: in a 2 × 2 image, the green of pixel 1 is
            // read at 5 and written at 4. A value of 0.5 gives 127.5 and is cut to 127. Infinities
            // become 0 rather than 255, and NaN is caught before the cast, where it would be
            // undefined.
            const float v = values[c * plane + i] * 255.0f;
            rgb[i * 3 + c] = std::isfinite(v) ? static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)) : 0;
        }
    }
    return png::encodeRgb(rgb, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace gen
