#pragma once
// Encoded pictures (PNG, JPEG, BMP, GIF's first frame, WebP, TIFF's first
// page, …) decoded to 8-bit RGBA pixels with straight alpha, rows top to
// bottom as stored (no orientation tag is applied), and picture sizes read
// from the file headers without decoding.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace image_decoding {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// None when the bytes are no picture either decoder reads.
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
