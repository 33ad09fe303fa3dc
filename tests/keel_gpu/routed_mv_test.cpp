/*
 * Runs the GPU kernels that multiply activations by the matrices of routed experts and checks
 * their output. The fixture maps a file of sixteen-expert blobs, builds argument records and
 * encodes a batch, after which a test reads the outputs back. Id rows, id sums and grouped tiles
 * are measured against float64 products. The pair, address, table, group, masked, window and slot
 * members are then compared bit for bit with members already covered, given ids that reach the
 * same experts. Outputs are poisoned before a run where a test must see which rows a kernel leaves
 * alone.
 */
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "dense_support.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "gpu/gpu_buffer.h"

namespace routed_mv_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Rounding;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// Ids 0 to 15 are present; a negative id or one of 16 and up is absent. Several tests use 16
// itself as the first id past the blob.
constexpr std::uint32_t experts = 16;
// Two blocks of 256 values, the block size of the K and IQ2 types, so a row crosses a block
// boundary.
constexpr std::uint32_t k_in = 512;
constexpr std::uint32_t rows = 40;

// Takes the tensor's own offset along with its buffer, so the kernel starts at the tensor and not
// at the start of the buffer.
keel_gpu_window whole(const DeviceTensor& t) { return {t.t->buffer, t.t->offset}; }

// One blob of `experts` experts of `rows` x k_in values; its experts as weights.
struct Blob {
    GgmlType type;
    // Zero until SetUp has laid out the file, so expert() gives a usable location after that point
    // and not before.
    std::uint64_t offset = 0;
    // Gives one expert as a weight of its own, so the float64 reference can read it without
    // knowing about blobs. A Q4_K row of 512 values takes 288 bytes and an expert 11,520, which
    // puts expert 3 at 34,560 bytes past the blob's start.
    Weight expert(std::uint32_t e) const {
        Weight w{type, k_in, rows};
        w.offset = offset + e * w.row_bytes() * rows;
        return w;
    }
};

// Holds the mapped blobs and the helpers the tests share. A test picks blobs by index, builds a
// record for their type, encodes through run() and reads tensors afterwards.
class RoutedRows : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        start();
        // Each blob is written as one weight of experts x rows rows.
        std::vector<Weight> all;
        // A blob goes in as a single weight of 640 rows, which keeps its sixteen experts back to
        // back. Stepping from one to the next by nb02 relies on that.
        for (const Blob& b : blobs) all.push_back({b.type, k_in, rows * experts});
        map_weights(all);
        // The offsets are known once map_weights has placed the weights. `all` was built in the
        // order of `blobs`, so the index carries over.
        for (std::size_t i = 0; i < all.size(); ++i) blobs[i].offset = all[i].offset;
    }
    // `inputs_per_token` is 1 when the slots of a token share one activation row, as in the gate
    // and up products. It equals `slots` when each slot brings its own row, as in the sums.
    keel_gpu_args_mul_mv_id record(GgmlType type, std::int32_t slots, std::int32_t tokens, std::int32_t inputs_per_token) const {
        keel_gpu_args_mul_mv_id a{};
        const std::uint64_t row_bytes = ggml_row_size(static_cast<ggml_type>(type), k_in);
        a.nei0 = slots, a.nei1 = tokens, a.nbi1 = 4ull * slots;
        a.ne00 = a.ne10 = k_in, a.ne01 = a.ne0 = rows, a.ne02 = experts;
        // nb00 is the size of one 256-value block, nb01 of a row and nb02 of an expert. For Q4_K
        // these are 144, 288 and 11,520 bytes.
        a.nb00 = row_bytes / (k_in / 256), a.nb01 = row_bytes, a.nb02 = row_bytes * rows;
        a.ne11 = inputs_per_token, a.ne12 = tokens, a.ne13 = 1;
        // nb12 steps from token to token in the input. With one shared row it is 2,048 bytes, and
        // with six rows per token 12,288.
        a.nb10 = 4, a.nb11 = 4ull * k_in, a.nb12 = 4ull * k_in * inputs_per_token;
        a.ne1 = slots, a.nb1 = 4ull * rows;
        // The number of rows depends on the type, and the dispatch grid follows from it, so it
        // comes from the runtime instead of being fixed here.
        a.nr0 = keel_gpu_routed_rows_per_simdgroup(static_cast<std::uint32_t>(type));
        a.tp_world = 1;
        return a;
    }
    // The window spans the whole blob and starts at expert 0. The kernels add id x nb02 to it, so
    // sixteen experts must lie within the requested range.
    keel_gpu_window blob_window(const Blob& b) {
        keel_gpu_window w;
        EXPECT_TRUE(keel_gpu_model_window(map_, size_, b.offset, ggml_row_size(static_cast<ggml_type>(b.type), k_in) * rows * experts,
                                          "blob range", &w));
        return w;
    }
    // Runs `encode` on a batch of its own.
    template <class Encode>
    void run(Encode&& encode) {
        // When `encode` returns false the call does not report 1 and the check fails. Tests that
        // expect a refusal therefore call keel_gpu_encode_on_current directly.
        ASSERT_EQ(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) { return encode(cb); }), 1);
    }
    void check_pairs(std::size_t b);
    void check_sums(std::size_t b);
    void check_tiles(std::size_t b, bool f16_rows);
    // Tests name blobs by index, so this order is fixed: 0 to 4 are one blob of each of the first
    // five types, 5 and 8 are second Q4_K and IQ2_XXS blobs to serve as the up matrices, and 6 and
    // 7 are Q5_K and Q6_K.
    std::vector<Blob> blobs = {{GgmlType::Q4_K}, {GgmlType::Q2_K}, {GgmlType::IQ2_XXS}, {GgmlType::Q8_K},   {GgmlType::Q8_0},
                               {GgmlType::Q4_K}, {GgmlType::Q5_K}, {GgmlType::Q6_K},    {GgmlType::IQ2_XXS}};
};

// Two tokens of three slots: an absent id (-1), one past the blob (16) and repeats.
const std::vector<std::int32_t> ids = {3, -1, 15, 16, 0, 3};

TEST_F(RoutedRows, EachTypesIdRowsEqualTheFloat64ProductAndAbsentExpertsGiveZeroRows) {
    const std::vector<float> x = activations(2 * k_in, 11);
    // The output has one run of 40 floats for each token and slot pair, in the order of `ids`:
    // pair p belongs to token p / 3, slot p % 3.
    DeviceTensor dx(4 * x.size()), dids(4 * ids.size()), out(4 * rows * 6);
    dx.write(x);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * ids.size()));
    for (std::size_t b = 0; b < 5; ++b) {
        const auto type = static_cast<std::uint32_t>(blobs[b].type);
        const gpu::Pipeline* pipeline = keel_gpu_routed_mv_pipeline(type);
        ASSERT_NE(pipeline, nullptr) << type;
        // The output tensor is reused from type to type. Poisoning it again keeps the previous
        // type's zero rows from passing as this one's.
        out.poison();
        const keel_gpu_args_mul_mv_id args = record(blobs[b].type, 3, 2, 1);
        const keel_gpu_window blob = blob_window(blobs[b]);
        Trace trace;
        run([&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_id(cb, pipeline, args, blob, whole(dx), whole(out), whole(dids)); });
        // Q8_0 puts four SIMD groups in a threadgroup and the others two. The first grid number is
        // the row count divided by the rows per threadgroup, rounded up; at 4 rows per SIMD group
        // a two-group type covers 8 rows and needs 5 threadgroups for 40. The third number is the
        // six pairs.
        const std::uint32_t per_group = (type == keel_gguf_q8_0 ? 4u : 2u) * static_cast<std::uint32_t>(args.nr0);
        EXPECT_EQ(trace.dispatches.at(0).grid, (std::array<std::uint32_t, 3>{(rows + per_group - 1) / per_group, 1, 6})) << type;
        const std::vector<float> got = out.read(rows * 6);
        for (std::size_t p = 0; p < ids.size(); ++p) {
            const std::vector<float> slot(got.begin() + p * rows, got.begin() + (p + 1) * rows);
            const std::string what = "type " + std::to_string(type) + " pair " + std::to_string(p);
            if (ids[p] < 0 || ids[p] >= static_cast<std::int32_t>(experts)) {
                // Comparing the bits asks for positive zero and rejects -0.0, which a float
                // comparison would accept.
                for (float v : slot) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u) << what;
                continue;
            }
            // Slots of one token share its activation row: pairs 0 to 2 read values 0 to 511 and
            // pairs 3 to 5 read 512 to 1,023.
            const std::vector<float> token(x.begin() + (p / 3) * k_in, x.begin() + (p / 3 + 1) * k_in);
            expect_product(blobs[b].expert(static_cast<std::uint32_t>(ids[p])), token, 1, slot, Rounding::f32_sums, what);
        }
    }
    // Q4_0 has no routed kernel, and the lookup answers with null for it.
    EXPECT_EQ(keel_gpu_routed_mv_pipeline(keel_gguf_q4_0), nullptr);
}

// The pair members of the blob at `b` against its id rows.
void RoutedRows::check_pairs(std::size_t b) {
    // The method runs the same product three ways in one batch: gate and up as two id members, as
    // one pair member, and as the fused pair that also applies the activation. The id members are
    // the reference for the other two.
    const std::vector<float> x = activations(2 * k_in, 12);
    // One routing weight per pair, with a negative one and values either side of 1, so a weight
    // that is skipped or taken from the wrong slot shows up in the result.
    const std::vector<float> route = {0.5f, 0.25f, 2.0f, 1.0f, -0.75f, 0.125f};
    DeviceTensor dx(4 * x.size()), dids(4 * ids.size()), w(4 * route.size());
    dx.write(x);
    w.write(route);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * ids.size()));
    {
        const auto type = static_cast<std::uint32_t>(blobs[b].type);
        const std::string name = type == keel_gguf_q4_k ? "q4_K" : "iq2_xxs";
        const keel_gpu_args_mul_mv_id args = record(blobs[b].type, 3, 2, 1);
        const keel_gpu_window gate = blob_window(blobs[b]);
        // Q4_K has a second blob for the up matrices. For IQ2_XXS gate and up are the same blob
        // here, so swapping the two would go unnoticed for that type; the slot pairs further down
        // use separate ones.
        const keel_gpu_window up = blob_window(blobs[b == 0 ? 5 : 2]);
        DeviceTensor g(4 * rows * 6), u(4 * rows * 6), pg(4 * rows * 6), pu(4 * rows * 6), fg(4 * rows * 6), fu(4 * rows * 6),
            mid(4 * rows * 6), act(4 * rows * 6);
        mid.poison();
        act.poison();
        // The strides are in bytes: 160 for a row of gate, up and output floats, and 4 for one
        // weight per pair. The last value is the clamp, and it must match the 0.7 of the separate
        // activation and of the host formula below.
        const keel_gpu_moe_swiglu_weight_args act_args{rows, 6, 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.7f};
        // The separate activation comes after the id members because it reads the `g` and `u` they
        // write. The && chain stops at the first member that refuses.
        run([&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_mul_mv_id(cb, keel_gpu_routed_mv_pipeline(type), args, gate, whole(dx), whole(g), whole(dids)) &&
                   keel_gpu_encode_mul_mv_id(cb, keel_gpu_routed_mv_pipeline(type), args, up, whole(dx), whole(u), whole(dids)) &&
                   keel_gpu_encode_mul_mv_id_pair(cb, keel_gpu_get_mul_mv_pipeline(("kernel_mul_mv_id_" + name + "_pair_f32").c_str(), 2), args,
                                                  gate, up, whole(dx), whole(pg), whole(pu), whole(dids)) &&
                   keel_gpu_encode_mul_mv_id_pair_swiglu(
                       cb, keel_gpu_get_mul_mv_pipeline(("kernel_mul_mv_id_" + name + "_pair_swiglu_f32").c_str(), 2), args, act_args, gate, up,
                       whole(dx), whole(fg), whole(fu), whole(mid), whole(dids), whole(w)) &&
                   keel_gpu_encode_moe_swiglu_weight(cb, whole(g), whole(u), whole(act), whole(w), 0.7f, rows, 6, false);
        });
        const auto read = [](DeviceTensor& t) { return t.read(rows * 6); };
        const std::vector<float> gv = read(g), uv = read(u), fgv = read(fg), fuv = read(fu), midv = read(mid), actv = read(act);
        // The unfused pair is compared over the whole output, absent slots included, so it has to
        // write the same zero rows there as the id members.
        EXPECT_EQ(std::memcmp(read(pg).data(), gv.data(), 4 * gv.size()), 0) << name;
        EXPECT_EQ(std::memcmp(read(pu).data(), uv.data(), 4 * uv.size()), 0) << name;
        for (std::size_t p = 0; p < 6; ++p) {
            const bool absent = ids[p] < 0 || ids[p] >= static_cast<std::int32_t>(experts);
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::size_t i = p * rows + r;
                if (absent) {  // the fused pair leaves the slot's rows alone
                    // The poison word is a NaN pattern, which is unequal to itself as a float, so
                    // it can be recognized by its bits alone.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(midv[i]), 0x7fa5a5a5u) << name << " pair " << p;
                    continue;
                }
                EXPECT_EQ(std::bit_cast<std::uint32_t>(fgv[i]), std::bit_cast<std::uint32_t>(gv[i])) << name << " pair " << p;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(fuv[i]), std::bit_cast<std::uint32_t>(uv[i])) << name << " pair " << p;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(midv[i]), std::bit_cast<std::uint32_t>(actv[i])) << name << " pair " << p;
                // The gate is capped from above and the up value from both sides. With gate 2, up
                // -1.5 and weight 0.5 they become 0.7 and -0.7, and the result is 0.7 / (1 +
                // exp(-0.7)) x -0.7 x 0.5, about -0.164.
                const float gc = std::min(gv[i], 0.7f), uc = std::clamp(uv[i], -0.7f, 0.7f);
                EXPECT_NEAR(midv[i], gc / (1.0f + std::exp(-gc)) * uc * route[p], 1e-6f);
            }
        }
    }
}

TEST_F(RoutedRows, PairsAndTheFusedActivationGiveTheIdRowsBitsQ4K) { check_pairs(0); }
TEST_F(RoutedRows, PairsAndTheFusedActivationGiveTheIdRowsBitsIq2Xxs) { check_pairs(2); }

// The sum member of the blob at `b` against the float64 sums.
void RoutedRows::check_sums(std::size_t b) {
    // A sum takes one input row per slot, not per token, so two tokens of three slots need six
    // rows of 512 values.
    std::vector<float> mid = activations(2 * 3 * k_in, 13);
    // One row of 40 values that is added to both tokens' sums.
    const std::vector<float> add = activations(rows, 14);
    DeviceTensor dmid(4 * mid.size()), dids(4 * ids.size()), out(4 * rows * 2), dadd(4 * rows);
    dmid.write(mid);
    dadd.write(add);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * ids.size()));
    {
        const auto type = static_cast<std::uint32_t>(blobs[b].type);
        const std::string name = type == keel_gguf_q4_k ? "q4_K" : type == keel_gguf_q2_k ? "q2_K" : "iq2_xxs";
        keel_gpu_args_mul_mv_id args = record(blobs[b].type, 3, 2, 3);
        // Makes the kernel read the add-in row. The other sum tests leave this at 0 and pass the
        // output window in the last argument.
        args.tp_addend = 1;
        const keel_gpu_window down = blob_window(blobs[b]);
        run([&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_mul_mv_id_sum6(cb, keel_gpu_get_mul_mv_pipeline(("kernel_mul_mv_id_" + name + "_sum6_f32").c_str(), 2), args,
                                                  down, whole(dmid), whole(out), whole(dids), whole(dadd));
        });
        const std::vector<float> got = out.read(2 * rows);
        for (std::uint32_t t = 0; t < 2; ++t) {
            for (std::uint32_t r = 0; r < rows; ++r) {
                // `magnitude` gathers the absolute values of the terms. The rounding error of a
                // float sum grows with those and not with the sum, which may come out near zero
                // when terms cancel.
                double want = add[r], magnitude = std::fabs(add[r]);
                for (std::uint32_t s = 0; s < 3; ++s) {
                    const std::int32_t id = ids[t * 3 + s];
                    // An absent slot contributes nothing, while its token still gets the sum of
                    // the others. For token 0 that leaves experts 3 and 15.
                    if (id < 0 || id >= static_cast<std::int32_t>(experts)) continue;
                    const std::vector<float> w = row_values(blobs[b].expert(static_cast<std::uint32_t>(id)), r);
                    for (std::uint32_t k = 0; k < k_in; ++k) {
                        const double p = static_cast<double>(w[k]) * mid[(t * 3 + s) * k_in + k];
                        want += p;
                        magnitude += std::fabs(p);
                    }
                }
                // Allows one rounding of 2^-23 for each of the 1,536 products and two more steps,
                // which is about 1.8e-4 of the summed magnitudes.
                EXPECT_NEAR(got[t * rows + r], want, (3.0 * k_in + 2) * std::ldexp(1.0, -23) * magnitude) << name << " token " << t;
            }
        }
    }
}

TEST_F(RoutedRows, SumsAddEachTokensPresentExpertsAndTheAddInRowQ4K) { check_sums(0); }
TEST_F(RoutedRows, SumsAddEachTokensPresentExpertsAndTheAddInRowQ2K) { check_sums(1); }
TEST_F(RoutedRows, SumsAddEachTokensPresentExpertsAndTheAddInRowIq2Xxs) { check_sums(2); }

TEST_F(RoutedRows, ExpertSumsRunTheSlotsInOrder) {
    // Six slots have a kernel that adds them in one dispatch. Seven are added pairwise, which
    // takes six dispatches, one fewer than the slots.
    for (const std::uint32_t used : {6u, 7u}) {
        const std::vector<float> src = activations(2 * used * 40, used);
        DeviceTensor dsrc(4 * src.size()), dst(4 * 80);
        dsrc.write(src);
        Trace trace;
        run([&](gpu::CommandBuffer& cb) { return keel_gpu_encode_moe_sum_experts(cb, whole(dsrc), whole(dst), 40, used, 2); });
        EXPECT_EQ(trace.dispatches.size(), used == 6 ? 1u : 6u);
        std::vector<float> want(80);
        for (std::uint32_t t = 0; t < 2; ++t) {
            for (std::uint32_t c = 0; c < 40; ++c) {
                // Float addition is not associative, so the host adds in slot order, starting from
                // slot 0. Any other order could change the last bits and fail the comparison.
                float s = src[t * used * 40 + c];
                for (std::uint32_t e = 1; e < used; ++e) s = s + src[t * used * 40 + e * 40 + c];
                want[t * 40 + c] = s;
            }
        }
        EXPECT_EQ(std::memcmp(dst.read(80).data(), want.data(), 4 * 80), 0) << used;
    }
    DeviceTensor a(4 * 40), b(4 * 40);
    int refused = -1;
    // The lambda returns true so that the batch itself succeeds. The refusal of a single slot is
    // read from the encoder's own return value.
    ASSERT_EQ(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
                  refused = keel_gpu_encode_moe_sum_experts(cb, whole(a), whole(b), 40, 1, 1);
                  return true;
              }),
              1);
    EXPECT_EQ(refused, 0);
}

TEST_F(RoutedRows, GroupSizeSwitchAndSmallBatchNames) {
    const struct {
        const char* value;
        std::uint32_t experts, want;
    } cases[] = {{nullptr, 384, 32}, {"x", 384, 32}, {"0", 384, 32}, {"12abc", 384, 32}, {"", 384, 32}, {" 7", 384, 7}, {"64", 48, 48}, {"64", 384, 64}};
    for (const auto& c : cases) {
        c.value ? ::setenv("KEEL_METAL_Q4_EXPERT_GROUP_SIZE", c.value, 1) : ::unsetenv("KEEL_METAL_Q4_EXPERT_GROUP_SIZE");
        reread_switches();
        EXPECT_EQ(keel_gpu_q4_expert_group_size(c.experts), c.want) << (c.value ? c.value : "unset");
    }
    ::unsetenv("KEEL_METAL_Q4_EXPERT_GROUP_SIZE");
    // The variable is gone, but the cached switch still holds the last case, so it has to be read
    // again before anything else runs.
    reread_switches();
    // Small-batch names exist for the Q4 types: batches of 5 and 1 have one, a batch of 6 does
    // not, and neither does Q8_0.
    EXPECT_STREQ(keel_gpu_q4_mv_ext_name(keel_gguf_q4_k, 5), "kernel_mul_mv_ext_q4_K_f32_r1_5");
    EXPECT_STREQ(keel_gpu_q4_mv_ext_name(keel_gguf_q4_0, 1), "kernel_mul_mv_ext_q4_0_f32_r1_1");
    EXPECT_EQ(keel_gpu_q4_mv_ext_name(keel_gguf_q4_k, 6), nullptr);
    EXPECT_EQ(keel_gpu_q4_mv_ext_name(keel_gguf_q8_0, 2), nullptr);
}

// A kernel that writes the GLSL grid constant back.
constexpr const char* grid_kernel = R"glsl(
#ifdef KEEL_KERNEL_kernel_test_iq2_grid
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Out { uint words[]; };
void main() {
    for (uint i = gl_LocalInvocationID.x; i < 512u; i += 64u) words[keel_pc.offset[0] / 4u + i] = keel_iq2xxs_grid[i];
    if (gl_LocalInvocationID.x < 32u) {
        uint packed = 0u;
        for (uint b = 0u; b < 4u; ++b) packed |= keel_iq2xxs_signs(4u * gl_LocalInvocationID.x + b) << (8u * b);
        words[keel_pc.offset[0] / 4u + 512u + gl_LocalInvocationID.x] = packed;
    }
}
#endif
)glsl";

using IqGrid = keel_gpu_test::GpuTest;

// Compares the grid and sign tables compiled into the shaders with the tables the CPU uses, so
// that the two cannot drift apart unnoticed.
TEST_F(IqGrid, TheGlslConstantIsTheCpuTable) {
    start_with_test_kernels(grid_kernel);
    // The first 512 words are the grid, 2,048 bytes. The next 32 words are the 128 sign bytes,
    // packed four to a word.
    DeviceTensor out(4 * (512 + 32));
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_test_iq2_grid");
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(keel_gpu_encode_on_current("grid test", [&](gpu::CommandBuffer& cb) {
                  keel_gpu_bind_tensor(cb, 0, out.t);
                  // One workgroup is enough: its 64 invocations write every 64th grid word, eight
                  // each, and the first 32 also pack signs. Invocation 1 packs entries 4 to 7 with
                  // the lowest in the low byte, so the bytes in memory follow the table's order.
                  cb.dispatch(*pipeline, {1, 1, 1}, "grid test");
                  return true;
              }),
              1);
    // Read as raw bytes, since the CPU tables are compared by memcmp and not by value.
    std::vector<std::uint8_t> bytes(4 * (512 + 32));
    ASSERT_TRUE(keel_gpu_tensor_read(out.t, 0, bytes.data(), bytes.size()));
    EXPECT_EQ(std::memcmp(bytes.data(), iq2xxs_grid, 2048), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 2048, ksigns_iq2xs, 128), 0);
}

// Five tokens of six slots over the 16 experts: repeats across tokens, an
// absent id (-1) and one past the blob (16).
const std::vector<std::int32_t> batch_ids = {3, 0, 15, 7, 1, 2,    3, -1, 4, 5, 6, 16,  9, 3, 10, 11, 12, 13,
                                             14, 8, 3, 0, 1, 2,    5, 6, 7, 8, 9, 10};
// Thirty pairs in all. Pair p is slot p % 6 of token p / 6, and no expert is named twice within
// one token, which the map's lists of five entries depend on.
constexpr std::int32_t batch_tokens = 5, batch_slots = 6;

// `element` is the byte size of an input value, 4 for F32 and 2 for F16 rows. The input strides
// scale with it, so an F16 row of 512 values is 1,024 bytes, while the weight strides stay the
// same.
keel_gpu_args_mul_mm_id tile_record(GgmlType type, std::int32_t rhs_rows, std::uint64_t element) {
    const std::uint64_t row_bytes = ggml_row_size(static_cast<ggml_type>(type), k_in);
    keel_gpu_args_mul_mm_id t{};
    t.ne00 = k_in, t.ne02 = experts;
    t.nb01 = row_bytes, t.nb02 = row_bytes * rows, t.nb03 = row_bytes * rows * experts;
    t.ne11 = rhs_rows, t.nb10 = element, t.nb11 = element * k_in, t.nb12 = element * k_in * rhs_rows, t.nb13 = t.nb12 * batch_tokens;
    // Output rows are laid out by pair, 40 values for each of 6 slots of 5 tokens. The tile can
    // therefore work expert by expert and still write every product to its pair's place.
    t.ne20 = batch_slots, t.ne21 = batch_tokens, t.ne0 = rows, t.ne1 = batch_slots;
    t.r2 = t.r3 = 1;
    t.tp_world = 1;
    return t;
}

keel_gpu_args_mul_mm_id_map0 map_record() {
    // The fields go by position, so a change to the struct's order changes their meaning here. The
    // strides are those of F32 rows, 2,048 bytes, and an id row is 24 bytes.
    return {experts, k_in, 1, 0, 4ull * k_in, 4ull * k_in, batch_tokens, batch_slots, 4ull * batch_slots};
}

// The host's version of the kernels' rule for absent ids, for the tests that walk `batch_ids`.
bool present(std::int32_t id) { return id >= 0 && id < static_cast<std::int32_t>(experts); }

TEST_F(RoutedRows, TheMapListsEachTokenSlotOnceInTokenOrder) {
    DeviceTensor dids(4 * batch_ids.size());
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    // The input stride plays no part in what is checked here. The test looks at the map's counts
    // and lists alone.
    const keel_gpu_args_mul_mm_id tile = tile_record(GgmlType::Q4_K, 1, 4);
    run([&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mm_id_map(cb, keel_gpu_get_pipeline(keel_gpu_mul_mm_id_map0_name(6)), map_record(), tile, whole(dids));
    });
    // The map is a named scratch buffer of 96 words: sixteen counts, then five entries for each
    // expert. The name and the size have to agree with those used by the encoder.
    const std::shared_ptr<gpu::Buffer> map = keel_gpu_named_scratch_held("keel_moe_id_map", 4ull * experts * (batch_tokens + 1));
    ASSERT_NE(map, nullptr);
    DeviceTensor copy(4ull * experts * (batch_tokens + 1));
    // The map is copied into a tensor in a second batch, because the read helper works on tensors.
    run([&](gpu::CommandBuffer& cb) {
        cb.copy(map, 0, copy.t->buffer, copy.t->offset, copy.t->bytes);
        return true;
    });
    std::vector<std::int32_t> words(experts * (batch_tokens + 1));
    ASSERT_TRUE(keel_gpu_tensor_read(copy.t, 0, words.data(), 4 * words.size()));
    for (std::uint32_t e = 0; e < experts; ++e) {
        std::vector<std::int32_t> want;
        // Walking the pairs in order gives the list the map must hold. Expert 3 is in pairs 0, 6,
        // 13 and 20, so its count is 4 and its list starts at word 16 + 3 x 5 = 31.
        for (std::int32_t p = 0; p < batch_tokens * batch_slots; ++p) {
            if (batch_ids[p] == static_cast<std::int32_t>(e)) want.push_back(p);
        }
        ASSERT_EQ(words[e], static_cast<std::int32_t>(want.size())) << "expert " << e;
        // Only the first `count` entries are compared. What lies behind them in an expert's five
        // places is not looked at.
        const std::vector<std::int32_t> got(words.begin() + experts + e * batch_tokens, words.begin() + experts + e * batch_tokens + want.size());
        EXPECT_EQ(got, want) << "expert " << e;
    }
    // A map kernel exists for certain slot counts. These four have none, and the lookup returns
    // null for them.
    for (const std::uint32_t n : {3u, 7u, 9u, 23u}) EXPECT_EQ(keel_gpu_mul_mm_id_map0_name(n), nullptr) << n;
}

// The grouped tiles of blob `b` (F32 or F16 rows) against the float64 products, absent pairs unwritten.
void RoutedRows::check_tiles(std::size_t b, bool f16_rows) {
    const std::vector<float> x = activations(batch_tokens * k_in, 21);
    std::vector<std::uint16_t> halves(x.size());
    std::vector<float> rounded(x.size());
    // The reference must use the values the kernel really sees. For F16 rows that is the input
    // after rounding to half precision, turned back into floats.
    for (std::size_t i = 0; i < x.size(); ++i) halves[i] = ggml_fp32_to_fp16(x[i]), rounded[i] = ggml_fp16_to_fp32(halves[i]);
    DeviceTensor dx(4 * x.size()), dids(4 * batch_ids.size()), out(4 * rows * batch_ids.size());
    if (f16_rows) {
        // The halves fill the first half of a tensor sized for floats. The tile's strides, built
        // with an element size of 2, keep the kernel within that part.
        EXPECT_TRUE(keel_gpu_tensor_write(dx.t, 0, halves.data(), 2 * halves.size()));
    } else {
        dx.write(x);
    }
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    // The tile works through the map, which does not list absent pairs, so their rows must still
    // show the poison. The id members differ here: they write zeros.
    out.poison();
    const auto type = static_cast<std::uint32_t>(blobs[b].type);
    const keel_gpu_args_mul_mm_id tile = tile_record(blobs[b].type, 1, f16_rows ? 2 : 4);
    const gpu::Pipeline* pipeline = f16_rows ? keel_gpu_routed_mm_f16_rhs_pipeline(type) : keel_gpu_routed_mm_pipeline(type);
    ASSERT_NE(pipeline, nullptr);
    Trace trace;
    run([&](gpu::CommandBuffer& cb) {
        // This encoder makes two dispatches, first the map and then the tile that reads it.
        return keel_gpu_encode_mul_mm_id(cb, keel_gpu_get_pipeline(keel_gpu_mul_mm_id_map0_name(6)), pipeline, map_record(), tile,
                                         blob_window(blobs[b]), whole(dx), whole(out), whole(dids));
    });
    // Entry 0 of the trace is the map and entry 1 the tile, which runs one threadgroup for each
    // expert. A single one covers the 40 rows and an expert's few tokens.
    EXPECT_EQ(trace.dispatches.at(1).grid, (std::array<std::uint32_t, 3>{1, 1, experts}));
    const std::vector<float> got = out.read(rows * batch_ids.size());
    for (std::size_t p = 0; p < batch_ids.size(); ++p) {
        const std::vector<float> slot(got.begin() + p * rows, got.begin() + (p + 1) * rows);
        const std::string what = "type " + std::to_string(type) + (f16_rows ? " F16" : " F32") + " pair " + std::to_string(p);
        if (!present(batch_ids[p])) {
            for (float v : slot) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x7fa5a5a5u) << what;
            continue;
        }
        // Pair 13 is slot 1 of token 2, so it is checked against the third activation row.
        const std::size_t t = p / batch_slots;
        const std::vector<float> token((f16_rows ? rounded : x).begin() + t * k_in, (f16_rows ? rounded : x).begin() + (t + 1) * k_in);
        // The tiles are judged by a different rounding allowance from the id rows, the one named
        // for half-precision stages.
        expect_product(blobs[b].expert(static_cast<std::uint32_t>(batch_ids[p])), token, 1, slot, Rounding::half_staged, what);
    }
}

// Blob 0 goes through both input forms. The other types are run with one form each.
TEST_F(RoutedRows, GroupedTilesQ4K) { check_tiles(0, false), check_tiles(0, true); }
TEST_F(RoutedRows, GroupedTilesQ2K) { check_tiles(1, false); }
TEST_F(RoutedRows, GroupedTilesIq2Xxs) { check_tiles(2, false); }
TEST_F(RoutedRows, GroupedTilesQ8_0) { check_tiles(4, true); }
TEST_F(RoutedRows, GroupedTilesQ5KAndQ6K) { check_tiles(6, false), check_tiles(7, true); }
TEST_F(RoutedRows, Q8KHasNoGroupedTiles) {
    ::testing::internal::CaptureStderr();
    // 15 is the ggml type number of Q8_K. Its tile pipeline is looked up by name and missed, which
    // logs a line, unlike Q4_0 below, for which just the null result is checked.
    EXPECT_EQ(keel_gpu_routed_mm_pipeline(15), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("kernel_mul_mm_id_q8_K_f32 function not found"), std::string::npos);
    EXPECT_EQ(keel_gpu_routed_mm_pipeline(keel_gguf_q4_0), nullptr);
}

TEST_F(RoutedRows, TheFusedPairTileIsTheGateTileUpTileAndF16Activation) {
    const std::vector<float> x = activations(batch_tokens * k_in, 22);
    const std::vector<float> route = activations(batch_ids.size(), 23);
    DeviceTensor dx(4 * x.size()), dids(4 * batch_ids.size()), w(4 * route.size());
    dx.write(x);
    w.write(route);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    const std::size_t n = rows * batch_ids.size();
    // Blob 0 is Q4_K with blob 5 as its up matrix. Blob 2 is IQ2_XXS and serves as both gate and
    // up.
    for (const std::size_t b : {std::size_t{0}, std::size_t{2}}) {
        const auto type = static_cast<std::uint32_t>(blobs[b].type);
        const std::string name = type == keel_gguf_q4_k ? "q4_K" : "iq2_xxs";
        // Gate and up are float rows, while the activation results are half floats, so `mid` and
        // `act` have two bytes per value.
        DeviceTensor g(4 * n), u(4 * n), mid(2 * n), act(2 * n);
        mid.poison();
        act.poison();
        const keel_gpu_args_mul_mm_id tile = tile_record(blobs[b].type, 1, 4);
        // Thirty pairs of 40 values. The third stride is 80 bytes, not 160, since the output is
        // F16.
        const keel_gpu_moe_swiglu_weight_args act_args{rows, static_cast<std::uint32_t>(batch_ids.size()), 4 * rows, 4 * rows, 2 * rows, 4, 0, 0.9f};
        const keel_gpu_window gate = blob_window(blobs[b]), up = blob_window(blobs[b == 0 ? 5 : 2]);
        const gpu::Pipeline* map = keel_gpu_get_pipeline(keel_gpu_mul_mm_id_map0_name(6));
        // The first member builds the map from the ids. The next two take no ids and read that
        // map, so they must follow it in the same batch with the same slot layout.
        run([&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_mul_mm_id(cb, map, keel_gpu_routed_mm_pipeline(type), map_record(), tile, gate, whole(dx), whole(g), whole(dids)) &&
                   keel_gpu_encode_mul_mm_id_mapped_tile(cb, keel_gpu_routed_mm_pipeline(type), tile, up, whole(dx), whole(u)) &&
                   keel_gpu_encode_mul_mm_id_iq2_pair_swiglu_f16(cb, keel_gpu_get_mul_mm_id_pipeline(("kernel_mul_mm_id_" + name + "_pair_swiglu_f16").c_str()),
                                                                 tile, act_args, gate, up, whole(dx), whole(mid), whole(w)) &&
                   keel_gpu_encode_moe_swiglu_weight(cb, whole(g), whole(u), whole(act), whole(w), 0.9f, rows,
                                                     static_cast<std::uint32_t>(batch_ids.size()), true);
        });
        std::vector<std::uint16_t> fused(n), unfused(n);
        ASSERT_TRUE(keel_gpu_tensor_read(mid.t, 0, fused.data(), 2 * n));
        ASSERT_TRUE(keel_gpu_tensor_read(act.t, 0, unfused.data(), 2 * n));
        for (std::size_t p = 0; p < batch_ids.size(); ++p) {
            if (!present(batch_ids[p])) continue;  // the unfused activation reads the absent rows' poison
            // Both values are half floats held in 16-bit integers, so this is a comparison of
            // bits.
            for (std::uint32_t r = 0; r < rows; ++r) EXPECT_EQ(fused[p * rows + r], unfused[p * rows + r]) << name << " pair " << p << " row " << r;
        }
    }
}

TEST_F(RoutedRows, TheAddressTileSkipsAZeroAddressAndGivesTheBlobTileBits) {
    // Runs one product twice: with experts found by offset in a blob window, and with experts
    // found through a table of device addresses.
    const std::vector<float> x = activations(batch_tokens * k_in, 24);
    DeviceTensor dx(4 * x.size()), dids(4 * batch_ids.size()), blob_out(4 * rows * batch_ids.size()), addr_out(4 * rows * batch_ids.size());
    dx.write(x);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    addr_out.poison();
    const keel_gpu_window blob = blob_window(blobs[0]);
    const keel_gpu_args_mul_mm_id tile = tile_record(GgmlType::Q4_K, 1, 4);
    std::vector<std::uint64_t> addresses(experts);
    // An entry is the buffer's device address plus the blob's offset plus the expert's place in
    // the blob. The kernel needs no blob window then, and experts could lie in separate buffers.
    for (std::uint32_t e = 0; e < experts; ++e) addresses[e] = gpu::device_address(*blob.buffer) + blob.offset + e * tile.nb02;
    addresses[3] = 0;  // expert 3 is not resident
    DeviceTensor table(8 * experts);
    EXPECT_TRUE(keel_gpu_tensor_write(table.t, 0, addresses.data(), 8 * experts));
    run([&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mm_id(cb, keel_gpu_get_pipeline(keel_gpu_mul_mm_id_map0_name(6)), keel_gpu_routed_mm_pipeline(keel_gguf_q4_k),
                                         map_record(), tile, blob, whole(dx), whole(blob_out), whole(dids)) &&
               keel_gpu_encode_mul_mm_id_addr_mapped_tile(cb, keel_gpu_get_mul_mm_id_pipeline("kernel_mul_mm_id_addr_q4_K_f32"), tile, whole(table),
                                                          whole(dx), whole(addr_out), {blob.buffer});
    });
    const std::vector<float> a = blob_out.read(rows * batch_ids.size()), b = addr_out.read(rows * batch_ids.size());
    for (std::size_t p = 0; p < batch_ids.size(); ++p) {
        // `blob_out` was not poisoned, so an absent pair has no defined reference value and is
        // passed over.
        if (!present(batch_ids[p])) continue;
        for (std::uint32_t r = 0; r < rows; ++r) {
            // Expert 3 is requested by pairs 0, 6, 13 and 20. With its address at zero those rows
            // must keep the poison, though the blob tile did compute them.
            const std::uint32_t want = batch_ids[p] == 3 ? 0x7fa5a5a5u : std::bit_cast<std::uint32_t>(a[p * rows + r]);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(b[p * rows + r]), want) << "pair " << p;
        }
    }
}

// The address table of blob `b` with expert 3 not resident.
std::vector<std::uint64_t> table_of(const keel_gpu_window& blob, std::uint64_t expert_bytes) {
    std::vector<std::uint64_t> t(experts);
    // The addresses hold as long as the mapped buffer stays alive, so a table must not outlive the
    // fixture's mapping.
    for (std::uint32_t e = 0; e < experts; ++e) t[e] = gpu::device_address(*blob.buffer) + blob.offset + e * expert_bytes;
    t[3] = 0;
    return t;
}

TEST_F(RoutedRows, AddressMembersGiveTheIdMembersBitsAndSkipAZeroAddress) {
    const keel_gpu_window iq2 = blob_window(blobs[2]), q2 = blob_window(blobs[1]);
    // The pair and row members take two tokens of three slots with a shared input row. The sums
    // use the larger batch, five tokens of six slots with a row for each slot.
    const keel_gpu_args_mul_mv_id pair_args = record(blobs[2].type, 3, 2, 1);
    keel_gpu_args_mul_mv_id sum_args = record(blobs[1].type, 6, 5, 6);
    const std::vector<std::uint64_t> iq2_table = table_of(iq2, pair_args.nb02), q2_table = table_of(q2, sum_args.nb02);
    std::vector<std::int32_t> sum_ids_absent = batch_ids;
    // The id sum has no notion of a missing address. Making expert 3 absent in its ids leaves out
    // the same slots that the zero address drops from the address sum.
    for (std::int32_t& id : sum_ids_absent) id = id == 3 ? -1 : id;
    const std::vector<float> x = activations(2 * k_in, 41), mid_rows = activations(5 * 6 * k_in, 42), route = activations(6, 43);
    DeviceTensor dx(4 * x.size()), dmid(4 * mid_rows.size()), w(4 * route.size()), dids(4 * ids.size()), sids(4 * batch_ids.size()),
        sids_absent(4 * batch_ids.size()), t_iq2(8 * experts), t_q2(8 * experts);
    dx.write(x);
    dmid.write(mid_rows);
    w.write(route);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * ids.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(sids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(sids_absent.t, 0, sum_ids_absent.data(), 4 * sum_ids_absent.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(t_iq2.t, 0, iq2_table.data(), 8 * experts));
    EXPECT_TRUE(keel_gpu_tensor_write(t_q2.t, 0, q2_table.data(), 8 * experts));
    const std::size_t n = rows * 6;
    DeviceTensor g(4 * n), u(4 * n), m(4 * n), ag(4 * n), au(4 * n), am(4 * n), rows_id(4 * n), rows_addr(4 * n), s_id(4 * rows * 5),
        s_addr(4 * rows * 5);
    // The address members leave a skipped slot unwritten, so their outputs are poisoned. The id
    // members' outputs need no poison, since skipped slots are not compared with them.
    for (DeviceTensor* t : {&am, &rows_addr}) t->poison();
    // Describes a resident expert to the address encoders. All three matrices name the buffer of
    // the mapped blob, as the tables point into it.
    keel_gpu_stream_expert_entry entry{};
    entry.valid = 1;
    entry.gate = entry.up = entry.down = iq2.buffer;
    keel_gpu_stream_expert_entry* entries[] = {&entry};
    const keel_gpu_moe_swiglu_weight_args act{rows, 6, 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.0f};
    // An entry without the buffer a member reads refuses it.
    keel_gpu_stream_expert_entry bare{};
    bare.valid = 1;
    keel_gpu_stream_expert_entry* bare_list[] = {&bare};
    // The entry is marked valid but names no buffer. The encoder must say no, and the whole batch
    // call then reports failure.
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mv_addr_iq2(cb, keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_addr_iq2_xxs_f32", 2), pair_args, whole(t_iq2),
                                               whole(dx), whole(rows_addr), whole(dids), bare_list, 1);
    }));
    // The batch is opened by hand so that each member has its own EXPECT and a refusal points at
    // its line. The command buffer belongs to the open batch and is used up to
    // keel_gpu_end_commands.
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    ASSERT_NE(cb, nullptr);
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    EXPECT_TRUE(keel_gpu_encode_mul_mv_id_pair_swiglu(*cb, pipe("kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32"), pair_args, act, iq2, iq2, whole(dx),
                                                      whole(g), whole(u), whole(m), whole(dids), whole(w)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(*cb, pipe("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32"), pair_args, act, whole(t_iq2),
                                                            whole(t_iq2), whole(dx), whole(ag), whole(au), whole(am), whole(dids), whole(w), entries, 1));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_id(*cb, keel_gpu_routed_mv_pipeline(keel_gguf_iq2_xxs), pair_args, iq2, whole(dx), whole(rows_id), whole(dids)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_iq2(*cb, pipe("kernel_mul_mv_addr_iq2_xxs_f32"), pair_args, whole(t_iq2), whole(dx), whole(rows_addr),
                                                whole(dids), entries, 1));
    // The ids here are those with expert 3 made absent, while the address sum below gets the
    // unchanged ids and meets the zero address.
    EXPECT_TRUE(keel_gpu_encode_mul_mv_id_sum6(*cb, pipe("kernel_mul_mv_id_q2_K_sum6_f32"), sum_args, q2, whole(dmid), whole(s_id), whole(sids_absent),
                                               whole(s_id)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_q2_sum6(*cb, pipe("kernel_mul_mv_addr_q2_K_sum6_f32"), sum_args, whole(t_q2), whole(dmid), whole(s_addr),
                                                    whole(sids), entries, 1));
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    // Encoding a member that uses an entry must mark it with the batch, so a stamp still at zero
    // would mean the use was not recorded.
    EXPECT_NE(entry.batch_stamp, 0u);
    const std::vector<float> mv = m.read(n), amv = am.read(n), rid = rows_id.read(n), raddr = rows_addr.read(n);
    for (std::size_t p = 0; p < 6; ++p) {
        // Of the six ids, 15 and 0 are compared with the id members. The two 3s, the -1 and the 16
        // have to leave the poison in place.
        const bool skipped = !present(ids[p]) || ids[p] == 3;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::size_t i = p * rows + r;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(amv[i]), skipped ? 0x7fa5a5a5u : std::bit_cast<std::uint32_t>(mv[i])) << "pair " << p;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(raddr[i]), skipped ? 0x7fa5a5a5u : std::bit_cast<std::uint32_t>(rid[i])) << "rows " << p;
        }
    }
    const std::vector<float> a = s_id.read(rows * 5), b = s_addr.read(rows * 5);
    // Whole sums are compared. Id 16 in token 1 adds nothing in either member here, whereas the Q4
    // address sum in the next test leaves such a token unwritten.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4 * a.size()), 0);
}

// The Q4 address and argument-table members over tables of the Q4_K
// blobs with expert 3 not resident, against the id members: a zero address skips the slot, an id
// past the table leaves the token's sum unwritten.
TEST_F(RoutedRows, Q4TableMembersGiveTheIdMembersBits) {
    const keel_gpu_window gate = blob_window(blobs[0]), up = blob_window(blobs[5]);
    const keel_gpu_args_mul_mv_id args = record(GgmlType::Q4_K, batch_slots, batch_tokens, 1);
    keel_gpu_args_mul_mv_id sum_args = record(GgmlType::Q4_K, batch_slots, batch_tokens, batch_slots);
    // Builds a table by hand from the blob's addresses, without the loader that would normally
    // fill it in.
    const auto table = [&](const keel_gpu_window& blob) {
        const std::vector<std::uint64_t> addresses = table_of(blob, args.nb02);
        auto t = std::make_unique<KeelMetalQ4ExpertTable>();
        keel_gpu_tensor held = keel_gpu_tensor_alloc(8 * experts);
        EXPECT_TRUE(keel_gpu_tensor_write(held, 0, addresses.data(), 8 * experts));
        t->address_buffer = t->argument_buffer = held->buffer;  // both forms hold one address per expert
        t->n_expert = experts;
        // The tensor handle is released after both table fields have taken its buffer. The table
        // goes on using that buffer when the members are encoded.
        keel_gpu_tensor_free(held);
        return t;
    };
    const auto gate_table = table(gate), up_table = table(up);
    std::vector<std::int32_t> ids_absent = batch_ids;
    // As in the test before, the id sum gets expert 3 as absent to match the slots the zero
    // address skips.
    for (std::int32_t& id : ids_absent) id = id == 3 ? -1 : id;
    const std::size_t n = rows * batch_slots * batch_tokens;
    const std::vector<float> x = activations(batch_tokens * k_in, 51), mid_rows = activations(n / rows * k_in, 52),
                             route = activations(batch_slots * batch_tokens, 53);
    DeviceTensor dx(4 * x.size()), dmid(4 * mid_rows.size()), w(4 * route.size()), dids(4 * batch_ids.size()), aids(4 * batch_ids.size());
    dx.write(x);
    dmid.write(mid_rows);
    w.write(route);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(aids.t, 0, ids_absent.data(), 4 * ids_absent.size()));
    DeviceTensor g(4 * n), u(4 * n), m(4 * n), ag(4 * n), au(4 * n), am(4 * n), s_id(4 * rows * batch_tokens), s_addr(4 * rows * batch_tokens);
    DeviceTensor tm(4 * n), s_table(4 * rows * batch_tokens);
    // `s_id` is the reference and is not poisoned. In `s_addr` and `s_table` the poison shows a
    // token whose sum was never written.
    for (DeviceTensor* t : {&m, &am, &s_addr, &tm, &s_table}) t->poison();
    const keel_gpu_moe_swiglu_weight_args act{rows, static_cast<std::uint32_t>(n / rows), 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.0f};
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    const gpu::Pipeline* addr_pair = pipe("kernel_mul_mv_addr_q4_K_pair_swiglu_f32");
    const gpu::Pipeline* addr_sum = pipe("kernel_mul_mv_addr_q4_K_sum6_f32");
    // Two calls the address sum must refuse: a record with five slots, and a table without an
    // address buffer. Joined by ||, the second is tried after the first has been refused, so a
    // false result needs both refusals.
    keel_gpu_args_mul_mv_id five_slots = args;
    five_slots.nei0 = 5;
    const KeelMetalQ4ExpertTable no_addresses{};
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mv_addr_q4_sum6(cb, addr_sum, five_slots, gate_table.get(), whole(dmid), whole(s_addr), whole(dids)) ||
               keel_gpu_encode_mul_mv_addr_q4_sum6(cb, addr_sum, sum_args, &no_addresses, whole(dmid), whole(s_addr), whole(dids));
    }));
    // The id members come first and write their own tensors. The address pair and the
    // argument-table pair share `ag` and `au`, so these end up holding what the later, table pair
    // wrote.
    run([&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mv_id_pair_swiglu(cb, pipe("kernel_mul_mv_id_q4_K_pair_swiglu_f32"), args, act, gate, up, whole(dx), whole(g),
                                                     whole(u), whole(m), whole(dids), whole(w)) &&
               keel_gpu_encode_mul_mv_addr_q4_pair_swiglu(cb, addr_pair, args, act, gate_table.get(), up_table.get(), whole(dx), whole(ag),
                                                          whole(au), whole(am), whole(dids), whole(w)) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, pipe("kernel_mul_mv_id_q4_K_sum6_f32"), sum_args, gate, whole(dmid), whole(s_id), whole(aids),
                                              whole(s_id)) &&
               keel_gpu_encode_mul_mv_addr_q4_sum6(cb, addr_sum, sum_args, gate_table.get(), whole(dmid), whole(s_addr), whole(dids)) &&
               keel_gpu_encode_mul_mv_table_q4_pair_swiglu(cb, pipe("kernel_mul_mv_table_q4_K_pair_swiglu_f32"), args, act, gate_table.get(),
                                                           up_table.get(), whole(dx), whole(ag), whole(au), whole(tm), whole(dids), whole(w), 1) &&
               keel_gpu_encode_mul_mv_table_q4_sum6(cb, pipe("kernel_mul_mv_table_q4_K_sum6_f32"), sum_args, gate_table.get(), whole(dmid),
                                                    whole(s_table), whole(dids), 1);
    });
    // The table forms are compared with the address forms over the whole output, poison included,
    // so they must also skip the same slots and tokens.
    EXPECT_EQ(std::memcmp(tm.read(n).data(), am.read(n).data(), 4 * n), 0) << "the argument-table pair";
    EXPECT_EQ(std::memcmp(s_table.read(rows * batch_tokens).data(), s_addr.read(rows * batch_tokens).data(), 4 * rows * batch_tokens), 0)
        << "the argument-table sum";
    const std::vector<float> mv = m.read(n), amv = am.read(n), gv = g.read(n), agv = ag.read(n);
    for (std::size_t p = 0; p < n / rows; ++p) {
        // In `batch_ids` this covers the -1, the 16 and the four slots of expert 3, which leaves
        // 24 pairs to compare.
        const bool skipped = !present(batch_ids[p]) || batch_ids[p] == 3;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::size_t i = p * rows + r;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(amv[i]), skipped ? 0x7fa5a5a5u : std::bit_cast<std::uint32_t>(mv[i])) << "pair " << p;
            if (!skipped) EXPECT_EQ(std::bit_cast<std::uint32_t>(agv[i]), std::bit_cast<std::uint32_t>(gv[i])) << "pair " << p;
        }
    }
    const std::vector<float> a = s_id.read(rows * batch_tokens), b = s_addr.read(rows * batch_tokens);
    for (std::int32_t t = 0; t < batch_tokens; ++t) {
        // An id past the table drops the token's whole sum, while a negative one just drops its
        // slot. Token 1 has both a -1 and a 16, so it is the one token that keeps its poison.
        const bool past = std::any_of(batch_ids.begin() + t * batch_slots, batch_ids.begin() + (t + 1) * batch_slots,
                                      [](std::int32_t id) { return id >= static_cast<std::int32_t>(experts); });
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::size_t i = t * rows + r;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(b[i]), past ? 0x7fa5a5a5u : std::bit_cast<std::uint32_t>(a[i])) << "token " << t;
        }
    }
}

// With KEEL_METAL_Q4_TABLE_BIND_ANCHORS the tables' expert buffers are
// bound from 10 and 16 (pairs) or 5 (sums), and a table of more than six
// fails the member with the runtime's line.
TEST_F(RoutedRows, Q4TableAnchorsAreBoundFromTheirIndicesAndMoreThanSixFailTheMember) {
    const keel_gpu_window gate = blob_window(blobs[0]);
    const keel_gpu_args_mul_mv_id args = record(GgmlType::Q4_K, batch_slots, batch_tokens, 1);
    const keel_gpu_args_mul_mv_id sum_args = record(GgmlType::Q4_K, batch_slots, batch_tokens, batch_slots);
    const std::vector<std::uint64_t> addresses = table_of(gate, args.nb02);
    // The input rows and weights are left unset, because this test looks at bindings and refusals
    // and not at results.
    DeviceTensor slots(8 * experts), dx(4 * batch_tokens * k_in), dmid(4 * batch_tokens * batch_slots * k_in), w(4 * 30), dids(4 * batch_ids.size());
    const std::size_t n = rows * batch_slots * batch_tokens;
    DeviceTensor g(4 * n), u(4 * n), m(4 * n), sum(4 * rows * batch_tokens);
    EXPECT_TRUE(keel_gpu_tensor_write(slots.t, 0, addresses.data(), 8 * experts));
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    KeelMetalQ4ExpertTable two, seven;
    two.address_buffer = two.argument_buffer = seven.address_buffer = seven.argument_buffer = slots.t->buffer;
    two.n_expert = seven.n_expert = experts;
    // The same buffer is listed two and seven times. Repeats are counted, so the limit goes by the
    // length of the list and not by the number of distinct buffers.
    two.expert_buffers.assign(2, gate.buffer);
    seven.expert_buffers.assign(7, gate.buffer);
    const keel_gpu_moe_swiglu_weight_args act{rows, static_cast<std::uint32_t>(n / rows), 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.0f};
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    const auto pair = [&](gpu::CommandBuffer& cb, const KeelMetalQ4ExpertTable& up) {
        // The gate table is the small one in both calls. The up table varies, which puts the
        // refusal of seven on the second range of slots.
        return keel_gpu_encode_mul_mv_table_q4_pair_swiglu(cb, pipe("kernel_mul_mv_table_q4_K_pair_swiglu_f32"), args, act, &two, &up, whole(dx),
                                                           whole(g), whole(u), whole(m), whole(dids), whole(w), 1);
    };
    const auto addr_sum = [&](gpu::CommandBuffer& cb, const KeelMetalQ4ExpertTable& table) {
        return keel_gpu_encode_mul_mv_addr_q4_sum6(cb, pipe("kernel_mul_mv_addr_q4_K_sum6_f32"), sum_args, &table, whole(dmid), whole(sum),
                                                   whole(dids));
    };
    ::setenv("KEEL_METAL_Q4_TABLE_BIND_ANCHORS", "1", 1);
    // The switch is read here, before encoding, since the encoders decide at that moment whether
    // to bind the anchors.
    reread_switches();
    Trace trace;
    run([&](gpu::CommandBuffer& cb) { return pair(cb, two) && addr_sum(cb, two); });
    ::testing::internal::CaptureStderr();
    // The two refusals run in separate batches, so each logs its own line and the log must hold
    // the line twice.
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) { return pair(cb, seven); }));
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) { return addr_sum(cb, seven); }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ::unsetenv("KEEL_METAL_Q4_TABLE_BIND_ANCHORS");
    reread_switches();
    ASSERT_EQ(trace.dispatches.size(), 2u);
    // The member's own arguments take 0 to 9, the two gate anchors 10 and 11, and the two up
    // anchors 16 and 17. The gap from 10 to 16 is where the limit of six comes from.
    EXPECT_EQ(trace.dispatches[0].bindings, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17}));
    // A sum has one table, so its arguments end at 4 and the anchors follow at 5 and 6.
    EXPECT_EQ(trace.dispatches[1].bindings, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    const std::string line = "keel: Metal Q4 table anchor count 7 exceeds available slots 6\n";
    EXPECT_EQ(log, line + line);
}

// Ids with the slots `keep` rejects made absent.
template <class Keep>
std::vector<std::int32_t> ids_keeping(Keep&& keep) {
    std::vector<std::int32_t> out = batch_ids;
    // `keep` gets the pair index as well as the id, so a test can select by expert or by slot
    // position. Ids that are kept remain unchanged, also those that were absent already.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = keep(i, out[i]) ? out[i] : -1;
    return out;
}

// The group members over experts 4..11 of the Q4_K blobs and the masked
// members over slots 0, 2, 3 and 5, each against the id or address member
// given the ids with the other slots absent; mask 0 writes no pair rows
// and a zero sum, and `accumulate` adds the sum to the output.
TEST_F(RoutedRows, GroupAndMaskedMembersGiveTheBitsOfTheirSlotsAlone) {
    const keel_gpu_args_mul_mv_id args = record(GgmlType::Q4_K, batch_slots, batch_tokens, 1);
    const keel_gpu_args_mul_mv_id sum_args = record(GgmlType::Q4_K, batch_slots, batch_tokens, batch_slots);
    const keel_gpu_window gate = blob_window(blobs[0]), up = blob_window(blobs[5]);
    // A group member gets a window that begins at the group's first expert, here four experts or
    // 46,080 bytes into the blob. The ids stay those of the whole blob, so the kernel has to
    // subtract the first expert itself.
    const keel_gpu_window gate4{gate.buffer, gate.offset + 4 * args.nb02}, up4{up.buffer, up.offset + 4 * args.nb02};
    const std::size_t n = rows * batch_slots * batch_tokens, sums = rows * batch_tokens;
    const std::vector<float> x = activations(batch_tokens * k_in, 61), mid_rows = activations(n / rows * k_in, 62),
                             route = activations(n / rows, 63), before = activations(sums, 64);
    // Keeps experts 4 to 11, the range of the group {4, 8}: first expert and count.
    const std::vector<std::int32_t> in_group = ids_keeping([](std::size_t, std::int32_t id) { return id >= 4 && id < 12; });
    const std::uint32_t mask = 0b101101;
    // Bit s of the mask stands for slot s of every token, so i % 6 picks the bit. 0b101101 keeps
    // slots 0, 2, 3 and 5 and drops 1 and 4.
    const std::vector<std::int32_t> in_mask = ids_keeping([&](std::size_t i, std::int32_t) { return ((mask >> (i % 6)) & 1u) != 0; });
    DeviceTensor dx(4 * x.size()), dmid(4 * mid_rows.size()), w(4 * route.size()), dids(4 * n / rows), gids(4 * n / rows), mids(4 * n / rows);
    dx.write(x);
    dmid.write(mid_rows);
    w.write(route);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, batch_ids.data(), 4 * batch_ids.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(gids.t, 0, in_group.data(), 4 * in_group.size()));
    EXPECT_TRUE(keel_gpu_tensor_write(mids.t, 0, in_mask.data(), 4 * in_mask.size()));
    const keel_gpu_window iq2 = blob_window(blobs[2]), q2 = blob_window(blobs[1]);
    const keel_gpu_args_mul_mv_id iq2_args = record(GgmlType::IQ2_XXS, batch_slots, batch_tokens, 1);
    const keel_gpu_args_mul_mv_id q2_args = record(GgmlType::Q2_K, batch_slots, batch_tokens, batch_slots);
    DeviceTensor t_iq2(8 * experts), t_q2(8 * experts);
    const std::vector<std::uint64_t> iq2_table = table_of(iq2, iq2_args.nb02), q2_table = table_of(q2, q2_args.nb02);
    EXPECT_TRUE(keel_gpu_tensor_write(t_iq2.t, 0, iq2_table.data(), 8 * experts));
    EXPECT_TRUE(keel_gpu_tensor_write(t_q2.t, 0, q2_table.data(), 8 * experts));
    keel_gpu_stream_expert_entry entry{};
    entry.valid = 1;
    entry.gate = entry.up = entry.down = iq2.buffer;
    // The masked encoders take no count, so there is an entry for each of the six slots. They may
    // all be the same one because the slots read from one buffer.
    keel_gpu_stream_expert_entry* entries[] = {&entry, &entry, &entry, &entry, &entry, &entry};

    // [0] group, [1] id over in_group, [2] masked, [3] address over in_mask, [4] masked with mask 0
    DeviceTensor mids_out[5] = {DeviceTensor(4 * n), DeviceTensor(4 * n), DeviceTensor(4 * n), DeviceTensor(4 * n), DeviceTensor(4 * n)};
    // The gate and up rows of the pair members are not compared in this test, so all five share
    // these two tensors.
    DeviceTensor scratch_g(4 * n), scratch_u(4 * n);
    // [0] group, [1] id, [2] group accumulating, [3] masked, [4] address, [5] masked 0, [6] masked 0 accumulating
    std::vector<std::unique_ptr<DeviceTensor>> sum_out;
    for (int i = 0; i < 7; ++i) sum_out.push_back(std::make_unique<DeviceTensor>(4 * sums));
    for (DeviceTensor& t : mids_out) t.poison();
    for (auto& t : sum_out) t->poison();
    // Written after the poison, because the accumulating members add to what is in the output and
    // the test needs known values there.
    sum_out[2]->write(before);
    sum_out[6]->write(before);
    const keel_gpu_moe_swiglu_weight_args act{rows, static_cast<std::uint32_t>(n / rows), 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.0f};
    // The third field turns on accumulation. In the split arguments of the line below it is the
    // second field, after the slot mask.
    const keel_gpu_moe_expert_group_args group{4, 8, 0, 0}, group_acc{4, 8, 1, 0};
    const keel_gpu_stream_expert_split_args split{mask, 0}, none{0, 0}, none_acc{0, 1};
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
        // A group with a count of zero is refused when encoding, so it cannot pass for a group
        // that happens to match no id.
        return keel_gpu_encode_mul_mv_group_q4_sum6(cb, pipe("kernel_mul_mv_group_q4_K_sum6_f32"), sum_args, {4, 0, 0, 0}, gate4, whole(dmid),
                                                    whole(*sum_out[0]), whole(dids));
    })) << "an empty group";
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    ASSERT_NE(cb, nullptr);
    EXPECT_TRUE(keel_gpu_encode_mul_mv_group_q4_pair_swiglu(*cb, pipe("kernel_mul_mv_group_q4_K_pair_swiglu_f32"), args, act, group, gate4, up4,
                                                            whole(dx), whole(scratch_g), whole(scratch_u), whole(mids_out[0]), whole(dids), whole(w)));
    // The reference reads the full blobs with the ids outside the group made absent, so both
    // members see the same experts, inputs and weights.
    EXPECT_TRUE(keel_gpu_encode_mul_mv_id_pair_swiglu(*cb, pipe("kernel_mul_mv_id_q4_K_pair_swiglu_f32"), args, act, gate, up, whole(dx),
                                                      whole(scratch_g), whole(scratch_u), whole(mids_out[1]), whole(gids), whole(w)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu_masked(*cb, pipe("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32"), iq2_args, act,
                                                                   split, whole(t_iq2), whole(t_iq2), whole(dx), whole(scratch_g),
                                                                   whole(scratch_u), whole(mids_out[2]), whole(dids), whole(w), entries));
    // The reference for the masked pair is the unmasked one with the masked slots' ids set to -1.
    // Expert 3 has a zero address in both.
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(*cb, pipe("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32"), iq2_args, act, whole(t_iq2),
                                                            whole(t_iq2), whole(dx), whole(scratch_g), whole(scratch_u), whole(mids_out[3]),
                                                            whole(mids), whole(w), entries, 1));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu_masked(*cb, pipe("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32"), iq2_args, act,
                                                                   none, whole(t_iq2), whole(t_iq2), whole(dx), whole(scratch_g),
                                                                   whole(scratch_u), whole(mids_out[4]), whole(dids), whole(w), entries));
    const gpu::Pipeline* group_sum = pipe("kernel_mul_mv_group_q4_K_sum6_f32");
    const gpu::Pipeline* masked_sum = pipe("kernel_mul_mv_addr_q2_K_sum6_masked_f32");
    EXPECT_TRUE(keel_gpu_encode_mul_mv_group_q4_sum6(*cb, group_sum, sum_args, group, gate4, whole(dmid), whole(*sum_out[0]), whole(dids)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_id_sum6(*cb, pipe("kernel_mul_mv_id_q4_K_sum6_f32"), sum_args, gate, whole(dmid), whole(*sum_out[1]),
                                               whole(gids), whole(*sum_out[1])));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_group_q4_sum6(*cb, group_sum, sum_args, group_acc, gate4, whole(dmid), whole(*sum_out[2]), whole(dids)));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_q2_sum6_masked(*cb, masked_sum, q2_args, split, whole(t_q2), whole(dmid), whole(*sum_out[3]),
                                                           whole(dids), entries));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_q2_sum6(*cb, pipe("kernel_mul_mv_addr_q2_K_sum6_f32"), q2_args, whole(t_q2), whole(dmid),
                                                    whole(*sum_out[4]), whole(mids), entries, 1));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_q2_sum6_masked(*cb, masked_sum, q2_args, none, whole(t_q2), whole(dmid), whole(*sum_out[5]),
                                                           whole(dids), entries));
    EXPECT_TRUE(keel_gpu_encode_mul_mv_addr_q2_sum6_masked(*cb, masked_sum, q2_args, none_acc, whole(t_q2), whole(dmid), whole(*sum_out[6]),
                                                           whole(dids), entries));
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    // Turns floats into words so that vectors compare by bits. As floats the poisoned rows would
    // fail even where they match, and 0.0 would equal -0.0.
    const auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> b(v.size());
        std::memcpy(b.data(), v.data(), 4 * v.size());
        return b;
    };
    EXPECT_EQ(bits(mids_out[0].read(n)), bits(mids_out[1].read(n))) << "group pair";
    EXPECT_EQ(bits(mids_out[2].read(n)), bits(mids_out[3].read(n))) << "masked pair";
    for (std::uint32_t v : bits(mids_out[4].read(n))) ASSERT_EQ(v, 0x7fa5a5a5u) << "mask 0 writes no pair rows";
    const std::vector<float> id_sum = sum_out[1]->read(sums), acc = sum_out[2]->read(sums);
    EXPECT_EQ(bits(sum_out[0]->read(sums)), bits(id_sum)) << "group sum";
    // The slots are summed first and the sum is then added to the old output in one step. Adding
    // slot after slot onto the old value would round differently and miss these bits.
    for (std::size_t i = 0; i < sums; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(acc[i]), std::bit_cast<std::uint32_t>(before[i] + id_sum[i])) << i;
    EXPECT_EQ(bits(sum_out[3]->read(sums)), bits(sum_out[4]->read(sums))) << "masked sum";
    for (float v : sum_out[5]->read(sums)) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u) << "mask 0 writes a zero sum";
    // With no slot selected, the accumulating form must add nothing, while the plain form above
    // has to overwrite the poison with zeros.
    EXPECT_EQ(bits(sum_out[6]->read(sums)), bits(before)) << "mask 0 accumulating leaves the output";
}

// The slot gather over six windows of three experts each: each slot gets
// its expert's bytes from the file; a negative id or a seventh group
// copies nothing.
TEST_F(RoutedRows, TheSlotGatherCopiesEachSlotsExpertFromItsWindow) {
    // 288 bytes a row times 40 rows gives 11,520, the size of one expert's matrix.
    const std::uint64_t expert_bytes = record(GgmlType::Q4_K, 1, 1, 1).nb02;
    const keel_gpu_window blob = blob_window(blobs[0]);
    keel_gpu_window windows[6];
    // Window g starts at blob expert 3g, so id e lies in window e / 3 at place e % 3, which is
    // blob expert e again. Id 4 is window 1, place 1.
    for (std::uint32_t g = 0; g < 6; ++g) windows[g] = {blob.buffer, blob.offset + g * 3 * expert_bytes};
    // The windows take ids below 18. Id 18 would need a seventh window and -1 is absent; the other
    // four are experts that the blob does hold.
    const std::vector<std::int32_t> slot_ids = {4, -1, 15, 18, 0, 9};
    DeviceTensor dids(4 * slot_ids.size()), dst(6 * expert_bytes);
    EXPECT_TRUE(keel_gpu_tensor_write(dids.t, 0, slot_ids.data(), 4 * slot_ids.size()));
    dst.poison();
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_q4_gather_slots6");
    ASSERT_NE(pipeline, nullptr);
    const keel_gpu_q4_gather_slots6_args args{expert_bytes, 3, 6};
    // Refused one by one: a size that is not a multiple of 16 bytes, a group of zero experts and a
    // count of seven slots.
    for (const keel_gpu_q4_gather_slots6_args& bad : {keel_gpu_q4_gather_slots6_args{expert_bytes + 8, 3, 6}, {expert_bytes, 0, 6}, {expert_bytes, 3, 7}}) {
        EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_q4_gather_slots6(cb, pipeline, bad, windows, whole(dids), whole(dst));
        }));
    }
    Trace trace;
    run([&](gpu::CommandBuffer& cb) { return keel_gpu_encode_q4_gather_slots6(cb, pipeline, args, windows, whole(dids), whole(dst)); });
    // Copies go in units of 16 bytes, 256 to a threadgroup: 11,520 bytes are 720 units, which
    // round up to 3 threadgroups, for each of 6 slots.
    EXPECT_EQ(trace.dispatches.at(0).grid, (std::array<std::uint32_t, 3>{static_cast<std::uint32_t>((expert_bytes / 16 + 255) / 256), 6, 1}));
    std::vector<std::uint8_t> got(6 * expert_bytes);
    ASSERT_TRUE(keel_gpu_tensor_read(dst.t, 0, got.data(), got.size()));
    // The expected bytes come straight from the mapped file, so the result does not depend on
    // another kernel.
    const auto* file = static_cast<const std::uint8_t*>(map_);
    for (std::size_t slot = 0; slot < slot_ids.size(); ++slot) {
        const std::uint8_t* at = got.data() + slot * expert_bytes;
        const std::int32_t id = slot_ids[slot];
        // The slot's whole area is checked word by word, since a partial copy is as wrong as a
        // full one.
        if (id < 0 || id / 3 >= 6) {
            for (std::uint64_t i = 0; i < expert_bytes; i += 4) {
                std::uint32_t word = 0;
                std::memcpy(&word, at + i, 4);
                ASSERT_EQ(word, 0x7fa5a5a5u) << "slot " << slot << " copies nothing";
            }
            continue;
        }
        EXPECT_EQ(std::memcmp(at, file + blobs[0].offset + id * expert_bytes, expert_bytes), 0) << "slot " << slot;
    }
}

// The window sums against the id sum of the blob experts they reach:
// window g of the six (eight) starts at blob expert g, so expert 64 g + j
// (48 g + j) is blob expert g + j; the slot sum's buffers start at the
// slots' experts, the same for every token.
TEST_F(RoutedRows, WindowAndSlotSumsGiveTheIdSumOfTheExpertsTheyReach) {
    const keel_gpu_window q4 = blob_window(blobs[0]), q2 = blob_window(blobs[1]);
    // `q4_args` is copied from this record before its expert count is raised to 384, so the id
    // sums keep a record of sixteen experts while the window sums get the wide one.
    keel_gpu_args_mul_mv_id wide = record(GgmlType::Q4_K, 6, 2, 6);
    const keel_gpu_args_mul_mv_id q4_args = wide, q2_args = record(GgmlType::Q2_K, 6, 2, 6);
    wide.ne02 = 384;
    // Id 64 + 2 is place 2 of window 1, which starts at blob expert 1, so it reads expert 3. The
    // ids are chosen so that window plus place stays below 16; 330 reaches expert 15, the last
    // one.
    const std::vector<std::int32_t> six = {3, 64 + 2, 128 + 5, -1, 256 + 7, 320 + 9, 1, 70, 200, 200, 330, 5};
    // The same with windows of 48: 336 + 8 is place 8 of window 7 and reaches expert 15, and 250
    // is place 10 of window 5 and reaches it too.
    const std::vector<std::int32_t> eight = {3, 48 + 2, 96 + 5, -1, 192 + 7, 336 + 8, 1, 150, 250, 290, 292, 5};
    const auto reached = [](const std::vector<std::int32_t>& ids, std::int32_t size) {
        std::vector<std::int32_t> out;
        for (std::int32_t id : ids) out.push_back(id < 0 ? -1 : id / size + id % size);
        return out;
    };
    const std::vector<std::int32_t> slot_experts = {4, 0, 15, 7, 7, 11};
    std::vector<std::int32_t> slot_ids = slot_experts;
    // The slot sum gets no ids, just six windows used for both tokens. The id sum needs the same
    // six ids written out twice to match.
    slot_ids.insert(slot_ids.end(), slot_experts.begin(), slot_experts.end());
    // Window ids and the blob ids they reach sit next to each other. The last set is shared by
    // both slot comparisons.
    const std::vector<std::vector<std::int32_t>> id_sets = {six, reached(six, 64), eight, reached(eight, 48), slot_ids};
    std::vector<std::unique_ptr<DeviceTensor>> dids, out;
    for (const auto& set : id_sets) {
        dids.push_back(std::make_unique<DeviceTensor>(4 * set.size()));
        EXPECT_TRUE(keel_gpu_tensor_write(dids.back()->t, 0, set.data(), 4 * set.size()));
    }
    for (int i = 0; i < 8; ++i) out.push_back(std::make_unique<DeviceTensor>(4 * rows * 2));
    const std::vector<float> mid = activations(12 * k_in, 71);
    DeviceTensor dmid(4 * mid.size());
    dmid.write(mid);
    keel_gpu_window w6[6], w8[8], q4_slots[6], q2_slots[6];
    // Neighbouring windows overlap, being one expert apart. That lets sixteen experts serve as
    // 384, and reading a wrong window still gives a wrong expert.
    for (std::uint32_t g = 0; g < 8; ++g) {
        const keel_gpu_window w{q4.buffer, q4.offset + g * q4_args.nb02};
        if (g < 6) w6[g] = w;
        w8[g] = w;
    }
    for (std::uint32_t s = 0; s < 6; ++s) {
        q4_slots[s] = {q4.buffer, q4.offset + slot_experts[s] * q4_args.nb02};
        q2_slots[s] = {q2.buffer, q2.offset + slot_experts[s] * q2_args.nb02};
    }
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    const gpu::Pipeline* id_q4 = pipe("kernel_mul_mv_id_q4_K_sum6_f32");
    const gpu::Pipeline* id_q2 = pipe("kernel_mul_mv_id_q2_K_sum6_f32");
    EXPECT_FALSE(keel_gpu_encode_on_current("routed test", [&](gpu::CommandBuffer& cb) {
        // The record with sixteen experts is the one error here; the pipeline, windows and ids are
        // those of the accepted call below.
        return keel_gpu_encode_mul_mv_group6_sum6(cb, pipe("kernel_mul_mv_group6_q4_K_sum6_f32"), q4_args, w6, whole(dmid), whole(*out[0]),
                                                  whole(*dids[0]));
    })) << "the windows cover 384 experts";
    // Outputs go in twos: an even index holds a window or slot sum and the odd one after it the id
    // sum to compare with.
    run([&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_mul_mv_group6_sum6(cb, pipe("kernel_mul_mv_group6_q4_K_sum6_f32"), wide, w6, whole(dmid), whole(*out[0]),
                                                  whole(*dids[0])) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, id_q4, q4_args, q4, whole(dmid), whole(*out[1]), whole(*dids[1]), whole(*out[1])) &&
               keel_gpu_encode_mul_mv_group8_sum6(cb, pipe("kernel_mul_mv_group8_q4_K_sum6_f32"), wide, w8, whole(dmid), whole(*out[2]),
                                                  whole(*dids[2])) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, id_q4, q4_args, q4, whole(dmid), whole(*out[3]), whole(*dids[3]), whole(*out[3])) &&
               keel_gpu_encode_mul_mv_slots6_sum6(cb, pipe("kernel_mul_mv_slots6_q4_K_sum6_f32"), q4_args, q4_slots, whole(dmid), whole(*out[4])) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, id_q4, q4_args, q4, whole(dmid), whole(*out[5]), whole(*dids[4]), whole(*out[5])) &&
               keel_gpu_encode_mul_mv_slots6_sum6(cb, pipe("kernel_mul_mv_slots6_q2_K_sum6_f32"), q2_args, q2_slots, whole(dmid), whole(*out[6])) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, id_q2, q2_args, q2, whole(dmid), whole(*out[7]), whole(*dids[4]), whole(*out[7]));
    });
    const char* what[] = {"six windows", "eight windows", "Q4_K slots", "Q2_K slots"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::vector<float> got = out[2 * i]->read(2 * rows), want = out[2 * i + 1]->read(2 * rows);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * got.size()), 0) << what[i];
        // Two outputs that were never written could compare equal, so a nonzero value shows that
        // the reference was really computed.
        EXPECT_NE(want[0], 0.0f) << what[i];
    }
}

// Window g of `count` over a blob of 16 experts starts at blob expert
// start(g), so the 384 experts of `size` a window reach blob experts.
template <std::size_t N>
void window_set(keel_gpu_window (&windows)[N], const keel_gpu_window& blob, std::uint64_t expert_bytes, std::uint32_t (*start)(std::uint32_t)) {
    // `start` chooses where a window begins, so one helper can lay out six, eight or 24 windows
    // over the same small blob.
    for (std::uint32_t g = 0; g < N; ++g) windows[g] = {blob.buffer, blob.offset + start(g) * expert_bytes};
}

// The blob experts `ids` reach through windows of `size` starting at
// start(g); an absent id (negative, or 384 and past) stays absent.
std::vector<std::int32_t> reached(const std::vector<std::int32_t>& ids, std::int32_t size, std::uint32_t (*start)(std::uint32_t)) {
    std::vector<std::int32_t> out;
    for (std::int32_t id : ids) {
        // Id 70 with windows of 64 is window 1, place 6. With from_window that gives expert 1 + 6
        // = 7, the id to hand to the id member.
        out.push_back(id < 0 || id >= 384 ? -1 : static_cast<std::int32_t>(start(static_cast<std::uint32_t>(id / size))) + id % size);
    }
    return out;
}

std::uint32_t from_window(std::uint32_t g) { return g; }
// With 24 windows of 16 ids, starting at g would leave the blob after window 15. Wrapping at 8
// keeps the starts at 0 to 7, and the ids used with it take places of at most 7 so that they stay
// inside.
std::uint32_t from_window_mod8(std::uint32_t g) { return g % 8; }

// Reads the tensor and returns its words, so that rows of poison can be compared and looked up
// like any other value.
std::vector<std::uint32_t> bits_of(DeviceTensor& t, std::size_t n) {
    const std::vector<float> v = t.read(n);
    std::vector<std::uint32_t> b(n);
    std::memcpy(b.data(), v.data(), 4 * n);
    return b;
}

// The window and slot pairs against the id pair on the blob experts they
// reach (absent slots -1 there, so both leave those rows alone); the 24
// windows' rows and sum against the id rows and sum.
TEST_F(RoutedRows, WindowAndSlotPairsAndThe24WindowMembersGiveTheIdMembersBits) {
    const keel_gpu_window gate = blob_window(blobs[0]), up = blob_window(blobs[5]);
    // Here gate and up are two different IQ2_XXS blobs, so a member that mixes them up gives other
    // bits.
    const keel_gpu_window iq_gate = blob_window(blobs[2]), iq_up = blob_window(blobs[8]);
    const keel_gpu_args_mul_mv_id q4 = record(GgmlType::Q4_K, 6, 2, 1), iq = record(GgmlType::IQ2_XXS, 6, 2, 1);
    keel_gpu_args_mul_mv_id wide = q4;
    wide.ne02 = 384;
    keel_gpu_args_mul_mv_id q4_sum = record(GgmlType::Q4_K, 6, 2, 6);
    keel_gpu_args_mul_mv_id wide_sum = q4_sum;
    wide_sum.ne02 = 384;
    const keel_gpu_moe_swiglu_weight_args act{rows, 12, 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.9f};
    // Per token: slots in several windows, an absent id, one past the 384
    // experts, a repeat.
    const std::vector<std::int32_t> six = {3, 64 + 2, 128 + 5, -1, 256 + 7, 320 + 9, 1, 70, 400, 200, 330, 5};
    const std::vector<std::int32_t> eight = {3, 48 + 2, 96 + 5, -1, 192 + 7, 336 + 8, 1, 150, 250, 290, 292, 400};
    // Id 16 x 9 + 2 is place 2 of window 9, which starts at expert 1 and so reaches expert 3. The
    // -1 and the 400 cover both ways of being absent.
    const std::vector<std::int32_t> t24 = {3, 16 * 9 + 2, 16 * 20 + 7, -1, 16 * 23 + 1, 400, 16 * 12 + 5, 1, 16 * 17 + 3, 16 * 8, 16 * 15 + 7, 2};
    const std::vector<std::int32_t> slot_experts = {4, 0, 15, 7, 7, 11};
    std::vector<std::int32_t> slot_ids = slot_experts;
    slot_ids.insert(slot_ids.end(), slot_experts.begin(), slot_experts.end());
    // The sets are used by number below: 0, 2 and 4 go to the window members, 1, 3 and 5 are the
    // blob ids they reach, and 6 is for the slot pairs.
    const std::vector<std::vector<std::int32_t>> id_sets = {six, reached(six, 64, from_window), eight, reached(eight, 48, from_window),
                                                            t24, reached(t24, 16, from_window_mod8), slot_ids};
    std::vector<std::unique_ptr<DeviceTensor>> dids;
    for (const auto& set : id_sets) {
        dids.push_back(std::make_unique<DeviceTensor>(4 * set.size()));
        EXPECT_TRUE(keel_gpu_tensor_write(dids.back()->t, 0, set.data(), 4 * set.size()));
    }
    const std::vector<float> x = activations(2 * k_in, 81), mid_in = activations(12 * k_in, 82);
    const std::vector<float> route = {0.5f, 0.25f, 2.0f, 1.0f, -0.75f, 0.125f, 1.5f, -1.0f, 0.5f, 0.75f, 0.25f, 2.0f};
    DeviceTensor dx(4 * x.size()), dmid_in(4 * mid_in.size()), dw(4 * route.size());
    dx.write(x);
    dmid_in.write(mid_in);
    dw.write(route);
    const std::size_t n = 12 * rows;
    // Outputs of ten pairs (gate, up, mid each) and four row sets / sums.
    std::vector<std::unique_ptr<DeviceTensor>> g, u, m, r;
    for (int i = 0; i < 10; ++i) {
        for (auto* v : {&g, &u, &m}) {
            v->push_back(std::make_unique<DeviceTensor>(4 * n));
            // All three outputs are compared in full. Poisoning them makes the rows of an absent
            // slot equal on both sides just when both members leave them alone.
            v->back()->poison();
        }
    }
    for (int i = 0; i < 4; ++i) {
        r.push_back(std::make_unique<DeviceTensor>(4 * n));
        r.back()->poison();
    }
    const std::uint64_t q4_bytes = q4.nb02, iq_bytes = iq.nb02;
    keel_gpu_window g6[6], u6[6], g8[8], u8[8], w24[24], q4_gate_slots[6], q4_up_slots[6], iq_gate_slots[6], iq_up_slots[6];
    window_set(g6, gate, q4_bytes, from_window);
    window_set(u6, up, q4_bytes, from_window);
    window_set(g8, gate, q4_bytes, from_window);
    window_set(u8, up, q4_bytes, from_window);
    window_set(w24, gate, q4_bytes, from_window_mod8);
    for (std::uint32_t s = 0; s < 6; ++s) {
        const auto e = static_cast<std::uint64_t>(slot_experts[s]);
        q4_gate_slots[s] = {gate.buffer, gate.offset + e * q4_bytes};
        q4_up_slots[s] = {up.buffer, up.offset + e * q4_bytes};
        // The two types have experts of different sizes, so their slot offsets are worked out with
        // separate strides.
        iq_gate_slots[s] = {iq_gate.buffer, iq_gate.offset + e * iq_bytes};
        iq_up_slots[s] = {iq_up.buffer, iq_up.offset + e * iq_bytes};
    }
    const auto pipe = [](const char* name) { return keel_gpu_get_mul_mv_pipeline(name, 2); };
    const gpu::Pipeline* id_pair = pipe("kernel_mul_mv_id_q4_K_pair_swiglu_f32");
    const gpu::Pipeline* iq_id_pair = pipe("kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32");
    const auto o = [&](int i) { return std::array<keel_gpu_window, 3>{whole(*g[i]), whole(*u[i]), whole(*m[i])}; };
    // Writes the reference pair into outputs `i`, from id set `ids`, with the input, weights and
    // activation record that the window and slot members also get.
    const auto id_pair_into = [&](gpu::CommandBuffer& cb, const gpu::Pipeline* p, const keel_gpu_args_mul_mv_id& a, const keel_gpu_window& wg,
                                  const keel_gpu_window& wu, int i, int ids) {
        return keel_gpu_encode_mul_mv_id_pair_swiglu(cb, p, a, act, wg, wu, whole(dx), o(i)[0], o(i)[1], o(i)[2], whole(*dids[ids]), whole(dw));
    };
    Trace trace;
    run([&](gpu::CommandBuffer& cb) {
        // The order of the calls is also the order of the trace. The checks at the end look up
        // dispatch 8, the 24-window rows, and dispatch 10, the 24-window sum, so a call added in
        // between shifts them.
        return keel_gpu_encode_mul_mv_group6_pair_swiglu(cb, pipe("kernel_mul_mv_group6_q4_K_pair_swiglu_f32"), wide, act, g6, u6, whole(dx),
                                                         o(0)[0], o(0)[1], o(0)[2], whole(*dids[0]), whole(dw)) &&
               id_pair_into(cb, id_pair, q4, gate, up, 1, 1) &&
               keel_gpu_encode_mul_mv_group8_pair_swiglu(cb, pipe("kernel_mul_mv_group8_q4_K_pair_swiglu_f32"), wide, act, g8, u8, whole(dx),
                                                         o(2)[0], o(2)[1], o(2)[2], whole(*dids[2]), whole(dw)) &&
               id_pair_into(cb, id_pair, q4, gate, up, 3, 3) &&
               keel_gpu_encode_mul_mv_slots6_pair_swiglu(cb, pipe("kernel_mul_mv_slots6_q4_K_pair_swiglu_f32"), q4, act, q4_gate_slots,
                                                         q4_up_slots, whole(dx), o(4)[0], o(4)[1], o(4)[2], whole(dw)) &&
               id_pair_into(cb, id_pair, q4, gate, up, 5, 6) &&
               keel_gpu_encode_mul_mv_slots6_pair_swiglu(cb, pipe("kernel_mul_mv_slots6_iq2_xxs_pair_swiglu_f32"), iq, act, iq_gate_slots,
                                                         iq_up_slots, whole(dx), o(6)[0], o(6)[1], o(6)[2], whole(dw)) &&
               id_pair_into(cb, iq_id_pair, iq, iq_gate, iq_up, 7, 6) &&
               keel_gpu_encode_mul_mv_group24_id(cb, pipe("kernel_mul_mv_group24_q4_K_id_f32"), wide, w24, whole(dx), whole(*r[0]),
                                                 whole(*dids[4])) &&
               keel_gpu_encode_mul_mv_id(cb, keel_gpu_routed_mv_pipeline(keel_gguf_q4_k), q4, gate, whole(dx), whole(*r[1]), whole(*dids[5])) &&
               keel_gpu_encode_mul_mv_group24_sum6(cb, pipe("kernel_mul_mv_group24_q4_K_sum6_f32"), wide_sum, w24, whole(dmid_in), whole(*r[2]),
                                                   whole(*dids[4])) &&
               keel_gpu_encode_mul_mv_id_sum6(cb, pipe("kernel_mul_mv_id_q4_K_sum6_f32"), q4_sum, gate, whole(dmid_in), whole(*r[3]),
                                              whole(*dids[5]), whole(*r[3]));
    });
    const char* pairs[] = {"six-window pair", "eight-window pair", "Q4_K slot pair", "IQ2_XXS slot pair"};
    for (int i = 0; i < 4; ++i) {
        for (auto* v : {&g, &u, &m}) EXPECT_EQ(bits_of(*(*v)[2 * i], n), bits_of(*(*v)[2 * i + 1], n)) << pairs[i];
    }
    const std::vector<std::uint32_t> mid6 = bits_of(*m[0], n);
    // Pair 3 is the -1 of token 0 and pair 8 the 400 of token 1. Equality with the id pair alone
    // would not show what the rows hold, so the first word of each is looked at.
    EXPECT_EQ(mid6[3 * rows], 0x7fa5a5a5u) << "an absent slot gets no rows";
    EXPECT_EQ(mid6[8 * rows], 0x7fa5a5a5u) << "an id past the experts gets no rows";
    EXPECT_NE(mid6[0], 0x7fa5a5a5u);
    const std::vector<std::uint32_t> rows24 = bits_of(*r[0], n);
    EXPECT_EQ(rows24, bits_of(*r[1], n)) << "24-window rows";
    // The row member writes zeros for an absent slot, as the id rows do, in contrast to the pairs
    // above, which leave it alone.
    EXPECT_EQ(rows24[3 * rows], 0u) << "an absent slot's rows are zero";
    EXPECT_EQ(bits_of(*r[2], 2 * rows), bits_of(*r[3], 2 * rows)) << "24-window sum";
    EXPECT_NE(bits_of(*r[2], 1)[0], 0u);
    const gpu::TracedDispatch& sum24 = trace.dispatches.at(10);
    // The 24 windows plus the argument record, input, output and ids make 28 bindings, numbered
    // without gaps.
    std::vector<std::uint32_t> all(28);
    for (std::uint32_t i = 0; i < 28; ++i) all[i] = i;
    EXPECT_EQ(sum24.bindings, all);
    // Four rows to a threadgroup give 10 for 40 rows. The sum runs them once per token, and the
    // rows below once for each of the 12 pairs.
    EXPECT_EQ(sum24.grid, (std::array<std::uint32_t, 3>{rows / 4, 2, 1}));
    EXPECT_EQ(trace.dispatches.at(8).grid, (std::array<std::uint32_t, 3>{rows / 4, 1, 12}));
}

// The window and slot members refuse a record with other than six slots,
// a window count of experts other than 384 and an unbound window.
TEST_F(RoutedRows, WindowAndSlotMembersCheckSlotsExpertsAndWindows) {
    const keel_gpu_window blob = blob_window(blobs[0]);
    // One tensor serves as every input and output, which works because nothing in this test is
    // meant to be dispatched.
    DeviceTensor any(4 * 12 * k_in);
    const keel_gpu_window a = whole(any);
    keel_gpu_args_mul_mv_id wide = record(GgmlType::Q4_K, 6, 2, 1), five = wide, narrow = wide;
    // `five` and `narrow` were copied from `wide` before this line. `five` now has the right
    // expert count but a slot too few, and `narrow` keeps sixteen experts with the right slots.
    wide.ne02 = five.ne02 = 384;
    five.nei0 = 5;
    const keel_gpu_moe_swiglu_weight_args act{rows, 12, 4 * rows, 4 * rows, 4 * rows, 4, 0, 0.0f};
    keel_gpu_window w6[6], w8[8], w24[24], missing6[6];
    for (auto& w : w6) w = blob;
    for (auto& w : w8) w = blob;
    for (auto& w : w24) w = blob;
    for (auto& w : missing6) w = blob;
    // Unbinding the last window shows that the check reaches the end of the list and does not stop
    // at the first ones.
    missing6[5] = {};
    const gpu::Pipeline* p6 = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_group6_q4_K_pair_swiglu_f32", 2);
    const gpu::Pipeline* p8 = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_group8_q4_K_pair_swiglu_f32", 2);
    const gpu::Pipeline* p24 = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_group24_q4_K_id_f32", 2);
    const gpu::Pipeline* s24 = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_group24_q4_K_sum6_f32", 2);
    const gpu::Pipeline* slots = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_slots6_q4_K_pair_swiglu_f32", 2);
    // Each case has one thing wrong. The last passes `narrow`, which is a good record for the slot
    // members as they do not need 384 experts, so its unbound window is what has to be caught.
    const std::function<bool(gpu::CommandBuffer&)> refused[] = {
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group6_pair_swiglu(cb, p6, narrow, act, w6, w6, a, a, a, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group6_pair_swiglu(cb, p6, five, act, w6, w6, a, a, a, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group6_pair_swiglu(cb, p6, wide, act, w6, missing6, a, a, a, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group8_pair_swiglu(cb, p8, narrow, act, w8, w8, a, a, a, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group24_id(cb, p24, narrow, w24, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group24_sum6(cb, s24, five, w24, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_group24_sum6(cb, s24, wide, w24, a, a, {}); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_slots6_pair_swiglu(cb, slots, five, act, w6, w6, a, a, a, a, a); },
        [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_mul_mv_slots6_pair_swiglu(cb, slots, narrow, act, missing6, w6, a, a, a, a, a); },
    };
    Trace trace;
    // A batch of its own for each case keeps one refusal from hiding the next, and the index in
    // the message tells which case got through.
    for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_FALSE(keel_gpu_encode_on_current("routed test", refused[i])) << "case " << i;
    // A refusal has to come before any work is recorded, so the trace stays empty over all nine
    // cases.
    EXPECT_TRUE(trace.dispatches.empty());
}

}  // namespace routed_mv_test
