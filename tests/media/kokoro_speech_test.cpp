// The speech job on a Kokoro voice: the text's normalisation and phonemes,
// the WAV writer, and, over the server with the real Kokoro load on the tiny
// pack, the request's validation, the WAV soxi reads and the streamed answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/kokoro.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/temp_dir.h"
#include "media/body_decode.h"
#include "media/kokoro_speech.h"
#include "media_server.h"
#include "soxi_check.h"

namespace kokoro_speech_test {

using nlohmann::json;

std::int16_t sampleAt(const std::string& wav, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[44 + 2 * i]) |
                                     static_cast<std::uint8_t>(wav[45 + 2 * i]) << 8);
}

TEST(KokoroText, NumbersMoneyAndSymbolsBecomeWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"I have $5", "I have five dollars"},
        {"1, 2", "one two"},
        {"3.14", "three point one four"},
        {"A&B", "A and B"},
        {"50%", "fifty percent "},
        {"1,000,000", "one million"},
        {"abc123def", "abc one hundred twenty three def"},
        {"x 123456789012345678901234567890 y", "x  y"},
        {"$ and $x", " dollars  and  dollars x"},
        {"a\tb\nc", "a b c"},
        {"#1 @ 2+2=4", " number one  at  two plus two equals four"},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(gen::normalizeKokoroText(text), normal) << text;
}

TEST(KokoroText, WordsFromTheLexiconSuffixesAcronymsAndLetterSounds) {
    kokoro_g2p::Phonemizer g2p;
    ASSERT_TRUE(g2p.addTable(R"({"cat": "k\u02C8\u00E6t", "dog": "d\u02C8\u0254\u0261", "box": "b\u02C8\u0251ks",
                                "want": "w\u02C8\u0251nt", "make": "m\u02C8e\u026Ak", "hello": "h\u0259l\u02C8o\u028A",
                                "world": "w\u02C8\u025C\u0279ld", "en": "EN"})"));
    const std::pair<std::string, std::string> cases[] = {
        {"cats", "k\u02C8\u00E6ts"},
        {"dogs", "d\u02C8\u0254\u0261z"},
        {"boxes", "b\u02C8\u0251ks\u026Az"},
        {"wanted", "w\u02C8\u0251nt\u026Ad"},
        {"making", "m\u02C8e\u026Ak\u026A\u014B"},
        {"NASA", "EN \u02C8e\u026A \u02C8\u025Bs \u02C8e\u026A"},  // "en" is in the lexicon
        {"Nasa", "n\u00E6s\u00E6"},
        {"Hello, world!", "h\u0259l\u02C8o\u028A, w\u02C8\u025C\u0279ld!"},
        {"thing", "\u03B8\u026A\u014B"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(gen::phonemizeKokoro(g2p, text), phonemes) << text;
    // A letter name in the lexicon wins over the built-in one.
    EXPECT_EQ(gen::phonemizeKokoro(g2p, "NNA"), "EN EN \u02C8e\u026A");
}

TEST(KokoroText, TheWavTruncatesClampedSamples) {
    const std::string wav = gen::kokoroWav(std::vector<float>{0.5f, -1.2f, 1.0f, -0.5f, NAN, 0.99999f}, 24000);
    ASSERT_EQ(wav.size(), 44u + 12u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    const std::int16_t expected[] = {16383, -32767, 32767, -16383, 0, 32766};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sampleAt(wav, i), expected[i]) << i;
    EXPECT_EQ(static_cast<std::uint8_t>(wav[4]), 36u + 12u);
    EXPECT_EQ(static_cast<std::uint8_t>(wav[40]), 12u);
}

class KokoroJobs : public ::testing::Test {
protected:
    fixtures::TempDir root;
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        fixtures::writeKokoroPack(root / "speaker");
        gen::MediaLoaders loaders;
        loaders.kokoro = [](const std::string& folder) -> base::Result<std::unique_ptr<gen::KokoroVoice>> {
            auto engine = kokoro::Engine::load(folder);
            if (!engine) return std::unexpected(engine.error());
            return std::unique_ptr<gen::KokoroVoice>(std::move(*engine));
        };
        server = std::make_unique<mediatest::MediaServer>(root.path(), std::move(loaders),
                                                          gen_job::MediaHandlers{.kokoroSpeech = gen::handleKokoroSpeechJob});
    }
    httptest::Response speech(const std::string& fields) {
        return server->post("/v1/audio/speech", R"({"model":"speaker")" + fields + "}");
    }
    std::string messageOf(const std::string& fields) {
        const httptest::Response r = speech(fields);
        EXPECT_EQ(r.status, 400) << fields;
        return json::parse(r.body)["error"]["message"];
    }
};

TEST_F(KokoroJobs, AnswersAWavSoxiReads) {
    const httptest::Response r = speech(R"(,"input":"Hello world","voice":"af_heart","seed":-3)");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("Content-Type: audio/wav\r\n"), std::string::npos);
    ASSERT_GT(r.body.size(), 44u);
    const std::size_t samples = (r.body.size() - 44) / 2;
    EXPECT_EQ(samples % 600, 0u);
    fixtures::writeFile(root / "speech.wav", r.body);
    mediatest::expectMono16(root / "speech.wav", 24000, samples);
    // A negative seed speaks as seed 0; "text" stands in for "input".
    EXPECT_EQ(speech(R"(,"text":"Hello world","seed":0)").body, r.body);
    // "pcm" is the same samples without the header, labelled with their rate.
    const httptest::Response pcm = speech(R"(,"input":"Hello world","response_format":"pcm")");
    ASSERT_EQ(pcm.status, 200) << pcm.body;
    EXPECT_NE(pcm.head.find("Content-Type: audio/pcm;rate=24000\r\n"), std::string::npos) << pcm.head;
    EXPECT_EQ(pcm.body, r.body.substr(44));
}

TEST_F(KokoroJobs, RefusesWhatItCannotSpeak) {
    const std::string voices = "; this model's voices: af_bella, af_heart, am_adam";
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"warm_only":true)", "this model does not support voice cloning; nothing to warm"},
        {"", "missing 'input'"},
        {R"(,"input":"")", "empty 'input'"},
        {R"(,"input":"hi","ref_audio":"UklGRg==")",
         "this model does not support voice cloning; use 'voice' to pick or blend a built-in voice"},
        {R"(,"input":"hi","voice":"af_heart,am_x")", "unknown voice 'af_heart,am_x'" + voices},
        {R"(,"input":"hi","speed":0)", "'speed' must be in (0, 5] (got 0)"},
        {R"(,"input":"hi","response_format":"mp3")",
         "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write mp3"},
    };
    for (const auto& [fields, message] : cases) EXPECT_EQ(messageOf(fields), message) << fields;
    EXPECT_EQ(speech(R"(,"input":"hi","voice":" af_heart , am_adam ","speed":5)").status, 200);
    EXPECT_EQ(speech(R"(,"input":"hi","voice":"","ref_audio":"")").status, 200);
}

TEST_F(KokoroJobs, StreamsOneCompleteEventOrTheErrorEvent) {
    const std::string raw = server->raw("/v1/audio/speech", R"({"model":"speaker","input":"hi","stream":true})");
    const mediatest::Events events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw.substr(0, 300);
    EXPECT_NE(events.head.find("Content-Type: text/event-stream"), std::string::npos);
    ASSERT_EQ(events.data.size(), 1u);
    const json complete = json::parse(events.data[0]);
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_EQ(complete["format"], "wav");
    auto wav = gen::base64DecodeAlloc(complete["data"].get<std::string>());
    ASSERT_TRUE(wav);
    EXPECT_EQ(*wav, speech(R"(,"input":"hi")").body);

    // Past the context: refused before the stream starts, with the limit.
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += "a ";
    for (const char* stream : {"true", "false"}) {
        const httptest::Response refused =
            server->post("/v1/audio/speech", R"({"model":"speaker","stream":)" + std::string(stream) +
                                                 R"(,"input":")" + longText + R"("})");
        EXPECT_EQ(refused.status, 400) << stream;
        EXPECT_EQ(json::parse(refused.body)["error"]["message"], "'input' must be from 1 to 510 phonemes (got 599)");
    }
    // Past the frames one request may take, known once the durations are: the head is out, so the error comes as an event.
    const std::string slow = R"({"model":"speaker","input":"hi","speed":0.0001)";
    const std::string tooSlow = "'input' must be from 1 to 12000 frames of speech at this 'speed' (got ";
    const mediatest::Events error = mediatest::splitEvents(server->raw("/v1/audio/speech", slow + R"(,"stream":true})"));
    ASSERT_EQ(error.data.size(), 1u) << error.head;
    EXPECT_EQ(json::parse(error.data[0])["type"], "error");
    EXPECT_TRUE(json::parse(error.data[0])["message"].get<std::string>().starts_with(tooSlow)) << error.data[0];
    const httptest::Response whole = server->post("/v1/audio/speech", slow + "}");
    EXPECT_EQ(whole.status, 400);
    EXPECT_TRUE(json::parse(whole.body)["error"]["message"].get<std::string>().starts_with(tooSlow)) << whole.body;
}

}  // namespace kokoro_speech_test
