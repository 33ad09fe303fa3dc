// LTX latent preview sheets: the grid a frame count and a latent size give,
// the frames shown, the table's layout and scale, and the JPEG as python3-pil
// reads it (black cells where no frame is shown, contrast inside the cells).
#include "video/ltx_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace ltx_preview_test {

// (width, height, RGB bytes) of a JPEG as python3-pil decodes it.
std::tuple<int, int, std::string> pilPixels(const std::string& jpeg) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "in.jpg", jpeg);
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "assert im.format == 'JPEG' and im.mode == 'RGB'; open(sys.argv[2], 'wb').write(im.tobytes()); "
        "print(im.size[0], im.size[1])\" " +
        (dir / "in.jpg").string() + " " + (dir / "out.rgb").string() + " > " + (dir / "size.txt").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    int w = 0, h = 0;
    std::sscanf(fixtures::readFile(dir / "size.txt").c_str(), "%d %d", &w, &h);
    return {w, h, fixtures::readFile(dir / "out.rgb")};
}

TEST(LtxPreviewLayout, FrameCountsAndSizesGiveTheirGrids) {
    struct Case {
        ltx_video::LatentGeometry g;
        std::uint32_t limit;
        std::uint32_t frames, columns, rows;
    };
    const Case cases[] = {
        {{7, 2, 3}, 16, 7, 3, 3},      // two cells stay black
        {{1, 2, 3}, 16, 1, 1, 1},
        {{9, 2, 3}, 1, 1, 1, 1},
        {{30, 32, 48}, 64, 20, 5, 4},  // 1,536 × 1,024: a cap of 21, and 21 would take 25 cells
        {{100, 2, 2}, 100, 64, 8, 8},
    };
    for (const Case& c : cases) {
        const auto layout = ltx_video::previewLayout(c.g, c.limit);
        ASSERT_TRUE(layout) << c.g.frames;
        EXPECT_EQ(layout->frames, c.frames) << c.g.frames;
        EXPECT_EQ(layout->columns, c.columns) << c.g.frames;
        EXPECT_EQ(layout->rows, c.rows) << c.g.frames;
    }
    const auto big = ltx_video::previewLayout({30, 32, 48}, 64);
    EXPECT_EQ(big->columns * big->cellWidth, 3840u);
    EXPECT_EQ(big->rows * big->cellHeight, 2048u);
    EXPECT_FALSE(ltx_video::previewLayout({2, 64, 65}, 4));  // a cell over 1,048,576 pixels
    EXPECT_FALSE(ltx_video::previewLayout({2, 2, 3}, 0));

    EXPECT_EQ(ltx_video::previewFrameIndex(0, 1, 1), 0u);
    EXPECT_EQ(ltx_video::previewFrameIndex(0, 1, 7), 3u);
    EXPECT_EQ(ltx_video::previewFrameIndex(0, 3, 7), 0u);
    EXPECT_EQ(ltx_video::previewFrameIndex(2, 3, 7), 6u);
}

TEST(LtxPreviewTable, HasThePublishedLayoutAndScale) {
    const auto table = ltx_video::previewTable();
    ASSERT_EQ(table.size(), 885504u);
    const auto weights = table.first(ltx_video::kPreviewRows * ltx_video::kPreviewColumns);
    const auto [low, high] = std::minmax_element(weights.begin(), weights.end());
    EXPECT_GE(*low, -21.3f);
    EXPECT_LE(*high, 23.9f);
    const auto bias = table.last(ltx_video::kPreviewColumns);
    EXPECT_EQ(bias[0], 94.0f);
    EXPECT_EQ(bias[1], 84.0f);
    EXPECT_EQ(bias[767], 80.0f);
    // A block pixel of the cell's own corner takes no colour from the far neighbours.
    const std::size_t farNeighbour = 8 * 128, topLeftRed = 0;
    EXPECT_EQ(table[farNeighbour * ltx_video::kPreviewColumns + topLeftRed], 0.0f);
    EXPECT_NE(table[4 * 128 * ltx_video::kPreviewColumns + topLeftRed], 0.0f);
}

TEST(LtxPreviewSheet, SevenFramesFillSevenCellsOfAThreeByThreeJpeg) {
    const mx::array tokens =
        mx::astype(mx::random::normal({1, 7 * 2 * 3, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::bfloat16);
    ltx_video::SheetLayout layout;
    const auto jpeg = ltx_video::renderLatentPreview(tokens, {7, 2, 3}, 16, &layout);
    ASSERT_TRUE(jpeg);
    const auto [w, h, rgb] = pilPixels(*jpeg);
    ASSERT_EQ(w, 3 * 48);
    ASSERT_EQ(h, 3 * 32);
    // Mean brightness per cell: the last two are black, the shown ones are not flat.
    for (int cell = 0; cell < 9; ++cell) {
        const int cx = (cell % 3) * 48, cy = (cell / 3) * 32;
        double sum = 0;
        int lo = 255, hi = 0;
        for (int y = cy + 4; y < cy + 28; ++y)
            for (int x = cx + 4; x < cx + 44; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int v = static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + k]);
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
        const double mean = sum / (24.0 * 40.0 * 3.0);
        if (cell >= 7) {
            EXPECT_LT(mean, 4.0) << cell;
        } else {
            EXPECT_GT(mean, 20.0) << cell;
            EXPECT_GT(hi - lo, 40) << cell;
        }
    }
}

}  // namespace ltx_preview_test
