#include "image/image_decoding.h"

#include <climits>
#include <fstream>
#include <string_view>

#include "image/image_decoder.h"
#include "image/tiff_decoder.h"
#include "image/webp_decoder.h"

namespace image_decoding {
namespace {

constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

bool sizeAllowed(const image_decoder::Size& size) {
    return size.width > 0 && size.height > 0 &&
           static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) <= kMaxPixels;
}

std::string_view viewOf(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// RGBA pixels of a decoder, after their declared size was allowed.
std::optional<DecodedImage> rgbaOf(const std::optional<image_decoder::Pixels>& pixels) {
    if (!pixels || pixels->width <= 0 || pixels->height <= 0) return std::nullopt;
    const std::size_t bytes = static_cast<std::size_t>(pixels->width) * static_cast<std::size_t>(pixels->height) * 4;
    return DecodedImage{pixels->width, pixels->height, {pixels->data.get(), pixels->data.get() + bytes}};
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

std::optional<PixelSize> pixelSize(const std::optional<image_decoder::Size>& size) {
    if (!size) return std::nullopt;
    return PixelSize{size->width, size->height};
}

}  // namespace

std::optional<DecodedImage> decodeImage(const std::vector<std::uint8_t>& data) {
    const std::string_view bytes = viewOf(data);
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (const auto size = webp_decoder::declaredSize(bytes)) {
        if (!sizeAllowed(*size)) return std::nullopt;
        return rgbaOf(webp_decoder::decode(bytes, 4));
    }
    if (tiff_decoder::isTiff(bytes)) return tiff_decoder::decode(bytes, kMaxPixels);
    const auto size = image_decoder::declaredSize(bytes);
    if (!size || !sizeAllowed(*size)) return std::nullopt;
    return rgbaOf(image_decoder::decode(bytes, 4));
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
    if (tiff_decoder::isTiff(std::string_view(magic, 4))) return pixelSize(tiff_decoder::fileSize(file));
    // The headers of every other format sit at the start of the file.
    auto head = fileBytes(file, 1 << 20);
    if (!head || head->empty()) return std::nullopt;
    if (auto size = webp_decoder::declaredSize(viewOf(*head))) return pixelSize(size);
    return pixelSize(image_decoder::declaredSize(viewOf(*head)));
}

}  // namespace image_decoding
