// The MiniMax-H3 noise schedule, audio time map and per-evaluation timestep
// plans, collected and rebased onto a schedule's time list.
#include "video/minimax_h3_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace minimax_h3_plan_test {

using minimax_h3::ModGroup;
using minimax_h3::PackedLayout;
using minimax_h3::Segment;
using minimax_h3::SegmentKind;

// These feed the curve σ = s·x / (1 + (s − 1)·x), with s = kV for video and s = kA for audio and x
// falling from 1 to 0. The literals in the tests below are worked out for 12 and 3, so changing
// either constant means deriving them again.
constexpr double kV = 12.0, kA = 3.0;

PackedLayout layoutOf(std::vector<Segment> segments, std::span<const std::uint8_t> flags) {
    PackedLayout l;
    l.segments = std::move(segments);
    l.textFlags = flags;
    return l;
}

// One flag per row of the six-row prompt. When the flags cover the prompt, a 1 gives the row the
// text lane and a 0 gives it the video lane.
const std::uint8_t kSixText[] = {1, 1, 1, 1, 1, 1};
PackedLayout textOnly() {
    // Segments are half-open row ranges that follow each other without a gap: 6 prompt rows, 20
    // audio rows, 64 video rows.
    return layoutOf({{0, 6, SegmentKind::prompt}, {6, 26, SegmentKind::audio}, {26, 90, SegmentKind::video}},
                    kSixText);
}

TEST(MinimaxH3Plan, ScheduleAndAudioMap) {
    // 30 steps give 31 values, because the closing 0 is part of the list. At k = 15, x is 0.5 and
    // σ = 12·0.5 / (1 + 11·0.5) = 6/6.5; at k = 29, x is 1/30 and σ = 12/41.
    const auto sigmas = minimax_h3::noiseSchedule(30, 0, kV);
    ASSERT_EQ(sigmas.size(), 31u);
    EXPECT_EQ(sigmas[0], 1.0);
    EXPECT_DOUBLE_EQ(sigmas[15], 6.0 / 6.5);
    EXPECT_DOUBLE_EQ(sigmas[29], 12.0 / 41.0);
    EXPECT_EQ(sigmas[30], 0.0);
    for (std::size_t k = 1; k < sigmas.size(); ++k) EXPECT_LT(sigmas[k], sigmas[k - 1]) << k;
    // The two counts act through their sum here: 4 and 2 must give the same values, bit for bit,
    // as 6 and 0.
    EXPECT_EQ(minimax_h3::noiseSchedule(4, 2, kV), minimax_h3::noiseSchedule(6, 0, kV)) << "one shared schedule";
    // The video σ is mapped back to x and out again on the audio curve: 0.5 gives x = 0.5/6.5 =
    // 1/13, and 3/13 over 1 + 2/13 is 0.2. The slope is the derivative of that map: with r = 3/12
    // it is r / (1 + (r − 1)·0.5)² = 0.25/0.390625 = 0.64. The ends 1 and 0 map to themselves.
    EXPECT_DOUBLE_EQ(minimax_h3::audioSigma(0.5, kV, kA), 0.2);
    EXPECT_DOUBLE_EQ(minimax_h3::audioSigmaSlope(0.5, kV, kA), 0.64);
    EXPECT_EQ(minimax_h3::audioSigma(1.0, kV, kA), 1.0);
    EXPECT_EQ(minimax_h3::audioSigma(0.0, kV, kA), 0.0);
}

TEST(MinimaxH3Plan, TimesAndGroups) {
    const auto plain = minimax_h3::buildTimestepPlan(textOnly(), 0.5, kV, kA);
    ASSERT_EQ(plain.count, 2u);
    EXPECT_EQ(plain.ts[0], 0.5);
    EXPECT_DOUBLE_EQ(plain.ts[1], 0.8);
    // A group is start, end and row, where row = 3 × time index + lane, with lane 0 for video, 1
    // for text and 2 for audio. The prompt takes the video's time (3·0 + 1), audio has its own
    // (3·1 + 2 = 5) and video is row 0.
    EXPECT_EQ(plain.groups, (std::vector<ModGroup>{{0, 6, 1}, {6, 26, 5}, {26, 90, 0}}));

    const PackedLayout keyed = layoutOf({{0, 6, SegmentKind::prompt},
                                         {6, 70, SegmentKind::keyframe},
                                         {70, 90, SegmentKind::audio},
                                         {90, 154, SegmentKind::video}},
                                        kSixText);
    // At σ = 1 video and audio both have time 0 and share index 0, so the second entry is the
    // keyframe's 0.999. The keyframe uses the video lane at index 1, which is row 3.
    const auto atNoise = minimax_h3::buildTimestepPlan(keyed, 1.0, kV, kA);
    ASSERT_EQ(atNoise.count, 2u) << "t_a equals t_v at pure noise";
    EXPECT_EQ(atNoise.ts[0], 0.0);
    EXPECT_EQ(atNoise.ts[1], 0.999);
    EXPECT_EQ(atNoise.groups[1], (ModGroup{6, 70, 3}));
    // At σ = 0.0005 the video time is 0.9995, already past 0.999, and the keyframe shares it. The
    // two times left are those of video and audio.
    EXPECT_EQ(minimax_h3::buildTimestepPlan(keyed, 0.0005, kV, kA).count, 2u) << "c_v = t_v adds no time";

    const PackedLayout voiced = layoutOf({{0, 6, SegmentKind::prompt},
                                          {6, 26, SegmentKind::refAudio},
                                          {26, 46, SegmentKind::audio},
                                          {46, 110, SegmentKind::video}},
                                         kSixText);
    // Reference audio sits at time 1.0 whatever σ is, so it adds a third entry after the video's
    // 0.5 and the audio's 0.8.
    const auto withVoice = minimax_h3::buildTimestepPlan(voiced, 0.5, kV, kA);
    ASSERT_EQ(withVoice.count, 3u);
    EXPECT_EQ(withVoice.ts[2], 1.0);
    EXPECT_EQ(withVoice.groups[1], (ModGroup{6, 26, 3 * 2 + 2}));

    // Runs of equal flags become groups of their own: rows 2 to 4 have flag 0 and go to row 0, the
    // video lane, which splits the prompt in three.
    const std::uint8_t mixed[] = {1, 1, 0, 0, 0, 1};
    const auto split = minimax_h3::buildTimestepPlan(
        layoutOf({{0, 6, SegmentKind::prompt}, {6, 26, SegmentKind::audio}}, mixed), 0.5, kV, kA);
    EXPECT_EQ(split.groups, (std::vector<ModGroup>{{0, 2, 1}, {2, 5, 0}, {5, 6, 1}, {6, 26, 5}}));
    // Four flags for six prompt rows: the flags are ignored as a whole, not applied to the first
    // four rows, and the prompt stays one text group.
    const auto unflagged = minimax_h3::buildTimestepPlan(
        layoutOf({{0, 6, SegmentKind::prompt}}, std::span<const std::uint8_t>(mixed, 4)), 0.5, kV, kA);
    EXPECT_EQ(unflagged.groups, (std::vector<ModGroup>{{0, 6, 1}})) << "flags that do not cover the prompt";
    EXPECT_TRUE(minimax_h3::buildTimestepPlan(layoutOf({{0, 0, SegmentKind::prompt}}, {}), 0.5, kV, kA)
                    .groups.empty());
}

TEST(MinimaxH3Plan, ScheduleTimesAndRebasing) {
    const PackedLayout layout = textOnly();
    const auto sigmas = minimax_h3::noiseSchedule(4, 0, kV);
    // The count of 4 leaves out the fifth σ, the closing 0, so time 1 never enters the table.
    const auto table = minimax_h3::collectScheduleTs(layout, sigmas, 4, kV, kA);
    std::vector<double> expected;
    for (std::size_t k = 0; k < 4; ++k)
        for (double t : {1.0 - sigmas[k], 1.0 - minimax_h3::audioSigma(sigmas[k], kV, kA)})
            if (std::find(expected.begin(), expected.end(), t) == expected.end()) expected.push_back(t);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table, expected);
    EXPECT_EQ(table.size(), 7u) << "0 once, from the first step";
    EXPECT_EQ(table.front(), 0.0);

    for (std::size_t k = 0; k < 4; ++k) {
        auto plan = minimax_h3::buildTimestepPlan(layout, sigmas[k], kV, kA);
        // Rebasing rewrites the rows in place, so the old ones are kept for comparison.
        const auto before = plan.groups;
        ASSERT_TRUE(minimax_h3::rebasePlan(plan, table)) << k;
        ASSERT_EQ(plan.groups.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            // The lane must survive while the time index moves from the plan's own list to the
            // table. For k = 1, audio time 0.1 is entry 3 of the table, so row 5 becomes 3·3 + 2 =
            // 11.
            EXPECT_EQ(plan.groups[i].row % 3, before[i].row % 3);
            EXPECT_EQ(table[plan.groups[i].row / 3], plan.ts[before[i].row / 3]) << k << " " << i;
        }
    }
    auto last = minimax_h3::buildTimestepPlan(layout, sigmas[4], kV, kA);  // σ = 0 is never evaluated
    auto refused = minimax_h3::rebasePlan(last, table);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "TimestepNotInSchedule");
    // A refused plan loses its groups, so rows that still index the old list cannot be used with
    // the table by mistake.
    EXPECT_TRUE(last.groups.empty());
    auto empty = minimax_h3::buildTimestepPlan(layout, sigmas[0], kV, kA);
    // An empty table holds no time at all, so even the first step's plan is refused.
    EXPECT_FALSE(minimax_h3::rebasePlan(empty, {}));
}

}  // namespace minimax_h3_plan_test
