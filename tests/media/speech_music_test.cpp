// The speech job on a Qwen3-TTS voice and the music job on an ACE-Step pack,
// over the server with the real loads (tokenizer, pack weights) and scripted
// generators: the prompt layout, the WAV (read back with soxi), cloning and
// warming, the music fields and their ranges, and streamed endings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/switches.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wav_file.h"
#include "media/body_decode.h"
#include "media/gen_sse.h"
#include "media_server.h"
#include "scripted_engines.h"
#include "soxi_check.h"
#include "tokenizer/tokenizer.h"

namespace speech_music_test {

using nlohmann::json;

// Runs speech and music requests through a real HTTP server whose loaders hand back scripted
// engines instead of running models. SetUp writes the model folders, ties the engines to the
// fixture's voices and music scripts, then starts the server. A test posts a JSON body and checks
// both the answer and what the script recorded: prompt, speaker, counters or music request. The
// scripts are shared state, so a test can also set failWith between requests to make later ones
// fail. Counters and recorded values carry over from one request to the next within a test.
std::string messageOf(const httptest::Response& r) { return json::parse(r.body)["error"]["message"]; }

// Joins the two little-endian bytes of sample i after a 44-byte header. The casts to uint8_t come
// first because a plain char may be signed, and a low byte such as 0xFF would then spread ones
// over the high byte. Bytes 01 80 give 0x8001, which is -32767. There is no bounds check, so the
// file must hold at least 46 + 2 * i bytes.
std::int16_t sampleAt(const std::string& wav, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[44 + 2 * i]) |
                                     static_cast<std::uint8_t>(wav[45 + 2 * i]) << 8);
}

// Members are destroyed in reverse order, so the server goes before the scripts its engines use
// and before the folder its models were read from. Keep root and the scripts declared above
// server.
class AudioJobs : public ::testing::Test {
protected:
    fixtures::TempDir root;
    // Keyed by the model folder's name. A std::map keeps references to its entries valid when
    // other entries are added, so an engine can hold on to its script while tests look up further
    // names.
    std::map<std::string, mediatest::VoiceScript> voices;
    mediatest::MusicScript music;
    std::unique_ptr<mediatest::MediaServer> server;
    // Four samples, mono at 16 kHz. The values the speaker encoder should receive are worked out
    // from these in the cloning test.
    const std::string reference = fixtures::pcm16Wav({0.25f, -0.5f, 0.75f, 0.0f}, 16000, 1);

    // The folders have to be on disk before the server is built over root, and the loaders have to
    // be filled in before they are moved into it.
    void SetUp() override {
        fixtures::writeQwen3TtsFolder(root / "voice");
        fixtures::writeQwen3TtsFolder(root / "mute");
        fixtures::writeAceStepModel(root / "music");
        // This creates the "mute" entry before any load. The "voice" entry keeps the script's
        // defaults and appears on first use.
        voices["mute"].speakerEncoder = false;
        gen::MediaLoaders loaders;
        loaders.qwen3Tts = [this](const std::string& folder) -> base::Result<std::unique_ptr<gen::TtsVoice>> {
            // The last path component picks the script, so a folder ending in /mute gets
            // voices["mute"]. Using operator[] means an unprepared name gets a default script
            // rather than failing.
            return std::make_unique<mediatest::ScriptedVoice>(voices[std::filesystem::path(folder).filename()]);
        };
        loaders.aceStep = [this]() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
            return std::make_unique<mediatest::ScriptedMusic>(music);
        };
        server = std::make_unique<mediatest::MediaServer>(root.path(), std::move(loaders));
    }
    // The fields are pasted in as raw JSON, so they must be empty or begin with a comma, and any
    // escaping is up to the caller. For example, "voice" with ,"input":"a" gives
    // {"model":"voice","input":"a"}.
    httptest::Response speech(const std::string& model, const std::string& fields) {
        return server->post("/v1/audio/speech", R"({"model":")" + model + "\"" + fields + "}");
    }
    // Takes its fields in the same form as speech(), with the model fixed to the one music folder.
    httptest::Response song(const std::string& fields) {
        return server->post("/v1/audio/music-generations", R"({"model":"music")" + fields + "}");
    }
};

TEST_F(AudioJobs, SpeechPromptLayoutAndItsWav) {
    auto r = speech("voice", R"(,"input":"hi there")");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("Content-Type: audio/wav\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    // The ids of the text come from the same folder the server loads, so the test does not depend
    // on how the fixture's vocabulary splits the words. The ids around the text are written out as
    // constants.
    auto tok = tokenizer::loadTokenizerAny((root / "voice").string());
    ASSERT_TRUE(tok.has_value());
    std::vector<std::uint32_t> expected{151644, 77091, 198};
    const auto text = tok->encode("hi there");
    // If the text encoded to nothing, the comparison below would check the framing ids alone.
    ASSERT_FALSE(text.empty());
    expected.insert(expected.end(), text.begin(), text.end());
    expected.insert(expected.end(), {151645, 198, 151644, 77091, 198});
    // Comparing whole vectors also fixes the order and rules out extra ids before, between or
    // after the parts.
    EXPECT_EQ(voices["voice"].prompt, expected);
    EXPECT_FALSE(voices["voice"].speaker.has_value());

    // A 44-byte header and three samples of two bytes.
    ASSERT_EQ(r.body.size(), 44u + 6u);
    // Full scale is symmetric: the lowest value here is -32767, not -32768. The 16384 is what 0.5
    // becomes, since 0.5 * 32767 = 16383.5 is rounded away from zero.
    EXPECT_EQ(sampleAt(r.body, 0), 32767);
    EXPECT_EQ(sampleAt(r.body, 1), -32767);
    EXPECT_EQ(sampleAt(r.body, 2), 16384);
    fixtures::writeFile(root / "speech.wav", r.body);
    mediatest::expectMono16(root / "speech.wav", 24000, 3);

    ASSERT_EQ(speech("voice", R"(,"text":"hi there")").status, 200);
    EXPECT_EQ(voices["voice"].prompt, expected) << "\"text\" stands in for a missing \"input\"";
    // An absent field and an empty one are told apart by their messages.
    EXPECT_EQ(messageOf(speech("voice", "")), "missing 'input'");
    EXPECT_EQ(messageOf(speech("voice", R"(,"input":"")")), "empty 'input'");
}

TEST_F(AudioJobs, WarmOnlyCachesTheSpeakerWithoutSpeaking) {
    const std::string ref = base::encodeBase64(reference);
    // This request has no ref_audio either, yet the answer is about the encoder, so the model's
    // ability is checked before the request's fields.
    auto noEncoder = speech("mute", R"(,"warm_only":true)");
    EXPECT_EQ(noEncoder.status, 400);
    EXPECT_EQ(messageOf(noEncoder), "this model has no speaker encoder; nothing to warm");
    EXPECT_EQ(messageOf(speech("voice", R"(,"warm_only":true)")), "warm_only requires ref_audio");
    // "!!" fails as base64, while "hello!" below is properly encoded but holds no WAV, so the two
    // decoding steps are refused separately. The same inputs without warm_only are answered with
    // 200 in the cloning test.
    EXPECT_EQ(messageOf(speech("voice", R"(,"warm_only":true,"ref_audio":"!!")")), "ref_audio is not valid base64");
    EXPECT_EQ(messageOf(speech("voice", R"(,"warm_only":true,"ref_audio":")" + base::encodeBase64("hello!") + "\"")),
              "ref_audio is not a decodable WAV");
    auto first = speech("voice", R"(,"warm_only":true,"ref_audio":")" + ref + "\"");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body), json({{"warmed", true}, {"cache", "miss"}}));
    // The same bytes sent again find the embedding stored by the first request, so a warm-up pays
    // off for later requests with that recording.
    auto second = speech("voice", R"(,"warm_only":true,"ref_audio":")" + ref + "\"");
    EXPECT_EQ(json::parse(second.body), json({{"warmed", true}, {"cache", "hit"}}));
    // Covers the whole test: neither the refused requests nor the two successful warm-ups reached
    // synthesis.
    EXPECT_EQ(voices["voice"].generations, 0);
}

TEST_F(AudioJobs, ReferenceVoiceClonesOrDegradesToThePlainVoice) {
    const std::string ref = base::encodeBase64(reference);
    // Collects what is written to file descriptor 2, standard error, until finish() returns it.
    // The requests whose log lines are checked must therefore run in between.
    fixtures::OutputCapture capture(2);
    EXPECT_EQ(speech("voice", R"(,"input":"a","ref_audio":"!!")").status, 200);
    EXPECT_FALSE(voices["voice"].speaker.has_value());
    EXPECT_EQ(speech("voice", R"(,"input":"a","ref_audio":")" + base::encodeBase64("hello!") + "\"").status, 200);
    EXPECT_FALSE(voices["voice"].speaker.has_value());
    // A well-formed file with 16 float samples. It gets past the container checks, so what stops
    // it is its sample format.
    const std::string floatWav = fixtures::riffWave({{"fmt ", fixtures::fmtPayload(3, 1, 16000, 32)},
                                                     {"data", std::string(64, '\x3e')}});
    EXPECT_EQ(speech("voice", R"(,"input":"a","ref_audio":")" + base::encodeBase64(floatWav) + "\"").status, 200);
    EXPECT_FALSE(voices["voice"].speaker.has_value()) << "a float recording is no reference voice";
    // The recording is usable here, which leaves the missing encoder as the one reason to fall
    // back to the plain voice.
    EXPECT_EQ(speech("mute", R"(,"input":"a","ref_audio":")" + ref + "\"").status, 200);
    EXPECT_FALSE(voices["mute"].speaker.has_value());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[audio] ref_audio base64 decode failed: InvalidPadding \u2014 plain voice"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[audio] ref_audio WAV decode failed: BadWav \u2014 plain voice"), std::string::npos) << log;
    EXPECT_NE(log.find("[audio] ref_audio WAV decode failed: UnsupportedWavFormat \u2014 plain voice"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[audio] model has no speaker encoder \u2014 ignoring ref_audio"), std::string::npos) << log;

    // raw() is used because the event stream itself is examined: splitEvents() takes the complete
    // reply apart into its head and its data events.
    const std::string raw = server->raw("/v1/audio/speech",
                                        R"({"model":"voice","input":"a","stream":true,"ref_audio":")" + ref + "\"}");
    const auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw;
    ASSERT_GE(events.data.size(), 2u);
    EXPECT_EQ(json::parse(events.data[0]),
              json({{"type", "progress"}, {"stage", "Encoding reference voice"}, {"step", 0}, {"total", 0}}));
    const std::vector<float> samples{0.25f, -0.5f, 0.75f, 0.0f};
    std::vector<float> read;
    // Repeats the round trip through the 16-bit file: written with a factor of 32767, read back
    // with 32768. So 0.25 becomes 8192 and reads as exactly 0.25, while 0.75 becomes 24575 and
    // reads as about 0.74997. Comparing with the original floats would fail.
    for (float v : samples) read.push_back(static_cast<float>(static_cast<std::int16_t>(std::lround(v * 32767.0f))) / 32768.0f);
    EXPECT_EQ(voices["voice"].speaker, read) << "the data chunk read as 16-bit samples";
    // One lookup through the cache and no direct embedding. The earlier requests to this voice had
    // unusable recordings and did not count.
    EXPECT_EQ(voices["voice"].resolved, 1);
    EXPECT_EQ(voices["voice"].embedded, 0);
    // Copies the current switches and changes one, so the others keep their values. The scoped
    // object needs a name: a temporary would be gone before the request below is made.
    base::Switches off = base::switches();
    off.tts_speaker_cache = false;
    base::ScopedSwitches scoped(off);
    EXPECT_EQ(speech("voice", R"(,"input":"a","ref_audio":")" + ref + "\"").status, 200);
    EXPECT_EQ(voices["voice"].embedded, 1) << "VANTOR_TTS_SPK_CACHE=0 embeds without the cache";
}

TEST_F(AudioJobs, SpeechStreamEndsWithOneCompleteOrOneErrorEvent) {
    // Taken while the script still succeeds. Its body is the reference for the bytes carried by
    // the stream.
    const auto plain = speech("voice", R"(,"input":"a")");
    const std::string raw = server->raw("/v1/audio/speech", R"({"model":"voice","input":"a","stream":true})");
    auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw;
    EXPECT_EQ(events.head, gen_sse::kStreamHead);
    ASSERT_EQ(events.data.size(), 3u) << raw;
    EXPECT_EQ(json::parse(events.data[1])["stage"], "Decoding audio");
    json complete = json::parse(events.data[2]);
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_EQ(complete["format"], "wav");
    // The stream carries the same bytes as the whole answer, header included, wrapped in base64.
    EXPECT_EQ(*gen::base64DecodeAlloc(complete["data"].get<std::string>()), plain.body);

    // Changing the script is enough to make the following requests fail; the server keeps running.
    voices["voice"].failWith = "MlxError";
    const std::string failed = server->raw("/v1/audio/speech", R"({"model":"voice","input":"a","stream":true})");
    events = mediatest::splitEvents(failed);
    ASSERT_TRUE(events.complete) << failed;
    // One event fewer than the successful stream, with the error in last place. The engine's own
    // error name stays out of the message, here and in the whole answer, which reports the failure
    // through its 500 status instead.
    ASSERT_EQ(events.data.size(), 2u) << failed;
    EXPECT_EQ(json::parse(events.data[1]), json({{"type", "error"}, {"message", "synthesis failed"}}));
    auto whole = speech("voice", R"(,"input":"a")");
    EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 500 Error\r\n"));
    EXPECT_EQ(messageOf(whole), "synthesis failed");
}

TEST_F(AudioJobs, SpeechTakesItsOneVoiceAtOneRateAndWavOrPcm) {
    // Not the model named "voice": the body scan would read that name as the "voice" field.
    const std::pair<std::string, std::string> refused[] = {
        {R"(,"voice":"alloy")", "unknown voice 'alloy'; this model's voices: default"},
        {R"(,"speed":0)", "'speed' must be in (0, 5] (got 0)"},
        {R"(,"speed":1.25)", "'speed' must be 1 on this model: it speaks at one rate (got 1.25)"},
        {R"(,"response_format":"opus")", "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write opus"},
    };
    // Speed passes two checks in turn. 0 fails the general range, while 1.25 lies inside it and is
    // refused because this model has one rate.
    for (const auto& [fields, message] : refused) {
        const auto r = speech("mute", R"(,"input":"a")" + fields);
        EXPECT_EQ(r.status, 400) << fields;
        EXPECT_EQ(messageOf(r), message) << fields;
    }
    // Naming the defaults explicitly is accepted just like leaving them out.
    const auto wav = speech("mute", R"(,"input":"a","voice":"default","speed":1)");
    ASSERT_EQ(wav.status, 200) << wav.body;
    const auto pcm = speech("mute", R"(,"input":"a","response_format":"pcm")");
    ASSERT_EQ(pcm.status, 200) << pcm.body;
    // Raw PCM has no header to hold the sample rate, so the content type states it.
    EXPECT_NE(pcm.head.find("Content-Type: audio/pcm;rate=24000\r\n"), std::string::npos) << pcm.head;
    // The two formats differ by the 44-byte header alone.
    EXPECT_EQ(pcm.body, wav.body.substr(44));
    const auto events = mediatest::splitEvents(
        server->raw("/v1/audio/speech", R"({"model":"mute","input":"a","response_format":"pcm","stream":true})"));
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(events.data.empty());
    const json complete = json::parse(events.data.back());
    EXPECT_EQ(complete["format"], "pcm");
    EXPECT_EQ(*gen::base64DecodeAlloc(complete["data"].get<std::string>()), pcm.body);
}

TEST_F(AudioJobs, MusicFieldRanges) {
    struct Case {
        std::string fields, message;
    };
    // Each number lies one step outside its range, so together with the accepted limits further
    // down they pin both ends as inclusive.
    const std::vector<Case> refused = {
        {"", "missing 'prompt' (style/genre/mood description)"},
        {R"(,"prompt":"")", "empty 'prompt'"},
        {R"(,"prompt":"jazz","bpm":29)", "'bpm' must be in [30,300]"},
        {R"(,"prompt":"jazz","bpm":301)", "'bpm' must be in [30,300]"},
        {R"(,"prompt":"jazz","duration_seconds":9)", "'duration_seconds' must be in [10,600]"},
        {R"(,"prompt":"jazz","duration_seconds":601)", "'duration_seconds' must be in [10,600]"},
    };
    for (const Case& c : refused) {
        auto r = song(c.fields);
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_EQ(messageOf(r), c.message) << c.fields;
    }
    // The script records the request it is given, so an empty value shows that no refused request
    // reached the generator. This has to be checked before the first accepted one.
    EXPECT_FALSE(music.request.has_value());
    // With the prompt alone, the generator gets 60 seconds, seed 42 and no tempo at all rather
    // than a made-up one.
    ASSERT_EQ(song(R"(,"prompt":"jazz")").status, 200);
    EXPECT_EQ(music.request->durationSeconds, 60u);
    EXPECT_EQ(music.request->bpm, std::nullopt);
    EXPECT_EQ(music.request->seed, 42u);
    // The lower limits are checked by their 200 status; the recorded values compared afterwards
    // are those of the second request, 300 and 600.
    for (const char* fields : {R"(,"bpm":30,"duration_seconds":10)", R"(,"bpm":300,"duration_seconds":600)"}) {
        ASSERT_EQ(song(std::string(R"(,"prompt":"jazz")") + fields).status, 200) << fields;
    }
    EXPECT_EQ(music.request->bpm, 300u);
    EXPECT_EQ(music.request->durationSeconds, 600u);
}

TEST_F(AudioJobs, MusicFieldsReachTheGenerator) {
    auto r = song(R"(,"prompt":"slow \"jazz\"","lyrics":"la\nla","keyscale":"C \"major\"",)"
                  R"("timesignature":"3\/4","seed":7)");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("Content-Type: audio/wav\r\n"), std::string::npos);
    // The generator's bytes are passed on unchanged.
    EXPECT_EQ(r.body, music.wav);
    // Refers into the recorded request, which the next song() call replaces, so the comparisons
    // through m come before it.
    const gen::MusicRequest& m = *music.request;
    // Prompt and lyrics arrive with their JSON escapes decoded: \" is a quote and \n a line break.
    // Key and time signature below keep their backslashes.
    EXPECT_EQ(m.prompt, "slow \"jazz\"");
    EXPECT_EQ(m.lyrics, "la\nla");
    EXPECT_EQ(m.vocalLanguage, "en");
    EXPECT_EQ(m.keyScale, R"(C \"major\")") << "taken raw, escapes and all";
    EXPECT_EQ(m.timeSignature, R"(3\/4)");
    EXPECT_EQ(m.seed, 7u);
    ASSERT_NE(music.engine, nullptr);
    EXPECT_EQ(music.engine->model.size(), 150u) << "the generator runs on the loaded pack";
    ASSERT_EQ(song(R"(,"prompt":"p","vocal_language":"fr")").status, 200);
    EXPECT_EQ(music.request->vocalLanguage, "fr");

    const std::string raw = server->raw("/v1/audio/music-generations", R"({"model":"music","prompt":"p","stream":true})");
    auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw;
    json complete = json::parse(events.data.back());
    EXPECT_EQ(complete["format"], "wav");
    EXPECT_EQ(*gen::base64DecodeAlloc(complete["data"].get<std::string>()), music.wav);

    music.failWith = "MlxError";
    EXPECT_EQ(messageOf(song(R"(,"prompt":"p")")), "music generation failed");
    // Matching the end of the reply, blank line included, shows that nothing follows the error
    // event, not even a "complete" one.
    const std::string failed = server->raw("/v1/audio/music-generations", R"({"model":"music","prompt":"p","stream":true})");
    EXPECT_TRUE(failed.ends_with("data: {\"type\":\"error\",\"message\":\"music generation failed\"}\n\n")) << failed;
}

}  // namespace speech_music_test
