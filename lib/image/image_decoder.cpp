#include "image/image_decoder.h"

#include <cstdlib>
#include <limits>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
// The blocks the decoder grows (compressed and inflated streams) are
// written before they are read, so only new blocks need zeroing.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(block, size) std::realloc(block, size)
#define STBI_FREE(block) std::free(block)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace image_decoder {

namespace {

const stbi_uc* bytesOf(std::string_view bytes) { return reinterpret_cast<const stbi_uc*>(bytes.data()); }

bool lengthFits(std::string_view bytes) { return bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// The byte at `i`, 0 past the end, as the decoder reads it.
unsigned byteAt(std::string_view bytes, std::size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
}

// Whether the decoder takes the bytes for a JPEG: they begin with its start
// marker (0xFF 0xD8, fill bytes 0xFF allowed before it).
bool startsAsJpeg(std::string_view bytes) {
    std::size_t i = 0;
    if (byteAt(bytes, i) != 0xff) return false;
    while (i < bytes.size() && byteAt(bytes, i) == 0xff) ++i;
    return byteAt(bytes, i) == 0xd8;
}

// stb_image 2.27 writes past a Huffman table when a JPEG's DHT segment gives
// one table more than 256 codes. The decoder reads a DHT segment only right
// after the bytes 0xFF 0xC4, so every such place is checked first, reading
// the segment as the decoder would. A file whose segments would take the
// check over 16 passes of its length is refused too: no encoder writes one.
bool huffmanTablesFit(std::string_view bytes) {
    std::uint64_t examined = 0;
    const std::uint64_t most = 16 * std::uint64_t{bytes.size()} + 65'536;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (byteAt(bytes, i) != 0xff || byteAt(bytes, i + 1) != 0xc4) continue;
        std::size_t at = i + 2;
        long left = static_cast<long>(byteAt(bytes, at) << 8 | byteAt(bytes, at + 1)) - 2;
        at += 2;
        while (left > 0 && at < bytes.size()) {
            const unsigned table = byteAt(bytes, at++);
            if ((table >> 4) > 1 || (table & 15) > 3) break;  // the decoder refuses the segment here
            unsigned codes = 0;
            for (int length = 0; length < 16; ++length) codes += byteAt(bytes, at++);
            if (codes > 256) return false;
            at += codes;
            left -= 17 + static_cast<long>(codes);
            examined += 17 + codes;
        }
        if (examined > most) return false;
    }
    return true;
}

// Whether the bytes may go to the decoder.
bool safeForDecoder(std::string_view bytes) {
    return lengthFits(bytes) && (!startsAsJpeg(bytes) || huffmanTablesFit(bytes));
}

}  // namespace

std::optional<Size> declaredSize(std::string_view bytes) {
    if (!safeForDecoder(bytes)) return std::nullopt;
    Size size;
    int channels = 0;
    if (!stbi_info_from_memory(bytesOf(bytes), static_cast<int>(bytes.size()), &size.width, &size.height, &channels))
        return std::nullopt;
    if (size.width < 1 || size.height < 1) return std::nullopt;
    return size;
}

std::optional<Pixels> decode(std::string_view bytes, int channels) {
    if (!safeForDecoder(bytes)) return std::nullopt;
    Pixels pixels;
    int found = 0;
    pixels.data.reset(stbi_load_from_memory(bytesOf(bytes), static_cast<int>(bytes.size()), &pixels.width,
                                            &pixels.height, &found, channels));
    if (!pixels.data || pixels.width < 1 || pixels.height < 1) return std::nullopt;
    return pixels;
}

}  // namespace image_decoder
