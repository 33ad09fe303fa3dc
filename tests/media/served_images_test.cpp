// The image backends of this build, each loaded by the server's own loaders
// (Krea and Riro-Zadu at the geometries of their tiny packs) on its tiny
// pack and served over the real scheduler and registry: whole and streamed
// generations at the backend's size, a variation (or its refusal), and the
// request's LoRA set (a kept set needs no file, a changed scale loads
// afresh, scale 0 and no adapter give the same image, and an adapter that
// matches nothing leaves no set behind). Riro-Zadu's edit pack takes edits
// through the edit form, refuses a hostile picture without going down, and
// loads an adapter only to find nothing that takes it.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/switches.h"
#include "entry/serve_modes.h"
#include "fixtures/flux2_klein_pack.h"
#include "fixtures/image_bombs.h"
#include "fixtures/krea_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/riro_zadu_pack.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "image_support.h"
#include "media_server.h"

namespace served_images_test {

using nlohmann::json;
using mediatest::pilReads;

using Writer = void (*)(const std::filesystem::path&);

// One image backend as these tests serve it.
struct Served {
    const char* name;       // the model's folder and id
    const char* modelType;  // the config.json word that picks its row
    Writer writePack, writeLora;
    std::uint32_t attachments;  // module attachments of that adapter
    const char* size;           // what a request of 300x260 is served at
    bool variation;             // whether the backend varies a picture
};

const Served kServed[] = {
    {"flux", "pictrel", [](const auto& folder) { fixtures::writeFlux2KleinPack(folder); },
     [](const auto& file) { fixtures::writeFlux2KleinLora(file); }, 14, "320x288", true},
    {"krea", "krea2", [](const auto& folder) { fixtures::writeKreaPack(folder); },
     [](const auto& file) { fixtures::writeKreaLora(file); }, 56, "304x272", true},
    {"riro", "riro_zadu", [](const auto& folder) { fixtures::writeRiroZaduPack(folder); },
     [](const auto& file) { fixtures::writeFlux2KleinLora(file); }, 0, "304x272", false},
};

// The backends whose transformers take adapters.
const Served kAdapted[] = {kServed[0], kServed[1]};

void PrintTo(const Served& served, std::ostream* out) { *out << served.name; }

base::Switches lowMemoryOff() {
    base::Switches s = base::switches();
    s.lowmem = "0";
    return s;
}

class ServedImages : public ::testing::TestWithParam<Served> {
protected:
    fixtures::TempDir root;
    std::string adapter = (root / "adapter.safetensors").string();
    base::ScopedSwitches switches{lowMemoryOff()};  // the same load on every machine
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        ::setenv("HOME", root.path().c_str(), 1);  // no content classifier here
        const Served& s = GetParam();
        const auto folder = root / "models" / s.name;
        s.writePack(folder);
        fixtures::writeFile(folder / "config.json", std::string(R"({"model_type":")") + s.modelType + "\"}");
        s.writeLora(adapter);
        server = std::make_unique<mediatest::MediaServer>(root / "models", entry::builtMediaLoaders());
    }
    void TearDown() override { server.reset(); }

    // The PNG of the whole answer to a request of the same prompt and seed
    // with more fields, or the error message.
    std::string image(std::string_view size, int steps, const std::string& fields = "") {
        auto r = server->post("/v1/images/generations", body(size, steps, fields));
        const json answer = json::parse(r.body);
        if (r.status != 200) return "error " + std::to_string(r.status) + ": " + answer["error"]["message"].get<std::string>();
        return mediatest::pngOf(answer);
    }
    std::string body(std::string_view size, int steps, const std::string& fields) const {
        return fmt::format(R"({{"model":"{}","prompt":"a lighthouse","size":"{}","steps":{},"seed":3{}}})",
                           GetParam().name, size, steps, fields);
    }
    // The smallest one-step image, with an adapter at a scale.
    std::string withAdapter(const std::string& path, float scale) {
        return image("256x256", 1, fmt::format(R"(,"lora_path":"{}","lora_scale":{})", path, scale));
    }
    const gen::ImageEngine& engine() { return *server->registry().peek(GetParam().name)->media_engines.image; }
};

TEST_P(ServedImages, WholeAndStreamedAnswersCarryTheSamePngAtTheBackendsSize) {
    const std::string whole = image("300x260", 2);
    ASSERT_FALSE(whole.starts_with("error")) << whole;
    EXPECT_EQ(pilReads(whole), std::string(GetParam().size) + " RGB");

    const mediatest::Events events = mediatest::splitEvents(server->raw("/v1/images/generations", body("300x260", 2, R"(,"stream":true)")));
    ASSERT_TRUE(events.complete) << events.head;
    ASSERT_EQ(events.data.size(), 5u);
    EXPECT_EQ(events.data[0], R"({"type":"progress","stage":"Generating","step":1,"total":2})");
    EXPECT_EQ(events.data[1], R"({"type":"progress","stage":"Generating","step":2,"total":2})");
    EXPECT_EQ(events.data[2], R"({"type":"progress","stage":"Decoding image","step":2,"total":2})");
    const json complete = json::parse(events.data[3]);
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_EQ(mediatest::pngOf(complete), whole);
    const json completed = json::parse(events.data[4]);
    EXPECT_EQ(completed["type"], "image_generation.completed");
    EXPECT_EQ(completed["size"], GetParam().size);
    EXPECT_EQ(completed["b64_json"], complete["data"][0]["b64_json"]);
}

TEST_P(ServedImages, AVariationStartsFromItsPicture) {
    // Strength 0.5 of 2 steps: the second step runs from the picture's latents.
    auto variation = [this](std::uint32_t width, std::uint32_t height) {
        const std::string picture = base::encodeBase64(mediatest::gradientPng(width, height));
        return image("300x260", 2, R"(,"image":")" + picture + R"(","strength":0.5)");
    };
    const std::string varied = variation(300, 260);
    if (!GetParam().variation) {
        EXPECT_EQ(varied, "error 400: image-to-image (mode:\"variation\") isn't available for this model \u2014 either "
                          "its VAE encoder failed to load, or this backend has no variation path");
        return;
    }
    ASSERT_FALSE(varied.starts_with("error")) << varied;
    EXPECT_EQ(pilReads(varied), std::string(GetParam().size) + " RGB");
    EXPECT_NE(variation(260, 300), varied) << "another picture gives another image";
}

using ServedAdapters = ServedImages;

TEST_P(ServedAdapters, AKeptSetNeedsNoFileAndAChangedScaleLoadsItAgain) {
    fixtures::OutputCapture capture(2);
    const std::string adapted = withAdapter(adapter, 1.0f);
    const std::string log = capture.finish();
    ASSERT_FALSE(adapted.starts_with("error")) << adapted;
    EXPECT_NE(log.find("[image] lora: matched " + std::to_string(GetParam().attachments) +
                       " module-attachment(s) across 1 adapter(s)\n"),
              std::string::npos)
        << log;

    std::filesystem::remove(adapter);
    EXPECT_EQ(withAdapter(adapter, 1.0f), adapted) << "an unchanged set is kept, its file no longer read";
    EXPECT_EQ(withAdapter(adapter, 0.5f),
              "error 400: 'lora_path'/'lora_paths' must be absolute path(s) to .safetensors file(s)")
        << "one changed scale loads the set again";
    EXPECT_FALSE(engine().loras.has_value());
}

TEST_P(ServedAdapters, ScaleZeroNoFieldsAndNoMatchLeaveTheImageWithoutAdapter) {
    const std::string adapted = withAdapter(adapter, 1.0f);
    ASSERT_FALSE(adapted.starts_with("error")) << adapted;
    const std::string plain = image("256x256", 1);
    ASSERT_FALSE(plain.starts_with("error")) << plain;
    EXPECT_NE(plain, adapted) << "a request without LoRA fields removes the set";
    EXPECT_FALSE(engine().loras.has_value());
    EXPECT_EQ(withAdapter(adapter, 0.0f), plain) << "scale 0 gives the image of no adapter";

    // A module of neither transformer.
    fixtures::SafetensorsWriter other;
    other.addBF16("transformer.encoder.block.0.attn.q.lora_A.weight", {4, 128}, fixtures::seededFloats(1, 4 * 128));
    other.addBF16("transformer.encoder.block.0.attn.q.lora_B.weight", {128, 4}, fixtures::seededFloats(2, 128 * 4));
    const std::string unmatched = (root / "other.safetensors").string();
    other.write(unmatched);
    EXPECT_EQ(withAdapter(unmatched, 1.0f),
              "error 400: LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?");
    EXPECT_FALSE(engine().loras.has_value()) << "no set is kept";
    EXPECT_EQ(engine().loraAttachments, 0u);
}

std::string nameOf(const ::testing::TestParamInfo<Served>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Backends, ServedImages, ::testing::ValuesIn(kServed), nameOf);
INSTANTIATE_TEST_SUITE_P(Backends, ServedAdapters, ::testing::ValuesIn(kAdapted), nameOf);

// Riro-Zadu's packs: "riro" for text-to-image, the edit checkpoint beside it.
class ServedRiroZadu : public ::testing::Test {
protected:
    fixtures::TempDir root;
    std::unique_ptr<mediatest::MediaServer> server;
    const std::string edit = fixtures::kRiroZaduEditFolder;

    void SetUp() override {
        ::setenv("HOME", root.path().c_str(), 1);  // no content classifier here
        fixtures::writeRiroZaduPack(root / "models" / "riro");
        fixtures::writeRiroZaduPack(root / "models" / edit);
        server = std::make_unique<mediatest::MediaServer>(root / "models", entry::builtMediaLoaders());
    }
    void TearDown() override { server.reset(); }

    static std::string messageOf(const httptest::Response& r) {
        return json::parse(r.body)["error"]["message"].get<std::string>();
    }
    httptest::Response editForm(const std::string& model, const std::vector<std::string>& pictures) {
        fixtures::MultipartForm form;
        form.field("model", model).field("prompt", "make the sky red").field("steps", "1");
        for (std::size_t i = 0; i < pictures.size(); ++i) form.file(i ? "image[]" : "image", "p.png", pictures[i]);
        return server->post("/v1/images/edits", form.body(),
                            "Content-Type: " + fixtures::MultipartForm::contentType() + "\r\n");
    }
    httptest::Response generate(const std::string& model, const std::string& fields = "") {
        return server->post("/v1/images/generations",
                            R"({"model":")" + model + R"(","prompt":"a lighthouse","size":"256x256","steps":1)" +
                                fields + "}");
    }
};

TEST_F(ServedRiroZadu, AnEditWithAReferenceThroughTheEditsForm) {
    const std::string source = mediatest::gradientPng(300, 200), reference = mediatest::gradientPng(90, 120);
    const httptest::Response edited = editForm(edit, {source, reference});
    ASSERT_EQ(edited.status, 200) << edited.body;
    // The source's aspect ratio at its own area: 288 × 192, the height raised to the 256 minimum.
    EXPECT_EQ(pilReads(mediatest::pngOf(json::parse(edited.body))), "288x256 RGB");
    const httptest::Response alone = editForm(edit, {source});
    ASSERT_EQ(alone.status, 200) << alone.body;
    EXPECT_NE(json::parse(alone.body)["data"][0]["b64_json"], json::parse(edited.body)["data"][0]["b64_json"])
        << "the reference conditions the edit";

    const httptest::Response refused = editForm("riro", {source});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(messageOf(refused), "instruction editing (mode:\"edit\") requires a FLUX.2 or Riro-Zadu-Edit model");
}

TEST_F(ServedRiroZadu, AHostileEditImageIsRefusedBeforeItsJobAndTheServerStaysUp) {
    // A PNG header declaring 100,000 × 100,000 pixels, with nothing after it:
    // more than the decoder reads a header of, so no picture at all.
    const std::string header = fixtures::headerOnlyPng(100000, 100000);
    fixtures::OutputCapture capture(2);
    const httptest::Response failed =
        generate(edit, R"(,"mode":"edit","image":")" + base::encodeBase64(header) + "\"");
    const std::string log = capture.finish();
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(messageOf(failed),
              "'image' does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)");
    EXPECT_EQ(log.find("[image] generating"), std::string::npos) << log;
    const httptest::Response after = generate(edit);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(pilReads(mediatest::pngOf(json::parse(after.body))), "256x256 RGB");
}

TEST_F(ServedRiroZadu, AnAdapterIsLoadedThenFoundToMatchNothing) {
    const std::string adapter = (root / "adapter.safetensors").string(), broken = (root / "broken.safetensors").string();
    fixtures::writeFlux2KleinLora(adapter);
    fixtures::writeFile(broken, "not a safetensors file");
    const auto withAdapter = [&](const std::string& path) {
        return generate("riro", R"(,"lora_path":")" + path + "\"");
    };
    const httptest::Response unmatched = withAdapter(adapter);
    EXPECT_EQ(unmatched.status, 400);
    EXPECT_EQ(messageOf(unmatched),
              "LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?");
    EXPECT_EQ(messageOf(withAdapter(broken)), "failed to load a LoRA file") << "the file is read";
    EXPECT_FALSE(server->registry().peek("riro")->media_engines.image->loras.has_value());
}

}  // namespace served_images_test
