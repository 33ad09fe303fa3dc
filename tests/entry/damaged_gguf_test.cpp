// Damaged GGUF files under the models root of the real server binary, loaded
// by id: each is refused with what is wrong with it, or served, and the
// server lives on to answer the next request.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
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

namespace damaged_gguf_test {

using namespace entry_test;
using json = nlohmann::json;

std::string chatBody(const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"Hello, world! 12"}],"max_tokens":3})";
}

bool answered(const std::string& reply) { return reply.starts_with("HTTP/1.1 "); }

// Serves the models root headless, with the extra flags, while `check` runs against the port.
Outcome serveRoot(const std::filesystem::path& root, const std::function<void(std::uint16_t)>& check,
                  std::map<std::string, std::string> env = {}, const std::vector<std::string>& flags = {}) {
    const std::string port = freePort();
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    env["VANTOR_LLAMA_THREADS"] = "1";
    std::vector<std::string> args{"serve",       "--host", "127.0.0.1", "--port", port, "--log-file", "off",
                                  "--model-dir", root.string(), "--ctx-size", "256"};
    args.insert(args.end(), flags.begin(), flags.end());
    return runVantor(args, std::move(env), WhileServing{number, [&] { check(number); }});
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

// Bytes of a file the page cache holds, by mincore over a mapping of it.
std::uint64_t cachedBytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return 0;
    const std::uint64_t size = std::filesystem::file_size(path);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED) << path;
    if (map == MAP_FAILED) return 0;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    EXPECT_EQ(::mincore(map, size, resident.data()), 0) << path;
    ::munmap(map, size);
    std::uint64_t pages = 0;
    for (unsigned char r : resident) pages += r & 1;
    return pages * page;
}

// The keel lock file held as another keel process holds it, with this
// process's pid in it, until the object goes away.
class HeldKeelLock {
public:
    explicit HeldKeelLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::ftruncate(fd_, 0) == 0 &&
                    ::pwrite(fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
            << path;
    }
    ~HeldKeelLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldKeelLock(const HeldKeelLock&) = delete;
    HeldKeelLock& operator=(const HeldKeelLock&) = delete;

private:
    int fd_;
};

// keel files at DeepSeek V4 Flash's real shapes over a data section left as
// a hole (an 80 GB sparse skeleton; the resident-model budget is off so the
// engine is asked to open it), each damaged or refused in one way: the
// refusal says what is wrong and where, in the reply, the model list and the
// log, before a page of tensor data is read (no warming line, nothing of the
// data section in the page cache); the server answers on.
TEST(DamagedGguf, KeelFilesAreRefusedWithTheirReasonBeforeAnyTensorPageIsRead) {
    fixtures::TempDir dir;
    const auto root = dir / "models";
    const std::filesystem::path lock = dir / "keel.lock";
    const fixtures::KeelDsv4Geometry flash = fixtures::keelFlashGeometry();
    fixtures::GgufWriter skeleton;
    fixtures::setKeelDsv4Metadata(skeleton, flash);
    fixtures::setKeelDsv4Vocab(skeleton, flash.vocab);
    fixtures::addKeelDsv4Tensors(skeleton, flash, fixtures::KeelData::holes);
    const auto changed = [&](const std::function<void(fixtures::GgufWriter&)>& change) {
        fixtures::GgufWriter w = skeleton;
        change(w);
        return w;
    };
    const std::string pid = std::to_string(::getpid());
    struct Form {
        std::string name;
        fixtures::GgufWriter file;
        std::string reason;
        bool streaming = false;  // served with --ssd-streaming
        bool lockHeld = false;   // another process holds the keel lock
    };
    const std::vector<Form> forms = {
        {"moved", changed([](auto& w) { w.findTensor("blk.3.ffn_down_exps.weight")->offset = std::uint64_t{1} << 40; }),
         "tensor 'blk.3.ffn_down_exps.weight' points outside the file ("},
        {"shape", changed([](auto& w) { w.findTensor("blk.3.attn_q_b.weight")->dims[1] = 16384; }),
         "tensor blk.3.attn_q_b.weight has shape [1024, 16384]; the layer takes [1024, 32768]"},
        {"retyped", changed([](auto& w) { w.findTensor("blk.0.ffn_down_shexp.weight")->type = fixtures::GgmlType::Q4_0; }),
         "tensor blk.0.ffn_down_shexp.weight: expected a 2D Q8_0 tensor"},
        {"locked", skeleton, "another keel process is already running (pid " + pid + "); refusing to start", false,
         true},
        {"streamed", skeleton, "--ssd-streaming runs only on the GPU backend; the cpu backend cannot stream experts",
         true},
    };
    for (const Form& form : forms) form.file.write(root / form.name / "model.gguf");
    // Cut right after the tensor table: the first tensor's data is gone.
    const std::string cut = "tensor '" + skeleton.tensors().front().name + "' points outside the file (";
    fixtures::writeFile(root / "cut" / "model.gguf", skeleton.header());

    std::map<std::string, std::string> replies;
    json models, streamedModels;
    bool healthy = false;
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()}, {"KEEL_LOCK_FILE", lock.string()}};
    Outcome run = serveRoot(
        root,
        [&](std::uint16_t port) {
            for (const Form& form : forms) {
                if (form.streaming) continue;
                std::optional<HeldKeelLock> held;
                if (form.lockHeld) held.emplace(lock);
                replies[form.name] = httpPostJson(port, "/v1/chat/completions", chatBody(form.name));
            }
            replies["cut"] = httpPostJson(port, "/v1/chat/completions", chatBody("cut"));
            models = bodyOf(httpGet(port, "/v1/models"));
            healthy = httpGet(port, "/health").starts_with("HTTP/1.1 200");
        },
        env, {"--max-resident-mem", "0"});
    ASSERT_TRUE(run.listened) << run.err;
    Outcome streamedRun = serveRoot(
        root,
        [&](std::uint16_t port) {
            replies["streamed"] = httpPostJson(port, "/v1/chat/completions", chatBody("streamed"));
            streamedModels = bodyOf(httpGet(port, "/v1/models"));
        },
        env, {"--max-resident-mem", "0", "--ssd-streaming"});
    ASSERT_TRUE(streamedRun.listened) << streamedRun.err;

    std::vector<std::pair<std::string, std::string>> reasons{{"cut", cut}};
    for (const Form& form : forms) reasons.emplace_back(form.name, form.reason);
    for (const auto& [name, why] : reasons) {
        const bool streamed = name == "streamed";
        const std::string path = (root / name / "model.gguf").string();
        const std::string reason = "EngineOpenFailed: " + path + ": " + why;
        EXPECT_THAT(replies[name], ::testing::StartsWith("HTTP/1.1 500")) << name;
        const json message = bodyOf(replies[name])["error"]["message"];
        EXPECT_THAT(message.is_string() ? message.get<std::string>() : "",
                    ::testing::StartsWith("Model load failed: " + reason))
            << replies[name];
        bool listed = false;
        for (const json& model : (streamed ? streamedModels : models)["data"]) {
            if (model["id"] != name) continue;
            listed = true;
            EXPECT_EQ(model["state"], "error") << name;
            EXPECT_THAT(model["error"].is_string() ? model["error"].get<std::string>() : "",
                        ::testing::StartsWith(reason))
                << name;
        }
        EXPECT_TRUE(listed) << name;
        EXPECT_THAT((streamed ? streamedRun : run).err, ::testing::HasSubstr("keel: " + why)) << name;
        // The header and tensor table (a few MB) may be cached; 80 GB of data were not read.
        EXPECT_LT(cachedBytes(path), std::uint64_t{64} << 20) << name;
    }
    EXPECT_THAT(run.err + streamedRun.err, ::testing::Not(::testing::HasSubstr("warming mapped tensor pages")));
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

}  // namespace damaged_gguf_test
