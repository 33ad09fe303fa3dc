// The server binary on the tiny Kokoro and Qwen3-TTS packs, asked through the
// npm OpenAI client's audio.speech.create with each option it documents
// (voice, speed, response_format, stream_format, instructions): what the
// server writes is labelled as what it is and read by soxi, what it cannot
// honour is a 400 naming the option, and both engines read the options alike.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "base/base64.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/tts_pack.h"
#include "soxi_check.h"

namespace clients_speech_test {

using Json = nlohmann::json;

// There is no server member here: each test writes its own pack, and speak() starts a server on it
// for the length of one call.
class ClientsSpeech : public ::testing::Test {
protected:
    fixtures::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override {
        VANTOR_SKIP_WITHOUT_CLIENTS();
        ::setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

    // Each body through the client against the binary serving `pack`.
    Json speak(const std::filesystem::path& pack, const Json& bodies) {
        // A local object, so the server ends with this call. Everything to be asked of one server
        // belongs in one batch of bodies.
        clientstest::VantorServer server(pack);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns one. Callers therefore assert the number of results before
        // indexing them.
        EXPECT_TRUE(server.listening()) << server.log();
        const auto run = clientstest::runClient("speech_openai.mjs", {server.baseUrl() + "/v1", bodies.dump()});
        EXPECT_TRUE(run.ok()) << run.err << run.out << server.log();
        EXPECT_EQ(run.json.size(), bodies.size()) << run.out;
        return run.json;
    }
    // Absent audio records a failure and yields an empty string, as does base64 that does not
    // decode, so callers get a string in either case.
    std::string audioOf(const Json& result) {
        EXPECT_TRUE(result.contains("audio")) << result.dump().substr(0, 300);
        return base::decodeBase64(result.value("audio", "")).value_or("");
    }
    // The first 44 bytes are the header and each mono 16-bit sample takes two bytes: a file of
    // 48044 bytes holds 24000 samples, one second at this rate. If the size check fails, samples
    // keeps the caller's value.
    void expectWav(const Json& result, std::size_t* samples = nullptr) {
        EXPECT_EQ(result.value("contentType", ""), "audio/wav");
        const std::string wav = audioOf(result);
        ASSERT_GT(wav.size(), 44u);
        // soxi reads files, so the reply goes to disk. Successive calls overwrite the same name.
        fixtures::writeFile(home / "speech.wav", wav);
        mediatest::expectMono16(home / "speech.wav", 24000, (wav.size() - 44) / 2);
        if (samples) *samples = (wav.size() - 44) / 2;
    }
    static void expectRefused(const Json& result, const std::string& message) {
        EXPECT_EQ(result["error"]["status"], 400) << result.dump().substr(0, 300);
        EXPECT_EQ(result["error"]["message"], message);
    }
};

TEST_F(ClientsSpeech, KokoroSpeaksEachOptionItHonoursAndNamesTheRest) {
    fixtures::writeKokoroPack(home / "kokoro");
    const Json base = {{"model", "kokoro"}, {"input", "Hello world"}};
    // Laid over the base body: a field given here replaces the one of the same name or is added.
    auto with = [&](Json fields) {
        Json body = base;
        body.update(fields);
        return body;
    };
    // Results are matched to bodies by position, so a body inserted here shifts the indexes
    // checked below.
    const Json results = speak(home / "kokoro", {
        with({{"voice", "af_heart"}, {"response_format", "wav"}}),
        with({{"voice", "af_bella,am_adam"}, {"speed", 2.0}, {"stream_format", "audio"}}),
        with({{"voice", "af_heart"}, {"response_format", "pcm"}}),
        with({{"voice", "alloy"}}),
        with({{"voice", "af_heart"}, {"speed", 0}}),
        with({{"voice", "af_heart"}}),  // the client sends no format: WAV, labelled so
        with({{"voice", "af_heart"}, {"response_format", "mp3"}}),
        with({{"voice", "af_heart"}, {"stream_format", "sse"}}),
        with({{"voice", "af_heart"}, {"instructions", "Speak calmly."}}),
    });
    ASSERT_EQ(results.size(), 9u);
    // Zero to begin with, because expectWav may return before it sets them. Two zeros would then
    // fail the comparison as well.
    std::size_t plain = 0, fast = 0;
    expectWav(results[0], &plain);
    expectWav(results[1], &fast);
    // Fewer samples are required, not exactly half.
    EXPECT_LT(fast, plain) << "twice the speed speaks in fewer samples";
    EXPECT_EQ(results[2].value("contentType", ""), "audio/pcm;rate=24000");
    // The two replies come from separate requests, so this also needs the same voice and text to
    // give the same samples each time.
    EXPECT_EQ(audioOf(results[2]), audioOf(results[0]).substr(44)) << "pcm is the WAV's samples";
    // The voices are listed in alphabetical order.
    expectRefused(results[3], "unknown voice 'alloy'; this model's voices: af_bella, af_heart, am_adam");
    // The lower bound is excluded, so 0 is the nearest value outside the range.
    expectRefused(results[4], "'speed' must be in (0, 5] (got 0)");
    expectWav(results[5]);
    expectRefused(results[6], "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write mp3");
    expectRefused(results[7],
                  "'stream_format' must be 'audio' \u2014 this server streams its own progress events with \"stream\":true");
    expectRefused(results[8], "'instructions' is not supported: this model takes no speaking style");
}

TEST_F(ClientsSpeech, QwenTtsReadsTheSameOptionsForItsOneVoice) {
    fixtures::writeTtsPack(home / "qwen-tts");
    const Json base = {{"model", "qwen-tts"}, {"input", "hi"}};
    auto with = [&](Json fields) {
        Json body = base;
        body.update(fields);
        return body;
    };
    // A speed written as the integer 1 counts as the one rate this model has.
    const Json results = speak(home / "qwen-tts", {
        with({{"voice", "default"}, {"speed", 1}}),
        with({{"voice", "default"}, {"response_format", "pcm"}}),
        with({{"voice", "alloy"}}),
        with({{"voice", "default"}, {"speed", 0}}),
        with({{"voice", "default"}, {"speed", 1.5}}),
        with({{"voice", "default"}, {"response_format", "aac"}}),
    });
    ASSERT_EQ(results.size(), 6u);
    expectWav(results[0]);
    EXPECT_EQ(results[1].value("contentType", ""), "audio/pcm;rate=24000");
    EXPECT_EQ(audioOf(results[1]), audioOf(results[0]).substr(44)) << "the same seedless voice, without the header";
    expectRefused(results[2], "unknown voice 'alloy'; this model's voices: default");
    // Zero gets the same range message as on Kokoro, although this model takes no speed but 1.
    expectRefused(results[3], "'speed' must be in (0, 5] (got 0)");
    // 1.5 lies within the common range, so the refusal here is the model's own.
    expectRefused(results[4], "'speed' must be 1 on this model: it speaks at one rate (got 1.5)");
    expectRefused(results[5], "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write aac");
}

}  // namespace clients_speech_test
