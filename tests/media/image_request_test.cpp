// The image job over the server: the size table and edit capabilities of
// each backend, edit references, the 400 texts, the LoRA fields, progress
// events and the final event, a client leaving, and the PNG (read back with
// PIL).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/settings.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "media/body_decode.h"
#include "media/gen_sse.h"
#include "image_support.h"
#include "media/image_engine.h"
#include "media_server.h"
#include "mx/ops.h"
#include "scripted_engines.h"
#include "vision/png_encoder.h"

namespace image_request_test {

using nlohmann::json;

std::string pngOf(std::uint32_t width, std::uint32_t height, std::uint8_t value = 90) {
    return *png::encodeRgb(std::vector<std::uint8_t>(std::size_t{width} * height * 3, value), width, height);
}

std::string messageOf(const httptest::Response& r) { return json::parse(r.body)["error"]["message"]; }

// What PIL reads from a PNG: "<width>x<height> <mode> <r,g,b of each pixel>".
std::string pilReads(const std::string& png) {
    return mediatest::pilPrints(png, "'%dx%d %s %s' % (im.size[0], im.size[1], im.mode, "
                                     "' '.join(','.join(map(str, p)) for p in im.getdata()))");
}

class ImageJob : public ::testing::Test {
protected:
    fixtures::TempDir root;
    std::map<std::string, mediatest::ImageScript> scripts;
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        ::setenv("HOME", root.path().c_str(), 1);  // no content classifier here: the gate fails open
        fixtures::writeMediaConfigFolder(root / "models" / "flux", "pictrel");
        fixtures::writeMediaConfigFolder(root / "models" / "krea", "krea");
        fixtures::writeMediaConfigFolder(root / "models" / "riro", "riro_zadu");
        fixtures::writeMediaConfigFolder(root / "models" / "riro-edit", "riro_zadu");
        scripts["krea"].asKrea();
        scripts["riro"].asRiroZadu(false);
        scripts["riro-edit"].asRiroZadu(true);
        auto row = [this](const std::string& folder) -> base::Result<std::unique_ptr<gen::ImageBackend>> {
            return std::make_unique<mediatest::ScriptedImageBackend>(
                scripts[std::filesystem::path(folder).filename().string()]);
        };
        gen::MediaLoaders loaders;
        loaders.flux = row;
        loaders.krea = row;
        loaders.riroZadu = row;
        server = std::make_unique<mediatest::MediaServer>(root / "models", std::move(loaders));
    }

    httptest::Response generate(const std::string& model, const std::string& fields) {
        return server->post("/v1/images/generations",
                            R"({"model":")" + model + R"(","prompt":"a red fox")" + fields + "}");
    }
};

TEST_F(ImageJob, SizeRulesOfEachBackend) {
    struct Case {
        std::string model, fields;
        std::uint32_t width, height;
    };
    const std::vector<Case> cases = {
        {"flux", R"(,"size":"1000x1000")", 1024, 1024}, {"krea", R"(,"size":"1000x1000")", 1008, 1008},
        {"flux", R"(,"size":"4096x4096")", 1536, 1536}, {"krea", R"(,"size":"4096x4096")", 2048, 2048},
        {"riro", R"(,"size":"4096x4096")", 2048, 2048}, {"flux", R"(,"size":"100x100")", 256, 256},
        {"krea", R"(,"size":"640X480")", 640, 480},     {"flux", R"(,"size":"auto")", 1024, 1024},
        {"krea", "", 1024, 1024},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(generate(c.model, c.fields).status, 200) << c.model << c.fields;
        EXPECT_EQ(scripts[c.model].request.width, c.width) << c.model << c.fields;
        EXPECT_EQ(scripts[c.model].request.height, c.height) << c.model << c.fields;
    }
    fixtures::OutputCapture capture(2);
    ASSERT_EQ(generate("flux", R"(,"size":"1000x1000","seed":-3,"steps":9)").status, 200);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[image] requested 1000x1000 resolved to 1024x1024 for this backend"), std::string::npos);
    EXPECT_EQ(scripts["flux"].request.seed, 42u) << "a negative seed is absent";
    EXPECT_EQ(scripts["flux"].request.steps, 9u);
    ASSERT_EQ(generate("flux", R"(,"seed":18446744073709551615,"steps":1000)").status, 200);
    EXPECT_EQ(scripts["flux"].request.seed, 18446744073709551615u);
    EXPECT_EQ(scripts["flux"].request.steps, 1000u);
    // A size or a step count that cannot be served is refused, never replaced by the default.
    const std::pair<std::string, std::string> refused[] = {
        {R"(,"size":"0x512")", R"('size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got "0x512"))"},
        {R"(,"size":"512")", R"('size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got "512"))"},
        {R"(,"size":"axb")", R"('size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got "axb"))"},
        {R"(,"size":"16385x16")", R"('size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got "16385x16"))"},
        {R"(,"size":640)", "'size' must be from 1 to 16384 pixels a side, as WIDTHxHEIGHT (got 640)"},
        {R"(,"steps":"9")", R"('steps' must be from 1 to 1000 (got "9"))"},
        {R"(,"steps":0)", "'steps' must be from 1 to 1000 (got 0)"},
        {R"(,"steps":4294967298)", "'steps' must be from 1 to 1000 (got 4294967298)"},
        {R"(,"steps":2.5)", "'steps' must be from 1 to 1000 (got 2.5)"},
    };
    for (const auto& [fields, message] : refused) {
        const httptest::Response r = generate("flux", fields);
        EXPECT_EQ(r.status, 400) << fields;
        EXPECT_EQ(messageOf(r), message) << fields;
    }
}

TEST_F(ImageJob, FluxEditSizesItsReferencesAndTarget) {
    const std::string big = base::encodeBase64(pngOf(3000, 2000));
    fixtures::OutputCapture capture(2);
    auto r = generate("flux", R"(,"mode":"edit","image":")" + big + "\"");
    const std::string log = capture.finish();
    ASSERT_EQ(r.status, 200) << r.body;
    const mediatest::ImageScript& s = scripts["flux"];
    ASSERT_EQ(s.request.references.size(), 1u);
    EXPECT_EQ(s.request.references[0].shape(), (mx::Shape{1, 3, 832, 1248}));
    EXPECT_EQ(s.request.width, 1536u);
    EXPECT_EQ(s.request.height, 1024u);
    EXPECT_FALSE(s.request.initImage.has_value());
    EXPECT_NE(log.find("[image] edit: reference 3000x2000 -> 1248x832 (in-context conditioning)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[image] edit: target 1024x1024 -> 1536x1024 (primary reference is 3000x2000, size matched "
                       "to source)"),
              std::string::npos)
        << log;

    // A requested size is the base area: 1024x512 at the 3:2 source.
    ASSERT_EQ(generate("flux", R"(,"mode":"edit","size":"1024x512","image":")" + big + "\"").status, 200);
    EXPECT_EQ(s.request.width, 896u);
    EXPECT_EQ(s.request.height, 576u);

    const std::string small = base::encodeBase64(pngOf(40, 20));
    const std::string three = R"(,"ref_images":[")" + small + R"(",")" + small + R"(",")" + small + "\"]";
    ASSERT_EQ(generate("flux", R"(,"mode":"edit","image":")" + small + "\"" + three).status, 200);
    ASSERT_EQ(s.request.references.size(), 4u);
    EXPECT_EQ(s.request.references[3].shape(), (mx::Shape{1, 3, 32, 32})) << "sides down to multiples of 32, at least 32";
    const std::string four = R"(,"ref_images":[")" + small + R"(",")" + small + R"(",")" + small + R"(",")" + small +
                             "\"]";
    auto refused = generate("flux", R"(,"mode":"edit","image":")" + small + "\"" + four);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(messageOf(refused), "too many reference images ('ref_images' takes at most 3 beside 'image')");
}

TEST_F(ImageJob, VariationAndByteEdits) {
    const std::string png = pngOf(640, 480);
    const std::string b64 = base::encodeBase64(png);
    fixtures::OutputCapture capture(2);
    ASSERT_EQ(generate("krea", R"(,"size":"512x256","image":")" + b64 + R"(","strength":1)").status, 200);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[image] img2img: source " + std::to_string(png.size()) + " bytes, strength=1.00\n"),
              std::string::npos)
        << log;
    const mediatest::ImageScript& krea = scripts["krea"];
    ASSERT_TRUE(krea.request.initImage.has_value());
    EXPECT_EQ(krea.request.initImage->shape(), (mx::Shape{1, 3, 256, 512})) << "decoded at the working size";
    EXPECT_EQ(krea.request.strength, 1.0f);

    // A data URL carries the same picture, as chat messages send it.
    const mx::array fromBase64 = *krea.request.initImage;
    ASSERT_EQ(generate("krea", R"(,"size":"512x256","image":"data:image/png;base64,)" + b64 + R"(","strength":1)").status,
              200);
    EXPECT_TRUE(mx::array_equal(fromBase64, *krea.request.initImage).item<bool>());

    const std::string second = pngOf(32, 24), other = base::encodeBase64(second);
    ASSERT_EQ(generate("riro-edit", R"(,"mode":"edit","image":")" + b64 + R"(","ref_images":["data:image/png;base64,)" + other + "\"]")
                  .status,
              200);
    const mediatest::ImageScript& riro = scripts["riro-edit"];
    EXPECT_EQ(riro.rawImages, (std::vector<std::string>{png, second}));
    EXPECT_TRUE(riro.request.references.empty());
    EXPECT_EQ(riro.request.width, 640u) << "without a size the target matches the source";
    EXPECT_EQ(riro.request.height, 480u);
}

TEST_F(ImageJob, RefusalsAnswer400BeforeGeneration) {
    const std::string png64 = base::encodeBase64(pngOf(8, 8));
    struct Case {
        std::string model, body, message;
    };
    const std::vector<Case> cases = {
        {"flux", R"({"model":"flux"})", "missing 'prompt'"},
        {"flux", R"({"model":"flux","prompt":"p","n":2})", "'n' must be 1 \u2014 this engine generates a single image per request"},
        {"flux", R"({"model":"flux","prompt":"p","response_format":"url"})",
         "'response_format' must be 'b64_json' \u2014 this server does not host generated files"},
        {"flux", R"({"model":"flux","prompt":"p","image":")" + png64 + R"(","output_format":"jpeg"})",
         "'output_format' must be 'png' \u2014 this server always returns PNG"},
        {"flux", R"({"model":"flux","prompt":""})", "empty 'prompt'"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit"})", "mode:\"edit\" needs an 'image' to edit"},
        {"krea", R"({"model":"krea","prompt":"p","mode":"edit","image":"%%%"})",
         "instruction editing (mode:\"edit\") requires a FLUX.2 or Riro-Zadu-Edit model"},
        {"riro", R"({"model":"riro","prompt":"p","mode":"edit","image":"%%%"})",
         "instruction editing (mode:\"edit\") requires a FLUX.2 or Riro-Zadu-Edit model"},
        {"riro-edit", R"({"model":"riro-edit","prompt":"p","image":"%%%"})",
         "image-to-image (mode:\"variation\") isn't available for this model \u2014 either its VAE encoder failed to "
         "load, or this backend has no variation path"},
        {"flux", R"({"model":"flux","prompt":"p","mode":""})", "'mode' must be \"edit\" or \"variation\""},
        {"flux", R"({"model":"flux","prompt":"p","ref_images":[]})", "'ref_images' requires mode:\"edit\""},
        {"flux", R"({"model":"flux","prompt":"p","mode":"variation","image":")" + png64 + R"(","ref_images":[]})",
         "'ref_images' requires mode:\"edit\""},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","strength":0})",
         "'strength' must be in (0,1]"},
        {"flux", R"({"model":"flux","prompt":"p","image":")" + png64 + R"(","strength":1.5})",
         "'strength' must be in (0,1]"},
        {"flux", R"({"model":"flux","prompt":"p","image":"abc"})", "invalid base64 in 'image'"},
        {"flux", R"({"model":"flux","prompt":"p","image":"data:image/png;base64,abc"})", "invalid base64 in 'image'"},
        {"flux", R"({"model":"flux","prompt":"p","image":"data:text/plain;base64,)" + png64 + "\"}",
         "'image' is a data URL of something other than an image"},
        {"flux", R"({"model":"flux","prompt":"p","image":"data:image/png,raw"})",
         "'image' is a data URL without base64 data"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":"bm90IGEgcGljdHVyZQ=="})",
         "'image' does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","ref_images":"x"})",
         "invalid 'ref_images' (must be a JSON array of base64 strings)"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","ref_images":[")" + png64 +
                     R"(",3]})",
         "invalid 'ref_images' (must be a JSON array of base64 strings)"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","ref_images":["!!"]})",
         "invalid base64 in 'ref_images'"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","ref_images":["data:audio/wav;base64,AAAA"]})",
         "'ref_images' is a data URL of something other than an image"},
        {"flux", R"({"model":"flux","prompt":"p","mode":"edit","image":")" + png64 + R"(","ref_images":["AAAA"]})",
         "'ref_images' entry 1 does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {"flux", R"({"model":"flux","prompt":"p","cond_gain":10.5})", "'cond_gain' must be in [0,10]"},
        {"flux", R"({"model":"flux","prompt":"p","cond_gain":-1})", "'cond_gain' must be in [0,10]"},
        {"flux", R"({"model":"flux","prompt":"p","cond_weights":[]})",
         "invalid 'cond_weights' (numbers, comma/space separated, or a JSON array)"},
        {"flux", R"({"model":"flux","prompt":"p","cond_weights":[1,2]})",
         "'cond_weights' needs exactly 3 values for this model (got 2)"},
        {"krea", R"({"model":"krea","prompt":"p","cond_weights":"1 2 3"})",
         "'cond_weights' needs exactly 12 values for this model (got 3)"},
        {"riro", R"({"model":"riro","prompt":"p","cond_weights":[1]})",
         "'cond_weights' needs exactly 0 values for this model (got 1)"},
    };
    for (const Case& c : cases) {
        auto r = server->post("/v1/images/generations", c.body);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Error\r\n")) << c.body << "\n" << r.head;
        EXPECT_EQ(messageOf(r), c.message) << c.body;
    }
    for (const auto& [name, script] : scripts) EXPECT_EQ(script.generations, 0) << name;

    // Accepted at the edges; the words of a field inside the prompt are no field.
    fixtures::OutputCapture capture(2);
    ASSERT_EQ(generate("flux", R"(,"cond_gain":10,"cond_weights":"0.5, 1 2")").status, 200);
    EXPECT_NE(capture.finish().find("[image] rebalance: gain=10.00 weights=3\n"), std::string::npos);
    EXPECT_EQ(scripts["flux"].request.condWeights, (std::vector<float>{0.5f, 1.0f, 2.0f}));
    EXPECT_EQ(scripts["flux"].request.condGain, 10.0f);
    ASSERT_EQ(server->post("/v1/images/generations", R"({"model":"flux","prompt":"draw \"ref_images\" here"})").status,
              200);
    EXPECT_EQ(scripts["flux"].prompt, "draw \"ref_images\" here");
    ASSERT_EQ(generate("flux", R"(,"mode":"variation")").status, 200) << "variation without an image is text-to-image";
    ASSERT_EQ(generate("flux", R"(,"n":1,"response_format":"b64_json","output_format":"png")").status, 200)
        << "the values the server honours";
    ASSERT_EQ(generate("flux", R"(,"n":null,"response_format":null)").status, 200);
}

TEST(ImageLoraFields, PathsAndScales) {
    auto parse = [](const std::string& body) { return gen::parseLoraFields(body); };
    auto three = parse(R"({"lora_paths":["/a.safetensors","/b\/c.safetensors","/d.safetensors"],"lora_scales":[0.5,0.8]})");
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->paths, (std::vector<std::string>{"/a.safetensors", "/b/c.safetensors", "/d.safetensors"}));
    EXPECT_EQ(three->scales, (std::vector<float>{0.5f, 0.8f, 1.0f}));
    auto extra = parse(R"({"lora_paths":["/a"],"lora_scales":"0.25 2 3"})");
    EXPECT_EQ(extra->scales, std::vector<float>{0.25f}) << "extra scales are ignored";
    auto one = parse(R"({"lora_path":"/a.safetensors","lora_scale":0.7})");
    EXPECT_EQ(one->scales, std::vector<float>{0.7f});
    auto two = parse(R"({"lora_paths":["/a","/b"],"lora_scale":0.7})");
    EXPECT_EQ(two->scales, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_TRUE(parse(R"({"prompt":"x"})")->paths.empty());
    EXPECT_TRUE(parse(R"({"lora_paths":[]})")->paths.empty());
    EXPECT_EQ(parse(R"({"lora_paths":["1","2","3","4","5","6","7","8","9"]})").error().name, "TooManyLoraPaths");
    EXPECT_EQ(parse(R"({"lora_paths":"/a"})").error().name, "BadLoraPathsJson");
    EXPECT_EQ(parse(R"({"lora_paths":["/a",2]})").error().name, "BadLoraPathsJson");
    EXPECT_EQ(parse(R"({"lora_paths":["/a")").error().name, "BadLoraPathsJson");
    EXPECT_EQ(parse(R"({"lora_path":"/a","lora_scales":"x"})").error().name, "BadLoraScalesJson");
}

TEST_F(ImageJob, LoraSetIsAppliedReusedAndRemoved) {
    fixtures::SafetensorsWriter adapter;
    adapter.addF32("unrelated.weight", {2, 2}, {1, 2, 3, 4});
    const std::string a = (root / "a.safetensors").string(), b = (root / "b.safetensors").string();
    adapter.write(a);
    adapter.write(b);
    const std::string set = R"(,"lora_paths":[")" + a + R"(",")" + b + R"("],"lora_scales":[0.5,0.8])";
    mediatest::ImageScript& s = scripts["flux"];
    fixtures::OutputCapture capture(2);
    ASSERT_EQ(generate("flux", set).status, 200);
    ASSERT_EQ(generate("flux", set).status, 200);
    const std::string log = capture.finish();
    EXPECT_EQ(s.attaches, 1) << "an unchanged set is kept";
    EXPECT_EQ(s.attachedPaths, (std::vector<std::string>{a, b}));
    EXPECT_NE(log.find("[image] lora: matched 4 module-attachment(s) across 2 adapter(s)"), std::string::npos) << log;
    ASSERT_EQ(generate("flux", R"(,"lora_paths":[")" + a + R"(",")" + b + R"("],"lora_scales":[0.5,0.9])").status,
              200);
    EXPECT_EQ(s.attaches, 2) << "one changed scale loads the whole set again";
    const int clears = s.clears;
    ASSERT_EQ(generate("flux", "").status, 200);
    EXPECT_EQ(s.clears, clears + 1) << "a request without LoRA fields removes the set";

    struct Case {
        std::string fields, message;
    };
    const std::vector<Case> cases = {
        {R"(,"lora_paths":["1","2","3","4","5","6","7","8","9"])", "too many 'lora_paths' (max 8)"},
        {R"(,"lora_paths":"x")", "invalid 'lora_paths' (must be a JSON array of strings)"},
        {R"(,"lora_path":")" + a + R"(","lora_scales":"abc")",
         "invalid 'lora_scales' (numbers, comma/space separated, or a JSON array)"},
        {R"(,"lora_path":"relative.safetensors")",
         "'lora_path'/'lora_paths' must be absolute path(s) to .safetensors file(s)"},
    };
    for (const Case& c : cases) {
        auto r = generate("flux", c.fields);
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_EQ(messageOf(r), c.message) << c.fields;
    }
    s.attachmentsPerAdapter = 0;
    auto none = generate("flux", R"(,"lora_path":")" + b + "\"");
    EXPECT_EQ(messageOf(none),
              "LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?");
    const int before = s.generations;
    ASSERT_EQ(generate("flux", "").status, 200);
    EXPECT_EQ(s.generations, before + 1);
}

TEST_F(ImageJob, StreamsProgressThenTheCompleteEventInBothForms) {
    const std::string raw = server->raw("/v1/images/generations",
                                        R"({"model":"flux","prompt":"p","steps":3,"stream":true})");
    const mediatest::Events events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw;
    EXPECT_EQ(events.head, gen_sse::kStreamHead);
    ASSERT_EQ(events.data.size(), 6u) << raw;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(json::parse(events.data[i]),
                  json({{"type", "progress"}, {"stage", "Generating"}, {"step", i + 1}, {"total", 3}}));
    EXPECT_EQ(json::parse(events.data[3]),
              json({{"type", "progress"}, {"stage", "Decoding image"}, {"step", 3}, {"total", 3}}));
    json complete = json::parse(events.data[4]);
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_FALSE(complete.contains("created"));
    auto png = gen::base64DecodeAlloc(complete["data"][0]["b64_json"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(pilReads(*png).starts_with("4x2 RGB 127,127,127 ")) << pilReads(*png);
    // Then the same picture in the event the OpenAI client's stream types name.
    json completed = json::parse(events.data[5]);
    EXPECT_EQ(completed["type"], "image_generation.completed");
    EXPECT_EQ(completed["size"], "4x2");
    EXPECT_EQ(completed["output_format"], "png");
    EXPECT_GT(completed["created_at"].get<std::int64_t>(), 1'600'000'000);
    EXPECT_EQ(completed["b64_json"], complete["data"][0]["b64_json"]);

    auto plain = generate("flux", "");
    ASSERT_EQ(plain.status, 200);
    EXPECT_NE(plain.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    json body = json::parse(plain.body);
    EXPECT_EQ(body["created"], 0);
    EXPECT_EQ(*gen::base64DecodeAlloc(body["data"][0]["b64_json"].get<std::string>()), *png);
}

TEST_F(ImageJob, FailuresAndALeavingClient) {
    mediatest::ImageScript& s = scripts["flux"];
    s.failWith = "MlxError";
    auto plain = generate("flux", "");
    EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 500 Error\r\n"));
    EXPECT_EQ(messageOf(plain), "generation failed");
    const std::string raw = server->raw("/v1/images/generations", R"({"model":"flux","prompt":"p","stream":true})");
    EXPECT_TRUE(raw.ends_with("data: {\"type\":\"error\",\"message\":\"generation failed\"}\n\n")) << raw;

    s.failWith.reset();
    s.waitForCancel = true;
    const int fd = httptest::connectTo(server->port());
    ASSERT_GE(fd, 0);
    httptest::sendAll(fd, httptest::requestText("POST", "/v1/images/generations",
                                                R"({"model":"flux","prompt":"p","stream":true})"));
    ::shutdown(fd, SHUT_WR);
    const std::string left = httptest::readAll(fd);
    ::close(fd);
    EXPECT_TRUE(s.sawCancel.load());
    EXPECT_EQ(left.find("\"complete\""), std::string::npos) << left;
    EXPECT_EQ(left.find("\"error\""), std::string::npos) << left;
}

TEST(ImagePng, ValuesAreTruncatedAndNonFiniteOnesAreZero) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // One row of four pixels; each channel plane holds the same four values.
    const std::vector<float> row{0.999f, 1.0f, nan, -inf};
    const std::vector<float> second{-0.5f, 2.0f, 0.5f, inf};
    std::vector<float> planes;
    for (int c = 0; c < 3; ++c) {
        planes.insert(planes.end(), row.begin(), row.end());
        planes.insert(planes.end(), second.begin(), second.end());
    }
    auto png = gen::toPng(mx::array(planes, {1, 3, 2, 4}));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(pilReads(*png), "4x2 RGB 254,254,254 255,255,255 0,0,0 0,0,0 0,0,0 255,255,255 127,127,127 0,0,0");
    EXPECT_EQ(gen::toPng(mx::array(std::vector<float>(4, 0.0f), {1, 1, 2, 2})).error().name, "NoData");
}

}  // namespace image_request_test
