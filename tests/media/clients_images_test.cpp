// The server binary on the tiny FLUX.2-klein pack, asked through the npm
// OpenAI client: a generation, a variation (its picture as base64 and as a
// data URL), an edit with a reference, a streamed generation ending in the
// event the client's types name, one with an adapter, and the options the
// server cannot honour refused alike on generations, variations and edits.
// PIL reads the PNGs; the server's log tells what it did.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "base/base64.h"
#include "fixtures/flux2_klein_pack.h"
#include "image_support.h"

namespace clients_images_test {

using Json = nlohmann::json;
using mediatest::gradientPng;
using mediatest::pilReads;
using mediatest::pngOf;

// The text must run up to a line break, so a line that merely starts with it fails. Whatever
// precedes it on the line is ignored.
bool logged(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// The server binary on the tiny pack, under a HOME of its own (no content
// classifier there: the gate lets every image through).
class ClientsImages : public ::testing::Test {
protected:
    // Declared ahead of the server so that it outlives it: members are destroyed in reverse order,
    // and the server works inside this directory.
    fixtures::TempDir home;
    // getenv returns null for an unset variable, and a std::string cannot be built from null.
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Neither side is a multiple of 32, so the server has to resolve the size: 300 goes up to 320
    // and 260 up to 288.
    std::string source = gradientPng(300, 260);
    // A pointer, because the server must start in SetUp, once HOME is switched and the pack is on
    // disk.
    std::unique_ptr<clientstest::VantorServer> server;

    void SetUp() override {
        // It comes before HOME is touched or a pack written. TearDown runs even after a skipped
        // SetUp, and there resetting an empty pointer does nothing.
        VANTOR_SKIP_WITHOUT_CLIENTS();
        ::setenv("HOME", home.path().c_str(), 1);
        // The folder has to be complete before the next line starts a server on it.
        fixtures::writeFlux2KleinPack(home / "flux-pack");
        server = std::make_unique<clientstest::VantorServer>(home / "flux-pack");
    }
    void TearDown() override {
        // The server goes first, while HOME still names the test's directory and the directory
        // still exists.
        server.reset();
        ::setenv("HOME", oldHome.c_str(), 1);
    }

    // A generation request of the same prompt, size, seed and steps each time.
    static Json plain() {
        // The fixed seed is what lets two replies be compared byte for byte. A braced list made up
        // of pairs that start with a string becomes a JSON object.
        return {{"model", "flux-pack"}, {"prompt", "a red fox"}, {"size", "300x260"}, {"response_format", "b64_json"},
                {"seed", 7}, {"steps", 2}};
    }
    clientstest::ClientRun runClient(const Json& requests) {
        // The whole batch goes to one client run as a single JSON argument. Results come back in
        // request order, holding "reply", "events" or "error".
        return clientstest::runClient("images_openai.mjs", {server->baseUrl() + "/v1", requests.dump()});
    }
    std::string stoppedLog() {
        // Stopping comes before reading, so the log is taken from a finished run. No request can
        // follow this call.
        server->stop();
        return server->log();
    }
};

TEST_F(ClientsImages, GenerateEditAndStreamThroughTheOpenAiClient) {
    ASSERT_TRUE(server->listening()) << server->log();
    fixtures::writeFile(home / "source.png", source);
    // The sides are swapped against the source, so the two pictures give different log lines.
    fixtures::writeFile(home / "reference.png", gradientPng(260, 300));
    // The checks below rely on this order: 0 is the generation, 1 the edit, 2 the stream. The edit
    // sends no steps, to show the default.
    const Json requests = {
        {{"call", "generate"}, {"body", plain()}},
        {{"call", "edit"},
         {"body", {{"model", "flux-pack"}, {"prompt", "make it blue"}, {"size", "300x260"}}},
         {"files", {(home / "source.png").string(), (home / "reference.png").string()}}},
        {{"call", "stream"}, {"body", {{"model", "flux-pack"}, {"prompt", "a fox"}, {"size", "300x260"}, {"steps", 3}}}},
    };
    const auto run = runClient(requests);
    ASSERT_TRUE(run.ok()) << run.err << run.out << server->log();
    ASSERT_EQ(run.json.size(), 3u) << run.out;
    // Indexing a const Json with an absent key is undefined, so the key is checked before it is
    // read.
    for (int i : {0, 1}) ASSERT_TRUE(run.json[i].contains("reply")) << i << ": " << run.json[i].dump();
    const std::string generated = pngOf(run.json[0]["reply"]);
    EXPECT_EQ(pilReads(generated), "320x288 RGB");
    EXPECT_EQ(pilReads(pngOf(run.json[1]["reply"])), "320x288 RGB");

    const Json& events = run.json[2]["events"];
    // Three steps, one decoding event, the server's own "complete" and the client's
    // "image_generation.completed" make six.
    ASSERT_EQ(events.size(), 6u) << events.dump();
    // Whole objects are compared, so an additional field in a progress event fails too.
    for (int step = 1; step <= 3; ++step)
        EXPECT_EQ(events[step - 1], Json({{"type", "progress"}, {"stage", "Generating"}, {"step", step}, {"total", 3}}));
    // Decoding is no step of its own: it repeats the last count, 3 of 3.
    EXPECT_EQ(events[3], Json({{"type", "progress"}, {"stage", "Decoding image"}, {"step", 3}, {"total", 3}}));
    EXPECT_EQ(events[4]["type"], "complete");
    EXPECT_EQ(pilReads(pngOf(events[4])), "320x288 RGB");
    // The event the client's stream types promise, with the same picture.
    EXPECT_EQ(events[5]["type"], "image_generation.completed");
    // The event reports the resolved size, not the 300x260 asked for.
    EXPECT_EQ(events[5]["size"], "320x288");
    EXPECT_EQ(events[5]["output_format"], "png");
    EXPECT_EQ(events[5]["b64_json"], events[4]["data"][0]["b64_json"]);

    const std::string log = stoppedLog();
    EXPECT_TRUE(logged(log, "[image] requested 300x260 resolved to 320x288 for this backend")) << log;
    // The character count is the prompt's length: "a red fox" is 9, "make it blue" 12 and "a fox"
    // 5.
    EXPECT_TRUE(logged(log, "[image] generating 320x288 steps=2 stream=false: 9 chars")) << log;
    // Base64 writes 4 characters for every 3 bytes, rounded up: 100 bytes give 102 / 3 * 4 = 136.
    EXPECT_TRUE(logged(log, "[image] -> " + std::to_string(generated.size()) + " PNG bytes (" +
                                std::to_string((generated.size() + 2) / 3 * 4) + " b64)"))
        << log;
    // References shrink to multiples of 32 while the output grows to them: 300x260 becomes 288x256
    // here and 320x288 there.
    EXPECT_TRUE(logged(log, "[image] edit: reference 300x260 -> 288x256 (in-context conditioning)")) << log;
    EXPECT_TRUE(logged(log, "[image] edit ref 1: 260x300 -> 256x288")) << log;
    EXPECT_FALSE(logged(log, "[image] edit: target")) << "the requested size is the edit's own target";
    EXPECT_TRUE(logged(log, "[image] generating 320x288 steps=4 stream=false: 12 chars")) << "the edit's defaults";
    EXPECT_TRUE(logged(log, "[image] generating 320x288 steps=3 stream=true: 5 chars")) << log;
}

TEST_F(ClientsImages, VariationAndAdapterThroughTheOpenAiClient) {
    ASSERT_TRUE(server->listening()) << server->log();
    const std::string adapter = (home / "adapter.safetensors").string();
    // The adapter is written after the server has started, so it is found through the path in the
    // request.
    fixtures::writeFlux2KleinLora(adapter);
    Json variation = plain();
    variation["image"] = base::encodeBase64(source);
    variation["strength"] = 0.5;
    // Only the picture's encoding differs between the two variations. Seed, steps and strength
    // stay equal, so the results can be compared exactly.
    Json dataUrl = variation;
    dataUrl["image"] = "data:image/png;base64," + base::encodeBase64(source);
    Json adapted = plain();
    adapted["lora_path"] = adapter;
    const auto run = runClient({{{"call", "generate"}, {"body", variation}},
                                {{"call", "generate"}, {"body", dataUrl}},
                                {{"call", "generate"}, {"body", adapted}}});
    ASSERT_TRUE(run.ok()) << run.err << run.out << server->log();
    ASSERT_EQ(run.json.size(), 3u) << run.out;
    EXPECT_EQ(pngOf(run.json[1]["reply"]), pngOf(run.json[0]["reply"])) << "a data URL is the same picture";
    for (const Json& result : run.json) {
        ASSERT_TRUE(result.contains("reply")) << result.dump();
        EXPECT_EQ(pilReads(pngOf(result["reply"])), "320x288 RGB");
    }

    const std::string log = stoppedLog();
    // The size logged is that of the decoded PNG, not of the base64 text in the request.
    EXPECT_TRUE(logged(log, "[image] img2img: source " + std::to_string(source.size()) + " bytes, strength=0.50"))
        << log;
    // The count follows from the modules in the fixture adapter and in the tiny pack, so a change
    // to either moves it.
    EXPECT_TRUE(logged(log, "[image] lora: matched 14 module-attachment(s) across 1 adapter(s)")) << log;
}

TEST_F(ClientsImages, OptionsTheServerCannotHonourAreRefusedAlikeOnEveryRoute) {
    ASSERT_TRUE(server->listening()) << server->log();
    fixtures::writeFile(home / "source.png", source);
    // The messages are compared whole, dash included, so the server's wording is part of what is
    // tested.
    const std::string many = "'n' must be 1 \u2014 this engine generates a single image per request";
    const std::string url = "'response_format' must be 'b64_json' \u2014 this server does not host generated files";
    const std::string jpeg = "'output_format' must be 'png' \u2014 this server always returns PNG";
    const Json editBody = {{"model", "flux-pack"}, {"prompt", "make it blue"}};
    auto edit = [&](Json fields) {
        Json body = editBody;
        // update replaces a key that is present and adds one that is not. In generate below, "url"
        // thus overwrites the "b64_json" from plain().
        body.update(fields);
        return Json{{"call", "edit"}, {"body", body}, {"files", {(home / "source.png").string()}}};
    };
    auto generate = [&](Json fields) {
        Json body = plain();
        body.update(fields);
        return Json{{"call", "generate"}, {"body", body}};
    };
    // The fourth request carries a picture, which makes it a variation. The last one spells out
    // the accepted values and must succeed.
    const Json requests = {
        generate({{"n", 2}}),
        generate({{"response_format", "url"}}),
        generate({{"output_format", "jpeg"}}),
        generate({{"image", base::encodeBase64(source)}, {"n", 3}}),
        edit({{"n", 2}}),
        edit({{"response_format", "url"}}),
        edit({{"output_format", "webp"}}),
        generate({{"n", 1}, {"response_format", "b64_json"}, {"output_format", "png"}}),
    };
    const auto run = runClient(requests);
    ASSERT_TRUE(run.ok()) << run.err << run.out << server->log();
    ASSERT_EQ(run.json.size(), requests.size()) << run.out;
    // Seven messages for eight requests: the loop ends before the accepted one at index 7.
    const std::string expected[] = {many, url, jpeg, many, many, url, jpeg};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // The dump is cut short because an unexpected success would print a whole picture in
        // base64.
        EXPECT_EQ(run.json[i]["error"]["status"], 400) << i << ": " << run.json[i].dump().substr(0, 300);
        EXPECT_EQ(run.json[i]["error"]["message"], expected[i]) << i;
    }
    EXPECT_EQ(pilReads(pngOf(run.json[7]["reply"])), "320x288 RGB") << "the values the server honours";
}

}  // namespace clients_images_test
