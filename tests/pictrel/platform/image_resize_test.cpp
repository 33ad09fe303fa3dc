// Resizing RGBA pixels: sizes, flat colours, alpha-weighted filtering and
// refused arguments.
#include <gtest/gtest.h>

#include "platform/image_resize.h"

namespace {

using image_resize::resizeRgba;

// Repeats one pixel, so the result has 4 * pixels bytes when given an RGBA value.
std::vector<std::uint8_t> filled(int pixels, std::vector<std::uint8_t> rgba) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < pixels; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

TEST(ImageResize, FlatColoursStayFlatAtEverySize) {
    // From 10x6 these cover shrinking, enlarging, and shrinking one side while stretching the
    // other.
    for (auto [w, h] : {std::pair{7, 5}, std::pair{64, 48}, std::pair{2, 100}}) {
        const auto out = resizeRgba(filled(10 * 6, {200, 30, 90, 255}), 10, 6, w, h);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, filled(w * h, {200, 30, 90, 255})) << w << "x" << h;
    }
}

TEST(ImageResize, TransparentColoursDoNotBleed) {
    // Left half transparent red, right half opaque blue: the blended pixels
    // carry blue only, with partial alpha.
    std::vector<std::uint8_t> in;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const std::vector<std::uint8_t> px = x < 4 ? std::vector<std::uint8_t>{255, 0, 0, 0}
                                                       : std::vector<std::uint8_t>{0, 0, 255, 255};
            in.insert(in.end(), px.begin(), px.end());
        }
    const auto out = resizeRgba(in, 8, 4, 3, 2);
    ASSERT_TRUE(out);
    for (int p = 0; p < 6; ++p) {
        const std::uint8_t* px = &(*out)[4 * p];
        // A fully transparent pixel has no visible colour, so its other bytes are not checked.
        if (px[3] == 0) continue;
        // The small margins leave room for rounding when the alpha weighting is undone.
        EXPECT_LE(px[0], 1) << p;
        EXPECT_GE(px[2], 250) << p;
    }
}

TEST(ImageResize, RefusesBadSizes) {
    const auto in = filled(4, {1, 2, 3, 4});
    EXPECT_FALSE(resizeRgba(in, 2, 2, 0, 5));
    // The 16 bytes hold four pixels, but 2x3 needs 24 bytes.
    EXPECT_FALSE(resizeRgba(in, 2, 3, 4, 4));
    // The product of -2 and -2 is 4, which fits the buffer, so only a check on each side's sign
    // refuses this.
    EXPECT_FALSE(resizeRgba(in, -2, -2, 4, 4));
}

}  // namespace
