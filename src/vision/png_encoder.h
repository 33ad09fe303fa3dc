#pragma once
// 8-bit RGB pixels to the bytes of a PNG file in memory, through
// stb_image_write's PNG writer at its default settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/error.h"

namespace png {

// Where the encoder's growing output buffer lives; the default is the C heap.
struct Allocator {
    void* (*allocate)(std::size_t bytes, void* state) = [](std::size_t bytes, void*) { return std::malloc(bytes); };
    void (*release)(void* block, void* state) = [](void* block, void*) { std::free(block); };
    void* state = nullptr;
};

// The PNG of `pixels` (rows top to bottom, width × 3 bytes each; at least
// width × height × 3 bytes). Errors: PngEncodeFailed (the writer failed or
// its output could not grow).
base::Result<std::string> encodeRgb(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    const Allocator& allocator = {});

}  // namespace png
