// The server binary on the tiny DeepSeek-V4 and GLM files vantor-fixture
// writes: each started with --model <file> --serve on a port of its own and
// asked for a greedy chat completion whole and streamed. The DeepSeek-V4
// file is served by keel at the shape its metadata declares; keel runs GLM
// on a GPU graph only, so on this CPU the GLM file goes to llama.cpp. A
// file with one tensor of the wrong shape is refused at load naming it. The
// memory /props reports is the backend's: the CPU's here (lavapipe is the
// only device) unless KEEL_GPU_DEVICE names it. With --engine keel and
// lavapipe named, the GLM file at the GPU kernels' widths is served on
// keel's GLM graph with the greedy text of its token-by-token forward;
// without a GPU that run fails with keel's line. The 128-expert streaming
// file served with its experts streamed under an evicting budget gives the
// resident GPU run's and the CPU backend's greedy text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../api/clients_support.h"
#include "../../entry/process_support.h"
#include "base/switches.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engines/keel/arch_keel.h"
#include "fixtures/child_process.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "llama_shim/llama_shim.h"

namespace keel_served_files_test {

using Json = nlohmann::json;

const std::string kFixtureBinary = VANTOR_BINARY_DIR "/tests/fixtures/vantor-fixture";

// The body of an HTTP reply.
std::string bodyOf(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The content of a streamed reply's deltas, in order, and whether it ended with [DONE].
struct Streamed {
    std::string text;
    bool done = false;
};

Streamed streamedOf(const std::string& body) {
    Streamed out;
    for (std::size_t pos = 0; (pos = body.find("data: ", pos)) != std::string::npos;) {
        const std::size_t end = body.find("\n\n", pos);
        const std::string data = body.substr(pos + 6, end - pos - 6);
        pos = end;
        if (data == "[DONE]") {
            out.done = true;
            break;
        }
        const Json chunk = Json::parse(data);
        if (!chunk["choices"].empty() && chunk["choices"][0]["delta"]["content"].is_string())
            out.text += chunk["choices"][0]["delta"]["content"].get<std::string>();
    }
    return out;
}

// HOME and the keel lock file in a folder of the test's own: the servers
// stage keel's kernel sources there.
class ServedKeelFiles : public ::testing::Test {
protected:
    fixtures::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("KEEL_LOCK_FILE", (home / "keel.lock").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", oldHome.c_str(), 1);
        ::unsetenv("KEEL_LOCK_FILE");
    }    // The vantor-fixture file of `kind` written at `path`, or the tool's
    // complaint.
    static ::testing::AssertionResult writeFixture(const char* kind, const std::filesystem::path& path) {
        const fixtures::ProcessOutcome written = fixtures::runProcess(kFixtureBinary, {kind, path.string()}, {});
        if (written.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << kind << ": " << written.err;
    }
};

TEST_F(ServedKeelFiles, TheProgramServesBothTinyFilesWithTheSameGreedyTextWholeAndStreamed) {
    const struct {
        const char* kind;
        const char* engineLine;
    } cases[] = {
        {"keel-dsv4", "[gguf] engine: keel (arch=deepseek4"},
        {"keel-glm", "(llama.cpp engine, GGUF backend)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::filesystem::path file = home / (std::string(c.kind) + ".gguf");
        ASSERT_TRUE(writeFixture(c.kind, file));

        clientstest::VantorServer server(file);
        ASSERT_TRUE(server.listening()) << server.log();
        Json request = {{"messages", {{{"role", "user"}, {"content", "Hello there"}}}},
                        {"temperature", 0},
                        {"max_tokens", 8}};
        const std::string whole = entry_test::httpPostJson(server.port(), "/v1/chat/completions", request.dump());
        ASSERT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 400) << "\n" << server.log();
        const Json reply = Json::parse(bodyOf(whole));
        const std::string text = reply["choices"][0]["message"]["content"];
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(reply["usage"]["completion_tokens"], 8);

        request["stream"] = true;
        const std::string stream = entry_test::httpPostJson(server.port(), "/v1/chat/completions", request.dump());
        ASSERT_EQ(stream.rfind("HTTP/1.1 200", 0), 0u) << stream.substr(0, 400) << "\n" << server.log();
        const Streamed streamed = streamedOf(bodyOf(stream));
        EXPECT_TRUE(streamed.done);
        EXPECT_EQ(streamed.text, text);
        EXPECT_NE(server.log().find(c.engineLine), std::string::npos) << server.log();
    }
}

// keel's estimate of a session of `context` tokens on `backend`, with the
// file's shape installed by a CPU open of it.
std::uint64_t contextEstimate(const std::filesystem::path& file, std::uint32_t backend, int context) {
    keel_engine_options o{};
    const std::string path = file.string();
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_CPU;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0) return 0;
    const std::uint64_t bytes = keel_context_memory_estimate(backend, context).total;
    keel_engine_close(engine);
    return bytes;
}

TEST_F(ServedKeelFiles, PropsReportTheMemoryOfTheBackendTheEngineChose) {
    const std::filesystem::path file = home / "keel-dsv4-k64.gguf";
    ASSERT_TRUE(writeFixture("keel-dsv4-k64", file));
    const struct {
        const char* device;  // KEEL_GPU_DEVICE, or null
        std::uint32_t backend;
        bool gpu_lines;
    } cases[] = {{nullptr, KEEL_BACKEND_CPU, false}, {"llvmpipe", KEEL_BACKEND_METAL, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device ? c.device : "unset");
        if (c.device) ::setenv("KEEL_GPU_DEVICE", c.device, 1);
        clientstest::VantorServer server(file);
        ::unsetenv("KEEL_GPU_DEVICE");
        ASSERT_TRUE(server.listening()) << server.log();
        const std::string reply = entry_test::httpGet(server.port(), "/props");
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 400) << "\n" << server.log();
        const Json props = Json::parse(bodyOf(reply));
        const std::string log = server.log();
        server.stop();  // the engine's lock
        const int context = props["default_generation_settings"]["n_ctx"];
        const std::uint64_t estimate = contextEstimate(file, c.backend, context);
        ASSERT_NE(estimate, 0u);
        EXPECT_NE(estimate, contextEstimate(file, c.backend == KEEL_BACKEND_CPU ? KEEL_BACKEND_METAL : KEEL_BACKEND_CPU, context));
        EXPECT_EQ(props["memory"]["active_bytes"].get<std::uint64_t>(), std::filesystem::file_size(file) + estimate);
        EXPECT_EQ(log.find("keel: Metal device llvmpipe") != std::string::npos, c.gpu_lines) << log;
    }
}

TEST_F(ServedKeelFiles, AFileWithOneTensorOfTheWrongShapeIsRefusedAtLoadNamingItAndBothShapes) {
    const fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
    fixtures::GgufWriter w;
    fixtures::setKeelDsv4Metadata(w, g);
    fixtures::setKeelDsv4Vocab(w);
    fixtures::addKeelDsv4Tensors(w, g, fixtures::KeelData::seeded);
    fixtures::GgufTensor* t = w.findTensor("blk.4.attn_kv.weight");
    t->dims[1] = 256;
    t->hole = true;  // the data no longer fits the info
    const std::filesystem::path file = home / "wrong_shape.gguf";
    w.write(file);

    const entry_test::Outcome run =
        entry_test::runVantor({"--model", file.string(), "--prompt", "hi", "--log-file", "off"},
                              {{"HOME", home.path().string()}, {"KEEL_LOCK_FILE", (home / "keel.lock").string()}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("keel: tensor blk.4.attn_kv.weight has shape [256, 256]; the layer takes [256, 512]\n"),
              std::string::npos)
        << run.err;
}

// A user turn as the engine's chat template lays it out, up to the
// assistant's prefix.
std::vector<std::int32_t> userTurn(keel_engine* engine, const std::string& user) {
    keel_tokens prompt{};
    keel_chat_begin(engine, &prompt);
    keel_chat_append_message(engine, &prompt, "user", user.c_str());
    keel_chat_append_assistant_prefix(engine, &prompt, 0);
    std::vector<std::int32_t> ids(prompt.items, prompt.items + prompt.length);
    keel_tokens_free(&prompt);
    return ids;
}

// `token` as the engine spells it, appended to `text`.
void appendTokenText(keel_engine* engine, std::int32_t token, std::string& text) {
    std::size_t length = 0;
    char* piece = keel_token_text(engine, token, &length);
    text.append(piece, length);
    std::free(piece);
}

// keel's greedy reply to a prompt through the GLM graph's one-token
// forward on the GPU, token by token, and for each step the logits it
// chose from. The engine is opened here and closed again before the
// server starts (the lock admits one).
struct GlmGreedy {
    std::vector<std::int32_t> prompt;
    std::vector<std::int32_t> reply;
    std::vector<std::vector<float>> logits;  // before each reply token
    std::string text;
};

GlmGreedy glmGreedy(const std::filesystem::path& file, const std::string& user, int steps) {
    GlmGreedy out;
    keel_engine_options o{};
    const std::string path = file.string();
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    keel_engine* engine = nullptr;
    if (!keel_stage_kernel_sources() || keel_engine_open(&engine, &o) != 0) {
        ADD_FAILURE() << "the GLM file did not open on the GPU";
        return out;
    }
    out.prompt = userTurn(engine, user);
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph g{};
    const std::uint32_t last = v.n_layer - v.n_nextn_layer - 1;
    EXPECT_TRUE(keel_gpu_glm_graph_alloc_slice(&g, engine, &engine->weights, 64, false, false, 0, 0, last, true, true));
    std::vector<float> logits(v.n_vocab);
    std::uint32_t pos = 0;
    bool ok = true;
    for (std::int32_t t : out.prompt)
        ok = ok && keel_gpu_glm_forward_token(&g, engine, &engine->weights, t, nullptr, pos++, nullptr, logits.data(), false);
    for (int i = 0; ok && i < steps; ++i) {
        const auto next = static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (next == keel_token_eos(engine)) break;
        out.logits.push_back(logits);
        out.reply.push_back(next);
        appendTokenText(engine, next, out.text);
        ok = keel_gpu_glm_forward_token(&g, engine, &engine->weights, next, nullptr, pos++, nullptr, logits.data(), false);
    }
    EXPECT_TRUE(ok) << "the forward failed at position " << pos - 1;
    keel_gpu_glm_graph_free(&g);
    keel_engine_close(engine);
    return out;
}

// The largest |logit| of a row and the gap between its best two.
struct Spread {
    double scale = 0, gap = 0;
};
Spread spreadOf(const float* v, std::size_t n) {
    std::vector<float> sorted(v, v + n);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    Spread s;
    for (std::size_t i = 0; i < n; ++i) s.scale = std::max(s.scale, std::fabs(static_cast<double>(v[i])));
    s.gap = sorted[0] - sorted[1];
    return s;
}

// The GLM file at the GPU kernels' widths, served by `vantor --engine keel`
// on lavapipe (the memory guard's fixed reserve is for machines with far
// more memory than this one, so it is set to 0). The prompt and its reply
// stay below the indexer's top-k of 16, where keel attends every earlier
// position as llama.cpp does: llama.cpp, fed keel's tokens, picks keel's
// token wherever its own top two are further apart than the two engines'
// logits can drift.
TEST_F(ServedKeelFiles, AGlmFileOnTheGpuAnswersTheOpenAiClientWithTheForwardsGreedyText) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const std::filesystem::path file = home / "keel-glm-gpu.gguf";
    ASSERT_TRUE(writeFixture("keel-glm-gpu", file));
    ::setenv("KEEL_GPU_DEVICE", "llvmpipe", 1);
    ::setenv("KEEL_GLM_MEMORY_GUARD_RESERVE_GB", "0", 1);
    constexpr int kSteps = 4;
    const GlmGreedy want = glmGreedy(file, "Hi", kSteps);
    ASSERT_EQ(want.reply.size(), static_cast<std::size_t>(kSteps)) << "the reply ended early";
    ASSERT_LE(want.prompt.size() + kSteps - 1, 16u) << "the reply reaches past top-k";

    // llama.cpp quantises each product's input to Q8_0 where keel keeps F32:
    // over 8 layers its logits move up to 2.5e-2 of the largest.
    constexpr double kBound = 4e-2;
    vantor_llama_set_threads(4);
    char err[512] = {};
    vantor_llama_engine* llama = vantor_llama_open(file.c_str(), 0, err, sizeof err);
    ASSERT_NE(llama, nullptr) << err;
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(llama, 64, 0, 0, err, sizeof err);
    ASSERT_NE(session, nullptr) << err;
    ASSERT_EQ(vantor_llama_session_sync(session, want.prompt.data(), want.prompt.size(), err, sizeof err), 0) << err;
    int counted = 0;
    for (std::size_t i = 0; i < want.reply.size(); ++i) {
        const float* logits = vantor_llama_session_logits(session);
        ASSERT_NE(logits, nullptr);
        const Spread s = spreadOf(logits, want.logits[i].size());
        if (s.gap > 2 * kBound * s.scale) {
            EXPECT_EQ(vantor_llama_session_argmax(session), want.reply[i]) << "step " << i;
            ++counted;
        }
        ASSERT_EQ(vantor_llama_session_eval(session, want.reply[i], err, sizeof err), 0) << err;
    }
    EXPECT_GE(counted, 2) << "too few steps clear of a near tie to count";
    vantor_llama_session_free(session);
    vantor_llama_close(llama);

    clientstest::VantorServer server(file, {"--engine", "keel", "--ctx-size", "2048", "--log-level", "info"});
    ::unsetenv("KEEL_GPU_DEVICE");
    ::unsetenv("KEEL_GLM_MEMORY_GUARD_RESERVE_GB");
    ASSERT_TRUE(server.listening()) << server.log();
    const Json body = {{"model", "keel-glm-gpu.gguf"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0},
                       {"max_tokens", kSteps}};
    const Json requests = {{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}};
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()}, std::chrono::seconds(240));
    ASSERT_TRUE(run.ok()) << run.err << server.log();
    // A reply drops its leading blanks (the server's rule for every engine).
    const std::string text(base::trimLeft(base::lossyUtf8(want.text), base::kSpaceTabCrLf));
    ASSERT_FALSE(text.empty());
    const Json& whole = run.json[0]["reply"];
    EXPECT_EQ(whole["choices"][0]["message"]["content"], text) << server.log();
    EXPECT_EQ(whole["usage"]["prompt_tokens"], want.prompt.size());
    EXPECT_EQ(whole["usage"]["completion_tokens"], kSteps);
    EXPECT_EQ(clientstest::streamedContent(run.json[1]["chunks"]), text);
    EXPECT_NE(server.log().find("keel: GLM graph allocating compact DSA cache: rows=2048"), std::string::npos) << server.log();
}

// keel has no CPU path for GLM: with no GPU, a run that names keel fails
// at open with its line.
TEST_F(ServedKeelFiles, AGlmFileWithoutAGpuFailsNamingTheGpuBackend) {
    const std::filesystem::path file = home / "keel-glm.gguf";
    ASSERT_TRUE(writeFixture("keel-glm", file));
    const entry_test::Outcome run =
        entry_test::runVantor({"--engine", "keel", "--model", file.string(), "--prompt", "hi", "--log-file", "off"},
                              {{"HOME", home.path().string()},
                               {"KEEL_LOCK_FILE", (home / "keel.lock").string()},
                               {"KEEL_GPU_DEVICE", "none"}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("keel: GLM 5.2 runs only on a GPU graph backend and keel runs on the CPU here"), std::string::npos)
        << run.err;
}

// Plain greedy text of a user turn on lavapipe, as the engine spells each
// token (the served engine's lock must be free).
std::string gpuGreedyText(const std::filesystem::path& file, const std::string& user, int steps) {
    base::Switches sw = base::readSwitches(std::getenv);
    sw.keel_gpu_device = "llvmpipe";
    base::ScopedSwitches scoped(sw);
    auto engine = arch::keel::KeelEngine::open(file.string(), {});
    if (!engine) return {};
    auto session = (*engine)->createSession(2048);
    if (!session) return {};
    const std::vector<std::int32_t> turn = userTurn((*engine)->handle(), user);
    const std::vector<std::uint32_t> ids(turn.begin(), turn.end());
    std::string text;
    if (!(*session)->sync(ids)) return {};
    for (int i = 0; i < steps; ++i) {
        const std::int32_t next = (*session)->argmax();
        if (next == (*engine)->eosToken()) break;
        text += (*engine)->tokenText(static_cast<std::uint32_t>(next));
        if (!(*session)->eval(static_cast<std::uint32_t>(next))) return {};
    }
    return base::lossyUtf8(text);
}

// The echo file served on lavapipe with its successor-drafting MTP file
// beside it: the engine reports the MTP head, a greedy reply comes from
// speculative steps that keep every draft, and its text is plain greedy
// decoding's on the same device.
TEST_F(ServedKeelFiles, AnMtpFileBesideTheModelGivesPlainGreedyTextThroughSpeculativeSteps) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    std::filesystem::create_directories(home / "echo");
    const std::filesystem::path file = home / "echo" / "tiny.gguf";
    for (const auto& [kind, path] : {std::pair{"keel-dsv4-echo", file}, std::pair{"keel-support-mtp-echo", home / "echo" / "tiny-mtp.gguf"}}) {
        ASSERT_TRUE(writeFixture(kind, path));
    }
    constexpr int kSteps = 8;
    const Json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}, {"max_tokens", kSteps}};
    const Json requests = {{{"call", "create"}, {"body", body}}};
    ::setenv("KEEL_GPU_DEVICE", "llvmpipe", 1);
    ::setenv("KEEL_MTP_TIMING", "1", 1);
    clientstest::VantorServer server(file);
    ::unsetenv("KEEL_GPU_DEVICE");
    ::unsetenv("KEEL_MTP_TIMING");
    ASSERT_TRUE(server.listening()) << server.log();
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()}, std::chrono::seconds(240));
    const std::string log = server.log();
    server.stop();  // the engine's lock
    ASSERT_TRUE(run.ok()) << run.err << log;
    EXPECT_NE(log.find("[keel] engine ready (EOS="), std::string::npos) << log;
    EXPECT_NE(log.find(", has_mtp=true, draft_tokens=4)"), std::string::npos) << log;
    EXPECT_NE(log.find("keel: mtp timing micro drafted=4 committed=4"), std::string::npos) << log;
    const std::string want = gpuGreedyText(file, "Hi", kSteps);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(run.json[0]["reply"]["choices"][0]["message"]["content"], want);
}

// The same with the DSpark support file beside the tiny file and --dspark:
// the draft stages arm and the reply at temperature 0 is plain decoding's.
TEST_F(ServedKeelFiles, ADsparkFileBesideTheModelGivesPlainGreedyText) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    std::filesystem::create_directories(home / "dspark");
    const std::filesystem::path file = home / "dspark" / "tiny.gguf";
    const std::filesystem::path support = home / "dspark" / "tiny-mtp.gguf";
    for (const auto& [kind, path] : {std::pair{"keel-dsv4-echo", file}, std::pair{"keel-support-dspark-echo", support}}) {
        ASSERT_TRUE(writeFixture(kind, path));
    }
    constexpr int kSteps = 8;
    const Json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}, {"max_tokens", kSteps}};
    const Json requests = {{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}};
    ::setenv("KEEL_GPU_DEVICE", "llvmpipe", 1);
    clientstest::VantorServer server(file, {"--dspark", "--log-level", "info"});
    ::unsetenv("KEEL_GPU_DEVICE");
    ASSERT_TRUE(server.listening()) << server.log();
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()}, std::chrono::seconds(240));
    const std::string log = server.log();
    server.stop();  // the engine's lock
    ASSERT_TRUE(run.ok()) << run.err << log;
    EXPECT_NE(log.find("[keel] DSpark runtime armed (support GGUF: " + support.string() + ")"), std::string::npos) << log;
    const std::string want = gpuGreedyText(file, "Hi", kSteps);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(run.json[0]["reply"]["choices"][0]["message"]["content"], want) << log;
    EXPECT_EQ(clientstest::streamedContent(run.json[1]["chunks"]), want) << log;
}

// Plain greedy decoding of a user turn on keel's CPU backend: its text, as
// the engine spells each token, and the smallest gap between a step's best
// two logits as a share of that step's largest |logit|.
struct CpuGreedy {
    std::string text;
    double leastGap = 0;
};
CpuGreedy cpuGreedy(const std::filesystem::path& file, const std::string& user, int steps) {
    keel_engine_options o{};
    const std::string path = file.string();
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_CPU;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0) return {};
    keel_session* session = nullptr;
    CpuGreedy out{.leastGap = 1.0};
    std::vector<std::int32_t> turn = userTurn(engine, user);
    const keel_tokens prompt{turn.data(), static_cast<std::int32_t>(turn.size()), static_cast<std::int32_t>(turn.size())};
    char err[256] = {};
    bool ok = keel_session_create(&session, engine, 2048) == 0 && keel_session_sync(session, &prompt, err, sizeof err) == 0;
    for (int i = 0; ok && i < steps; ++i) {
        const Spread s = spreadOf(session->logits, keel_active_variant.n_vocab);
        out.leastGap = std::min(out.leastGap, s.gap / s.scale);
        const std::int32_t next = keel_session_argmax(session);
        if (next == keel_token_eos(engine)) break;
        appendTokenText(engine, next, out.text);
        ok = keel_session_eval(session, next, err, sizeof err) == 0;
    }
    if (session != nullptr) keel_session_free(session);
    keel_engine_close(engine);
    if (!ok) return {};
    out.text = base::lossyUtf8(out.text);
    return out;
}

// The 128-expert streaming file served on lavapipe with its experts
// streamed from the file into a cache of 16, fewer than the replies' picks
// touch, so serving them evicts: the npm client gets the text of
// the resident GPU run, which is the CPU backend's plain greedy text, each
// of whose steps is clear of a near tie.
TEST_F(ServedKeelFiles, AStreamingServerUnderAnEvictingBudgetAnswersTheOpenAiClientWithTheResidentAndCpuGreedyText) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const std::filesystem::path file = home / "keel-dsv4-stream128.gguf";
    ASSERT_TRUE(writeFixture("keel-dsv4-stream128", file));
    constexpr int kSteps = 6;
    const CpuGreedy cpu = cpuGreedy(file, "Hi", kSteps);
    ASSERT_FALSE(cpu.text.empty());
    EXPECT_GT(cpu.leastGap, 1e-3) << "a step too close to a tie to compare the backends' text";
    const std::string resident = gpuGreedyText(file, "Hi", kSteps);
    EXPECT_EQ(resident, cpu.text);

    // The cache's counts are printed when the engine closes.
    ::setenv("KEEL_GPU_DEVICE", "llvmpipe", 1);
    ::setenv("KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "1", 1);
    clientstest::VantorServer server(file, {"--engine", "keel", "--ssd-streaming", "--ssd-streaming-cache-experts", "16"});
    ::unsetenv("KEEL_GPU_DEVICE");
    ::unsetenv("KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY");
    ASSERT_TRUE(server.listening()) << server.log();
    const Json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}, {"max_tokens", kSteps}};
    const Json requests = {{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}};
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()}, std::chrono::seconds(240));
    server.stop();
    const std::string log = server.log();
    const std::smatch cache = [&] {
        std::smatch m;
        std::regex_search(log, m, std::regex("streaming expert cache budget=16 experts .* evictions=([0-9]+) "));
        return m;
    }();
    ASSERT_EQ(cache.size(), 2u) << log;
    EXPECT_GT(std::stoull(cache[1].str()), 0u) << "the budget evicts";
    ASSERT_TRUE(run.ok()) << run.err << log;
    // A reply drops its leading blanks (the server's rule for every engine).
    const std::string text(base::trimLeft(resident, base::kSpaceTabCrLf));
    EXPECT_EQ(run.json[0]["reply"]["choices"][0]["message"]["content"], text) << log;
    EXPECT_EQ(clientstest::streamedContent(run.json[1]["chunks"]), text);
    EXPECT_NE(log.find("keel: Metal device llvmpipe"), std::string::npos) << log;
}

// With the ring at the window every verification fails. Two drafts verify
// without a snapshot, so a request of 3 tokens fails its step and the
// server logs why; the next request, of 5, drafts 4 in its one step, falls
// back to one-by-one decodes after its snapshot and is served plain greedy
// text.
TEST_F(ServedKeelFiles, AFailedMtpVerificationIsLoggedAndTheNextRequestIsServed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    std::filesystem::create_directories(home / "echo");
    const std::filesystem::path file = home / "echo" / "tiny.gguf";
    for (const auto& [kind, path] : {std::pair{"keel-dsv4-echo", file}, std::pair{"keel-support-mtp-echo", home / "echo" / "tiny-mtp.gguf"}}) {
        ASSERT_TRUE(writeFixture(kind, path));
    }
    const auto request = [](int tokens) {
        return Json{{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}, {"max_tokens", tokens}};
    };
    const Json requests = {{{"call", "create"}, {"body", request(3)}}, {{"call", "create"}, {"body", request(5)}}};
    const std::vector<std::pair<const char*, const char*>> env = {
        {"KEEL_GPU_DEVICE", "llvmpipe"}, {"KEEL_METAL_GRAPH_RAW_CAP", "8"}, {"KEEL_MTP_MIN_MARGIN", "0"}, {"KEEL_MTP_SPEC_LOG", "1"}};
    for (const auto& [name, value] : env) ::setenv(name, value, 1);
    clientstest::VantorServer server(file);
    for (const auto& [name, value] : env) ::unsetenv(name);
    ASSERT_TRUE(server.listening()) << server.log();
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()}, std::chrono::seconds(240));
    const std::string log = server.log();
    server.stop();  // the engine's lock
    ASSERT_TRUE(run.ok()) << run.err << log;
    EXPECT_NE(log.find("[keel] eval_speculative rc=-1 err=MTP verifier failed"), std::string::npos) << log;
    EXPECT_NE(log.find("keel: mtp spec micro verifier failed, falling back to sequential"), std::string::npos) << log;
    const std::string want = gpuGreedyText(file, "Hi", 5);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(run.json[0]["error"]["status"], 500) << run.json.dump();
    EXPECT_EQ(run.json[1]["reply"]["choices"][0]["message"]["content"], want) << run.json.dump();
}

}  // namespace keel_served_files_test
