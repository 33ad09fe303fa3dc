/*
 * Turns images given as data URLs into the float pixels a vision tower takes, in one of three
 * forms: a fixed square, Qwen patch rows or VEDI patch rows. A single image can be decoded
 * directly, while a request's images go through two phases. In the first, admit reads each URL,
 * works out the image's cost from its header or byte length and charges it against the request's
 * limits, keeping only the encoded bytes. In the second, decodeInto decodes the pending images in
 * the order they were admitted and fills the empty placeholders in the messages. The cost estimate
 * and the real decoding share the same size functions, so what is charged matches what is later
 * allocated.
 */
#include "vision/image_content.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/heap.h"
#include "base/logger.h"
#include "image/image_intake.h"
#include "vision/qwen_vision.h"
#include "vision/vedi_vision.h"

namespace http {
namespace {

constexpr std::uint32_t kFixedSide = 768;
// These defaults apply where the model's options leave the value at 0; the maximum is also used
// when the given one lies below the minimum.
constexpr std::uint32_t kDefaultMinPixels = 3136;
constexpr std::uint32_t kDefaultMaxPixels = 1003520;
constexpr std::uint32_t kDefaultImageTokens = 4096;

// Interleaved 8-bit RGB.
struct RgbImage {
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0, height = 0;
};

struct ImageSize {
    std::uint32_t width = 0, height = 0;
};

// The size the image's header declares, weighed by the one picture intake.
base::Result<ImageSize> declaredSize(std::string_view bytes) {
    auto size = image_intake::weigh(bytes);
    if (!size) return std::unexpected(size.error());
    return ImageSize{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height)};
}

// Transparency composited over white.
base::Result<RgbImage> decodeRgb(std::string_view bytes) {
    auto rgba = image_intake::decode(bytes, 4);
    if (!rgba) return std::unexpected(rgba.error());
    RgbImage image{std::vector<std::uint8_t>(std::size_t{3} * rgba->width * rgba->height),
                   static_cast<std::uint32_t>(rgba->width), static_cast<std::uint32_t>(rgba->height)};
    const std::uint8_t* px = rgba->data.get();
    const std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        // Alpha 255 keeps the colour, alpha 0 gives white, and black at alpha 128 gives 127 · 255
        // / 255 = 127. The sum never exceeds 255 · 255, so the quotient fits a byte.
        const unsigned a = px[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            image.rgb[i * 3 + c] = static_cast<std::uint8_t>((px[i * 4 + c] * a + (255 - a) * 255) / 255);
    }
    return image;
}

// Picks the nearest lower source pixel for every target pixel and stretches both axes
// independently, so the aspect ratio is not kept. Neither side may be 0, since side - 1 would
// wrap.
DecodedImage fixedSize(const RgbImage& image) {
    DecodedImage out;
    out.width = out.height = kFixedSide;
    const std::size_t plane = std::size_t{kFixedSide} * kFixedSide;
    out.pixels.resize(3 * plane);
    for (std::uint32_t y = 0; y < kFixedSide; ++y) {
        // The clamp guards the last row against float rounding. With a height of 1536, y = 767
        // reads row 1534.
        const auto sy = std::min(static_cast<std::uint32_t>(static_cast<float>(image.height) * static_cast<float>(y) /
                                                            static_cast<float>(kFixedSide)),
                                 image.height - 1);
        for (std::uint32_t x = 0; x < kFixedSide; ++x) {
            const auto sx = std::min(static_cast<std::uint32_t>(static_cast<float>(image.width) * static_cast<float>(x) /
                                                                static_cast<float>(kFixedSide)),
                                     image.width - 1);
            const std::uint8_t* px = image.rgb.data() + (std::size_t{sy} * image.width + sx) * 3;
            // Interleaved bytes become three consecutive planes, scaled to 0..1.
            for (int c = 0; c < 3; ++c) out.pixels[c * plane + std::size_t{y} * kFixedSide + x] = px[c] / 255.0f;
        }
    }
    base::logging::info("  Decoded {}x{} image \u2192 {}x{} float32 CHW", image.width, image.height, kFixedSide, kFixedSide);
    return out;
}

// The height and width a Qwen-VL or VEDI image of this size is resized to.
base::Result<std::pair<std::uint32_t, std::uint32_t>> patchTargetSize(ImageSize image, const ImageOptions& options) {
    // The product is formed in 64 bits so that an overflow is seen rather than wrapped. A zero is
    // refused here because the patch size and the factor are divisors further on.
    const std::uint64_t factor64 = std::uint64_t{options.patch_size} * options.merge_size;
    if (factor64 == 0 || factor64 > std::numeric_limits<std::uint32_t>::max() || options.temporal_patch_size == 0)
        return base::fail("ImageOptionsUnusable",
                          "cannot be prepared: the model's vision configuration has a patch or merge size of 0");
    const auto factor = static_cast<std::uint32_t>(factor64);
    std::pair<std::uint32_t, std::uint32_t> size;
    // The VEDI limit counts tokens, cells of factor × factor pixels, whereas the Qwen bounds count
    // pixels.
    if (options.family == ImageFamily::vedi) {
        size = vediTargetSize(image.height, image.width, factor,
                              options.max_image_tokens != 0 ? options.max_image_tokens : kDefaultImageTokens);
    } else {
        const std::uint32_t min = options.min_pixels != 0 ? options.min_pixels : kDefaultMinPixels;
        // The maximum never ends up below the minimum: a minimum of 2000000 with no maximum gives
        // 2000000 for both, and neither set gives 3136 and 1003520.
        const std::uint32_t max =
            options.max_pixels >= min ? options.max_pixels : std::max(min, kDefaultMaxPixels);
        size = qwen_vision::smartResizeImage(image.height, image.width, factor, min, max);
    }
    // size holds (height, width), so the width is second. The check is on the resized picture,
    // which can be larger than the source.
    if (auto fits = image_intake::checkSize(size.second, size.first); !fits) return std::unexpected(fits.error());
    return size;
}

// How many floats the prepared form of an image of this size holds.
base::Result<std::uint64_t> preparedValues(ImageSize image, const ImageOptions& options) {
    if (options.family == ImageFamily::fixed) return std::uint64_t{3} * kFixedSide * kFixedSide;
    auto size = patchTargetSize(image, options);
    if (!size) return std::unexpected(size.error());
    // Must give the same count as the buffer patchRows allocates, because the request budget is
    // charged with it. With patch 14 and temporal patch 2, a 56 × 56 target has 16 rows of 14 · 14
    // · 2 · 3 = 1176 floats, 18816 in all.
    const std::uint64_t rows = std::uint64_t{size->first / options.patch_size} * (size->second / options.patch_size);
    return rows * options.patch_size * options.patch_size * options.temporal_patch_size * 3;
}

// Resizes and normalizes into temporary colour planes, then rearranges those into the patch order
// of the family.
base::Result<DecodedImage> patchRows(const RgbImage& image, const ImageOptions& options) {
    auto size = patchTargetSize({image.width, image.height}, options);
    if (!size) return std::unexpected(size.error());
    const bool vedi = options.family == ImageFamily::vedi;
    const auto [new_h, new_w] = *size;
    std::vector<float> planes(std::size_t{3} * new_h * new_w);
    if (!qwen_vision::resizeRgbNormalizedChw(planes, image.rgb, image.height, image.width, new_h, new_w, vedi))
        return std::unexpected(image_intake::undecodable());
    DecodedImage out;
    out.width = new_w;
    out.height = new_h;
    out.grid_h = new_h / options.patch_size;
    out.grid_w = new_w / options.patch_size;
    out.pixels.resize(std::size_t{options.patch_size} * options.patch_size * options.temporal_patch_size * out.grid_h *
                      out.grid_w * 3);
    if (vedi)
        vedi_vision::buildPixelValues(out.pixels, planes, new_h, new_w, options.patch_size, options.temporal_patch_size);
    else
        qwen_vision::buildPixelValues(out.pixels, planes, new_h, new_w, options.patch_size,
                                      options.temporal_patch_size, options.merge_size);
    // Used for the logged token count only: a 4 × 4 grid with merge size 2 makes 4 tokens.
    const std::uint64_t merged = std::uint64_t{options.merge_size} * options.merge_size;
    base::logging::info("  Decoded {}x{} image \u2192 {} grid {}x{} ({} tokens, resized {}x{})", image.width, image.height,
                  vedi ? "Vedi" : "Qwen", out.grid_h, out.grid_w, std::uint64_t{out.grid_h} * out.grid_w / merged,
                  new_w, new_h);
    return out;
}

// The side of a square three-channel float32 image of `length` bytes, for the fixed-size family only.
base::Result<std::uint32_t> rawSide(std::size_t length, const ImageOptions& options) {
    if (options.family != ImageFamily::fixed)
        return base::fail("RawPixelsUnsupported",
                          fmt::format("carries raw x-vantor-pixels, which this model's {} vision tower cannot take: "
                                      "it preprocesses images itself (send the encoded image instead)",
                                      options.family == ImageFamily::qwen ? "qwen" : "vedi"));
    // Three float32 values per pixel of a square image; an empty payload is no image.
    const std::size_t squares = length / 12;
    // The floating-point root may be off by one for large values, so the two loops settle it on
    // the exact integer floor.
    auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(squares)));
    while (r * r > squares) --r;
    while ((r + 1) * (r + 1) <= squares) ++r;
    // Comparing with the full length refuses both a non-square count and stray bytes: 3072 bytes
    // give side 16, while 3076 also give 16 but do not match. The r == 0 test is needed for an
    // empty payload, which would otherwise pass as 0 = 0.
    if (r == 0 || 12 * r * r != length || r > std::numeric_limits<std::uint32_t>::max())
        return base::fail("BadRawPixels", "carries raw x-vantor-pixels that are not a square three-channel float32 image");
    return static_cast<std::uint32_t>(r);
}

// The side check comes first and guarantees a length divisible by 12, so dividing by 4 loses
// nothing. The floats are copied byte for byte, with no rescaling or range check.
base::Result<DecodedImage> rawPixels(const std::string& decoded, const ImageOptions& options) {
    auto side = rawSide(decoded.size(), options);
    if (!side) return std::unexpected(side.error());
    DecodedImage out;
    out.pixels.resize(decoded.size() / 4);
    std::memcpy(out.pixels.data(), decoded.data(), decoded.size());
    out.width = out.height = *side;
    return out;
}

// The bytes behind a data URL, and whether they are raw float pixels.
struct UrlPayload {
    std::string bytes;
    bool raw = false;
};

base::Result<UrlPayload> readDataUrl(std::string_view url) {
    // Only a string with a scheme separator that is not a data URL is reported as remote; anything
    // else goes to the reader, which names its own error.
    if (!image_intake::isDataUrl(url) && url.find("://") != std::string_view::npos)
        return base::fail(base::errors::kRemoteImageUrl, fmt::format("is a remote URL: {}", kImagesAsDataUrls));
    auto read = image_intake::readDataUrl(url);
    if (!read) {
        base::Error error = std::move(read.error());
        // A base64 error keeps its own text, since the hint about using data URLs would not help
        // there.
        if (error.name != "InvalidBase64") error.detail = fmt::format("{}: {}", error.detail, kImagesAsDataUrls);
        return std::unexpected(std::move(error));
    }
    return UrlPayload{std::move(read->bytes), read->mediaType == "image/x-vantor-pixels"};
}

base::Result<DecodedImage> decodePayload(const UrlPayload& payload, const ImageOptions& options) {
    if (payload.raw) return rawPixels(payload.bytes, options);
    return decodeImageToPixels(payload.bytes, options);
}

// The pixels an image's header declares and the floats its prepared form will hold.
struct ImageCost {
    std::uint64_t pixels = 0, values = 0;
};

// Prices an image without decoding its pixels. Raw payloads are measured by their length, with
// three floats per pixel, and encoded ones by their header.
base::Result<ImageCost> costOf(const UrlPayload& payload, const ImageOptions& options) {
    if (payload.raw) {
        auto side = rawSide(payload.bytes.size(), options);
        if (!side) return std::unexpected(side.error());
        const std::uint64_t pixels = std::uint64_t{*side} * *side;
        return ImageCost{pixels, 3 * pixels};
    }
    auto size = declaredSize(payload.bytes);
    if (!size) return std::unexpected(size.error());
    auto values = preparedValues(*size, options);
    if (!values) return std::unexpected(values.error());
    return ImageCost{std::uint64_t{size->width} * size->height, *values};
}

}  // namespace

ImageOptions imageOptionsFor(const model::ModelConfig& config) {
    // A model with neither tower gets the default options. If both flags are set, VEDI wins.
    if (!config.qwen_vision && !config.vedi_vision) return {};
    return ImageOptions{config.tower_patch_size,
                        config.tower_temporal_patch_size,
                        config.tower_spatial_merge_size,
                        config.min_pixels,
                        config.max_pixels,
                        config.max_image_tokens,
                        config.vedi_vision ? ImageFamily::vedi : ImageFamily::qwen};
}

// Finds a grid of factor-sized cells within the limit whose shape is closest to the picture's, and
// returns it in pixels as (height, width). Both factor and width must be non-zero, as they are
// divided by.
std::pair<std::uint32_t, std::uint32_t> vediTargetSize(std::uint32_t height, std::uint32_t width,
                                                       std::uint32_t factor, std::uint32_t limit) {
    double hp = static_cast<double>(height) / factor, wp = static_cast<double>(width) / factor;
    if (hp * wp > limit) {
        const double ratio = hp > 0 ? wp / hp : 1.0;
        // Scales the grid to exactly limit cells at the same ratio. For 300 × 500 with factor 100
        // and limit 12, 3 × 5 becomes about 2.68 × 4.47.
        hp = std::sqrt(limit / ratio);
        wp = ratio * hp;
    }
    const double target = static_cast<double>(height) / width;
    std::optional<std::pair<double, double>> best;
    double best_error = 0.0;
    auto consider = [&](double h, double w) {
        if (h < 1 || w < 1 || h * w > limit) return;
        const double error = std::abs(h / w - target);
        // The strict comparison keeps the earlier candidate on a tie, and makes repeats harmless
        // when a side is already whole and its ceil and floor agree.
        if (!best || error < best_error) {
            best = {h, w};
            best_error = error;
        }
    };
    // Tries the four roundings of the two sides. In the example 3 × 5 exceeds 12 cells, and of 3 ×
    // 4, 2 × 5 and 2 × 4 the last is nearest to 0.6, giving 200 × 400.
    if (std::ceil(hp) >= 1) {
        consider(std::ceil(hp), std::ceil(wp));
        consider(std::ceil(hp), std::floor(wp));
    }
    if (std::floor(hp) >= 1) {
        consider(std::floor(hp), std::ceil(wp));
        consider(std::floor(hp), std::floor(wp));
    }
    // A very thin picture may leave no candidate: 10 × 5000 with the same factor and limit offers
    // only 1 × 50, which is too many cells, and so falls back to a single cell.
    const auto [gh, gw] = best.value_or(std::pair{1.0, 1.0});
    return {static_cast<std::uint32_t>(gh) * factor, static_cast<std::uint32_t>(gw) * factor};
}

base::Result<DecodedImage> decodeImageToPixels(std::string_view bytes, const ImageOptions& options) {
    auto image = decodeRgb(bytes);
    if (!image) return std::unexpected(image.error());
    if (options.family == ImageFamily::fixed) return fixedSize(*image);
    return patchRows(*image, options);
}

// Decodes at once and charges no request budget, unlike RequestImages::admit.
base::Result<DecodedImage> parseImageUrlContent(std::string_view url, const ImageOptions& options) {
    auto payload = readDataUrl(url);
    if (!payload) return std::unexpected(payload.error());
    return decodePayload(*payload, options);
}

// An admitted image waiting to be decoded: its payload is still encoded, and its name is put in
// front of any decoding error.
struct RequestImages::Pending {
    UrlPayload payload;
    std::string name;
};

RequestImages::RequestImages(const ImageOptions& options, std::function<bool()> clientLeft, RequestImageLimits limits)
    : options_(options), clientLeft_(std::move(clientLeft)), limits_(limits) {}

// Defined here, where Pending is a complete type, as destroying the stored elements requires.
RequestImages::~RequestImages() = default;

// Returns an empty image as a placeholder, which decodeInto later recognizes by its lack of
// pixels. Placeholders must stand in the messages in the order of admission, because the two are
// paired by position.
base::Result<DecodedImage> RequestImages::admit(std::string_view url, std::string name) {
    auto payload = readDataUrl(url);
    if (!payload) return std::unexpected(payload.error());
    auto cost = costOf(*payload, options_);
    if (!cost) return std::unexpected(cost.error());
    // Comparing with what remains avoids a sum that could wrap, and the subtraction cannot go
    // below 0 because the total only grows after this test. With a limit of 100 and 70 used, 30
    // more pass and 31 are refused.
    if (cost->pixels > limits_.pixels - pixels_)
        return base::fail("RequestImagesTooLarge",
                          fmt::format("takes the pixels the request's images declare past {} ({} megapixels): send "
                                      "fewer or smaller images",
                                      limits_.pixels, limits_.pixels >> 20));
    if (cost->values > limits_.values - values_)
        return base::fail("RequestImagesTooLarge",
                          fmt::format("takes the request's decoded images past {} MiB: send fewer or smaller images",
                                      limits_.values * 4 >> 20));
    // Charged only once both limits hold, so a refused image leaves the totals as they were.
    pixels_ += cost->pixels;
    values_ += cost->values;
    pending_.push_back(Pending{std::move(*payload), std::move(name)});
    return DecodedImage{};
}

base::Result<void> RequestImages::decodeInto(std::vector<chat::Message>& messages) {
    // These pointers lead into the messages' own image lists, which must not be resized until the
    // loop ends.
    std::vector<DecodedImage*> places;
    for (chat::Message& message : messages)
        for (DecodedImage& image : message.images)
            if (image.pixels.empty()) places.push_back(&image);
    const std::size_t count = std::min(places.size(), pending_.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto decoded = decodePending(i);
        if (!decoded) {
            // Only the first i places were filled by this call, so only those are emptied again.
            release(std::span(places).first(i));
            return std::unexpected(decoded.error());
        }
        *places[i] = std::move(*decoded);
    }
    pending_.clear();
    return {};
}

base::Result<DecodedImage> RequestImages::decodePending(std::size_t index) {
    // Asked before each image, so a client that has left costs at most the decoding already under
    // way. An empty callback means no check.
    if (clientLeft_ && clientLeft_()) {
        base::logging::info("  [cancel] client disconnected while its images were decoded: stopped after {} of {}",
                            index, pending_.size());
        return base::fail("ClientLeft", "the client closed its connection before the images were decoded");
    }
    // Moving the entry out frees its encoded bytes when this call returns, while the emptied slot
    // stays so that later indexes still match.
    Pending pending = std::move(pending_[index]);
    auto decoded = decodePayload(pending.payload, options_);
    if (!decoded) return base::fail(decoded.error().name, pending.name + " " + decoded.error().detail);
    return decoded;
}

// A refused request's images go at once, and the allocator hands their pages
// back to the system rather than keeping them for later requests.
void RequestImages::release(std::span<DecodedImage* const> decoded) {
    // Assigning a fresh image gives up the pixel buffer, where clearing it would keep the
    // capacity. This has to precede the call that returns free pages.
    for (DecodedImage* image : decoded) *image = DecodedImage{};
    pending_.clear();
    base::heap::returnFreePages();
}

}  // namespace http
