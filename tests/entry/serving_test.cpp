// The server binary serving tiny models over real sockets: the sampling
// defaults requests get, the context size they get and report, and the
// warm-up of a model at its load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "process_support.h"

namespace serving_test {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace entry_test;

// The JSON body of an HTTP reply (null when there is none).
json bodyOf(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    return json::parse(reply.substr(at + 4), nullptr, false);
}

// Serves `model` with the extra options, runs `check` against the port, and returns the run.
Outcome serve(const std::string& model, std::vector<std::string> extra, const std::function<void(std::uint16_t)>& check,
              std::map<std::string, std::string> env = {}) {
    const std::string port = freePort();
    std::vector<std::string> args{"--serve", "--host", "127.0.0.1", "--port", port, "--log-file", "off"};
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    args.insert(args.end(), extra.begin(), extra.end());
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    return runVantor(args, std::move(env), WhileServing{number, [&] { check(number); }});
}

const std::string kHello = R"({"role":"user","content":"Hello"})";

TEST(Serving, SamplingOptionsAreTheDefaultsOfEveryDialect) {
    fixtures::TempDir dir;
    fixtures::writeTinyLlamaGguf(dir / "tiny.gguf");
    Outcome run = serve((dir / "tiny.gguf").string(), {"--temp", "0.5", "--top-p", "0.7", "--top-k", "7"},
                        [&](std::uint16_t port) {
                            httpPostJson(port, "/v1/chat/completions", R"({"messages":[)" + kHello + R"(],"max_tokens":1})");
                            httpPostJson(port, "/v1/completions", R"({"prompt":"Hello","max_tokens":1})");
                            httpPostJson(port, "/v1/messages", R"({"messages":[)" + kHello + R"(],"max_tokens":1})");
                            // A request's own values win.
                            httpPostJson(port, "/v1/chat/completions",
                                         R"({"messages":[)" + kHello +
                                             R"(],"max_tokens":1,"temperature":0.2,"top_p":0.9,"top_k":3})");
                        });
    ASSERT_TRUE(run.listened) << run.err;
    const std::string defaults = "temp=0.50, top_p=0.70, top_k=7,";
    EXPECT_THAT(run.err, HasSubstr("POST /v1/chat/completions (1 msgs, max_tokens=1, " + defaults));
    EXPECT_THAT(run.err, HasSubstr("POST /v1/completions (max_tokens=1, " + defaults));
    EXPECT_THAT(run.err, HasSubstr("POST /v1/messages (1 msgs, max_tokens=1, " + defaults));
    EXPECT_THAT(run.err, HasSubstr("POST /v1/chat/completions (1 msgs, max_tokens=1, temp=0.20, top_p=0.90, top_k=3,"));

    // Without --temp a request that sets none takes the model's default,
    // which this file lacks: 1, as --help says.
    Outcome plain = serve((dir / "tiny.gguf").string(), {}, [&](std::uint16_t port) {
        httpPostJson(port, "/v1/chat/completions", R"({"messages":[)" + kHello + R"(],"max_tokens":1})");
    });
    ASSERT_TRUE(plain.listened) << plain.err;
    EXPECT_THAT(plain.err, HasSubstr("POST /v1/chat/completions (1 msgs, max_tokens=1, temp=1.00,"));
}

// What /props, /v1/models and a chat request say about the context of one model.
struct ContextReport {
    json props, models;
    std::string chatLog;  // the "ctx=" of the request's budget line
};

ContextReport contextOf(const std::string& model, std::vector<std::string> extra) {
    ContextReport report;
    Outcome run = serve(model, std::move(extra), [&](std::uint16_t port) {
        report.props = bodyOf(httpGet(port, "/props"));
        report.models = bodyOf(httpGet(port, "/v1/models"));
        httpPostJson(port, "/v1/chat/completions", R"({"messages":[)" + kHello + R"(],"max_tokens":1})");
    });
    EXPECT_TRUE(run.listened) << run.err;
    std::smatch found;
    if (std::regex_search(run.err, found, std::regex("max_gen=\\d+, ctx=(\\d+)"))) report.chatLog = found[1];
    return report;
}

TEST(Serving, ContextSizeIsTheOneRequestsGetAndTheEndpointsReport) {
    fixtures::TempDir dir;
    const auto capped = dir / "capped", roomy = dir / "roomy";
    fixtures::writeDenseModel(capped, fixtures::tinyLlamaSpec());  // max_position_embeddings 4096
    fixtures::writeDenseModel(roomy, fixtures::tinyLlamaSpec());
    json config = json::parse(fixtures::readFile(roomy / "config.json"));
    config["max_position_embeddings"] = 1 << 30;
    fixtures::writeFile(roomy / "config.json", config.dump());

    struct Case {
        std::filesystem::path model;
        std::vector<std::string> extra;
        std::optional<std::uint32_t> context;  // none: the automatic size from memory
    };
    const Case cases[] = {
        {capped, {}, 4096u},                 // the automatic size, capped at the model's maximum
        {roomy, {}, std::nullopt},           // the automatic size from memory
        {roomy, {"--ctx-size", "640"}, 640u},
    };
    for (const Case& c : cases) {
        ContextReport report = contextOf(c.model.string(), c.extra);
        const json n_ctx = report.props["default_generation_settings"]["n_ctx"];
        ASSERT_TRUE(n_ctx.is_number_unsigned()) << report.props;
        if (c.context) EXPECT_EQ(n_ctx.get<std::uint32_t>(), *c.context) << c.model;
        else EXPECT_NE(n_ctx.get<std::uint32_t>(), 8192u);
        EXPECT_EQ(report.models["data"][0]["meta"]["context_length"], n_ctx);
        EXPECT_EQ(report.chatLog, std::to_string(n_ctx.get<std::uint32_t>()));
    }
}

TEST(Serving, PromptLongerThanTheContextIsRefused) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "dense", fixtures::tinyLlamaSpec());
    std::string reply;
    Outcome run = serve((dir / "dense").string(), {"--ctx-size", "24"}, [&](std::uint16_t port) {
        reply = httpPostJson(port, "/v1/chat/completions",
                             R"({"messages":[{"role":"user","content":"a b c d e f g h i j k l"}],"max_tokens":1})");
    });
    ASSERT_TRUE(run.listened) << run.err;
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(reply, ::testing::ContainsRegex("Prompt exceeds maximum context length: [0-9]+ tokens requested, 24 available"));
}

// The tiny model's heads hold 16 values, which no quantized KV scheme's
// groups of 64 divide: a request that asks for one is a client error in its
// dialect's shape, and so is a request under the server's --kv-quant of a
// model loaded on demand (text completions take no "kv_quant" of their own);
// the server goes on serving the others.
TEST(Serving, KvQuantizationTheModelCannotTakeIsRefusedWithTheReason) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "models" / "dense", fixtures::tinyLlamaSpec());
    const std::string why = "the model's head size 16 is not a multiple of the group 64";
    auto chat = [](const std::string& extra, const std::string& model = "") {
        return R"({)" + (model.empty() ? "" : R"("model":")" + model + R"(",)") + R"("messages":[)" + kHello +
               R"(],"max_tokens":1)" + extra + "}";
    };
    struct Case {
        std::string target, body;
        int status;
        std::string message;  // of the error; empty for a reply
        bool anthropic = false;
    };
    const std::vector<Case> asked = {
        {"/v1/chat/completions", chat(R"(,"kv_quant":4)"), 400, "kv_quant 4: " + why},
        {"/v1/chat/completions", chat(R"(,"kv_quant":"turbo4","stream":true)"), 400, "kv_quant turbo4: " + why},
        {"/v1/messages", chat(R"(,"kv_quant":"turbo2")"), 400, "kv_quant turbo2: " + why, true},
        {"/v1/responses", R"({"input":"Hello","max_output_tokens":16,"kv_quant":4})", 400, "kv_quant 4: " + why},
        // A dense cache suits any head size, read in place or not.
        {"/v1/chat/completions", chat(R"(,"kv_quant":"off","kv_attn_mode":"fused")"), 200, ""},
    };
    auto check = [](const Case& c, const std::string& reply) {
        EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status))) << c.body << "\n" << reply;
        if (c.message.empty()) return;
        const json body = bodyOf(reply);
        EXPECT_EQ(body["error"]["message"], c.message) << c.body << "\n" << reply;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.body;
        if (c.anthropic) {
            EXPECT_EQ(body["type"], "error") << c.body;
        }
    };
    std::vector<std::string> replies;
    Outcome run = serve((dir / "models" / "dense").string(), {}, [&](std::uint16_t port) {
        for (const Case& c : asked) replies.push_back(httpPostJson(port, c.target, c.body));
    });
    ASSERT_TRUE(run.listened) << run.err;
    ASSERT_EQ(replies.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) check(asked[i], replies[i]);
    EXPECT_THAT(run.err, HasSubstr("POST /v1/chat/completions -> 400 (kv_quant 4: " + why + ")"));

    const std::vector<Case> byDefault = {
        {"/v1/chat/completions", chat("", "dense"), 400,
         "the server's --kv-quant: " + why + R"(; a request may set "kv_quant": "off")"},
        {"/v1/completions", R"({"model":"dense","prompt":"Hello","max_tokens":1})", 400,
         "the server's --kv-quant: " + why + R"(; a request may set "kv_quant": "off")"},
        {"/v1/chat/completions", chat(R"(,"kv_quant":"off")", "dense"), 200, ""},
    };
    replies.clear();
    Outcome headless = serve("", {"--model-dir", (dir / "models").string(), "--kv-quant", "8"}, [&](std::uint16_t port) {
        for (const Case& c : byDefault) replies.push_back(httpPostJson(port, c.target, c.body));
    });
    ASSERT_TRUE(headless.listened) << headless.err;
    ASSERT_EQ(replies.size(), byDefault.size());
    for (std::size_t i = 0; i < byDefault.size(); ++i) check(byDefault[i], replies[i]);
}

// The text of a streamed chat reply: its chunks' deltas in order.
std::string streamedChatText(const std::string& reply) {
    std::string text;
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("data: {")) continue;
        const json chunk = json::parse(line.substr(6), nullptr, false);
        if (chunk.is_discarded() || !chunk["choices"].is_array() || chunk["choices"].empty()) continue;
        const json& delta = chunk["choices"][0]["delta"];
        if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
    }
    return text;
}

// Served over a quantized KV cache (a model of heads of 64), a greedy reply
// is the same text whole and streamed; the affine caches are read in place
// by the decode kernel.
TEST(Serving, QuantizedKvCacheRepliesTheSameTextWholeAndStreamed) {
    fixtures::TempDir dir;
    const std::string model = (dir / "whole").string();
    fixtures::writeDenseModel(model, fixtures::tinyHeadDim64Model());
    const std::string body = R"({"messages":[)" + kHello + R"(],"max_tokens":12,"temperature":0)";
    for (const std::string quant : {"4", "8", "turbo2"}) {
        SCOPED_TRACE("--kv-quant " + quant);
        std::string whole, streamed;
        // Read in place from the first cached token (the affine schemes).
        Outcome run = serve(
            model, {"--kv-quant", quant, "--kv-attn-mode", "fused"},
            [&](std::uint16_t port) {
                whole = httpPostJson(port, "/v1/chat/completions", body + "}");
                streamed = httpPostJson(port, "/v1/chat/completions", body + R"(,"stream":true})");
            },
            {{"VANTOR_KV_ATTN_MIN_TK", "0"}});
        ASSERT_TRUE(run.listened) << run.err;
        ASSERT_THAT(whole, ::testing::StartsWith("HTTP/1.1 200")) << whole;
        ASSERT_THAT(streamed, ::testing::StartsWith("HTTP/1.1 200")) << streamed;
        const json reply = bodyOf(whole);
        EXPECT_GT(reply["usage"]["completion_tokens"].get<int>(), 1) << whole;
        const std::string text = reply["choices"][0]["message"]["content"].get<std::string>();
        EXPECT_EQ(streamedChatText(streamed), text);
        if (quant != "turbo2") {
            EXPECT_THAT(run.err, HasSubstr("[kv-attn] decode kernel engaged: bits=" + quant));
        }
    }
}

TEST(Serving, GgufModelReportsTheGeometryOfItsFile) {
    fixtures::TempDir dir;
    fixtures::TinyLlamaSpec spec;
    spec.hidden = 96;
    spec.heads = 6;
    spec.kvHeads = 3;
    spec.layers = 3;
    spec.contextLength = 2048;
    fixtures::writeTinyLlamaGguf(dir / "tiny.gguf", spec);
    ContextReport report = contextOf((dir / "tiny.gguf").string(), {});
    EXPECT_EQ(report.props["model_info"],
              json::parse(R"({"vocab_size":285,"hidden_size":96,"num_hidden_layers":3,"num_attention_heads":6,
                              "num_key_value_heads":3,"head_dim":16,"quantization_bits":8,
                              "quantization_group_size":64,"max_position_embeddings":2048})"));
    const json meta = report.models["data"][0]["meta"];
    EXPECT_EQ(meta["hidden_size"], 96);
    EXPECT_EQ(meta["num_layers"], 3);
    EXPECT_EQ(meta["quantization"], "8-bit");
    EXPECT_EQ(meta["model_max_tokens"], 2048);
    // llama.cpp sessions hold 8192 tokens unless --ctx-size says otherwise.
    EXPECT_EQ(meta["context_length"], 8192);
    EXPECT_EQ(report.chatLog, "8192");
}

TEST(Serving, ModelsWarmUpAtTheirLoad) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "models" / "dense", fixtures::tinyLlamaSpec());
    const std::string model = (dir / "models" / "dense").string();
    const std::regex warmed("Warmup complete \\(\\d+ ms\\)\\.\n");

    Outcome eager = serve(model, {}, [](std::uint16_t) {});
    EXPECT_TRUE(std::regex_search(eager.err, warmed)) << eager.err;
    EXPECT_LT(eager.err.find("Warmup complete"), eager.err.find("Model ready (loaded on inference thread)."));

    Outcome lazy = serve(model, {"--no-warmup-eager"}, [](std::uint16_t) {});
    EXPECT_TRUE(lazy.listened);
    EXPECT_THAT(lazy.err, Not(HasSubstr("Warmup")));

    // A model loaded on demand always warms up.
    Outcome onDemand = serve("", {"--no-warmup-eager", "--model-dir", (dir / "models").string()}, [&](std::uint16_t port) {
        httpPostJson(port, "/v1/chat/completions", R"({"model":"dense","messages":[)" + kHello + R"(],"max_tokens":1})");
    });
    EXPECT_TRUE(std::regex_search(onDemand.err, warmed)) << onDemand.err;
}

}  // namespace serving_test
