#pragma once
// The one intake of the server's pictures, whatever route sends them (chat
// messages, image variations and edits with their references, video
// keyframes, 3D subjects): the formats chat takes (stb_image's PNG, JPEG,
// GIF, BMP, TGA, PSD, HDR, PIC and PNM, then WebP), the size the header
// declares weighed against one limit before any pixel is decoded, and one
// wording for what is refused. A refusal's detail follows the picture's
// name in the caller's answer ("'image' " + detail, "image 2 of message 3 "
// + detail).
//
//   auto url = image_intake::readDataUrl(text);        // "data:image/png;base64,..."
//   auto size = image_intake::weigh(bytes);            // the header only
//   auto rgb = image_intake::decode(bytes, 3);         // after the same weighing
//   if (!rgb) return refuse("'image' " + rgb.error().detail);
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/image_decoder.h"

namespace image_intake {

// A picture sent as a data URL: the media type after "data:" ("image/png")
// and the bytes of its base64 payload.
struct DataUrl {
    std::string_view mediaType;
    std::string bytes;
};

// Whether the text is sent as a data URL at all (it begins with "data:").
bool isDataUrl(std::string_view text);

// The picture behind "data:image/<type>;base64,<payload>", the payload read
// by base::decodeBase64. Errors: NotDataUrl (no "data:" start, or no
// ";base64," marker), NotImageDataUrl (a media type not under "image/"),
// InvalidBase64; each detail follows the picture's name.
base::Result<DataUrl> readDataUrl(std::string_view url);

// A picture may have at most kMaxSide pixels on a side and kMaxPixels in all.
inline constexpr std::uint64_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;  // 8192 × 8192, 64 megapixels

// The refusal of bytes that do not decode as a picture (UndecodableImage).
base::Error undecodable();

// Errors: UndecodableImage (no pixels), ImageTooLarge (past either limit),
// naming the size and the limit it passes.
base::Result<void> checkSize(std::uint64_t width, std::uint64_t height);

// The size the header declares, read without decoding any pixel and checked
// by checkSize. Errors: UndecodableImage (no format reads the header), and
// those of checkSize.
base::Result<image_decoder::Size> weigh(std::string_view bytes);

// The picture with 3 (RGB, alpha dropped) or 4 (RGBA, straight alpha) bytes
// per pixel, once weigh allowed it. Errors: those of weigh; UndecodableImage.
base::Result<image_decoder::Pixels> decode(std::string_view bytes, int channels);

}  // namespace image_intake
