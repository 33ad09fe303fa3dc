// The layer-major prefill driver under SSD streaming on lavapipe, on the
// 128-expert streaming file with a narrow attention: each way a batch's shared expert overlaps the
// picked experts' page-in (shared read-ahead, a pread thread, madvise
// workers) gives the plain order's logits bit for bit with quality on, and
// a refused layer install fails the chunk with its line, every job joined,
// the next chunk running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/process_threads.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "cpu_session.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_stream_prefill_forms_test {

using u32 = std::uint32_t;

constexpr u32 kTokens = 4;

// Advances one character past each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Opens a streaming engine and graph for each test. The tests then call chunk() repeatedly on that
// one graph, so a result can be compared with an earlier one from the same setup.
class GpuStreamPrefillForms : public ::testing::Test {
protected:
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        // Snapshots the environment after the home is set up, so anything that call exports is
        // seen by the engine opened below.
        switches_.emplace(base::readSwitches(std::getenv));
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        // The active variant is a process-wide global, so it is kept here for TearDown to put back
        // for later tests.
        saved_ = keel_active_variant;
        keel_engine_options o{};
        o.model_path = keel_test::narrowStream128File().c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        o.ssd_streaming = true;
        o.expert_cache_experts = 128;
        o.quality = true;
        o.no_hotlist_seed = true;
        // A fatal assertion inside the lambda would leave only the lambda, so the null check after
        // it is what stops SetUp, with the captured text as its message.
        const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine_, &o), 0); });
        ASSERT_NE(engine_, nullptr) << err;
        ASSERT_TRUE(keel_gpu_graph_alloc_raw_cap(&graph_, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(64, 16), 64, 16,
                                                 false, nullptr));
        graph_.ssd_streaming = true;
    }
    // GoogleTest runs this even after a fatal failure in SetUp, hence the null check on the
    // engine. The graph was allocated from the engine's weights, so it is freed first. Validation
    // errors are read last, so those raised while freeing count too.
    void TearDown() override {
        keel_gpu_graph_free(&graph_);
        if (engine_ != nullptr) keel_engine_close(engine_);
        keel_active_variant = saved_;
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    // One layer-major chunk of the prompt from position 0, its stderr kept.
    bool chunk(std::vector<float>& logits, std::string* err = nullptr) {
        logits.assign(keel_active_variant.n_vocab, 0.0f);
        const std::vector<std::int32_t> ids = keel_test::promptOf(kTokens, 7);
        // Points into ids without copying, so ids must outlive the prefill call. Both counts are
        // 4.
        const keel_tokens prompt{const_cast<std::int32_t*>(ids.data()), static_cast<std::int32_t>(ids.size()),
                                 static_cast<std::int32_t>(ids.size())};
        bool ok = false;
        const std::string text = keel_test::stderrOf([&] {
            // The reset drops what an earlier chunk left in the graph, which lets one graph serve
            // several runs. If it fails, the prefill is skipped and the chunk reports false.
            ok = keel_gpu_graph_reset_prefill_state(&graph_) &&
                 keel_gpu_graph_prefill_layer_major(&graph_, {engine_->model.base, engine_->model.size}, &engine_->weights, &prompt, 0,
                                                    kTokens, logits.data(), false, nullptr, nullptr, nullptr);
        });
        if (err != nullptr) *err = text;
        return ok;
    }

    fixtures::TempDir home_;
    // Declared after home_, so it is destroyed first and the directory outlasts the switches.
    std::optional<base::ScopedSwitches> switches_;
    keel_model_variant saved_{};
    keel_engine* engine_ = nullptr;
    keel_gpu_graph graph_{};
};

TEST_F(GpuStreamPrefillForms, EverySharedExpertOverlapGivesThePlainOrdersBits) {
    std::vector<float> want;
    // The reference runs before any case's switches are in scope.
    ASSERT_TRUE(chunk(want));
    const u32 layers = keel_active_variant.n_layer;
    const struct {
        const char* name;
        std::vector<std::pair<std::string_view, const char*>> switches;
        const char* line;  // printed once a layer
    } cases[] = {
        {"shared read-ahead",
         {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD_SHARED", ""}, {"KEEL_METAL_STREAMING_PREFILL_SELECTED_READAHEAD_PROFILE", ""}},
         "keel: Metal streaming prefill selected readahead layer="},
        {"page-in",
         {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_PAGEIN", ""}, {"KEEL_METAL_STREAMING_PREFILL_SELECTED_PAGEIN_PROFILE", ""}},
         "keel: Metal streaming prefill selected page-in layer="},
        {"madvise, 3 workers",
         {{"KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_MADVISE", ""},
          {"KEEL_METAL_STREAMING_PREFILL_SELECTED_MADVISE_PROFILE", ""},
          {"KEEL_METAL_STREAMING_PREFILL_SELECTED_MADVISE_THREADS", "3"}},
         "keel: Metal streaming prefill selected madvise layer="},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so the cases never stack. Variables the case doesn't list fall
        // through to the real environment.
        const base::ScopedSwitches s(base::readSwitches([&](const char* variable) {
            for (const auto& [name, value] : c.switches)
                if (name == variable) return value;
            // The cast gives both returns the type const char*, which the lambda's deduced return
            // type requires.
            return static_cast<const char*>(std::getenv(variable));
        }));
        std::vector<float> got;
        std::string err;
        ASSERT_TRUE(chunk(got, &err)) << c.name << "\n" << err;
        // Compares bytes rather than values, so even 0.0 against -0.0 would fail.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * want.size()), 0) << c.name;
        // Equal logits alone would also pass if the switch did nothing; one line per layer shows
        // the overlap really ran.
        EXPECT_EQ(count_of(err, c.line), layers) << c.name << "\n" << err;
        EXPECT_EQ(count_of(err, " ok=0"), 0u) << c.name << "\n" << err;
    }
}

TEST_F(GpuStreamPrefillForms, ARefusedLayerInstallFailsTheChunkWithEveryJobJoined) {
    std::vector<float> want;
    ASSERT_TRUE(chunk(want));
    // Counted after a full chunk, so threads that outlive a normal run are already in the
    // baseline.
    const std::size_t threads = fixtures::processThreads();
    // Layer 2's job is running when layer 1's install is refused.
    const base::ScopedSwitches ahead(fixtures::switchesWith(
        {{"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "2"}, {"KEEL_METAL_STREAMING_PREFILL_LAYER_PAGEIN_PROFILE", ""}}));
    // Layers count from 0, so the refusal lands on the second one. It must be spent by then, as
    // the last chunk succeeds without clearing it.
    keel_gpu_stream_refuse_installs_for_testing("layer", 1, 1);
    std::vector<float> got;
    std::string err;
    EXPECT_FALSE(chunk(got, &err));
    EXPECT_NE(err.find("keel: Metal SSD streaming failed to map layer model spans"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "failed to map layer model spans"), 1u) << "the chunk stops at the refusal\n" << err;
    // The trailing space keeps layer=2 from matching layer=20.
    EXPECT_NE(err.find("keel: Metal streaming prefill layer pread layer=2 "), std::string::npos) << "layer 2's job joined\n" << err;
    EXPECT_EQ(err.find("layer pread layer=3 "), std::string::npos) << "no job past the refusal\n" << err;
    // Waits for the count to settle, since a finished thread can take a moment to leave the
    // process.
    EXPECT_EQ(fixtures::processThreadsSettledAt(threads), threads) << "no page-in thread left running";
    // Runs with the same graph and the prepare-ahead switches still in force, so the failed chunk
    // must leave nothing behind that changes the logits.
    ASSERT_TRUE(chunk(got, &err)) << err;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * want.size()), 0);
}

}  // namespace gpu_stream_prefill_forms_test
