// Kokoro synthesis on the tiny pack: token ids and the context limit, voices
// and their rows, durations, the frame limit, the length of the result and
// its repeatability.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/kokoro_synthesis.h"
#include "fixtures/output_capture.h"
#include "kokoro_support.h"
#include "mx/ops.h"

namespace kokoro_synthesis_test {

using kokoro_test::Pack;
using kokoro_test::valuesOf;

constexpr const char* kHello = "h\u0259l\u02C8O";

// "a", "b", ... "j": 10 known one-byte symbols, repeated to n.
std::string symbols(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 10);
    return s;
}

TEST(KokoroSynthesis, TokenIdsWalkUtf8SequencesAndDropUnknownOnes) {
    kokoro::Vocab vocab;
    vocab.ids = {{"h", 1}, {"\u0259", 2}, {"\u02C8", 3}, {"\U0001F600", 4}};
    EXPECT_EQ(kokoro::tokenIds(vocab, "h#\u0259\u02C8\U0001F600%h"), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 1, 0}));
    // A lead byte without its continuation bytes is cut at the end; a stray
    // continuation byte is a sequence of its own.
    EXPECT_EQ(kokoro::tokenIds(vocab, "h\x80h\xC9"), (std::vector<std::int32_t>{0, 1, 1, 0}));
    EXPECT_EQ(kokoro::tokenIds(vocab, ""), (std::vector<std::int32_t>{0, 0}));
}

TEST(KokoroSynthesis, NoKnownSymbolIsEmptyInputAndTheContextHoldsFiveHundredTen) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    auto empty = kokoro::synthesizeTraced(engine->model, "123#", "af_heart", 0, 1.0f);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "EmptyKokoroInput");

    fixtures::OutputCapture err(2);
    auto tooLong = kokoro::synthesizeTraced(engine->model, symbols(511), "af_heart", 0, 1.0f);
    EXPECT_EQ(err.finish(), "[kokoro] 513 tokens exceeds the 512-token context\n");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().name, "KokoroInputTooLong");
    // At speed 5 each token lasts one frame.
    auto longest = kokoro::synthesizeTraced(engine->model, symbols(510), "af_heart", 0, 5.0f);
    ASSERT_TRUE(longest) << longest.error().name;
    EXPECT_EQ(longest->size(), 512u * 600);
}

TEST(KokoroSynthesis, VoiceListsAverageTheirRows) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& voices = engine->model.voices;
    auto row = [&](const char* name, int r) { return valuesOf(mx::slice(*voices.find(name), {r, 0, 0}, {r + 1, 1, 256})); };
    const std::vector<float> a = row("af_heart", 4), b = row("af_bella", 4);
    std::vector<float> mean(256);
    for (int i = 0; i < 256; ++i) mean[i] = (a[i] + b[i]) * 0.5f;
    for (const char* spec : {"af_heart, af_bella", "af_heart,,af_bella", " \taf_heart ,af_bella\t"}) {
        auto style = kokoro::voiceStyle(voices, spec, 7);
        ASSERT_TRUE(style) << spec;
        EXPECT_EQ(style->shape(), (mx::Shape{1, 256}));
        EXPECT_EQ(valuesOf(*style), mean) << spec;
    }
    // T = 7: row 4; past the voice's rows: its last row.
    EXPECT_EQ(valuesOf(*kokoro::voiceStyle(voices, "af_heart", 7)), a);
    EXPECT_EQ(valuesOf(*kokoro::voiceStyle(voices, "am_adam", 40)), row("am_adam", 7));

    fixtures::OutputCapture err(2);
    auto unknown = kokoro::voiceStyle(voices, "af_heart,zz", 7);
    EXPECT_EQ(err.finish(), "[kokoro] unknown voice: zz\n");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().name, "UnknownKokoroVoice");
    for (const char* spec : {"", ",", " , \t"}) {
        fixtures::OutputCapture quiet(2);
        auto none = kokoro::voiceStyle(voices, spec, 7);
        EXPECT_EQ(quiet.finish(), "") << spec;
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().name, "UnknownKokoroVoice");
    }
}

TEST(KokoroSynthesis, AShortVoiceGivesItsLastRow) {
    fixtures::KokoroPackSpec spec;
    spec.voices = {{"af_heart", 3}};
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const mx::array& voice = *engine->model.voices.find("af_heart");
    EXPECT_EQ(valuesOf(*kokoro::voiceStyle(engine->model.voices, "af_heart", 7)),
              valuesOf(mx::slice(voice, {2, 0, 0}, {3, 1, 256})));
    EXPECT_TRUE(kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 0, 1.0f));
}

TEST(KokoroSynthesis, DurationsRoundHalfToEvenAfterTheSpeed) {
    const float off = -100.0f;  // a bin whose sigmoid is 0
    const float third = std::log(0.3f / 0.7f);  // sigmoid 0.3
    const std::vector<float> logits = {
        0, 0, 0, 0, 0, off, off, off, off, off, off, off, off, off,  // 2.5
        0, 0, 0, 0, 0, 0,   0,   off, off, off, off, off, off, off,  // 3.5
        third, off, off, off, off, off, off, off, off, off, off, off, off, off,  // 0.3
        0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,    // 7
        0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   off, off, off, off,  // 5
        NAN, 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,    // not a number
    };
    EXPECT_EQ(kokoro::frameDurations(logits, 6, 14, 1.0f), (std::vector<std::uint32_t>{2, 4, 1, 7, 5, 0}));
    EXPECT_EQ(kokoro::frameDurations(logits, 6, 14, 2.0f), (std::vector<std::uint32_t>{1, 2, 1, 4, 2, 0}));
    EXPECT_EQ(kokoro::frameDurations(logits, 6, 14, 1e-6f)[3], kokoro::kMaxTokenFrames);
    EXPECT_EQ(kokoro::frameDurations({}, 3, 0, 1.0f), (std::vector<std::uint32_t>{1, 1, 1}));
}

TEST(KokoroSynthesis, MoreThanTwelveThousandFramesIsTooLong) {
    fixtures::KokoroPackSpec spec;
    spec.durationBias = 8.0f;  // every token about 8 frames
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    auto slow = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 0, 0.0001f);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().name, "KokoroInputTooLong");
}

TEST(KokoroSynthesis, SpeaksWholeFramesAndTheSeedRepeatsThem) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    auto once = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 5, 1.0f);
    ASSERT_TRUE(once) << once.error().name << ": " << once.error().detail;
    ASSERT_GT(once->size(), 0u);
    EXPECT_EQ(once->size() % 600, 0u);
    auto again = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 5, 1.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *once);
    auto other = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 6, 1.0f);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), once->size());
    EXPECT_NE(*other, *once);
    auto faster = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 5, 2.0f);
    ASSERT_TRUE(faster);
    EXPECT_LT(faster->size(), once->size());
}

TEST(KokoroSynthesis, AStyleWidthOtherThanThePublishedOneIsSpoken) {
    fixtures::KokoroPackSpec spec;
    spec.geometry.styleDim = 48;
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    auto samples = kokoro::synthesizeTraced(engine->model, kHello, "af_heart", 5, 1.0f);
    ASSERT_TRUE(samples) << samples.error().name << ": " << samples.error().detail;
    EXPECT_EQ(samples->size() % 600, 0u);
    EXPECT_GT(samples->size(), 0u);
}

}  // namespace kokoro_synthesis_test
