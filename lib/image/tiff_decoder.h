#pragma once
// TIFF pictures through libtiff, quietly (a damaged file is refused, never
// reported on standard error): the stored size of the first page and its
// pixels in stored row order (no orientation tag is applied).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "image/image_decoder.h"
#include "image/rgba_image.h"

namespace tiff_decoder {

// Whether the bytes begin as a TIFF file ("II*\0" or "MM\0*").
bool isTiff(std::string_view bytes);

// The first page's size from the file's directory, its pixels left unread;
// none when it cannot be opened or holds no TIFF.
std::optional<image_decoder::Size> fileSize(const std::filesystem::path& file);

// The first page as straight RGBA (libtiff's premultiplied alpha divided
// out again); none when it does not decode or has more than `max_pixels`
// pixels, which is known before they are allocated.
std::optional<rgba_image::RgbaImage> decode(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace tiff_decoder
