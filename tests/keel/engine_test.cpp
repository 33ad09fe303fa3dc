// Opening and closing the engine on the tiny files: the instance lock, the
// option clamps, the refusals and their lines, faults of the file that
// refuse the open without ending the process, the support model, the
// memory ballast, and the expert profile and hotlist the close writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "keel/keel.h"
#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_expert_profile.h"
#include "keel_test_support.h"

namespace engine_test {

using fixtures::GgufWriter;
using fixtures::KeelData;
using keel_test::stderrOf;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every test runs with HOME and KEEL_LOCK_FILE in a folder of its own, the
// tiny DeepSeek and GLM files written there.
class Engine : public testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        setenv("HOME", home_.path().c_str(), 1);
        setenv("KEEL_LOCK_FILE", lockPath().c_str(), 1);
        switches_ = std::make_unique<base::ScopedSwitches>(base::readSwitches(std::getenv));
        fixtures::writeKeelDsv4(dsv4(), dsv4_geometry_, KeelData::seeded, true);
        fixtures::writeKeelGlm(glm(), glm_geometry_, KeelData::seeded, true);
    }
    void TearDown() override {
        switches_.reset();
        setenv("HOME", saved_home_.c_str(), 1);
        unsetenv("KEEL_LOCK_FILE");
    }

    std::filesystem::path lockPath() const { return home_ / "keel.lock"; }
    std::filesystem::path dsv4() const { return home_ / "dsv4.gguf"; }
    std::filesystem::path glm() const { return home_ / "glm.gguf"; }

    keel_engine_options options(const std::filesystem::path& model) {
        paths_.push_back(std::make_unique<std::string>(model.string()));
        keel_engine_options o{};
        o.model_path = paths_.back()->c_str();
        o.backend = KEEL_BACKEND_CPU;
        o.n_threads = 2;
        return o;
    }
    const char* keep(const std::string& text) {
        paths_.push_back(std::make_unique<std::string>(text));
        return paths_.back()->c_str();
    }

    // Opens, then returns the handle (null on refusal) and what was printed.
    std::pair<keel_engine*, std::string> open(const keel_engine_options& o) {
        keel_engine* engine = reinterpret_cast<keel_engine*>(1);
        int status = -1;
        const std::string err = stderrOf([&] { status = keel_engine_open(&engine, &o); });
        EXPECT_EQ(status, engine != nullptr ? 0 : 1);
        return {engine, err};
    }

    // Each refusal's line, handed to the caller too, no handle, and the lock
    // free (or, for a refusal before the lock, no lock file at all).
    struct Refusal {
        const char* name;
        std::function<void(keel_engine_options&)> change;
        const char* line;
    };
    void expectRefusals(const std::filesystem::path& model, const std::vector<Refusal>& refusals, bool before_lock) {
        for (const Refusal& r : refusals) {
            keel_engine_options o = options(model);
            r.change(o);
            char refusal[512] = {};
            o.refusal = refusal;
            o.refusal_size = sizeof refusal;
            auto [engine, err] = open(o);
            EXPECT_EQ(engine, nullptr) << r.name;
            EXPECT_EQ(err, r.line) << r.name;
            const std::string line = r.line;
            EXPECT_EQ(refusal, line.substr(6, line.size() - 7)) << r.name;
            if (before_lock)
                EXPECT_FALSE(std::filesystem::exists(lockPath())) << r.name;
            else
                EXPECT_TRUE(lockIsFree()) << r.name;
        }
    }

    bool lockIsFree() const {
        const int fd = ::open(lockPath().c_str(), O_RDWR);
        if (fd < 0) return true;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    fixtures::TempDir home_;
    const fixtures::KeelDsv4Geometry dsv4_geometry_ = fixtures::keelTinyDsv4Geometry();
    const fixtures::KeelGlmGeometry glm_geometry_ = fixtures::keelTinyGlmGeometry();

private:
    std::string saved_home_;
    std::unique_ptr<base::ScopedSwitches> switches_;
    std::vector<std::unique_ptr<std::string>> paths_;
};

std::string pidLine(long pid) {
    return "keel: another keel process is already running (pid " + std::to_string(pid) + "); refusing to start\n";
}

// A child process that holds the lock file with `content` in it until the
// object goes away.
class LockHolder {
public:
    LockHolder(const std::filesystem::path& path, bool own_pid) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            flock(fd, LOCK_EX);
            ftruncate(fd, 0);
            const std::string text = own_pid ? std::to_string(getpid()) + "\n" : "not a pid\n";
            if (write(fd, text.data(), text.size()) < 0) _exit(2);
            char byte = 1;
            if (write(ready[1], &byte, 1) < 0) _exit(2);
            while (read(release_[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) pid_ = -1;
        close(ready[0]);
    }
    ~LockHolder() {
        close(release_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    pid_t pid() const { return pid_; }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(Engine, TheTinyFileOpensUnderTheLockAndASecondOpenerIsRefused) {
    keel_engine_options o = options(dsv4());
    o.ctx_size = 4096;
    auto [engine, err] = open(o);
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_EQ(fixtures::readFile(lockPath()), std::to_string(getpid()) + "\n");
    struct stat info {};
    ASSERT_EQ(stat(lockPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(err.starts_with("keel: memory: KV ")) << err;
    EXPECT_TRUE(contains(err, "backend=cpu\n")) << err;

    EXPECT_EQ(keel_engine_vocab_size(engine), fixtures::keelDsv4VocabSize());
    EXPECT_STREQ(keel_engine_model_name(), "DeepSeek V4 (6 layers of 256)");
    EXPECT_EQ(keel_engine_model_id(), static_cast<std::uint32_t>(KEEL_VARIANT_DSV4_OTHER));
    EXPECT_EQ(keel_engine_layer_count(), 6u);
    EXPECT_EQ(keel_engine_hidden_f32_values(), 256u * 4);
    EXPECT_FALSE(keel_engine_has_mtp(engine));
    EXPECT_EQ(keel_engine_mtp_draft_tokens(engine), 0u);
    EXPECT_TRUE(keel_engine_has_output_head(engine));

    // A second open in this process: refused naming the model that is open.
    auto [second, second_err] = open(options(glm()));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(second_err, "keel: another keel model is already open in this process (" + dsv4().string() +
                              "); keel serves one model at a time\n");
    EXPECT_EQ(fixtures::readFile(lockPath()), std::to_string(getpid()) + "\n");
    keel_engine_close(engine);
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(keel_engine_vocab_size(nullptr), 0u);
    keel_engine_close(nullptr);
}

TEST_F(Engine, AnotherProcessHoldingTheLockRefusesTheOpenWithItsPid) {
    {
        LockHolder holder(lockPath(), true);
        ASSERT_GT(holder.pid(), 0);
        auto [engine, err] = open(options(dsv4()));
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(err, pidLine(holder.pid()));
    }
    {
        LockHolder holder(lockPath(), false);
        ASSERT_GT(holder.pid(), 0);
        auto [engine, err] = open(options(dsv4()));
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(err, "keel: another keel process is already running; refusing to start\n");
    }
    auto [engine, err] = open(options(dsv4()));
    ASSERT_NE(engine, nullptr) << err;
    keel_engine_close(engine);
}

TEST_F(Engine, ALockFileReachedThroughASymbolicLinkIsRefused) {
    const std::filesystem::path target = home_ / "elsewhere";
    fixtures::writeFile(target, "precious\n");
    std::filesystem::create_symlink(target, lockPath());
    auto [engine, err] = open(options(dsv4()));
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(err, "keel: failed to open lock file " + lockPath().string() + ": Too many levels of symbolic links\n");
    EXPECT_EQ(fixtures::readFile(target), "precious\n");
}

TEST_F(Engine, RefusalsBeforeTheLockLeaveNoLockFile) {
    expectRefusals(
        dsv4(),
        {
            {"dspark without a support model", [](auto& o) { o.dspark = 1; },
             "keel: DSpark needs a support model beside the model file\n"},
            {"steering without a file", [](auto& o) { o.steering_ffn_scale = 0.5f; },
             "keel: directional steering needs a steering file\n"},
            {"tensor parallelism", [](auto& o) { o.cuda_tensor_parallel = 1; },
             "keel: tensor parallelism requires an even multi-GPU CUDA placement\n"},
            {"streaming on the CPU",
             [](auto& o) {
                 o.ssd_streaming = 1;
                 o.warm_pages = 1;
             },
             "keel: --ssd-streaming runs only on the GPU backend; the cpu backend cannot stream experts\n"},
        },
        true);
}

TEST_F(Engine, OptionsAreClampedIntoTheRecord) {
    const struct {
        std::int32_t draft;
        float margin;
        std::int32_t power;
        std::int32_t want_draft;
        float want_margin;
        std::int32_t want_power;
    } cases[] = {{0, -1.0f, 0, 1, 3.0f, 100}, {40, 0.5f, 250, 16, 0.5f, 100}, {4, 3.0f, 50, 4, 3.0f, 50}};
    for (const auto& c : cases) {
        keel_engine_options o = options(dsv4());
        o.mtp_draft_tokens = c.draft;
        o.mtp_min_margin = c.margin;
        o.power = c.power;
        auto [engine, err] = open(o);
        ASSERT_NE(engine, nullptr) << err;
        EXPECT_EQ(engine->mtp_draft_tokens, c.want_draft);
        EXPECT_EQ(engine->mtp_min_margin, c.want_margin);
        EXPECT_EQ(engine->power, c.want_power);
        EXPECT_EQ(engine->dspark_confidence, 0.9f);
        keel_engine_close(engine);
    }
}

TEST_F(Engine, GlmRefusesWhatItDoesNotSupportWithTheLockReleased) {
    expectRefusals(glm(),
                   {
                       {"power 50", [](auto& o) { o.power = 50; },
                        "keel: a power limit is not supported for GLM 5.2 yet\n"},
                       // Refused before the pages are warmed: no warming line.
                       {"the CPU backend", [](auto& o) { o.warm_pages = 1; },
                        "keel: GLM 5.2 runs only on a GPU graph backend and keel runs on the CPU here, so it cannot "
                        "serve this file; --engine auto serves GLM files with llama.cpp\n"},
                       {"a prefill chunk", [](auto& o) { o.prefill_chunk = 512; },
                        "keel: a fixed prefill chunk is not supported for GLM 5.2; GLM uses graph-selected prefill "
                        "chunks\n"},
                       {"a support model", [this](auto& o) { o.support_path = keep(dsv4().string()); },
                        "keel: a speculative-decoding support model is not supported for GLM 5.2 yet; --no-keel-mtp "
                        "opens the model without it\n"},
                       {"the first-token test off the CPU",
                        [](auto& o) {
                            o.glm_first_token_test = 1;
                            o.backend = KEEL_BACKEND_METAL;
                        },
                        "keel: the GLM first-token test runs on the CPU backend only\n"},
                   },
                   false);

    // The CPU diagnostic mode opens, with the vocabulary.
    keel_engine_options o = options(glm());
    o.glm_first_token_test = 1;
    o.glm_mtp = 1;
    auto [engine, err] = open(o);
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_STREQ(keel_engine_model_name(), "GLM (3 layers of 256)");
    EXPECT_EQ(keel_engine_model_id(), static_cast<std::uint32_t>(KEEL_VARIANT_GLM_OTHER));
    EXPECT_EQ(keel_engine_layer_count(), 2u);
    EXPECT_EQ(keel_engine_hidden_f32_values(), glm_geometry_.embd);
    EXPECT_EQ(keel_engine_vocab_size(engine), fixtures::keelGlmVocabSize());
    EXPECT_EQ(keel_engine_mtp_draft_tokens(engine), 2u);
    keel_engine_close(engine);
}

TEST_F(Engine, TheBackendsThisBuildCannotStartRefuseAfterLoading) {
    // With no device selected the Metal open stops after loading.
    keel_engine_options metal = options(dsv4());
    metal.backend = KEEL_BACKEND_METAL;
    auto [engine, err] = [&] {
        const base::ScopedSwitches no_device(fixtures::switchesWith("KEEL_GPU_DEVICE", "none"));
        return open(metal);
    }();
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(err, "keel: Metal device not available\nkeel: metal backend unavailable; aborting startup\n");
    EXPECT_TRUE(lockIsFree());

    keel_engine_options cuda = options(dsv4());
    cuda.backend = KEEL_BACKEND_CUDA;
    std::tie(engine, err) = open(cuda);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(err, "keel: CUDA backend requested but this build is linked with Metal, not CUDA\n");
}

TEST_F(Engine, TheSupportModelIsDetectedAndBound) {
    fixtures::writeKeelSupportMtp(home_ / "mtp.gguf", dsv4_geometry_, KeelData::holes);
    fixtures::writeKeelSupportDspark(home_ / "dspark.gguf", dsv4_geometry_, {}, KeelData::holes);
    GgufWriter neither;
    fixtures::GgufTensor unrelated;
    unrelated.name = "something.weight";
    unrelated.dims = {32};
    unrelated.bytes = std::string(128, '\0');
    neither.addTensor(unrelated);
    neither.write(home_ / "neither.gguf");

    keel_engine_options o = options(dsv4());
    o.support_path = keep((home_ / "neither.gguf").string());
    auto [engine, err] = open(o);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(err, "keel: unsupported support model " + (home_ / "neither.gguf").string() +
                       " (detected=none); expected legacy MTP or DSpark tensors; --no-keel-mtp opens the model "
                       "without it\n");
    EXPECT_TRUE(lockIsFree());

    o.support_path = keep((home_ / "mtp.gguf").string());
    o.mtp_draft_tokens = 4;
    std::tie(engine, err) = open(o);
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_TRUE(contains(err, "keel: MTP support model loaded: " + (home_ / "mtp.gguf").string() + " (draft=4)\n"));
    EXPECT_EQ(engine->support_kind, static_cast<std::uint32_t>(KEEL_SUPPORT_MTP));
    EXPECT_NE(engine->mtp.e_proj, nullptr);
    // The CPU backend drafts nothing even with an MTP model.
    EXPECT_FALSE(keel_engine_has_mtp(engine));
    EXPECT_EQ(keel_engine_mtp_draft_tokens(engine), 0u);
    keel_engine_close(engine);

    o.support_path = keep((home_ / "dspark.gguf").string());
    std::tie(engine, err) = open(o);
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_TRUE(contains(err, "keel: DSpark support model detected: " + (home_ / "dspark.gguf").string() +
                                  " (stages=3 block=4 markov_rank=32 "))
        << err;
    EXPECT_EQ(engine->support_kind, static_cast<std::uint32_t>(KEEL_SUPPORT_DSPARK));
    keel_engine_close(engine);
}

// The tiny DeepSeek file with one change.
void writeDamaged(const std::filesystem::path& path, const fixtures::KeelDsv4Geometry& g,
                  const std::function<void(GgufWriter&)>& damage) {
    GgufWriter w;
    fixtures::setKeelDsv4Metadata(w, g);
    fixtures::setKeelDsv4Vocab(w);
    fixtures::addKeelDsv4Tensors(w, g, KeelData::seeded);
    damage(w);
    w.write(path);
}

TEST_F(Engine, FaultsOfTheFileRefuseTheOpenAndLeaveTheProcessUp) {
    const std::string bytes = fixtures::readFile(dsv4());
    fixtures::writeFile(home_ / "truncated.gguf", bytes.substr(0, 3000));
    writeDamaged(home_ / "no_tensor.gguf", dsv4_geometry_,
                 [](GgufWriter& w) { w.removeTensor("blk.2.attn_q_a.weight"); });
    // Both changed tensors become holes: their data no longer fits their info.
    writeDamaged(home_ / "wrong_shape.gguf", dsv4_geometry_, [](GgufWriter& w) {
        fixtures::GgufTensor* t = w.findTensor("blk.2.attn_q_b.weight");
        t->dims[1] = 4096;
        t->hole = true;
    });
    writeDamaged(home_ / "retyped.gguf", dsv4_geometry_, [](GgufWriter& w) {
        fixtures::GgufTensor* t = w.findTensor("blk.0.ffn_down_shexp.weight");
        t->type = fixtures::GgmlType::Q4_0;
        t->hole = true;
    });
    fixtures::KeelDsv4Geometry rank96 = dsv4_geometry_;
    rank96.qLora = 96;
    writeDamaged(home_ / "part_blocks.gguf", rank96, [](GgufWriter& w) {
        fixtures::GgufTensor* t = w.findTensor("blk.0.attn_q_b.weight");
        t->type = fixtures::GgmlType::Q4_K;
        t->hole = true;
    });
    writeDamaged(home_ / "two_streams.gguf", dsv4_geometry_, [](GgufWriter& w) {
        w.set("deepseek4.hyper_connection.count", fixtures::GgufValue::u32(2));
    });
    writeDamaged(home_ / "no_marker.gguf", dsv4_geometry_, [](GgufWriter& w) {
        auto& tokens = w.find("tokenizer.ggml.tokens")->items;
        for (auto& token : tokens)
            if (token.raw == "｜DSML｜") token.raw = "DSML";
    });
    const struct {
        const char* name;
        std::filesystem::path file;
        std::string line;  // the end of what is printed
    } cases[] = {
        {"truncated", home_ / "truncated.gguf", "keel: truncated GGUF file at byte "},
        {"a shape keel cannot take", home_ / "two_streams.gguf",
         "keel: deepseek4.hyper_connection.count=2 cannot be computed; keel takes 4\n"},
        {"a missing tensor", home_ / "no_tensor.gguf", "keel: required tensor is missing: blk.2.attn_q_a.weight\n"},
        {"a missing marker", home_ / "no_marker.gguf", "keel: required tokenizer token is missing: ｜DSML｜\n"},
        {"a wrong shape", home_ / "wrong_shape.gguf",
         "keel: tensor blk.2.attn_q_b.weight has shape [128, 4096]; the layer takes [128, 8192]\n"},
        {"rows of part blocks", home_ / "part_blocks.gguf",
         "keel: tensor blk.0.attn_q_b.weight has rows of 96 values; q4_k takes rows of a multiple of 256\n"},
        {"a retyped tensor", home_ / "retyped.gguf",
         "keel: tensor blk.0.ffn_down_shexp.weight: expected a 2D Q8_0 tensor\n"},
        {"a missing file", home_ / "absent.gguf",
         "keel: cannot open model '" + (home_ / "absent.gguf").string() + "': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // Warming is asked for: a single line shows the refusal came first.
        keel_engine_options o = options(c.file);
        o.warm_pages = 1;
        auto [engine, err] = open(o);
        EXPECT_EQ(engine, nullptr) << c.name;
        EXPECT_TRUE(c.line.back() == '\n' ? err.ends_with(c.line) : contains(err, c.line)) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_TRUE(lockIsFree()) << c.name;
    }
    auto [engine, err] = open(options(dsv4()));
    ASSERT_NE(engine, nullptr) << err;
    keel_engine_close(engine);
}

TEST_F(Engine, WarmingTouchesEveryPageOfTheTensorData) {
    keel_engine_options o = options(dsv4());
    o.warm_pages = 1;
    auto [engine, err] = open(o);
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_TRUE(err.starts_with("keel: warming mapped tensor pages: 0.")) << err;
    EXPECT_TRUE(contains(err, "\nkeel: warmed tensor pages in ")) << err;
    keel_engine_close(engine);
}

TEST_F(Engine, TheMemoryBallastStaysLockedUntilClose) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#endif
    constexpr std::uint64_t kBallast = std::uint64_t{512} << 20;
    keel_engine_options o = options(dsv4());
    o.ssd_memory_lock_bytes = kBallast;
    const std::uint64_t before = keel_test::lockedBytes();
    auto [engine, err] = open(o);
    if (engine == nullptr && contains(err, "mlock failed"))
        GTEST_SKIP() << "this process may not lock 512 MiB: " << err;
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_TRUE(err.starts_with("keel: simulated used memory: locked 0.50 GiB before model load\n")) << err;
    EXPECT_EQ(keel_test::lockedBytes() - before, kBallast);
    keel_engine_close(engine);
    EXPECT_EQ(keel_test::lockedBytes(), before);
}

TEST_F(Engine, TheExpertProfilerIsMetalOnly) {
    base::Switches s = base::switches();
    s.keel_expert_profile = (home_ / "profile.json").string();
    base::ScopedSwitches scoped(s);
    auto [engine, err] = open(options(dsv4()));
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_TRUE(err.starts_with("keel: expert profile/hotlist is Metal-only for now; ignoring for cpu backend\n"))
        << err;
    keel_engine_close(engine);
    EXPECT_FALSE(std::filesystem::exists(home_ / "profile.json"));

    // On Metal the profiler starts; the refused open's close writes it, empty.
    keel_engine_options metal = options(dsv4());
    metal.backend = KEEL_BACKEND_METAL;
    std::tie(engine, err) = open(metal);
    EXPECT_EQ(engine, nullptr);
    EXPECT_TRUE(contains(err, "keel: wrote Metal expert locality profile to " + (home_ / "profile.json").string() +
                                  " (0 layer records, 0 selections)\n"))
        << err;
    const auto profile = nlohmann::json::parse(fixtures::readFile(home_ / "profile.json"));
    EXPECT_EQ(profile["layers"], 6);
    EXPECT_EQ(profile["cache_ns"], nlohmann::json::parse("[1,2,4,8,16]"));
    EXPECT_EQ(profile["layers_detail"][2]["hash_router"], true);
    EXPECT_EQ(profile["layers_detail"][3]["hash_router"], false);
}

// A profiler record of two layers of 17 experts, filled as the graph driver would.
void fillProfile(keel_expert_profiler* p) {
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant.n_layer = 2;
    keel_active_variant.n_expert = 17;
    keel_active_variant.n_expert_used = 6;
    keel_active_variant.n_hash_layer = 1;
    keel_expert_profiler_start(p, nullptr, nullptr);
    keel_active_variant = saved;
    p->model_name = "M\"o\\d\te\x01l";
    p->layer_records = 7;
    p->selections = 24;
    keel_expert_profile_layer& a = p->layers[0];
    a.records = 4;
    for (std::uint32_t e = 0; e < 17; ++e) {
        a.counts[e] = e == 3 || e == 5 || e == 7 ? 2 : 1;
        a.weights[e] = e == 5 || e == 7 ? 1.5 : e == 3 ? 1.0 : e == 0 ? 0.5 : 0.25;
    }
    a.overlap_sum = 3;
    a.jaccard_sum = 1.5;
    a.adjacent_pairs = 3;
    const std::uint64_t a_hits[] = {2, 5, 9, 14, 20};
    const double a_weighted[] = {0.5, 1.5, 3.0, 5.0, 7.75};
    keel_expert_profile_layer& b = p->layers[1];
    b.records = 3;
    b.counts[2] = 3;
    b.weights[2] = 0.75;
    b.counts[9] = 1;
    b.weights[9] = 0.25;
    const std::uint64_t b_hits[] = {1, 2, 3, 4, 4};
    const double b_weighted[] = {0.25, 0.5, 0.75, 1.0, 1.0};
    for (int c = 0; c < 5; ++c) {
        a.cache_hits[c] = a_hits[c];
        a.cache_weighted_hits[c] = a_weighted[c];
        b.cache_hits[c] = b_hits[c];
        b.cache_weighted_hits[c] = b_weighted[c];
    }
}

const char* const kProfile =
    "{\n"
    "  \"source\": \"keel Metal expert locality profile\",\n"
    "  \"model\": \"M\\\"o\\\\d\\te\\u0001l\",\n"
    "  \"layers\": 2,\n"
    "  \"experts\": 17,\n"
    "  \"expert_used\": 6,\n"
    "  \"layer_records\": 7,\n"
    "  \"selections\": 24,\n"
    "  \"cache_ns\": [1,2,4,8,16],\n"
    "  \"cache_summary\": [\n"
    "    {\"n\":1,\"hits\":3,\"selections\":24,\"hit_rate\":0.125000,\"weighted_hit_rate\":0.085714},\n"
    "    {\"n\":2,\"hits\":7,\"selections\":24,\"hit_rate\":0.291667,\"weighted_hit_rate\":0.228571},\n"
    "    {\"n\":4,\"hits\":12,\"selections\":24,\"hit_rate\":0.500000,\"weighted_hit_rate\":0.428571},\n"
    "    {\"n\":8,\"hits\":18,\"selections\":24,\"hit_rate\":0.750000,\"weighted_hit_rate\":0.685714},\n"
    "    {\"n\":16,\"hits\":24,\"selections\":24,\"hit_rate\":1.000000,\"weighted_hit_rate\":1.000000}\n"
    "  ],\n"
    "  \"layers_detail\": [\n"
    "    {\"layer\":0,\"hash_router\":true,\"records\":4,\"selections\":20,\"unique_experts\":17,"
    "\"avg_adjacent_overlap\":1.000000,\"avg_adjacent_jaccard\":0.500000,\n"
    "      \"top_experts\": [{\"id\":5,\"count\":2,\"pct\":10.0000,\"weight\":1.5,\"weight_pct\":19.3548},"
    "{\"id\":7,\"count\":2,\"pct\":10.0000,\"weight\":1.5,\"weight_pct\":19.3548},"
    "{\"id\":3,\"count\":2,\"pct\":10.0000,\"weight\":1,\"weight_pct\":12.9032},"
    "{\"id\":0,\"count\":1,\"pct\":5.0000,\"weight\":0.5,\"weight_pct\":6.4516},"
    "{\"id\":1,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":2,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":4,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":6,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":8,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":9,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":10,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":11,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":12,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":13,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":14,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258},"
    "{\"id\":15,\"count\":1,\"pct\":5.0000,\"weight\":0.25,\"weight_pct\":3.2258}],\n"
    "      \"cache\": [{\"n\":1,\"hits\":2,\"hit_rate\":0.100000,\"weighted_hit_rate\":0.064516},"
    "{\"n\":2,\"hits\":5,\"hit_rate\":0.250000,\"weighted_hit_rate\":0.193548},"
    "{\"n\":4,\"hits\":9,\"hit_rate\":0.450000,\"weighted_hit_rate\":0.387097},"
    "{\"n\":8,\"hits\":14,\"hit_rate\":0.700000,\"weighted_hit_rate\":0.645161},"
    "{\"n\":16,\"hits\":20,\"hit_rate\":1.000000,\"weighted_hit_rate\":1.000000}]},\n"
    "    {\"layer\":1,\"hash_router\":false,\"records\":3,\"selections\":4,\"unique_experts\":2,"
    "\"avg_adjacent_overlap\":0.000000,\"avg_adjacent_jaccard\":0.000000,\n"
    "      \"top_experts\": [{\"id\":2,\"count\":3,\"pct\":75.0000,\"weight\":0.75,\"weight_pct\":75.0000},"
    "{\"id\":9,\"count\":1,\"pct\":25.0000,\"weight\":0.25,\"weight_pct\":25.0000}],\n"
    "      \"cache\": [{\"n\":1,\"hits\":1,\"hit_rate\":0.250000,\"weighted_hit_rate\":0.250000},"
    "{\"n\":2,\"hits\":2,\"hit_rate\":0.500000,\"weighted_hit_rate\":0.500000},"
    "{\"n\":4,\"hits\":3,\"hit_rate\":0.750000,\"weighted_hit_rate\":0.750000},"
    "{\"n\":8,\"hits\":4,\"hit_rate\":1.000000,\"weighted_hit_rate\":1.000000},"
    "{\"n\":16,\"hits\":4,\"hit_rate\":1.000000,\"weighted_hit_rate\":1.000000}]}\n"
    "  ]\n"
    "}\n";

const char* const kHotlist =
    "# keel expert hotlist v1\n# model M\"o\\d\te\x01l\n# layers 2\n# experts 17\n# layer_records 7\n"
    "# selections 24\n# columns: layer expert hits weight\n"
    "1 2 3 0.75\n0 5 2 1.5\n0 7 2 1.5\n0 3 2 1\n0 0 1 0.5\n"
    "0 1 1 0.25\n0 2 1 0.25\n0 4 1 0.25\n0 6 1 0.25\n0 8 1 0.25\n0 9 1 0.25\n0 10 1 0.25\n0 11 1 0.25\n"
    "0 12 1 0.25\n0 13 1 0.25\n0 14 1 0.25\n0 15 1 0.25\n0 16 1 0.25\n1 9 1 0.25\n"
    "1 0 0 0\n1 1 0 0\n1 3 0 0\n1 4 0 0\n1 5 0 0\n1 6 0 0\n1 7 0 0\n1 8 0 0\n1 10 0 0\n1 11 0 0\n1 12 0 0\n"
    "1 13 0 0\n1 14 0 0\n1 15 0 0\n1 16 0 0\n";

// An engine record as the open allocates it, with a filled profiler.
keel_engine* engineWithProfile(const std::string& profile, const std::string& hotlist) {
    auto* engine = static_cast<keel_engine*>(xcalloc(1, sizeof(keel_engine)));
    engine->model.fd = -1;
    engine->support.fd = -1;
    fillProfile(&engine->profiler);
    engine->profiler.profile_path = keel_strdup(profile.c_str());
    engine->profiler.hotlist_path = keel_strdup(hotlist.c_str());
    return engine;
}

TEST_F(Engine, TheCloseWritesTheProfileAndTheHotlistOfAFilledRecord) {
    const std::filesystem::path profile = home_ / "profile.json", hotlist = home_ / "hotlist.txt";
    const std::string err = stderrOf([&] { keel_engine_close(engineWithProfile(profile, hotlist)); });
    EXPECT_EQ(err, "keel: wrote Metal expert locality profile to " + profile.string() +
                       " (7 layer records, 24 selections)\nkeel: wrote Metal expert hotlist to " + hotlist.string() +
                       " (7 layer records, 24 selections)\n");
    EXPECT_EQ(fixtures::readFile(profile), kProfile);
    EXPECT_EQ(fixtures::readFile(hotlist), kHotlist);
    const auto json = nlohmann::json::parse(fixtures::readFile(profile));
    EXPECT_EQ(json["model"], "M\"o\\d\te\x01l");
    EXPECT_EQ(json["layers_detail"][0]["top_experts"].size(), 16u);
}

TEST_F(Engine, AProfileInAMissingFolderIsReportedAndTheCloseCompletes) {
    const std::filesystem::path profile = home_ / "missing" / "profile.json", hotlist = home_ / "hotlist.txt";
    const std::string err = stderrOf([&] { keel_engine_close(engineWithProfile(profile, hotlist)); });
    EXPECT_EQ(err, "keel: failed to open expert profile output " + profile.string() +
                       ": No such file or directory\nkeel: wrote Metal expert hotlist to " + hotlist.string() +
                       " (7 layer records, 24 selections)\n");
    EXPECT_EQ(fixtures::readFile(hotlist), kHotlist);
}

}  // namespace engine_test
