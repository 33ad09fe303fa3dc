// The speaker encoder and its voice cache: the length rule, the front end's
// frames, hits and misses with their log lines and use counts, least
// recently used replacement, the cache switch, warm-up, a model without an
// encoder and a missing block tensor.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/tts_model.h"
#include "audio/tts_speaker.h"
#include "base/switches.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "mx/ops.h"

namespace tts_speaker_test {

// A sine of amplitude 0.3 at 24000 samples a second, so n = 24000 is one second. Tones of equal
// length but different hz stand for different voices in the cache tests.
std::vector<float> tone(std::size_t n, float hz) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 24000.0f);
    return s;
}

// MLX arrays are lazy, so eval() has to run before data() is read. The contiguous copy matters
// because the pointer is walked in a straight line, which a strided view would not allow.
std::vector<float> hostOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

class TtsSpeaker : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    std::unique_ptr<tts::TtsModel> model;

    void SetUp() override { model = load("voice", {}); }
    // Writes the pack into its own folder under the temporary directory and loads it from there. A
    // failed load is reported and gives nullptr, so a test that goes on to use the model relies on
    // the load having worked.
    std::unique_ptr<tts::TtsModel> load(const std::string& name, const fixtures::TtsPackSpec& spec) {
        fixtures::writeTtsPack(dir / name, spec);
        auto m = tts::loadModel((dir / name).string());
        EXPECT_TRUE(m) << m.error().text();
        return m ? std::move(*m) : nullptr;
    }
};

TEST_F(TtsSpeaker, ShortRecordingsFailAndASecondGivesNinetyThreeFrames) {
    tts::SpeakerEncoder& e = *model->speaker;
    // Both lengths lie below the shortest accepted recording. 384 is the last one refused: 385
    // samples pass below and give a single frame.
    for (std::size_t n : {255u, 384u}) {
        auto r = tts::embedSpeaker(e, tone(n, 220.0f));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().name, "RefAudioTooShort");
    }
    // A refused recording is not counted as an encoder run.
    EXPECT_EQ(e.embedCount, 0u);
    EXPECT_EQ(tts::logMelSpectrogram(e, tone(24000, 220.0f)).shape(), (mx::Shape{1, 128, 93}));
    EXPECT_EQ(tts::logMelSpectrogram(e, tone(385, 220.0f)).shape(), (mx::Shape{1, 128, 1}));
    auto embedding = tts::embedSpeaker(e, tone(385, 220.0f));
    ASSERT_TRUE(embedding) << embedding.error().text();
    EXPECT_EQ(embedding->shape(), (mx::Shape{1, 64}));
    EXPECT_EQ(e.embedCount, 1u);
}

TEST_F(TtsSpeaker, HitsMissesAndLeastRecentlyUsedReplacement) {
    tts::SpeakerCache cache;
    tts::SpeakerEncoder& e = *model->speaker;
    const auto a = tone(4000, 200.0f);
    // Capture starts before the first call because both the "computed" and the "cache hit" lines
    // are checked in the same text.
    fixtures::OutputCapture err(2);
    auto first = tts::resolveSpeakerEmbedding(e, cache, a);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(cache.uses, 2u);  // the store and the lookup after it
    auto second = tts::resolveSpeakerEmbedding(e, cache, a);
    ASSERT_TRUE(second);
    // A hit adds one use (2 to 3), while the miss before it added two.
    EXPECT_EQ(cache.uses, 3u);
    const std::string log = err.finish();
    EXPECT_NE(log.find("[tts] speaker embedding: computed in "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms (cached for reuse)"), std::string::npos);
    EXPECT_NE(log.find("[tts] speaker embedding: cache hit ("), std::string::npos) << log;
    EXPECT_EQ(hostOf(*first), hostOf(*second));
    // Two calls but one encoder run, so the second embedding came out of the cache.
    EXPECT_EQ(e.embedCount, 1u);

    // Voices b, c, d fill the other slots; e takes a's slot (the least recently used).
    std::vector<std::vector<float>> voices;
    for (float hz : {300.0f, 400.0f, 500.0f, 600.0f}) voices.push_back(tone(4000, hz));
    // Slots 1 to 3 now hold voices 0 to 2. Slot 0 still holds the first voice, whose last use is
    // the oldest.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tts::resolveSpeakerEmbedding(e, cache, voices[i]));
    ASSERT_TRUE(tts::resolveSpeakerEmbedding(e, cache, voices[3]));
    EXPECT_EQ(cache.slots[0].key, tts::voiceKey(voices[3]));
    EXPECT_EQ(cache.slots[1].key, tts::voiceKey(voices[0]));

    // Touching the oldest (b in slot 1) first sends the next new voice to c's slot 2.
    ASSERT_TRUE(tts::resolveSpeakerEmbedding(e, cache, voices[0]));
    // Without the lookup just before, slot 1 would be the oldest and this voice would land there.
    ASSERT_TRUE(tts::resolveSpeakerEmbedding(e, cache, tone(4000, 700.0f)));
    EXPECT_EQ(cache.slots[1].key, tts::voiceKey(voices[0]));
    EXPECT_EQ(cache.slots[2].key, tts::voiceKey(tone(4000, 700.0f)));
    // Only one slot changes for one new voice; the third voice stays where it was.
    EXPECT_EQ(cache.slots[3].key, tts::voiceKey(voices[2]));
}

TEST_F(TtsSpeaker, WarmUpAndTheCacheSwitch) {
    tts::SpeakerCache cache;
    const auto a = tone(3000, 250.0f);
    // The value inside the result tells whether the voice was already cached: false on this first
    // call, true on the next.
    auto warmed = tts::warmSpeaker(*model, cache, a);
    ASSERT_TRUE(warmed) << warmed.error().text();
    EXPECT_FALSE(*warmed);
    auto again = tts::warmSpeaker(*model, cache, a);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(model->speaker->embedCount, 1u);

    // Starts from the switches in force so that only the cache field differs. The override is tied
    // to the scoped object, which lasts to the end of the test.
    base::Switches off = base::switches();
    off.tts_speaker_cache = false;
    base::ScopedSwitches scoped(off);
    // A fresh cache, since the other one already holds this voice and could not show that nothing
    // is stored.
    tts::SpeakerCache empty;
    auto cold = tts::warmSpeaker(*model, empty, a);
    ASSERT_TRUE(cold);
    EXPECT_FALSE(*cold);
    EXPECT_FALSE(empty.slots[0].occupied);
    EXPECT_EQ(empty.uses, 0u);
    // Still the one run from the first warm-up: with the cache off, warming succeeds without
    // running the encoder at all.
    EXPECT_EQ(model->speaker->embedCount, 1u);

    // Only exactly "0" turns the cache off.
    for (const char* value : {"00", "", "no"}) {
        // The lookup function takes the place of the process environment. It returns nullptr for
        // other names, which leaves those switches unset.
        const base::Switches read = base::readSwitches([value](const char* name) -> const char* {
            return std::string_view(name) == "VANTOR_TTS_SPK_CACHE" ? value : nullptr;
        });
        EXPECT_TRUE(read.tts_speaker_cache) << "'" << value << "'";
    }
}

TEST_F(TtsSpeaker, NoEncoderAndAMissingBlockTensor) {
    fixtures::TtsPackSpec bare;
    bare.speakerEncoder = false;
    auto plain = load("plain", bare);
    tts::SpeakerCache cache;
    auto warmed = tts::warmSpeaker(*plain, cache, tone(3000, 250.0f));
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error().name, "NoSpeakerEncoder");

    fixtures::TtsPackSpec broken;
    // The pack names the tensor with its "speaker_encoder." prefix; the log line checked below
    // shows the name without it.
    broken.omitted = {"speaker_encoder.blocks.2.res2net_block.blocks.4.conv.bias"};
    auto m = load("broken", broken);
    // The missing tensor does not stop the model from loading. It comes to light when the encoder
    // is first run.
    ASSERT_TRUE(m->speaker.has_value());
    fixtures::OutputCapture err(2);
    auto r = tts::resolveSpeakerEmbedding(*m->speaker, cache, tone(3000, 250.0f));
    const std::string log = err.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name, "MissingSpkWeight");
    EXPECT_NE(log.find("[tts-spk] MISSING WEIGHT: blocks.2.res2net_block.blocks.4.conv.bias\n"), std::string::npos)
        << log;
    // This cache has been through two failures, no encoder and a missing tensor, and neither took
    // a slot or counted a use.
    EXPECT_EQ(cache.uses, 0u);
    for (const auto& slot : cache.slots) EXPECT_FALSE(slot.occupied);
}

}  // namespace tts_speaker_test
