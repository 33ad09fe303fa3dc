#pragma once
// Image parts of chat messages: inline data URLs decoded into the pixel
// layout of the model's vision family. Every failure yields nothing (the
// caller drops the part); nothing is reported to the client.
//
//   http::ImageOptions options = http::imageOptionsFor(config);
//   if (auto image = http::parseImageUrlContent(url, options)) { ... image->pixels ... }
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/message.h"
#include "models/model.h"

namespace http {

// 0: fixed-size encoders (768 × 768 planes in [0, 1]); 1: Qwen-VL; 2: VEDI.
enum class ImageFamily : std::uint8_t { fixed = 0, qwen = 1, vedi = 2 };

struct ImageOptions {
    std::uint32_t patch_size = 16;
    std::uint32_t temporal_patch_size = 2;
    std::uint32_t merge_size = 2;
    std::uint32_t min_pixels = 0;        // 0: 3,136
    std::uint32_t max_pixels = 0;        // 0: 1,003,520
    std::uint32_t max_image_tokens = 0;  // 0: 4,096
    ImageFamily family = ImageFamily::fixed;
};

// The options a model's configuration implies: its processor settings with
// family 2 for a VEDI tower and 1 otherwise when it has them or a VEDI
// tower, else the defaults with family 0.
ImageOptions imageOptionsFor(const model::ModelConfig& config);

// A decoded image ready for the tower: float32 planes (family 0: 3 × height ×
// width) or patch rows (families 1 and 2: grid_h · grid_w rows).
using DecodedImage = chat::ImageData;

// Images declaring more pixels than this are dropped before decoding.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;  // 8192 × 8192, 64 megapixels

// The image of a "data:image/...;base64,..." URL (the content decides the
// format, not the subtype), or raw float pixels behind
// "data:image/x-vantor-pixels" for family 0. Remote URLs and bare base64
// give none.
std::optional<DecodedImage> parseImageUrlContent(std::string_view url, const ImageOptions& options);

// The images of one request: each data URL decoded as parseImageUrlContent
// does, while all decoded so far hold at most kMaxRequestImageValues floats
// (256 MiB); an image past that is dropped with a warning, so that a body of
// many small images cannot make the server allocate without bound.
inline constexpr std::uint64_t kMaxRequestImageValues = std::uint64_t{1} << 26;

class RequestImages {
public:
    explicit RequestImages(const ImageOptions& options, std::uint64_t maxValues = kMaxRequestImageValues)
        : options_(options), maxValues_(maxValues) {}
    std::optional<DecodedImage> decode(std::string_view url);

private:
    ImageOptions options_;
    std::uint64_t maxValues_;
    std::uint64_t values_ = 0;
};

// Decodes PNG, JPEG and the other formats stb_image reads, then WebP;
// composites transparency over white; prepares the pixels for the family.
std::optional<DecodedImage> decodeImageToPixels(std::string_view bytes, const ImageOptions& options);

// The VEDI target size of a height × width image: a grid of at most `limit`
// merged patches of `factor` pixels, closest in aspect ratio, times factor.
std::pair<std::uint32_t, std::uint32_t> vediTargetSize(std::uint32_t height, std::uint32_t width,
                                                       std::uint32_t factor, std::uint32_t limit);

}  // namespace http
