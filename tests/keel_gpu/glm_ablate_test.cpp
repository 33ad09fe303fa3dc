// The GLM decode's ablation switch, read once a process, so each value runs
// in a child process of its own over the `keel-glm-gpu` file (8 layers, the
// first dense): two tokens through the one-token forward with every
// layer's output row dumped. A named step changes the rows from the first
// layer that runs it on, and no earlier one; the indexer's steps change
// nothing below top-k, where no layer reads what they write.
#include <fstream>
#include <iterator>

#include "../keel/keel_test_support.h"
#include "child_run.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_glm_ablate.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "base/switches.h"
#include "shared_spirv_cache.h"

namespace glm_ablate_test {

using u32 = std::uint32_t;

constexpr u32 normal_layers = 8;

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GlmAblation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fixtures::TempDir();
        fixtures::writeKeelGlm(folder_->path() / "glm.gguf", fixtures::keelGpuGlmGeometry(), fixtures::KeelData::seeded, true);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Runs tokens 7 and 9 at positions 0 and 1 in a child with
    // KEEL_GLM_DECODE_ABLATE = `value` (null: unset), the layers' rows
    // dumped under <name>; the child's standard error.
    std::string run(const char* value, const std::string& name) {
        const std::filesystem::path home = folder_->path() / ("home-" + name);
        std::filesystem::create_directories(home);
        const keel_gpu_test::Child child = keel_gpu_test::run_child(home, [&] {
            ::setenv("HOME", home.c_str(), 1);
            keel_gpu_test::share_spirv_cache(home);
            ::setenv("KEEL_LOCK_FILE", (home / "keel.lock").c_str(), 1);
            ::setenv("KEEL_GPU_VALIDATION", "1", 1);
            ::setenv("KEEL_GLM_MEMORY_GUARD_RESERVE_GB", "0", 1);  // a reserve for far larger machines
            if (value != nullptr) ::setenv("KEEL_GLM_DECODE_ABLATE", value, 1);
            ::setenv("KEEL_GLM_HIDDEN_DUMP", (folder_->path() / name).c_str(), 1);
            ::setenv("KEEL_GLM_HIDDEN_DUMP_LAYER", "all", 1);
            base::ScopedSwitches scoped(base::readSwitches(std::getenv));
            if (!keel_stage_kernel_sources()) return 2;
            keel_gpu_set_required_kernels_for_testing({});
            const std::string path = (folder_->path() / "glm.gguf").string();
            keel_engine_options o{};
            o.model_path = path.c_str();
            o.backend = KEEL_BACKEND_METAL;
            keel_engine* engine = nullptr;
            if (keel_engine_open(&engine, &o) != 0) return 3;
            keel_gpu_glm_graph g{};
            if (!keel_gpu_glm_graph_alloc_slice(&g, engine, &engine->weights, 32, false, false, 0, 0, normal_layers - 1, true, true)) return 4;
            std::vector<float> logits(keel_active_variant.n_vocab);
            bool ok = true;
            for (u32 pos = 0; pos < 2; ++pos)
                ok = ok && keel_gpu_glm_forward_token(&g, engine, &engine->weights, pos == 0 ? 7 : 9, nullptr, pos, nullptr, logits.data(), false);
            keel_gpu_glm_graph_free(&g);
            keel_engine_close(engine);
            return !ok ? 5 : gpu::validation_error_count() != 0 ? 6 : 0;
        }, 240);
        EXPECT_EQ(child.status, 0) << child.err;
        return child.err;
    }
    // Layer il's output row of the second token in the run `name`.
    static std::string row(const std::string& name, u32 il) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".L%02u.T01", il);
        return bytes_of(folder_->path() / (name + suffix));
    }

    static fixtures::TempDir* folder_;
};

fixtures::TempDir* GlmAblation::folder_ = nullptr;

TEST_F(GlmAblation, ANamedStepChangesTheRowsFromTheFirstLayerThatRunsIt) {
    const std::string plain = run(nullptr, "plain");
    EXPECT_EQ(plain.find("GLM decode ablation"), std::string::npos) << plain;
    ASSERT_EQ(row("plain", 0).size(), 4ull * fixtures::keelGpuGlmGeometry().embd);
    const struct {
        const char* value;
        const char* name;
        u32 mask;
        u32 first_changed;  // normal_layers: none
    } cases[] = {
        {"routed", "routed", 0x10, 1},  // layer 0 is dense, every later one routed
        {"attn_out", "attn_out", 0x1, 0},
        {"xindexer,", "indexer", 0x8, normal_layers},  // a word anywhere in the value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string err = run(c.value, c.name);
        char line[128];
        std::snprintf(line, sizeof line, "keel: GLM decode ablation active (mask 0x%x) \u2014 output is garbage, timing only\n", c.mask);
        const std::size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "printed more than once";
        for (u32 il = 0; il < normal_layers; ++il) {
            const std::string got = row(c.name, il);
            ASSERT_EQ(got.size(), 4ull * fixtures::keelGpuGlmGeometry().embd) << "layer " << il;
            if (il < c.first_changed)
                EXPECT_EQ(got, row("plain", il)) << "layer " << il << " changed";
            else
                EXPECT_NE(got, row("plain", il)) << "layer " << il << " kept its row";
        }
    }
}

TEST(GlmAblationMask, EachWordSetsItsBitAnywhereInTheValue) {
    const std::pair<const char*, u32> cases[] = {
        {nullptr, 0}, {"", 0}, {"none", 0}, {"attn_out", 1}, {"attn_core", 2}, {"qpath", 4}, {"indexer", 8},
        {"routed", 16}, {"shared", 32}, {"qklow", 64}, {"routed+shared", 48}, {"ROUTED", 0}, {"x_qklowqpath_", 68},
    };
    for (const auto& [text, mask] : cases) EXPECT_EQ(keel_gpu_glm_decode_ablate_parse(text), mask) << (text ? text : "null");
}

}  // namespace glm_ablate_test
