#pragma once
// stb_image's decoder (PNG, JPEG, GIF, BMP, TGA, PSD, HDR, PIC and PNM),
// built here alone for both programs, so that every block it allocates
// starts zeroed: the pixels
// of a damaged file that the decoder never writes, such as the rest of a
// JPEG whose scan data ends early, come out as zero bytes instead of
// whatever the heap held before (another request's text or images); and
// so that a JPEG whose Huffman tables would overrun the decoder's is refused
// before the decoder reads it.
//
//   auto size = image_decoder::declaredSize(bytes);   // the header only
//   auto rgb = image_decoder::decode(bytes, 3);        // rgb->data: width × height × 3 bytes
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace image_decoder {

struct Size {
    int width = 0, height = 0;
};

// The size the header declares, read without decoding any pixel; none when
// no format reads it or it is not at least 1 × 1.
std::optional<Size> declaredSize(std::string_view bytes);

// Gives decoded pixels back to the allocator of the decoder that made them:
// the C heap for stb_image's (its blocks come from calloc), libwebp's own
// for WebP's.
struct FreePixels {
    void (*release)(void*) = std::free;
    void operator()(std::uint8_t* pixels) const { release(pixels); }
};

// Interleaved pixels, rows top to bottom.
struct Pixels {
    std::unique_ptr<std::uint8_t, FreePixels> data;
    int width = 0, height = 0;
};

// The image with `channels` bytes per pixel (1 gray, 2 gray and alpha, 3
// RGB, 4 RGBA); none when the bytes do not decode.
std::optional<Pixels> decode(std::string_view bytes, int channels);

}  // namespace image_decoder
