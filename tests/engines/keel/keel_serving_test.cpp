// The keel engine behind the real scheduler: the tiny DeepSeek-V4 file under
// a model root answers the npm OpenAI client whole and streamed with the
// session's own greedy tokens, refuses foreign ids at submission, keeps
// answering when a second keel model cannot open, and answers one prompt
// without the server. On the GPU backend (lavapipe named) the client gets
// keel's CPU greedy text, and a GPU session extends a held prompt from its
// prefix to the same answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../api/clients_support.h"
#include "../../http/http_test_support.h"
#include "../../keel/keel_test_support.h"
#include "api/chat_completions.h"
#include "api/chat_engine.h"
#include "base/logger.h"
#include "base/switches.h"
#include "base/utf8.h"
#include "engines/keel/arch_keel.h"
#include "engines/keel/keel_backend.h"
#include "engines/keel/keel_one_shot.h"
#include "engines/llama/llama_backend.h"
#include "entry/scheduler_backend.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/keel.h"
#include "keel/keel_session.h"
#include "keel/keel_session_testing.h"
#include "keel/keel_variant.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"

namespace keel_serving_test {

using json = nlohmann::json;

// HOME and the lock file in a folder of the test's own, the tiny file under
// models/ there.
class KeelFiles {
public:
    KeelFiles() {
        std::filesystem::create_directories(root());
        fixtures::writeKeelDsv4(file("tiny"), fixtures::keelTinyDsv4Geometry(), fixtures::KeelData::seeded, true);
    }
    std::filesystem::path root() const { return home_.dir() / "models"; }
    std::filesystem::path file(const std::string& name) const { return root() / (name + ".gguf"); }
    std::filesystem::path home() const { return home_.dir().path(); }

private:
    keel_test::ScopedKeelHome home_;
    base::ScopedSwitches switches_{base::readSwitches(std::getenv)};  // the lock file of this home
};

// The greedy text of a conversation on an open engine, as keel_token_text spells each token.
std::string greedyText(const arch::keel::KeelEngine& engine, const std::vector<std::uint32_t>& prompt, int steps) {
    keel_session* s = nullptr;
    EXPECT_EQ(keel_session_create(&s, engine.handle(), 2048), 0);
    std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    const keel_tokens tokens{ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
    char error[256] = {};
    EXPECT_EQ(keel_session_sync(s, &tokens, error, sizeof error), 0) << error;
    std::string text;
    for (int i = 0; i < steps; ++i) {
        const std::int32_t next = keel_session_argmax(s);
        if (next == engine.eosToken()) break;
        text += engine.tokenText(static_cast<std::uint32_t>(next));
        EXPECT_EQ(keel_session_eval(s, next, error, sizeof error), 0) << error;
    }
    keel_session_free(s);
    return text;
}

class KeelServing : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = (files_.home() / "log.txt").string();
        ASSERT_TRUE(base::logging::openFile(logPath_).has_value());
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 2, 0));
        {
            std::lock_guard lock(registry_->mutex);
            for (const char* name : {"tiny", "other"})
                ASSERT_TRUE(registry_->registerStubWithArch(name, files_.file(name).string(), std::nullopt, "gguf"));
        }
        scheduler::Config config;
        config.registry = registry_.get();
        config.ctxSize = 2048;
        backend_ = std::make_shared<engines::keel::KeelBackend>(engines::keel::KeelSettings{false, false, false});
        config.engines = {backend_};
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}).has_value());
        auto entry = scheduler_->ensureLoaded("tiny");
        ASSERT_TRUE(entry.has_value()) << entry.error().describe();
        entry_ = *entry;

        fake_.entries["tiny"] = httptest::readyChatModel("tiny");
        fake_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &fake_;
        api::installChatHandlers(cfg.handlers, [this](http::RequestContext&) {
            return api::schedulerEngine(*scheduler_, *entry_, 2048);
        });
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    void TearDown() override {
        server_.reset();
        if (entry_) scheduler::Scheduler::release(*registry_, entry_);
        scheduler_.reset();
        base::logging::closeFile();
    }
    const arch::keel::KeelEngine& engine() const {
        return *scheduler::recordOf<engines::keel::KeelRecord>(*entry_)->engine;
    }
    std::string log() const { return fixtures::readFile(logPath_); }

    KeelFiles files_;
    std::string logPath_;
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::shared_ptr<engines::keel::KeelBackend> backend_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
    httptest::FakeBackend fake_;
    std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(KeelServing, TheOpenAiClientGetsTheSessionsGreedyTokensWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const std::vector<chat::Message> messages{{.role = "user", .content = "Hello there"}};
    auto prompt = entry_->codec->encodeConversation(messages, false, {1, false});
    ASSERT_TRUE(prompt && prompt->has_value());
    // Replies carry the tokens' bytes through the server's one lossy UTF-8 rule.
    const std::string want = base::lossyUtf8(greedyText(engine(), **prompt, 8));
    ASSERT_FALSE(want.empty());

    const json body = {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "Hello there"}}}},
                       {"temperature", 0}, {"max_tokens", 8}};
    const json requests = {{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}};
    auto run = clientstest::runClient("openai_chat.mjs",
                                      {"http://127.0.0.1:" + std::to_string(server_->port()) + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.json[0]["reply"]["choices"][0]["message"]["content"], want);
    std::string streamed;
    for (const json& chunk : run.json[1]["chunks"])
        if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content") &&
            chunk["choices"][0]["delta"]["content"].is_string())
            streamed += chunk["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_EQ(streamed, want);
    const std::string lines = log();
    EXPECT_NE(lines.find("[gguf] engine: keel (arch=deepseek4, keel-lora=true)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[keel] engine ready (EOS=" + std::to_string(engine().eosToken()) +
                         ", has_mtp=false, draft_tokens=0)"),
              std::string::npos)
        << lines;
}

TEST_F(KeelServing, TheCodecTokenizesWithTheEngineAndSpellsIdsBack) {
    const std::string text = "Hello there";
    auto ids = entry_->codec->encode(text, true);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, engine().tokenizeText(text));
    EXPECT_EQ(entry_->codec->decode(*ids), text);
    EXPECT_TRUE(entry_->codec->encode("", true)->empty());
    // A second system message is a turn of its own, not merged into the first.
    const std::vector<chat::Message> twice{{.role = "system", .content = "a"}, {.role = "system", .content = "b"}};
    keel_tokens want{};
    keel_chat_begin(engine().handle(), &want);
    keel_chat_append_message(engine().handle(), &want, "system", "a");
    keel_chat_append_message(engine().handle(), &want, "system", "b");
    keel_chat_append_assistant_prefix(engine().handle(), &want, 0);
    auto got = entry_->codec->encodeConversation(twice, false, {2, false});
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, std::vector<std::uint32_t>(want.items, want.items + want.length));
    keel_tokens_free(&want);
}

// A prompt one short of the context: its first token is evaluated at the
// last position, the second can be handed out but no longer evaluated.
TEST_F(KeelServing, AStreamAtTheContextsEdgeEndsWithContextFullAfterTheLastPosition) {
    const std::vector<chat::Message> messages{{.role = "user", .content = "Hello there"}};
    const std::vector<std::uint32_t> prompt = **entry_->codec->encodeConversation(messages, false, {1, false});
    const std::uint32_t saved = entry_->config->ctx_size_override;
    entry_->config->ctx_size_override = static_cast<std::uint32_t>(prompt.size()) + 1;
    scheduler::StreamRequest request;
    request.promptTokens = prompt;
    request.contextTokens = prompt;
    request.maxTokens = 5;
    auto stream = backend_->startStream(*entry_, request);
    entry_->config->ctx_size_override = saved;
    ASSERT_TRUE(stream.has_value()) << stream.error().describe();
    while (true) {
        auto step = (*stream)->next();
        ASSERT_TRUE(step.has_value()) << step.error().describe();
        if (!*step || (*stream)->ended()) break;
    }
    EXPECT_EQ((*stream)->generatedTokens().size(), 2u);
    EXPECT_EQ((*stream)->slotError(), "ContextFull");
}

TEST_F(KeelServing, ASubmissionWithAForeignIdFailsAndASecondKeelModelCannotOpenBesideTheFirst) {
    const std::vector<std::uint32_t> foreign{40, engine().vocabSize()};
    scheduler::SubmitRequest request;
    request.entry = entry_;
    request.promptTokens = foreign;
    request.maxTokens = 1;
    auto slot = scheduler_->submit(request);
    ASSERT_FALSE(slot.has_value());
    EXPECT_EQ(slot.error().name, "InvalidTokenId");

    fixtures::writeKeelDsv4(files_.file("other"), fixtures::keelTinyDsv4Geometry(), fixtures::KeelData::seeded, true);
    auto other = scheduler_->ensureLoaded("other");
    EXPECT_FALSE(other.has_value());
    EXPECT_NE(log().find("[keel] keel_engine_open rc=1 model=" + files_.file("other").string()), std::string::npos);
    auto r = httptest::call(server_->port(), "POST", "/v1/chat/completions",
                            R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0,"max_tokens":2})");
    EXPECT_EQ(r.status, 200) << r.body;
}

// The real server's model backend over the keel engine: the open model is
// listed loaded with the file's own shape and its mapped bytes, /props
// gives the same shape, and a second keel model is refused, in the reply
// and the list, naming the model that is open.
TEST(KeelListing, AnOpenModelShowsItsOwnShapeAndASecondIsRefusedNamingIt) {
    KeelFiles files;
    fixtures::writeKeelDsv4(files.file("other"), fixtures::keelTinyDsv4Geometry(), fixtures::KeelData::seeded, true);
    auto registry = std::move(*model_registry::ModelRegistry::init(std::nullopt, 2, 0));
    {
        std::lock_guard lock(registry->mutex);
        for (const char* name : {"tiny", "other"})
            ASSERT_TRUE(registry->registerStubWithArch(name, files.file(name).string(), std::nullopt, "gguf"));
    }
    scheduler::Config config;
    config.registry = registry.get();
    config.ctxSize = 2048;
    config.engines = {std::make_shared<engines::keel::KeelBackend>(engines::keel::KeelSettings{false, false, false})};
    scheduler::Scheduler scheduler(config);
    entry::SchedulerBackend backend(scheduler, *registry, scheduler::LoadOptions{}, 0, 2048);
    http::ServeConfig cfg;
    cfg.backend = &backend;
    httptest::TestServer server(cfg);
    ASSERT_NE(server.port(), 0);

    auto lease = backend.ensureLoaded("tiny");
    ASSERT_TRUE(lease.has_value()) << lease.error().describe();
    backend.release(*lease);
    // The first model loaded is the default one /props describes.
    const auto props = httptest::call(server.port(), "GET", "/props");
    ASSERT_EQ(props.status, 200) << props.body;
    const json info = json::parse(props.body)["model_info"];
    const fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
    EXPECT_EQ(info["num_hidden_layers"], g.layers);
    EXPECT_EQ(info["hidden_size"], g.embd);
    EXPECT_EQ(info["num_attention_heads"], g.heads);
    EXPECT_EQ(info["head_dim"], g.headDim);
    EXPECT_EQ(info["vocab_size"], fixtures::keelDsv4VocabSize());

    const auto refused = httptest::call(server.port(), "POST", "/v1/chat/completions",
                                        R"({"model":"other","messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const std::string reason = "EngineOpenFailed: " + files.file("other").string() +
                               ": another keel model is already open in this process (" + files.file("tiny").string() +
                               "); keel serves one model at a time";
    EXPECT_EQ(json::parse(refused.body)["error"]["message"], "Model load failed: " + reason);

    const json models = json::parse(httptest::call(server.port(), "GET", "/v1/models").body);
    std::map<std::string, json> byId;
    for (const json& model : models["data"]) byId[model["id"]] = model;
    ASSERT_TRUE(byId.contains("tiny") && byId.contains("other")) << models.dump();
    EXPECT_EQ(byId["tiny"]["loaded"], true);
    EXPECT_EQ(byId["tiny"]["state"], "ready");
    EXPECT_EQ(byId["tiny"]["bytes_resident"], std::filesystem::file_size(files.file("tiny")));
    EXPECT_EQ(byId["tiny"]["meta"]["engine"], "keel");
    EXPECT_EQ(byId["tiny"]["meta"]["num_layers"], g.layers);
    EXPECT_EQ(byId["tiny"]["meta"]["hidden_size"], g.embd);
    EXPECT_EQ(byId["tiny"]["meta"]["is_moe"], true);
    EXPECT_EQ(byId["other"]["state"], "error");
    EXPECT_EQ(byId["other"]["error"], reason);
}

// The GGUF rule lives in the engine order alone: with keel before llama.cpp,
// as the program lists them, a keel file goes to keel and llama.cpp never
// opens it; a keel file keel cannot open fails its load with keel's line.
TEST(KeelRouting, AKeelFileGoesToKeelAheadOfLlamaCpp) {
    KeelFiles files;
    fixtures::GgufWriter w;
    w.set("general.architecture", fixtures::GgufValue::str("deepseek4"));
    w.set("deepseek4.attention.output_lora_rank", fixtures::GgufValue::u32(64));
    w.write(files.file("ds4"));
    const std::string logPath = (files.home() / "log.txt").string();
    ASSERT_TRUE(base::logging::openFile(logPath).has_value());
    auto registry = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
    {
        std::lock_guard lock(registry->mutex);
        for (const char* name : {"ds4", "tiny"})
            ASSERT_TRUE(registry->registerStubWithArch(name, files.file(name).string(), std::nullopt, "gguf"));
    }
    scheduler::Config config;
    config.registry = registry.get();
    config.ctxSize = 2048;
    config.engines = {std::make_shared<engines::keel::KeelBackend>(engines::keel::KeelSettings{false, false, false}),
                      std::make_shared<engines::llama::LlamaBackend>(engines::llama::LlamaSettings{4, 0, 0, 1})};
    auto scheduler = std::make_unique<scheduler::Scheduler>(config);
    ASSERT_TRUE(scheduler->start({}).has_value());
    EXPECT_EQ(scheduler->ensureLoaded("ds4").error().name, "LoadFailed");
    EXPECT_EQ(registry->peek("ds4")->state, model_registry::State::error);
    EXPECT_EQ(scheduler->ensureLoaded("ds4").error().name, "LoadFailed");
    auto tiny = scheduler->ensureLoaded("tiny");
    ASSERT_TRUE(tiny.has_value()) << tiny.error().describe();
    EXPECT_EQ((*tiny)->engine->facts().name, "keel");
    scheduler::Scheduler::release(*registry, *tiny);
    scheduler.reset();
    base::logging::closeFile();
    const std::string lines = fixtures::readFile(logPath);
    EXPECT_NE(lines.find("[gguf] engine: keel (arch=deepseek4, keel-lora=true)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[keel] keel_engine_open rc=1 model=" + files.file("ds4").string()), std::string::npos) << lines;
    EXPECT_EQ(lines.find("[llama]"), std::string::npos) << lines;
}

TEST(KeelOneShot, PrintsTheGreedyTextAndTheGeneratedCount) {
    KeelFiles files;
    const std::string logPath = (files.home() / "log.txt").string();
    ASSERT_TRUE(base::logging::openFile(logPath).has_value());
    testing::internal::CaptureStdout();
    auto rc = engines::keel::runOneShot(files.file("tiny").string(), {false, false, false}, "Hello there", 5, 0.0f, 2048);
    const std::string out = testing::internal::GetCapturedStdout();
    base::logging::closeFile();
    ASSERT_TRUE(rc.has_value()) << rc.error().describe();
    EXPECT_EQ(*rc, 0);
    const std::string lines = fixtures::readFile(logPath);
    EXPECT_NE(lines.find("[keel] generated 5 tokens (max=5)"), std::string::npos) << lines;
    // The same prompt on a fresh engine, token by token.
    auto engine = arch::keel::KeelEngine::open(files.file("tiny").string(), {});
    ASSERT_TRUE(engine.has_value());
    keel_tokens encoded{};
    keel_encode_chat_prompt((*engine)->handle(), nullptr, "Hello there", 0, &encoded);
    const std::vector<std::uint32_t> prompt(encoded.items, encoded.items + encoded.length);
    keel_tokens_free(&encoded);
    EXPECT_EQ(out, "\n" + greedyText(**engine, prompt, 5) + "\n");
}

// The staging runs once per process: ctest gives this test a process of its
// own, so the first open below is the process's first staging.
TEST(KeelOpen, NoHomeFailsTheStagingAndTheNextOpenStagesUnderTheMd5sumDigest) {
    KeelFiles files;
    ::unsetenv("HOME");
    const std::string logPath = (files.home() / "log.txt").string();
    ASSERT_TRUE(base::logging::openFile(logPath).has_value());
    auto refused = arch::keel::KeelEngine::open(files.file("tiny").string(), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "KernelExtractionFailed");
    ::setenv("HOME", files.home().c_str(), 1);
    auto opened = arch::keel::KeelEngine::open(files.file("tiny").string(), {});
    base::logging::closeFile();
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    const std::string lines = fixtures::readFile(logPath);
    EXPECT_NE(lines.find("[keel] HOME not set; cannot stage Metal kernels"), std::string::npos) << lines;

    // md5sum over every variable name and text in table order names the folder.
    std::string pairs;
    for (const keel_kernel_source& k : keel_kernel_sources) pairs += std::string(k.variable) + k.text;
    const std::filesystem::path pairsFile = files.home() / "pairs";
    std::ofstream(pairsFile, std::ios::binary) << pairs;
    FILE* pipe = ::popen(("md5sum " + pairsFile.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[33] = {};
    ASSERT_EQ(std::fread(digest, 1, 32, pipe), 32u);
    ::pclose(pipe);
    const std::filesystem::path folder = files.home() / ".vantor/keel-metal" / digest;
    std::size_t staged = 0;
    for (const keel_kernel_source& k : keel_kernel_sources) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / k.file_name).c_str(), &st), 0) << k.file_name;
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(std::getenv(k.variable), (folder / k.file_name).string());
        ++staged;
    }
    EXPECT_EQ(staged, 19u);
    EXPECT_NE(lines.find("[keel] staged 19 Metal kernel sources at " + folder.string()), std::string::npos) << lines;
}

// The served model on the GPU backend (KEEL_GPU_DEVICE names lavapipe), on
// the k64 file's Q4_K copy, and keel's CPU greedy reference for its
// prompts, taken before the served engine opens (the lock allows one).
class KeelServingOnGpu : public KeelServing {
protected:
    // A user text of two sentences: with the chat markers a prompt of 50
    // tokens (the vocabulary is byte-level), one single-pass prefill (the
    // session's cap is 2,048). A GPU prefill pass costs lavapipe seconds
    // whatever its length (about 10 s with the machine loaded), so the
    // prompt is short.
    static std::string longText() {
        std::string text;
        for (int i = 0; i < 2; ++i) text += "The river bends " + std::to_string(i) + " times. ";
        return text;
    }
    // Greedy steps of each reply: the third step of these prompts is a near
    // tie (its top two 0.04 apart), so the replies stop before it.
    static constexpr int kSteps = 2;
    // The greatest difference the GPU's logits keep from the CPU's on this
    // file (part of the batch rounding; measured well below it): a greedy
    // step counts only when its top two are further apart.
    static constexpr float kBound = 0.1f;

    // A conversation's tokens and keel's CPU greedy reply to it: its text,
    // its tokens and the smallest top-two gap of its steps.
    struct Greedy {
        std::vector<std::int32_t> prompt;
        std::string text;
        std::vector<std::int32_t> reply;
        float gap = 0;
    };

    KeelServingOnGpu() {
        fixtures::writeKeelDsv4(files_.file("tiny"), fixtures::keelTinyDsv4K64Geometry(true), fixtures::KeelData::seeded,
                                true);
        keel_engine_options o{};
        const std::string path = files_.file("tiny").string();
        o.model_path = path.c_str();
        o.backend = KEEL_BACKEND_CPU;
        keel_engine* cpu = nullptr;
        if (keel_engine_open(&cpu, &o) != 0) return;
        first_ = greedyOf(cpu, {{"user", longText()}});
        // The first reply and a short second turn: the first prompt and a few tokens more.
        std::string reply;
        for (std::int32_t t : first_.reply) {
            std::size_t n = 0;
            char* bytes = keel_token_text(cpu, t, &n);
            reply.append(bytes, n);
            std::free(bytes);
        }
        turns_ = {{"user", longText()}, {"assistant", base::lossyUtf8(reply)}, {"user", "Why?"}};
        second_ = greedyOf(cpu, turns_);
        keel_engine_close(cpu);
    }

    static Greedy greedyOf(keel_engine* engine, const std::vector<std::pair<std::string, std::string>>& turns) {
        Greedy g;
        keel_tokens prompt{};
        keel_chat_begin(engine, &prompt);
        for (const auto& [role, content] : turns) keel_chat_append_message(engine, &prompt, role.c_str(), content.c_str());
        keel_chat_append_assistant_prefix(engine, &prompt, 0);
        g.prompt.assign(prompt.items, prompt.items + prompt.length);
        keel_session* s = nullptr;
        char error[256] = {};
        if (keel_session_create(&s, engine, 2048) == 0 && keel_session_sync(s, &prompt, error, sizeof error) == 0) {
            g.gap = INFINITY;
            for (int i = 0; i < kSteps; ++i) {
                std::vector<float> logits(s->logits, s->logits + keel_active_variant.n_vocab);
                std::partial_sort(logits.begin(), logits.begin() + 2, logits.end(), std::greater<>());
                g.gap = std::min(g.gap, logits[0] - logits[1]);
                const std::int32_t next = keel_session_argmax(s);
                if (next == keel_token_eos(engine)) break;
                std::size_t n = 0;
                char* bytes = keel_token_text(engine, next, &n);
                g.text.append(bytes, n);
                std::free(bytes);
                g.reply.push_back(next);
                if (keel_session_eval(s, next, error, sizeof error) != 0) break;
            }
        }
        g.text = base::lossyUtf8(g.text);
        keel_session_free(s);
        keel_tokens_free(&prompt);
        return g;
    }

    static json messagesOf(const std::vector<std::pair<std::string, std::string>>& turns) {
        json messages = json::array();
        for (const auto& [role, content] : turns) messages.push_back({{"role", role}, {"content", content}});
        return messages;
    }
    static std::string streamedText(const json& chunks) {
        std::string text;
        for (const json& chunk : chunks)
            if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content") &&
                chunk["choices"][0]["delta"]["content"].is_string())
                text += chunk["choices"][0]["delta"]["content"].get<std::string>();
        return text;
    }

    base::ScopedSwitches gpu_{[] {
        base::Switches s = base::readSwitches(std::getenv);
        s.keel_gpu_device = "llvmpipe";
        return s;
    }()};
    Greedy first_, second_;
    std::vector<std::pair<std::string, std::string>> turns_;
};

TEST_F(KeelServingOnGpu, TheOpenAiClientGetsTheCpuBackendsGreedyTextAndAnExtendedPromptResumes) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    ASSERT_EQ(arch::keel::keelBackendKind(), KEEL_BACKEND_METAL);
    ASSERT_FALSE(first_.text.empty());
    ASSERT_FALSE(second_.text.empty());
    // Every counted step's top two further apart than the GPU can drift.
    ASSERT_GT(first_.gap, kBound);
    ASSERT_GT(second_.gap, kBound);
    const std::vector<chat::Message> messages{{.role = "user", .content = longText()}};
    const std::vector<std::uint32_t> served = **entry_->codec->encodeConversation(messages, false, {1, false});
    ASSERT_EQ(std::vector<std::int32_t>(served.begin(), served.end()), first_.prompt);
    ASSERT_GT(second_.prompt.size(), first_.prompt.size());
    ASSERT_TRUE(std::equal(first_.prompt.begin(), first_.prompt.end(), second_.prompt.begin()));

    const json body = {{"model", "tiny"}, {"messages", messagesOf({{"user", longText()}})}, {"temperature", 0},
                       {"max_tokens", kSteps}};
    const json next = {{"model", "tiny"}, {"messages", messagesOf(turns_)}, {"temperature", 0}, {"max_tokens", kSteps}};
    const json requests = {{{"call", "create"}, {"body", body}},
                           {{"call", "stream"}, {"body", body}},
                           {{"call", "create"}, {"body", next}}};
    auto run = clientstest::runClient("openai_chat.mjs",
                                      {"http://127.0.0.1:" + std::to_string(server_->port()) + "/v1", requests.dump()},
                                      std::chrono::seconds(180));
    ASSERT_TRUE(run.ok()) << run.err << log();
    EXPECT_EQ(run.json[0]["reply"]["choices"][0]["message"]["content"], first_.text);
    EXPECT_EQ(streamedText(run.json[1]["chunks"]), first_.text);
    EXPECT_EQ(run.json[2]["reply"]["choices"][0]["message"]["content"], second_.text);

    // A GPU session holding the first prompt takes the second from its held
    // prefix (the first chunk it reports starts there) and answers the same.
    struct Reports {
        std::vector<std::string> lines;
        static int note(void* user, const char* label, std::uint64_t done, std::uint64_t total) {
            static_cast<Reports*>(user)->lines.push_back(std::string(label) + " " + std::to_string(done) + "/" +
                                                         std::to_string(total));
            return 0;
        }
    } reports;
    keel_session* s = nullptr;
    ASSERT_EQ(keel_session_create(&s, engine().handle(), 2048), 0);
    char error[256] = {};
    keel_tokens first{}, second{};
    for (std::int32_t t : first_.prompt) keel_tokens_push(&first, t);
    for (std::int32_t t : second_.prompt) keel_tokens_push(&second, t);
    EXPECT_EQ(keel_session_sync(s, &first, error, sizeof error), 0) << error;
    keel_session_install_hooks(s, {.progress = Reports::note, .progress_user = &reports});
    EXPECT_EQ(keel_session_sync(s, &second, error, sizeof error), 0) << error;
    ASSERT_FALSE(reports.lines.empty());
    EXPECT_EQ(reports.lines.front(), "prefill_chunk " + std::to_string(first.length) + "/" + std::to_string(second.length));
    const keel_tokens* held = keel_session_tokens(s);
    EXPECT_EQ(std::vector<std::int32_t>(held->items, held->items + held->length), second_.prompt);
    std::vector<std::int32_t> reply;
    for (int i = 0; i < static_cast<int>(second_.reply.size()); ++i) {
        reply.push_back(keel_session_argmax(s));
        ASSERT_EQ(keel_session_eval(s, reply.back(), error, sizeof error), 0) << error;
    }
    EXPECT_EQ(reply, second_.reply);
    keel_tokens_free(&first);
    keel_tokens_free(&second);
    keel_session_free(s);
}

}  // namespace keel_serving_test
