// ACE-Step generation on the tiny pack: the prompt texts and their tokens,
// the sampler's times and band correction, the decoder's chunks, the peak
// normalisation, the progress order, cancellation at every poll, and the
// text encoder's residency in low-memory mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acestep_support.h"
#include "audio/acestep_generate.h"
#include "audio/acestep_vae.h"
#include "fixtures/output_capture.h"
#include "fixtures/progress_recorder.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace acestep_generate_test {

using acestep_test::Pack;
using fixtures::valuesOf;

// The base that the tests copy and vary. Its prompt, duration and seed reappear in the expected
// texts and in the expected log line, so a change here must be carried over to them.
gen::MusicRequest request() {
    gen::MusicRequest r;
    r.prompt = "calm piano";
    r.durationSeconds = 10;
    r.seed = 7;
    return r;
}

// Returns a marker when `from` is absent, so that a failed comparison shows the cause. If `to` is
// absent the length is larger than what remains, and substr stops at the end of the text.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t a = text.find(from);
    if (a == std::string::npos) return "<absent>";
    return text.substr(a + from.size(), text.find(to, a + from.size()) - a - from.size());
}

TEST(AceStepTexts, MetadataLanguageAndLyricsRules) {
    struct Case {
        const char* what;
        gen::MusicRequest r;
        std::string metas, lyricBody;
    };
    // Applies one change to a fresh base request, so a row states just what differs from the
    // defaults and no change leaks into the next row.
    auto with = [](auto set) {
        gen::MusicRequest r = request();
        set(r);
        return r;
    };
    // The rows fix these rules: an unset or blank field becomes N/A, outer spaces and tabs are
    // trimmed, and the duration is held between 10 and 600 seconds, so 5 is written as 10 and 900
    // as 600. Lyrics made of whitespace count as none, but lyrics with text keep their outer
    // whitespace.
    const std::vector<Case> cases = {
        {"defaults", request(),
         "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 10 seconds\n", "[Instrumental]"},
        {"bpm and trimmed fields", with([](auto& r) { r.bpm = 120; r.keyScale = " C major\t"; r.timeSignature = "\t4/4 "; }),
         "- bpm: 120\n- timesignature: 4/4\n- keyscale: C major\n- duration: 10 seconds\n", "[Instrumental]"},
        {"blank keyscale, short duration", with([](auto& r) { r.keyScale = " \t "; r.durationSeconds = 5; }),
         "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 10 seconds\n", "[Instrumental]"},
        {"whitespace lyrics, long duration", with([](auto& r) { r.lyrics = " \r\n\t\n"; r.durationSeconds = 900; }),
         "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 600 seconds\n", "[Instrumental]"},
        {"lyrics kept byte for byte", with([](auto& r) { r.lyrics = "\n [verse]\nla la \n"; }),
         "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 10 seconds\n", "\n [verse]\nla la \n"},
    };
    for (const Case& c : cases) {
        const std::string caption = acestep::captionText(c.r);
        // The two templates end differently: the caption has a newline after the end-of-text
        // literal and the lyric text has none. Either slip would change the tokens the encoder
        // sees.
        EXPECT_EQ(caption, "# Instruction\nFill the audio semantic mask based on the given conditions:\n\n# Caption\n"
                           "calm piano\n\n# Metas\n" + c.metas + "<|endoftext|>\n") << c.what;
        EXPECT_EQ(acestep::lyricText(c.r), "# Languages\nen\n\n# Lyric\n" + c.lyricBody + "<|endoftext|>") << c.what;
    }
    gen::MusicRequest spanish = request();
    spanish.vocalLanguage = "es";
    EXPECT_EQ(between(acestep::lyricText(spanish), "# Languages\n", "\n"), "es");
    // An empty language falls back to English and does not leave an empty line in the text.
    spanish.vocalLanguage = "";
    EXPECT_EQ(between(acestep::lyricText(spanish), "# Languages\n", "\n"), "en");
    // Latents run at 25 frames a second, so the clamped limits are 10 * 25 = 250 and 600 * 25 =
    // 15000 frames.
    EXPECT_EQ(acestep::clampedDuration(5) * 25, 250u);
    EXPECT_EQ(acestep::clampedDuration(900) * 25, 15000u);
}

TEST(AceStepTexts, TokensKeepRoomForTheEndOfText) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    tokenizer::Tokenizer& tok = *engine->tokenizer;
    const std::uint32_t eot = tok.added.at("<|endoftext|>");
    const std::uint32_t x = tok.encode("x").at(0);
    // 300 letters do not fit in 256 tokens. The text is cut to 255 so that the end token still has
    // a place; cutting after appending would lose it.
    const std::vector<std::uint32_t> long_ = acestep::tokenize(tok, std::string(300, 'x'), 256);
    ASSERT_EQ(long_.size(), 256u);
    EXPECT_EQ(long_.back(), eot);
    EXPECT_EQ(std::count(long_.begin(), long_.end(), x), 255);
    // The literal inside the text becomes the token, and one more is appended.
    EXPECT_EQ(acestep::tokenize(tok, "x<|endoftext|>", 256), (std::vector<std::uint32_t>{x, eot, eot}));
    // Without the token in the vocabulary nothing is appended and no place is held back: the long
    // text fills all 256 positions with its own tokens and "xx" stays two tokens. This changes the
    // loaded tokenizer, so it comes last.
    tok.added.erase("<|endoftext|>");
    EXPECT_EQ(acestep::tokenize(tok, std::string(300, 'x'), 256).size(), 256u);
    EXPECT_EQ(acestep::tokenize(tok, "xx", 256), (std::vector<std::uint32_t>{x, x}));
}

TEST(AceStepSampler, TimestepsAreTheShiftedSchedule) {
    // The values equal 3s / (1 + 2s) for s = 1, 7/8, 6/8 down to 1/8. For s = 7/8 that is 2.625 /
    // 2.75 = 0.9545, and for s = 1/8 it is 0.375 / 1.25 = 0.3.
    const std::array<float, 8> expected = {1.0f, 0.95454544f, 0.9f, 0.8333333f, 0.75f, 0.64285713f, 0.5f, 0.3f};
    const std::array<float, 8> times = acestep::samplerTimesteps();
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(times[i], expected[i]) << i;
}

TEST(AceStepSampler, FirstStepCorrectsOnlyTheLowBand) {
    const mx::array x = mx::random::normal({1, 8, 4}, mx::float32, 0, 1, mx::random::key(1));
    const mx::array v = mx::random::normal({1, 8, 4}, mx::float32, 0, 1, mx::random::key(2));
    // The two times show how the weights trade places. At t = 1 the high band's factor 0.02 * (1 -
    // t) is zero and the low band gets 0.05; at t = 0.5 the factors are 0.01 and 0.025, so both
    // bands move.
    for (float t : {1.0f, 0.5f}) {
        // Each time is paired with its successor in the schedule: 1.0 with 0.9545 and 0.5 with
        // 0.3.
        const float next = t == 1.0f ? 0.95454544f : 0.3f;
        const mx::array stepped = acestep::samplerStep(x, v, t, next);
        ASSERT_EQ(stepped.shape(), x.shape());
        const auto [low, high] = acestep::haarDwt(stepped);
        // The plain step, x - v * (t - next), before any correction. The line after it goes the
        // whole way to time 0, which gives the clean estimate.
        const auto [lowNext, highNext] = acestep::haarDwt(mx::subtract(x, mx::multiply(v, t - next)));
        const auto [lowClean, highClean] = acestep::haarDwt(mx::subtract(x, mx::multiply(v, t)));
        const std::vector<float> hi = valuesOf(high), hn = valuesOf(highNext), hc = valuesOf(highClean);
        const std::vector<float> lo = valuesOf(low), ln = valuesOf(lowNext), lc = valuesOf(lowClean);
        for (std::size_t i = 0; i < hi.size(); ++i) {
            // The correction pushes the plain step further away from the clean estimate, by a
            // fraction of the distance between them. It is checked band by band, since the two
            // fractions differ.
            EXPECT_NEAR(hi[i], hn[i] + 0.02f * (1 - t) * (hn[i] - hc[i]), 1e-5) << t << " " << i;
            EXPECT_NEAR(lo[i], ln[i] + 0.05f * t * (ln[i] - lc[i]), 1e-5) << t << " " << i;
        }
    }
}

TEST(AceStepDecode, ChunksOverlapBySixtyFourFrames) {
    using Chunks = std::vector<std::array<int, 4>>;
    // Turns the chunks into plain arrays, which compare with == and can be written as literals.
    auto of = [](int frames, int chunk) {
        Chunks out;
        for (const acestep::DecodeChunk& c : acestep::decodeChunks(frames, chunk))
            out.push_back({c.decodeStart, c.decodeEnd, c.keepStart, c.keepEnd});
        return out;
    };
    EXPECT_EQ(of(512, 512), (Chunks{{0, 512, 0, 512}}));
    // One frame over the limit makes a second chunk that keeps that single frame but starts
    // decoding 64 frames earlier, at 448. The first chunk's extra context is clipped at 513, the
    // end of the input.
    EXPECT_EQ(of(513, 512), (Chunks{{0, 513, 0, 512}, {448, 513, 512, 513}}));
    // The middle chunk keeps 128 to 256 and would decode 64 to 320, clipped to 300. The kept
    // ranges meet without gap or overlap, so the pieces can be joined end to end.
    EXPECT_EQ(of(300, 128), (Chunks{{0, 192, 0, 128}, {64, 300, 128, 256}, {192, 300, 256, 300}}));
}

TEST(AceStepDecode, PeakLandsAtMinusOneDecibel) {
    // The peak is 0.5 in absolute value, so the gain is 0.891251 / 0.5 and 0.25 becomes 0.4456.
    // The NaN must not become the peak, or it would spread to the other samples.
    std::vector<float> quiet = {0.25f, -0.5f, std::nanf(""), 0.1f};
    acestep::normalizePeak(quiet);
    EXPECT_NEAR(quiet[1], -0.891251f, 1e-6);
    EXPECT_NEAR(quiet[0], 0.4456255f, 1e-6);
    EXPECT_TRUE(std::isnan(quiet[2]));
    // Peaks above the target are scaled down by the same rule: 3.0 lands on 0.891251.
    std::vector<float> loud = {3.0f, -1.5f};
    acestep::normalizePeak(loud);
    EXPECT_NEAR(loud[0], 0.891251f, 1e-6);
    // A peak of zero must leave the samples alone, as dividing by it would turn silence into NaN.
    std::vector<float> silence(6, 0.0f);
    acestep::normalizePeak(silence);
    EXPECT_EQ(silence, std::vector<float>(6, 0.0f));
}

TEST(AceStepGenerate, TenSecondsInOrderAndDeterministic) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    fixtures::ProgressRecorder hooks;
    auto first = acestep::generateStereo(*engine, c, request(), &hooks);
    ASSERT_TRUE(first) << first.error().name << ": " << first.error().detail;
    // 10 seconds at 48000 samples a second, for two interleaved channels.
    ASSERT_EQ(first->size(), 2u * 480000);
    float peak = 0;
    for (float s : *first) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.891251f, 1e-6);
    // Progress opens at 0 and closes at the total in each stage, so the 8 diffusion steps report
    // nine times. At 250 frames the decoder has one chunk and reports 0 and 1.
    std::vector<fixtures::ProgressRecorder::Event> expected = {{"encode", 0, 1}, {"encode", 1, 1}};
    for (std::uint32_t i = 0; i <= 8; ++i) expected.emplace_back("diffuse", i, 8);
    expected.emplace_back("decode", 0, 1);
    expected.emplace_back("decode", 1, 1);
    EXPECT_EQ(hooks.events, expected);
    // Two polls around encoding, one before each of the 8 steps and one for the single decoder
    // chunk.
    EXPECT_EQ(hooks.polls, 2 + 8 + 1);

    // Null hooks are allowed. Exact equality shows that the seed fixes the noise and that
    // reporting progress does not affect the samples.
    auto again = acestep::generateStereo(*engine, c, request(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    gen::MusicRequest other = request();
    other.seed = 8;
    auto reseeded = acestep::generateStereo(*engine, c, other, nullptr);
    ASSERT_TRUE(reseeded);
    EXPECT_NE(*reseeded, *first);
}

TEST(AceStepGenerate, EveryPollCancels) {
    Pack pack;
    auto engine = pack.load(true);
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    // Polls: after text encoding, after the cross projections, before each
    // of the 8 steps, before the one decoder chunk.
    for (int poll : {1, 2, 3, 10, 11}) {
        fixtures::ProgressRecorder hooks(poll);
        auto out = acestep::generateStereo(*engine, c, request(), &hooks);
        ASSERT_FALSE(out) << poll;
        EXPECT_EQ(out.error().name, "Cancelled") << poll;
        // The count stops at the poll that cancelled, so no further stage went on to ask again.
        EXPECT_EQ(hooks.polls, poll);
        // Low-memory mode releases the text encoder however the request ends.
        EXPECT_FALSE(engine->textEncoder.has_value()) << poll;
    }
}

TEST(AceStepGenerate, LowMemoryLoadsAndFreesTheTextEncoderPerRequest) {
    Pack pack;
    const acestep::Config c = acestep_test::tinyConfig();
    for (bool low : {true, false}) {
        auto engine = pack.load(low);
        ASSERT_TRUE(engine);
        // Capturing starts after the pack is loaded, so the log holds this request's lines and not
        // those of loading the engine.
        fixtures::OutputCapture capture(2);
        auto out = acestep::generateStereo(*engine, c, request(), nullptr);
        const std::string log = capture.finish();
        ASSERT_TRUE(out) << out.error().name;
        const std::size_t loading = log.find("[acestep] low-mem: loading text encoder for this request");
        const std::size_t freed = log.find("[acestep] low-mem: text encoder freed after encode");
        // Reads as "the line is there exactly when low is true", which covers both modes with one
        // check.
        EXPECT_EQ(loading != std::string::npos, low) << log;
        EXPECT_EQ(freed != std::string::npos, low) << log;
        if (low) EXPECT_LT(loading, freed);
        EXPECT_NE(log.find("[acestep] text2music: 10s (250 frames), seed=7"), std::string::npos) << log;
        // In the normal mode the encoder stays loaded for the next request; in low-memory mode it
        // is gone once the request returns.
        EXPECT_EQ(engine->textEncoder.has_value(), !low);
    }
}

TEST(AceStepGenerate, MissingTextEncoderFolderFailsWithTheLoadersError) {
    Pack pack;
    auto engine = pack.load(true);
    ASSERT_TRUE(engine);
    // Low-memory loading leaves the encoder to the request, so the folder can be pointed elsewhere
    // after a good load and the failure then arises inside generateStereo.
    engine->textEncoderFolder = pack.path() + "/absent";
    auto out = acestep::generateStereo(*engine, acestep_test::tinyConfig(), request(), nullptr);
    ASSERT_FALSE(out);
    // A failed load must not leave a half-filled encoder in the engine.
    EXPECT_FALSE(engine->textEncoder.has_value());
}

}  // namespace acestep_generate_test
