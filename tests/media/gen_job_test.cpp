// The media job road: a server over the real scheduler and registry, whose
// media loads put scripted engines into the entries' slots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixtures/acestep_pack.h"
#include "fixtures/media_packs.h"
#include "base/base64.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "http/http_test_support.h"
#include "entry/scheduler_backend.h"
#include "media/body_decode.h"
#include "media/gen_job.h"
#include "media/gen_sse.h"
#include "media/result_writer.h"
#include "media/media_backend.h"
#include "media_conn.h"
#include "scripted_engines.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "vision/png_encoder.h"

using namespace httptest;
using nlohmann::json;

namespace gen_job_test {

using mediatest::MeshScript;
using mediatest::ScriptedMeshGenerator;

// Overrides just the sample rate. A loaded voice is all the dispatch tests need: the one speech
// request aimed at it expects a 501, not sound.
class ScriptedKokoro : public gen::KokoroVoice {
public:
    std::uint32_t sampleRate() const override { return 24000; }
};

// Two pixels, red then green: the buffer holds width * height * 3 = 2 * 1 * 3 = 6 bytes. The
// encoder's result is dereferenced unchecked, so the sizes and the buffer must be changed
// together.
std::string picturePng() {
    return *png::encodeRgb(std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0}, 2, 1);
}

// Splices extra in verbatim before the closing brace, so it must be empty or start with a comma
// and hold whole JSON members: ,"seed":7 gives {"model":"mesh","image":"...","seed":7}.
std::string meshBody(const std::string& extra = "") {
    return R"({"model":"mesh","image":")" + base::encodeBase64(picturePng()) + "\"" + extra + "}";
}

// Members are destroyed in reverse order, so the declaration order is a rule: server, backend and
// scheduler go before the registry they point to, and all of them before the scripts their engines
// use and the folder of packs.
class MediaRoad : public ::testing::Test {
protected:
    fixtures::TempDir root;
    // Shared with the live engine, not a snapshot: tests change it between requests to steer the
    // next run and read back what the last run was given.
    MeshScript script;
    mediatest::ImageScript picture;
    mediatest::MusicScript music;
    std::unique_ptr<model_registry::ModelRegistry> registry;
    std::unique_ptr<scheduler::Scheduler> sched;
    std::unique_ptr<entry::SchedulerBackend> backend;
    std::unique_ptr<TestServer> srv;

    void SetUp() override {
        // The folder names become the model ids that requests carry in "model". The packs have to
        // be on disk before discovery scans the root a few lines down.
        fixtures::writeMediaConfigFolder(root / "mesh", "hunyuan3d_2_1");
        fixtures::writeMediaConfigFolder(root / "picture", "riro_zadu");
        fixtures::writeMediaConfigFolder(root / "flux", "pictrel");
        fixtures::writeAceStepModel(root / "music");
        fixtures::writeMediaConfigFolder(root / "voice", "kokoro");
        // This pack and the flux one get no loader below, so their requests end in the 501 that
        // names the absent engine.
        fixtures::writeMediaPack(root / "ltx", "AudioVideo", {{"connector.safetensors", 16}});
        auto reg = model_registry::ModelRegistry::init(model_discovery::discoverModelsMany({root.path().string()}), 4, 0);
        // A fatal assertion leaves SetUp early and skips the test body, but TearDown still runs;
        // resetting a null srv there does nothing.
        ASSERT_TRUE(reg.has_value()) << reg.error().name;
        registry = std::move(*reg);

        picture.asRiroZadu(true);
        gen::MediaLoaders loaders;
        // Runs when the model is loaded, not here. The captured this gives the engine the
        // fixture's own script, which therefore has to outlive the scheduler.
        loaders.hunyuan3d = [this](const std::string&,
                                   const gen::Hy3dConfig&) -> base::Result<std::unique_ptr<gen::MeshGenerator>> {
            return std::make_unique<ScriptedMeshGenerator>(script);
        };
        loaders.riroZadu = [this](const std::string&) -> base::Result<std::unique_ptr<gen::ImageBackend>> {
            return std::make_unique<mediatest::ScriptedImageBackend>(picture);
        };
        loaders.aceStep = [this]() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
            return std::make_unique<mediatest::ScriptedMusic>(music);
        };
        loaders.kokoro = [](const std::string&) -> base::Result<std::unique_ptr<gen::KokoroVoice>> {
            return std::make_unique<ScriptedKokoro>();
        };
        scheduler::Config config;
        // A borrowed pointer: the fixture keeps ownership of the registry, and the scheduler and
        // the backend below both work on that one instance.
        config.registry = registry.get();
        config.engines.push_back(std::make_shared<gen::MediaBackend>(std::move(loaders)));
        sched = std::make_unique<scheduler::Scheduler>(config);
        backend = std::make_unique<entry::SchedulerBackend>(*sched, *registry, scheduler::LoadOptions{}, 0, 0);

        http::ServeConfig cfg;
        cfg.backend = backend.get();
        // Must come before the server is built from cfg. The handlers get the raw scheduler
        // pointer, and MediaHandlers is left at its defaults.
        gen_job::installMediaHandlers(cfg.handlers, sched.get(), gen_job::MediaHandlers{});
        srv = std::make_unique<TestServer>(cfg);
        ASSERT_NE(srv->port(), 0);
    }
    // The server stops first, while the scheduler, backend and scripts that its requests reach
    // still exist.
    void TearDown() override { srv.reset(); }

    Response post(std::string_view path, std::string_view body, std::string_view headers = {}) {
        return call(srv->port(), "POST", path, body, headers);
    }
};

// Doubles as a check of the error shape: a body that is not JSON, or has no error.message string,
// throws and fails the calling test.
std::string messageOf(const Response& r) { return json::parse(r.body)["error"]["message"]; }

// The events of an event-stream answer, after its head.
std::vector<json> streamEvents(const std::string& raw) {
    const std::string head(gen_sse::kStreamHead);
    EXPECT_TRUE(raw.starts_with(head)) << raw.substr(0, 200);
    std::vector<json> events;
    // Each turn consumes one "data: <json>" record and its blank line. With "data: {}" at 0, the
    // blank line is found at 8, the JSON is the 2 characters from 6, and the next record starts at
    // 10. The loop ends cleanly just when the last record reaches the end of the text.
    for (std::size_t at = head.size(); at < raw.size();) {
        const std::size_t end = raw.find("\n\n", at);
        if (end == std::string::npos || raw.substr(at, 6) != "data: ") {
            ADD_FAILURE() << "not an event at " << at << ": " << raw.substr(at, 80);
            // Going on is not possible after a missing blank line: npos + 2 wraps round to 1, and
            // the scan would start again near the front.
            break;
        }
        events.push_back(json::parse(raw.substr(at + 6, end - at - 6)));
        at = end + 2;
    }
    return events;
}

// Validation has to finish before the stream head is written, since after that the status can no
// longer be 400. Several cases therefore set stream and still expect an ordinary JSON error.
TEST_F(MediaRoad, MeshValidationIsPlainJsonEvenWhenStreaming) {
    const std::string png64 = base::encodeBase64(picturePng());
    struct Case {
        std::string body;
        std::string message;
    };
    // The octree cases sit one step outside each bound, 63 and 513. A number sent as a string gets
    // the range message too, not one about its type. The texture case relies on no paint folder
    // having been written in this test.
    const std::vector<Case> cases = {
        {R"({"model":"mesh","stream":true})", "missing 'image' (base64 PNG/JPEG of the subject)"},
        {R"({"model":"mesh","image":""})", "empty 'image'"},
        {R"({"model":"mesh","image":"abc"})", "invalid base64 in 'image'"},
        {R"({"model":"mesh","image":"bm90IGEgcGljdHVyZQ=="})", "'image' does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {meshBody(R"(,"octree_resolution":63,"stream":true)"), "'octree_resolution' must be in [64,512]"},
        {meshBody(R"(,"octree_resolution":513)"), "'octree_resolution' must be in [64,512]"},
        {meshBody(R"(,"guidance_scale":-0.5)"), "'guidance_scale' must be in [0,20]"},
        {meshBody(R"(,"steps":-4,"stream":true)"), "'steps' must be from 2 to 1000 (got -4)"},
        {meshBody(R"(,"octree_resolution":"256")"), "'octree_resolution' must be in [64,512]"},
        {meshBody(R"(,"texture":true,"stream":true)"),
         "texture requested but the paint weights are not installed (run tests/convert_hunyuan3d_paint_weights.py, "
         "or set HY3D_PAINT_DIR)"},
    };
    for (const auto& c : cases) {
        Response r = post("/v1/3d/generations", c.body);
        // The endpoint's own refusals carry the reason word "Error", while the image edit form's
        // refusals further down answer "400 Bad Request"; the tests pin both spellings.
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Error\r\nContent-Type: application/json\r\n")) << r.head;
        EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos);
        EXPECT_EQ(messageOf(r), c.message) << c.body;
    }
    // None of the refused requests reached the generator, which records its parameters when it
    // runs.
    EXPECT_FALSE(script.params.has_value());
    // Both bounds are inclusive, so 64 and 512 themselves have to pass and arrive unchanged.
    for (int octree : {64, 512}) {
        Response r = post("/v1/3d/generations", meshBody(R"(,"octree_resolution":)" + std::to_string(octree)));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(script.params->octreeResolution, static_cast<std::uint32_t>(octree));
    }
}

TEST_F(MediaRoad, MeshAnswersTheGlbAsJson) {
    Response r = post("/v1/3d/generations", meshBody(R"(,"seed":7,"guidance_scale":2.5)"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    json body = json::parse(r.body);
    EXPECT_EQ(body["created"], 0);
    EXPECT_EQ(body["format"], "glb");
    // Compared after decoding, so the test holds the file's bytes and not one spelling of the
    // base64.
    EXPECT_EQ(*gen::base64DecodeAlloc(body["data"].get<std::string>()), script.glb);
    ASSERT_TRUE(script.params.has_value());
    // Steps and the query batch were not in the request, so 30 and 32768 are the defaults; seed
    // and guidance are the values sent. 2.5 is exact in binary, which makes the plain float
    // comparison sound.
    EXPECT_EQ(script.params->steps, 30u);
    EXPECT_EQ(script.params->seed, 7u);
    EXPECT_EQ(script.params->guidance, 2.5f);
    EXPECT_EQ(script.params->volumeQueryBatch, 32768u);
    EXPECT_FALSE(script.paintedWith.has_value());
}

TEST_F(MediaRoad, MeshStreamsProgressThenOneCompleteEvent) {
    std::string raw = roundTrip(srv->port(), requestText("POST", "/v1/3d/generations", meshBody(R"(,"stream":true)")));
    const std::vector<json> events = streamEvents(raw);
    ASSERT_EQ(events.size(), 3u);
    // The whole object is compared, so an added or renamed key in a progress event fails here.
    EXPECT_EQ(events[0], json({{"type", "progress"}, {"stage", "Sampling"}, {"step", 1}, {"total", 2}}));
    // The quotes inside the stage name test the escaping: written raw, they would break the
    // event's JSON and streamEvents would throw.
    EXPECT_EQ(events[1]["stage"], "Decoding \"mesh\"");
    EXPECT_EQ(events[2]["type"], "complete");
    EXPECT_EQ(events[2]["format"], "glb");
    EXPECT_EQ(*gen::base64DecodeAlloc(events[2]["data"].get<std::string>()), script.glb);
}

// A textured request: the shape stage's events, the painter's phases in order,
// then one complete event holding what the writer made of the painted mesh.
TEST_F(MediaRoad, TexturedMeshStreamsThePaintersPhasesThenTheWrittenFile) {
    // Written after SetUp has already run discovery, so the paint weights have to be looked for
    // later, at the load or the request.
    fixtures::writePaintFolder(root / "mesh" / "paint");
    std::string raw = roundTrip(srv->port(), requestText("POST", "/v1/3d/generations",
                                                         meshBody(R"(,"stream":true,"texture":true,"seed":9)")));
    const std::vector<json> events = streamEvents(raw);
    // The expected list is built from the script: shape stages first, then paint phases. One more
    // event, the complete one, must follow and nothing else.
    std::vector<std::string> stages = script.stages;
    stages.insert(stages.end(), script.paintPhases.begin(), script.paintPhases.end());
    ASSERT_EQ(events.size(), stages.size() + 1);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        EXPECT_EQ(events[i]["type"], "progress");
        EXPECT_EQ(events[i]["stage"], stages[i]);
    }
    EXPECT_EQ(events.back()["type"], "complete");
    // The suffix shows that the painted mesh went through the writer; the bare script.glb here
    // would mean the untextured file was sent.
    EXPECT_EQ(*gen::base64DecodeAlloc(events.back()["data"].get<std::string>()), script.glb + " textured: albedo PNG");
    EXPECT_EQ(script.paintedWith, (root / "mesh" / "paint").string());
    ASSERT_TRUE(script.paintOptions.has_value());
    // The request's single seed has to reach the painter as well as the shape stage.
    EXPECT_EQ(script.paintOptions->seed, 9u);
    // The painter must already be destroyed when the answer ends, not kept with the loaded engine.
    EXPECT_EQ(script.livePainters, 0);
}

TEST_F(MediaRoad, EngineFailureAnswers500OrAnErrorEvent) {
    // The key names the step that fails and the value the error. The client must see the general
    // message, not the engine's own error name.
    script.fails["shape"] = "MlxError";
    Response plain = post("/v1/3d/generations", meshBody());
    EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 500 Error\r\n"));
    EXPECT_EQ(messageOf(plain), "generation failed");
    std::string raw = roundTrip(srv->port(), requestText("POST", "/v1/3d/generations", meshBody(R"(,"stream":true)")));
    // Checks the tail alone, because progress events may come before the failure. The error event
    // must be the last thing sent.
    EXPECT_TRUE(raw.ends_with("data: {\"type\":\"error\",\"message\":\"generation failed\"}\n\n")) << raw;
}

// A job that throws (an allocation past memory) fails alone, answered 500 or
// with the stream's error event; the scheduler thread serves the next job.
TEST_F(MediaRoad, AJobThatRunsOutOfMemoryFailsAloneAndTheNextRuns) {
    script.fails["shape"] = "bad_alloc";
    Response plain = post("/v1/3d/generations", meshBody());
    EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 500 Error\r\n")) << plain.head;
    EXPECT_EQ(messageOf(plain), "mesh generation failed: out of memory");
    std::string raw = roundTrip(srv->port(), requestText("POST", "/v1/3d/generations", meshBody(R"(,"stream":true)")));
    EXPECT_TRUE(raw.ends_with("data: {\"type\":\"error\",\"message\":\"mesh generation failed: out of memory\"}\n\n"))
        << raw;

    // Reaches the engine that is already loaded, since it shares this script; no reload is needed
    // for the next request to succeed.
    script.fails.clear();
    Response next = post("/v1/3d/generations", meshBody());
    EXPECT_TRUE(next.head.starts_with("HTTP/1.1 200")) << next.head;
    // Two failed runs and one good one: a failed job is counted once and is not retried.
    EXPECT_EQ(script.shapeRuns, 3);
}

TEST_F(MediaRoad, ClientLeavingMidRunEndsTheJobSilently) {
    script.waitForCancel = true;
    // Without the folder the texture request would be refused with a 400 and no job would ever
    // start to be cancelled.
    fixtures::writePaintFolder(root / "mesh" / "paint");
    // A bare connection instead of roundTrip, because the test has to close its sending side
    // before it reads the answer.
    int fd = connectTo(srv->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, requestText("POST", "/v1/3d/generations", meshBody(R"(,"stream":true,"texture":true)")));
    ::shutdown(fd, SHUT_WR);  // the client is done: the probe sees the orderly close
    // Returns once the server closes the connection, so the script is inspected after the job has
    // let go of the client.
    std::string raw = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(script.sawCancel.load());
    // Shows that the run had got as far as the painter, so the cancel took effect past the shape
    // stage.
    EXPECT_EQ(script.paintedWith, (root / "mesh" / "paint").string());
    EXPECT_EQ(raw.find("\"complete\""), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\"error\""), std::string::npos) << raw;
}

TEST_F(MediaRoad, DispatchRefusalsAndHints) {
    Response wrong = post("/v1/audio/speech", R"({"model":"picture","input":"hi"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json::parse(wrong.body)["error"]["type"], "invalid_request_error");
    EXPECT_EQ(messageOf(wrong),
              "Target model does not support this media modality. Load the matching image/audio/video/3D model and "
              "target it by id.");
    // The image model was refused by its kind alone and its engine never ran.
    EXPECT_EQ(picture.generations, 0);

    // Both audio kinds are tried on the other's path. Unlike the general refusal above, the
    // message names the path that would work.
    Response music = post("/v1/audio/speech", R"({"model":"music","input":"hi"})");
    EXPECT_EQ(music.status, 400);
    EXPECT_EQ(messageOf(music), "loaded audio model is a music generator; POST /v1/audio/music-generations");
    Response voice = post("/v1/audio/music-generations", R"({"model":"voice","prompt":"hi"})");
    EXPECT_EQ(voice.status, 400);
    EXPECT_EQ(messageOf(voice), "loaded audio model is a TTS voice; POST /v1/audio/speech");
    // Here model and path do match, so the answer is 501 and not 400: the request is valid, but
    // nothing serves it with the default MediaHandlers.
    Response unbuilt = post("/v1/audio/speech", R"({"model":"voice","input":"hi"})");
    EXPECT_EQ(unbuilt.status, 501);
}

// A backend the build lacks: one message naming modality and backend answers every job of the model.
TEST_F(MediaRoad, BackendNotInTheBuildAnswers501WithOneMessage) {
    fixtures::OutputCapture capture(2);
    const std::string png64 = base::encodeBase64(picturePng());
    // A braced list is evaluated left to right, so the first ltx request is the one that triggers
    // the load. The first two answers belong to ltx and the last two to flux, which the i < 2
    // below depends on.
    const std::vector<Response> answers = {
        post("/v1/video/generations", R"({"model":"ltx","prompt":"a boat"})"),
        post("/v1/video/generations", R"({"model":"ltx","prompt":"a boat","stream":true})"),
        post("/v1/images/generations", R"({"model":"flux","prompt":"a cat"})"),
        post("/v1/images/edits", fixtures::MultipartForm().field("model", "flux").field("prompt", "p").file("image", "a.png", picturePng()).body(),
             "Content-Type: " + fixtures::MultipartForm::contentType() + "\r\n"),
    };
    const std::string log = capture.finish();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_TRUE(answers[i].head.starts_with("HTTP/1.1 501 Error\r\n")) << i << answers[i].head;
        EXPECT_EQ(messageOf(answers[i]), i < 2 ? "'ltx' is a video model (LTX); this server build has no LTX engine"
                                               : "'flux' is an image model (FLUX.2-klein); this server build has no "
                                                 "FLUX.2-klein engine");
    }
    // Logged once as a line of its own, at the load; each answer logs its 501.
    const std::string line = "\n'ltx' is a video model (LTX); this server build has no LTX engine\n";
    // The newlines on both sides make the search match a line holding nothing else, so the same
    // text inside a longer line is not counted. First and last match being equal then means
    // exactly one.
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(log.find("Model load failed"), std::string::npos);
}

TEST_F(MediaRoad, ImageEditsConvertTheFormOrAnswerItsError) {
    const std::string header = "Content-Type: " + fixtures::MultipartForm::contentType() + "\r\n";
    fixtures::MultipartForm good;
    good.field("model", "picture").field("prompt", "a cat").field("size", "auto");
    // The second picture is 2 by 2, so 12 bytes. Different sizes make the two files differ, and
    // the comparison below can catch swapped order as well as bytes changed on the way to the
    // engine.
    const std::string first = picturePng(), second = *png::encodeRgb(std::vector<std::uint8_t>(12, 7), 2, 2);
    good.file("image", "a.png", first).file("image", "b.png", second);
    Response ok = post("/v1/images/edits", good.body(), header);
    ASSERT_EQ(ok.status, 200) << ok.body;
    ASSERT_EQ(picture.generations, 1);
    EXPECT_EQ(picture.prompt, "a cat");
    EXPECT_EQ(picture.rawImages, (std::vector<std::string>{first, second}));

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"n", "'n' must be 1 \xE2\x80\x94 this engine generates a single image per request"},
        {"response_format", "'response_format' must be 'b64_json' \xE2\x80\x94 this server does not host generated files"},
        {"output_format", "'output_format' must be 'png' \xE2\x80\x94 this server always returns PNG"},
        {"stream", "'stream' is not supported on /v1/images/edits (use /v1/images/generations for SSE progress)"},
        {"mask", "'mask' is not supported: this server's editors are maskless in-context models (describe the change "
                 "in the prompt instead)"},
    };
    // These forms have neither prompt nor image, yet each expects the message about its own field,
    // so the unsupported fields must be checked before the required ones. "zz" is wrong for the
    // others, while stream is refused when it is switched on.
    for (const auto& [field, message] : refusals) {
        fixtures::MultipartForm form;
        form.field("model", "picture").field(field, field == "stream" ? "true" : "zz");
        Response r = post("/v1/images/edits", form.body(), header);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Bad Request")) << r.head;
        EXPECT_EQ(json::parse(r.body)["error"]["type"], "invalid_request_error");
        EXPECT_EQ(messageOf(r), message);
    }
    fixtures::MultipartForm noPrompt;
    // The image part is no picture, but the missing prompt is reported first.
    noPrompt.field("model", "picture").file("image", "a", "A");
    EXPECT_EQ(messageOf(post("/v1/images/edits", noPrompt.body(), header)), "missing required form field 'prompt'");
    fixtures::MultipartForm noImage;
    noImage.field("model", "picture").field("prompt", "p");
    EXPECT_EQ(messageOf(post("/v1/images/edits", noImage.body(), header)),
              "missing required form field 'image' (the picture to edit)");
    fixtures::MultipartForm five;
    five.field("model", "picture").field("prompt", "p");
    // Parts named "image[]" count against the same limit as "image". Their content does not
    // decode, so the count has to be checked before any decoding.
    for (int i = 0; i < 5; ++i) five.file("image[]", "x", "X");
    EXPECT_EQ(messageOf(post("/v1/images/edits", five.body(), header)),
              "too many 'image' parts (at most 4: the edited source plus 3 references)");
    // Still the single run of the good form: no refused form reached the engine.
    EXPECT_EQ(picture.generations, 1);
}

TEST_F(MediaRoad, ModelListShowsTheLoadedEngine) {
    // The model is loaded by this first request; peek then reports which engine slot of the entry
    // is filled.
    ASSERT_EQ(post("/v1/3d/generations", meshBody()).status, 200);
    auto summary = backend->peek("mesh");
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->meshEngine);
    EXPECT_FALSE(summary->imageEngine);
}

// The endpoint's own answers, called directly on a connection.
TEST(MediaJobEndpoint, NoSchedulerAndShutdown) {
    // Built by hand with its engine slot filled below, so handleGen sees a loaded model without
    // any registry or load.
    model_registry::LoadedModel entry("mesh", "/models/mesh", std::nullopt, "hunyuan3d_2_1");
    MeshScript script;
    entry.media_engines.mesh = std::make_unique<gen::MeshEngine>();
    entry.media_engines.mesh->generator = std::make_unique<ScriptedMeshGenerator>(script);
    {
        mediatest::ConnPair pair;
        // The body has no image, yet the answer is about the scheduler, so that check comes before
        // validation. The call returns true even for a refusal, as an answer was written.
        ASSERT_TRUE(gen_job::handleGen(nullptr, pair.conn(), "{}", entry, gen_job::GenJobKind::mesh, {}));
        EXPECT_NE(pair.drain().find("Scheduler not ready"), std::string::npos);
    }
    fixtures::TempDir root;
    auto reg = model_registry::ModelRegistry::init(std::nullopt, 1, 0);
    scheduler::Config config;
    config.registry = reg->get();
    scheduler::Scheduler stopped(config);
    // Stopped before the request arrives, so the valid job below has to be turned away with a 503
    // rather than wait in a queue nobody serves.
    stopped.deinit();
    mediatest::ConnPair pair;
    ASSERT_TRUE(gen_job::handleGen(&stopped, pair.conn(), meshBody(), entry, gen_job::GenJobKind::mesh, {}));
    const std::string raw = pair.drain();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 503")) << raw;
    EXPECT_NE(raw.find("\"shutting_down\""), std::string::npos);
    EXPECT_FALSE(script.params.has_value());
}

// The engine went away between queueing and running: the client still hears why.
TEST(MediaJobEndpoint, RunnerAnswersWhenTheEngineIsGone) {
    model_registry::LoadedModel entry("mesh", "/models/mesh", std::nullopt, "hunyuan3d_2_1");
    mediatest::ConnPair pair;
    fixtures::OutputCapture capture(2);
    // Called directly, without a scheduler, on an entry whose engine slots are empty. It returns
    // after the answer is written, so both the log and the connection can be read at once.
    gen_job::genJobRun({pair.conn(), meshBody(), entry, gen_job::GenJobKind::mesh}, {});
    const std::string log = capture.finish();
    const std::string raw = pair.drain();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request")) << raw;
    EXPECT_NE(raw.find("Target model does not support this media modality."), std::string::npos);
    // The log keeps the short error name, while the client gets the full sentence.
    EXPECT_NE(log.find("[gen] mesh job failed: WrongModality"), std::string::npos) << log;
}

// A pack larger than the free memory is refused by the media load's pre-flight.
TEST(MediaLoad, PackOverTheFreeMemoryIsRefused) {
    fixtures::TempDir root;
    fixtures::writeMediaPack(root / "big", "hunyuan3d_2_1", {{"dit.safetensors", 20 * fixtures::kGiB}});
    auto reg = model_registry::ModelRegistry::init(model_discovery::discoverModelsMany({root.path().string()}), 1, 0);
    ASSERT_TRUE(reg.has_value());
    std::atomic<int> loads{0};
    gen::MediaLoaders loaders;
    // Counts its calls and would fail with a different name, so a load that slipped past the
    // memory check shows up twice below: in the count and in the error.
    loaders.hunyuan3d = [&](const std::string&,
                            const gen::Hy3dConfig&) -> base::Result<std::unique_ptr<gen::MeshGenerator>> {
        ++loads;
        return base::fail("Unexpected");
    };
    scheduler::Config config;
    config.registry = reg->get();
    config.engines.push_back(std::make_shared<gen::MediaBackend>(std::move(loaders)));
    // A fixed 8 GiB replaces the machine's real figure, so the result is the same on every host.
    config.availableMemory = [] { return 8 * fixtures::kGiB; };
    scheduler::Scheduler sched(config);
    ASSERT_TRUE(sched.start({}));
    fixtures::OutputCapture capture(2);
    auto loaded = sched.ensureLoaded("big");
    const std::string log = capture.finish();
    // Stopped before the assertions, which may return early.
    sched.deinit();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().name, "InsufficientMemory");
    EXPECT_EQ(loads.load(), 0);
    const std::string path = (root / "big").string();
    const auto loading = log.find("[gen] loading mesh engine: " + path);
    // Both figures count in units of 2^30 bytes although they are printed as GB: 20 * kGiB appears
    // as 20.00. The refusal's 23.5 is that 20.0 plus 3.5 of headroom.
    const auto preflight = log.find("[preflight] media peak ~20.00 GB (staged residency), available 8.00 GB");
    ASSERT_NE(loading, std::string::npos) << log;
    ASSERT_NE(preflight, std::string::npos) << log;
    // The loading line comes first, so the log tells which folder the refused figures belong to.
    EXPECT_LT(loading, preflight);
    EXPECT_NE(log.find("Insufficient memory for this media model: needs ~23.5 GB free (20.0 GB for the model plus "
                       "headroom for warmup buffers) but only 8.0 GB is available."),
              std::string::npos)
        << log;
}

}  // namespace gen_job_test
