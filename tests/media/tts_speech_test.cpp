// The speech route over the server with the build's Qwen3-TTS loader on the
// tiny pack: the WAV soxi reads, and a cloned voice whose second request finds
// the speaker embedding in the cache.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/child_process.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "media_server.h"
#include "soxi_check.h"

namespace tts_speech_test {

// Sends speech requests to a server that uses the build's own media loaders on a small pack
// written to a temporary folder. Answers go through expectWav, which works out the sample count
// from the body size and has soxi confirm it. The tests then compare those counts between requests
// and read the speaker cache's behaviour from the log.
class TtsSpeech : public ::testing::Test {
protected:
    fixtures::TempDir root;
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        fixtures::TtsPackSpec spec;
        spec.eosBias = 3.0f;  // utterances of a few frames
        fixtures::writeTtsPack(root / "voice", spec);
        server = std::make_unique<mediatest::MediaServer>(root.path(), entry::builtMediaLoaders());
    }
    // Fields must be empty or begin with a comma.
    httptest::Response speech(const std::string& fields) {
        return server->post("/v1/audio/speech", R"({"model":"voice")" + fields + "}");
    }
    // soxi's reading of the answer; the number of samples.
    std::size_t expectWav(const httptest::Response& r, const std::string& name) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_NE(r.head.find("Content-Type: audio/wav\r\n"), std::string::npos);
        // The subtraction below is unsigned: with fewer than 44 bytes it would wrap round to a
        // huge count.
        if (r.body.size() < 44) return 0;
        const std::size_t samples = (r.body.size() - 44) / 2;
        fixtures::writeFile(root / name, r.body);
        mediatest::expectMono16(root / name, 24000, samples);
        return samples;
    }
};

TEST_F(TtsSpeech, SpeaksAWavOfWholeFrames) {
    const std::size_t samples = expectWav(speech(R"(,"input":"Hello there")"), "speech.wav");
    // Zero is also a multiple of 1920, so the next check would accept an empty answer.
    EXPECT_GT(samples, 0u);
    // 1920 samples at 24000 Hz are 80 ms.
    EXPECT_EQ(samples % 1920, 0u);
    EXPECT_EQ(speech(R"(,"input":"Hello there")").body.size(), samples * 2 + 44) << "same text, same frames";
}

TEST_F(TtsSpeech, ACloneFindsItsVoiceInTheCacheTheSecondTime) {
    const auto ref = root / "ref.wav";
    // Has sox generate 0.4 seconds of a 300 Hz tone, which is 9600 mono samples.
    auto sox = fixtures::runProcess("/usr/bin/sox", {"-n", "-r", "24000", "-c", "1", "-b", "16", ref.string(),
                                                     "synth", "0.4", "sine", "300"},
                                    {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    // Both requests use this one string, so the second sends the very same recording.
    const std::string fields = R"(,"input":"Hi","ref_audio":")" + base::encodeBase64(fixtures::readFile(ref)) + "\"";
    // Started after sox has run and before the first request, so the log covers both requests.
    fixtures::OutputCapture err(2);
    const std::size_t first = expectWav(speech(fields), "first.wav");
    const std::size_t second = expectWav(speech(fields), "second.wav");
    const std::string log = err.finish();
    EXPECT_EQ(first % 1920, 0u);
    EXPECT_EQ(second, first);
    const auto computed = log.find("[tts] speaker embedding: computed in ");
    const auto hit = log.find("[tts] speaker embedding: cache hit (");
    ASSERT_NE(computed, std::string::npos) << log;
    // npos is the largest size_t value, so without this check a missing hit would satisfy the
    // order test below.
    ASSERT_NE(hit, std::string::npos) << log;
    EXPECT_LT(computed, hit);
}

}  // namespace tts_speech_test
