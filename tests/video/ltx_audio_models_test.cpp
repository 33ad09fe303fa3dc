// The LTX audio encoder, audio decoder and vocoder against the torch
// reference, their length rules, refusals and trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "ltx_networks_support.h"
#include "mx/memory.h"
#include "video/ltx_audio.h"

namespace ltx_audio_models_test {

using ltxtest::audio;
using ltxtest::seeded;
using ltxtest::values;
using testing::HasSubstr;

// n interleaved samples: a tone on the left, a softer one on the right, with
// noise on both (so that no mel band sits at the floor of float32 precision).
std::vector<float> stereo(std::size_t n) {
    std::vector<float> s(n);
    const std::vector<float> noise = fixtures::seededFloats(41, n, 0.05f);
    for (std::size_t i = 0; i < n; ++i) {
        // Both samples of a stereo pair get the same time, because i / 2 is an integer division: i
        // = 6 and i = 7 are both frame 3.
        const double t = static_cast<double>(i / 2) / ltx_audio::kSampleRate;
        s[i] = noise[i] + static_cast<float>(i % 2 == 0 ? 0.5 * std::sin(2 * 3.14159265358979 * 440 * t)
                                                        : 0.3 * std::sin(2 * 3.14159265358979 * 1000 * t));
    }
    return s;
}

// The channel is the last axis here. Slicing from channel to channel + 1 keeps that axis with size
// 1, so the two planes of one spectrogram have equal shapes and can be compared value by value.
mx::array plane(const mx::array& mel, int channel) {
    const mx::Shape& s = mel.shape();
    return mx::slice(mel, {0, 0, 0, channel}, {1, s[1], s[2], channel + 1});
}

// 3200 interleaved values are 1600 per channel, and the 11 rows fit one row per 160 samples plus
// one. The encoder then turns 11 rows into 3 steps. A budget of 100 is far above 3, so the first
// latent is uncut and can be compared with the reference as a whole.
TEST(LtxAudioEncoder, SpectrogramAndLatentMatchTheReference) {
    const std::vector<float> samples = stereo(3200);
    auto mel = ltx_audio::logMelSpectrogram(samples.data(), samples.size());
    ASSERT_TRUE(mel) << mel.error().text();
    EXPECT_EQ(mel->shape(), (mx::Shape{1, 11, 64, 2}));
    auto latent = ltx_audio::encodeAudioCond(audio(), samples.data(), samples.size(), 100);
    ASSERT_TRUE(latent) << latent.error().text();
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 3, 128}));
    EXPECT_EQ(latent->dtype(), mx::bfloat16);
    fixtures::TempDir dir;
    const auto reference = fixtures::runTorchReference(
        ltxtest::kScript, "audio_encode", dir.path(), ltxtest::networks().string(),
        {{"samples", mx::array(samples, {static_cast<int>(samples.size())})}, {"budget", mx::array(std::vector<int>{100}, {1})}});
    ltxtest::expectClose(*mel, fixtures::referenceOutput(reference, "mel"), 1e-4);
    ltxtest::expectClose(*latent, fixtures::referenceOutput(reference, "latent"), 1e-2);  // bfloat16

    // A budget below the natural length keeps the leading steps, here 2 of 3, and must not alter
    // the values of the steps that remain.
    auto cut = ltx_audio::encodeAudioCond(audio(), samples.data(), samples.size(), 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->shape(), (mx::Shape{1, 2, 128}));
    EXPECT_EQ(values(*cut), values(mx::slice(*latent, {0, 0, 0}, {1, 2, 128})));
}

// The limit counts whole stereo pairs: 1026 values make 513 pairs and pass with 4 rows, while 1025
// values make only 512 and are refused.
TEST(LtxAudioEncoder, LengthRulesAndChannels) {
    const std::vector<float> samples = stereo(1027);
    auto shortest = ltx_audio::logMelSpectrogram(samples.data(), 1026);
    ASSERT_TRUE(shortest);
    EXPECT_EQ(shortest->shape(), (mx::Shape{1, 4, 64, 2}));
    EXPECT_EQ(ltx_audio::logMelSpectrogram(samples.data(), 1025).error().name, "AudioTooShort");
    EXPECT_EQ(ltx_audio::encodeAudioCond(audio(), samples.data(), 1025, 10).error().name, "AudioTooShort");
    // 1027 values are 513 pairs and a lone left sample. That sample has to be dropped, so the
    // result equals the one for 1026 values.
    auto odd = ltx_audio::logMelSpectrogram(samples.data(), 1027);
    ASSERT_TRUE(odd);
    EXPECT_EQ(values(*odd), values(*shortest));

    std::vector<float> twin = stereo(2048);
    // Each left sample overwrites the right one after it, so a difference between the two planes
    // could only come from unequal treatment of the channels.
    for (std::size_t i = 1; i < twin.size(); i += 2) twin[i] = twin[i - 1];
    auto same = ltx_audio::logMelSpectrogram(twin.data(), twin.size());
    ASSERT_TRUE(same);
    EXPECT_EQ(values(plane(*same, 0)), values(plane(*same, 1)));
}

TEST(LtxAudioEncoder, HyphenatedStatisticsNamesWorkToo) {
    ltx_video::Component renamed = ltxtest::without(audio(), "audio_vae.per_channel_statistics._mean_of_means",
                                                   "audio_vae.per_channel_statistics.mean-of-means");
    renamed = ltxtest::without(renamed, "audio_vae.per_channel_statistics._std_of_means",
                               "audio_vae.per_channel_statistics.std-of-means");
    const std::vector<float> samples = stereo(2000);
    auto a = ltx_audio::encodeAudioCond(audio(), samples.data(), samples.size(), 50);
    auto b = ltx_audio::encodeAudioCond(renamed, samples.data(), samples.size(), 50);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(values(*a), values(*b));
    const mx::array latent = seeded({1, 2, 128}, 42);
    auto c = ltx_audio::decodeAudio(audio(), latent);
    auto d = ltx_audio::decodeAudio(renamed, latent);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(c->samples, d->samples);
    // Taken from the already renamed component, so neither spelling of this statistic is left to
    // find.
    const ltx_video::Component none = ltxtest::without(renamed, "audio_vae.per_channel_statistics.std-of-means");
    EXPECT_EQ(ltx_audio::decodeAudio(none, latent).error().name, "MissingAudioWeight");
}

TEST(LtxAudioDecoder, SpectrogramAndSamplesMatchTheReference) {
    // n latent steps give 4n − 3 spectrogram rows: 1 gives 1 and 25 gives 97. Each row becomes 160
    // samples per channel, so 97 rows are 15520 frames and 31040 interleaved values.
    struct Case {
        int steps, frames;
    };
    for (const Case& c : {Case{1, 1}, Case{25, 97}}) {
        SCOPED_TRACE(c.steps);
        const mx::array latent = seeded({1, c.steps, 128}, 43 + c.steps);
        auto mel = ltx_audio::decodeSpectrogram(audio(), latent);
        ASSERT_TRUE(mel) << mel.error().text();
        EXPECT_EQ(mel->shape(), (mx::Shape{1, 2, c.frames, 64}));
        ltxtest::expectClose(*mel, ltxtest::reference("audio_decode", {{"latent", latent}}, "mel"), 1e-4);
        auto sound = ltx_audio::decodeAudio(audio(), latent);
        ASSERT_TRUE(sound) << sound.error().text();
        EXPECT_EQ(sound->frames, 160u * c.frames);
        EXPECT_EQ(sound->samples.size(), 2u * 160 * c.frames);
        EXPECT_EQ(sound->channels, 2u);
        EXPECT_EQ(sound->sampleRate, 16000u);
    }
}

TEST(LtxVocoder, MatchesTheReferenceAndClamps) {
    // The vocoder takes the channel as the second axis, as decodeSpectrogram returns it, whereas
    // logMelSpectrogram puts it last.
    const mx::array mel = seeded({1, 2, 6, 64}, 45, 2.0f);
    auto wave = ltx_audio::vocode(audio(), mel);
    ASSERT_TRUE(wave) << wave.error().text();
    EXPECT_EQ(wave->shape(), (mx::Shape{1, 960, 2}));
    ltxtest::expectClose(*wave, ltxtest::reference("vocode", {{"mel", mel}}, "wave"), 1e-4);
    const std::vector<float> v = values(*wave);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GE(*lo, -1.0f);
    EXPECT_LE(*hi, 1.0f);
    // The two range checks would also pass for a quiet signal. Comparing exactly works because a
    // clamp stores the bound itself.
    EXPECT_TRUE(*lo == -1.0f || *hi == 1.0f) << "the tiny vocoder's raw output passes ±1, so some sample is clamped";
}

TEST(LtxVocoder, MissingBiasesAreNoneAndMissingActivationsStopIt) {
    ltx_video::Component unbiased = audio();
    std::erase_if(unbiased.map, [](const auto& kv) { return kv.first.starts_with("vocoder.") && kv.first.ends_with(".bias"); });
    const mx::array mel = seeded({1, 2, 3, 64}, 47);
    auto plain = ltx_audio::vocode(unbiased, mel);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->shape(), (mx::Shape{1, 480, 2}));

    // The last stage's activation is looked up only once the first five stages ran.
    const auto nodesUntilFailure = [&](const std::string& name) {
        const ltx_video::Component missing = ltxtest::without(audio(), name);
        // Read after `missing` is built, so the later comparison covers only what vocode allocates
        // and has to release when it fails.
        const std::size_t memory = mx::get_active_memory();
        const std::uint64_t before = mx::evaluated_node_count();
        auto failed = ltx_audio::vocode(missing, mel);
        EXPECT_FALSE(failed);
        // A Result that converts to true holds a value, so this is the unexpected success, where
        // there is no error to read. The zero is typed because both returns of the lambda must
        // deduce to the same type.
        if (failed) return std::uint64_t{0};
        EXPECT_EQ(failed.error().name, "MissingAudioWeight");
        EXPECT_EQ(failed.error().detail, name);
        EXPECT_EQ(mx::get_active_memory(), memory);
        return mx::evaluated_node_count() - before;
    };
    EXPECT_EQ(nodesUntilFailure("vocoder.resblocks.0.acts1.0.act.alpha"), 0u);
    EXPECT_GT(nodesUntilFailure("vocoder.resblocks.17.acts2.2.act.beta"), 1000u);

    EXPECT_EQ(ltx_audio::vocode(audio(), seeded({2, 2, 3, 64}, 48)).error().name, "MlxError");

    ltx_video::Component mono = audio();
    // The first dimension of a convolution weight is its output count, so this one yields a single
    // channel where two are needed.
    mono.map.insert_or_assign("vocoder.conv_post.weight", mx::zeros({1, 7, 4}));
    auto refused = ltx_audio::decodeAudio(mono, seeded({1, 1, 128}, 49));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "AudioDecodeFailed");
}

TEST(LtxAudioDecoder, TheTraceWritesElevenLines) {
    const base::ScopedSwitches trace(fixtures::switchesWith("LTX_AUDIO_TRACE", ""));
    fixtures::OutputCapture capture(2);
    auto sound = ltx_audio::decodeAudio(audio(), seeded({1, 2, 128}, 50));
    const std::string log = capture.finish();
    ASSERT_TRUE(sound);
    // Five single stages and three up levels with two lines each make eleven.
    const std::vector<std::string> labels = {
        "after denorm", "after unpatchify", "after conv_in", "after mid.block_1", "after mid.block_2",
        "after up blocks (level)", "after up level done", "after up blocks (level)", "after up level done",
        "after up blocks (level)", "after up level done"};
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("[ltx-audio-trace] ")) lines.push_back(line);
    ASSERT_EQ(lines.size(), labels.size()) << log;
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_THAT(lines[i], HasSubstr(labels[i] + (i == 0 ? ": ndim=3 shape=" : ": ndim=4 shape=")));
    // The 128 features of each of the 2 steps unfold into 16 × 8. The comma after the last size is
    // part of the format.
    EXPECT_EQ(lines[1], "[ltx-audio-trace] after unpatchify: ndim=4 shape=1,2,16,8,");
    EXPECT_EQ(lines[0], "[ltx-audio-trace] after denorm: ndim=3 shape=1,2,128,");
}

}  // namespace ltx_audio_models_test
