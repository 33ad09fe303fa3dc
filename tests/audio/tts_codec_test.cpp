// The codec decoder on the tiny pack: 1920 samples a frame in [-1, 1], and
// causality: a prefix of frames decodes to a prefix of the samples.
#include <gtest/gtest.h>

#include "audio/tts_codec.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"

namespace tts_codec_test {

std::vector<std::int32_t> randomFrames(std::uint32_t n, std::uint64_t seed) {
    std::vector<std::int32_t> frames(n * 16);
    std::uint64_t state = seed;
    for (auto& code : frames) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        code = static_cast<std::int32_t>((state >> 33) % 64);
    }
    return frames;
}

TEST(TtsCodec, FramesDecodeCausallyTo1920SamplesEachWithinOne) {
    fixtures::TempDir dir;
    fixtures::writeTtsPack(dir / "voice");
    auto decoder = tts::loadCodecDecoder((dir / "voice").string());
    ASSERT_TRUE(decoder) << decoder.error().text();
    const std::vector<std::int32_t> frames = randomFrames(5, 3);
    auto all = tts::decode(**decoder, frames, 5);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 5u * 1920u);
    float peak = 0.0f;
    for (float s : *all) {
        ASSERT_GE(s, -1.0f);
        ASSERT_LE(s, 1.0f);
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_GT(peak, 1e-4f) << "the decoder says something";
    for (std::uint32_t k : {1u, 3u}) {
        auto prefix = tts::decode(**decoder, std::span(frames).first(k * 16), k);
        ASSERT_TRUE(prefix) << prefix.error().text();
        ASSERT_EQ(prefix->size(), k * 1920u);
        for (std::size_t i = 0; i < prefix->size(); ++i) ASSERT_NEAR((*prefix)[i], (*all)[i], 1e-4f) << k << " at " << i;
    }
}

}  // namespace tts_codec_test
