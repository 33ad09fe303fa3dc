// The speech options every speech engine reads the same way: what is taken,
// and each refusal naming its option, for an engine with blendable voices at
// any speed and one with a single voice at one rate.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "media/speech_options.h"

namespace speech_options_test {

// Feeds request bodies to gen::readSpeechOptions and compares the outcome as one string. The
// helper read() wraps a fragment of JSON fields into a body and returns either the accepted voice,
// speed and format or the refusal text, so both tables can use a plain equality check. The two
// voice sets differ in whether voices may be blended and whether the speed may vary, and that
// decides which values pass.
const gen::SpeechVoices kPack{.names = {"af_bella", "af_heart", "am_adam"}, .defaultVoice = "af_heart",
                              .blends = true, .rateControl = true};
// Blending and rate control are left at their defaults, which the refusals of "default,default"
// and of speed 1.5 show to be off.
const gen::SpeechVoices kOneVoice{.names = {"default"}, .defaultVoice = "default"};

// Fields must be empty or begin with a comma. std::to_string prints six decimals and four
// characters are kept, so 0.25 reads "0.25" and 5 reads "5.00". The voice is shown exactly as
// returned, spaces included.
std::string read(const std::string& fields, const gen::SpeechVoices& voices) {
    auto options = gen::readSpeechOptions(R"({"model":"m","input":"hi")" + fields + "}", voices);
    if (!options) return options.error();
    return options->voice + " " + std::to_string(options->speed).substr(0, 4) +
           (options->format == gen::SpeechFormat::pcm ? " pcm" : " wav");
}

// An empty voice and null values count as absent and give the defaults. A blend is accepted
// although its names have spaces around them, and comes back as written: the trailing space plus
// read()'s separator make the two spaces before 0.25.
TEST(SpeechOptions, TakesWhatTheEngineSpeaks) {
    const struct {
        std::string fields;
        const gen::SpeechVoices& voices;
        std::string read;
    } cases[] = {
        {"", kPack, "af_heart 1.00 wav"},
        {R"(,"voice":"","speed":null,"response_format":null)", kPack, "af_heart 1.00 wav"},
        {R"(,"voice":" af_bella , am_adam ","speed":0.25,"response_format":"pcm")", kPack, " af_bella , am_adam  0.25 pcm"},
        {R"(,"voice":"am_adam","speed":5,"response_format":"wav","stream_format":"audio","instructions":"")", kPack,
         "am_adam 5.00 wav"},
        {R"(,"voice":"default","speed":1.0)", kOneVoice, "default 1.00 wav"},
        {"", kOneVoice, "default 1.00 wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.fields, c.voices), c.read) << c.fields;
}

// The range check on speed comes before the one-rate check, so 0 gets the range message even from
// the single voice. One unknown name spoils a whole blend, and a list with no names in it is
// refused too. An unknown name is quoted up to 64 characters, so 300 come back as 64.
TEST(SpeechOptions, RefusesWhatItCannotHonourNamingTheOption) {
    const std::string packVoices = "; this model's voices: af_bella, af_heart, am_adam";
    const struct {
        std::string fields;
        const gen::SpeechVoices& voices;
        std::string message;
    } cases[] = {
        {R"(,"voice":"alloy")", kPack, "unknown voice 'alloy'" + packVoices},
        {R"(,"voice":"af_heart,am_x")", kPack, "unknown voice 'af_heart,am_x'" + packVoices},
        {R"(,"voice":" , ")", kPack, "unknown voice ' , '" + packVoices},
        {R"(,"voice":")" + std::string(300, 'v') + "\"", kPack, "unknown voice '" + std::string(64, 'v') + "'" + packVoices},
        {R"(,"voice":{"id":"voice_123"})", kPack, "'voice' must be the name of a voice (a string)"},
        {R"(,"voice":"af_heart")", kOneVoice, "unknown voice 'af_heart'; this model's voices: default"},
        {R"(,"voice":"default,default")", kOneVoice, "unknown voice 'default,default'; this model's voices: default"},
        {R"(,"speed":0)", kPack, "'speed' must be in (0, 5] (got 0)"},
        {R"(,"speed":-1)", kPack, "'speed' must be in (0, 5] (got -1)"},
        {R"(,"speed":5.01)", kPack, "'speed' must be in (0, 5] (got 5.01)"},
        {R"(,"speed":"fast")", kPack, "'speed' must be in (0, 5] (got \"fast\")"},
        {R"(,"speed":0)", kOneVoice, "'speed' must be in (0, 5] (got 0)"},
        {R"(,"speed":1.5)", kOneVoice, "'speed' must be 1 on this model: it speaks at one rate (got 1.5)"},
        {R"(,"response_format":"mp3")", kPack, "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write mp3"},
        {R"(,"response_format":"flac")", kOneVoice,
         "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write flac"},
        {R"(,"stream_format":"sse")", kPack,
         "'stream_format' must be 'audio' \u2014 this server streams its own progress events with \"stream\":true"},
        {R"(,"instructions":"whisper")", kOneVoice, "'instructions' is not supported: this model takes no speaking style"},
    };
    // If a value were wrongly accepted, read() would return the options string and the mismatch
    // would show it.
    for (const auto& c : cases) EXPECT_EQ(read(c.fields, c.voices), c.message) << c.fields;
}

TEST(SpeechOptions, AVoiceListTooLongToShowPointsToTheModelList) {
    gen::SpeechVoices many{.names = {}, .defaultVoice = "voice_00", .blends = true, .rateControl = true};
    // Zero padding gives voice_00 to voice_39, which makes voice_39 the last one.
    for (int i = 0; i < 40; ++i) many.names.push_back(fmt::format("voice_{:02}", i));
    const std::string message = read(R"(,"voice":"alloy")", many);
    EXPECT_TRUE(message.starts_with("unknown voice 'alloy'; this model's voices: voice_00, voice_01, ")) << message;
    EXPECT_TRUE(message.ends_with(", \u2026 (40 in all; GET /v1/models lists them)")) << message;
    // The last name must be missing, but the exact place where the list is cut stays open.
    EXPECT_EQ(message.find("voice_39"), std::string::npos) << message;
}

}  // namespace speech_options_test
