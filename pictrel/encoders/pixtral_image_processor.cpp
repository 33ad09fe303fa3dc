/*
 * Turns a picture, in memory or on disk, into the normalised float tensor a patch-based vision
 * encoder takes. A file is read and decoded first; from there both routes check the pixel buffer,
 * work out a whole-patch size, redraw the picture at it and normalise the channels. Failures
 * travel as error values, and each stage returns before the next one sees bad data. The processor
 * holds nothing but its configuration, so calls do not depend on one another.
 */
#include "encoders/pixtral_image_processor.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/error_names.h"
#include "image/image_decoding.h"
#include "image/image_resize.h"
#include "mx/ops.h"

namespace pixtral_image_processor {
namespace {

base::Error decodingError(const std::string& text) { return {base::errors::kDecodingError, text}; }

// The byte count is compared in size_t, so large sides do not overflow int. rgbFloats derives its
// pixel count from the buffer length and relies on the four bytes per pixel checked here.
bool validImage(const raster_image::RasterImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.rgba.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

// The R, G, B bytes of every pixel as floats, the fourth byte skipped.
std::vector<float> rgbFloats(const raster_image::RasterImage& image) {
    const std::size_t pixels = image.rgba.size() / 4;
    std::vector<float> out(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
        for (std::size_t c = 0; c < 3; ++c) out[p * 3 + c] = static_cast<float>(image.rgba[p * 4 + c]);
    return out;
}

}  // namespace

base::Error fileNotFound(const std::string& path) { return {"fileNotFound", "Image file not found: " + path}; }
base::Error invalidImage() { return {"invalidImage", "Invalid image format"}; }

const ImageProcessorConfig ImageProcessorConfig::pixtral{};

base::Result<ImageProcessorConfig> ImageProcessorConfig::fromJson(const nlohmann::json& json) {
    // Keys are tested before any is read so that the error can name the missing one. JSON that is
    // not an object is reported as missing imageSize, the first in the list.
    for (const char* key : {"imageSize", "patchSize", "imageMean", "imageStd", "rescaleFactor"})
        if (!json.is_object() || !json.contains(key))
            return std::unexpected(decodingError(std::string("missing key ") + key));
    try {
        ImageProcessorConfig c;
        c.imageSize = json.at("imageSize").get<int>();
        c.patchSize = json.at("patchSize").get<int>();
        c.imageMean = json.at("imageMean").get<std::vector<float>>();
        c.imageStd = json.at("imageStd").get<std::vector<float>>();
        c.rescaleFactor = json.at("rescaleFactor").get<float>();
        return c;
    } catch (const nlohmann::json::exception& e) {
        // Reached when a key is present but its value has the wrong type, such as a string for
        // patchSize.
        return std::unexpected(decodingError(e.what()));
    }
}

nlohmann::ordered_json ImageProcessorConfig::toJson() const {
    nlohmann::ordered_json j;
    j["imageSize"] = imageSize;
    j["patchSize"] = patchSize;
    j["imageMean"] = imageMean;
    j["imageStd"] = imageStd;
    j["rescaleFactor"] = rescaleFactor;
    return j;
}

// With a limit of 1540 and patches of 14, 3000 x 2000 has scale 1.948 and shrinks to 1540 x 1026,
// then grows to 1540 x 1036. A 100 x 50 picture skips the shrinking and becomes 112 x 56.
std::pair<int, int> ImageProcessor::resizedSize(int width, int height, int maxSize) const {
    const double scale = std::max(static_cast<double>(height) / maxSize, static_cast<double>(width) / maxSize);
    int w = width, h = height;
    if (scale > 1) {
        w = static_cast<int>(std::floor(width / scale));
        h = static_cast<int>(std::floor(height / scale));
    }
    const int p = config_.patchSize;
    // Each side is rounded up on its own, so the aspect ratio can shift slightly, and a limit that
    // is not a multiple of the patch size can be exceeded: 1000 becomes 1008.
    return {(w + p - 1) / p * p, (h + p - 1) / p * p};
}

base::Result<mx::array> ImageProcessor::preprocess(const raster_image::RasterImage& image) const {
    return preprocess(image, config_.imageSize);
}

base::Result<mx::array> ImageProcessor::preprocess(const raster_image::RasterImage& image, int maxSize) const {
    if (!validImage(image)) return std::unexpected(invalidImage());
    const auto [w, h] = resizedSize(image.width, image.height, maxSize);
    const raster_image::RasterImage resized = image_resize::resizeOverBlack(image, w, h);
    // Height comes first here, while resizedSize returns the width first.
    const mx::array bytes(rgbFloats(resized), {h, w, 3});
    const mx::array mean(config_.imageMean, {1, 1, 3});
    const mx::array std(config_.imageStd, {1, 1, 3});
    const mx::array scaled = mx::multiply(bytes, mx::array(config_.rescaleFactor));
    // Rescaling has to come before this step because the default mean and deviation are on a 0 to
    // 1 scale: a red byte of 255 becomes 1.0 and then about 1.93, a byte of 0 about -1.79. The
    // added leading axis is a batch of one.
    return mx::expand_dims(mx::divide(mx::subtract(scaled, mean), std), 0);
}

base::Result<raster_image::RasterImage> ImageProcessor::loadImage(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit and ends here. An empty file
    // passes and reaches the decoder with no bytes.
    if (!file.good() && !file.eof()) return std::unexpected(fileNotFound(path.string()));
    auto decoded = image_decoding::decodeImage(bytes);
    if (!decoded) return std::unexpected(fileNotFound(path.string()));
    return raster_image::RasterImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

base::Result<mx::array> ImageProcessor::preprocessFromFile(const std::filesystem::path& path) const {
    auto image = loadImage(path);
    if (!image) return std::unexpected(image.error());
    return preprocess(*image);
}

// Nothing is resized here, so pass the size from resizedSize to count the patches of the prepared
// picture: 100 x 50 gives 7 x 3 = 21, its stretched 112 x 56 gives 8 x 4 = 32.
PatchCount ImageProcessor::getNumPatches(int width, int height) const {
    const int x = width / config_.patchSize, y = height / config_.patchSize;
    return {x, y, x * y};
}

}  // namespace pixtral_image_processor
