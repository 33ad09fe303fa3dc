#pragma once
// WebP pictures through libwebp: the size the header declares and the
// decoded pixels.
#include <optional>
#include <string_view>

#include "image/image_decoder.h"

namespace webp_decoder {

// The size the header declares, read without decoding any pixel; none when
// the bytes are no WebP file.
std::optional<image_decoder::Size> declaredSize(std::string_view bytes);

// The picture with `channels` bytes per pixel: 3 (RGB, alpha dropped) or 4
// (RGBA, straight alpha); none when the bytes do not decode.
std::optional<image_decoder::Pixels> decode(std::string_view bytes, int channels);

}  // namespace webp_decoder
