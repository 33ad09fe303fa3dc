// The console page in a real browser: headless Chromium driven through
// puppeteer-core (tests/clients/console_page.mjs), one browser per test.
#include <cctype>
#include <filesystem>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "chat_test_support.h"
#include "clients_support.h"
#include "fixtures/media_packs.h"
#include "fixtures/temp_dir.h"

using nlohmann::json;

namespace console_page_test {

constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

http::ModelSummary mediaModel(const std::string& name, http::MediaKind kind, const std::string& arch) {
    http::ModelSummary m;
    m.name = name;
    m.arch = arch;
    m.archMedia = kind;
    return m;
}

// A route that streams the events given, each as one "data:" frame.
http::Handler streamedEvents(std::vector<std::string> events) {
    return [events](http::RequestContext& ctx) {
        std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        for (const std::string& e : events) bytes += "data: " + e + "\n\n";
        return ctx.conn.streamBytes(bytes);
    };
}

bool browserInstalled() {
    return std::filesystem::exists("/usr/bin/chromium") &&
           std::filesystem::exists(clientstest::kClientsDir / "node_modules" / "puppeteer-core" / "package.json");
}

#define SKIP_WITHOUT_BROWSER()                                                                             \
    do {                                                                                                   \
        if (!browserInstalled()) GTEST_SKIP() << "chromium or puppeteer-core missing: run scripts/setup.sh"; \
    } while (0)

json drive(const std::string& url, const std::string& scenario) {
    auto run = clientstest::runClient("console_page.mjs", {url, scenario}, std::chrono::seconds(90));
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_null()) {
        EXPECT_EQ(run.json["errors"], json::array()) << "script errors on the page";
    }
    return run.json;
}

TEST(ConsolePage, ChatWithTheTinyModelStreamsIsStoredAndMetricsAreLive) {
    SKIP_WITHOUT_BROWSER();
    // Greedy: sampled at the default temperature, the random model draws its
    // end token first about once in a few thousand chats (the prompt names
    // the server's port), and the turn ends with no text to stop.
    clientstest::VantorServer server(fixtures::TinyLlamaSpec{}, {"--metrics", "--temp", "0"});
    ASSERT_TRUE(server.listening()) << server.log();
    json r = drive(server.baseUrl() + "/", "chat");
    ASSERT_TRUE(r.is_object());

    // The streamed text stays after Stop and is stored as the assistant's turn.
    const std::string reply = r["reply"];
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(r["status"], "stopped");
    ASSERT_EQ(r["stored"].size(), 1u);
    const json& stored = r["stored"][0];
    EXPECT_EQ(stored["title"], "hello");
    EXPECT_TRUE(stored["id"].get<std::string>().starts_with("c"));
    ASSERT_EQ(stored["turns"].size(), 2u);
    EXPECT_EQ(stored["turns"][0], (json{{"role", "user"}, {"content", "hello"}}));
    EXPECT_EQ(stored["turns"][1]["role"], "assistant");
    // The page renders the reply as markdown: the random model's control
    // characters (NUL, CR) and markup (backticks, stars, list marks) show
    // differently, its letters as they are.
    auto shown = [](std::string text) {
        std::erase_if(text, [](char c) { return !std::isalpha(static_cast<unsigned char>(c)); });
        return text;
    };
    EXPECT_EQ(shown(stored["turns"][1]["content"]), shown(reply));

    EXPECT_EQ(r["recents"], json::array({"hello"}));
    ASSERT_EQ(r["afterReload"].size(), 2u);
    EXPECT_EQ(r["afterReload"][0], "hello");

    EXPECT_EQ(r["badge"], "\xE2\x97\x8F live");
    EXPECT_FALSE(r["hintShown"].get<bool>());
    EXPECT_TRUE(r["monitorShown"].get<bool>());
    // Once a second: the gaps between polls sit around 1,000 ms.
    std::vector<int> gaps = r["metricsGaps"];
    ASSERT_GE(gaps.size(), 1u);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 700) << r["metricsGaps"];
    EXPECT_LE(gaps[gaps.size() / 2], 1500) << r["metricsGaps"];
}

// A scripted chat model that answers every pass with markup-laden text and
// two generate_image calls, a vision model, a text-only image model list and
// a model whose id is markup; the image route streams a scripted picture.
class ToolServer {
public:
    ToolServer() {
        apitest::Script script;
        const std::string call = R"(<tool_call>{"name":"generate_image","arguments":{"prompt":"a cat"}}</tool_call>)";
        script.vocab = {{1, "Sure **now** <img src=x onerror=\"window.__injected=1\">"}, {2, call}};
        script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(2)};
        server = std::make_unique<apitest::ChatServer>(script, 5'000, [this](http::ServeConfig& cfg) {
            auto& backend = *static_cast<httptest::FakeBackend*>(cfg.backend);
            http::ModelSummary pic;
            pic.name = "pic";
            pic.arch = "krea";
            pic.archMedia = http::MediaKind::image;
            backend.entries["pic"] = pic;
            http::ModelSummary seer = httptest::readyChatModel("seer");
            seer.visionEncoder = true;
            backend.entries["seer"] = seer;
            http::ModelSummary hostile = httptest::readyChatModel("<img src=y onerror=\"window.__injected=2\">");
            hostile.state = http::EntryState::error;
            backend.entries[hostile.name] = hostile;
            cfg.handlers.routes["POST /v1/images/generations"] = [this](http::RequestContext& ctx) {
                ++imageRequests;
                auto sent = ctx.conn.streamBytes(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                    "data: {\"type\":\"progress\",\"stage\":\"denoising\",\"step\":1,\"total\":2}\n\n"
                    "data: {\"type\":\"complete\",\"data\":[{\"b64_json\":\"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAf"
                    "FcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\"}]}\n\n");
                return sent;
            };
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }

    std::atomic<int> imageRequests{0};
    std::unique_ptr<apitest::ChatServer> server;
};

TEST(ConsolePage, OneImagePerTurnAndServerTextStaysText) {
    SKIP_WITHOUT_BROWSER();
    ToolServer tools;
    json r = drive(tools.url(), "tools");
    ASSERT_TRUE(r.is_object());

    // Each pass asks for two images; one is made per user turn (two turns).
    EXPECT_EQ(tools.imageRequests.load(), 2);
    EXPECT_EQ(r["images"], 1);  // after the first turn
    EXPECT_EQ(r["downloads"], json::array({json::array({"download png", "vantor.png"})}));

    // The first pass offers the tool; the second carries both results back.
    const json& bodies = r["chatBodies"];
    ASSERT_GE(bodies.size(), 2u);
    const json& first = bodies[0];
    EXPECT_EQ(first["tools"][0]["function"]["name"], "generate_image");
    EXPECT_EQ(first["stream"], true);
    EXPECT_EQ(first["stream_options"]["include_usage"], true);
    // The default chat model is text-only: the attached picture is not sent.
    EXPECT_EQ(first["messages"].back(), (json{{"role", "user"}, {"content", "draw two cats"}}));
    std::vector<std::string> results;
    for (const json& m : bodies[1]["messages"])
        if (m["role"] == "tool") results.push_back(m["content"]);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].starts_with("Done. The image is already displayed to the user. ")) << results[0];
    EXPECT_EQ(results[1],
              "Refused: already produced one result for this request. Tell the user what you made in one short "
              "sentence and let them ask for the next change.");

    // The vision model gets the picture; the history keeps only a placeholder for it.
    const json& visionUser = r["visionBody"]["messages"].back();
    ASSERT_TRUE(visionUser["content"].is_array()) << visionUser;
    EXPECT_EQ(visionUser["content"][0], (json{{"type", "text"}, {"text", "look"}}));
    EXPECT_TRUE(visionUser["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    ASSERT_EQ(r["stored"].size(), 1u);
    const json& turns = r["stored"][0]["turns"];
    auto looked = std::find_if(turns.begin(), turns.end(), [](const json& t) { return t["content"].is_array(); });
    ASSERT_NE(looked, turns.end());
    EXPECT_EQ((*looked)["content"][1], (json{{"type", "image_omitted"}}));
    EXPECT_TRUE(r["hintShown"].get<bool>());

    // Markup from the model and from the model list shows as characters.
    EXPECT_EQ(r["markupElements"], 0);
    EXPECT_TRUE(r["injected"].is_null());
    EXPECT_NE(r["replyText"].get<std::string>().find("<img src=x onerror="), std::string::npos) << r["replyText"];
    EXPECT_EQ(r["tableImages"], 0);
    const json& cells = r["modelCells"];
    EXPECT_NE(std::find(cells.begin(), cells.end(), "<img src=y onerror=\"window.__injected=2\">"), cells.end()) << cells;
}

// The page decodes its address's key as a browser does, and so does the
// server: a key with '+', '/' and '=' written as encodeURIComponent writes
// it opens the page, and the page's calls carry it.
TEST(ConsolePage, TheKeyInTheAddressGoesWithEveryRequest) {
    SKIP_WITHOUT_BROWSER();
    struct Case {
        std::string key, inAddress;
    };
    for (const Case& c : {Case{"s3cret", "s3cret"}, Case{"a+b/c=", "a%2Bb%2Fc%3D"}}) {
        apitest::Script script;
        metrics::Metrics metrics;
        apitest::ChatServer server(script, 5'000, [&](http::ServeConfig& cfg) {
            cfg.apiKey = c.key;
            cfg.metrics = &metrics;
        });
        json r = drive("http://127.0.0.1:" + std::to_string(server.port()) + "/?api_key=" + c.inAddress, "key");
        ASSERT_TRUE(r.is_object()) << c.key;
        EXPECT_EQ(r["modelCount"], "1 model \xC2\xB7 1 loaded") << c.key;
        std::set<std::string> paths;
        for (const json& a : r["authorizations"]) {
            EXPECT_EQ(a[1], "Bearer " + c.key) << a[0];
            paths.insert(a[0]);
        }
        // The metrics panel's poll carries the key too.
        EXPECT_TRUE(paths.count("/v1/models") && paths.count("/props") && paths.count("/metrics.json"))
            << r["authorizations"];
        // A wrong key, or the key's signs left unencoded ('+' reads as a space), opens nothing.
        for (const std::string wrong : {"s3cre", "a+b/c="})
            EXPECT_THAT(entry_test::httpGet(server.port(), "/?api_key=" + wrong), ::testing::StartsWith("HTTP/1.1 401"))
                << c.key << " " << wrong;
    }
}

// On a phone the sidebar lies over the page: it starts hidden and steps
// aside once a conversation is chosen. On a wide screen it stays.
TEST(ConsolePage, OnAPhoneTheSidebarStartsHiddenAndStepsAsideOnAChoice) {
    SKIP_WITHOUT_BROWSER();
    apitest::ChatServer server(apitest::Script{});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // Looks: on load, after the show button (when shown), after the stored
    // conversation was chosen, after New chat.
    json phone = drive(url, "phone");
    ASSERT_TRUE(phone.is_object());
    EXPECT_EQ(phone["sidebar"], json::array({false, true, false, false})) << phone;
    EXPECT_EQ(phone["showButton"], json::array({true, false, true, true})) << phone;
    EXPECT_EQ(phone["sidebarWidth"], 260) << phone;
    EXPECT_NE(phone["opened"].get<std::string>().find("answer"), std::string::npos) << phone;

    json desktop = drive(url, "desktop");
    ASSERT_TRUE(desktop.is_object());
    EXPECT_EQ(desktop["sidebar"], json::array({true, true, true, true})) << desktop;
    EXPECT_EQ(desktop["showButton"], json::array({false, false, false, false})) << desktop;
    EXPECT_NE(desktop["opened"].get<std::string>().find("answer"), std::string::npos) << desktop;
}

// Replies of many paragraphs: the transcript outgrows its box within a few
// messages. The first paragraph comes a moment before the rest.
TEST(ConsolePage, TheTranscriptFollowsTheNewestMessageUntilTheReaderScrollsUp) {
    SKIP_WITHOUT_BROWSER();
    apitest::Script script;
    script.vocab = {{1, "Answer.\n\n"}, {2, "More text here.\n\n"}};
    script.steps = {apitest::tok(1), apitest::pause(100)};
    for (int i = 0; i < 8; ++i) script.steps.push_back(apitest::tok(2));
    apitest::ChatServer server(script);
    json r = drive("http://127.0.0.1:" + std::to_string(server.port()) + "/", "follow");
    ASSERT_TRUE(r.is_object());

    EXPECT_EQ(r["after12"]["messages"], 24) << r;
    EXPECT_GT(r["after12"]["scrollTop"], 0) << r;
    EXPECT_TRUE(r["after12"]["newestInView"].get<bool>()) << r;
    // Scrolled up while the 13th reply streamed in: the reader stays at the top.
    EXPECT_EQ(r["scrolledUp"]["messages"], 26) << r;
    EXPECT_EQ(r["scrolledUp"]["scrollTop"], 0) << r;
    EXPECT_FALSE(r["scrolledUp"]["newestInView"].get<bool>()) << r;
}

// No chat model: what is typed goes to the chosen media model as its prompt,
// a failed job says why in the transcript, and an attached picture reaches
// the 3D model.
TEST(ConsolePage, WithoutAChatModelMessagesGoToTheMediaModels) {
    SKIP_WITHOUT_BROWSER();
    apitest::ChatServer server(apitest::Script{}, 5'000, [](http::ServeConfig& cfg) {
        auto& backend = *static_cast<httptest::FakeBackend*>(cfg.backend);
        backend.entries.clear();
        backend.defaultName.reset();
        for (const auto& m : {mediaModel("pic", http::MediaKind::image, "krea"),
                              mediaModel("song", http::MediaKind::audio, "acestep"),
                              mediaModel("shape", http::MediaKind::mesh, "hunyuan3d")})
            backend.entries[m.name] = m;
        auto& routes = cfg.handlers.routes;
        routes["POST /v1/images/generations"] =
            streamedEvents({std::string(R"({"type":"complete","data":[{"b64_json":")") + kOnePixelPng + "\"}]}"});
        routes["POST /v1/audio/music-generations"] =
            streamedEvents({R"({"type":"progress","stage":"denoising","step":1,"total":8})",
                            R"({"type":"error","error":{"message":"generation failed"}})"});
        routes["POST /v1/3d/generations"] = streamedEvents({R"({"type":"complete","format":"glb","data":"Z2xURg=="})"});
    });
    json r = drive("http://127.0.0.1:" + std::to_string(server.port()) + "/", "media");
    ASSERT_TRUE(r.is_object());

    EXPECT_EQ(r["button"], "pic");
    EXPECT_EQ(r["images"], 1);
    EXPECT_EQ(r["imageBody"], (json{{"model", "pic"}, {"prompt", "a fox"}, {"stream", true}}));
    EXPECT_EQ(r["musicError"], "generate_music failed: generation failed");
    EXPECT_EQ(r["meshBody"], (json{{"model", "shape"}, {"image", kOnePixelPng}, {"stream", true}}));
    EXPECT_EQ(r["meshLinks"], json::array({"download glb"}));
    // The history keeps each message as the tool call a chat model would have made, with its outcome.
    ASSERT_EQ(r["stored"].size(), 1u);
    const json& turns = r["stored"][0]["turns"];
    ASSERT_EQ(turns.size(), 9u) << turns;
    EXPECT_EQ(turns[4]["tool_calls"][0]["function"]["name"], "generate_music");
    EXPECT_EQ(turns[5]["content"], "Failed: generation failed");
    EXPECT_TRUE(turns[8]["content"].get<std::string>().starts_with("Done. The 3D model")) << turns[8];
}

// The chat model asks for a song twice (every pass of the script calls the
// tool): the job is refused once, then fails while it runs; both reasons
// show in the transcript and go back to the model.
TEST(ConsolePage, AFailedMusicJobShowsItsError) {
    SKIP_WITHOUT_BROWSER();
    apitest::Script script;
    script.vocab = {{1, R"(<tool_call>{"name":"generate_music","arguments":{"prompt":"a tune","lyrics":"la"}}</tool_call>)"}};
    script.steps = {apitest::tok(1)};
    std::atomic<int> asked{0};
    apitest::ChatServer server(script, 5'000, [&](http::ServeConfig& cfg) {
        auto& backend = *static_cast<httptest::FakeBackend*>(cfg.backend);
        backend.entries["song"] = mediaModel("song", http::MediaKind::audio, "acestep");
        auto failing = streamedEvents({R"({"type":"error","error":{"message":"generation failed"}})"});
        cfg.handlers.routes["POST /v1/audio/music-generations"] = [&asked, failing](http::RequestContext& ctx) {
            if (++asked == 1)
                return ctx.conn.streamBytes(
                    "HTTP/1.1 400 Error\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                    R"({"error":{"message":"'duration_seconds' must be in [10,600]"}})");
            return failing(ctx);
        };
    });
    json r = drive("http://127.0.0.1:" + std::to_string(server.port()) + "/", "failed-music");
    ASSERT_TRUE(r.is_object());

    ASSERT_GE(r["shownErrors"].size(), 2u) << r;
    EXPECT_EQ(r["shownErrors"][0], "generate_music failed: 'duration_seconds' must be in [10,600]");
    EXPECT_EQ(r["shownErrors"][1], "generate_music failed: generation failed");
    EXPECT_EQ(r["toolResult"], "Failed: 'duration_seconds' must be in [10,600]");
}

// What the page sends on every pass, counted with the fixture model's own
// tokenizer, on a server with a model of every media kind: at most 2,560
// tokens, so that a 4,096-token model keeps 1,024 for a picture and 512 for
// the conversation and its reply.
TEST(ConsolePage, TheFixedPromptLeavesRoomForAPictureIn4096Tokens) {
    SKIP_WITHOUT_BROWSER();
    fixtures::TempDir models;
    fixtures::writeTinyLlamaGguf(models / "tiny" / "tiny.gguf");
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"flux2-klein", "pictrel"}, {"riro-zadu-edit", "riro_zadu"}, {"kokoro", "kokoro"},
             {"acestep", "acestep"}, {"hunyuan3d", "hunyuan3d_2_1"}})
        fixtures::writeMediaConfigFolder(models / name, type);
    clientstest::VantorServer server(clientstest::VantorServer::ModelsRoot{},
                                     {"--model-dir", models.path().string()});
    ASSERT_TRUE(server.listening()) << server.log();
    json r = drive(server.baseUrl() + "/", "budget");
    ASSERT_TRUE(r.is_object());

    std::vector<std::string> tools;
    for (const json& t : r["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"generate_image", "edit_image", "generate_speech", "generate_music",
                                               "generate_3d"}));
    const std::string sent = r["system"].get<std::string>() + r["tools"].dump();
    auto counted =
        httptest::call(server.port(), "POST", "/tokenize", json{{"model", "tiny"}, {"content", sent}}.dump());
    ASSERT_EQ(counted.status, 200) << counted.body;
    const std::size_t tokens = json::parse(counted.body)["tokens"].size();
    EXPECT_LE(tokens, 2560u) << r["system"].get<std::string>();
}

}  // namespace console_page_test
