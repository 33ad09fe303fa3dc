// MiniMax-H3's text encoder on the tiny pack: sizes from the tensors, the
// three-axis positions and text mask of a picture's rows, the switches,
// the refusals, and the hidden rows against the torch reference fed the
// vision tower's outputs.
#include "video/minimax_h3_text_encoder.h"

#include <gtest/gtest.h>

#include "minimax_h3_support.h"

namespace minimax_h3_text_encoder_test {

// Loaded on the first call and kept for the whole program, so the tests share one map and may hold
// references to it.
const weight_map::WeightMap& textMap() {
    static const weight_map::WeightMap map = h3test::loadMap(h3test::tinyPack() / "text_encoder.safetensors");
    return map;
}

// The call fills in a geometry that starts with the full model's defaults, so a value it does not
// set keeps that default.
minimax_h3::Geometry textGeometry() {
    minimax_h3::Geometry g;
    minimax_h3::textEncoderGeometry(h3test::configText(h3test::tinyPack()), textMap(), g);
    return g;
}

// The vision tower is loaded in a second step, on top of an encoder that already works for text.
// The helper returns a value, so it cannot use the ASSERT macros; it records the failure and
// returns an empty encoder instead.
minimax_h3::TextEncoder encoder(bool withTower) {
    const minimax_h3::Geometry g = textGeometry();
    auto e = minimax_h3::loadTextEncoder(textMap(), g, mx::float32);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().name + ": " + e.error().detail);
    if (!e) return {};
    if (withTower) EXPECT_TRUE(e->loadTower(textMap(), g.vision));
    return std::move(*e);
}

minimax_h3::EncoderItem text(std::vector<std::int32_t> ids) { return {.ids = std::move(ids)}; }

// The grid counts 16-pixel patches, and the tower merges them two by two, so a picture yields
// gh·gw/4 rows: 32 × 48 gives 384. Both sides must be even for that. The seed keeps the pixels the
// same from run to run.
minimax_h3::EncoderItem picture(std::uint32_t gh, std::uint32_t gw, std::uint64_t seed) {
    return {.pixels = h3test::seeded({2, 3, static_cast<int>(16 * gh), static_cast<int>(16 * gw)}, seed),
            .gridH = gh, .gridW = gw, .isVision = true};
}

// The reference's rows for the items; pictures are fed as the tower gives them.
mx::array reference(const minimax_h3::TextEncoder& e, const std::vector<minimax_h3::EncoderItem>& items,
                    const minimax_h3::VisionOptions& options) {
    // Token ids travel to the script as floats, which is exact for the small ids of this pack. A
    // picture needs the encoder's tower; items of text alone never touch it, so an encoder without
    // one can be compared too.
    std::vector<float> sequence, spans;
    std::vector<mx::array> image, deep[3];
    for (const auto& item : items) {
        if (!item.isVision) {
            sequence.insert(sequence.end(), item.ids.begin(), item.ids.end());
            continue;
        }
        const riro_zadu::VisionGrid grid{1, item.gridH, item.gridW};
        // The pixels are cut into patch rows and run through the tower here, so the script
        // receives its outputs as inputs. The comparison therefore covers the text encoder and not
        // the tower.
        auto out = e.tower->forward(minimax_h3::patchRows(item), std::span(&grid, 1));
        EXPECT_TRUE(out.has_value());
        const int n = out->main.shape(0);
        // This must run before the vision-start id is pushed: the + 1 steps over that id to the
        // first picture row. After two text ids the span starts at 3. The rest is the row count,
        // then the grid as 1, height and width in patches.
        spans.insert(spans.end(), {float(sequence.size() + 1), float(n), 1.0f, float(item.gridH), float(item.gridW)});
        sequence.push_back(float(e.sizes.visionStart));
        // The value −1, which no token id has, holds the place of a picture row.
        sequence.insert(sequence.end(), static_cast<std::size_t>(n), -1.0f);
        sequence.push_back(float(e.sizes.visionEnd));
        image.push_back(out->main);
        for (int k = 0; k < 3; ++k) deep[k].push_back(out->deepStack[k]);
    }
    // Both switches are sent as 0 or 1 in one small array, in this order.
    std::vector<float> settings = {float(options.threeAxisPositions), float(options.deepStack)};
    fixtures::ReferenceInputs in = {{"sequence", mx::array(sequence.data(), {static_cast<int>(sequence.size())})},
                                    {"settings", mx::array(settings.data(), {2})}};
    // With no picture these inputs are left out, as there is nothing to concatenate. With several,
    // the rows are joined in item order, which is also the order of the spans.
    if (!image.empty()) {
        in.push_back({"image", mx::concatenate(image, 0)});
        for (int k = 0; k < 3; ++k) in.push_back({"deep" + std::to_string(k), mx::concatenate(deep[k], 0)});
        // Five numbers were added per picture, so the length over 5 is the number of spans.
        in.push_back({"spans", mx::array(spans.data(), {static_cast<int>(spans.size() / 5), 5})});
    }
    fixtures::TempDir dir;
    auto file = fixtures::runTorchReference(h3test::kScript, "text_encoder", dir.path(), h3test::tinyPack().string(), in);
    return fixtures::referenceOutput(file, "hidden");
}

TEST(MinimaxH3TextEncoder, SizesComeFromThePack) {
    const minimax_h3::Geometry g = textGeometry();
    EXPECT_EQ(g.textEncoder.layers, 3);
    EXPECT_EQ(g.textEncoder.hidden, 64);
    EXPECT_EQ(g.textEncoder.heads, 4);
    EXPECT_EQ(g.textEncoder.kvHeads, 2);
    EXPECT_EQ(g.textEncoder.headDim, 16);
    EXPECT_EQ(g.textEncoder.mlp, 96);
    EXPECT_EQ(g.textEncoder.visionStart, 250);
    EXPECT_EQ(g.textEncoder.visionEnd, 251);
    EXPECT_EQ(g.vision.depth, 3);
    EXPECT_EQ(g.vision.hidden, 32);
    EXPECT_EQ(g.vision.heads, 2);
    EXPECT_EQ(g.vision.intermediate, 48);
    EXPECT_EQ(g.vision.outHidden, 64);
    EXPECT_EQ(g.vision.deepStackTaps, (std::array<int, 3>{0, 1, 2}));
    // A default geometry carries the full model's counts, 50 layers and taps at 8, 16 and 24. That
    // they differ from the values above shows those were read from the pack.
    const minimax_h3::Geometry model;
    EXPECT_EQ(model.textEncoder.layers, 50);
    EXPECT_EQ(model.vision.deepStackTaps, (std::array<int, 3>{8, 16, 24}));
}

TEST(MinimaxH3TextEncoder, TextAloneHasPlainPositionsAFullMaskAndMatchesTorch) {
    const minimax_h3::TextEncoder e = encoder(false);
    // Four ids and three ids make seven rows; the split into two items leaves no trace in
    // positions or mask.
    const std::vector<minimax_h3::EncoderItem> items = {text({5, 17, 99, 3}), text({200, 1, 0})};
    const std::vector<std::int64_t> pos = minimax_h3::rowPositions(items, true);
    // Positions are stored three to a row, one for each axis. For text the three are equal to the
    // row number.
    for (std::size_t r = 0; r < 7; ++r)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(pos[r * 3 + a], static_cast<std::int64_t>(r));
    auto out = e.encodeItems(items, {});
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(out->textMask, std::vector<std::uint8_t>(7, 1));
    h3test::expectClose(out->hidden, reference(e, items, {}), 1e-4);
}

TEST(MinimaxH3TextEncoder, APictureFirstTakesThreeAxisPositionsAndDeepStack) {
    const minimax_h3::TextEncoder e = encoder(true);
    const std::vector<minimax_h3::EncoderItem> items = {picture(32, 48, 61), text({7, 8, 9, 10})};
    const std::vector<std::int64_t> pos = minimax_h3::rowPositions(items, true);
    // 1 vision-start row, 384 picture rows, 1 vision-end row and 4 text rows.
    ASSERT_EQ(pos.size(), 390u * 3);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(pos[a], 0);  // the vision-start row
    // The merged grid is 16 × 24. The first axis stays at 1, the second counts rows and the third
    // columns, both from 1: k = 25 is at (1, 2, 2).
    for (std::int64_t k = 0; k < 384; ++k) {
        const std::size_t at = static_cast<std::size_t>(1 + k) * 3;
        ASSERT_EQ(pos[at], 1) << k;
        ASSERT_EQ(pos[at + 1], 1 + k / 24) << k;
        ASSERT_EQ(pos[at + 2], 1 + k % 24) << k;
    }
    // After the picture, positions go on from its longer side and not from its row count: 1 +
    // max(16, 24) = 25, although this is row 385.
    for (int a = 0; a < 3; ++a) EXPECT_EQ(pos[385 * 3 + a], 25);  // the vision-end row
    for (int r = 386; r < 390; ++r) EXPECT_EQ(pos[static_cast<std::size_t>(r) * 3], 26 + (r - 386));

    auto out = e.encodeItems(items, {});
    ASSERT_TRUE(out) << out.error().detail;
    std::vector<std::uint8_t> mask(390, 1);
    // The mask is 0 for the picture and for its start and end rows, 1 + 384 + 1 = 386, and 1 for
    // the four text rows.
    std::fill(mask.begin(), mask.begin() + 386, 0);
    EXPECT_EQ(out->textMask, mask);
    h3test::expectClose(out->hidden, reference(e, items, {}), 1e-4);
    // Without deep stack and three-axis positions the rows differ, as torch's do.
    const minimax_h3::VisionOptions off{.threeAxisPositions = false, .deepStack = false};
    auto plain = e.encodeItems(items, off);
    ASSERT_TRUE(plain);
    h3test::expectClose(plain->hidden, reference(e, items, off), 1e-4);
}

TEST(MinimaxH3TextEncoder, TwoPicturesBetweenTextShiftTheLaterPositions) {
    // In rows: text 0 and 1, start 2, picture 3 to 8, end 9, text 10, start 11, picture 12, end
    // 13. The first picture fills six rows but its 2 × 3 grid spans three positions, so everything
    // after it sits three lower than its row number.
    const std::vector<minimax_h3::EncoderItem> items = {text({1, 2}), picture(4, 6, 1), text({3}), picture(2, 2, 2)};
    const std::vector<std::int64_t> pos = minimax_h3::rowPositions(items, true);
    // First span: start 3, n 6, m 6: base 3, rows 3 + k / 3, 3 + k % 3; the end row at 6.
    EXPECT_EQ(pos[3 * 3 + 1], 3);
    // Row 8 is the last of the picture, k = 5: 3 + 5/3 = 4 and 3 + 5 % 3 = 5.
    EXPECT_EQ(pos[8 * 3 + 1], 4);
    EXPECT_EQ(pos[8 * 3 + 2], 5);
    EXPECT_EQ(pos[9 * 3], 6);
    EXPECT_EQ(pos[10 * 3], 7);  // text
    // Second span: start 12, offset 3 − 6 = −3, base 9, n 1; its end row at 9 + 1.
    EXPECT_EQ(pos[12 * 3], 9);
    EXPECT_EQ(pos[13 * 3 + 2], 10);
}

TEST(MinimaxH3TextEncoder, OnlyZeroTurnsAVisionSwitchOff) {
    // The exact text "0" is the off value. Unset, empty and even "00" leave the switch on, so the
    // value is compared as a string and not parsed as a number.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"", true}, {"00", true}, {"1", true}, {"0", false}};
    for (const auto& [value, on] : cases) EXPECT_EQ(minimax_h3::visionSwitchOn(value), on) << value.value_or("(unset)");
}

TEST(MinimaxH3TextEncoder, RefusesAPictureWithoutTheTowerAndAnIdOutsideTheTable) {
    const minimax_h3::TextEncoder e = encoder(false);
    const std::vector<minimax_h3::EncoderItem> withPicture = {text({1}), picture(2, 2, 3)};
    auto refused = e.encodeItems(withPicture, {});
    ASSERT_FALSE(refused);
    // The picture is refused with an error by name, even though the text before it could have been
    // encoded.
    EXPECT_EQ(refused.error().name, "VisionTowerNotLoaded");
    // The table has 256 entries, so these are the nearest ids outside it on either side.
    for (const std::int32_t id : {256, -1}) {
        const std::vector<minimax_h3::EncoderItem> items = {text({1, id})};
        auto out = e.encodeItems(items, {});
        ASSERT_FALSE(out) << id;
        EXPECT_EQ(out.error().name, "InvalidTokenId");
    }
}

}  // namespace minimax_h3_text_encoder_test
