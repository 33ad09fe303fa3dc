#include "vision/image_content.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <stb_image.h>
#include <webp/decode.h>

#include "base/base64.h"
#include "base/logger.h"
#include "vision/qwen_vision.h"
#include "vision/vedi_vision.h"

namespace http {
namespace {

constexpr std::uint32_t kFixedSide = 768;
constexpr std::uint32_t kDefaultMinPixels = 3136;
constexpr std::uint32_t kDefaultMaxPixels = 1003520;
constexpr std::uint32_t kDefaultImageTokens = 4096;

// Interleaved 8-bit RGB.
struct RgbImage {
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0, height = 0;
};

base::Result<void> checkPixelLimit(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return base::fail("UndecodableImage", "is an image without pixels");
    if (width * height <= kMaxImagePixels) return {};
    return base::fail("ImageTooLarge", fmt::format("is {}x{} pixels, more than the {} (8192x8192) an image may have",
                                                   width, height, kMaxImagePixels));
}

base::Error undecodable() {
    return base::Error{"UndecodableImage",
                       "does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"};
}

// The declared size is checked before anything is allocated for the pixels.
base::Result<RgbImage> decodeRgb(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected(undecodable());
    const int length = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    if (stbi_info_from_memory(data, length, &w, &h, &channels)) {
        if (auto fits = checkPixelLimit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !fits)
            return std::unexpected(fits.error());
        std::unique_ptr<stbi_uc, void (*)(void*)> rgba(stbi_load_from_memory(data, length, &w, &h, &channels, 4),
                                                        stbi_image_free);
        if (rgba) {
            RgbImage image{std::vector<std::uint8_t>(std::size_t{3} * w * h), static_cast<std::uint32_t>(w),
                           static_cast<std::uint32_t>(h)};
            const std::size_t pixels = std::size_t{image.width} * image.height;
            for (std::size_t i = 0; i < pixels; ++i) {
                const unsigned a = rgba.get()[i * 4 + 3];
                for (int c = 0; c < 3; ++c)
                    image.rgb[i * 3 + c] =
                        static_cast<std::uint8_t>((rgba.get()[i * 4 + c] * a + (255 - a) * 255) / 255);
            }
            return image;
        }
    }
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return std::unexpected(undecodable());
    if (auto fits = checkPixelLimit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !fits)
        return std::unexpected(fits.error());
    std::unique_ptr<std::uint8_t, void (*)(void*)> rgb(WebPDecodeRGB(data, bytes.size(), &w, &h), WebPFree);
    if (!rgb) return std::unexpected(undecodable());
    const std::size_t size = std::size_t{3} * w * h;
    return RgbImage{std::vector<std::uint8_t>(rgb.get(), rgb.get() + size), static_cast<std::uint32_t>(w),
                    static_cast<std::uint32_t>(h)};
}

DecodedImage fixedSize(const RgbImage& image) {
    DecodedImage out;
    out.width = out.height = kFixedSide;
    const std::size_t plane = std::size_t{kFixedSide} * kFixedSide;
    out.pixels.resize(3 * plane);
    for (std::uint32_t y = 0; y < kFixedSide; ++y) {
        const auto sy = std::min(static_cast<std::uint32_t>(static_cast<float>(image.height) * static_cast<float>(y) /
                                                            static_cast<float>(kFixedSide)),
                                 image.height - 1);
        for (std::uint32_t x = 0; x < kFixedSide; ++x) {
            const auto sx = std::min(static_cast<std::uint32_t>(static_cast<float>(image.width) * static_cast<float>(x) /
                                                                static_cast<float>(kFixedSide)),
                                     image.width - 1);
            const std::uint8_t* px = image.rgb.data() + (std::size_t{sy} * image.width + sx) * 3;
            for (int c = 0; c < 3; ++c) out.pixels[c * plane + std::size_t{y} * kFixedSide + x] = px[c] / 255.0f;
        }
    }
    base::logging::info("  Decoded {}x{} image \u2192 {}x{} float32 CHW", image.width, image.height, kFixedSide, kFixedSide);
    return out;
}

base::Result<DecodedImage> patchRows(const RgbImage& image, const ImageOptions& options) {
    const std::uint64_t factor64 = std::uint64_t{options.patch_size} * options.merge_size;
    if (factor64 == 0 || factor64 > std::numeric_limits<std::uint32_t>::max() || options.temporal_patch_size == 0)
        return base::fail("ImageOptionsUnusable",
                          "cannot be prepared: the model's vision configuration has a patch or merge size of 0");
    const auto factor = static_cast<std::uint32_t>(factor64);
    const bool vedi = options.family == ImageFamily::vedi;
    std::pair<std::uint32_t, std::uint32_t> size;
    if (vedi) {
        size = vediTargetSize(image.height, image.width, factor,
                              options.max_image_tokens != 0 ? options.max_image_tokens : kDefaultImageTokens);
    } else {
        const std::uint32_t min = options.min_pixels != 0 ? options.min_pixels : kDefaultMinPixels;
        const std::uint32_t max =
            options.max_pixels >= min ? options.max_pixels : std::max(min, kDefaultMaxPixels);
        size = qwen_vision::smartResizeImage(image.height, image.width, factor, min, max);
    }
    const auto [new_h, new_w] = size;
    if (auto fits = checkPixelLimit(new_w, new_h); !fits) return std::unexpected(fits.error());
    std::vector<float> planes(std::size_t{3} * new_h * new_w);
    if (!qwen_vision::resizeRgbNormalizedChw(planes, image.rgb, image.height, image.width, new_h, new_w, vedi))
        return std::unexpected(undecodable());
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
    const std::uint64_t merged = std::uint64_t{options.merge_size} * options.merge_size;
    base::logging::info("  Decoded {}x{} image \u2192 {} grid {}x{} ({} tokens, resized {}x{})", image.width, image.height,
                  vedi ? "Vedi" : "Qwen", out.grid_h, out.grid_w, std::uint64_t{out.grid_h} * out.grid_w / merged,
                  new_w, new_h);
    return out;
}

// Raw float pixels of a square three-channel image, for the fixed-size family only.
base::Result<DecodedImage> rawPixels(const std::string& decoded, const ImageOptions& options) {
    if (options.family != ImageFamily::fixed)
        return base::fail("RawPixelsUnsupported",
                          fmt::format("carries raw x-vantor-pixels, which this model's {} vision tower cannot take: "
                                      "it preprocesses images itself (send the encoded image instead)",
                                      options.family == ImageFamily::qwen ? "qwen" : "vedi"));
    // Three float32 values per pixel of a square image; an empty payload is no image.
    const std::size_t length = decoded.size();
    const std::size_t squares = length / 12;
    auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(squares)));
    while (r * r > squares) --r;
    while ((r + 1) * (r + 1) <= squares) ++r;
    if (r == 0 || 12 * r * r != length || r > std::numeric_limits<std::uint32_t>::max())
        return base::fail("BadRawPixels", "carries raw x-vantor-pixels that are not a square three-channel float32 image");
    DecodedImage out;
    out.pixels.resize(length / 4);
    std::memcpy(out.pixels.data(), decoded.data(), length);
    out.width = out.height = static_cast<std::uint32_t>(r);
    return out;
}

}  // namespace

ImageOptions imageOptionsFor(const model::ModelConfig& config) {
    if (!config.qwen_vision && !config.vedi_vision) return {};
    return ImageOptions{config.tower_patch_size,
                        config.tower_temporal_patch_size,
                        config.tower_spatial_merge_size,
                        config.min_pixels,
                        config.max_pixels,
                        config.max_image_tokens,
                        config.vedi_vision ? ImageFamily::vedi : ImageFamily::qwen};
}

std::pair<std::uint32_t, std::uint32_t> vediTargetSize(std::uint32_t height, std::uint32_t width,
                                                       std::uint32_t factor, std::uint32_t limit) {
    double hp = static_cast<double>(height) / factor, wp = static_cast<double>(width) / factor;
    if (hp * wp > limit) {
        const double ratio = hp > 0 ? wp / hp : 1.0;
        hp = std::sqrt(limit / ratio);
        wp = ratio * hp;
    }
    const double target = static_cast<double>(height) / width;
    std::optional<std::pair<double, double>> best;
    double best_error = 0.0;
    auto consider = [&](double h, double w) {
        if (h < 1 || w < 1 || h * w > limit) return;
        const double error = std::abs(h / w - target);
        if (!best || error < best_error) {
            best = {h, w};
            best_error = error;
        }
    };
    if (std::ceil(hp) >= 1) {
        consider(std::ceil(hp), std::ceil(wp));
        consider(std::ceil(hp), std::floor(wp));
    }
    if (std::floor(hp) >= 1) {
        consider(std::floor(hp), std::ceil(wp));
        consider(std::floor(hp), std::floor(wp));
    }
    const auto [gh, gw] = best.value_or(std::pair{1.0, 1.0});
    return {static_cast<std::uint32_t>(gh) * factor, static_cast<std::uint32_t>(gw) * factor};
}

base::Result<DecodedImage> decodeImageToPixels(std::string_view bytes, const ImageOptions& options) {
    auto image = decodeRgb(bytes);
    if (!image) return std::unexpected(image.error());
    if (options.family == ImageFamily::fixed) return fixedSize(*image);
    return patchRows(*image, options);
}

base::Result<DecodedImage> parseImageUrlContent(std::string_view url, const ImageOptions& options) {
    constexpr std::string_view kMarker = ";base64,";
    if (!url.starts_with("data:")) {
        if (url.find("://") != std::string_view::npos)
            return base::fail("RemoteImageUrl", fmt::format("is a remote URL: {}", kImagesAsDataUrls));
        return base::fail("NotDataUrl", fmt::format("is not a data URL: {}", kImagesAsDataUrls));
    }
    const std::size_t at = url.find(kMarker);
    if (at == std::string_view::npos)
        return base::fail("NotDataUrl", fmt::format("is a data URL without base64 data: {}", kImagesAsDataUrls));
    const std::string_view prefix = url.substr(0, at);
    const bool raw = prefix == "data:image/x-vantor-pixels";
    if (!raw && !prefix.starts_with("data:image/"))
        return base::fail("NotImageDataUrl", fmt::format("is a data URL of something other than an image: {}", kImagesAsDataUrls));
    auto decoded = base::decodeBase64(url.substr(at + kMarker.size()));
    if (!decoded) return base::fail("InvalidBase64", "has base64 data that does not decode");
    if (raw) return rawPixels(*decoded, options);
    return decodeImageToPixels(*decoded, options);
}

base::Result<DecodedImage> RequestImages::decode(std::string_view url) {
    auto image = parseImageUrlContent(url, options_);
    if (!image) return image;
    if (image->pixels.size() > maxValues_ - values_)
        return base::fail("RequestImagesTooLarge",
                          fmt::format("takes the request's decoded images past {} MiB: send fewer or smaller images",
                                      maxValues_ * 4 >> 20));
    values_ += image->pixels.size();
    return image;
}

}  // namespace http
