// Sizing MiniMax-H3 references from their headers: refusals, decode sizes,
// clip lengths, latent grids and audio numbering; and the vision canvas.
#include "video/minimax_h3_refs.h"

#include <gtest/gtest.h>

#include <vector>

#include "video/minimax_h3_vision.h"

namespace minimax_h3_refs_test {

using minimax_h3::RefKind;
using minimax_h3::RefReject;
using minimax_h3::RefSizeMode;
using minimax_h3::RefSpec;

// The fields are filled by position: width, height, frames, audio samples, soundtrack samples,
// kind. Fields that do not apply to a kind stay 0 or unset.
RefSpec image(std::uint32_t w, std::uint32_t h) { return RefSpec{w, h, 0, 0, std::nullopt, RefKind::image}; }
// Without the last argument the clip has no soundtrack. That is a different input from a
// soundtrack of 0 samples, though both resolve to an audio latent length of 0.
RefSpec clip(std::uint32_t w, std::uint32_t h, std::uint32_t frames, std::optional<std::uint32_t> sound = {}) {
    return RefSpec{w, h, frames, 0, sound, RefKind::video};
}
// A standalone audio clip gives its length in the fourth field, not in the optional one that
// carries a video's soundtrack.
RefSpec audio(std::uint32_t samples) { return RefSpec{0, 0, 0, samples, std::nullopt, RefKind::audio}; }

// Some of these inputs break several rules at once, and the one error returned shows which check
// runs first: images, videos, audios, the total, then clip lengths. A reordering of the checks
// would change the message a caller sees.
TEST(MinimaxH3Refs, RefusalsComeInTheirOrder) {
    struct Case {
        std::size_t images, videos, audios;
        std::uint32_t clipFrames;
        RefReject reject;
    };
    // Row two breaks the limits of all three kinds and reports images. The last row has 16 files
    // and clips that are too short, yet reports audios, so the limit per kind precedes both the
    // total and the lengths. Zero frames has an error of its own, apart from the one for 1 to 4
    // frames.
    const Case cases[] = {
        {10, 0, 0, 22, RefReject::tooManyImages},  // ten images alone
        {10, 4, 4, 22, RefReject::tooManyImages},  // images are counted first
        {0, 4, 4, 22, RefReject::tooManyVideos},
        {0, 0, 4, 22, RefReject::tooManyAudios},
        {9, 3, 1, 22, RefReject::tooManyFiles},    // 13 files, each kind within its own limit
        {1, 1, 0, 0, RefReject::videoNoFrames},
        {1, 1, 0, 4, RefReject::videoTooShort},
        {9, 3, 4, 4, RefReject::tooManyAudios},    // counts before clip lengths
    };
    for (const Case& c : cases) {
        // A count of 0 makes an empty list, so a kind can be left out of a case.
        const std::vector<RefSpec> images(c.images, image(64, 64)), videos(c.videos, clip(64, 64, c.clipFrames)),
            audios(c.audios, audio(800));
        auto r = minimax_h3::resolveRefs(images, videos, audios, 256, 256, RefSizeMode::match);
        ASSERT_FALSE(r) << c.images << " " << c.videos << " " << c.audios;
        EXPECT_EQ(r.error(), c.reject) << c.images << " " << c.videos << " " << c.audios;
    }
    EXPECT_EQ(minimax_h3::refRejectMessage(RefReject::tooManyFiles),
              "too many references: at most 12 files across 'ref_images', 'ref_videos' and 'ref_audios' combined");
    EXPECT_EQ(minimax_h3::refRejectMessage(RefReject::tooManyImages),
              "too many reference images ('ref_images' takes at most 9)");
    EXPECT_EQ(minimax_h3::refRejectMessage(RefReject::videoTooShort),
              "a reference video needs at least 5 frames (~0.2s at 24 fps)");
    // The nine images and three clips together make twelve files. This is the accepting side of
    // the limits: nine images, three videos, twelve in total and five frames are all still
    // allowed.
    const std::vector<RefSpec> twelve(9, image(64, 64)), three(3, clip(64, 64, 5));
    EXPECT_TRUE(minimax_h3::resolveRefs(twelve, three, {}, 256, 256, RefSizeMode::match));
}

TEST(MinimaxH3Refs, SizesFramesAndLatents) {
    struct Case {
        RefSpec wanted;
        RefSizeMode mode;
        std::uint32_t width, height, frames, latentFrames, audioLatent;
    };
    // Sides round to a multiple of 32. Matching 1024 × 512 to the 256 × 256 target scales by
    // √(65536/524288) ≈ 0.354, and 362.04/32 = 11.3 becomes 11, or 352. Frames are cut down to 5 +
    // 17n, so 30 becomes 22 and 21 becomes 5, and these give 2 + 5n latent frames. Audio takes one
    // latent per 800 samples, rounded up: 32000 gives 40, 32001 gives 41.
    const Case cases[] = {
        {image(1024, 512), RefSizeMode::match, 352, 192, 0, 0, 0},   // 362.04 → 352, 181.02 → 192
        {image(4000, 3000), RefSizeMode::max, 2720, 2048, 0, 0, 0},  // short side 2048
        {image(4000, 3000), RefSizeMode::match, 288, 224, 0, 0, 0},
        {image(40, 40), RefSizeMode::match, 32, 32, 0, 0, 0},        // never enlarged; at least 32
        {image(1000, 1000), RefSizeMode::max, 992, 992, 0, 0, 0},    // max mode does not enlarge either
        {clip(1920, 1080, 56), RefSizeMode::match, 1344, 768, 56, 17, 0},  // area capped at 1344 × 768
        {clip(1080, 1920, 56), RefSizeMode::match, 768, 1344, 56, 17, 0},
        {clip(320, 240, 30), RefSizeMode::match, 320, 256, 22, 7, 0},      // own area; 7.5 → 8
        {clip(64, 64, 5), RefSizeMode::match, 64, 64, 5, 2, 0},
        {clip(64, 64, 21), RefSizeMode::match, 64, 64, 5, 2, 0},
        {clip(64, 64, 22), RefSizeMode::match, 64, 64, 22, 7, 0},
        {clip(64, 64, 39), RefSizeMode::match, 64, 64, 39, 12, 0},
        {clip(64, 64, 22, 32000), RefSizeMode::match, 64, 64, 22, 7, 40},
        {clip(64, 64, 22, 32001), RefSizeMode::match, 64, 64, 22, 7, 41},
        {clip(64, 64, 22, 0), RefSizeMode::match, 64, 64, 22, 7, 0},
        {audio(32000), RefSizeMode::match, 0, 0, 0, 0, 40},
        {audio(32001), RefSizeMode::match, 0, 0, 0, 0, 41},
    };
    for (const Case& c : cases) {
        // The span views the table entry itself, without a copy; the table outlives the call.
        const std::span<const RefSpec> one(&c.wanted, 1);
        // The one reference goes into the list of its own kind and the other two lists stay empty.
        // The target is 256 × 256 throughout, which matters for images in match mode; the clips
        // keep their own area up to the cap.
        auto r = minimax_h3::resolveRefs(c.wanted.kind == RefKind::image ? one : std::span<const RefSpec>{},
                                         c.wanted.kind == RefKind::video ? one : std::span<const RefSpec>{},
                                         c.wanted.kind == RefKind::audio ? one : std::span<const RefSpec>{}, 256, 256,
                                         c.mode);
        ASSERT_TRUE(r) << c.wanted.width << "x" << c.wanted.height;
        ASSERT_EQ(r->size(), 1u);
        const auto& got = r->front();
        // Names the input in a failure message, because the loop runs over many cases and the line
        // number alone would not tell them apart.
        const std::string what = std::to_string(c.wanted.width) + "x" + std::to_string(c.wanted.height) + " " +
                                 std::to_string(c.wanted.frames) + "f " + std::to_string(c.wanted.audioSamples);
        EXPECT_EQ(got.width, c.width) << what;
        EXPECT_EQ(got.height, c.height) << what;
        EXPECT_EQ(got.frames, c.frames) << what;
        EXPECT_EQ(got.latentFrames, c.latentFrames) << what;
        // The grid counts 16-pixel cells. Sides are multiples of 32, so the division is exact and
        // the grid sides are even.
        EXPECT_EQ(got.gridHeight, c.height / 16) << what;
        EXPECT_EQ(got.gridWidth, c.width / 16) << what;
        EXPECT_EQ(got.audioLatent, c.audioLatent) << what;
        EXPECT_EQ(got.kind, c.wanted.kind) << what;
    }
}

// The result lists images, then videos, then audios, each in input order, and source is the index
// within the input list of that kind. Anything that pairs a result with its file needs both kind
// and source, since source starts again at 0 for each kind.
TEST(MinimaxH3Refs, OrderAndNumbering) {
    const std::vector<RefSpec> images{image(1024, 512), image(64, 64)};
    const std::vector<RefSpec> videos{clip(64, 64, 22), clip(64, 64, 22, 800), clip(64, 64, 22, 1600)};
    const std::vector<RefSpec> audios{audio(64000), audio(1)};
    auto r = minimax_h3::resolveRefs(images, videos, audios, 256, 256, RefSizeMode::match);
    ASSERT_TRUE(r);
    struct Want {
        RefKind kind;
        std::uint64_t source;
        std::uint32_t ordinal, audioOrdinal, audioLatent;
    };
    // The first clip is silent, so it has audio ordinal 0 and takes no stream number; the next two
    // become streams 1 and 2. The standalone clips go on at 3 and 4, and use that number as their
    // ordinal too. Their latents are 64000/800 = 80 and, for a single sample, 1.
    const Want want[] = {
        {RefKind::image, 0, 1, 0, 0}, {RefKind::image, 1, 2, 0, 0}, {RefKind::video, 0, 1, 0, 0},
        {RefKind::video, 1, 2, 1, 1}, {RefKind::video, 2, 3, 2, 2},  // soundtracks are streams 1 and 2
        {RefKind::audio, 0, 3, 3, 80}, {RefKind::audio, 1, 4, 4, 1},  // audio clips follow them
    };
    ASSERT_EQ(r->size(), std::size(want));
    for (std::size_t i = 0; i < r->size(); ++i) {
        const auto& got = (*r)[i];
        EXPECT_EQ(got.kind, want[i].kind) << i;
        EXPECT_EQ(got.source, want[i].source) << i;
        EXPECT_EQ(got.ordinal, want[i].ordinal) << i;
        EXPECT_EQ(got.audioOrdinal, want[i].audioOrdinal) << i;
        EXPECT_EQ(got.audioLatent, want[i].audioLatent) << i;
    }
    // The 1024 × 512 image resolves to 352 × 192, so its grid is 192/16 = 12 high and 352/16 = 22
    // wide.
    EXPECT_EQ((*r)[0].gridHeight, 12u);
    EXPECT_EQ((*r)[0].gridWidth, 22u);
}

TEST(MinimaxH3Vision, FitCanvas) {
    struct Case {
        std::uint32_t h, w, ch, cw;
    };
    // Height comes first here, unlike in the reference sizes above. Sides round to multiples of 32
    // and the area is then held between 56² and 3584². For 32 × 32 the scale 56/32 gives sides of
    // 56, which become 64. The last row is 80 times as tall as wide and is not refused: 100/32 =
    // 3.1 becomes 3, or 96.
    const Case cases[] = {
        {256, 256, 256, 256}, {720, 1280, 704, 1280},  // 22.5 rounds to 22
        {32, 32, 64, 64},                              // below 56²: raised
        {4096, 4096, 3584, 3584},                      // past 3584²: lowered
        {48, 80, 64, 64},                              // 1.5 → 2 and 2.5 → 2: halves to even
        {16, 16, 64, 64},                              // rounds to nothing, still raised
        {8000, 100, 8000 / 32 * 32, 96},
    };
    for (const Case& c : cases) {
        const auto [ch, cw] = minimax_h3_vision::fitCanvas(c.h, c.w);
        EXPECT_EQ(ch, c.ch) << c.h << "x" << c.w;
        EXPECT_EQ(cw, c.cw) << c.h << "x" << c.w;
    }
}

}  // namespace minimax_h3_refs_test
