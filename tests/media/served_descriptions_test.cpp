// The server binary on each tiny media pack it serves, asked what the model
// is: /v1/models and /props give its kind, backend and what a request may ask
// of it (a count's bounds the request reader enforces, a speech engine's
// voices), and so do /api/show and /api/tags, never the numbers of a language model's placeholder shape, and
// the start-up log has no lines of text generation. Unloaded, the model list
// names every media pack of the models root (a video pack this build cannot
// serve included) by its kind and backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "base/base64.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/flux2_klein_pack.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/tts_pack.h"
#include "http/http_test_support.h"
#include "image_support.h"

namespace served_descriptions_test {

using Json = nlohmann::json;

// The keys a language model's entry has and a media model's must not.
const char* const kTextKeys[] = {"vocab_size", "hidden_size", "num_layers", "quantization", "context_length",
                                 "model_max_tokens", "is_moe"};

// The lines a server started on a language model logs and one on a media model must not.
const char* const kTextLines[] = {"PLD speculative decoding", "Reasoning budget", "Context size",
                                  "Hot prefix cache", "[ltx]"};

void writeFlux(const std::filesystem::path& folder) {
    fixtures::writeFlux2KleinPack(folder);
    fixtures::writeFile(folder / "config.json", R"({"model_type":"pictrel"})");
}

struct Pack {
    const char* name;  // the folder, the model's id and the test's suffix
    std::function<void(const std::filesystem::path&)> write;
    const char* architecture, *kind, *backend;
    Json capabilities, inputs;
    const char* route;    // where its requests go
    const char* probe;    // a count of "takes" a request exceeds; none: the voices are probed
    const char* needed;   // the other fields such a request needs
};

const Pack kPacks[] = {
    {"flux", writeFlux, "pictrel", "image", "FLUX.2-klein", {"image"}, {"text", "image"}, "/v1/images/generations",
     "steps", R"("prompt":"a lighthouse")"},
    {"kokoro", [](const auto& folder) { fixtures::writeKokoroPack(folder); }, "kokoro", "speech", "Kokoro", {"audio"},
     {"text"}, "/v1/audio/speech", nullptr, R"("input":"hi")"},
    {"qwen_tts", [](const auto& folder) { fixtures::writeTtsPack(folder); }, "qwen3_tts", "speech", "Qwen3-TTS",
     {"audio"}, {"text", "audio"}, "/v1/audio/speech", nullptr, R"("input":"hi")"},
    {"acestep", [](const auto& folder) { fixtures::writeAceStepModel(folder); }, "acestep", "music", "ACE-Step",
     {"audio", "music"}, {"text"}, "/v1/audio/music-generations", "duration_seconds", R"("prompt":"jazz")"},
    {"hunyuan3d", [](const auto& folder) { fixtures::writeHunyuan3dShapePack(folder); }, "hunyuan3d_2_1", "3d",
     "Hunyuan3D-2.1", {"3d"}, {"image"}, "/v1/3d/generations", "steps", ""},
};

void PrintTo(const Pack& pack, std::ostream* out) { *out << pack.name; }

Json getJson(const clientstest::VantorServer& server, const std::string& path) {
    const Json answer = Json::parse(httptest::call(server.port(), "GET", path).body, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << path;
    return answer;
}

std::string joined(const Json& names) {
    std::string out;
    for (const Json& name : names) out += (out.empty() ? "" : ", ") + name.get<std::string>();
    return out;
}

class ServedDescriptions : public ::testing::TestWithParam<Pack> {
protected:
    fixtures::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

    // The 400 message of a request that breaks what the description says it takes.
    std::string refusalBeyond(const clientstest::VantorServer& server, const Json& takes) {
        const Pack& pack = GetParam();
        std::string body = std::string(R"({"model":")") + pack.name + "\"";
        if (*pack.needed) body += std::string(",") + pack.needed;
        if (pack.kind == std::string("3d"))
            body += R"(,"image":")" + base::encodeBase64(mediatest::gradientPng(40, 30)) + "\"";
        if (pack.probe) body += fmt::format(R"(,"{}":{})", pack.probe, takes[pack.probe]["max"].get<int>() + 1);
        else body += R"(,"voice":"nobody")";
        const auto answer = httptest::call(server.port(), "POST", pack.route, body + "}");
        EXPECT_EQ(answer.status, 400) << answer.body;
        const Json parsed = Json::parse(answer.body, nullptr, false);
        return parsed.contains("error") ? parsed["error"].value("message", std::string()) : answer.body;
    }
};

TEST_P(ServedDescriptions, TheModelListAndPropertiesSayWhatTheMediaModelIs) {
    const Pack& pack = GetParam();
    pack.write(home / pack.name);
    clientstest::VantorServer server(home / pack.name);
    ASSERT_TRUE(server.listening()) << server.log();

    const Json list = getJson(server, "/v1/models");
    ASSERT_EQ(list["data"].size(), 1u) << list.dump();
    const Json& entry = list["data"][0];
    EXPECT_EQ(entry["id"], pack.name);
    EXPECT_EQ(entry["state"], "ready");
    EXPECT_EQ(entry["capabilities"], pack.capabilities);
    EXPECT_EQ(entry["input_modalities"], pack.inputs);
    const Json& meta = entry["meta"];
    EXPECT_EQ(meta["architecture"], pack.architecture);
    EXPECT_EQ(meta["kind"], pack.kind);
    EXPECT_EQ(meta["backend"], pack.backend);
    for (const char* key : kTextKeys) EXPECT_FALSE(meta.contains(key)) << key << " in " << meta.dump();
    const Json& takes = meta["takes"];
    ASSERT_TRUE(takes.is_object()) << meta.dump();

    // What the description says is what the request reader enforces.
    const std::string refusal = refusalBeyond(server, takes);
    if (pack.probe) {
        const Json& bound = takes[pack.probe];
        EXPECT_TRUE(refusal.starts_with(fmt::format("'{}' must be", pack.probe))) << refusal;
        EXPECT_NE(refusal.find(std::to_string(bound["min"].get<int>())), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(std::to_string(bound["max"].get<int>())), std::string::npos) << refusal;
    } else {
        ASSERT_FALSE(takes["voices"].empty()) << takes.dump();
        EXPECT_EQ(refusal, "unknown voice 'nobody'; this model's voices: " + joined(takes["voices"]));
    }

    const Json props = getJson(server, "/props");
    EXPECT_EQ(props["default_generation_settings"]["model"], pack.architecture);
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 0);
    EXPECT_EQ(props["model_info"], (Json{{"kind", pack.kind}, {"backend", pack.backend}, {"takes", takes}}));
    EXPECT_EQ(props["memory"]["max_safe_context"], 0);

    // The ollama dialect says the same.
    const auto shown = httptest::call(server.port(), "POST", "/api/show", Json{{"model", pack.name}}.dump());
    ASSERT_EQ(shown.status, 200) << shown.body;
    const Json show = Json::parse(shown.body);
    EXPECT_EQ(show["capabilities"], pack.capabilities);
    EXPECT_EQ(show["details"]["family"], pack.architecture);
    EXPECT_EQ(show["model_info"],
              (Json{{"general.architecture", pack.architecture}, {"general.basename", pack.name}, {"kind", pack.kind},
                    {"backend", pack.backend}, {"takes", takes}}));
    EXPECT_EQ(getJson(server, "/api/tags")["models"][0]["details"]["family"], pack.architecture);

    const std::string log = server.log();
    for (const char* line : kTextLines) EXPECT_EQ(log.find(line), std::string::npos) << line << " in\n" << log;
}

std::string nameOf(const ::testing::TestParamInfo<Pack>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Packs, ServedDescriptions, ::testing::ValuesIn(kPacks), nameOf);

TEST(ServedCatalogue, UnloadedMediaPacksAreListedByKindAndBackend) {
    fixtures::TempDir home;
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const auto models = home / ".vantor" / "models";
    fixtures::writeKokoroPack(models / "kokoro");
    writeFlux(models / "flux");
    fixtures::writeAudioVideoPack(models / "ltx", true);
    fixtures::writeAceStepModel(models / "acestep");
    clientstest::VantorServer server(clientstest::VantorServer::ModelsRoot{});
    ASSERT_TRUE(server.listening()) << server.log();
    const Json list = getJson(server, "/v1/models");
    ::setenv("HOME", oldHome.c_str(), 1);

    const struct {
        const char *id, *architecture, *kind, *backend;
        Json capabilities;
    } expected[] = {
        {"kokoro", "kokoro", "speech", "Kokoro", {"audio"}},
        {"flux", "pictrel", "image", "FLUX.2-klein", {"image"}},
        {"ltx", "AudioVideo", "video", "LTX", {"video"}},
        {"acestep", "acestep", "music", "ACE-Step", {"audio", "music"}},
    };
    ASSERT_EQ(list["data"].size(), std::size(expected)) << list.dump();
    for (const auto& e : expected) {
        const auto found = std::find_if(list["data"].begin(), list["data"].end(),
                                        [&](const Json& entry) { return entry["id"] == e.id; });
        ASSERT_NE(found, list["data"].end()) << e.id << " in " << list.dump();
        const Json& entry = *found;
        EXPECT_EQ(entry["state"], "unloaded") << e.id;
        EXPECT_EQ(entry["capabilities"], e.capabilities) << e.id;
        const Json& meta = entry["meta"];
        EXPECT_EQ(meta["architecture"], e.architecture);
        EXPECT_EQ(meta["kind"], e.kind);
        EXPECT_EQ(meta["backend"], e.backend);
        EXPECT_FALSE(meta.contains("takes")) << "nothing is loaded: " << meta.dump();
        for (const char* key : kTextKeys) EXPECT_FALSE(meta.contains(key)) << key << " in " << meta.dump();
    }
}

}  // namespace served_descriptions_test
