// The server over the real scheduler and model registry, serving headless
// from a model root written by the fixtures.
#include <nlohmann/json.hpp>

#include "fixtures/model_folder.h"
#include "fixtures/temp_dir.h"
#include "entry/scheduler_backend.h"
#include "../http/http_test_support.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"

using namespace httptest;
using nlohmann::json;

namespace scheduler_backend_test {

void writeTinyModel(const std::filesystem::path& folder) {
    fixtures::ModelFolderSpec desc;
    desc.config = {{"model_type", "qwen3"},     {"vocab_size", 300},        {"hidden_size", 32},
                   {"num_hidden_layers", 2},    {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                   {"max_position_embeddings", 4096}};
    desc.weights.addF32("model.embed_tokens.weight", {4, 2}, std::vector<float>(8, 0.5f));
    fixtures::writeModelFolder(folder, desc);
}

class HeadlessServer : public ::testing::Test {
protected:
    fixtures::TempDir root;
    std::unique_ptr<model_registry::ModelRegistry> registry;
    std::unique_ptr<scheduler::Scheduler> sched;
    std::unique_ptr<entry::SchedulerBackend> backend;
    std::unique_ptr<TestServer> srv;

    void SetUp() override {
        writeTinyModel(root / "org" / "tiny");
        auto reg = model_registry::ModelRegistry::init(model_discovery::discoverModelsMany({root.path().string()}), 1, 0);
        ASSERT_TRUE(reg.has_value()) << reg.error().name;
        registry = std::move(*reg);
        scheduler::Config config;
        config.registry = registry.get();
        sched = std::make_unique<scheduler::Scheduler>(config);
        backend = std::make_unique<entry::SchedulerBackend>(*sched, *registry, scheduler::LoadOptions{}, 0, 0);
        http::ServeConfig cfg;
        cfg.backend = backend.get();
        srv = std::make_unique<TestServer>(cfg);
        ASSERT_NE(srv->port(), 0);
    }
    void TearDown() override { srv.reset(); }
};

TEST_F(HeadlessServer, ListsDiscoveredModelsInCatalogueForm) {
    Response r = call(srv->port(), "GET", "/v1/models");
    ASSERT_EQ(r.status, 200);
    json data = json::parse(r.body)["data"];
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["id"], "org/tiny");
    EXPECT_EQ(data[0]["loaded"], false);
    EXPECT_EQ(data[0]["state"], "unloaded");
    EXPECT_EQ(data[0]["meta"]["architecture"], "qwen3");
    EXPECT_EQ(data[0]["meta"]["engine"], "mlx");
    EXPECT_EQ(data[0]["meta"]["vocab_size"], 300);
    EXPECT_EQ(data[0]["meta"]["context_length"], 4096);
    EXPECT_EQ(data[0]["capabilities"], json({"chat", "tool_use", "streaming", "json_schema"}));
}

TEST_F(HeadlessServer, NoDefaultModelAnswers) {
    Response chat = call(srv->port(), "POST", "/v1/chat/completions", R"({"messages":[]})");
    EXPECT_EQ(chat.status, 503);
    EXPECT_EQ(json::parse(chat.body)["error"]["type"], "no_model");
    Response props = call(srv->port(), "GET", "/props");
    EXPECT_EQ(props.status, 200);
    EXPECT_EQ(json::parse(props.body)["memory"]["max_safe_context"], 0);
    Response unload = call(srv->port(), "POST", "/v1/unload-model", "{}");
    EXPECT_EQ(unload.status, 503);
    EXPECT_EQ(json::parse(unload.body)["error"]["message"], "No default model configured");
}

TEST_F(HeadlessServer, RescanAddsNewFoldersOnce) {
    EXPECT_EQ(call(srv->port(), "POST", "/v1/models/rescan").body, R"({"added":0})");
    writeTinyModel(root / "second");
    EXPECT_EQ(call(srv->port(), "POST", "/v1/models/rescan").body, R"({"added":1})");
    EXPECT_EQ(call(srv->port(), "POST", "/v1/models/rescan").body, R"({"added":0})");
    EXPECT_EQ(json::parse(call(srv->port(), "GET", "/v1/models").body)["data"].size(), 2u);
}

TEST_F(HeadlessServer, LoadByPathOfAFolderWithoutAModel) {
    fixtures::TempDir empty;
    Response r = call(srv->port(), "POST", "/v1/load-model", json({{"model", empty.path().string()}}).dump());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "No loadable model directory at that path");
    Response unknown = call(srv->port(), "POST", "/v1/unload-model", R"({"model":"ghost"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(json::parse(unknown.body)["error"]["message"], "Unknown model id");
}

}  // namespace scheduler_backend_test
