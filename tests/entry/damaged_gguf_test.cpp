// Damaged GGUF files under the models root of the real server binary, loaded
// by id: each is refused with what is wrong with it, or served, and the
// server lives on to answer the next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/damaged_gguf.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "process_support.h"

namespace {

using namespace entry_test;
using json = nlohmann::json;

std::string chatBody(const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"Hello, world! 12"}],"max_tokens":3})";
}

bool answered(const std::string& reply) { return reply.starts_with("HTTP/1.1 "); }

// Serves the models root headless while `check` runs against the port.
Outcome serveRoot(const std::filesystem::path& root, const std::function<void(std::uint16_t)>& check,
                  std::map<std::string, std::string> env = {}) {
    const std::string port = freePort();
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    env["VANTOR_LLAMA_THREADS"] = "1";
    return runVantor({"serve", "--host", "127.0.0.1", "--port", port, "--log-file", "off", "--model-dir",
                      root.string(), "--ctx-size", "256"},
                     std::move(env), WhileServing{number, [&] { check(number); }});
}

json bodyOf(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
}

// Each damaged form is refused with what is wrong with it, in the reply, the
// log and the model list; the server answers for a good model between them,
// and a mended file loads at the next request.
TEST(DamagedGguf, EachFormIsRefusedWithItsReasonAndTheServerServesOn) {
    fixtures::TempDir dir;
    const auto root = dir / "models";
    fixtures::writeTinyLlamaGguf(root / "good" / "model.gguf");
    const std::vector<fixtures::DamagedGguf> forms = fixtures::damagedTinyGgufs();
    for (const auto& form : forms) fixtures::writeFile(root / form.name / "model.gguf", form.bytes);
    auto reasonOf = [&](const fixtures::DamagedGguf& form) {
        return "EngineOpenFailed: " + (root / form.name / "model.gguf").string() + ": " + form.message;
    };

    std::vector<std::string> replies;
    json models;
    std::string mended;
    Outcome run = serveRoot(root, [&](std::uint16_t port) {
        for (const auto& form : forms) {
            replies.push_back(httpPostJson(port, "/v1/chat/completions", chatBody(form.name)));
            replies.push_back(httpPostJson(port, "/v1/chat/completions", chatBody("good")));
        }
        models = bodyOf(httpGet(port, "/v1/models"));
        fixtures::writeTinyLlamaGguf(root / forms[0].name / "model.gguf");
        mended = httpPostJson(port, "/v1/chat/completions", chatBody(forms[0].name));
    });
    ASSERT_TRUE(run.listened) << run.err;
    ASSERT_EQ(replies.size(), 2 * forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const std::string reason = reasonOf(forms[i]);
        EXPECT_THAT(replies[2 * i], ::testing::StartsWith("HTTP/1.1 500")) << forms[i].name;
        EXPECT_EQ(bodyOf(replies[2 * i])["error"]["message"], "Model load failed: " + reason) << forms[i].name;
        EXPECT_THAT(replies[2 * i + 1], ::testing::StartsWith("HTTP/1.1 200")) << forms[i].name;
        EXPECT_THAT(run.err, ::testing::HasSubstr("[llama] refusing the model file: " + reason.substr(18))) << forms[i].name;
        bool listed = false;
        for (const json& model : models["data"]) {
            if (model["id"] != forms[i].name) continue;
            listed = true;
            EXPECT_EQ(model["state"], "error") << forms[i].name;
            EXPECT_EQ(model["error"], reason) << forms[i].name;
        }
        EXPECT_TRUE(listed) << forms[i].name;
    }
    EXPECT_THAT(mended, ::testing::StartsWith("HTTP/1.1 200"));
}

// A keel file whose tensor table points past its data, or that was cut
// after its tensor table, is refused by the keel engine with what is wrong and where: the
// tensor, its bytes and the file's size, in the reply, the model list and
// the log; the server answers on.
TEST(DamagedGguf, AKeelFileIsRefusedNamingTheTensorThatPointsOutsideIt) {
    fixtures::TempDir dir;
    const auto root = dir / "models";
    fixtures::GgufWriter tiny;
    fixtures::setKeelDsv4Metadata(tiny, fixtures::keelTinyDsv4Geometry());
    fixtures::setKeelDsv4Vocab(tiny, fixtures::keelTinyDsv4Geometry().vocab);
    fixtures::addKeelDsv4Tensors(tiny, fixtures::keelTinyDsv4Geometry(), fixtures::KeelData::seeded);
    fixtures::GgufWriter moved = tiny;
    moved.findTensor("blk.3.ffn_down_exps.weight")->offset = std::uint64_t{1} << 40;
    // Cut right after the tensor table: the first tensor's data is gone.
    const std::string cut = tiny.bytes().substr(0, tiny.header().size());
    struct Form {
        std::string name, bytes, reason;
    };
    const std::vector<Form> forms = {
        {"moved", moved.bytes(), "tensor 'blk.3.ffn_down_exps.weight' points outside the file ("},
        {"cut", cut, "tensor '" + tiny.tensors().front().name + "' points outside the file ("},
    };
    for (const Form& form : forms) fixtures::writeFile(root / form.name / "model.gguf", form.bytes);

    std::vector<std::string> replies;
    json models;
    bool healthy = false;
    Outcome run = serveRoot(
        root,
        [&](std::uint16_t port) {
            for (const Form& form : forms) replies.push_back(httpPostJson(port, "/v1/chat/completions", chatBody(form.name)));
            models = bodyOf(httpGet(port, "/v1/models"));
            healthy = httpGet(port, "/health").starts_with("HTTP/1.1 200");
        },
        {{"HOME", dir.path().string()}, {"KEEL_LOCK_FILE", (dir / "keel.lock").string()}});
    ASSERT_TRUE(run.listened) << run.err;
    ASSERT_EQ(replies.size(), forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const std::string path = (root / forms[i].name / "model.gguf").string();
        const std::string reason = "EngineOpenFailed: " + path + ": " + forms[i].reason;
        EXPECT_THAT(replies[i], ::testing::StartsWith("HTTP/1.1 500")) << forms[i].name;
        const json message = bodyOf(replies[i])["error"]["message"];
        EXPECT_THAT(message.is_string() ? message.get<std::string>() : "",
                    ::testing::StartsWith("Model load failed: " + reason))
            << replies[i];
        bool listed = false;
        for (const json& model : models["data"]) {
            if (model["id"] != forms[i].name) continue;
            listed = true;
            EXPECT_EQ(model["state"], "error") << forms[i].name;
            EXPECT_THAT(model["error"].is_string() ? model["error"].get<std::string>() : "",
                        ::testing::StartsWith(reason))
                << forms[i].name;
        }
        EXPECT_TRUE(listed) << forms[i].name;
        EXPECT_THAT(run.err, ::testing::HasSubstr("keel: " + forms[i].reason)) << forms[i].name;
    }
    EXPECT_TRUE(healthy);
}

// A fixed stream of mutated files, each loaded by id with one chat request;
// after each the server must still answer. A server that dies is started
// again, so one run lists every input that ends it.
TEST(DamagedGguf, FuzzedFilesLoadedByIdNeverEndTheServer) {
    constexpr std::uint64_t kSeed = 111;
    constexpr std::uint64_t kInputs = 300;
    fixtures::TempDir dir;
    const auto root = dir / "models";
    fixtures::writeTinyLlamaGguf(root / "good" / "model.gguf");
    std::vector<std::string> descriptions;
    for (std::uint64_t i = 0; i < kInputs; ++i) {
        fixtures::GgufMutation m = fixtures::mutateTinyGguf(kSeed, i);
        fixtures::writeFile(root / ("m" + std::to_string(i)) / "model.gguf", m.bytes);
        descriptions.push_back(std::move(m.description));
    }
    std::vector<std::string> deaths;
    std::map<std::string, int> statuses;  // "HTTP/1.1 200" and the like, counted
    std::uint64_t next = 0;
    bool goodAnswered = false;
    while (next < kInputs) {
        serveRoot(root, [&](std::uint16_t port) {
            for (; next < kInputs; ++next) {
                const std::string reply = httpPostJson(port, "/v1/chat/completions", chatBody("m" + std::to_string(next)));
                if (!answered(reply) || !answered(httpGet(port, "/health"))) {
                    deaths.push_back("input " + std::to_string(next) + ": " + descriptions[next]);
                    ++next;
                    return;
                }
                ++statuses[reply.substr(0, 12)];
            }
            goodAnswered = httpPostJson(port, "/v1/chat/completions", chatBody("good")).starts_with("HTTP/1.1 200");
        });
    }
    EXPECT_THAT(deaths, ::testing::IsEmpty());
    EXPECT_TRUE(goodAnswered);
    // The stream holds files llama.cpp serves and files refused.
    EXPECT_GT(statuses["HTTP/1.1 200"], 30) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses["HTTP/1.1 500"], 30) << ::testing::PrintToString(statuses);
}

}  // namespace
