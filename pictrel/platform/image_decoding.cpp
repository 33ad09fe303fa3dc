#include "platform/image_decoding.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <tiffio.h>
#include <webp/decode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

namespace image_decoding {
namespace {

// Pictures above this many pixels are refused before their pixels are
// allocated (a small file can announce a huge size).
constexpr long long kMaxPixels = 1LL << 28;

bool sizeAllowed(int width, int height) {
    return width > 0 && height > 0 && static_cast<long long>(width) * height <= kMaxPixels;
}

std::optional<DecodedImage> copied(const std::uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    DecodedImage image{width, height, {}};
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return image;
}

std::optional<DecodedImage> decodeWebp(const std::vector<std::uint8_t>& data) {
    int width = 0, height = 0;
    if (!WebPGetInfo(data.data(), data.size(), &width, &height) || !sizeAllowed(width, height)) return std::nullopt;
    std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
    auto image = copied(pixels, width, height);
    WebPFree(pixels);
    return image;
}

bool isTiff(const std::uint8_t* bytes, std::size_t size) {
    return size >= 4 && ((std::memcmp(bytes, "II*\0", 4) == 0) || (std::memcmp(bytes, "MM\0*", 4) == 0));
}

// libtiff reading from memory, quietly (failures show as a null handle or a
// failed read).
struct TiffMemory {
    const std::vector<std::uint8_t>& data;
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

TiffHandle openTiff(TiffMemory& memory) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", "rm", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffByteCount,
                                   nullptr, nullptr, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(tiff);
}

std::optional<PixelSize> tiffSize(TIFF* tiff) {
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
        width > INT_MAX || height > INT_MAX)
        return std::nullopt;
    return PixelSize{static_cast<int>(width), static_cast<int>(height)};
}

// The first page in stored row order; libtiff hands alpha back premultiplied,
// so it is divided out again.
std::optional<DecodedImage> decodeTiff(const std::vector<std::uint8_t>& data) {
    TiffMemory memory{data};
    TiffHandle tiff = openTiff(memory);
    if (!tiff) return std::nullopt;
    const auto size = tiffSize(tiff.get());
    if (!size || !sizeAllowed(size->width, size->height)) return std::nullopt;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    DecodedImage image{size->width, size->height, {}};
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

std::optional<std::vector<std::uint8_t>> fileBytes(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    char buffer[65536];
    while (bytes.size() < limit && in.read(buffer, static_cast<std::streamsize>(sizeof buffer)).gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (!in) break;
    }
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

}  // namespace

std::optional<DecodedImage> decodeImage(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (WebPGetInfo(data.data(), data.size(), nullptr, nullptr)) return decodeWebp(data);
    if (isTiff(data.data(), data.size())) return decodeTiff(data);
    int width = 0, height = 0, channels = 0;
    const int size = static_cast<int>(data.size());
    if (!stbi_info_from_memory(data.data(), size, &width, &height, &channels) || !sizeAllowed(width, height))
        return std::nullopt;
    stbi_uc* pixels = stbi_load_from_memory(data.data(), size, &width, &height, &channels, 4);
    auto image = copied(pixels, width, height);
    stbi_image_free(pixels);
    return image;
}

std::optional<DecodedImage> decodeImageFile(const std::filesystem::path& file) {
    auto bytes = fileBytes(file, static_cast<std::size_t>(INT_MAX) + 1);
    if (!bytes) return std::nullopt;
    return decodeImage(*bytes);
}

std::optional<PixelSize> imageFileSize(const std::filesystem::path& file) {
    std::ifstream probe(file, std::ios::binary);
    char magic[4] = {};
    if (!probe || !probe.read(magic, 4)) return std::nullopt;
    probe.close();
    if (isTiff(reinterpret_cast<const std::uint8_t*>(magic), 4)) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
        TiffHandle tiff(TIFFOpenExt(file.c_str(), "rm", options));
        TIFFOpenOptionsFree(options);
        return tiff ? tiffSize(tiff.get()) : std::nullopt;
    }
    // The headers of every other format sit at the start of the file.
    auto head = fileBytes(file, 1 << 20);
    if (!head || head->empty()) return std::nullopt;
    int width = 0, height = 0, channels = 0;
    if (WebPGetInfo(head->data(), head->size(), &width, &height)) return PixelSize{width, height};
    if (stbi_info_from_memory(head->data(), static_cast<int>(head->size()), &width, &height, &channels))
        return PixelSize{width, height};
    return std::nullopt;
}

}  // namespace image_decoding
