// The multiview paint UNet on the tiny paint folder: the reference pass and
// one main pass against the torch reference, the rotary voxel positions,
// the cache slots the blocks address, and what ref scale 0 leaves alone.
#include <gtest/gtest.h>

#include "fixtures/torch_reference.h"
#include "mesh/hunyuan3d_paint.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_paint_unet_test {

using hunyuan3d_paint_unet::RefCache;
using mesh_test::relativeError;
using mesh_test::valuesOf;

// The explicit key makes the array depend on the seed and shape alone, not on what was drawn
// before. Tests give each input its own seed so that no two inputs are copies of each other.
mx::array normal(mx::Shape shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Six planar position maps: values inside (0, 1), the left quarter of every
// view background (1.0).
std::vector<float> positionMaps(std::uint32_t side) {
    // The upper bound of the uniform draw is excluded, so no pixel is background by chance; only
    // the columns overwritten below are.
    const mx::array u = mx::random::uniform({6, 3, static_cast<int>(side), static_cast<int>(side)}, mx::float32,
                                            mx::random::key(44));
    std::vector<float> maps = valuesOf(u);
    // The columns are the innermost dimension, so i % side is the column in each view and channel.
    // With side 64, columns 0 to 15 become 1.0.
    for (std::size_t i = 0; i < maps.size(); ++i)
        if (i % side < side / 4) maps[i] = 1.0f;
    return maps;
}

class PaintUnet : public mesh_test::PaintEngineTest {
protected:
    const hunyuan3d_paint_unet::PaintUnet& unet() const { return *engine->unet; }
    // Array shapes take signed integers, hence the cast from the unsigned side.
    int n() const { return static_cast<int>(pack->geometry.latentSide); }

    fixtures::TempDir work;
};

TEST_F(PaintUnet, TheReferencePassFillsEverySlotAsTorchDoes) {
    const mx::array latent = normal({1, 4, n(), n()}, 5);
    RefCache cache;
    // The pass has no output to compare; its effect is the cache that it fills for the main pass.
    ASSERT_TRUE(unet().referencePass(latent, cache));
    const auto expected = fixtures::runTorchReference("mesh/hunyuan3d_paint_reference.py", "unet-ref", work.path(),
                                                      pack->path(), {{"latent", latent}});
    for (std::uint32_t i = 0; i < hunyuan3d_paint_unet::kCacheSlots; ++i) {
        // This must be an assertion that stops the test, because the lines below dereference the
        // slot.
        ASSERT_TRUE(cache.entries[i]) << i;
        const mx::array want = fixtures::referenceOutput(expected, "cache" + std::to_string(i));
        // The comparison of values works on flat vectors, so a transposed result of equal size
        // would be harder to recognise without this check.
        ASSERT_EQ(cache.entries[i]->shape(), want.shape()) << i;
        EXPECT_LT(relativeError(valuesOf(*cache.entries[i]), valuesOf(want)), 0.02) << "slot " << i;
    }
}

TEST_F(PaintUnet, TheMainPassMatchesTorchAndRefScaleZeroIgnoresTheCache) {
    const std::uint32_t side = pack->geometry.viewSide();
    const std::vector<float> maps = positionMaps(side);
    // The rotary positions are computed once from the maps and handed to each forward call, so
    // they must stay alive through all four.
    auto ropes = hunyuan3d_paint_unet::voxelRopes(maps, pack->geometry);
    ASSERT_TRUE(ropes) << ropes.error().text();
    // Two caches are made from different latents, so that swapping them later changes only what
    // the reference branch reads.
    RefCache cache, other;
    ASSERT_TRUE(unet().referencePass(normal({1, 4, n(), n()}, 6), cache));
    ASSERT_TRUE(unet().referencePass(normal({1, 4, n(), n()}, 7), other));
    // Twelve latents go with six normal and six position latents: the batch holds each view twice,
    // while the geometry is given once per view.
    const mx::array latents = normal({12, 4, n(), n()}, 8), normals = normal({6, 4, n(), n()}, 9);
    const mx::array positions = normal({6, 4, n(), n()}, 10), tokens = normal({1, 10, 32}, 11);
    auto out = unet().forward(latents, normals, positions, tokens, true, cache, *ropes, 500.0f, 1.0f);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->shape(), (mx::Shape{12, 4, n(), n()}));
    EXPECT_EQ(out->dtype(), mx::float32);

    // The reference gets the same arrays, the raw position maps included, as it works out the
    // rotary positions for itself.
    fixtures::ReferenceInputs inputs{{"latents", latents},     {"normals", normals},
                                     {"positions", positions}, {"tokens", tokens},
                                     {"t", mx::array({500.0f})},
                                     {"posmaps", mx::array(maps.data(), {6, 3, static_cast<int>(side),
                                                                         static_cast<int>(side)})}};
    // The cache goes along too, so an error in the reference pass cannot hide or cause a
    // difference in the main pass.
    for (std::uint32_t i = 0; i < hunyuan3d_paint_unet::kCacheSlots; ++i)
        inputs.emplace_back("cache" + std::to_string(i), *cache.entries[i]);
    const auto expected = fixtures::runTorchReference("mesh/hunyuan3d_paint_reference.py", "unet-main", work.path(),
                                                      pack->path(), inputs, "1.0 1");
    EXPECT_LT(relativeError(valuesOf(*out), valuesOf(fixtures::referenceOutput(expected, "out"))), 0.02);

    // Ref scale 0: the reference branch still runs, but which reference it read does not show.
    auto a = unet().forward(latents, normals, positions, tokens, false, cache, *ropes, 500.0f, 0.0f);
    auto b = unet().forward(latents, normals, positions, tokens, false, other, *ropes, 500.0f, 0.0f);
    auto c = unet().forward(latents, normals, positions, tokens, false, other, *ropes, 500.0f, 1.0f);
    // All three must have succeeded before any is dereferenced.
    ASSERT_TRUE(a && b && c);
    // The match has to be exact, not close: a scale of 0 must cancel the branch completely.
    EXPECT_EQ(valuesOf(*a), valuesOf(*b));
    // This is the counter-check. The two calls differ only in the scale, 0 against 1, so the
    // reference does matter when it is switched on and the equality above means something.
    EXPECT_NE(valuesOf(*b), valuesOf(*c));
}

TEST_F(PaintUnet, AnEmptyCacheSlotIsAnErrorValue) {
    const std::uint32_t side = pack->geometry.viewSide();
    auto ropes = hunyuan3d_paint_unet::voxelRopes(positionMaps(side), pack->geometry);
    ASSERT_TRUE(ropes);
    RefCache cache;
    ASSERT_TRUE(unet().referencePass(normal({1, 4, n(), n()}, 6), cache));
    // One slot is emptied out of a full cache, so the pass has to check each slot when it reads it
    // and not just whether the cache was filled.
    cache.entries[9].reset();
    auto out = unet().forward(normal({12, 4, n(), n()}, 1), normal({6, 4, n(), n()}, 2), normal({6, 4, n(), n()}, 3),
                              normal({1, 4, 32}, 4), true, cache, *ropes, 10.0f, 1.0f);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().name, "EmptyRefCache");
}

TEST_F(PaintUnet, BothUnetsAddressTheSameCacheSlots) {
    // The base UNet writes the slots and the dual one addresses them by the same numbers, so their
    // numbering must agree block for block.
    for (const hunyuan3d_paint_unet::BaseUnet* u : {&unet().base, &unet().dual}) {
        std::vector<std::uint64_t> slots;
        for (const auto& d : u->down)
            for (const auto& m : d.attentions) slots.push_back(m.block.layerIndex);
        slots.push_back(u->mid.attention.block.layerIndex);
        for (const auto& up : u->up)
            for (const auto& m : up.attentions) slots.push_back(m.block.layerIndex);
        // The order is down, middle, up, with no gap and no repeat. Two blocks with one number
        // would overwrite each other's entry and leave another slot empty.
        EXPECT_EQ(slots, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
        // The middle width is 128, so two heads have 64 channels each.
        EXPECT_EQ(u->mid.attention.block.heads, 2u);
        // Only the base UNet has the extra layers; for the dual one the optional must be empty.
        EXPECT_EQ(u->down[0].attentions[0].block.extras.has_value(), u == &unet().base);
    }
}

TEST_F(PaintUnet, WritingTheCacheAgainReleasesTheOldEntriesAndDeinitTwiceIsHarmless) {
    RefCache cache;
    ASSERT_TRUE(unet().referencePass(normal({1, 4, n(), n()}, 6), cache));
    // Copying an array shares its buffer and does not duplicate it, so this handle lets the test
    // watch whether the cache still holds the old entry.
    const mx::array first = *cache.entries[3];
    EXPECT_FALSE(first.is_exclusive());
    ASSERT_TRUE(unet().referencePass(normal({1, 4, n(), n()}, 7), cache));
    // The slot must hold another array, not the old one with new contents, since a handle taken
    // earlier would otherwise change under its owner.
    EXPECT_NE(cache.entries[3]->id(), first.id());
    EXPECT_TRUE(first.is_exclusive()) << "the cache let go of the old entry";
    cache.deinit();
    cache.deinit();
    for (const auto& entry : cache.entries) EXPECT_FALSE(entry);
}

TEST(PaintVoxels, ABlockWithTooFewCoveredPixelsSitsAtTheOriginAndBackgroundPixelsDoNotCount) {
    // A side of 16 with blocks of 8 gives four blocks of 64 pixels each. Indices run from 0 to
    // resolution − 1, so a mean colour is multiplied by 63.
    const std::uint32_t side = 16, block = 8, resolution = 64;
    std::vector<float> map(3 * side * side, 1.0f);
    // The map is planar: the three channels of one pixel lie side · side = 256 floats apart.
    auto at = [&](std::uint32_t y, std::uint32_t x, float r, float g, float b) {
        map[y * side + x] = r;
        map[side * side + y * side + x] = g;
        map[2 * side * side + y * side + x] = b;
    };
    // Block (0, 0): three covered pixels of 64 (fewer than 64 / 16).
    for (std::uint32_t x = 0; x < 3; ++x) at(0, x, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(hunyuan3d_paint_unet::voxelIndex(map, side, 0, 0, block, resolution), (std::array<std::uint32_t, 3>{0, 0, 0}));
    at(0, 3, 0.5f, 0.5f, 0.5f);  // the fourth: now it counts
    EXPECT_EQ(hunyuan3d_paint_unet::voxelIndex(map, side, 0, 0, block, resolution),
              (std::array<std::uint32_t, 3>{32, 32, 32}));  // 0.5 · 63 = 31.5 rounds away from zero
    // A pixel with one channel at exactly 1.0 is background, whatever the others.
    at(1, 0, 0.0f, 1.0f, 0.0f);
    // Had this pixel counted, red would have a mean of 2.0 / 5 and an index of 25; it stays 32, so
    // the pixel is left out of both the sum and the count.
    EXPECT_EQ(hunyuan3d_paint_unet::voxelIndex(map, side, 0, 0, block, resolution),
              (std::array<std::uint32_t, 3>{32, 32, 32}));
    at(1, 1, 0.0f, 0.0f, 0.0f);  // a real dark pixel pulls the mean down: 2.0 / 5 → 0.4 · 63 = 25.2
    EXPECT_EQ(hunyuan3d_paint_unet::voxelIndex(map, side, 0, 0, block, resolution),
              (std::array<std::uint32_t, 3>{25, 25, 25}));
}

TEST(PaintVoxels, AxisTablesFillEachFrequencyIntoTwoChannels) {
    // Four channels for three positions give twelve entries, and the row of position p starts at 4
    // · p.
    const auto t = hunyuan3d_paint_unet::ropeAxisTables(4, 3);
    ASSERT_EQ(t.cos.size(), 12u);
    EXPECT_EQ(t.cos[0], 1.0f);
    EXPECT_EQ(t.sin[0], 0.0f);
    // The two frequencies are 1 and 10000^(−2/4) = 1/100. At position 2, channels 0 and 1 both
    // hold the angle 2, and channels 2 and 3 both hold 0.02. The pairs lie next to each other, so
    // a table that listed all frequencies and then repeated them would fail at channel 1.
    EXPECT_FLOAT_EQ(t.cos[4 * 2 + 0], std::cos(2.0f));
    EXPECT_FLOAT_EQ(t.cos[4 * 2 + 1], std::cos(2.0f));
    EXPECT_FLOAT_EQ(t.sin[4 * 2 + 2], std::sin(2.0f / 100.0f));
    EXPECT_FLOAT_EQ(t.sin[4 * 2 + 3], std::sin(2.0f / 100.0f));
}

}  // namespace hunyuan3d_paint_unet_test
