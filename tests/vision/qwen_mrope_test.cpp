// The multimodal rotary index of Qwen-VL prompts.
#include "vision/qwen_mrope.h"

#include <gtest/gtest.h>

#include "fixtures/output_capture.h"

namespace qwen_mrope_test {

using Ids = std::vector<std::uint32_t>;

// A merge size of 2 makes each 2 × 2 patch square one token, so an image needs grid_h · grid_w / 4
// placeholders: 4 × 6 patches take six 9s in a prompt.
model::ModelConfig qwenConfig() {
    model::ModelConfig c;
    c.qwen_vision = true;
    c.image_token_id = 9;
    c.video_token_id = 10;
    c.vision_start_token_id = 50;
    c.vision_end_token_id = 51;
    c.tower_spatial_merge_size = 2;
    return c;
}

std::vector<chat::ImageData> images(std::vector<std::pair<std::uint32_t, std::uint32_t>> grids) {
    std::vector<chat::ImageData> out;
    for (auto [h, w] : grids) out.push_back(chat::ImageData{.grid_h = h, .grid_w = w});
    return out;
}

// Rows of the three axes.
std::vector<Ids> axes(const transformer::MropePositions& p) {
    std::vector<Ids> out(3);
    // The ids are one flat array of 3 · n values, one axis after another, so token i of an axis
    // sits at axis · n + i.
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < p.n; ++i) out[axis].push_back(static_cast<std::uint32_t>(p.ids[axis * p.n + i]));
    return out;
}

TEST(QwenMrope, OneImageTakesItsGridAndMovesLaterTextPastIt) {
    // text, text, start, 2 × 3 merged grid (4 × 6 patches), end, text
    const Ids prompt = {1, 2, 50, 9, 9, 9, 9, 9, 9, 51, 3};
    // The capture must be open before the call, since the log line checked at the end is written
    // during it.
    fixtures::OutputCapture err(2);
    auto p = vision::qwenMropePositions(prompt, images({{4, 6}}), qwenConfig());
    const std::string log = err.finish();
    ASSERT_TRUE(p.has_value());
    // The image starts at 3. Time stays at 3, height adds 0 to 1 and width adds 0 to 2. The end
    // token resumes one past the largest value on any axis, 5 + 1 = 6, not at its index 9.
    const std::vector<Ids> expected = {
        {0, 1, 2, 3, 3, 3, 3, 3, 3, 6, 7},  // temporal
        {0, 1, 2, 3, 3, 3, 4, 4, 4, 6, 7},  // height
        {0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7},  // width
    };
    EXPECT_EQ(axes(*p), expected);
    // Largest position 7 + 1 − 11 tokens.
    EXPECT_EQ(p->text_offset, -3);
    EXPECT_NE(log.find("  M-RoPE: 1 images, position ids over 11 tokens, decode delta -3"), std::string::npos);
}

TEST(QwenMrope, EachImageOfOneBlockTakesItsOwnGrid) {
    // One block of two 1 × 2 merged images (2 × 4 patches each).
    const Ids prompt = {50, 9, 9, 9, 9, 51};
    auto p = vision::qwenMropePositions(prompt, images({{2, 4}, {2, 4}}), qwenConfig());
    ASSERT_TRUE(p.has_value());
    // The first image starts at 1 and reaches 2 in width, so the second starts at 3 and reaches 4,
    // and the end token gets 5. The offset is 5 + 1 − 6 = 0.
    const std::vector<Ids> expected = {
        {0, 1, 1, 3, 3, 5},
        {0, 1, 1, 3, 3, 5},
        {0, 1, 2, 3, 4, 5},
    };
    EXPECT_EQ(axes(*p), expected);
    EXPECT_EQ(p->text_offset, 0);
}

TEST(QwenMrope, NoPositionsWithoutGridsOrForOtherModels) {
    const Ids prompt = {50, 9, 51};
    model::ModelConfig gemma = qwenConfig();
    gemma.qwen_vision = false;
    EXPECT_FALSE(vision::qwenMropePositions(prompt, images({{2, 2}}), gemma));
    EXPECT_FALSE(vision::qwenMropePositions(prompt, images({}), qwenConfig()));
    // A grid but no image run: every token at its index.
    auto plain = vision::qwenMropePositions(Ids{1, 2, 3}, images({{2, 2}}), qwenConfig());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(axes(*plain)[1], (Ids{0, 1, 2}));
    EXPECT_EQ(plain->text_offset, 0);
}

TEST(QwenMrope, RunsThatDoNotMatchTheGridsFallBackWithAWarning) {
    struct Case {
        const char* name;
        Ids prompt;
        const char* error;
    };
    // The single 2 × 2 grid covers one placeholder, so in the second case the first run uses it up
    // and the second run finds none left.
    const Case cases[] = {
        {"a video placeholder", {50, 10, 10, 51}, "VideoUnsupported"},
        {"two runs, one grid", {50, 9, 51, 50, 9, 51}, "MissingImageGrid"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps the warning of one case from satisfying the next.
        fixtures::OutputCapture err(2);
        EXPECT_FALSE(vision::qwenMropePositions(c.prompt, images({{2, 2}}), qwenConfig())) << c.name;
        EXPECT_NE(err.finish().find(std::string("M-RoPE get_rope_index failed (") + c.error +
                                    "); falling back to scalar RoPE"),
                  std::string::npos)
            << c.name;
    }
}

}  // namespace qwen_mrope_test
