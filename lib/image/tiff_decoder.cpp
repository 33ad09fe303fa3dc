#include "image/tiff_decoder.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace tiff_decoder {

namespace {

// libtiff reading from memory.
struct TiffMemory {
    std::string_view data;
    toff_t offset = 0;
};

tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto& memory = *static_cast<TiffMemory*>(handle);
    const toff_t available = memory.offset < memory.data.size() ? memory.data.size() - memory.offset : 0;
    const auto count = static_cast<toff_t>(size) < available ? static_cast<toff_t>(size) : available;
    std::memcpy(buffer, memory.data.data() + memory.offset, count);
    memory.offset += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto& memory = *static_cast<TiffMemory*>(handle);
    const toff_t base = whence == SEEK_CUR ? memory.offset : whence == SEEK_END ? memory.data.size() : 0;
    memory.offset = base + offset;
    return memory.offset;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffByteCount(thandle_t handle) { return static_cast<TiffMemory*>(handle)->data.size(); }
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Options that keep libtiff's errors and warnings off standard error.
struct QuietOptions {
    QuietOptions() : options(TIFFOpenOptionsAlloc()) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    }
    ~QuietOptions() { TIFFOpenOptionsFree(options); }
    QuietOptions(const QuietOptions&) = delete;
    QuietOptions& operator=(const QuietOptions&) = delete;
    TIFFOpenOptions* options;
};

TiffHandle openTiff(TiffMemory& memory) {
    const QuietOptions quiet;
    return TiffHandle(TIFFClientOpenExt("memory", "rm", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose,
                                        tiffByteCount, nullptr, nullptr, quiet.options));
}

std::optional<image_decoder::Size> tiffSize(TIFF* tiff) {
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
        width > INT_MAX || height > INT_MAX)
        return std::nullopt;
    return image_decoder::Size{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

bool isTiff(std::string_view bytes) {
    return bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                                 bytes.substr(0, 4) == std::string_view("MM\0*", 4));
}

std::optional<image_decoder::Size> fileSize(const std::filesystem::path& file) {
    const QuietOptions quiet;
    const TiffHandle tiff(TIFFOpenExt(file.c_str(), "rm", quiet.options));
    return tiff ? tiffSize(tiff.get()) : std::nullopt;
}

std::optional<rgba_image::RgbaImage> decode(std::string_view bytes, std::uint64_t max_pixels) {
    TiffMemory memory{bytes};
    const TiffHandle tiff = openTiff(memory);
    if (!tiff) return std::nullopt;
    const auto size = tiffSize(tiff.get());
    if (!size || size->width <= 0 || size->height <= 0 ||
        static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height) > max_pixels)
        return std::nullopt;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    rgba_image::RgbaImage image{size->width, size->height, {}};
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(size->width) * static_cast<std::size_t>(size->height));
    if (!TIFFReadRGBAImageOriented(tiff.get(), static_cast<std::uint32_t>(size->width),
                                   static_cast<std::uint32_t>(size->height), raster.data(), orientation, 0))
        return std::nullopt;
    image.rgba.resize(raster.size() * 4);
    for (std::size_t p = 0; p < raster.size(); ++p) {
        const std::uint32_t pixel = raster[p];
        const unsigned alpha = TIFFGetA(pixel);
        const unsigned colour[3] = {TIFFGetR(pixel), TIFFGetG(pixel), TIFFGetB(pixel)};
        for (std::size_t c = 0; c < 3; ++c) {
            const unsigned straight = alpha == 0 ? 0 : (colour[c] * 255 + alpha / 2) / alpha;
            image.rgba[p * 4 + c] = static_cast<std::uint8_t>(straight > 255 ? 255 : straight);
        }
        image.rgba[p * 4 + 3] = static_cast<std::uint8_t>(alpha);
    }
    return image;
}

}  // namespace tiff_decoder
