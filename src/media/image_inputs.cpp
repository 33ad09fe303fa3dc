/*
 * Turns the text of a picture field into model-ready arrays. The text becomes bytes, the bytes are
 * decoded to 8-bit pixels, and one bilinear resampler writes them out as planes; the two array
 * forms differ in the source window they sample, their value range and their type. The RGBA form
 * skips the resampling and copies the pixels as decoded.
 */
#include "media/image_inputs.h"

#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "image/image_intake.h"
#include "media/body_decode.h"
#include "mx/ops.h"

namespace gen {

namespace {

using Decoded = image_decoder::Pixels;

// One axis of the bilinear sampling: the two source indices and the weight of the second.
struct Tap {
    // Both indices are kept inside the source, so at its edges they can coincide, and the weight
    // then has no effect.
    int i0 = 0, i1 = 0;
    float f = 0;
};

// Samples at pixel centres, hence the two halves. Four source pixels onto two outputs give the
// positions 0.5 and 2.5, so pixels 0 and 1, then 2 and 3, are mixed evenly. Two onto four start at
// -0.25, where both indices are clamped to 0.
std::vector<Tap> taps(std::uint32_t outSize, int sourceSize, float start, float span) {
    std::vector<Tap> out(outSize);
    for (std::uint32_t o = 0; o < outSize; ++o) {
        float s = start + span * (static_cast<float>(o) + 0.5f) / static_cast<float>(outSize) - 0.5f;
        float t = std::floor(s);
        int i = static_cast<int>(t);
        out[o] = {std::clamp(i, 0, sourceSize - 1), std::clamp(i + 1, 0, sourceSize - 1), s - t};
    }
    return out;
}

// Planar samples of the crop window (start and span per axis), each v / divisor + shift.
std::vector<float> resample(const Decoded& d, std::uint32_t height, std::uint32_t width, float x0, float xSpan,
                            float y0, float ySpan, float divisor, float shift) {
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    std::vector<float> out(plane * 3);
    // Rows and columns are sampled independently, so each axis's table is computed once and shared
    // by the whole picture.
    const auto rows = taps(height, d.height, y0, ySpan);
    const auto cols = taps(width, d.width, x0, xSpan);
    const std::uint8_t* px = d.data.get();
    // Assumes three interleaved channels, which is what decodeForTarget asks the intake for.
    auto at = [&](int y, int x, int c) { return static_cast<float>(px[(static_cast<std::size_t>(y) * d.width + x) * 3 + c]); };
    for (std::uint32_t y = 0; y < height; ++y) {
        const Tap& r = rows[y];
        for (std::uint32_t x = 0; x < width; ++x) {
            const Tap& k = cols[x];
            for (int c = 0; c < 3; ++c) {
                float top = at(r.i0, k.i0, c) * (1 - k.f) + at(r.i0, k.i1, c) * k.f;
                float bottom = at(r.i1, k.i0, c) * (1 - k.f) + at(r.i1, k.i1, c) * k.f;
                float v = top * (1 - r.f) + bottom * r.f;
                out[c * plane + static_cast<std::size_t>(y) * width + x] = v / divisor + shift;
            }
        }
    }
    return out;
}

// The picture decoded to RGB for a target of height × width whose planes the address space holds.
base::Result<Decoded> decodeForTarget(std::string_view bytes, std::uint32_t height, std::uint32_t width) {
    // Checked before decoding: the planes take 3 floats per pixel, and dividing the limit avoids
    // the overflow that multiplying the size would risk.
    if (static_cast<std::uint64_t>(height) * width > std::numeric_limits<std::size_t>::max() / (3 * sizeof(float)))
        return base::fail("ImageTooLarge", fmt::format("cannot be resampled to {}x{} pixels", width, height));
    return image_intake::decode(bytes, 3);
}

}  // namespace

base::Result<std::string> pictureBytes(std::string_view text) {
    if (image_intake::isDataUrl(text)) {
        auto url = image_intake::readDataUrl(text);
        if (!url) return std::unexpected(std::move(url.error()));
        return std::move(url->bytes);
    }
    auto bytes = base64DecodeAlloc(text);
    // This name is what pictureRefusal and the keyframe reader compare against, so it must change
    // in all three places together.
    if (!bytes) return base::fail("InvalidBase64", "is not valid base64");
    return std::move(*bytes);
}

std::string pictureRefusal(std::string_view field, const base::Error& error) {
    if (error.name == "InvalidBase64") return fmt::format("invalid base64 in {}", field);
    // The field is printed as given, so a caller that wants quotes around the name passes them in.
    return fmt::format("{} {}", field, error.detail);
}

base::Result<mx::array> decodeImageToBCHW(std::string_view bytes, std::uint32_t height, std::uint32_t width) {
    auto d = decodeForTarget(bytes, height, width);
    if (!d) return std::unexpected(d.error());
    const float sw = static_cast<float>(d->width), sh = static_cast<float>(d->height);
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    float cropW = sw, cropH = sh;
    // A source narrower than the target loses height, a wider one loses width. For a square
    // target, 1920 × 1080 keeps 1080 × 1080 and starts 420 pixels in from the left; 1000 × 2000
    // for 512 × 256 keeps 1000 × 500.
    if (sw / sh <= aspect) cropH = sw / aspect;
    else cropW = aspect * sh;
    std::vector<float> planes =
        resample(*d, height, width, (sw - cropW) / 2, cropW, (sh - cropH) / 2, cropH, 255.0f, 0.0f);
    mx::array image(planes.data(), {1, 3, static_cast<int>(height), static_cast<int>(width)});
    image.eval();
    return image;
}

base::Result<mx::array> decodeImageToBCFHW(std::string_view bytes, std::uint32_t height, std::uint32_t width) {
    auto d = decodeForTarget(bytes, height, width);
    if (!d) return std::unexpected(d.error());
    // The window is the full source on both axes, so each is scaled on its own. Dividing by 127.5
    // and subtracting 1 takes 0 to -1 and 255 to 1.
    std::vector<float> planes = resample(*d, height, width, 0, static_cast<float>(d->width), 0,
                                         static_cast<float>(d->height), 127.5f, -1.0f);
    mx::array frame(planes.data(), {1, 3, 1, static_cast<int>(height), static_cast<int>(width)});
    mx::array out = mx::astype(frame, mx::bfloat16);
    // The type conversion is lazy, so it is run here and not at the array's first use.
    out.eval();
    return out;
}

base::Result<RgbaPicture> decodeImageToRgba(std::string_view bytes) {
    auto d = image_intake::decode(bytes, 4);
    if (!d) return std::unexpected(d.error());
    RgbaPicture picture;
    picture.width = static_cast<std::uint32_t>(d->width);
    picture.height = static_cast<std::uint32_t>(d->height);
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height * 4;
    // Copies width × height × 4 bytes, matching the four channels requested, so the picture no
    // longer depends on the decoder's buffer.
    picture.pixels.assign(d->data.get(), d->data.get() + n);
    return picture;
}

}  // namespace gen
