// The speculative frontier of a GPU session on lavapipe (the tiny Q4_K
// DeepSeek-V4 file with an MTP support file, so the graph has speculative
// scratch): a snapshot, a verification and a restore give back counters,
// compressor states, the MTP row count and the DSpark window bit for bit;
// an inconsistent window is refused; the verifier's refusals and its
// one-row form; the batched output head against the one-row head and the
// verifier's batched head against its split head; the exact two-token verifier against two one-token
// decodes; the prefix commit against one decode; and the verification cap
// on a ring shrunk towards the window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_spec_frontier.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_spec_frontier_test {

using keel_test::stderrOf;
using u32 = std::uint32_t;

constexpr int kChildSeconds = 240;
constexpr int kCtx = 64;

using Gpu = keel_gpu_child::SupportGpu;

// Runs `body` in a child with validation on, over a session of the tiny
// Q4_K file with a narrow attention (the frontier's bits are not about its
// widths) opened with its MTP support file (or with `dspark` the
// DSpark one: 3 stages, block 4, target layers 1, 3 and 5), whose graph
// holds the speculative scratch; `raw_cap` (or null) sets the ring override.
void in_gpu_child(const std::function<void(Gpu&)>& body, const char* raw_cap = nullptr, bool dspark = false) {
    keel_engine_options o{};
    o.model_path = keel_test::narrowDsv4K64Q4kFile().c_str();
    o.dspark = dspark ? 1 : 0;
    const auto write_support = [dspark](const std::string& path) {
        const fixtures::KeelDsv4Geometry target = fixtures::withNarrowAttention(fixtures::keelTinyDsv4K64Geometry(true));
        if (dspark) {
            fixtures::writeKeelSupportDspark(path, target, {}, fixtures::KeelData::seeded);
        } else {
            fixtures::writeKeelSupportMtp(path, target, fixtures::KeelData::seeded);
        }
    };
    const auto supported = [dspark](const keel_engine* engine) { return dspark ? engine->support_kind == KEEL_SUPPORT_DSPARK : engine->has_mtp; };
    keel_gpu_child::in_support_child(o, write_support, supported, kCtx, kChildSeconds, raw_cap, [&](Gpu& gpu) {
        ASSERT_TRUE(gpu.session->graph.speculative);
        body(gpu);
    });
}

std::int32_t token_at(u32 i) { return static_cast<std::int32_t>((11 + 29 * i) % 200); }

// The prompt 0 .. n - 1 decoded token by token.
void decode_prompt(Gpu& gpu, u32 n) {
    char err[256] = {};
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(keel_session_eval(gpu.session, token_at(i), err, sizeof err), 0) << err;
}

std::vector<unsigned char> bytes_of(keel_gpu_tensor t) {
    std::vector<unsigned char> b(t == nullptr ? 0 : keel_gpu_tensor_bytes(t));
    if (t != nullptr) {
        EXPECT_TRUE(keel_gpu_tensor_read(t, 0, b.data(), b.size()));
    }
    return b;
}

// Everything the frontier holds, read back from the graph.
struct State {
    std::vector<u32> comp_rows, index_rows;
    std::vector<std::vector<unsigned char>> pairs;
    u32 mtp_rows;
    keel_gpu_dspark_window window;

    static State of(const keel_gpu_graph* g) {
        const u32 n = keel_active_variant.n_layer;
        State s{{g->comp_rows, g->comp_rows + n}, {g->index_rows, g->index_rows + n}, {}, g->spec_raw_rows, g->dspark_cache};
        for (u32 l = 0; l < n; ++l) {
            for (keel_gpu_tensor t : {g->comp_state_kv[l], g->comp_state_score[l], g->index_state_kv[l], g->index_state_score[l]}) {
                s.pairs.push_back(bytes_of(t));
            }
        }
        return s;
    }
    // Counters and pairs only (the prefix commit leaves the rest).
    bool same_layers(const State& o) const { return comp_rows == o.comp_rows && index_rows == o.index_rows && pairs == o.pairs; }
    bool same_window(const State& o) const {
        return mtp_rows == o.mtp_rows && window.capacity == o.window.capacity && window.head == o.window.head &&
               window.start == o.window.start && window.rows == o.window.rows;
    }
};

void push_tokens(keel_session* s, u32 from, u32 n) {
    for (u32 i = from; i < from + n; ++i) keel_tokens_push(&s->tokens, token_at(i));
}

std::vector<float> read_row(const keel_gpu_graph* g, u32 row) {
    std::vector<float> v(keel_active_variant.n_vocab);
    EXPECT_TRUE(keel_spec_read_logits_row(g, row, v.data()));
    return v;
}

// The largest difference between two logits rows against the largest
// magnitude of `want`: the bound the batched products are held to.
double relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::fmax(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
        largest = std::fmax(largest, std::fabs(static_cast<double>(want[i])));
    }
    return largest > 0.0 ? worst / largest : worst;
}
constexpr double kProductBound = 1e-2;

bool all_zero(const keel_spec_frontier& f) {
    const keel_spec_frontier zero{};
    return std::memcmp(&f, &zero, sizeof f) == 0;
}

// A snapshot, a four-row verification that moves every part of the
// frontier, and a restore (twice) give the state back bit for bit; a
// window whose head is not its start's slot fails the snapshot with the
// record zero; a record of no window rows restores start and head 0.
TEST(GpuSpecFrontier, SnapshotVerifyRestoreGivesTheFrontierBackBitForBit) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        decode_prompt(gpu, 6);
        g->spec_raw_rows = 2;
        g->dspark_cache = {8, 13 % 8, 13, 3};
        const State before = State::of(g);
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));

        push_tokens(gpu.session, 6, 4);
        std::int32_t tops[3] = {-1, -1, -1};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 6, 4, false, false, tops, nullptr));
        for (std::int32_t t : tops) EXPECT_TRUE(t >= 0 && t < static_cast<std::int32_t>(keel_active_variant.n_vocab)) << t;
        g->spec_raw_rows = 5;
        g->dspark_cache = {8, 1, 17, 2};
        const State moved = State::of(g);
        EXPECT_NE(moved.comp_rows, before.comp_rows);  // position 7 closes a ratio-4 row
        EXPECT_NE(moved.pairs, before.pairs);

        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session)) << round;
            const State back = State::of(g);
            EXPECT_TRUE(back.same_layers(before)) << round;
            EXPECT_TRUE(back.same_window(before)) << round;
        }

        g->dspark_cache = {8, 4, 13, 3};
        std::memset(&f, 0xff, sizeof f);
        EXPECT_FALSE(keel_spec_frontier_snapshot(&f, gpu.session));
        EXPECT_TRUE(all_zero(f));

        keel_spec_frontier empty{};
        empty.dspark_start = 9;
        empty.dspark_head = 1;
        empty.mtp_rows = 4;
        g->dspark_cache = {8, 5, 13, 3};
        ASSERT_TRUE(keel_spec_frontier_restore(&empty, gpu.session));
        EXPECT_EQ(g->dspark_cache.rows, 0u);
        EXPECT_EQ(g->dspark_cache.start, 0u);
        EXPECT_EQ(g->dspark_cache.head, 0u);
        EXPECT_EQ(g->spec_raw_rows, 4u);

        keel_spec_frontier wrong{};
        wrong.dspark_start = 13;
        wrong.dspark_head = 4;
        wrong.dspark_rows = 3;
        g->dspark_cache = {8, 5, 13, 3};
        EXPECT_FALSE(keel_spec_frontier_restore(&wrong, gpu.session));
        EXPECT_EQ(g->dspark_cache.head, 5u);
        EXPECT_EQ(g->spec_raw_rows, 4u);
    });
}

// The refusals (no rows, more than the capacity, past the tokens, no tops
// for several rows), then one row: no tops asked, its logits in row 0 near
// the one-token decode's, row 1 untouched.
TEST(GpuSpecFrontier, TheVerifierRefusesBadRangesAndOneRowFillsOnlyRowZero) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        decode_prompt(gpu, 5);
        push_tokens(gpu.session, 5, 2);
        const keel_tokens* tokens = &gpu.session->tokens;
        const u32 cap = keel_spec_verify_row_capacity(g);
        ASSERT_EQ(cap, 16u);
        std::int32_t tops[16] = {};
        struct Case {
            const char* name;
            u32 start, rows;
            bool tops;
        };
        const Case refused[] = {{"no rows", 5, 0, true}, {"past the tokens", 5, 3, true}, {"start past the tokens", 8, 1, true},
                                {"over the capacity", 0, cap + 1, true}, {"no tops", 5, 2, false}};
        for (const Case& c : refused) {
            EXPECT_FALSE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), tokens, c.start, c.rows, false, false,
                                                      c.tops ? tops : nullptr, nullptr))
                << c.name;
        }

        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));
        const std::vector<float> sentinel(keel_active_variant.n_vocab, 7.0f);
        for (u32 row = 0; row < 2; ++row) {
            ASSERT_TRUE(keel_gpu_tensor_write(g->verify_logits, 4ull * row * sentinel.size(), sentinel.data(), 4 * sentinel.size()));
        }
        keel_spec_verify_timing timing{};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), tokens, 5, 1, false, false, nullptr, &timing));
        EXPECT_EQ(timing.fused_head, 1);
        const std::vector<float> row0 = read_row(g, 0);
        EXPECT_EQ(read_row(g, 1), sentinel);

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        std::vector<float> decoded(keel_active_variant.n_vocab);
        ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(5), 5, decoded.data()));
        double worst = 0.0, largest = 0.0;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            worst = std::fmax(worst, std::fabs(static_cast<double>(row0[i]) - decoded[i]));
            largest = std::fmax(largest, std::fabs(static_cast<double>(decoded[i])));
        }
        EXPECT_LT(worst, 1e-2 * largest);
        EXPECT_FALSE(keel_spec_read_logits_row(g, 16, decoded.data()));
        EXPECT_FALSE(keel_spec_read_logits_row(g, 0, nullptr));
    });
}

// The batched output head over 1, 3 and all R rows of the batch HC buffer
// gives each row's one-row head logits within the products' bound (1 row
// runs the product alone, 3 as 8 rows, R as R); R + 1 rows and a graph
// without verify logits are refused.
TEST(GpuSpecFrontier, TheBatchedHeadIsTheOneRowHeadPerRow) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        decode_prompt(gpu, 3);
        const u32 R = keel_gpu_graph_output_head_batch_capacity(g);
        ASSERT_EQ(R, 16u);
        const u32 width = keel_active_variant.n_hc * keel_active_variant.n_embd, V = keel_active_variant.n_vocab;
        std::vector<float> streams(std::size_t{R} * width);
        for (std::size_t i = 0; i < streams.size(); ++i) streams[i] = std::sin(0.37 * static_cast<double>(i)) * (1.0 + (i / width) % 3);
        ASSERT_TRUE(keel_gpu_tensor_write(g->workspace.batch_hc_cur, 0, streams.data(), 4 * streams.size()));

        std::vector<std::vector<float>> one(R, std::vector<float>(V));
        for (u32 r = 0; r < R; ++r) {
            const keel_gpu_scoped_view row(g->workspace.batch_hc_cur, 4ull * r * width, 4ull * width);
            ASSERT_TRUE(keel_gpu_begin_commands());
            ASSERT_TRUE(keel_gpu_graph_encode_output_head_on(g, gpu.model(), gpu.weights(), row.t));
            ASSERT_TRUE(keel_gpu_end_commands());
            ASSERT_TRUE(keel_gpu_tensor_read(g->logits, 0, one[r].data(), 4ull * V));
        }
        for (u32 rows : {1u, 3u, R}) {
            ASSERT_TRUE(keel_gpu_begin_commands());
            ASSERT_TRUE(keel_gpu_graph_encode_output_head_batch(g, gpu.model(), gpu.weights(), rows)) << rows;
            ASSERT_TRUE(keel_gpu_end_commands());
            for (u32 r = 0; r < rows; ++r) EXPECT_LT(relative_gap(read_row(g, r), one[r]), kProductBound) << rows << " rows, row " << r;
        }

        ASSERT_TRUE(keel_gpu_begin_commands());
        EXPECT_FALSE(keel_gpu_graph_encode_output_head_batch(g, gpu.model(), gpu.weights(), R + 1));
        EXPECT_FALSE(keel_gpu_graph_encode_output_head_batch(g, gpu.model(), gpu.weights(), 0));
        const keel_gpu_tensor logits = g->verify_logits;
        g->verify_logits = nullptr;
        EXPECT_FALSE(keel_gpu_graph_encode_output_head_batch(g, gpu.model(), gpu.weights(), 1));
        g->verify_logits = logits;
        ASSERT_TRUE(keel_gpu_end_commands());
    });
}

// The split head (one head a row in a batch of its own) gives the batched
// head's tops and, within the products' bound, its logits; the timing
// record says which ran, and the tops check logs each top beside the CPU
// argmax.
TEST(GpuSpecFrontier, TheSplitHeadGivesTheFusedTopsAndTheCheckLogsThem) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        decode_prompt(gpu, 5);
        push_tokens(gpu.session, 5, 3);
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));
        std::int32_t fused[2] = {-1, -1}, split[2] = {-2, -2};
        keel_spec_verify_timing timing{};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 5, 3, false, false, fused, &timing));
        EXPECT_EQ(timing.fused_head, 1);
        const std::vector<std::vector<float>> fused_rows = {read_row(g, 0), read_row(g, 1), read_row(g, 2)};
        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));

        base::Switches s = base::switches();
        s.keel_dspark_verify_split_head = "1";
        s.keel_dspark_verify_tops_check = true;
        base::ScopedSwitches scoped(s);
        const std::string lines = stderrOf([&] {
            EXPECT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 5, 3, false, false, split, &timing));
        });
        EXPECT_EQ(timing.fused_head, 0);
        EXPECT_EQ(std::vector<std::int32_t>(split, split + 2), std::vector<std::int32_t>(fused, fused + 2));
        for (u32 r = 0; r < 3; ++r) EXPECT_LT(relative_gap(read_row(g, r), fused_rows[r]), kProductBound) << "row " << r;
        for (u32 r = 0; r < 2; ++r) {
            const std::string want = "keel: verify tops-check row=" + std::to_string(r) + " gpu_top=" + std::to_string(fused[r]) +
                                     " cpu_argmax=" + std::to_string(fused[r]) + " cpu_max=";
            EXPECT_NE(lines.find(want), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find("row=2"), std::string::npos) << lines;
    });
}

// The selected-expert profile runs each layer in a batch of its own and the
// first pass under KEEL_DSPARK_VERIFY_PROFILE waits before every layer:
// neither changes the verification's bits. The profile prints a line a
// layer and a summary; its disable switch keeps it quiet.
TEST(GpuSpecFrontier, TheVerifierProfilesKeepItsBits) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        decode_prompt(gpu, 5);
        push_tokens(gpu.session, 5, 3);
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));
        std::int32_t plain[2] = {-1, -1};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 5, 3, false, false, plain, nullptr));
        const std::vector<std::vector<float>> want = {read_row(g, 0), read_row(g, 1), read_row(g, 2)};
        const u32 layers = keel_active_variant.n_layer;
        for (const bool disabled : {false, true}) {
            ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
            base::Switches s = base::switches();
            s.keel_dspark_verify_selected_profile = true;
            s.keel_dspark_no_verify_selected_profile = disabled;
            s.keel_dspark_verify_profile = true;
            base::ScopedSwitches scoped(s);
            std::int32_t tops[2] = {-2, -2};
            const std::string lines = stderrOf([&] {
                EXPECT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 5, 3, false, false, tops, nullptr));
            });
            EXPECT_EQ(std::vector<std::int32_t>(tops, tops + 2), std::vector<std::int32_t>(plain, plain + 2));
            for (u32 r = 0; r < 3; ++r) EXPECT_EQ(read_row(g, r), want[r]) << "row " << r << (disabled ? " (disabled)" : "");
            std::size_t layer_lines = 0;
            for (std::size_t at = lines.find("keel: DSpark verifier selected profile layer="); at != std::string::npos;
                 at = lines.find("keel: DSpark verifier selected profile layer=", at + 1)) {
                ++layer_lines;
            }
            EXPECT_EQ(layer_lines, disabled ? 0u : layers) << lines;
            const std::string summary = "keel: DSpark verifier selected profile summary layers=" + std::to_string(layers) + " ";
            EXPECT_EQ(lines.find(summary) == std::string::npos, disabled) << lines;
        }
    });
}

// The exact verifier's logits and top are two one-token decodes' bit for
// bit; a two-row verification with prefix-1 capture followed by the prefix
// commit leaves the state one decode of the first token leaves; the
// top-only decode picks the full decode's argmax.
TEST(GpuSpecFrontier, TheExactVerifierIsTwoDecodesAndThePrefixCommitIsOne) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        const u32 V = keel_active_variant.n_vocab;
        decode_prompt(gpu, 6);  // 6 and 7: position 7 closes a ratio-4 row
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));

        std::vector<float> exact0(V), exact1(V), plain0(V), plain1(V);
        std::int32_t top = -1;
        ASSERT_TRUE(keel_spec_verify_decode2_exact(g, gpu.model(), gpu.weights(), token_at(6), token_at(7), 6, &top, exact0.data(),
                                                   exact1.data()));
        const State after_two = State::of(g);
        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(6), 6, plain0.data()));
        const State after_one = State::of(g);
        ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(7), 7, plain1.data()));
        EXPECT_EQ(std::memcmp(exact0.data(), plain0.data(), 4ull * V), 0);
        EXPECT_EQ(std::memcmp(exact1.data(), plain1.data(), 4ull * V), 0);
        EXPECT_TRUE(State::of(g).same_layers(after_two));
        EXPECT_EQ(top, keel_logits_argmax(plain0.data(), V));

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        std::int32_t one_top = -1;
        ASSERT_TRUE(keel_spec_eval_token_top(g, gpu.model(), gpu.weights(), token_at(6), 6, &one_top));
        EXPECT_EQ(one_top, top);

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        push_tokens(gpu.session, 6, 2);
        std::int32_t tops[1] = {-1};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 6, 2, true, false, tops, nullptr));
        EXPECT_EQ(tops[0], top);
        EXPECT_EQ(read_row(g, 1), plain1);
        EXPECT_FALSE(g->capture_prefix1);
        EXPECT_FALSE(State::of(g).same_layers(after_one));
        ASSERT_TRUE(keel_spec_frontier_commit_prefix1(gpu.session));
        EXPECT_TRUE(State::of(g).same_layers(after_one));
    });
}

// With the ring at the window plus three rows, a verification holds four
// rows: a fifth would overwrite a ring row that replaying its first row
// attends. After a full verification, a restore and a replay decode by
// decode give plain decoding's logits bit for bit.
TEST(GpuSpecFrontier, ARingShrunkTowardsTheWindowCapsTheVerification) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        const u32 V = keel_active_variant.n_vocab;
        ASSERT_EQ(g->raw_cap, g->raw_window + 3);
        ASSERT_EQ(keel_spec_verify_row_capacity(g), 4u);
        decode_prompt(gpu, 10);  // past the ring: the verified rows wrap onto held ones
        push_tokens(gpu.session, 10, 5);
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));
        std::vector<std::vector<float>> plain(4, std::vector<float>(V));
        for (u32 k = 0; k < 4; ++k) ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(10 + k), 10 + k, plain[k].data()));

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        std::int32_t tops[4] = {};
        EXPECT_FALSE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 10, 5, false, false, tops, nullptr));
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 10, 4, false, false, tops, nullptr));
        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        std::vector<float> replay(V);
        for (u32 k = 0; k < 4; ++k) {
            ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(10 + k), 10 + k, replay.data()));
            EXPECT_EQ(std::memcmp(replay.data(), plain[k].data(), 4ull * V), 0) << k;
        }
    }, "11");
}

std::vector<float> floats_of(keel_gpu_tensor t, std::uint64_t first, std::uint64_t count) {
    std::vector<float> v(count);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 4 * first, v.data(), 4 * count));
    return v;
}

// A verification with DSpark capture after a decoded prompt: each target
// slot's batch rows hold the position before the pass (the current row it
// had) and then the verified rows, the last one also the current row, the
// batch noted from the position before; the verified rows' means are
// those plain decodes of the same tokens capture. A stale checkpoint
// clears the capture and the pass still verifies.
TEST(GpuSpecFrontier, AVerificationCapturesTheDsparkTargetRowsAfterThePositionBefore) {
    in_gpu_child([](Gpu& gpu) {
        keel_gpu_graph* g = gpu.g();
        const keel_gpu_dspark_capture& c = g->dspark;
        ASSERT_TRUE(c.enabled);
        const std::uint64_t E = keel_active_variant.n_embd, R = c.row_capacity;
        decode_prompt(gpu, 6);
        ASSERT_TRUE(c.current_complete);
        ASSERT_EQ(c.checkpoint, 6u);
        const std::vector<float> before = floats_of(c.current_rows, 0, c.target_count * E);
        keel_spec_frontier f{};
        ASSERT_TRUE(keel_spec_frontier_snapshot(&f, gpu.session));
        push_tokens(gpu.session, 6, 3);
        std::int32_t tops[2] = {};
        ASSERT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 6, 3, false, true, tops, nullptr));
        EXPECT_TRUE(c.batch_complete);
        EXPECT_EQ(c.batch_start, 5u);
        EXPECT_EQ(c.batch_row_count, 4u);
        EXPECT_TRUE(c.current_complete);
        std::vector<std::vector<float>> verified;
        for (u32 t = 0; t < c.target_count; ++t) {
            EXPECT_EQ(floats_of(c.batch_rows, t * R * E, E), std::vector<float>(before.begin() + t * E, before.begin() + (t + 1) * E)) << t;
            EXPECT_EQ(floats_of(c.batch_rows, (t * R + 3) * E, E), floats_of(c.current_rows, t * E, E)) << t;
            verified.push_back(floats_of(c.batch_rows, (t * R + 1) * E, 3 * E));
        }

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        for (u32 k = 0; k < 3; ++k) {
            ASSERT_TRUE(keel_gpu_graph_eval_token(g, gpu.model(), gpu.weights(), token_at(6 + k), 6 + k, nullptr));
            for (u32 t = 0; t < c.target_count; ++t) {
                const std::vector<float> decoded = floats_of(c.current_rows, t * E, E);
                double worst = 0.0, largest = 0.0;
                for (std::uint64_t i = 0; i < E; ++i) {
                    worst = std::fmax(worst, std::fabs(static_cast<double>(verified[t][k * E + i]) - decoded[i]));
                    largest = std::fmax(largest, std::fabs(static_cast<double>(decoded[i])));
                }
                EXPECT_LT(worst, 1e-2 * largest) << "slot " << t << " row " << k;
            }
        }

        ASSERT_TRUE(keel_spec_frontier_restore(&f, gpu.session));
        g->dspark.checkpoint = 5;
        EXPECT_TRUE(keel_spec_verify_suffix_tops(g, gpu.model(), gpu.weights(), &gpu.session->tokens, 6, 3, false, true, tops, nullptr));
        EXPECT_EQ(c.checkpoint, 0u);
        EXPECT_FALSE(c.current_complete);
        EXPECT_EQ(c.batch_mask, 0u);
    }, nullptr, true);
}

}  // namespace gpu_spec_frontier_test
