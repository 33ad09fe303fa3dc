#pragma once
// Request pictures as what the models take: a float32 [1, 3, H, W] image in
// [0, 1] cropped to the target's aspect ratio, a bfloat16 [1, 3, 1, H, W]
// video frame in [-1, 1] stretched to the target, and 8-bit RGBA rows. The
// bytes go through the server's one picture intake (image/image_intake.h):
// chat's formats, the header weighed against its limits before any pixel
// buffer exists, and its refusals, whose detail follows the field's name
// ("'image' " + error.detail).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace gen {

// The bytes of a picture field's (unescaped) text: standard base64, or a data
// URL of an image ("data:image/png;base64,...") as chat messages send them.
// Errors: InvalidBase64, and image_intake::readDataUrl's (NotDataUrl,
// NotImageDataUrl), whose detail follows the field's name.
base::Result<std::string> pictureBytes(std::string_view text);

// The 400 text of a picture field refused by pictureBytes or the intake:
// "invalid base64 in 'image'", else the field's name and the detail.
std::string pictureRefusal(std::string_view field, const base::Error& error);

// Centre crop to the aspect ratio W / H, then bilinear resampling; values / 255.
base::Result<mx::array> decodeImageToBCHW(std::string_view bytes, std::uint32_t height, std::uint32_t width);
// Stretched to H × W (no crop); values / 127.5 − 1 stored as bfloat16.
base::Result<mx::array> decodeImageToBCFHW(std::string_view bytes, std::uint32_t height, std::uint32_t width);

struct RgbaPicture {
    std::vector<std::uint8_t> pixels;  // width × height × 4
    std::uint32_t width = 0, height = 0;
};
base::Result<RgbaPicture> decodeImageToRgba(std::string_view bytes);

}  // namespace gen
