// Hostile media requests against one server over the program's own loaders
// on the tiny packs (images, Riro-Zadu's edit checkpoint, the 3D ball,
// Kokoro, Qwen3-TTS, ACE-Step; the MiniMax-H3 generator, which this build
// does not have, scripted): each is a 400 naming the field, its bounds and
// what was sent, the server answers the next request, and the process never
// holds 512 MB. Every picture field gets a PNG header declaring 16384 x 16384
// pixels, weighed before it is decoded.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/flux2_klein_pack.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/image_bombs.h"
#include "fixtures/image_files.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/riro_zadu_pack.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "fixtures/wav_file.h"
#include "image_support.h"
#include "media/kokoro_speech.h"
#include "media_server.h"
#include "scripted_engines.h"

namespace refused_requests_test {

using nlohmann::json;

// The peak resident memory of this process (VmHWM), in kB.
std::uint64_t peakResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// A reference voice: a fmt chunk of 16-bit PCM with these channels and rate,
// and a data chunk of `held` samples declaring `declared`.
std::string referenceWav(std::uint16_t channels, std::uint32_t rate, std::size_t held, std::uint32_t declared) {
    return fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, channels, rate, 16)},
                               {"data", std::string(2 * held, '\x10'), 2 * declared}});
}

std::string refAudio(const std::string& wav) { return R"(,"ref_audio":")" + base::encodeBase64(wav) + "\""; }

struct Row {
    std::string path, model, fields, message;
};

TEST(RefusedRequests, EachIsA400WithItsBoundsAndTheServerAnswersTheNext) {
    fixtures::TempDir root;
    ::setenv("HOME", root.path().c_str(), 1);  // no content classifier here
    const auto models = root / "models";
    fixtures::writeFlux2KleinPack(models / "flux");
    fixtures::writeHunyuan3dShapePack(models / "ball", {.ball = true});
    fixtures::writeKokoroPack(models / "kokoro");
    fixtures::writeTtsPack(models / "qwen-tts");
    fixtures::writeAceStepModel(models / "music");
    fixtures::writeMinimaxH3TaskPack(models / "h3", "", 16);
    const std::string riroEdit = fixtures::kRiroZaduEditFolder;
    fixtures::writeRiroZaduPack(models / riroEdit);
    mediatest::H3Script h3;
    gen::MediaLoaders loaders = entry::builtMediaLoaders();
    loaders.minimaxH3 = [&h3]() -> std::unique_ptr<gen::H3Generator> { return std::make_unique<mediatest::ScriptedH3>(h3); };
    mediatest::MediaServer server(models, std::move(loaders),
                                  gen_job::MediaHandlers{.kokoroSpeech = gen::handleKokoroSpeechJob, .ltxVideo = {}});

    const std::string picture = base::encodeBase64(mediatest::gradientPng(40, 30));
    std::string pastContext;
    for (int i = 0; i < 300; ++i) pastContext += "a ";
    const std::string speechBounds = "'ref_audio' must be from 385 to 16777216 samples of 24 kHz audio (got ";
    const std::string sizeBounds = "'size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got ";
    const std::string bomb = base::encodeBase64(fixtures::headerOnlyPng(16384, 16384));
    const std::string bombBounds = " is 16384x16384 pixels, more than the 67108864 (8192x8192) an image may have";
    const std::vector<Row> rows = {
        {"/v1/images/generations", "flux", R"(,"prompt":"p","image":")" + bomb + "\"", "'image'" + bombBounds},
        {"/v1/images/generations", "flux", R"(,"prompt":"p","mode":"edit","image":")" + bomb + "\"", "'image'" + bombBounds},
        {"/v1/images/generations", "flux",
         R"(,"prompt":"p","mode":"edit","image":")" + picture + R"(","ref_images":[")" + picture + R"(",")" + bomb + "\"]",
         "'ref_images' entry 2" + bombBounds},
        {"/v1/images/generations", riroEdit, R"(,"prompt":"p","mode":"edit","image":")" + bomb + "\"", "'image'" + bombBounds},
        {"/v1/images/edits", "flux", "", "'image'" + bombBounds},
        {"/v1/3d/generations", "ball", R"(,"image":")" + bomb + "\"", "'image'" + bombBounds},
        {"/v1/video/generations", "h3", R"(,"prompt":"p","first_frame_image":")" + bomb + "\"",
         "'first_frame_image'" + bombBounds},
        {"/v1/images/generations", "flux", R"(,"prompt":"p","steps":4294967295)",
         "'steps' must be from 1 to 1000 (got 4294967295)"},
        {"/v1/images/generations", "flux", R"(,"prompt":"p","size":"0x0")", sizeBounds + "\"0x0\")"},
        {"/v1/images/generations", "flux", R"(,"prompt":"p","size":"-5x10")", sizeBounds + "\"-5x10\")"},
        {"/v1/images/edits", "flux", "size=0x0", sizeBounds + "\"0x0\")"},
        // The OpenAI options the server answers one way only, alike on every image route.
        {"/v1/images/generations", "flux", R"(,"prompt":"p","n":2)",
         "'n' must be 1 \u2014 this engine generates a single image per request"},
        {"/v1/images/generations", "flux", R"(,"prompt":"p","image":")" + picture + R"(","response_format":"url")",
         "'response_format' must be 'b64_json' \u2014 this server does not host generated files"},
        {"/v1/images/generations", riroEdit, R"(,"prompt":"p","mode":"edit","image":")" + picture + R"(","output_format":"webp")",
         "'output_format' must be 'png' \u2014 this server always returns PNG"},
        {"/v1/images/edits", "flux", "output_format=webp", "'output_format' must be 'png' \u2014 this server always returns PNG"},
        // Data URLs go through the same intake as base64.
        {"/v1/video/generations", "h3", R"(,"prompt":"p","first_frame_image":"data:image/png;base64,)" + bomb + "\"",
         "'first_frame_image'" + bombBounds},
        {"/v1/3d/generations", "ball", R"(,"image":"data:text/plain;base64,)" + picture + "\"",
         "'image' is a data URL of something other than an image"},
        {"/v1/3d/generations", "ball", R"(,"image":")" + picture + R"(","steps":1)", "'steps' must be from 2 to 1000 (got 1)"},
        {"/v1/3d/generations", "ball", R"(,"image":")" + picture + R"(","steps":4294967296)",
         "'steps' must be from 2 to 1000 (got 4294967296)"},
        {"/v1/3d/generations", "ball", R"(,"image":")" + picture + R"(","steps":4294967295,"stream":true)",
         "'steps' must be from 2 to 1000 (got 4294967295)"},
        {"/v1/video/generations", "h3", R"(,"prompt":"p","steps":4294967295)",
         "'steps' must be from 1 to 1000 (got 4294967295)"},
        {"/v1/video/generations", "h3", R"(,"prompt":"p","num_frames":-1)", "'num_frames' must be from 1 to 1000 (got -1)"},
        {"/v1/video/generations", "h3", R"(,"prompt":"p","width":4096)", "'width' must be from 32 to 2048 (got 4096)"},
        {"/v1/video/generations", "h3", R"(,"prompt":"p","chain_windows":"two")", "chain_windows must be 1-6"},
        {"/v1/audio/music-generations", "music", R"(,"prompt":"p","duration_seconds":4294967296)",
         "'duration_seconds' must be in [10,600]"},
        {"/v1/audio/music-generations", "music", R"(,"prompt":"p","bpm":"fast")", "'bpm' must be in [30,300]"},
        {"/v1/audio/speech", "kokoro", R"(,"input":")" + pastContext + "\"",
         "'input' must be from 1 to 510 phonemes (got 599)"},
        {"/v1/audio/speech", "kokoro", R"(,"input":")" + std::string(70000, 'a') + "\"",
         "'input' must be from 1 to 65536 bytes (got 70000)"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi")" + refAudio(referenceWav(1, 24000, 4, 4)), speechBounds + "4)"},
        // Every speech engine reads its voice, speed and format alike.
        {"/v1/audio/speech", "kokoro", R"(,"input":"hi","voice":"alloy")",
         "unknown voice 'alloy'; this model's voices: af_bella, af_heart, am_adam"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi","voice":"alloy")", "unknown voice 'alloy'; this model's voices: default"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi","speed":0)", "'speed' must be in (0, 5] (got 0)"},
        {"/v1/audio/speech", "kokoro", R"(,"input":"hi","speed":0)", "'speed' must be in (0, 5] (got 0)"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi","response_format":"mp3")",
         "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write mp3"},
        {"/v1/audio/speech", "kokoro", R"(,"input":"hi","instructions":"calm")",
         "'instructions' is not supported: this model takes no speaking style"},
        {"/v1/audio/speech", "qwen-tts", R"(,"warm_only":true)" + refAudio(referenceWav(1, 24000, 4, 4)),
         speechBounds + "4)"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi")" + refAudio(referenceWav(0, 24000, 400, 400)),
         "ref_audio's WAV header is unusable: zero channels"},
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi")" + refAudio(referenceWav(1, 0, 400, 400)),
         "ref_audio's WAV header is unusable: 0 Hz is below 1000 Hz"},
        // Sixty minutes at 24 kHz, announced by the header and refused before a sample is read.
        {"/v1/audio/speech", "qwen-tts", R"(,"input":"hi")" + refAudio(referenceWav(1, 24000, 400, 60 * 60 * 24000)),
         speechBounds + "86400000)"},
    };
    // The edit form's rows: "<name>=<value>" sends that field beside a picture, else the picture is the bomb.
    const std::string formType = "Content-Type: " + fixtures::MultipartForm::contentType() + "\r\n";
    auto editForm = [](const std::string& field, const std::string& file, const std::string& bytes) {
        fixtures::MultipartForm edit;
        edit.field("model", "flux").field("prompt", "p").field("steps", "1");
        if (const std::size_t at = field.find('='); at != std::string::npos)
            edit.field(field.substr(0, at), field.substr(at + 1));
        edit.file("image", file, bytes);
        return edit.body();
    };
    for (const Row& row : rows) {
        const bool form = row.path == "/v1/images/edits";
        const std::string formBody = !row.fields.empty() ? editForm(row.fields, "a.png", mediatest::gradientPng(8, 8))
                                                         : editForm("", "a.png", fixtures::headerOnlyPng(16384, 16384));
        const httptest::Response r =
            form ? server.post(row.path, formBody, formType)
                 : server.post(row.path, R"({"model":")" + row.model + "\"" + row.fields + "}");
        EXPECT_EQ(r.status, 400) << row.path << " " << row.fields.substr(0, 80) << "\n" << r.body.substr(0, 300);
        const json answer = json::parse(r.body, nullptr, false);
        EXPECT_EQ(answer.is_discarded() ? "" : answer["error"]["message"].get<std::string>(), row.message)
            << row.path << " " << row.fields.substr(0, 80);
        EXPECT_EQ(server.get("/v1/models").status, 200) << "after " << row.path << " " << row.fields.substr(0, 80);
    }
    EXPECT_FALSE(h3.request.has_value()) << "no refused video reached its generator";
    // Jobs still run after them all, and a WebP picture is edited as chat would take it.
    const httptest::Response spoken = server.post("/v1/audio/speech", R"({"model":"kokoro","input":"hello"})");
    EXPECT_EQ(spoken.status, 200) << spoken.body.substr(0, 200);
    const std::vector<std::uint8_t> grey(3 * 8 * 8, 128);
    const httptest::Response edited =
        server.post("/v1/images/edits", editForm("", "a.webp", fixtures::webpFile(8, 8, grey)), formType);
    EXPECT_EQ(edited.status, 200) << edited.body.substr(0, 300);
    const std::uint64_t peakKb = peakResidentKb();
    ASSERT_GT(peakKb, 0u);
    ASSERT_LT(peakKb, 512u * 1024) << "peak resident memory across the table";
}

}  // namespace refused_requests_test
