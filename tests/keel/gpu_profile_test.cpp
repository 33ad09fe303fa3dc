// The expert locality profiler over keel's GPU decode on lavapipe, on the
// 128-expert streaming file: a profiled run's JSON and hotlist hold every
// routed layer's picks of every token, as the graph's own dumps of the
// router's ids show them; that hotlist, seeding a streaming engine's expert
// cache, turns a replay of the run's picks from misses into hits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../keel_gpu/child_run.h"
#include "base/switches.h"
#include "cpu_session.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_seed.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_profile_test {

// A profiled run should therefore give 6 × 5 = 30 layer records and 30 × 6 = 180 picks, while a
// replay, which leaves out the last layer, makes 5 × 5 × 6 = 150 cache requests.
constexpr std::uint32_t kLayers = 6, kTokens = 5, kUsed = 6, kCachedLayers = 5;  // the last layer's Q4_K experts are mapped

using keel_test::stream128File;

// Returns null when the kernels can't be staged or the open leaves no engine; otherwise the caller
// closes the engine. The library's stderr is captured so that it can be shown with a failure.
keel_engine* openEngine(bool streaming) {
    if (!keel_gpu_child::stage_kernels()) return nullptr;
    keel_engine_options o{};
    o.model_path = stream128File().c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    o.ssd_streaming = streaming ? 1 : 0;
    // A replay asks for at most 150 distinct experts, which fit in 384, but the five cached layers
    // have 5 × 128 = 640. The seeded run's full hit count thus depends on the hotlist bringing in
    // the picked ones.
    o.expert_cache_experts = streaming ? 384 : 0;
    keel_engine* engine = nullptr;
    const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine, &o), 0); });
    EXPECT_NE(engine, nullptr) << err;
    return engine;
}

// The router's picks of every layer and token, from the graph's dumps.
using Picks = std::vector<std::vector<std::vector<std::int32_t>>>;  // [token][layer][k]
// The file names must match the dump prefix the test sets, which ends in "d": layer 2 of token 3
// is d_ffn_moe_topk-2_pos3.i32. Each file is read as 6 raw 32-bit ids, 24 bytes; a missing or
// shorter one fails the expectation and the loop goes on.
Picks readDumps(const std::filesystem::path& dir) {
    Picks picks(kTokens, std::vector<std::vector<std::int32_t>>(kLayers, std::vector<std::int32_t>(kUsed)));
    for (std::uint32_t t = 0; t < kTokens; ++t) {
        for (std::uint32_t l = 0; l < kLayers; ++l) {
            const auto path = dir / ("d_ffn_moe_topk-" + std::to_string(l) + "_pos" + std::to_string(t) + ".i32");
            std::ifstream in(path, std::ios::binary);
            in.read(reinterpret_cast<char*>(picks[t][l].data()), kUsed * 4);
            EXPECT_TRUE(in.good()) << path;
        }
    }
    return picks;
}

// One child: `body` with a Metal engine, bounded at 240 s.
void inChild(const fixtures::TempDir& home, const std::vector<std::pair<const char*, std::string>>& env,
             const std::function<void(keel_engine*)>& body, bool streaming) {
    // The parent learns the outcome from the exit status: 2 when no engine opened, 1 for a failed
    // expectation or a validation error, 0 otherwise.
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        keel_gpu_child::use_validated_home(home.path());
        // The variables must be set before the switches are read from the environment on the next
        // line. The scoped switches then stay in force until the engine has closed.
        for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_engine* engine = openEngine(streaming);
        if (engine == nullptr) return 2;
        body(engine);
        keel_engine_close(engine);
        // Counted after the close, so validation errors raised while the engine is torn down also
        // fail the child.
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    }, 240);
    ASSERT_EQ(child.status, 0) << child.err;
}

TEST(GpuExpertProfile, AProfiledDecodeRecordsEveryPickAndItsHotlistSeedsTheNextRunsHits) {
    fixtures::TempDir home;
    const std::filesystem::path profile = home / "profile.json", hotlist = home / "hot.txt", dumps = home / "dumps";
    std::filesystem::create_directories(dumps);
    inChild(home,
            {{"KEEL_EXPERT_PROFILE", profile.string()},
             {"KEEL_EXPERT_HOTLIST", hotlist.string()},
             {"KEEL_METAL_GRAPH_DUMP_PREFIX", (dumps / "d").string()},
             {"KEEL_METAL_GRAPH_DUMP_NAME", "ffn_moe_topk"}},
            [](keel_engine* engine) {
                keel_session* s = nullptr;
                ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
                char err[256] = {};
                // One eval per token puts the tokens at positions 0 to 4, the positions readDumps
                // looks for in the file names.
                for (std::int32_t token : keel_test::promptOf(kTokens, 11)) ASSERT_EQ(keel_session_eval(s, token, err, sizeof err), 0) << err;
                keel_session_free(s);
            },
            false);
    const Picks picks = readDumps(dumps);
    // Looking up a pair that was never picked yields 0, which the hotlist check below relies on.
    std::map<std::pair<std::uint32_t, std::int32_t>, std::uint64_t> dumped;  // (layer, expert) → picks
    for (const auto& token : picks)
        for (std::uint32_t l = 0; l < kLayers; ++l)
            for (std::int32_t e : token[l]) ++dumped[{l, e}];

    std::ifstream in(profile);
    const nlohmann::json json = nlohmann::json::parse(in);
    EXPECT_EQ(json["cache_ns"], nlohmann::json::parse("[1,2,4,8,16,32,64,128]"));
    EXPECT_EQ(json["experts"], 128);
    EXPECT_EQ(json["layer_records"], kLayers * kTokens);
    EXPECT_EQ(json["selections"], kLayers * kTokens * kUsed);
    for (std::uint32_t l = 0; l < kLayers; ++l) {
        const nlohmann::json& layer = json["layers_detail"][l];
        EXPECT_EQ(layer["records"], kTokens) << l;
        EXPECT_EQ(layer["selections"], kTokens * kUsed) << l;
        EXPECT_EQ(layer["hash_router"], l < 3) << l;  // the file's three hash-routed layers
        for (const nlohmann::json& top : layer["top_experts"])
            EXPECT_EQ(top["count"], (dumped[{l, top["id"].get<std::int32_t>()}])) << l << " " << top["id"];
    }
    // The hotlist: every (layer, expert) pair, with the dumps' counts.
    std::ifstream hot(hotlist);
    std::string line;
    std::uint64_t rows = 0;
    while (std::getline(hot, line)) {
        if (line.starts_with("#")) continue;
        std::istringstream fields(line);
        std::uint32_t layer = 0;
        std::int32_t expert = 0;
        std::uint64_t hits = 0;
        fields >> layer >> expert >> hits;
        // A row for an expert no token picked must say 0. The extra parentheses keep the comma
        // inside the braces from splitting the macro's arguments.
        EXPECT_EQ(hits, (dumped[{layer, expert}])) << line;
        ++rows;
    }
    // 6 × 128 = 768 rows, and since there are only 180 picks, at least 588 of them carry a zero
    // count.
    EXPECT_EQ(rows, kLayers * 128u);

    // A streaming engine replays the picks of the cached layers as router
    // selections: cold, only repeats hit; seeded from the hotlist, all do.
    fixtures::TempDir again;
    inChild(again, {{"KEEL_METAL_STREAMING_EXPERT_HOTLIST", hotlist.string()}},
            [&](keel_engine* engine) {
                // No session is created here: the graph is a zeroed record with just the streaming
                // flag set, and the replay calls the expert cache directly.
                keel_gpu_graph graph{};
                graph.ssd_streaming = true;
                auto replay = [&] {
                    // The cache's counters run on across replays, so each replay notes them first
                    // and returns the differences. Reads made by the seeding before a replay are
                    // left out in the same way.
                    const std::uint64_t hits = keel_gpu_stream_cache().stats.hits, read = keel_gpu_stream_cache().stats.miss_pread;
                    for (const auto& token : picks) {
                        for (std::uint32_t l = 0; l < kCachedLayers; ++l) {
                            const keel_layer_weights& w = engine->weights.layers[l];
                            // One expert's share of the tensor: the bytes of a row times its
                            // dims[1] rows. The descriptor takes such a size for gate and down,
                            // and only an offset for up.
                            const std::uint64_t gate = routed_expert_row_bytes(w.ffn_gate_exps) * w.ffn_gate_exps->dims[1];
                            const std::uint64_t down = routed_expert_row_bytes(w.ffn_down_exps) * w.ffn_down_exps->dims[1];
                            const keel_gpu_stream_expert_layer d{engine->model.base, engine->model.size, l, 128, w.ffn_gate_exps->offset,
                                                                 w.ffn_up_exps->offset, w.ffn_down_exps->offset, gate, down};
                            const std::vector<std::uint32_t> ids(token[l].begin(), token[l].end());
                            EXPECT_EQ(keel_gpu_stream_expert_cache_seed_selected(&d, ids.data(), kUsed), 1);
                        }
                    }
                    return std::pair{keel_gpu_stream_cache().stats.hits - hits, keel_gpu_stream_cache().stats.miss_pread - read};
                };
                keel_gpu_stream_expert_cache_clear_all();
                const auto [cold_hits, cold_read] = replay();
                // Without this second clear, experts left by the cold replay could give hits that
                // the hotlist did not earn.
                keel_gpu_stream_expert_cache_clear_all();
                ASSERT_TRUE(keel_gpu_graph_seed_from_hotlist(&graph, &engine->model, &engine->weights));
                const auto [seeded_hits, seeded_read] = replay();
                // The first request for each expert finds an empty cache and must miss, so a cold
                // replay stays below 150 hits; the seeded one must reach exactly 150 and read
                // nothing.
                EXPECT_LT(cold_hits, kTokens * kCachedLayers * kUsed);
                EXPECT_GT(cold_read, 0u);
                EXPECT_EQ(seeded_hits, kTokens * kCachedLayers * kUsed);
                EXPECT_EQ(seeded_read, 0u);
            },
            true);
}

}  // namespace gpu_profile_test
