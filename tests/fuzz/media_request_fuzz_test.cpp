// A seeded fuzz of the media routes' request readers, each called in process
// on mutated bodies (values replaced by edge numbers or other types, members
// dropped, bytes edited in the fields before any picture): every body gives
// a request within the route's bounds or a 400 text, never a crash.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "audio/kokoro.h"
#include "audio/kokoro_synthesis.h"
#include "base/base64.h"
#include "fixtures/byte_mutations.h"
#include "fixtures/image_files.h"
#include "fixtures/json_mutations.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wav_file.h"
#include "fuzz_support.h"
#include "media/body_decode.h"
#include "media/gen_job.h"
#include "media/h3_video_request.h"
#include "media/image_request.h"
#include "media/kokoro_speech.h"
#include "media/speech_music_jobs.h"
#include "media/wav.h"

namespace media_request_fuzz_test {

using Json = nlohmann::ordered_json;

// Runs the JSON readers of the image, mesh, video, music and speech routes on mutated bodies. Each
// test builds a few seed documents, and run() expands them through bodiesOf() and passes every
// text to the test's lambda. The lambda calls one reader, then either sends the error text to
// expectRefusal() or checks the accepted request's fields against their limits. Nothing is
// generated, and the mutation seeds are fixed numbers.
constexpr std::uint64_t kSeed = 151;
constexpr std::size_t kJsonMutations = 300, kByteMutations = 300;

// Fragments for the byte edits. The long numbers sit on integer limits: 4294967295 is the largest
// 32-bit unsigned value, 4294967296 is one past it, and 18446744073709551616 is one past the
// 64-bit maximum. The doubled backslashes insert JSON escape text, not a raw NUL or quote.
const std::vector<std::string> kWords = {
    "\"steps\":", "\"size\":", "\"num_frames\":", "\"width\":", "-1", "0", "4294967295", "4294967296",
    "18446744073709551616", "2.5", "1e9", "null", "\"", ",", "}", "x", "\\u0000", "\\\"",
};

// The image backend a request is checked against: FLUX.2-klein's rules, every mode ready.
class ReadyBackend : public gen::ImageBackend {
public:
    const gen::BackendRules& rules() const override { return rules_; }
    bool variationReady() const override { return true; }
    bool editReady() const override { return true; }
    // The test only reads requests, so generation answers with an error and needs no model
    // weights.
    base::Result<mx::array> generate(const gen::ImageRequest&, gen::ProgressHooks*) override {
        return base::fail("NotGenerated");
    }
    base::Result<std::uint32_t> attachLoras(const lora::Stack&) override { return 0; }
    void detachLoras() override {}

private:
    // Default-constructed. The image test takes its side limits from this same object, so they
    // follow the rules the reader was given.
    gen::BackendRules rules_;
};

// The route's reader on one body, with the checks of what it gave.
using Reader = std::function<void(const std::string& body)>;

// Every JSON mutation of the seed, then byte edits of its text before the first picture field.
std::vector<std::string> bodiesOf(const Json& seed, std::uint64_t salt) {
    // The salt is the seed's index within its test, so each document gets its own stream: the
    // second image seed uses 151 + 1 = 152.
    std::vector<std::string> bodies = fixtures::jsonMutations(seed, kSeed + salt, kJsonMutations);
    const std::string text = seed.dump();
    // Lowers the focus to the earliest picture key, so that edits are not spent inside long base64
    // text. In the second image seed "image" starts at byte 41. A missing key gives npos, which
    // min() ignores. ordered_json dumps keys in the order written, so seeds must list their
    // pictures last.
    fixtures::ByteMutationRules rules{{text}, kWords};
    for (std::string_view picture : {"\"image\"", "\"ref_audio\""})
        rules.focus = std::min(rules.focus, text.find(picture));
    for (std::string& body : fixtures::byteMutations(rules, kSeed + salt, kByteMutations)) bodies.push_back(std::move(body));
    return bodies;
}

void run(const std::string& route, const std::vector<Json>& seeds, const Reader& read) {
    for (std::size_t s = 0; s < seeds.size(); ++s) {
        const std::vector<std::string> bodies = bodiesOf(seeds[s], s);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // The trace lasts for one body, so a failed check inside the reader's lambda reports
            // the route and the input that caused it.
            SCOPED_TRACE(route + " " + fixtures::fuzzTrace(i, bodies[i]));
            read(bodies[i]);
        }
    }
}

// Returns void so that a reader's lambda can leave early with it in one statement.
void expectRefusal(const std::string& text) {
    EXPECT_FALSE(text.empty()) << "a refusal without its text";
}

class MediaRequestFuzz : public ::testing::Test {
protected:
    fuzz::QuietLog quiet;
    fixtures::TempDir root;
    // A 6 by 4 picture with 3 bytes a pixel, which is why the buffer holds 72 bytes.
    const std::string png64 = base::encodeBase64(fixtures::pngFile(6, 4, 3, std::vector<std::uint8_t>(72, 90)));
};

TEST_F(MediaRequestFuzz, ImageBodiesGiveABoundedRequestOrA400) {
    const ReadyBackend backend;
    // The first seed fills many fields at once. The second starts with steps at 1000, the highest
    // count accepted below, so small edits can cross the limit.
    const std::vector<Json> seeds = {
        {{"model", "m"}, {"prompt", "a fox"}, {"size", "512x384"}, {"steps", 4}, {"seed", 7}, {"cond_gain", 1.5},
         {"cond_weights", {1, 1, 1}}, {"mode", "edit"}, {"strength", 0.5}, {"image", png64}, {"ref_images", {png64}}},
        {{"prompt", "p"}, {"size", "auto"}, {"steps", 1000}, {"image", png64}},
    };
    run("images", seeds, [&](const std::string& body) {
        gen::ImageJob job;
        // The sense is reversed from the other readers: a value here is the refusal text, and the
        // job is filled through the reference, so it is read only after this return.
        if (auto refused = gen::readImageJob(body, backend, job)) return expectRefusal(*refused);
        const gen::ImageRequest& r = job.request;
        EXPECT_FALSE(r.prompt.empty());
        EXPECT_GE(r.steps, 1u);
        EXPECT_LE(r.steps, 1000u);
        const gen::BackendRules& rules = backend.rules();
        for (std::uint32_t side : {r.width, r.height}) {
            EXPECT_GE(side, rules.minSide);
            EXPECT_LE(side, rules.maxSide);
        }
        EXPECT_LE(r.references.size(), 4u);
    });
}

TEST_F(MediaRequestFuzz, MeshBodiesGiveABoundedRequestOrA400) {
    const std::vector<Json> seeds = {
        {{"model", "m"}, {"steps", 30}, {"octree_resolution", 256}, {"seed", 1}, {"guidance_scale", 5},
         {"texture", false}, {"stream", true}, {"image", png64}},
    };
    run("3d", seeds, [&](const std::string& body) {
        auto r = gen_job::readMeshRequest(body, false);
        if (!r) return expectRefusal(r.error());
        EXPECT_GE(r->params.steps, 2u);
        EXPECT_LE(r->params.steps, 1000u);
        EXPECT_GE(r->params.octreeResolution, 64u);
        EXPECT_LE(r->params.octreeResolution, 512u);
        // Four bytes for each pixel, so a 6 by 4 picture needs 96. Starting from a std::size_t
        // keeps the product from wrapping in 32 bits.
        EXPECT_EQ(r->picture.pixels.size(), std::size_t{4} * r->picture.width * r->picture.height);
    });
}

TEST_F(MediaRequestFuzz, VideoBodiesGiveABoundedRequestOrA400) {
    // The pack goes to disk before the engine is given its directory.
    fixtures::writeMinimaxH3TaskPack(root / "h3", "", 16);
    const gen::H3VideoEngine pack{(root / "h3").string(), false};
    const std::vector<Json> seeds = {
        {{"prompt", "a boat"}, {"width", 256}, {"height", 384}, {"steps", 30}, {"num_frames", 56},
         {"refiner_steps", 0}, {"chain_windows", 2}, {"seed", 3}, {"turbo", false}},
    };
    run("video", seeds, [&](const std::string& body) {
        auto r = gen::readH3Request(body, pack);
        if (!r) return expectRefusal(r.error());
        for (std::uint32_t side : {r->width, r->height}) {
            // Zero also passes this test, so the lower bound of 32 below is what rules out an
            // empty side.
            EXPECT_EQ(side % 32, 0u);
            EXPECT_GE(side, 32u);
            EXPECT_LE(side, 2048u);
        }
        EXPECT_GE(r->steps, 1u);
        EXPECT_LE(r->steps, 1000u);
        EXPECT_GE(r->numFrames, 1u);
        EXPECT_LE(r->numFrames, 1000u);
        // There is no lower check because zero refiner steps is a valid request, and the seed
        // sends it.
        EXPECT_LE(r->refinerSteps, 8u);
        EXPECT_GE(r->chainWindows, 1u);
        EXPECT_LE(r->chainWindows, 6u);
    });
}

TEST_F(MediaRequestFuzz, MusicBodiesGiveABoundedRequestOrA400) {
    const std::vector<Json> seeds = {
        {{"prompt", "jazz"}, {"lyrics", "la la"}, {"bpm", 120}, {"duration_seconds", 30}, {"seed", 1},
         {"keyscale", "C major"}, {"vocal_language", "en"}},
    };
    run("music", seeds, [&](const std::string& body) {
        auto r = gen::readMusicRequest(body);
        if (!r) return expectRefusal(r.error());
        EXPECT_GE(r->durationSeconds, 10u);
        EXPECT_LE(r->durationSeconds, 600u);
        // The tempo is optional, and the range holds only when the request carries one.
        if (r->bpm) {
            EXPECT_GE(*r->bpm, 30u);
            EXPECT_LE(*r->bpm, 300u);
        }
    });
}

TEST_F(MediaRequestFuzz, SpeechBodiesGiveABoundedRequestOrA400) {
    const std::string reference = base::encodeBase64(fixtures::pcm16Wav(std::vector<float>(400, 0.25f), 24000, 1));
    // Both speech readers start from these. One seed names its text "input" and the other "text",
    // and the second has speed at 5, the upper limit checked for Kokoro.
    const std::vector<Json> seeds = {
        {{"input", "hello there"}, {"voice", "af_heart"}, {"speed", 1.5}, {"seed", 2}, {"ref_audio", reference}},
        {{"text", "Hello world, 42 and $5."}, {"voice", "af_heart,am_adam"}, {"speed", 5}},
    };
    std::vector<Json> ttsSeeds = seeds;
    for (Json& seed : ttsSeeds) {
        // Both seeds already have a voice, so assigning it keeps its place and ref_audio stays
        // last, as the focus in bodiesOf() needs.
        seed["voice"] = gen::kTtsVoice;
        seed.erase("speed");
    }
    run("speech (Qwen3-TTS)", ttsSeeds, [&](const std::string& body) {
        auto r = gen::readTtsSpeechRequest(body, true);
        if (!r) return expectRefusal(r.error());
        EXPECT_FALSE(r->text.empty());
        EXPECT_LE(r->text.size(), gen::kMaxSpeechInputBytes);
        if (r->reference) {
            EXPECT_LE(r->reference->size(), wav::kMaxInputSamples);
        }
    });

    fixtures::writeKokoroPack(root / "kokoro");
    auto engine = kokoro::Engine::load((root / "kokoro").string());
    // Stops the test here on a failed load, since the lines below dereference the engine.
    ASSERT_TRUE(engine) << engine.error().name;
    // The token limit comes from the loaded pack's own configuration, not from a number fixed
    // here.
    const std::uint32_t context = (*engine)->model.config.plbert_max_position_embeddings;
    std::vector<Json> kokoroSeeds = seeds;
    kokoroSeeds[0].erase("ref_audio");
    run("speech (Kokoro)", kokoroSeeds, [&](const std::string& body) {
        auto r = gen::readKokoroRequest(body, **engine);
        if (!r) return expectRefusal(r.error());
        // Strictly above zero. A NaN speed would fail this comparison too.
        EXPECT_GT(r->speed, 0.0f);
        EXPECT_LE(r->speed, 5.0f);
        // Converts the phonemes to ids again with the engine's vocabulary, because the limit
        // counts tokens, not bytes of text.
        EXPECT_LE(kokoro::tokenIds((*engine)->model.vocab, r->phonemes).size(), context);
    });
}

}  // namespace media_request_fuzz_test
