// Reference pictures into normalised latent tokens, pictures into the
// autoencoder's pixel planes, decoder output into pictures, and encoded
// image files into pictures.
#include <cmath>
#include <string>
#include <vector>

#include "core/vae_image_conversion.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "image/image_decoding.h"
#include "image/image_resize.h"
#include "mx/ops.h"
#include "pipeline/zedu2_pipeline.h"

namespace zedu2_pipeline {
namespace {

using zedu2_debug::Zedu2Debug;

// Largest area of a reference picture, equal to 1024 by 1024. The comparison is strict, so a
// picture of exactly that area is not scaled.
constexpr double kPixelBudget = 1048576.0;

std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return text + "]";
}

// A side within the budget rounded down to a multiple of 32, at least 32.
int targetSide(int side) { return side < 64 ? 32 : side / 32 * 32; }

// Planes [1, 3, h, w] of the stored colours.
mx::array planes(const std::vector<std::uint8_t>& rgba, int width, int height) {
    // The cast comes before the product, so the multiplication is done in std::size_t rather than
    // int.
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::vector<float> values(3 * n);
    // Turns interleaved pixels into one plane per colour and skips the fourth byte. Byte 0 becomes
    // -1 and 255 becomes 1. With two pixels, the green of the second is read from index 5 and
    // written to index 3.
    for (std::size_t p = 0; p < n; ++p)
        for (int c = 0; c < 3; ++c) values[c * n + p] = static_cast<float>(rgba[4 * p + c]) / 127.5f - 1.0f;
    return mx::array(values, {1, 3, height, width});
}

}  // namespace

// Encodes each picture alone, so their sizes may differ, then joins the tokens in list order. The
// position IDs are built from sizes collected in that same order, which is what ties each ID to
// its token. The autoencoder must be loaded first.
base::Result<Zedu2Pipeline::ReferenceLatents> Zedu2Pipeline::encodeReferenceImages(
    const std::vector<RasterImage>& images) {
    if (!vae_) return std::unexpected(zedu2_error::modelNotLoaded("VAE"));
    if (images.empty()) return std::unexpected(zedu2_error::invalidConfiguration("No reference images provided"));
    const std::size_t n = images.size();
    Zedu2Debug::info("Encoding " + std::to_string(n) + " reference images separately with unique T-coordinates...");
    std::vector<mx::array> blocks;
    std::vector<int> heights, widths;
    for (std::size_t k = 0; k < n; ++k) {
        int w = images[k].width, h = images[k].height;
        Zedu2Debug::info("Processing reference image " + std::to_string(k + 1) + "/" + std::to_string(n) + ": " +
                         std::to_string(w) + "x" + std::to_string(h));
        // A picture of 2048 by 1536 has three times the budget, so s is about 0.577 and the sides
        // become 1182 and 886. Rounding down to multiples of 32 then gives 1152 by 864.
        if (static_cast<double>(w) * h > kPixelBudget) {
            // The square root is needed because s is applied to both sides, which shrinks the area
            // by s squared.
            const double s = std::sqrt(kPixelBudget / (static_cast<double>(w) * h));
            w = static_cast<int>(s * w);
            h = static_cast<int>(s * h);
        }
        // Each side is rounded separately, so the proportions may shift a little, and a side of 20
        // grows to 32.
        const int tw = targetSide(w), th = targetSide(h);
        Zedu2Debug::info("  -> Resized to " + std::to_string(tw) + "x" + std::to_string(th));
        auto pixels = preprocessImageForVAE(images[k], th, tw);
        if (!pixels) return std::unexpected(pixels.error());
        const auto latent = vae_->encode(*pixels, false);
        // Patches are formed before normalising because the statistics hold one value per
        // patchified channel, a count that loadVAE verifies.
        const auto patchified = latent_utils::packLatentsToPatchified(latent, 2);
        auto normalised = latent_utils::normalizeLatentsWithBatchNorm(patchified, vae_->batchNormRunningMean(),
                                                                      vae_->batchNormRunningVar(), 1e-4f);
        // Finishes this picture's work now rather than letting the lazy work of all pictures pile
        // up until the end.
        normalised.eval();
        // Removes the batch axis so that the blocks can be joined along the token axis;
        // expand_dims puts it back after the loop.
        const auto tokens = mx::squeeze(latent_utils::packPatchifiedToSequence(normalised), 0);
        blocks.push_back(tokens);
        // Grid size in tokens, 16 pixels to a token side. The division is exact because the sides
        // are multiples of 32: 864 by 1152 gives 54 by 72, or 3888 tokens.
        heights.push_back(th / 16);
        widths.push_back(tw / 16);
        Zedu2Debug::info("  -> Encoded to " + std::to_string(tokens.shape()[0]) + " tokens (T-coordinate will be " +
                         std::to_string(10 * (k + 1)) + ")");
    }
    auto latents = mx::expand_dims(mx::concatenate(blocks, 0), 0);
    Zedu2Debug::info("Combined reference latents: " + shapeText(latents) + " (total " +
                     std::to_string(latents.shape()[1]) + " tokens)");
    // The spacing of 10 gives the pictures the T-coordinates 10, 20, 30 and so on; the log text in
    // the loop repeats that number and has to change with it.
    auto ids = latent_utils::generateReferenceImagePositionIDs(heights, widths, 10);
    Zedu2Debug::info("Position IDs generated: " + shapeText(ids));
    Zedu2Debug::info("Reference encoding complete: " + std::to_string(n) + " images with unique T-coordinates");
    return ReferenceLatents{std::move(latents), std::move(ids)};
}

// Takes height before width, the reverse of the order in RasterImage. A picture that already fits
// skips the resize.
base::Result<mx::array> Zedu2Pipeline::preprocessImageForVAE(const RasterImage& image, int targetHeight,
                                                             int targetWidth) const {
    // The buffer length is part of the test: a picture of the right size with a wrong buffer falls
    // through to the check below and is refused.
    if (image.width == targetWidth && image.height == targetHeight &&
        image.rgba.size() == static_cast<std::size_t>(targetWidth) * targetHeight * 4)
        return planes(image.rgba, targetWidth, targetHeight);
    Zedu2Debug::info("Resizing image from " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " to " + std::to_string(targetWidth) + "x" + std::to_string(targetHeight));
    // The sides are tested first, so the casts in the length check are reached with positive
    // numbers only.
    const bool readable = image.width > 0 && image.height > 0 && targetWidth > 0 && targetHeight > 0 &&
                          image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
    if (!readable)
        return std::unexpected(zedu2_error::imageProcessingFailed(
            "cannot resize a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " reference image to " + std::to_string(targetWidth) + "x" + std::to_string(targetHeight)));
    const auto drawn = image_resize::resizeOverBlack(image, targetWidth, targetHeight);
    return planes(drawn.rgba, targetWidth, targetHeight);
}

// Accepts exactly one picture with three planes, [1, 3, h, w]; another shape is logged and gives
// an empty result.
std::optional<RasterImage> Zedu2Pipeline::postprocessVAEOutput(const mx::array& x) {
    if (x.ndim() != 4 || x.shape()[0] != 1 || x.shape()[1] != 3) {
        Zedu2Debug::info("Unexpected tensor shape: " + shapeText(x));
        return std::nullopt;
    }
    // The namespace is required, since the bare name would find this method and call it again.
    return vae_image_conversion::postprocessVAEOutput(x);
}

// Undecodable bytes give an empty result, which the image-to-image entry point turns into an error
// naming the index.
std::optional<RasterImage> Zedu2Pipeline::cgImage(const std::vector<std::uint8_t>& data) {
    auto decoded = image_decoding::decodeImage(data);
    if (!decoded) return std::nullopt;
    return RasterImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

}  // namespace zedu2_pipeline
