// The DeepSeek-V4 GPU graph on lavapipe: its sizes at the real Flash shape,
// the tiny file's graph (allocation, compressor state, reset, release, a
// shared prefill workspace, steering), the output head against keel's CPU
// head, the projection dispatch, the stage profile rule, the dumps and the decode
// layer's attention half against keel's CPU layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_routing.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn.h"
#include "keel/gpu/keel_gpu_graph_hc.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_kernels.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"
#include "../keel_gpu/child_run.h"
#include "../keel_gpu/tensor_reads.h"

namespace gpu_graph_test {

using keel_gpu_test::read_floats;

using keel_test::stderrOf;

bool all_equal(const std::vector<float>& v, float value) {
    for (float f : v) {
        if (f != value) return false;
    }
    return true;
}

// The variant and ratios of a test, put back afterwards.
class VariantScope {
public:
    VariantScope() : saved_(keel_active_variant) { std::memcpy(ratios_, keel_layer_compress_ratio, sizeof ratios_); }
    ~VariantScope() {
        keel_active_variant = saved_;
        std::memcpy(keel_layer_compress_ratio, ratios_, sizeof ratios_);
    }

private:
    keel_model_variant saved_;
    std::uint32_t ratios_[KEEL_MAX_LAYERS];
};

// DeepSeek V4 Flash's layout: 43 layers, window 128, ratios 0, 0, then 4 and 128.
void use_flash_layout(bool compressed) {
    keel_active_variant.variant = KEEL_VARIANT_FLASH;
    keel_active_variant.n_layer = 43;
    keel_active_variant.n_swa = 128;
    const std::vector<std::uint32_t> ratios = fixtures::keelFlashGeometry().compressRatios();
    for (std::uint32_t l = 0; l < 43; ++l) keel_layer_compress_ratio[l] = compressed ? ratios[l] : 0;
}

TEST(GpuGraphSizing, FollowsTheContextChunkAndRawRequestAtFlashsShape) {
    VariantScope scope;
    use_flash_layout(true);
    struct Case {
        const char* raw_cap_switch;
        std::uint32_t ctx, chunk_request, raw_cap, chunk, comp4, comp128, prefill_comp;
    };
    const Case cases[] = {
        {nullptr, 1000, 1000, 1000, 1000, 252, 9, 252},         // request 1024, held to the context
        {nullptr, 65536, 0, 4352, 4096, 16386, 514, 1026},      // 4096 + 128 rounded to 4352
        {"100000", 32768, 0, 8192, 4096, 8194, 258, 1026},      // the switch held to 8192
        {"16", 32768, 0, 128, 4096, 8194, 258, 1026},           // and raised to the window
    };
    for (const Case& c : cases) {
        base::Switches s = base::switches();
        s.keel_metal_graph_raw_cap = c.raw_cap_switch ? std::optional<std::string>(c.raw_cap_switch) : std::nullopt;
        base::ScopedSwitches scoped(s);
        const std::uint32_t chunk = keel_graph_prefill_chunk(static_cast<int>(c.ctx), c.chunk_request);
        keel_gpu_graph g{};
        keel_gpu_graph_size(&g, keel_graph_raw_rows(c.ctx, chunk), c.ctx, chunk);
        EXPECT_EQ(g.raw_cap, c.raw_cap) << c.ctx;
        EXPECT_EQ(g.prefill_chunk, c.chunk) << c.ctx;
        EXPECT_EQ(g.raw_window, 128u);
        EXPECT_EQ(g.comp_cap[0], 0u);
        EXPECT_EQ(g.comp_cap[2], c.comp4) << c.ctx;
        EXPECT_EQ(g.comp_cap[3], c.comp128) << c.ctx;
        EXPECT_EQ(g.comp_cap_max, c.comp4);
        EXPECT_EQ(g.prefill_comp_cap, c.prefill_comp) << c.ctx;
    }
    // Without compressed layers the context stands for the smallest ratio.
    use_flash_layout(false);
    keel_gpu_graph g{};
    keel_gpu_graph_size(&g, 1024, 4096, 4096);
    EXPECT_EQ(g.comp_cap_max, 3u);
    EXPECT_EQ(g.prefill_comp_cap, 3u);
}

TEST(GpuGraphProfile, LayerSwitchesSelectAsTheirTextSays) {
    struct Case {
        const char *enable, *layers;
        bool layer3, layer7;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, false}, {" ON ", nullptr, true, true}, {"Off", nullptr, false, false},
        {"", nullptr, true, true},        {"7", nullptr, false, true},   {"7", "3", true, false},
        {"all", "3x", false, false},      {"1", "4294967296", false, false}, {"1", " 3 ", true, false},
        {"3,7", nullptr, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_graph_stage_profile_enabled_for_layer(c.enable, c.layers, 3), c.layer3) << (c.enable ? c.enable : "unset");
        EXPECT_EQ(keel_gpu_graph_stage_profile_enabled_for_layer(c.enable, c.layers, 7), c.layer7) << (c.enable ? c.enable : "unset");
    }
    EXPECT_TRUE(keel_gpu_graph_env_value_eq("ONx", 2, "on"));
    EXPECT_FALSE(keel_gpu_graph_env_value_eq("ON", 2, "one"));
}

TEST(GpuGraphHc, CheckToleranceTakesOnlyAFinitePositiveNumber) {
    for (const char* text : {"0", "-1", "nan", "inf", "abc", ""}) EXPECT_EQ(keel_gpu_graph_hc_check_tolerance(text), 2e-4f) << text;
    EXPECT_EQ(keel_gpu_graph_hc_check_tolerance(nullptr), 2e-4f);
    EXPECT_EQ(keel_gpu_graph_hc_check_tolerance("1e-3"), 1e-3f);
}

using keel_gpu_child::use_home;

// The tiny file opened on the GPU backend, the runtime started without
// start-up pipelines (every kernel is built on first use); null after the
// failure is reported.
keel_engine* open_tiny_engine(const std::string& path = keel_test::tinyDsv4File()) {
    if (!keel_gpu_child::stage_kernels()) return nullptr;
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    keel_engine* engine = nullptr;
    const std::string err = stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine, &o), 0); });
    EXPECT_NE(engine, nullptr) << err;
    return engine;
}

// In a child process (so that the switches read once stay unread in this
// one): a private HOME, validation on, `env` set before the switches are
// read, then `body` over the engine opened on `file`; the child passes when
// nothing failed and validation stayed silent.
keel_gpu_test::Child engine_child(const std::filesystem::path& home, const std::vector<std::pair<const char*, std::string>>& env,
                                  const std::string& file, const std::function<void(keel_engine*)>& body) {
    return keel_gpu_test::run_child(home, [&] {
        keel_gpu_child::use_validated_home(home);
        for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_engine* engine = open_tiny_engine(file);
        if (engine == nullptr) return 2;
        body(engine);
        keel_engine_close(engine);
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    });
}

class GpuGraph : public ::testing::Test {
protected:
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        engine_ = open_tiny_engine();
        ASSERT_NE(engine_, nullptr);
        model_ = {engine_->model.base, engine_->model.size};
    }
    void TearDown() override {
        if (engine_ != nullptr) keel_engine_close(engine_);
        keel_gpu_use_product_kernels_for_testing();
        EXPECT_EQ(gpu::validation_error_count(), 0);
        ::unsetenv("KEEL_GPU_VALIDATION");
    }
    // A graph of `ctx` positions and chunks of `chunk`.
    bool alloc(keel_gpu_graph* g, std::uint32_t ctx, std::uint32_t chunk, const keel_gpu_graph* shared = nullptr) {
        return keel_gpu_graph_alloc_raw_cap(g, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(ctx, chunk), ctx, chunk,
                                            false, shared);
    }
    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;
    keel_engine* engine_ = nullptr;
    keel_gpu_model model_{};
};

TEST_F(GpuGraph, AllocatesEveryLayersStateResetsItAndReleasesEverything) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t live = keel_gpu_tensor_stats_read().live_count;
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 512, 64));
    EXPECT_EQ(g.raw_cap, 256u);  // 64 + the window of 8, rounded up to 256
    EXPECT_EQ(g.q_rank, 128u);
    EXPECT_EQ(g.n_vocab_out, v.n_vocab);
    EXPECT_TRUE(g.owns_prefill_workspace);
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        const std::uint32_t r = keel_layer_compress_ratio[l];
        ASSERT_NE(g.raw_kv[l], nullptr);
        EXPECT_EQ(keel_gpu_tensor_bytes(g.raw_kv[l]), 4ull * g.raw_cap * v.head_dim);
        EXPECT_EQ(g.comp_kv[l] != nullptr, r != 0) << l;
        EXPECT_EQ(g.index_k[l] != nullptr, r == 4) << l;
        if (r == 0) continue;
        EXPECT_EQ(g.comp_cap[l], 512 / r + 2);
        const keel_gpu_state_shape s = keel_gpu_graph_comp_state_shape(r);
        EXPECT_TRUE(all_equal(read_floats(g.comp_state_kv[l], s.rows * s.width), 0.0f)) << l;
        EXPECT_TRUE(all_equal(read_floats(g.comp_state_score[l], s.rows * s.width), -1e30f)) << l;
        if (r == 4) {
            EXPECT_TRUE(all_equal(read_floats(g.index_state_score[l], 16ull * v.indexer_head_dim), -1e30f)) << l;
        }
    }

    // What a decode leaves behind, then the reset.
    const std::uint32_t l4 = 2, l128 = 3;
    ASSERT_EQ(keel_layer_compress_ratio[l4], 4u);
    ASSERT_EQ(keel_layer_compress_ratio[l128], 128u);
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.comp_state_score[l4], 16ull * v.head_dim, 3.0f));
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.comp_state_kv[l128], 128ull * v.head_dim, 5.0f));
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.index_state_score[l4], 16ull * v.indexer_head_dim, 1.0f));
    g.comp_rows[l4] = 9;
    g.index_rows[l4] = 9;
    ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&g));
    EXPECT_EQ(g.comp_rows[l4], 0u);
    EXPECT_EQ(g.index_rows[l4], 0u);
    EXPECT_TRUE(all_equal(read_floats(g.comp_state_score[l4], 16ull * v.head_dim), -1e30f));
    EXPECT_TRUE(all_equal(read_floats(g.comp_state_kv[l128], 128ull * v.head_dim), 0.0f));
    EXPECT_TRUE(all_equal(read_floats(g.index_state_score[l4], 16ull * v.indexer_head_dim), -1e30f));

    keel_gpu_graph_free(&g);
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, live);
    EXPECT_EQ(g.raw_kv[0], nullptr);
    EXPECT_EQ(g.host_embd, nullptr);
}

TEST_F(GpuGraph, LaterSessionsAliasTheHoldersWorkspaceWhenItIsLargeEnough) {
    const std::uint64_t live = keel_gpu_tensor_stats_read().live_count;
    const keel_weights* w = &engine_->weights;
    keel_gpu_graph holder{}, first{}, second{}, larger{};
    std::string err = stderrOf([&] { ASSERT_TRUE(keel_gpu_graph_alloc_shared(&first, &holder, w, &w->layers[0], 72, 512, 64, false)); });
    EXPECT_NE(err.find("keel: shared session prefill workspace enabled: cap=64, "), std::string::npos) << err;
    EXPECT_TRUE(holder.owns_prefill_workspace);
    EXPECT_FALSE(first.owns_prefill_workspace);
    ASSERT_NE(holder.workspace.batch_ffn_out, nullptr);
    EXPECT_EQ(keel_gpu_graph_prefill_workspace_bytes(&holder), keel_gpu_graph_prefill_workspace_bytes(&first));

    ASSERT_TRUE(keel_gpu_graph_alloc_shared(&second, &holder, w, &w->layers[0], 40, 256, 32, false));
    EXPECT_EQ(second.workspace.batch_hc_cur, holder.workspace.batch_hc_cur);
    EXPECT_EQ(second.workspace.batch_ffn_out, holder.workspace.batch_ffn_out);
    EXPECT_NE(second.hc_cur, first.hc_cur);

    err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_alloc_shared(&larger, &holder, w, &w->layers[0], 136, 512, 128, false)); });
    EXPECT_NE(err.find("keel: shared prefill workspace is incompatible (capacity 64/128, embedding tier 0/0)\n"), std::string::npos)
        << err;
    EXPECT_EQ(larger.hc_cur, nullptr);

    // The sessions leave the shared tensors to the holder.
    keel_gpu_graph_free(&first);
    keel_gpu_graph_free(&second);
    std::vector<float> still(4);
    EXPECT_TRUE(keel_gpu_tensor_read(holder.workspace.batch_hc_cur, 0, still.data(), 16));
    keel_gpu_graph_free(&holder);
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, live);
}

TEST_F(GpuGraph, SteeringLoadsTheFileOrSaysWhyNot) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    EXPECT_TRUE(keel_gpu_graph_load_directional_steering(&g, nullptr, 0.0f, 0.0f));
    EXPECT_EQ(g.steer_vectors, nullptr);
    std::string err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_load_directional_steering(&g, "", 1.0f, 0.0f)); });
    EXPECT_EQ(err, "keel: directional steering needs --dir-steering-file\n");

    const std::filesystem::path short_file = home_ / "short.f32", file = home_ / "steer.f32";
    std::vector<float> values(std::size_t{v.n_layer} * v.n_embd);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) * 0.25f;
    std::ofstream(short_file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 4 * (values.size() - 1));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 4 * values.size());
    err = stderrOf([&] { EXPECT_FALSE(keel_gpu_graph_load_directional_steering(&g, short_file.c_str(), 1.0f, 0.5f)); });
    EXPECT_NE(err.find("keel: failed to load directional steering vectors from " + short_file.string()), std::string::npos) << err;
    EXPECT_EQ(g.steer_vectors, nullptr);

    err = stderrOf([&] { EXPECT_TRUE(keel_gpu_graph_load_directional_steering(&g, file.c_str(), 1.0f, 0.5f)); });
    EXPECT_EQ(err, "keel: directional steering enabled: " + file.string() + " attn=1 ffn=0.5\n");
    EXPECT_EQ(read_floats(g.steer_vectors, values.size()), values);
    EXPECT_EQ(g.steer_ffn_scale, 0.5f);
    keel_gpu_graph_free(&g);
}

// A final HC state of small seeded values.
std::vector<float> seeded_state() {
    const std::uint64_t n = std::uint64_t{keel_active_variant.n_hc} * keel_active_variant.n_embd;
    std::vector<float> state(n);
    for (std::uint64_t i = 0; i < n; ++i) state[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
    return state;
}

// The input state of layer `l` at `pos`: seeded values varied by both.
std::vector<float> layer_input(std::uint32_t l, std::uint32_t pos) {
    std::vector<float> state = seeded_state();
    for (std::size_t i = 0; i < state.size(); ++i) state[i] *= std::cos(0.11f * static_cast<float>(pos * 7 + l + i % 13));
    return state;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += double{a[i]} * b[i];
    return sum;
}

// `x` less its component along the unit `d`.
std::vector<float> without_direction(const std::vector<float>& x, const std::vector<float>& d) {
    const double along = dot(x, d);
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i] - along * d[i]);
    return out;
}

double largest_apart(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::fmax(worst, std::fabs(double{a[i]} - b[i]));
    return worst;
}

// Two graphs decode every layer at positions 0 and 1 from the same inputs,
// one steered at both scales 1 by unit directions off every axis, one not.
// The steered attention output is the plain one less its component along
// the layer's direction, and the steered FFN sum (routed plus shared) is the
// sum less its own: what is left along the direction is under 1e-5 of the
// output's length (a rounding error), while each layer's plain outputs hold
// over 1e-2 along it (or the check could not fail). The steered graph's own
// pre-steering sum is the FFN's reference, since the steered attention
// changes the FFN's input.
int steering_child(const std::filesystem::path& home) {
    keel_gpu_child::use_validated_home(home);
    base::ScopedSwitches scoped(base::readSwitches(std::getenv));
    keel_engine* engine = open_tiny_engine();
    if (engine == nullptr) return 2;
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t E = v.n_embd;
    const std::uint64_t HC = std::uint64_t{v.n_hc} * E;
    const keel_gpu_model m{engine->model.base, engine->model.size};
    std::vector<std::vector<float>> dirs(v.n_layer, std::vector<float>(E));
    std::vector<float> all;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        for (std::uint32_t i = 0; i < E; ++i) dirs[l][i] = std::sin(0.9f * static_cast<float>(i) + 1.3f * static_cast<float>(l)) + 0.4f;
        const double norm = std::sqrt(dot(dirs[l], dirs[l]));
        for (float& f : dirs[l]) f = static_cast<float>(f / norm);
        all.insert(all.end(), dirs[l].begin(), dirs[l].end());
    }
    const std::filesystem::path file = home / "steer.f32";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), 4 * all.size());

    keel_gpu_graph plain{}, steered{};
    for (keel_gpu_graph* g : {&plain, &steered}) {
        EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(g, &engine->weights, &engine->weights.layers[0], keel_graph_raw_rows(256, 32), 256, 32,
                                                 false, nullptr));
    }
    EXPECT_TRUE(keel_gpu_graph_load_directional_steering(&steered, file.c_str(), 1.0f, 1.0f));
    const auto decode = [&](keel_gpu_graph* g, std::uint32_t l, std::uint32_t pos) {
        const std::vector<float> state = layer_input(l, pos);
        return keel_gpu_tensor_write(g->hc_cur, 0, state.data(), 4 * HC) && keel_gpu_begin_commands() &&
               keel_gpu_graph_encode_decode_layer(g, m, &engine->weights.layers[l], l, pos, keel_gpu_graph_decode_raw_rows(0, pos, g->raw_cap),
                                                  1) &&
               keel_gpu_end_commands();
    };
    const auto ffn_sum = [&](const keel_gpu_graph& g) {
        std::vector<float> sum = read_floats(g.moe_out, E);
        const std::vector<float> shared = read_floats(g.shexp_out, E);
        for (std::uint32_t i = 0; i < E; ++i) sum[i] += shared[i];
        return sum;
    };
    // The plain outputs' largest share along the direction, by layer, for
    // the attention and the FFN.
    std::vector<std::array<double, 2>> plain_most(v.n_layer, {0.0, 0.0});
    double steered_most = 0.0, apart_most = 0.0;
    for (std::uint32_t pos = 0; pos < 2; ++pos) {
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            SCOPED_TRACE(testing::Message() << "layer " << l << ", position " << pos);
            const std::vector<float>& d = dirs[l];
            if (!decode(&plain, l, pos) || !decode(&steered, l, pos)) {
                ADD_FAILURE() << "the decode failed";
                return 1;
            }
            const std::vector<float> plain_attn = read_floats(plain.attn_out, E), plain_ffn = ffn_sum(plain);
            const std::vector<float> attn = read_floats(steered.attn_out, E), ffn = read_floats(steered.ffn_out, E);
            const std::vector<float> want_attn = without_direction(plain_attn, d), want_ffn = without_direction(ffn_sum(steered), d);
            const struct {
                const char* name;
                const std::vector<float>&plain, &got, &want;
            } cases[] = {{"attention", plain_attn, attn, want_attn}, {"FFN", plain_ffn, ffn, want_ffn}};
            for (const auto& c : cases) {
                const double plain_along = std::fabs(dot(c.plain, d)) / std::sqrt(dot(c.plain, c.plain));
                const double along = std::fabs(dot(c.got, d)) / std::sqrt(dot(c.got, c.got));
                const double apart = largest_apart(c.got, c.want) / std::sqrt(dot(c.want, c.want));
                plain_most[l][&c - cases] = std::fmax(plain_most[l][&c - cases], plain_along);
                EXPECT_LT(along, 1e-5) << c.name;
                EXPECT_LT(apart, 1e-5) << c.name;
                steered_most = std::fmax(steered_most, along);
                apart_most = std::fmax(apart_most, apart);
            }
        }
    }
    double plain_least = 1.0;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        EXPECT_GT(plain_most[l][0], 1e-2) << "attention, layer " << l;
        EXPECT_GT(plain_most[l][1], 1e-2) << "FFN, layer " << l;
        plain_least = std::fmin(plain_least, std::fmin(plain_most[l][0], plain_most[l][1]));
    }
    std::fprintf(stderr, "steering: plain |x.d|/|x| up to >= %g a layer, steered <= %g, apart from x - (x.d)d <= %g of |x|\n",
                 plain_least, steered_most, apart_most);
    keel_gpu_graph_free(&plain);
    keel_gpu_graph_free(&steered);
    keel_engine_close(engine);
    return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
}

// In a child process, so that the switches the layer reads once stay unread
// in this one.
TEST(GpuGraphDecode, SteeringTakesEachLayersDirectionOutOfTheAttentionAndFfnOutputs) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] { return steering_child(home.path()); });
    EXPECT_EQ(child.status, 0) << child.err;
    const std::size_t measured = child.err.find("steering: ");
    if (measured != std::string::npos) std::printf("%s", child.err.substr(measured).c_str());
}

TEST_F(GpuGraph, OutputHeadFollowsKeelsCpuHeadAndRefusesOtherVocabularyTypes) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    const std::vector<float> state = seeded_state();
    ASSERT_TRUE(keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * state.size()));
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_TRUE(keel_gpu_graph_encode_output_head(&g, model_.map, model_.size, &engine_->weights, g.n_vocab_out));
    ASSERT_TRUE(keel_gpu_end_commands());
    const std::vector<float> got = read_floats(g.logits, g.n_vocab_out);
    std::vector<float> want(v.n_vocab);
    output_logits_one(want.data(), engine_, &engine_->weights, state.data());
    float worst = 0.0f, largest = 0.0f;
    for (std::uint32_t i = 0; i < v.n_vocab; ++i) {
        worst = std::fmax(worst, std::fabs(got[i] - want[i]));
        largest = std::fmax(largest, std::fabs(want[i]));
    }
    // The CPU quantises the normed row to Q8_0 for the vocabulary product,
    // the GPU multiplies it in F32: they part by about 0.4 % of the largest.
    EXPECT_GT(largest, 0.1f);
    EXPECT_LE(worst, 1e-2f * largest);

    // The same head over a vocabulary matrix of a type it does not read.
    for (std::uint32_t type : {10u /* Q2_K */, 1u /* F16 */}) {
        keel_tensor other = *engine_->weights.output;
        other.type = type;
        keel_weights changed = engine_->weights;
        changed.output = &other;
        ASSERT_TRUE(keel_gpu_begin_commands());
        EXPECT_FALSE(keel_gpu_graph_encode_output_head(&g, model_.map, model_.size, &changed, g.n_vocab_out)) << type;
        ASSERT_TRUE(keel_gpu_synchronize());
    }
    keel_gpu_graph_free(&g);
}

TEST_F(GpuGraph, OutputStageProfileTimesFiveStagesInFreshBatches) {
    base::Switches s = base::switches();
    s.keel_gpu_output_stage_profile = true;
    base::ScopedSwitches scoped(s);
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    EXPECT_TRUE(g.output_stage_profile);
    const std::vector<float> state = seeded_state();
    ASSERT_TRUE(keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * state.size()));
    ASSERT_TRUE(keel_gpu_begin_commands());
    const std::string err =
        stderrOf([&] { EXPECT_TRUE(keel_gpu_graph_encode_output_head(&g, model_.map, model_.size, &engine_->weights, g.n_vocab_out)); });
    EXPECT_TRUE(keel_gpu_commands_active());
    ASSERT_TRUE(keel_gpu_end_commands());
    std::vector<std::string> stages;
    for (std::size_t at = err.find("keel: metal layer stage part=output layer=6 pos=0 tokens=1 "); at != std::string::npos;
         at = err.find("keel: metal layer stage part=output layer=6 pos=0 tokens=1 ", at + 1)) {
        const std::size_t name = at + std::strlen("keel: metal layer stage part=output layer=6 pos=0 tokens=1 ");
        stages.push_back(err.substr(name, err.find('=', name) - name));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"hc_flat_norm", "hc_pre", "hc_weights", "hc_weighted_sum", "output_norm"})) << err;
    keel_gpu_graph_free(&g);
}

TEST_F(GpuGraph, ProjectionDispatchPicksByTypeAndChecksItsRows) {
    struct RowCase {
        std::uint32_t type;
        std::uint64_t cols, bytes;
        int ok;
    };
    for (const RowCase& c : {RowCase{12, 1000, 576, 1}, RowCase{8, 100, 136, 1}, RowCase{2, 64, 36, 1}, RowCase{1, 64, 0, 0},
                             RowCase{10, 256, 0, 0}}) {
        keel_tensor t{};
        t.type = c.type;
        std::uint64_t bytes = 99;
        EXPECT_EQ(keel_gpu_graph_dense_quant_row_bytes(&t, c.cols, &bytes), c.ok) << c.type;
        EXPECT_EQ(bytes, c.bytes) << c.type;
    }

    keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * 256), out = keel_gpu_tensor_alloc(4 * 256);
    keel_tensor q2k = *engine_->weights.layers[0].attn_q_a;
    q2k.type = 10;
    const std::string err = stderrOf([&] { EXPECT_EQ(keel_gpu_graph_matmul_plain_tensor(out, model_, &q2k, 256, 128, x, 1), 0); });
    EXPECT_EQ(err, "keel: Metal plain matmul does not support q2_k\n");
    EXPECT_EQ(keel_gpu_graph_matmul_dense_quant_tensor(out, model_, &q2k, 256, 128, x, 1), 0);
    keel_gpu_tensor_free(x);
    keel_gpu_tensor_free(out);

    // Rotary parameters: a compressed layer takes the compressed base and 1 / factor.
    const keel_model_variant& v = keel_active_variant;
    EXPECT_EQ(keel_gpu_layer_rope_freq_base(0), v.rope_freq_base);
    EXPECT_EQ(keel_gpu_layer_rope_freq_scale(0), 1.0f);
    EXPECT_EQ(keel_gpu_layer_rope_freq_base(2), v.compress_rope_freq_base);
    EXPECT_EQ(keel_gpu_layer_rope_freq_scale(2), 1.0f / v.rope_scale_factor);
}

TEST_F(GpuGraph, CommittedCompressedRowsLandAsHalvesAndMustFit) {
    const std::uint32_t D = keel_active_variant.head_dim, layer = 3;  // ratio 128
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    ASSERT_EQ(g.comp_cap[layer], 4u);
    std::vector<float> rows(2 * D);
    for (std::uint32_t i = 0; i < 2 * D; ++i) rows[i] = static_cast<float>(i % 13) - 6.0f;
    ASSERT_TRUE(keel_gpu_tensor_write(g.comp_out, 0, rows.data(), 4 * rows.size()));
    EXPECT_EQ(keel_gpu_graph_commit_attn_comp_stage(&g, layer, 2, 2), 1);
    std::vector<std::uint16_t> halves(2 * D);
    ASSERT_TRUE(keel_gpu_tensor_read(g.comp_kv[layer], 4 * D, halves.data(), 4 * D));
    EXPECT_EQ(halves[0], 0xC600);  // -6
    EXPECT_EQ(halves[D], 0xBC00);  // the second row starts at 512 % 13 - 6 = -1
    EXPECT_EQ(halves[D + 2], 0x3C00);  // then 0, 1
    EXPECT_EQ(keel_gpu_graph_commit_attn_comp_stage(&g, layer, 4, 1), 0);  // row 4 is the capacity
    EXPECT_EQ(keel_gpu_graph_commit_attn_comp_stage(&g, 0, 0, 1), 0);      // no compressed cache
    EXPECT_EQ(keel_gpu_graph_refresh_ratio4_compressor_state(&g, model_, g.comp_state_kv[2], g.comp_state_score[2], nullptr, nullptr,
                                                             nullptr, D, 2 * D, 0, 3),
              1);
    keel_gpu_graph_free(&g);
}

// After a prefill batch the ratio-4 state is rebuilt from the batch's last
// four normed rows: the window the decode's state holds after the same
// eight rows (its window closed at position 7, the state shifted), up to
// the batched products' rounding.
TEST_F(GpuGraph, Ratio4RefreshRebuildsTheStateTheDecodeLeaves) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t layer = 2, D = v.head_dim, E = v.n_embd, n = 8;
    ASSERT_EQ(keel_layer_compress_ratio[layer], 4u);
    const keel_layer_weights& l = engine_->weights.layers[layer];
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    const keel_gpu_state_shape shape = keel_gpu_graph_comp_state_shape(4);
    const std::uint64_t values = shape.rows * shape.width;
    std::vector<float> rows(std::size_t{n} * E);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.013f * static_cast<float>(i) + 0.5f);
    ASSERT_TRUE(keel_gpu_tensor_write(g.workspace.batch_attn_norm, 0, rows.data(), 4 * rows.size()));

    // The decode's steps over the eight rows, on a state of its own.
    keel_gpu_tensor kv = keel_gpu_tensor_alloc(4 * values), score = keel_gpu_tensor_alloc(4 * values);
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(kv, values, 0.0f));
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(score, values, -1e30f));
    for (std::uint32_t pos = 0; pos < n; ++pos) {
        ASSERT_TRUE(keel_gpu_tensor_write(g.attn_norm, 0, rows.data() + std::size_t{pos} * E, 4ull * E));
        ASSERT_TRUE(keel_gpu_begin_commands());
        ASSERT_TRUE(keel_gpu_matmul_f16_pair_tensor(g.comp_kv_proj, g.comp_score_proj, model_.map, model_.size, l.attn_compressor_kv->offset,
                                                    l.attn_compressor_gate->offset, E, 2ull * D, g.attn_norm, 1));
        ASSERT_TRUE(keel_gpu_compressor_update_tensor(g.comp_kv_proj, g.comp_score_proj, kv, score, g.comp_out, model_.map, model_.size,
                                                      l.attn_compressor_ape->offset, keel_gpu_layer_rope_freq_base(layer),
                                                      keel_gpu_layer_rope_freq_scale(layer), 0.0f, 1.0f, v.yarn_beta_fast, v.yarn_beta_slow,
                                                      v.rms_eps, l.attn_compressor_ape->type, l.attn_compressor_norm->offset,
                                                      l.attn_compressor_norm->type, D, 4, pos, 0, v.n_rot, 0, 0));
        ASSERT_TRUE(keel_gpu_end_commands());
    }
    // The refresh from the batch, over a state holding something else.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.comp_state_kv[layer], values, 7.0f));
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.comp_state_score[layer], values, 3.0f));
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_graph_refresh_ratio4_compressor_state(&g, model_, g.comp_state_kv[layer], g.comp_state_score[layer],
                                                             l.attn_compressor_kv, l.attn_compressor_gate, l.attn_compressor_ape, D, 2 * D, 0, n),
              1);
    ASSERT_TRUE(keel_gpu_end_commands());
    // Rows 0-3 hold the last window (the decode's shifted rows); rows 4-7,
    // which the decode overwrites before it reads them, start empty.
    const std::uint64_t half = values / 2;
    for (const auto& [got_t, want_t] : {std::pair{g.comp_state_kv[layer], kv}, std::pair{g.comp_state_score[layer], score}}) {
        const std::vector<float> got = read_floats(got_t, values), want = read_floats(want_t, values);
        float worst = 0.0f, largest = 0.0f;
        for (std::uint64_t i = 0; i < half; ++i) {
            worst = std::fmax(worst, std::fabs(got[i] - want[i]));
            largest = std::fmax(largest, std::fabs(want[i]));
        }
        EXPECT_GT(largest, 0.01f);
        EXPECT_LE(worst, 1e-5f * largest);
        const bool empty = got_t == g.comp_state_kv[layer]
                               ? std::all_of(got.begin() + half, got.end(), [](float x) { return x == 0.0f; })
                               : std::all_of(got.begin() + half, got.end(), [](float x) { return x <= -1e30f; });
        EXPECT_TRUE(empty);
    }
    keel_gpu_tensor_free(kv);
    keel_gpu_tensor_free(score);
    keel_gpu_graph_free(&g);
}

TEST_F(GpuGraph, AttentionOutputGroupSlicesFollowTheWholeGroupedProduct) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* wo_a = engine_->weights.layers[0].attn_output_a;
    ASSERT_EQ(wo_a->type, 8u);
    const std::uint64_t groups = v.n_out_group, rank = v.out_lora_rank, group_in = std::uint64_t{v.head_dim} * v.n_head / groups;
    std::vector<float> heads(groups * group_in);
    for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = std::sin(0.11f * static_cast<float>(i));
    keel_gpu_tensor all_heads = keel_gpu_tensor_alloc(4 * heads.size()), all_low = keel_gpu_tensor_alloc(4 * groups * rank);
    keel_gpu_tensor part_heads = keel_gpu_tensor_alloc(4 * 2 * group_in), part_low = keel_gpu_tensor_alloc(4 * 2 * rank);
    ASSERT_TRUE(keel_gpu_tensor_write(all_heads, 0, heads.data(), 4 * heads.size()));
    ASSERT_TRUE(keel_gpu_tensor_write(part_heads, 0, heads.data() + 3 * group_in, 4 * 2 * group_in));
    // The whole row by the grouped kernel, groups 3 and 4 one product each.
    ASSERT_EQ(keel_gpu_graph_attention_output_dense_quant_low(all_low, model_, wo_a, group_in, rank, 0, groups, all_heads), 1);
    ASSERT_EQ(keel_gpu_graph_attention_output_dense_quant_low(part_low, model_, wo_a, group_in, rank, 3, 2, part_heads), 1);
    const std::vector<float> all = read_floats(all_low, groups * rank), part = read_floats(part_low, 2 * rank);
    float worst = 0.0f, largest = 0.0f;
    for (std::uint64_t i = 0; i < 2 * rank; ++i) {
        worst = std::fmax(worst, std::fabs(part[i] - all[3 * rank + i]));
        largest = std::fmax(largest, std::fabs(all[3 * rank + i]));
    }
    EXPECT_GT(largest, 0.01f);
    EXPECT_LE(worst, 1e-5f * std::fmax(1.0f, largest));
    EXPECT_EQ(keel_gpu_graph_attention_output_dense_quant_low(part_low, model_, wo_a, group_in, rank, 3, 0, part_heads), 0);
    for (keel_gpu_tensor t : {all_heads, all_low, part_heads, part_low}) keel_gpu_tensor_free(t);
}

TEST_F(GpuGraph, BatchedAttentionOutputFollowsTheOneTokenProducts) {
    const keel_model_variant& v = keel_active_variant;
    const keel_layer_weights& l = engine_->weights.layers[0];
    const std::uint32_t tokens = 3;
    const std::uint64_t groups = v.n_out_group, rank = v.out_lora_rank, group_in = std::uint64_t{v.head_dim} * v.n_head / groups;
    const std::uint64_t E = v.n_embd, row = groups * group_in;
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    std::vector<float> heads(tokens * row);
    for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = std::cos(0.07f * static_cast<float>(i));
    keel_gpu_tensor h = keel_gpu_tensor_alloc(4 * heads.size()), low = keel_gpu_tensor_alloc(4 * tokens * groups * rank);
    keel_gpu_tensor out = keel_gpu_tensor_alloc(4 * tokens * E), one_low = keel_gpu_tensor_alloc(4 * groups * rank);
    keel_gpu_tensor one_out = keel_gpu_tensor_alloc(4 * E), one_heads = keel_gpu_tensor_alloc(4 * row);
    ASSERT_TRUE(keel_gpu_tensor_write(h, 0, heads.data(), 4 * heads.size()));
    ASSERT_EQ(keel_gpu_graph_attention_output_dense_quant_batch(out, low, &g, model_, l.attn_output_a, l.attn_output_b, group_in, rank,
                                                                 static_cast<std::uint32_t>(groups), E, h, tokens),
              1);
    const std::vector<float> batch = read_floats(out, tokens * E);
    float worst = 0.0f, largest = 0.0f;
    for (std::uint32_t t = 0; t < tokens; ++t) {
        ASSERT_TRUE(keel_gpu_tensor_write(one_heads, 0, heads.data() + t * row, 4 * row));
        ASSERT_EQ(keel_gpu_graph_attention_output_dense_quant_low(one_low, model_, l.attn_output_a, group_in, rank, 0,
                                                                  static_cast<std::uint32_t>(groups), one_heads),
                  1);
        ASSERT_EQ(keel_gpu_graph_matmul_dense_quant_tensor(one_out, model_, l.attn_output_b, groups * rank, E, one_low, 1), 1);
        const std::vector<float> one = read_floats(one_out, E);
        for (std::uint64_t i = 0; i < E; ++i) {
            worst = std::fmax(worst, std::fabs(one[i] - batch[t * E + i]));
            largest = std::fmax(largest, std::fabs(one[i]));
        }
    }
    EXPECT_GT(largest, 0.01f);
    EXPECT_LE(worst, 1e-4f * std::fmax(1.0f, largest));
    EXPECT_EQ(keel_gpu_graph_attention_output_dense_quant_batch(out, low, &g, model_, l.attn_output_a, l.attn_output_b, group_in, rank,
                                                                 static_cast<std::uint32_t>(groups), E, h, 0),
              0);
    for (keel_gpu_tensor t : {h, low, out, one_low, one_out, one_heads}) keel_gpu_tensor_free(t);
    keel_gpu_graph_free(&g);
}

TEST_F(GpuGraph, StageBoundariesEndTheBatchPrintTheirLineAndReopen) {
    double clock = 0.0;
    ASSERT_TRUE(keel_gpu_begin_commands());
    const std::string err = stderrOf([&] {
        EXPECT_EQ(keel_gpu_graph_q_stage_profile_boundary("q_a", 2, 9, 1, &clock), 1);
        EXPECT_EQ(keel_gpu_graph_indexer_stage_profile_boundary("scores", 2, 9, 1, 40, &clock), 1);
        EXPECT_EQ(keel_gpu_graph_layer_stage_profile_boundary("decode", nullptr, 2, 9, 1, &clock), 1);
    });
    EXPECT_GT(clock, 0.0);
    EXPECT_TRUE(keel_gpu_commands_active());
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_NE(err.find("keel: metal Q path stage layer=2 pos=9 tokens=1 q_a="), std::string::npos) << err;
    EXPECT_NE(err.find("keel: metal indexer stage layer=2 pos=9 tokens=1 comp=40 scores="), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // no line without a stage name
    // Outside a batch there is nothing to end: the boundary fails.
    EXPECT_EQ(keel_gpu_graph_q_stage_profile_boundary("q_a", 2, 9, 1, &clock), 0);
}

TEST_F(GpuGraph, DumpsWriteExactlyTheNamedTensors) {
    base::Switches s = base::switches();
    const std::string prefix = (home_ / "dump").string();
    s.keel_gpu_graph_dump_prefix = prefix;
    s.keel_gpu_graph_dump_name = "KVraw,Qcur";
    base::ScopedSwitches scoped(s);
    keel_gpu_graph_debug_reset_for_testing();
    keel_gpu_graph g{};
    ASSERT_TRUE(alloc(&g, 256, 32));
    const std::uint64_t q = std::uint64_t{keel_active_variant.n_head} * keel_active_variant.head_dim;
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.kv_raw, 512, 1.5f));
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(g.q_cur, q, -2.0f));
    ASSERT_TRUE(keel_gpu_begin_commands());
    const std::string err = stderrOf([&] {
        keel_gpu_graph_debug_dump_tensor("KVraw", g.kv_raw, 512, 1, 3);
        keel_gpu_graph_debug_dump_tensor("Qcur", g.q_cur, q, 1, 3);
        keel_gpu_graph_debug_dump_tensor("KVcompressed", g.kv_cur, 512, 1, 3);
        keel_gpu_graph_debug_dump_i32_tensor("Qcur", g.moe_topk, keel_active_variant.n_expert_used, 1, 3);
    });
    EXPECT_TRUE(keel_gpu_commands_active());
    ASSERT_TRUE(keel_gpu_end_commands());
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
        if (entry.path().filename().string().starts_with("dump_")) written.push_back(entry.path().filename().string());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"dump_KVraw-1_pos3.bin", "dump_Qcur-1_pos3.bin", "dump_Qcur-1_pos3.i32"})) << err;
    EXPECT_EQ(std::filesystem::file_size(home_ / "dump_Qcur-1_pos3.i32"), 4u * keel_active_variant.n_expert_used);
    EXPECT_EQ(std::filesystem::file_size(home_ / "dump_KVraw-1_pos3.bin"), 4u * 512);
    std::vector<float> kv(512);
    std::ifstream(home_ / "dump_KVraw-1_pos3.bin", std::ios::binary).read(reinterpret_cast<char*>(kv.data()), 4 * 512);
    EXPECT_TRUE(all_equal(kv, 1.5f));
    EXPECT_EQ(std::filesystem::file_size(home_ / "dump_Qcur-1_pos3.bin"), 4u * q);
    EXPECT_NE(err.find("keel: dumped KVraw layer 1 pos 3 to " + prefix + "_KVraw-1_pos3.bin\n"), std::string::npos) << err;
    EXPECT_EQ(keel_gpu_graph_debug_prefix_for("Qcur", 0, 0), prefix);
    keel_gpu_graph_free(&g);
    keel_gpu_graph_debug_reset_for_testing();
}

// Layer 0's attention pre-mix of a seeded state, in a child process under
// the switches `env` sets (they are read once a process): the split, the
// weighted sum and the normed row the decode would take, written to
// `out`. The fully fused form when the decode takes it, else the split and
// sum of keel_gpu_graph_decode_hc_pre and a separate norm. With
// `spoil_sum` the fused sum is changed before the self-check runs on it.
int hc_premix_child(const std::filesystem::path& home, const std::vector<std::pair<const char*, const char*>>& env,
                    const std::filesystem::path& out, bool spoil_sum) {
    use_home(home);
    for (const auto& [name, value] : env) ::setenv(name, value, 1);
    base::ScopedSwitches scoped(base::readSwitches(std::getenv));
    keel_engine* engine = open_tiny_engine();
    if (engine == nullptr) return 2;
    const keel_model_variant& v = keel_active_variant;
    const keel_layer_weights& l = engine->weights.layers[0];
    const keel_gpu_model m{engine->model.base, engine->model.size};
    const std::uint32_t E = v.n_embd, H = v.n_hc, mix = H * (H + 2);
    std::vector<float> state = seeded_state(), mixes(mix);
    for (std::uint32_t i = 0; i < mix; ++i) mixes[i] = std::cos(1.3f * static_cast<float>(i));
    keel_gpu_tensor st = keel_gpu_tensor_alloc(4ull * H * E), mx = keel_gpu_tensor_alloc(4 * mix), split = keel_gpu_tensor_alloc(4 * mix);
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4ull * E), norm = keel_gpu_tensor_alloc(4ull * E);
    keel_gpu_tensor_write(st, 0, state.data(), 4 * state.size());
    keel_gpu_tensor_write(mx, 0, mixes.data(), 4 * mix);
    int ok = keel_gpu_begin_commands();
    if (keel_gpu_graph_decode_hc_norm_fusion(H)) {
        ok = ok && keel_gpu_hc_split_weighted_sum_norm_tensor(sum, norm, split, mx, st, m.map, m.size, l.hc_attn_scale->offset, v.hc_eps,
                                                              v.rms_eps, l.hc_attn_base->offset, l.attn_norm->offset, E, H,
                                                              v.n_sinkhorn_iter);
        if (spoil_sum) ok = ok && keel_gpu_end_commands() && keel_gpu_tensor_fill_f32(sum, 1, 1e3f) && keel_gpu_begin_commands();
        ok = ok && keel_gpu_graph_check_hc_norm_fusion("attn", sum, norm, mx, st, m, l.hc_attn_scale->offset, l.hc_attn_base->offset,
                                                       l.attn_norm->offset, (std::uint64_t{5} << 32) | 0);
    } else {
        ok = ok && keel_gpu_graph_decode_hc_pre(sum, split, mx, st, m, l.hc_attn_scale->offset, l.hc_attn_base->offset) &&
             keel_gpu_rms_norm_weight_tensor(norm, sum, m.map, m.size, l.attn_norm->offset, E, v.rms_eps);
    }
    ok = ok && keel_gpu_end_commands();
    std::vector<float> got(mix + 2 * E);
    ok = ok && keel_gpu_tensor_read(split, 0, got.data(), 4 * mix) && keel_gpu_tensor_read(sum, 0, got.data() + mix, 4 * E) &&
         keel_gpu_tensor_read(norm, 0, got.data() + mix + E, 4 * E);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), 4 * got.size());
    return ok ? 0 : 1;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


// The fused forms against the fully fused one: the HC-norm switch keeps the
// fused split and sum (same bits); the HC switch takes the separate split
// kernel, whose sigmoids on lavapipe part from the fused kernel's by a
// rounding (the check's own figures say so), so it is held to 1e-6.
TEST(GpuGraphHcPremix, EveryFusionSwitchFollowsTheFusedPremixAndTheCheckPasses) {
    fixtures::TempDir home;
    const std::string fused_file = (home / "fused.bin").string();
    keel_gpu_test::Child fused = keel_gpu_test::run_child(home.path(), [&] {
        return hc_premix_child(home.path(), {{"KEEL_METAL_HC_NORM_FUSION_CHECK", "1"}}, fused_file, false);
    });
    ASSERT_EQ(fused.status, 0) << fused.err;
    EXPECT_NE(fused.err.find("keel: Metal HC norm fusion check attn layer=0 pos=5 out_max="), std::string::npos) << fused.err;
    EXPECT_NE(fused.err.find(" tol=0.0002\n"), std::string::npos) << fused.err;
    const std::string want = file_bytes(fused_file);
    ASSERT_FALSE(want.empty());
    // Every form sums in the same order: the same bits.
    struct Variant {
        const char *name, *value;
    };
    for (const Variant& variant : {Variant{"KEEL_METAL_DISABLE_HC_NORM_FUSION", "1"}, Variant{"KEEL_METAL_DISABLE_HC_NORM_FUSION", "0x"},
                                   Variant{"KEEL_METAL_DISABLE_HC_FUSION", "false"}}) {
        const std::string file = (home / (std::string(variant.name) + variant.value + ".bin")).string();
        keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
            return hc_premix_child(home.path(), {{variant.name, variant.value}, {"KEEL_METAL_HC_NORM_FUSION_CHECK", "1"}}, file, false);
        });
        ASSERT_EQ(child.status, 0) << variant.name << child.err;
        EXPECT_EQ(child.err.find("fusion check"), std::string::npos) << variant.name;  // nothing fully fused, nothing checked
        EXPECT_TRUE(file_bytes(file) == want) << variant.name << "=" << variant.value;
    }
    // Unset, and exactly "0", the switches leave the fusion on.
    for (const char* value : {"0", ""}) {
        const std::string file = (home / (std::string("zero") + value + ".bin")).string();
        keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
            return hc_premix_child(home.path(), {{"KEEL_METAL_DISABLE_HC_FUSION", value}, {"KEEL_METAL_DISABLE_HC_NORM_FUSION", value}}, file, false);
        });
        ASSERT_EQ(child.status, 0) << child.err;
        EXPECT_TRUE(file_bytes(file) == want) << "'" << value << "'";
    }
}

TEST(GpuGraphHcPremix, TheCheckFailsOnASpoiledFusedSum) {
    fixtures::TempDir home;
    keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        return hc_premix_child(home.path(), {{"KEEL_METAL_HC_NORM_FUSION_CHECK", "on"}}, home / "out.bin", true);
    });
    EXPECT_EQ(child.status, 1) << child.err;
    EXPECT_NE(child.err.find("keel: Metal HC norm fusion check failed for attn layer=0 pos=5\n"), std::string::npos) << child.err;
}


// Names of the dispatches `encode` records.
template <class Encode>
std::vector<std::string> traced_labels(Encode&& encode) {
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    encode();
    gpu::dispatch_trace = nullptr;
    std::vector<std::string> labels;
    for (const gpu::TracedDispatch& d : trace) labels.push_back(d.label);
    return labels;
}
bool has_label(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

double relative_error(const std::vector<float>& got, const float* want) {
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        worst = std::fmax(worst, std::fabs(got[i] - want[i]));
        largest = std::fmax(largest, std::fabs(want[i]));
    }
    return worst / largest;
}

// The indexer's pick on a ratio-4 layer against the CPU's: the GPU scores
// within 6 % of the largest CPU score (the CPU rounds the query product's
// input to Q8_0 and the query's FP4 rounding steps on it: measured 4.7 %),
// and the picked rows the CPU's except near ties, rows whose CPU score lies
// within twice the largest difference of the two sides' scores of the CPU's
// cut.
void expect_the_cpus_pick(const keel_gpu_graph& g, const cpu_decode_scratch& s, std::uint32_t n_rows, std::uint32_t l, std::uint32_t pos) {
    const std::uint32_t k = keel_active_variant.indexer_top_k;
    const std::vector<float> scores = read_floats(g.index_scores, n_rows);
    std::vector<std::int32_t> picked(k);
    ASSERT_TRUE(keel_gpu_tensor_read(g.index_topk, 0, picked.data(), 4ull * k));
    std::vector<float> sorted(s.indexer_scores, s.indexer_scores + n_rows);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    float apart = 0.0f;
    for (std::uint32_t r = 0; r < n_rows; ++r) apart = std::fmax(apart, std::fabs(scores[r] - s.indexer_scores[r]));
    const float margin = 2.0f * apart, cut = sorted[k - 1];
    EXPECT_LE(relative_error(scores, s.indexer_scores), 6e-2) << "layer " << l << ", position " << pos;
    std::vector<bool> on_gpu(n_rows, false);
    for (std::int32_t id : picked) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, static_cast<std::int32_t>(n_rows));
        on_gpu[id] = true;
    }
    std::uint32_t decided = 0;
    for (std::uint32_t r = 0; r < n_rows; ++r) {
        if (std::fabs(s.indexer_scores[r] - cut) <= margin) continue;  // a near tie
        ++decided;
        EXPECT_EQ(on_gpu[r], s.indexer_allowed[r] != 0) << "layer " << l << ", position " << pos << ", row " << r << ": CPU score " << s.indexer_scores[r]
                                                    << ", GPU score " << scores[r] << ", cut " << cut;
    }
    EXPECT_GT(decided, n_rows / 2) << "layer " << l << ", position " << pos;
}

// Layer `l`'s attention memory on the GPU made the CPU cache's, as it stands
// before the token at `pos`: the window's raw rows at their positions' ring
// rows, the compressed rows (to F16), the indexer rows, the compressor state
// pairs and the counters.
void load_cpu_memory(keel_gpu_graph* g, const kv_cache_layer& c, std::uint32_t l, std::uint32_t pos) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t D = v.head_dim, I = v.indexer_head_dim;
    for (std::uint32_t k = 0; k < c.raw_count; ++k) {
        const float* row = c.raw_rows + (c.raw_first + k) % c.raw_cap * D;
        const std::uint32_t at = (pos - c.raw_count + k) % g->raw_cap;
        ASSERT_TRUE(keel_gpu_tensor_write(g->raw_kv[l], 4 * D * at, row, 4 * D));
    }
    if (c.ratio == 0) return;
    g->comp_rows[l] = c.comp_count;
    if (c.comp_count != 0) {
        keel_gpu_tensor rows = keel_gpu_tensor_alloc(4 * D * c.comp_count);
        ASSERT_TRUE(keel_gpu_tensor_write(rows, 0, c.comp_rows, 4 * D * c.comp_count));
        ASSERT_TRUE(keel_gpu_tensor_copy_f32_to_f16(g->comp_kv[l], 0, rows, 0, D * c.comp_count));
        keel_gpu_tensor_free(rows);
    }
    const keel_gpu_state_shape shape = keel_gpu_graph_comp_state_shape(c.ratio);
    ASSERT_TRUE(keel_gpu_tensor_write(g->comp_state_kv[l], 0, c.attn_state_kv, 4 * shape.rows * shape.width));
    ASSERT_TRUE(keel_gpu_tensor_write(g->comp_state_score[l], 0, c.attn_state_score, 4 * shape.rows * shape.width));
    if (c.ratio != 4) return;
    g->index_rows[l] = c.index_count;
    if (c.index_count != 0) {
        ASSERT_TRUE(keel_gpu_tensor_write(g->index_k[l], 0, c.index_rows, 4 * I * c.index_count));
    }
    ASSERT_TRUE(keel_gpu_tensor_write(g->index_state_kv[l], 0, c.indexer_state_kv, 4 * 16 * I));
    ASSERT_TRUE(keel_gpu_tensor_write(g->index_state_score[l], 0, c.indexer_state_score, 4 * 16 * I));
}

// Keel's CPU layer and the GPU layer (attention half, then FFN half) on the
// same input state and attention memory, every layer, at the positions of
// the table: the first, the one where a ratio-4 window first closes, the
// first the indexer picks rows at (65 compressed rows, over the sparse
// threshold of 64 here, on the file of top-k 64) and one further on. The CPU runs every position between
// them; before each checked one its memory is loaded into the GPU graph.
// The HC post of the attention half, the ring row, the FFN input norm and
// the layer's output agree within the rounding of the two sides' products,
// the router's picks are the CPU router's on the GPU's normed row and the
// indexer's pick is the CPU's; below the threshold the indexer encodes
// nothing.
void layer_against_cpu(const keel_engine* engine_) {
    constexpr std::int32_t kToken = 1;
    constexpr std::uint32_t kChecked[] = {0, 3, 259, 300};
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t E = v.n_embd, HC = std::uint64_t{v.n_hc} * v.n_embd, D = v.head_dim;
    const keel_gpu_model model_{engine_->model.base, engine_->model.size};
    ASSERT_EQ(v.indexer_top_k, 64u);
    keel_gpu_graph g{};
    ASSERT_TRUE(keel_gpu_graph_alloc_raw_cap(&g, &engine_->weights, &engine_->weights.layers[0], keel_graph_raw_rows(512, 32), 512, 32,
                                             false, nullptr));
    kv_cache cache{};
    kv_cache_init(&cache, 512, 0);
    cpu_decode_scratch s{};
    cpu_decode_scratch_init(&s, 512);
    std::vector<float> out(HC);
    for (std::uint32_t pos = 0; pos <= 300; ++pos) {
        if (std::find(std::begin(kChecked), std::end(kChecked), pos) == std::end(kChecked)) {
            for (std::uint32_t l = 0; l < v.n_layer; ++l) {
                std::vector<float> state = layer_input(l, pos);
                layer_forward_raw_swa_one(out.data(), engine_, &engine_->weights.layers[l], &cache.layers[l], state.data(), l,
                                          static_cast<std::int32_t>(pos), kToken, 0.0f, 0.0f, nullptr, &s);
            }
            continue;
        }
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            SCOPED_TRACE(testing::Message() << "layer " << l << ", position " << pos);
            load_cpu_memory(&g, cache.layers[l], l, pos);
            std::vector<float> state = layer_input(l, pos);
            layer_forward_raw_swa_one(out.data(), engine_, &engine_->weights.layers[l], &cache.layers[l], state.data(), l,
                                      static_cast<std::int32_t>(pos), kToken, 0.0f, 0.0f, nullptr, &s);
            ASSERT_TRUE(keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * HC));
            ASSERT_TRUE(keel_gpu_begin_commands());
            const std::vector<std::string> labels = traced_labels([&] {
                ASSERT_TRUE(keel_gpu_graph_encode_decode_layer(&g, model_, &engine_->weights.layers[l], l, pos,
                                                               keel_gpu_graph_decode_raw_rows(0, pos, g.raw_cap), kToken));
            });
            ASSERT_TRUE(keel_gpu_end_commands());
            // Both sides close a ratio-4 window at position 3.
            EXPECT_EQ(g.comp_rows[l], cache.layers[l].comp_count);
            EXPECT_EQ(g.index_rows[l], cache.layers[l].index_count);
            const bool picks = keel_layer_compress_ratio[l] == 4 && g.comp_rows[l] > 64;
            EXPECT_EQ(has_label(labels, "indexer direct score"), picks);
            EXPECT_EQ(has_label(labels, "indexed mixed attention"), picks);
            if (picks) expect_the_cpus_pick(g, s, g.index_rows[l], l, pos);
            // The GPU router picks what the CPU router picks on the GPU's
            // normed row.
            const std::vector<float> ffn_norm = read_floats(g.ffn_norm, E);
            std::vector<std::int32_t> picked(v.n_expert_used), want(KEEL_MAX_SLOTS);
            ASSERT_TRUE(keel_gpu_tensor_read(g.moe_topk, 0, picked.data(), 4ull * v.n_expert_used));
            float weights[KEEL_MAX_SLOTS];
            layer_route_one(want.data(), weights, engine_, &engine_->weights.layers[l], ffn_norm.data(), kToken);
            want.resize(v.n_expert_used);
            std::sort(picked.begin(), picked.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(picked, want);
            // The CPU rounds each product's input to Q8_0 and the FP8 rows
            // follow: measured up to 2.8 % of the largest value in the HC
            // post and 4.5 % in the attention output.
            EXPECT_LE(relative_error(read_floats(g.hc_attn_post, HC), s.hc_attn_post), 3.5e-2);
            EXPECT_LE(relative_error(read_floats(g.attn_out, E), s.attn_out), 6e-2);
            // The FFN input norm and the layer's output carry these on:
            // measured up to 2.6 % and 3.7 %.
            EXPECT_LE(relative_error(ffn_norm, s.ffn_norm), 3.5e-2);
            EXPECT_LE(relative_error(read_floats(g.hc_next, HC), out.data()), 5e-2);
            // The FP8 row (blocks of 64 under one scale): a value near a
            // rounding boundary may land one E4M3 step away, an eighth of its
            // size, or a fixed share of its block's largest for small values.
            const std::vector<float> kv = read_floats(g.kv_cur, D);
            for (std::uint64_t i = 0; i < D; ++i) {
                float block = 0.0f;
                for (std::uint64_t j = i / 64 * 64; j < std::min<std::uint64_t>(D, i / 64 * 64 + 64); ++j) {
                    block = std::fmax(block, std::fabs(s.KVcur[j]));
                }
                const float step = 0.13f * std::fmax(std::fabs(kv[i]), std::fabs(s.KVcur[i])) + 0.02f * block;
                EXPECT_LE(std::fabs(kv[i] - s.KVcur[i]), step) << "value " << i;
            }
        }
    }
    // A closing window with the compressed cache full fails the layer.
    const std::uint32_t compressed = 3, ratio = keel_layer_compress_ratio[compressed];
    ASSERT_EQ(ratio, 128u);
    g.comp_rows[compressed] = g.comp_cap[compressed];
    ASSERT_TRUE(keel_gpu_begin_commands());
    keel_gpu_layer_stages unprofiled{};
    const std::string err = stderrOf([&] {
        EXPECT_EQ(keel_gpu_graph_encode_decode_layer_attention(&g, model_, &engine_->weights.layers[compressed], compressed, 3 * ratio - 1,
                                                               keel_gpu_graph_decode_raw_rows(0, 3 * ratio - 1, g.raw_cap), unprofiled),
                  0);
    });
    EXPECT_NE(err.find("keel: Metal graph compressed KV cache capacity exceeded at layer 3\n"), std::string::npos) << err;
    ASSERT_TRUE(keel_gpu_synchronize());
    cpu_decode_scratch_free(&s);
    kv_cache_free(&cache);
    keel_gpu_graph_free(&g);
}

// In a child process, so that the switches the layer reads once stay unread
// in this one.
TEST(GpuGraphDecode, LayerFollowsKeelsCpuLayer) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child =
        engine_child(home.path(), {{"KEEL_METAL_DECODE_INDEXER_SPARSE_THRESHOLD", "64"}}, keel_test::tinyDsv4K64File(), [&](keel_engine* engine) {
        layer_against_cpu(engine);
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// The threshold's text: a power of two from 64 to 4096, trailing blanks
// allowed; unset or empty is 1024 and anything else invalid (0).
TEST(GpuGraphDecode, SparseThresholdTakesPowersOfTwoFrom64To4096) {
    struct Case {
        const char* text;
        std::uint32_t threshold;
    };
    const Case cases[] = {{nullptr, 1024}, {"", 1024},   {"64", 64},  {"4096 ", 4096}, {"256\t\n", 256}, {"96", 0},
                          {"32", 0},       {"8192", 0},  {" 64", 0},  {"+64", 0},      {"-64", 0},       {"64x", 0},
                          {"0x40", 0},     {"18446744073709551680", 0}};
    for (const Case& c : cases) EXPECT_EQ(keel_gpu_graph_parse_sparse_threshold(c.text), c.threshold) << (c.text ? c.text : "unset");
}

// An invalid threshold says so once and stands for 1024: 1024 compressed
// rows are all attended (the comparison is strict), 1025 are picked from,
// the indexer's own stages timed when it picks under its profile.
TEST(GpuGraphDecode, InvalidSparseThresholdSaysSoOnceAndActsAs1024) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child =
        engine_child(home.path(), {{"KEEL_METAL_DECODE_INDEXER_SPARSE_THRESHOLD", "96"}}, keel_test::tinyDsv4K64File(), [&](keel_engine* engine) {
        const keel_gpu_model m{engine->model.base, engine->model.size};
        keel_gpu_graph g{};
        EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(&g, &engine->weights, &engine->weights.layers[0], keel_graph_raw_rows(4096, 32), 4096, 32,
                                                 false, nullptr));
        const std::uint32_t layer = 2, pos = 4100;  // ratio 4; no window closes at 4100
        EXPECT_EQ(keel_layer_compress_ratio[layer], 4u);
        EXPECT_EQ(keel_gpu_graph_decode_switches().sparse_threshold, 1024u);  // its line goes to the child's error file
        for (std::uint32_t rows : {1024u, 1025u}) {
            g.comp_rows[layer] = g.index_rows[layer] = rows;
            EXPECT_TRUE(keel_gpu_begin_commands());
            // Profiled, the indexer's stages too.
            keel_gpu_layer_stages stages{true, true, layer, pos, now_sec(), now_sec()};
            std::vector<std::string> labels;
            const std::string err = stderrOf([&] {
                labels = traced_labels([&] {
                    EXPECT_TRUE(keel_gpu_graph_encode_decode_layer_attention(&g, m, &engine->weights.layers[layer], layer, pos,
                                                                             keel_gpu_graph_decode_raw_rows(1, pos, g.raw_cap), stages));
                });
            });
            EXPECT_TRUE(keel_gpu_end_commands());
            EXPECT_EQ(has_label(labels, "indexer top-k"), rows == 1025) << rows;
            EXPECT_EQ(has_label(labels, "indexed mixed attention"), rows == 1025) << rows;
            for (const char* stage : {"decode_score=", "decode_topk=", "decode_attention="}) {
                const std::string line = "keel: metal indexer stage layer=2 pos=4100 tokens=1 comp=1025 " + std::string(stage);
                EXPECT_EQ(err.find(line) != std::string::npos, rows == 1025) << line << "\n" << err;
            }
            EXPECT_NE(err.find("keel: metal layer stage part=decode layer=2 pos=4100 tokens=1 compressor_indexer="), std::string::npos)
                << err;
        }
        keel_gpu_graph_free(&g);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    const std::string line =
        "keel: invalid KEEL_METAL_DECODE_INDEXER_SPARSE_THRESHOLD=96; expected 64, 128, 256, 512, 1024, 2048, or 4096\n";
    const std::size_t first = child.err.find(line);
    EXPECT_NE(first, std::string::npos) << child.err;
    EXPECT_EQ(child.err.find(line, first + 1), std::string::npos) << child.err;
}

// Layer 2 (ratio 4: every fusion of the layer runs there) at positions 0
// to 7 from seeded
// states under the switches of `env`: the layer outputs written to `out`,
// the labels of the dispatches they ran to `out`.labels, one a line, each
// once; 0 when every step ran.
int decode_layers_child(const std::filesystem::path& home, const std::vector<std::pair<const char*, const char*>>& env,
                        const std::filesystem::path& out) {
    use_home(home);
    for (const auto& [name, value] : env) ::setenv(name, value, 1);
    base::ScopedSwitches scoped(base::readSwitches(std::getenv));
    keel_engine* engine = open_tiny_engine();
    if (engine == nullptr) return 2;
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t HC = std::uint64_t{v.n_hc} * v.n_embd;
    const keel_gpu_model m{engine->model.base, engine->model.size};
    keel_gpu_graph g{};
    bool ok = keel_gpu_graph_alloc_raw_cap(&g, &engine->weights, &engine->weights.layers[0], keel_graph_raw_rows(256, 32), 256, 32, false,
                                           nullptr);
    std::vector<float> all;
    std::vector<std::string> labels;
    for (std::uint32_t pos = 0; ok && pos < 8; ++pos) {
        for (std::uint32_t l : {2u}) {
            std::vector<float> state = layer_input(l, pos), got(HC);
            ok = keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * HC) && keel_gpu_begin_commands();
            const std::vector<std::string> ran = traced_labels([&] {
                ok = ok && keel_gpu_graph_encode_decode_layer(&g, m, &engine->weights.layers[l], l, pos,
                                                              keel_gpu_graph_decode_raw_rows(0, pos, g.raw_cap), 1);
            });
            ok = ok && keel_gpu_end_commands() && keel_gpu_tensor_read(g.hc_next, 0, got.data(), 4 * HC);
            all.insert(all.end(), got.begin(), got.end());
            labels.insert(labels.end(), ran.begin(), ran.end());
        }
    }
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), 4 * all.size());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::ofstream names(out.string() + ".labels");
    for (const std::string& label : labels) names << label << "\n";
    keel_gpu_graph_free(&g);
    keel_engine_close(engine);
    return ok ? 0 : 1;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each fusion's disable switch takes the separate kernels in the generic
// order: the layers' outputs keep the default's bits, and the dispatches
// show the fused kernel gone and the separate one run. One test a switch,
// each against its own default run, so they run side by side.
struct FusionVariant {
    // The switch, a kernel only the default runs and one only the switch
    // does (null when the separate kernels run elsewhere in the default).
    const char *name, *fused, *separate;
};
void PrintTo(const FusionVariant& v, std::ostream* os) { *os << v.name; }

class GpuGraphFusion : public ::testing::TestWithParam<FusionVariant> {};

TEST_P(GpuGraphFusion, SwitchKeepsTheLayersBitsAndRunsTheSeparateKernels) {
    const FusionVariant& c = GetParam();
    fixtures::TempDir home;
    const auto run = [&](const std::vector<std::pair<const char*, const char*>>& env, const std::string& file) {
        const keel_gpu_test::Child child =
            keel_gpu_test::run_child(home.path(), [&] { return decode_layers_child(home.path(), env, home / file); });
        EXPECT_EQ(child.status, 0) << child.err;
        return file_bytes(home / file);
    };
    const std::string want = run({}, "default.bin");
    ASSERT_FALSE(want.empty());
    const std::string got = run({{c.name, "1"}}, std::string(c.name) + ".bin");
    ASSERT_EQ(got.size(), want.size()) << c.name;
    float apart = 0.0f;
    std::size_t first = got.size();
    for (std::size_t i = 0; i + 4 <= got.size(); i += 4) {
        float a = 0.0f, b = 0.0f;
        std::memcpy(&a, got.data() + i, 4);
        std::memcpy(&b, want.data() + i, 4);
        if (a != b && first == got.size()) first = i / 4;
        apart = std::fmax(apart, std::fabs(a - b));
    }
    EXPECT_EQ(first, got.size()) << c.name << ": first value apart " << first << ", largest difference " << apart;
    const std::vector<std::string> fused = file_lines(home / "default.bin.labels"),
                                   separate = file_lines(home / (std::string(c.name) + ".bin.labels"));
    EXPECT_TRUE(has_label(fused, c.fused) && !has_label(separate, c.fused)) << c.name << ": " << c.fused;
    if (c.separate != nullptr) {
        EXPECT_TRUE(has_label(separate, c.separate) && !has_label(fused, c.separate)) << c.name << ": " << c.separate;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, GpuGraphFusion,
    ::testing::Values(FusionVariant{"KEEL_METAL_DISABLE_HC_FUSION", "HC split/sum/norm fused", "HC split/sinkhorn"},
                      FusionVariant{"KEEL_METAL_DISABLE_HC_NORM_FUSION", "HC split/sum/norm fused", "HC split/sum fused"},
                      FusionVariant{"KEEL_METAL_DISABLE_QKV_NORM_FUSION", "fused q/kv RMS norm", nullptr},
                      FusionVariant{"KEEL_METAL_DISABLE_QKV_PAIR_PROJ", "paired Q8_0 matvec", nullptr},
                      FusionVariant{"KEEL_CUDA_NO_QKV_PAIR", "paired Q8_0 matvec", nullptr},
                      FusionVariant{"KEEL_METAL_DISABLE_KV_FUSION", "KV FP8/raw-store fused", "KEEL set_rows"},
                      FusionVariant{"KEEL_METAL_DISABLE_COMPRESSOR_PAIR_PROJ", "F16 paired matvec", nullptr},
                      FusionVariant{"KEEL_METAL_DISABLE_ATTN_OUT_HC_FUSION", "Q8 HC expand fused", "HC expand split"},
                      FusionVariant{"KEEL_METAL_DISABLE_SHARED_DOWN_HC_FUSION", "shared-down HC expand fused", "HC expand add split"},
                      FusionVariant{"KEEL_METAL_DISABLE_SHARED_GATE_UP_SWIGLU_FUSION", "shared expert fused gate/up", "swiglu"}),
    [](const ::testing::TestParamInfo<FusionVariant>& info) { return std::to_string(info.index); });

// The stages the decode profile printed, in order, for each layer.
std::map<std::uint32_t, std::vector<std::string>> decode_stages(const std::string& err) {
    std::map<std::uint32_t, std::vector<std::string>> stages;
    const std::string head = "keel: metal layer stage part=decode layer=";
    for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        const std::size_t layer_end = err.find(' ', at + head.size());
        const std::uint32_t layer = static_cast<std::uint32_t>(std::stoul(err.substr(at + head.size(), layer_end - at - head.size())));
        const std::size_t name = err.find("tokens=1 ", layer_end) + std::strlen("tokens=1 ");
        stages[layer].push_back(err.substr(name, err.find('=', name) - name));
    }
    return stages;
}

// Every layer at position 3 (a ratio-4 window closes) under the profile
// switch " ON ", then under "3": the first times all six layers' stages,
// each in a batch of its own, the second layer 3's alone, and the layers'
// outputs keep their bits whether profiled or not. The fused HC pre-mix of
// both halves passes its check at every layer.
TEST(GpuGraphDecode, StageProfileTimesTheLayersItSelects) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child =
        engine_child(home.path(), {{"KEEL_METAL_HC_NORM_FUSION_CHECK", "1"}}, keel_test::tinyDsv4File(), [&](keel_engine* engine) {
        const keel_model_variant& v = keel_active_variant;
        const std::uint64_t HC = std::uint64_t{v.n_hc} * v.n_embd;
        const keel_gpu_model m{engine->model.base, engine->model.size};
        // All six layers at position 3 from a fresh graph, attending only
        // their own new raw row; their outputs.
        const auto run = [&](const char* profile, std::string* err) {
            base::Switches s = base::switches();
            s.keel_gpu_decode_stage_profile = profile ? std::optional<std::string>(profile) : std::nullopt;
            base::ScopedSwitches profiled(s);
            keel_gpu_graph g{};
            EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(&g, &engine->weights, &engine->weights.layers[0], keel_graph_raw_rows(256, 32), 256,
                                                     32, false, nullptr));
            std::vector<float> all;
            *err = stderrOf([&] {
                for (std::uint32_t l = 0; l < v.n_layer; ++l) {
                    const std::vector<float> state = layer_input(l, 3);
                    std::vector<float> got(HC);
                    EXPECT_TRUE(keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * HC));
                    EXPECT_TRUE(keel_gpu_begin_commands());
                    EXPECT_TRUE(keel_gpu_graph_encode_decode_layer(&g, m, &engine->weights.layers[l], l, 3,
                                                                   keel_gpu_graph_decode_raw_rows(1, 3, g.raw_cap), 1));
                    EXPECT_TRUE(keel_gpu_end_commands());
                    EXPECT_TRUE(keel_gpu_tensor_read(g.hc_next, 0, got.data(), 4 * HC));
                    all.insert(all.end(), got.begin(), got.end());
                }
            });
            keel_gpu_graph_free(&g);
            return all;
        };
        std::string on_err, three_err;
        const std::vector<float> on = run(" ON ", &on_err), three = run("3", &three_err);
        const auto every = decode_stages(on_err), only = decode_stages(three_err);
        EXPECT_EQ(every.size(), 6u) << on_err;
        const std::vector<std::string> head = {"attn_hc_pre", "attn_norm", "q_path", "kv_path"};
        const std::vector<std::string> tail = {"attn_inv_rope", "attn_output", "attn_hc_post", "ffn_hc_pre", "ffn_norm", "router",
                                               "routed_moe",    "shared_gate_up", "shared_down", "ffn_hc_post"};
        const auto stages_of = [&](std::vector<std::string> middle) {
            std::vector<std::string> all = head;
            all.insert(all.end(), middle.begin(), middle.end());
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        EXPECT_EQ(every.at(0), stages_of({})) << on_err;  // ratio 0
        EXPECT_EQ(every.at(2), stages_of({"compressor_proj", "compressor_update", "compressor_quantize", "compressor_commit",
                                          "indexer_compressor_proj", "indexer_compressor_update", "indexer_compressor_qat",
                                          "compressor_indexer"}))
            << on_err;                                                                                     // ratio 4, a row closes
        EXPECT_EQ(every.at(3), stages_of({"compressor_proj", "compressor_update", "compressor_indexer"})) << on_err;  // ratio 128
        EXPECT_EQ(only.size(), 1u) << three_err;
        EXPECT_EQ(only.count(3), 1u);
        if (only.count(3) == 1) {
            EXPECT_EQ(only.at(3), every.at(3));
        }
        EXPECT_TRUE(on == three);  // layers 0-2, 4 and 5 profiled in one run only
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            for (const char* half : {"attn", "ffn"}) {
                const std::string line = "keel: Metal HC norm fusion check " + std::string(half) + " layer=" + std::to_string(l) + " pos=3 ";
                EXPECT_NE(three_err.find(line), std::string::npos) << line;
            }
        }
        EXPECT_EQ(three_err.find("fusion check failed"), std::string::npos) << three_err;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// KEEL_TP_ABLATE's words skip their steps: no HC mixer (its plain norm), no
// key/value rotation (the row dumped as "KVrope" is the normed row) and no
// router kernels, while the layer still runs to its end.
TEST(GpuGraphDecode, AblatedStepsAreLeftOut) {
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        keel_gpu_child::use_validated_home(home.path());
        ::setenv("KEEL_TP_ABLATE", "hcpre+kv+router", 1);
        ::setenv("KEEL_METAL_GRAPH_DUMP_PREFIX", (home / "dump").c_str(), 1);
        ::setenv("KEEL_METAL_GRAPH_DUMP_NAME", "KVnorm,KVrope", 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_gpu_graph_debug_reset_for_testing();
        keel_engine* engine = open_tiny_engine();
        if (engine == nullptr) return 2;
        const keel_model_variant& v = keel_active_variant;
        const std::uint64_t HC = std::uint64_t{v.n_hc} * v.n_embd;
        const keel_gpu_model m{engine->model.base, engine->model.size};
        keel_gpu_graph g{};
        EXPECT_TRUE(keel_gpu_graph_alloc_raw_cap(&g, &engine->weights, &engine->weights.layers[0], keel_graph_raw_rows(256, 32), 256, 32,
                                                 false, nullptr));
        const std::vector<float> state = layer_input(0, 5);
        EXPECT_TRUE(keel_gpu_tensor_write(g.hc_cur, 0, state.data(), 4 * HC));
        EXPECT_TRUE(keel_gpu_begin_commands());
        const std::vector<std::string> labels = traced_labels([&] {
            EXPECT_TRUE(keel_gpu_graph_encode_decode_layer(&g, m, &engine->weights.layers[0], 0, 5,
                                                           keel_gpu_graph_decode_raw_rows(0, 5, g.raw_cap), 1));
        });
        EXPECT_TRUE(keel_gpu_end_commands());
        EXPECT_FALSE(has_label(labels, "plain RMS norm"));
        EXPECT_FALSE(has_label(labels, "router weights"));
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "RoPE tail"), 2);  // the query and the inverse, not the key/value row
        EXPECT_TRUE(has_label(labels, "shared-down HC expand fused"));
        EXPECT_TRUE(file_bytes(home / "dump_KVrope-0_pos5.bin") == file_bytes(home / "dump_KVnorm-0_pos5.bin"));
        EXPECT_EQ(std::filesystem::file_size(home / "dump_KVrope-0_pos5.bin"), 4ull * v.head_dim);
        keel_gpu_graph_free(&g);
        keel_engine_close(engine);
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// The window a decode token attends: the override when set, at least one
// row, held to the positions so far and the ring.
TEST(GpuGraphDecode, RawRowsFollowTheWindowPositionAndRing) {
    VariantScope scope;
    keel_active_variant.n_swa = 128;
    struct Case {
        std::uint32_t override_rows, pos, raw_cap, rows;
    };
    const Case cases[] = {{0, 0, 256, 1}, {0, 3, 256, 4}, {0, 300, 256, 128}, {0, 300, 64, 64}, {1, 300, 256, 1}, {200, 300, 256, 200}};
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_graph_decode_raw_rows(c.override_rows, c.pos, c.raw_cap), c.rows) << c.override_rows << " " << c.pos;
    }
}
}  // namespace gpu_graph_test
