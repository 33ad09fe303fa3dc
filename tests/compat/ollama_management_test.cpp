// The Ollama management endpoints on an in-memory registry: the model lists,
// show, version, the refused authoring paths, and pulls from a hub stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../http/http_test_support.h"
#include "compat/ollama_handlers.h"
#include "compat/ollama_json.h"
#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"
#include "ndjson.h"

namespace ollama_management_test {

using nlohmann::json;

// Sets only what is known before a model is prepared; the chat template and context length stay at
// their defaults, which show must cope with.
http::ModelSummary unpreparedModel(const std::string& name, const std::string& arch) {
    http::ModelSummary m;
    m.name = name;
    m.path = "/models/" + name;
    m.arch = arch;
    return m;
}

// A registry of a ready chat model, an unprepared one and a "bert" one, served with --ctx-size 8192.
class Management : public ::testing::Test {
protected:
    // The server gets a pointer to backend_, not a copy, so a test can change the registry between
    // two calls and the next request sees it.
    void SetUp() override {
        backend_.entries["org/qwen3"] = httptest::readyChatModel("org/qwen3");
        backend_.entries["mlx-community/Qwen3-8B-4bit"] = unpreparedModel("mlx-community/Qwen3-8B-4bit", "qwen3");
        backend_.entries["bert-x"] = unpreparedModel("bert-x", "bert");
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        cfg.defaults.ctxSize = 8192;
        compat::installOllamaHandlers(cfg.handlers, "1.2.3");
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    httptest::Response call(std::string_view method, std::string_view path, std::string_view body = {}) {
        return httptest::call(server_->port(), method, path, body);
    }
    // Parses the body without a look at the status, so an error reply comes back as an object with
    // an "error" member.
    json show(const json& request) { return json::parse(call("POST", "/api/show", request.dump()).body); }

    httptest::FakeBackend backend_;
    // Declared after backend_ and so destroyed before it, since the server works on that registry.
    std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(Management, TagsListEveryModelAndPsTheReadyOnes) {
    const json tags = json::parse(call("GET", "/api/tags").body);
    ASSERT_EQ(tags["models"].size(), 3u) << tags;
    for (const json& model : tags["models"]) {
        const std::string name = model["name"];
        ASSERT_TRUE(name.ends_with(":latest")) << name;
        // The 7 is the length of ":latest"; the digest is that of the bare registry name.
        EXPECT_EQ(model["digest"], ollama::sha256Hex(name.substr(0, name.size() - 7)));
        EXPECT_FALSE(model.contains("expires_at"));
    }
    // Index 1 counts on the list being in name order: bert-x, then mlx-community/Qwen3-8B-4bit,
    // then org/qwen3.
    EXPECT_EQ(tags["models"][1]["details"]["quantization_level"], "4bit");

    const json ps = json::parse(call("GET", "/api/ps").body);
    ASSERT_EQ(ps["models"].size(), 1u) << ps;
    EXPECT_EQ(ps["models"][0]["name"], "org/qwen3:latest");
    // The two sizes are different numbers, so a swap of size and size_vram would show.
    EXPECT_EQ(ps["models"][0]["size_vram"], 1234);
    EXPECT_EQ(ps["models"][0]["size"], 5678);
}

TEST_F(Management, ShowResolvesTheNameAndDescribesTheModel) {
    // "Qwen3" matches the whole last part of org/qwen3, which wins over the partial match in
    // Qwen3-8B-4bit.
    const json chat = show({{"name", "Qwen3"}});
    // The key of the context length begins with the architecture, and its value is the 8192 from
    // the server's configuration.
    EXPECT_EQ(chat["model_info"], json({{"general.architecture", "qwen3"},
                                        {"general.basename", "org/qwen3"},
                                        {"qwen3.context_length", 8192}}));
    EXPECT_EQ(chat["capabilities"], json({"completion", "tools", "thinking"}));
    EXPECT_EQ(chat["template"], httptest::readyChatModel("x").chatTemplate.value());

    const json bare = show({{"model", "mlx-community/Qwen3-8B-4bit:latest"}});
    EXPECT_EQ(bare["template"], "");
    // Just architecture and basename: an unprepared model has no context length to report. Without
    // a template there is no "thinking" among the capabilities either.
    EXPECT_EQ(bare["model_info"].size(), 2u) << bare;
    EXPECT_EQ(bare["capabilities"], json({"completion", "tools"}));
    EXPECT_EQ(show({{"model", "bert-x"}})["capabilities"], json({"embedding"}));

    struct Refusal {
        json request;
        int status;
        const char* body;
    };
    // A model member of the wrong type is refused even though a usable name stands beside it. With
    // several models registered, an unknown name is a 404.
    const Refusal refusals[] = {
        {{{"model", 5}, {"name", "org/qwen3"}}, 400, R"({"error":"model is required"})"},
        {json::array(), 400, R"({"error":"model is required"})"},
        {{{"name", "gemma"}}, 404, R"({"error":"model not found"})"},
    };
    for (const Refusal& r : refusals) {
        auto answer = call("POST", "/api/show", r.request.dump());
        EXPECT_EQ(answer.status, r.status) << r.request;
        EXPECT_EQ(answer.body, r.body);
    }
}

// The ids a chat request takes: "vantor" for the default model, and on a
// server holding one model any id at all.
TEST_F(Management, ShowTakesEveryIdChatTakes) {
    // Setting a default makes "vantor" resolve but does not let other unknown ids through: "gemma"
    // is still not found while three models are registered.
    backend_.defaultName = "org/qwen3";
    EXPECT_EQ(show({{"model", "vantor"}})["model_info"]["general.basename"], "org/qwen3");
    EXPECT_EQ(call("POST", "/api/show", json{{"model", "gemma"}}.dump()).status, 404);

    // Safe to change here, as the earlier calls have returned. With one model left, every id in
    // the loop leads to it, "gemma" included.
    backend_.entries.erase("bert-x");
    backend_.entries.erase("mlx-community/Qwen3-8B-4bit");
    for (const char* id : {"gemma", "vantor", "org/qwen3"}) {
        auto answer = call("POST", "/api/show", json{{"model", id}}.dump());
        EXPECT_EQ(answer.status, 200) << id;
        EXPECT_EQ(json::parse(answer.body)["model_info"]["general.basename"], "org/qwen3") << id;
    }
}

TEST_F(Management, VersionAndRefusedPaths) {
    auto get = call("GET", "/api/version");
    EXPECT_EQ(get.body, R"({"version":"1.2.3"})");
    // Sent as raw text so that the complete answer can be examined: a HEAD reply has the length of
    // the GET body, 19 bytes for {"version":"1.2.3"}, and must end at the blank line after the
    // headers.
    const std::string head = httptest::roundTrip(server_->port(), httptest::requestText("HEAD", "/api/version"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 19\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    // The refusal does not depend on POST: DELETE and GET get the same 501 and the same text. Some
    // paths go on after the endpoint's name, as the blob path does with its digest.
    for (auto [method, path] : {std::pair{"DELETE", "/api/delete"}, {"POST", "/api/blobs/sha256-0"},
                                {"POST", "/api/copyright"}, {"GET", "/api/create"}, {"POST", "/api/push"}}) {
        auto refused = call(method, path, "{}");
        EXPECT_EQ(refused.status, 501) << path;
        EXPECT_EQ(refused.body,
                  R"({"error":"this Ollama endpoint is not supported by vantor; manage models via /v1/load-model, /api/pull, or the Tolvane app"})");
    }
    // An unknown path must not get the 501 text, which is kept for known Ollama endpoints.
    EXPECT_NE(call("GET", "/api/other").status, 501);
}

// Pulls into a temporary home from a hub stand-in serving org/repo.
class Pull : public Management {
protected:
    // The repository is written before the hub serves it, and HOME and HF_ENDPOINT are set before
    // the base class starts the server whose pulls depend on them. The variables belong to the
    // whole process, so each Pull test sets them anew.
    void SetUp() override {
        fixtures::writeTinyModelHubRepo(hubRoot_.path(), "org/repo");
        hub_ = std::make_unique<fixtures::HubServer>(hubRoot_.path());
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("HF_ENDPOINT", hub_->endpoint().c_str(), 1);
        Management::SetUp();
    }
    // The status goes out through the parameter because a pull can fail after a 200 has been sent;
    // callers need both it and the lines.
    std::vector<json> pull(const json& request, int& status) {
        auto answer = call("POST", "/api/pull", request.dump());
        status = answer.status;
        return compattest::ndjsonLines(answer.body);
    }

    fixtures::TempDir home_, hubRoot_;
    // Declared after the folders, so the hub is gone before the folder it serves is removed.
    std::unique_ptr<fixtures::HubServer> hub_;
};

TEST_F(Pull, UnsafeOrUnknownNamesFetchNothing) {
    for (const char* name : {"org/..", "../x", "org//repo", "gemma4:7b", ""}) {
        auto answer = call("POST", "/api/pull", json({{"model", name}}).dump());
        // The empty name counts as missing and gives 400; the others are names that cannot be
        // pulled and give 404.
        EXPECT_EQ(answer.status, *name ? 404 : 400) << name;
    }
    // No request reached the hub, so the names were refused before any download was tried.
    EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(Pull, FailedDownloadEndsWithTheErrorLine) {
    // The hub breaks off the file after 1000 bytes, which fixes the size of the partial checked
    // below.
    hub_->dropFileAfter("org/repo", fixtures::kTinyRepoBigFile, 1000);
    int status = 0;
    const auto lines = pull({{"name", "org/repo"}}, status);
    // The reply had already begun when the transfer broke, so the status stays 200 and the failure
    // is told in the lines.
    EXPECT_EQ(status, 200);
    // At least the manifest line, the status line with the error and the final error line;
    // progress lines may stand between them.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), json({{"status", "pulling manifest for org/repo"}}));
    // The reply names the file, passes on what curl said of the broken
    // transfer (its words and status depend on how the connection ended) and
    // says the partial is kept; each pull keeps 1000 more bytes of the file.
    const std::string head = std::string("download failed for ") + fixtures::kTinyRepoBigFile + ": ";
    const std::string tail = " (partial kept \u2014 rerun to resume)";
    const auto isFailure = [&](const std::string& text) {
        return text.starts_with(head) && text.ends_with(tail) && text.find("(curl status ") != std::string::npos;
    };
    const std::string streamed = lines[lines.size() - 2]["status"];
    // The 7 is the length of "error: "; behind it must stand the full failure text. The last line
    // is cut the same way after the 13 characters of "pull failed: ".
    EXPECT_TRUE(streamed.starts_with("error: ") && isFailure(streamed.substr(7))) << streamed;
    ASSERT_TRUE(lines.back().contains("error")) << lines.back();
    const std::string last = lines.back()["error"];
    EXPECT_TRUE(last.starts_with("pull failed: ") && isFailure(last.substr(13))) << last;
    const auto partial = home_ / ".vantor/models/org/repo" / (std::string(fixtures::kTinyRepoBigFile) + ".partial");
    EXPECT_EQ(std::filesystem::file_size(partial), 1000u);

    // Quiet, the same failure is one error reply.
    auto quiet = call("POST", "/api/pull", json({{"model", "org/repo"}, {"stream", false}}).dump());
    // Nothing has been sent before the failure here, so the status itself can say 500.
    EXPECT_EQ(quiet.status, 500);
    const std::string quietError = json::parse(quiet.body)["error"];
    EXPECT_TRUE(quietError.starts_with("pull failed: ") && isFailure(quietError.substr(13))) << quietError;
    // The second pull went on from the kept 1000 bytes and got 1000 more before the hub broke off
    // again; starting over would have left 1000.
    EXPECT_EQ(std::filesystem::file_size(partial), 2000u);
}

// A repository the hub does not have: the error says so, and nothing about resuming.
TEST_F(Pull, MissingRepositoryIsNamedAsSuch) {
    int status = 0;
    const auto lines = pull({{"model", "org/missing"}}, status);
    // The repository is looked up after the reply has begun, so even a missing one comes with a
    // 200 and an error line.
    EXPECT_EQ(status, 200);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json({{"error", "pull failed: could not list org/missing: HTTP 404: no such repository "
                                            "(check the name); the hub said: Repository not found"}}));
}

TEST_F(Pull, PresentModelAnswersSuccessAlone) {
    const auto folder = home_ / ".vantor/models/org/here";
    std::filesystem::create_directories(folder);
    // One model file in the folder under the temporary home is enough for the model to count as
    // present.
    fixtures::writeFile(folder / "m.gguf", "GGUF");
    int status = 0;
    const auto lines = pull({{"model", "org/here"}, {"stream", "no"}}, status);
    EXPECT_EQ(status, 200);
    // The whole list is compared, so there must be no manifest or progress line before the
    // success.
    EXPECT_EQ(lines, std::vector<json>{json({{"status", "success"}})});
    // The local folder alone decided; the hub was not asked whether the repository exists.
    EXPECT_TRUE(hub_->requests().empty());
}

}  // namespace ollama_management_test
