// The PNG encoder's output, decoded by libpng.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <vector>

#include "vision/png_encoder.h"

namespace png_encoder_test {

// Encodes small RGB images and reads them back through libpng, an independent decoder, so size and
// pixels are checked against the format and not against the encoder itself. A second test passes
// in allocators whose state pointer leads to a counter, to check that memory is given back after
// both failure and success.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Decoded decodeWithLibpng(const std::string& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0) << image.message;
    // The format must be set between the two read calls: PNG_IMAGE_SIZE and the final read both
    // depend on it. As RGB, a 37 by 2 image needs 37 * 2 * 3 = 222 bytes.
    image.format = PNG_FORMAT_RGB;
    Decoded d{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    EXPECT_NE(png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr), 0) << image.message;
    return d;
}

TEST(PngEncoder, RoundTripsThroughLibpng) {
    auto one = png::encodeRgb(std::vector<std::uint8_t>{12, 200, 77}, 1, 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_LT(one->size(), 100u);
    Decoded pixel = decodeWithLibpng(*one);
    EXPECT_EQ(pixel.width, 1u);
    EXPECT_EQ(pixel.rgb, (std::vector<std::uint8_t>{12, 200, 77}));

    // Top row red, bottom row blue, over a width no filter row divides evenly.
    const std::uint32_t w = 37, h = 2;
    std::vector<std::uint8_t> rows(w * h * 3, 0);
    for (std::uint32_t x = 0; x < w; ++x) {
        rows[x * 3] = 255;
        // The blue ramp ends at 36 * 6 = 216, so it fits a byte without wrapping.
        rows[(w + x) * 3 + 2] = static_cast<std::uint8_t>(x * 6);
    }
    Decoded decoded = decodeWithLibpng(*png::encodeRgb(rows, w, h));
    EXPECT_EQ(decoded.width, w);
    EXPECT_EQ(decoded.height, h);
    EXPECT_EQ(decoded.rgb, rows);
}

// An allocator that fails from the first request on and counts what is outstanding.
struct FailingHeap {
    // Blocks handed out minus blocks released; zero at the end means none is outstanding, and a
    // negative count means too many releases.
    int live = 0;
    int requests = 0;
};

TEST(PngEncoder, FailingGrowthFailsWithoutLeaking) {
    FailingHeap heap;
    png::Allocator failing;
    failing.state = &heap;
    failing.allocate = [](std::size_t, void* state) -> void* {
        ++static_cast<FailingHeap*>(state)->requests;
        return nullptr;
    };
    failing.release = [](void* block, void* state) {
        // This heap never hands out a block, so releasing null is ignored and releasing anything
        // else would push live below zero.
        if (block != nullptr) --static_cast<FailingHeap*>(state)->live;
    };
    auto result = png::encodeRgb(std::vector<std::uint8_t>(4 * 4 * 3, 9), 4, 4, failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().name, "PngEncodeFailed");
    // Shows that the encoder really asked this allocator; without a request, the zero below would
    // prove nothing.
    EXPECT_GE(heap.requests, 1);
    EXPECT_EQ(heap.live, 0);

    // A successful encoding gives back every block it took.
    FailingHeap counted;
    png::Allocator counting;
    counting.state = &counted;
    // Captureless lambdas reach their counter only through the state pointer, so counted must
    // outlive the encoding.
    counting.allocate = [](std::size_t bytes, void* state) -> void* {
        auto& h = *static_cast<FailingHeap*>(state);
        ++h.requests;
        ++h.live;
        return std::malloc(bytes);
    };
    counting.release = [](void* block, void* state) {
        --static_cast<FailingHeap*>(state)->live;
        std::free(block);
    };
    auto encoded = png::encodeRgb(std::vector<std::uint8_t>(8 * 8 * 3, 3), 8, 8, counting);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_GE(counted.requests, 1);
    EXPECT_EQ(counted.live, 0);
}

}  // namespace png_encoder_test
