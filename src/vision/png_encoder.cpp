#include "vision/png_encoder.h"

#include <cstring>
#include <limits>

#include <stb/stb_image_write.h>

namespace png {

namespace {

// The writer's output: a buffer from the caller's allocator that grows by half plus 128 bytes.
struct WriteContext {
    const Allocator& allocator;
    char* items = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    bool failed = false;

    ~WriteContext() {
        if (items != nullptr) allocator.release(items, allocator.state);
    }

    bool grow(std::size_t needed) {
        constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
        std::size_t capacity = needed > (kMax - 128) / 3 * 2 ? kMax : needed + needed / 2 + 128;
        auto* grown = static_cast<char*>(allocator.allocate(capacity, allocator.state));
        if (grown == nullptr) return false;
        if (length != 0) std::memcpy(grown, items, length);
        if (items != nullptr) allocator.release(items, allocator.state);
        items = grown;
        this->capacity = capacity;
        return true;
    }
};

void writeCb(void* context, void* data, int size) {
    auto& out = *static_cast<WriteContext*>(context);
    if (data == nullptr || size < 1 || out.failed) return;
    const auto bytes = static_cast<std::size_t>(size);
    if (bytes > std::numeric_limits<std::size_t>::max() - out.length) {
        out.failed = true;
        return;
    }
    const std::size_t needed = out.length + bytes;
    if (needed > out.capacity && !out.grow(needed)) {
        out.failed = true;
        return;
    }
    std::memcpy(out.items + out.length, data, bytes);
    out.length = needed;
}

}  // namespace

base::Result<std::string> encodeRgb(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    const Allocator& allocator) {
    constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (width > kIntMax / 3 || height > kIntMax) return base::fail("PngEncodeFailed");
    WriteContext out{allocator};
    int written = stbi_write_png_to_func(writeCb, &out, static_cast<int>(width), static_cast<int>(height), 3,
                                         pixels.data(), static_cast<int>(width * 3));
    if (written == 0 || out.failed) return base::fail("PngEncodeFailed");
    return std::string(out.items, out.length);
}

}  // namespace png
