#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "../keel/keel_test_support.h"
#include "dense_support.h"
#include "stream_support.h"
#include "keel/cpu/keel_experts_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_routing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_moe_batch.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/keel_variant.h"
#include "gpu/gpu_commands.h"

namespace moe_batch_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

constexpr std::uint32_t in_dim = 256, mid_dim = 256, out_dim = 256;

// The gate, up and down blobs of one pair of types.
struct Experts {
    GgmlType gate_type, down_type;
    Weight gate{}, up{}, down{};
    std::uint64_t gate_expert_bytes() const { return gate.row_bytes() * mid_dim; }
    std::uint64_t down_expert_bytes() const { return down.row_bytes() * out_dim; }
};

// One call's inputs: token rows, ids and weights.
struct Batch {
    std::uint32_t tokens, used;
    std::vector<float> x, weights;
    std::vector<std::int32_t> ids;
};

class MoeBatch : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        begin();
        std::vector<Weight> all;
        for (const Experts& e : sets) {
            all.push_back({e.gate_type, in_dim, mid_dim * n_expert});
            all.push_back({e.gate_type, in_dim, mid_dim * n_expert});
            all.push_back({e.down_type, mid_dim, out_dim * n_expert});
        }
        map_weights(all);
        for (std::size_t i = 0; i < sets.size(); ++i) {
            sets[i].gate = all[3 * i];
            sets[i].up = all[3 * i + 1];
            sets[i].down = all[3 * i + 2];
        }
        keel_threads_set_option(2);
        iq2xxs_signed_grid_init();
    }
    virtual void begin() { start(); }
    void TearDown() override {
        keel_threads_shutdown();
        keel_gpu_set_quality(0);
        keel_gpu_routed_moe_set_big_bytes_for_testing(std::uint64_t{1} << 31);
        DenseFile::TearDown();
    }
    // Distinct experts per token, spread over the blob; weights in (0, 1].
    Batch batch_of(std::uint32_t tokens, std::uint32_t used, unsigned seed) {
        Batch b{tokens, used, activations(std::uint64_t{tokens} * in_dim, seed), {}, {}};
        for (std::uint32_t t = 0; t < tokens; ++t) {
            for (std::uint32_t s = 0; s < used; ++s) {
                b.ids.push_back(static_cast<std::int32_t>((t * 5 + s * 3 + seed) % n_expert));
                b.weights.push_back(0.125f * static_cast<float>(1 + (t + 2 * s) % 8));
            }
        }
        return b;
    }
    struct Result {
        int status = 0;
        std::uint8_t mid_f16 = 0xff;
        std::vector<float> out;
        std::vector<std::string> kernels;
    };
    // Runs the batch on `set` with a down buffer of its own when `down` is set.
    Result run(const Experts& set, const Batch& b, float clamp, bool with_down = true, std::uint32_t in = in_dim) {
        // At least one pair and token of room, for the calls that ask for none.
        const std::uint64_t pairs = std::max<std::uint64_t>(std::uint64_t{b.tokens} * b.used, 1), tokens = std::max(b.tokens, 1u);
        DeviceTensor x(4 * b.x.size()), ids(4 * pairs), w(4 * pairs), gate(4 * pairs * mid_dim), up(4 * pairs * mid_dim),
            mid(4 * pairs * mid_dim), down(4 * pairs * out_dim), out(4 * tokens * out_dim);
        x.write(b.x);
        w.write(std::vector<float>(b.weights.begin(), b.weights.begin() + static_cast<std::ptrdiff_t>(pairs)));
        EXPECT_TRUE(keel_gpu_tensor_write(ids.t, 0, b.ids.data(), 4 * pairs));
        out.poison();
        Result r;
        {
            Trace trace;
            r.status = keel_gpu_routed_moe_batch_tensor(
                out.t, gate.t, up.t, mid.t, with_down ? down.t : nullptr, map_, size_, set.gate.offset, clamp, set.up.offset, set.down.offset,
                static_cast<std::uint32_t>(set.gate_type), static_cast<std::uint32_t>(set.down_type), set.gate_expert_bytes(),
                set.gate.row_bytes(), set.down_expert_bytes(), set.down.row_bytes(), in, mid_dim, out_dim, ids.t, w.t, n_expert, b.used, x.t, 7,
                b.tokens, &r.mid_f16);
            for (const gpu::TracedDispatch& d : trace.dispatches) r.kernels.push_back(d.kernel);
        }
        r.out = out.read(tokens * out_dim);
        return r;
    }
    // keel's CPU experts on the same file.
    std::vector<float> cpu(const Experts& set, const Batch& b, float clamp) const {
        keel_model model{};
        model.fd = -1;
        model.base = static_cast<const std::uint8_t*>(map_);
        model.size = size_;
        const auto tensor = [this](GgmlType type, std::uint64_t in, std::uint64_t rows, std::uint64_t offset) {
            keel_tensor t{};
            t.type = static_cast<std::uint32_t>(type);
            t.n_dims = 3;
            t.dims[0] = in;
            t.dims[1] = rows;
            t.dims[2] = n_expert;
            t.offset = offset;
            return t;
        };
        const keel_tensor g = tensor(set.gate_type, in_dim, mid_dim, set.gate.offset), u = tensor(set.gate_type, in_dim, mid_dim, set.up.offset),
                          d = tensor(set.down_type, mid_dim, out_dim, set.down.offset);
        const expert_batch_routing routing = expert_batch_group(b.ids.data(), b.weights.data(), b.tokens, b.used, n_expert);
        std::vector<float> out(std::uint64_t{b.tokens} * out_dim);
        routed_experts_batch(out.data(), out_dim, &model, &g, &u, &d, b.x.data(), b.tokens, routing, clamp);
        return out;
    }
    // The float64 experts over ggml's decoding of the blobs: each slot's
    // clamped SwiGLU times its weight, through down, summed over the slots.
    std::vector<float> reference(const Experts& set, const Batch& b, float clamp) const {
        const auto decode = [&](const Weight& w, std::int32_t e, std::uint32_t rows) {
            std::vector<std::vector<float>> m;
            for (std::uint32_t r = 0; r < rows; ++r) m.push_back(row_values(w, std::uint64_t(e) * rows + r));
            return m;
        };
        const auto dot = [](const std::vector<float>& w, const float* v) {
            double sum = 0;
            for (std::size_t k = 0; k < w.size(); ++k) sum += static_cast<double>(w[k]) * v[k];
            return sum;
        };
        struct Decoded {
            std::vector<std::vector<float>> gate, up, down;
        };
        std::map<std::int32_t, Decoded> decoded;  // each selected expert decoded once
        for (std::int32_t e : b.ids) {
            if (!decoded.contains(e)) decoded[e] = {decode(set.gate, e, mid_dim), decode(set.up, e, mid_dim), decode(set.down, e, out_dim)};
        }
        std::vector<float> out(std::uint64_t{b.tokens} * out_dim);
        for (std::uint32_t t = 0; t < b.tokens; ++t) {
            std::vector<double> sum(out_dim);
            for (std::uint32_t s = 0; s < b.used; ++s) {
                const Decoded& expert = decoded.at(b.ids[t * b.used + s]);
                const auto &gate = expert.gate, &up = expert.up, &down = expert.down;
                std::vector<float> mid(mid_dim);
                for (std::uint32_t r = 0; r < mid_dim; ++r) {
                    double g = dot(gate[r], &b.x[t * in_dim]), u = dot(up[r], &b.x[t * in_dim]);
                    if (clamp > 1e-6f) g = std::min<double>(g, clamp), u = std::clamp<double>(u, -clamp, clamp);
                    mid[r] = static_cast<float>(g / (1 + std::exp(-g)) * u * b.weights[t * b.used + s]);
                }
                for (std::uint32_t r = 0; r < out_dim; ++r) sum[r] += dot(down[r], mid.data());
            }
            for (std::uint32_t r = 0; r < out_dim; ++r) out[t * out_dim + r] = static_cast<float>(sum[r]);
        }
        return out;
    }
    // Each token's row within `fraction` of the largest value of the reference row.
    static void expect_near_rows(const std::vector<float>& got, const std::vector<float>& want, double fraction, const std::string& what) {
        ASSERT_EQ(got.size(), want.size());
        int failures = 0;
        for (std::size_t t = 0; t < want.size() / out_dim; ++t) {
            double peak = 0;
            for (std::uint32_t r = 0; r < out_dim; ++r) peak = std::max(peak, std::fabs(static_cast<double>(want[t * out_dim + r])));
            for (std::uint32_t r = 0; r < out_dim; ++r) {
                const double g = got[t * out_dim + r], w = want[t * out_dim + r];
                if (!(std::fabs(g - w) <= fraction * peak + 1e-6) && ++failures <= 3) {
                    ADD_FAILURE() << what << ": token " << t << " row " << r << " got " << g << " want " << w << " peak " << peak;
                }
            }
        }
        EXPECT_EQ(failures, 0) << what;
    }
    static bool ran(const Result& r, const std::string& kernel) {
        return std::find(r.kernels.begin(), r.kernels.end(), kernel) != r.kernels.end();
    }
    static bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
    }
    std::uint32_t n_expert = 16;
    std::vector<Experts> sets = {{GgmlType::Q4_K, GgmlType::Q4_K},
                                 {GgmlType::IQ2_XXS, GgmlType::Q2_K},
                                 {GgmlType::Q8_0, GgmlType::Q8_0},
                                 {GgmlType::Q8_K, GgmlType::Q8_K}};
};

// Below 32 tokens, or with no routing map for the expert count, the id rows;
// from 32 the grouped tiles with F16 SwiGLU rows (Q4_K fused into one pass);
// up to 5 tokens the gate/up pair, fused with the SwiGLU.
TEST_F(MoeBatch, TheTokenAndExpertCountsChooseThePath) {
    struct Case {
        std::size_t set;
        std::uint32_t tokens, used;
        const char* kernel;  // a kernel the path runs
        std::uint8_t mid_f16;
    } cases[] = {
        {0, 31, 6, "kernel_mul_mv_id_q4_K_f32", 0},
        {0, 32, 6, "kernel_mul_mm_id_q4_K_pair_swiglu_f16", 1},
        {1, 32, 6, "kernel_mul_mm_id_iq2_xxs_f32", 1},
        {0, 40, 3, "kernel_mul_mv_id_q4_K_f32", 0},
        {1, 64, 7, "kernel_mul_mv_id_iq2_xxs_f32", 0},
        {0, 5, 6, "kernel_mul_mv_id_q4_K_pair_swiglu_f32", 0},
        {1, 3, 6, "kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32", 0},
        {0, 6, 6, "kernel_mul_mv_id_q4_K_f32", 0},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.kernel) + " tokens " + std::to_string(c.tokens) + " used " + std::to_string(c.used);
        const Result r = run(sets[c.set], batch_of(c.tokens, c.used, 3), 0.0f);
        ASSERT_EQ(r.status, 1) << what;
        EXPECT_TRUE(ran(r, c.kernel)) << what;
        EXPECT_EQ(ran(r, "kernel_mul_mm_id_map0_ne20_" + std::to_string(c.used)), c.mid_f16 == 1) << what;
        EXPECT_EQ(r.mid_f16, c.mid_f16) << what;
    }
    // A graph dump needs the separate gate and up rows: no fused tile.
    ::setenv("KEEL_METAL_GRAPH_DUMP_PREFIX", "/nonexistent/dump", 1);
    reread_switches();
    const Result dumped = run(sets[0], batch_of(32, 6, 3), 0.0f);
    ::unsetenv("KEEL_METAL_GRAPH_DUMP_PREFIX");
    reread_switches();
    ASSERT_EQ(dumped.status, 1);
    EXPECT_FALSE(ran(dumped, "kernel_mul_mm_id_q4_K_pair_swiglu_f16"));
    EXPECT_TRUE(ran(dumped, "kernel_mul_mm_id_q4_K_f32"));
}

// Every type pair and path against the float64 experts (the grouped tiles
// within their half-staged rows' rounding) and against keel's CPU experts,
// which quantise the activations and SwiGLU rows to 8 bits (within 5 % of
// the row's peak); with and without the clamp.
TEST_F(MoeBatch, EveryPathMatchesTheFloat64AndCpuExperts) {
    struct Case {
        std::size_t set;
        std::uint32_t tokens, used;
        float clamp;
    } cases[] = {
        {0, 4, 6, 0.0f}, {0, 12, 6, 0.3f}, {0, 36, 6, 0.3f}, {0, 33, 8, 0.0f}, {1, 2, 6, 0.3f}, {1, 9, 6, 0.0f},
        {1, 40, 6, 0.3f}, {2, 7, 6, 0.3f}, {2, 32, 4, 0.0f}, {3, 10, 6, 0.3f}, {0, 6, 1, 0.3f}, {1, 32, 1, 0.0f},
    };
    for (const Case& c : cases) {
        const std::string what = "set " + std::to_string(c.set) + " tokens " + std::to_string(c.tokens) + " used " + std::to_string(c.used) +
                                 " clamp " + std::to_string(c.clamp);
        const Batch b = batch_of(c.tokens, c.used, 5);
        const Result r = run(sets[c.set], b, c.clamp);
        ASSERT_EQ(r.status, 1) << what;
        const bool tiles = r.mid_f16 == 1;
        expect_near_rows(r.out, reference(sets[c.set], b, c.clamp), tiles ? 1e-2 : 1e-4, what + " float64");
        expect_near_rows(r.out, cpu(sets[c.set], b, c.clamp), 0.05, what + " CPU");
    }
}

// The grouped tiles within the F16 rows' rounding of the id rows of the
// same batch, which match calls of one token each bit for bit in quality
// mode; quality mode keeps the tiles' SwiGLU rows F32 (their inputs are
// still staged in half).
TEST_F(MoeBatch, TilesFollowTheIdRowsWhichFollowOneTokenCalls) {
    for (std::size_t set : {0u, 1u}) {
        const Batch b = batch_of(32, 6, 9);
        const Result tiles = run(sets[set], b, 0.3f);
        keel_gpu_set_quality(1);
        const Result quality_tiles = run(sets[set], b, 0.3f);
        Batch few = b;
        few.tokens = 3;  // the id rows: the first three tokens
        few.x.resize(3 * in_dim);
        const Result rows = run(sets[set], few, 0.3f);
        for (std::uint32_t t = 0; t < 3; ++t) {
            Batch one = b;
            one.tokens = 1;
            one.x.assign(b.x.begin() + t * in_dim, b.x.begin() + (t + 1) * in_dim);
            one.ids.assign(b.ids.begin() + t * 6, b.ids.begin() + (t + 1) * 6);
            one.weights.assign(b.weights.begin() + t * 6, b.weights.begin() + (t + 1) * 6);
            const Result single = run(sets[set], one, 0.3f);
            ASSERT_EQ(single.status, 1);
            EXPECT_TRUE(same_bits(single.out, std::vector<float>(rows.out.begin() + t * out_dim, rows.out.begin() + (t + 1) * out_dim)))
                << "set " << set << " token " << t;
        }
        keel_gpu_set_quality(0);
        ASSERT_EQ(tiles.status, 1);
        ASSERT_EQ(quality_tiles.status, 1);
        EXPECT_EQ(tiles.mid_f16, 1);
        EXPECT_EQ(quality_tiles.mid_f16, 0);
        EXPECT_FALSE(ran(quality_tiles, "kernel_mul_mm_id_q4_K_pair_swiglu_f16"));
        const std::vector<float> head(tiles.out.begin(), tiles.out.begin() + 3 * out_dim),
            quality_head(quality_tiles.out.begin(), quality_tiles.out.begin() + 3 * out_dim);
        expect_near_rows(head, rows.out, 0.01, "F16 tiles, set " + std::to_string(set));
        expect_near_rows(quality_head, rows.out, 2e-3, "F32 tiles, set " + std::to_string(set));
    }
}

// One expert writes its down rows straight into out, with no expert sum;
// six experts without a down buffer use the runtime's scratch and give the
// same bits; a clamp of 0 or 1e-7 clamps nothing.
TEST_F(MoeBatch, OneExpertNeedsNoSumAndAbsentDownAndTinyClampsChangeNothing) {
    const Result one = run(sets[1], batch_of(8, 1, 2), 0.3f);
    ASSERT_EQ(one.status, 1);
    EXPECT_FALSE(ran(one, "kernel_dsv4_moe_sum6_f32"));
    EXPECT_FALSE(ran(one, "kernel_bin_fuse_f32_f32_f32"));
    const Batch b = batch_of(8, 6, 4);
    const Result with_down = run(sets[0], b, 0.0f), scratch = run(sets[0], b, 0.0f, false), tiny = run(sets[0], b, 1e-7f),
                 wide = run(sets[0], b, 1e30f);
    EXPECT_TRUE(ran(with_down, "kernel_dsv4_moe_sum6_f32"));
    EXPECT_TRUE(same_bits(with_down.out, scratch.out));
    EXPECT_TRUE(same_bits(with_down.out, tiny.out));
    EXPECT_TRUE(same_bits(with_down.out, wide.out));
    EXPECT_FALSE(same_bits(with_down.out, run(sets[0], b, 0.3f).out));
}

// Argument errors return 0 silently and dispatch nothing; unsupported types
// and undersized buffers say so.
TEST_F(MoeBatch, ArgumentErrorsAreSilentAndTypeAndSizeErrorsPrintTheirLine) {
    struct Case {
        std::uint32_t used, tokens, in;
        std::size_t set;
        const char* line;  // null: nothing printed
    } cases[] = {
        {9, 4, in_dim, 0, nullptr},
        {0, 4, in_dim, 0, nullptr},
        {6, 0, in_dim, 0, nullptr},
        {6, 4, 4000, 0, nullptr},
    };
    for (const Case& c : cases) {
        Batch b = batch_of(std::max(c.tokens, 1u), std::max(c.used, 1u), 1);
        b.tokens = c.tokens;
        b.used = c.used;
        ::testing::internal::CaptureStderr();
        const Result r = run(sets[c.set], b, 0.0f, true, c.in);
        EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()), "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.kernels.empty());
        EXPECT_EQ(r.mid_f16, 0);
    }
    Experts q5 = sets[0];
    q5.gate_type = GgmlType::Q5_K;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(q5, batch_of(4, 6, 1), 0.0f).status, 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: unsupported Metal routed batch MoE quant types gate=13 down=12\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(sets[0], batch_of(4, 6, 1), 0.0f, true, 2 * in_dim).status, 0);  // x holds half the rows asked for
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal routed batch MoE received undersized activation buffers\n");
}

// The stage profile, in an open batch: a boundary after every stage with
// its time (only the stages the filter names), and the same results.
TEST_F(MoeBatch, TheStageProfileTimesEachStageInTheOpenBatch) {
    const Batch b = batch_of(12, 6, 4);
    const Result plain = run(sets[1], b, 0.3f);
    struct Case {
        const char* filter;
        std::vector<std::string> stages;
    } cases[] = {{"", {"gate", "up", "activation_weight", "down", "sum"}}, {"gate", {"gate"}}};
    ::setenv("KEEL_METAL_MOE_STAGE_PROFILE", "1", 1);
    for (const Case& c : cases) {
        ::setenv("KEEL_METAL_MOE_STAGE_PROFILE_FILTER", c.filter, 1);
        reread_switches();
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        ::testing::internal::CaptureStderr();
        const Result profiled = run(sets[1], b, 0.3f);
        const std::string err = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(keel_gpu_end_commands(), 1);
        ASSERT_EQ(profiled.status, 1);
        EXPECT_TRUE(same_bits(profiled.out, plain.out)) << c.filter;
        std::vector<std::string> stages;
        const std::string head = "keel: Metal routed MoE stage layer=7 tokens=12 pairs=72 experts=6 gate=iq2_xxs down=q2_k path=mv mid=f32 ";
        for (std::size_t at = 0; (at = err.find(head, at)) != std::string::npos; at += head.size()) {
            stages.push_back(err.substr(at + head.size(), err.find('=', at + head.size()) - at - head.size()));
        }
        EXPECT_EQ(stages, c.stages) << err;
    }
    ::unsetenv("KEEL_METAL_MOE_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_MOE_STAGE_PROFILE_FILTER");
    reread_switches();
}

// Without the F16-row Q2_K tile the IQ2_XXS/Q2_K tiles cannot run: the
// failure names the layer, types and path before anything is encoded.
class MoeBatchWithoutTile : public MoeBatch {
protected:
    void begin() override { start_without_kernels({"kernel_mul_mm_id_q2_K_f16"}); }
};

TEST_F(MoeBatchWithoutTile, FailsBeforeSubmitWithThePath) {
    ::testing::internal::CaptureStderr();
    const Result r = run(sets[1], batch_of(32, 6, 1), 0.0f);
    const std::string err = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(err.find("keel: Metal routed batch MoE failed before submit layer=7 tokens=32 gate=iq2_xxs down=q2_k path=mm_id\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(r.kernels.empty());
    EXPECT_EQ(run(sets[1], batch_of(31, 6, 1), 0.0f).status, 1);  // the id rows need no tile
}

// The Pro model's 384 Q4_K experts, their blobs counted big at a lowered
// threshold: with the batch expert table asked for, a batch reads them
// through the argument tables (also past 32 tokens); one token hands off to
// the one-token MoE, unless the clamped activations are to be written back.
class MoeBatchPro : public MoeBatch {
protected:
    void SetUp() override {
        n_expert = 384;
        sets = {{GgmlType::Q4_K, GgmlType::Q4_K}};
        MoeBatch::SetUp();
        keel_gpu_routed_moe_set_big_bytes_for_testing(1);
    }
    void set_switch(const char* name) {
        ::setenv(name, "1", 1);
        reread_switches();
    }
    void TearDown() override {
        for (const char* name : {"KEEL_METAL_ENABLE_Q4_BATCH_EXPERT_TABLE", "KEEL_METAL_ENABLE_Q4_EXPERT_TABLE", "KEEL_METAL_Q4_TABLE_USE_RESOURCES",
                                 "KEEL_METAL_MOE_WRITE_CLAMPED_ACT"}) {
            ::unsetenv(name);
        }
        MoeBatch::TearDown();
    }
};

TEST_F(MoeBatchPro, TheBatchExpertTableAndTheOneTokenHandOff) {
    const Batch four = batch_of(4, 6, 6), many = batch_of(40, 6, 7), one = batch_of(1, 6, 8);
    const Result plain = run(sets[0], four, 0.3f);
    ASSERT_EQ(plain.status, 1);
    EXPECT_FALSE(ran(plain, "kernel_mul_mv_table_q4_K_pair_swiglu_f32"));
    set_switch("KEEL_METAL_ENABLE_Q4_BATCH_EXPERT_TABLE");
    EXPECT_FALSE(ran(run(sets[0], four, 0.3f), "kernel_mul_mv_table_q4_K_pair_swiglu_f32"));  // no way to keep the experts resident
    set_switch("KEEL_METAL_Q4_TABLE_USE_RESOURCES");
    for (const Batch* b : {&four, &many}) {
        const std::string what = std::to_string(b->tokens) + " tokens";
        const Result table = run(sets[0], *b, 0.3f);
        ASSERT_EQ(table.status, 1) << what;
        EXPECT_EQ(table.kernels, (std::vector<std::string>{"kernel_mul_mv_table_q4_K_pair_swiglu_f32", "kernel_mul_mv_table_q4_K_sum6_f32"}))
            << what;
        EXPECT_EQ(table.mid_f16, 0) << what;
        expect_near_rows(table.out, reference(sets[0], *b, 0.3f), 1e-4, what);
    }
    EXPECT_TRUE(same_bits(run(sets[0], four, 0.3f).out, plain.out));
    set_switch("KEEL_METAL_ENABLE_Q4_EXPERT_TABLE");
    const Result handed = run(sets[0], one, 0.3f);
    ASSERT_EQ(handed.status, 1);
    EXPECT_TRUE(ran(handed, "kernel_mul_mv_table_q4_K_pair_swiglu_f32"));
    EXPECT_EQ(handed.mid_f16, 0);
    expect_near_rows(handed.out, reference(sets[0], one, 0.3f), 1e-4, "one token");
    set_switch("KEEL_METAL_MOE_WRITE_CLAMPED_ACT");
    const Result kept = run(sets[0], one, 0.3f);
    ASSERT_EQ(kept.status, 1);
    EXPECT_TRUE(ran(kept, "kernel_mul_mv_id_q4_K_pair_f32"));
    expect_near_rows(kept.out, handed.out, 1e-5, "one token, clamped activations written");
}

// Streaming a 384-expert IQ2_XXS/Q2_K layer: a batch reads its experts
// through the cache's address tables (the open batch ended for the
// preparation and after the work, then open again), stamped with the batch
// that used them, and gives the id rows' results of the mapped experts; an
// id past the layer drops the layer's cached experts.
class MoeBatchStream : public keel_gpu_test::StreamTest {};

TEST_F(MoeBatchStream, ABatchReadsItsExpertsFromTheCacheAndAFailedPreparationDropsTheLayer) {
    using keel_gpu_test::kDownBytes;
    using keel_gpu_test::kGateBytes;
    keel_gpu_test::MappedFile file(keel_gpu_test::stream_files().layer);
    ASSERT_TRUE(keel_gpu_set_model_map_range(file.base(), file.size(), 0, file.size(), 0));
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 3);
    constexpr std::uint32_t tokens = 20, used = 6, dim = 256;
    std::vector<std::int32_t> ids;
    std::vector<float> weights, x(tokens * dim);
    for (std::uint32_t t = 0; t < tokens; ++t) {
        for (std::uint32_t s = 0; s < used; ++s) {
            ids.push_back(static_cast<std::int32_t>((t * 37 + s * 61) % 384));
            weights.push_back(0.25f + 0.125f * static_cast<float>(s));
        }
    }
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 7 % 13) - 6) / 8.0f;
    const std::uint64_t pairs = tokens * used;
    keel_gpu_test::DeviceTensor dx(4 * x.size()), dids(4 * pairs), dw(4 * pairs), gate(4 * pairs * dim), up(4 * pairs * dim),
        mid(4 * pairs * dim), out(4 * tokens * dim);
    dx.write(x);
    dw.write(weights);
    ASSERT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * pairs));
    std::vector<std::string> kernels;
    const auto run = [&] {
        out.poison();
        Trace trace;
        const int status = keel_gpu_routed_moe_batch_tensor(out.t, gate.t, up.t, mid.t, nullptr, file.base(), file.size(), l.gate_offset, 0.5f,
                                                            l.up_offset, l.down_offset, keel_gguf_iq2_xxs, keel_gguf_q2_k, kGateBytes, 66,
                                                            kDownBytes, 84, dim, dim, dim, dids.t, dw.t, 384, used, dx.t, 3, tokens, nullptr);
        kernels.clear();
        for (const gpu::TracedDispatch& d : trace.dispatches) kernels.push_back(d.kernel);
        return status;
    };
    ASSERT_EQ(run(), 1);
    const std::vector<float> mapped = out.read(tokens * dim);
    EXPECT_EQ(kernels.front(), "kernel_mul_mv_id_iq2_xxs_f32");

    stream(file, 400);
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(keel_gpu_commands_active(), 1);
    const std::uint64_t recording = keel_gpu_recording_serial();
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    EXPECT_EQ(kernels, (std::vector<std::string>{"kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32", "kernel_mul_mv_addr_q2_K_sum6_f32"}));
    const std::vector<float> streamed = out.read(tokens * dim);
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        ASSERT_NEAR(streamed[i], mapped[i], 1e-5f * (1.0f + std::fabs(mapped[i]))) << i;
    }
    const keel_gpu_stream_expert_entry& used_entry = keel_gpu_stream_cache().entries[3][static_cast<std::size_t>(ids[0])];
    EXPECT_EQ(used_entry.valid, 1);
    EXPECT_GT(used_entry.batch_stamp, 0u);
    EXPECT_LT(used_entry.batch_stamp, recording);  // the batch ended after the work, before the one left open
    EXPECT_GT(keel_gpu_stream_cache().layer_count[3], 0u);

    ids[9] = 384;
    ASSERT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * pairs));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal streaming batch selected expert id 384 is outside 0..383 at layer 3\n");
    EXPECT_EQ(keel_gpu_stream_cache().layer_count[3], 0u);
    EXPECT_TRUE(kernels.empty());
}

// The tiny files' MoE layers as the open maps them (hash and biased
// layers; Q8_0, Q2_K, Q4_K and IQ2_XXS experts, and the streaming file's
// IQ2_XXS/Q2_K ones through the expert cache): the router and the routed
// experts of a 64-token batch give the CPU's experts, weights and outputs
// (the CPU quantises activations and SwiGLU rows to 8 bits, which on the
// tiny file's small outputs costs up to a few per cent: within 8 % of a
// row's peak).
class MoeBatchChain : public keel_gpu_test::StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        keel_threads_set_option(2);
        iq2xxs_signed_grid_init();
    }
    void TearDown() override {
        ::unsetenv("KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR");
        keel_threads_shutdown();
        StreamTest::TearDown();
        tiny.reset();  // after the runtime let go of its mapping
    }
    // Opens the tiny file of `g` and maps it as the model.
    void open(const fixtures::KeelDsv4Geometry& g) {
        tiny.emplace(g);
        const keel_model* m = tiny->model();
        ASSERT_TRUE(keel_gpu_set_model_map_range(m->base, m->size, 0, m->size, m->max_tensor_bytes));
    }
    std::optional<keel_test::TinyEngine> tiny;
    void chain(const std::string& name) {
        constexpr std::uint32_t tokens = 64, used = 6, dim = 256;
        const keel_model* m = tiny->model();
        const keel_model_variant& v = keel_active_variant;
        ASSERT_EQ(v.n_expert_used, used);
        const std::uint32_t n_expert = v.n_expert;
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            const keel_layer_weights* w = tiny->layer(l);
            if (w->ffn_gate_exps == nullptr) continue;
            const std::string what = name + " layer " + std::to_string(l);
            std::vector<float> x(tokens * dim), logits(tokens * n_expert);
            std::mt19937 random(50 + l);
            std::uniform_real_distribution<float> values(-1.0f, 1.0f);
            for (float& e : x) e = values(random);
            std::vector<std::int32_t> token_ids(tokens), want_ids(tokens * used);
            std::vector<float> want_weights(tokens * used), want(tokens * dim);
            for (std::uint32_t t = 0; t < tokens; ++t) {
                token_ids[t] = static_cast<std::int32_t>(t * 3 % 64);
                matvec_any(&logits[t * n_expert], m, w->ffn_gate_inp, &x[t * dim]);
                layer_route_one(&want_ids[t * used], &want_weights[t * used], tiny->engine(), w, &x[t * dim], token_ids[t]);
                layer_routed_experts_one(&want[t * dim], tiny->engine(), w, &x[t * dim], &want_ids[t * used], &want_weights[t * used], 10.0f);
            }
            const std::uint64_t pairs = tokens * used;
            keel_gpu_test::DeviceTensor dx(4 * x.size()), dl(4 * logits.size()), probs(4 * logits.size()), dt(4 * tokens), sel(4 * pairs),
                dw(4 * pairs), gate(4 * pairs * dim), up(4 * pairs * dim), mid(4 * pairs * dim), out(4 * tokens * dim);
            dx.write(x);
            dl.write(logits);
            ASSERT_TRUE(keel_gpu_tensor_write(dt.t, 0, token_ids.data(), 4 * tokens));
            const keel_tensor *g = w->ffn_gate_exps, *u = w->ffn_up_exps, *d = w->ffn_down_exps;
            const keel_tensor *bias = w->exp_probs_b, *table = w->ffn_gate_tid2eid;
            ASSERT_EQ(keel_gpu_router_select_batch_tensor(sel.t, dw.t, probs.t, m->base, m->size, bias ? bias->offset : 0,
                                                          table ? table->offset : 0, table ? static_cast<std::uint32_t>(table->dims[1]) : 0,
                                                          v.expert_weight_scale, 1, 0, bias != nullptr, table != nullptr, dl.t, dt.t, n_expert,
                                                          used, tokens),
                      1)
                << what;
            const std::uint64_t gate_expert = g->n_bytes / n_expert, down_expert = d->n_bytes / n_expert;
            ASSERT_EQ(keel_gpu_routed_moe_batch_tensor(out.t, gate.t, up.t, mid.t, nullptr, m->base, m->size, g->offset, 10.0f, u->offset,
                                                       d->offset, g->type, d->type, gate_expert, gate_expert / dim, down_expert,
                                                       down_expert / dim, dim, dim, dim, sel.t, dw.t, n_expert, used, dx.t, l, tokens, nullptr),
                      1)
                << what;
            std::vector<std::int32_t> got_ids(pairs);
            ASSERT_TRUE(keel_gpu_tensor_read(sel.t, 0, got_ids.data(), 4 * pairs));
            EXPECT_EQ(got_ids, want_ids) << what;
            const std::vector<float> got_weights = dw.read(pairs);
            for (std::size_t p = 0; p < pairs; ++p) EXPECT_NEAR(got_weights[p], want_weights[p], 1e-5f * std::fabs(want_weights[p])) << what;
            const std::vector<float> got = out.read(tokens * dim);
            int failures = 0;
            for (std::uint32_t t = 0; t < tokens; ++t) {
                float peak = 0;
                for (std::uint32_t r = 0; r < dim; ++r) peak = std::max(peak, std::fabs(want[t * dim + r]));
                for (std::uint32_t r = 0; r < dim; ++r) {
                    if (!(std::fabs(got[t * dim + r] - want[t * dim + r]) <= 0.08f * peak) && ++failures <= 3) {
                        ADD_FAILURE() << what << " token " << t << " row " << r << ": " << got[t * dim + r] << " want " << want[t * dim + r] << " peak " << peak;
                    }
                }
            }
            EXPECT_EQ(failures, 0) << what;
        }
    }
};

TEST_F(MoeBatchChain, ResidentExpertsGiveTheCpusExpertsAndOutputs) {
    open(fixtures::keelTinyDsv4Geometry());
    chain("resident");
}

TEST_F(MoeBatchChain, StreamedExpertsGiveTheCpusExpertsAndOutputs) {
    open(fixtures::keelTinyStreamDsv4Geometry());
    ::testing::internal::CaptureStderr();
    keel_gpu_set_ssd_streaming(1);
    keel_gpu_set_streaming_expert_cache_budget(64);
    ::testing::internal::GetCapturedStderr();
    keel_gpu_set_model_fd(tiny->model()->fd);
    // 16 experts have no automatic token window for the cache's batch path.
    ::setenv("KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR", "1", 1);
    reread_switches();
    Trace trace;
    chain("streamed");
    EXPECT_TRUE(std::any_of(trace.dispatches.begin(), trace.dispatches.end(),
                            [](const gpu::TracedDispatch& d) { return d.kernel == "kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32"; }));
}

}  // namespace moe_batch_test
