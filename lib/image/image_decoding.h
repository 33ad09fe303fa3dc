#pragma once
// Picture files of any format either program reads (PNG, JPEG, BMP, GIF's
// first frame and stb_image's other formats, WebP, TIFF's first page)
// decoded to 8-bit RGBA pixels with straight alpha, rows top to bottom as
// stored (no orientation tag is applied), and picture sizes read from the
// file headers without decoding. The image program reads its pictures here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "image/rgba_image.h"

namespace image_decoding {

using DecodedImage = rgba_image::RgbaImage;

// None when the bytes are no picture a decoder reads, or one of more than
// 2^28 pixels (refused before its pixels are allocated: a small file can
// announce a huge size).
std::optional<DecodedImage> decodeImage(const std::vector<std::uint8_t>& data);

// The whole file decoded; none when it cannot be read or decoded.
std::optional<DecodedImage> decodeImageFile(const std::filesystem::path& file);

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The stored pixel size from the file's headers, its pixels left unread;
// none when the file cannot be opened or holds no picture the decoders know.
std::optional<PixelSize> imageFileSize(const std::filesystem::path& file);

}  // namespace image_decoding
