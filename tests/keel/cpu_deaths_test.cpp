// Every way the CPU kernels end the process: one line on standard error,
// status 1.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu_test_support.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel_variant_testing.h"

namespace cpu_deaths_test {

// Only the shape and type are set. The offset stays 0, so the data starts at the model's base. A
// 3-D tensor gets a third dimension of 2, otherwise it is 0.
keel_tensor tensorOf(std::uint32_t type, std::uint32_t n_dims, std::uint64_t d0, std::uint64_t d1) {
    keel_tensor t{};
    t.type = type;
    t.n_dims = n_dims;
    t.dims[0] = d0;
    t.dims[1] = d1;
    t.dims[2] = n_dims > 2 ? 2 : 0;
    return t;
}

// One fault: a name for the failure output, the call that must die, and its line without the
// "keel: " prefix and newline, which the loops add.
struct Death {
    const char* name;
    std::function<void()> body;
    const char* message;
};

TEST(CpuDeaths, EachFaultEndsTheProcessWithItsLine) {
    // Static, like the model below, so that lambdas without captures can use it.
    static std::vector<float> x(4096, 1.0f);
    static std::uint8_t block[400] = {};
    // No file stands behind this model: the descriptor is -1 and the weights are a zeroed block of
    // 400 bytes.
    static const keel_model model = [] {
        keel_model m{};
        m.fd = -1;
        m.base = block;
        m.size = sizeof block;
        return m;
    }();
    // Only the stated capacity varies. The buffers keep room for 4,096 values and 128 scales, one
    // per 32 values, so a case can claim less than is there. The struct is static and shared, and
    // every call sets it anew.
    const auto scratch = [](std::uint32_t capacity) {
        static cpu_decode_scratch s{};
        static std::vector<std::int8_t> q(4096);
        static std::vector<float> d(128);
        s.q8_0_act_capacity = capacity;
        s.q8_0_act = q.data();
        s.q8_0_act_scale = d.data();
        return &s;
    };
    // Each case breaks one condition and keeps the others valid, so the expected line can come
    // only from the check it names.
    const std::vector<Death> deaths = {
        {"Q4_K into the dense product",
         [] {
             const keel_tensor t = tensorOf(KEEL_TYPE_Q4_K, 2, 256, 1);
             float out;
             matvec_any(&out, &model, &t, x.data());
         },
         "unsupported tensor type for dense matvec"},
        {"3-D F16",
         [] {
             const keel_tensor t = tensorOf(KEEL_TYPE_F16, 3, 4, 1);
             float out;
             matvec_any(&out, &model, &t, x.data());
         },
         "expected a 2D F16 tensor"},
        {"3-D F32",
         [] {
             const keel_tensor t = tensorOf(KEEL_TYPE_F32, 3, 4, 1);
             float out;
             matvec_any(&out, &model, &t, x.data());
         },
         "expected a 2D F32 tensor"},
        {"3-D Q8_0 into the decode product",
         [&] {
             // The capacity of 4,096 is ample for a row of 32, which leaves the third dimension as
             // the only fault.
             const keel_tensor t = tensorOf(KEEL_TYPE_Q8_0, 3, 32, 1);
             float out;
             matvec_any_decode_scratch(&out, &model, &t, x.data(), scratch(4096));
         },
         "expected a 2D Q8_0 tensor"},
        {"F16 into the batched product",
         [] {
             // The batched product takes an engine, not a model, so a zeroed engine carries a copy
             // of the model. A wrong type and a wrong number of dimensions give the same line
             // here.
             keel_engine engine{};
             engine.model = model;
             const keel_tensor t = tensorOf(KEEL_TYPE_F16, 2, 64, 1);
             float out;
             matmul_q8_0_batch(&out, &engine, &t, x.data(), 1);
         },
         "expected a 2D Q8_0 tensor"},
        {"3-D Q8_0 into the batched product",
         [] {
             keel_engine engine{};
             engine.model = model;
             const keel_tensor t = tensorOf(KEEL_TYPE_Q8_0, 3, 64, 1);
             float out;
             matmul_q8_0_batch(&out, &engine, &t, x.data(), 1);
         },
         "expected a 2D Q8_0 tensor"},
        {"Q8_K of 300 values",
         [] {
             // 300 is one block of 256 and 44 values over. There is room for two blocks, so the
             // length is the only thing wrong.
             block_q8_K y[2];
             keel_quantize_row_q8_K(x.data(), y, 300);
         },
         "Q8_K quantization length is not QK_K aligned"},
        {"the Q5/Q6 dot on Q4_K",
         [] {
             float out;
             keel_vec_dot_q5_q6_K_q8_K(12, QK_K, &out, block, block);
         },
         "expected a Q5_K or Q6_K tensor"},
        {"a row longer than the decode scratch",
         [&] {
             // The row needs 4,096 values and the scratch claims 4,064, one block of 32 short.
             const keel_tensor t = tensorOf(KEEL_TYPE_Q8_0, 2, 4096, 1);
             float out;
             matvec_any_decode_scratch(&out, &model, &t, x.data(), scratch(4064));
         },
         "CPU decode Q8_0 scratch buffer is too small"},
        {"an embedding width that is not whole blocks",
         [] {
             // 4,100 is 128 blocks of 32 and 4 values over. The global is changed in the child of
             // the death test, so the parent's variant stays as it was and needs no restoring.
             keel_active_variant.n_embd = 4100;
             cpu_decode_scratch s;
             cpu_decode_scratch_init(&s, 16);
         },
         "Q8_0 routed decode scratch dimensions are not QK8_0 aligned"},
    };
    // Each body runs in its own child, which must exit with status 1 and print this line and
    // nothing else. Whatever a body writes to globals or statics is gone before the next case.
    for (const Death& d : deaths)
        EXPECT_EXIT(d.body(), testing::ExitedWithCode(1), keel_test::exactly(std::string("keel: ") + d.message + "\n"))
            << d.name;
}

// A 3-D tensor with one matrix of rows by n_in for each expert. It replaces the third dimension of
// 2 that tensorOf sets.
keel_tensor expertTensor(std::uint32_t type, std::uint64_t n_in, std::uint64_t rows, std::uint64_t experts = 16) {
    keel_tensor t = tensorOf(type, 3, n_in, rows);
    t.dims[2] = experts;
    return t;
}

// The feed-forward faults, on zero weights at Flash's expert layout shrunk
// to 256-wide rows and 16 experts.
TEST(CpuDeaths, ExpertAndFeedForwardFaults) {
    const keel_test::ScopedKeelHome home;
    // 4 MiB of zeros hold all the weights. Tensors start at offset 0 and overlap, which does no
    // harm as they are only read. A Q8_0 expert tensor of 16 experts takes 272 x 256 x 16 =
    // 1,114,112 bytes, well inside.
    static std::vector<std::uint8_t> bytes(std::size_t{4} << 20, 0);
    static keel_engine engine{};
    engine.model.fd = -1;
    engine.model.base = bytes.data();
    engine.model.size = bytes.size();
    // Unlike the width in the test above, this change is made in the parent, so it has to be
    // undone at the end or later tests in the process would run on the shrunk layout.
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];
    keel_active_variant.n_embd = 256;
    keel_active_variant.n_ff_exp = 256;
    keel_active_variant.n_expert = 16;
    const keel_model* model = &engine.model;
    // Sized for six expert slots of up to 4,096 values, which is 16 blocks of 256 per slot in act.
    // The weights and ids have eight entries, so the case with seven experts passes arrays long
    // enough for its count.
    static std::vector<float> x(4096, 1.0f), mid(6 * 4096), w(8, 1.0f);
    static std::vector<block_q8_K> act(6 * 16);
    static std::vector<std::int8_t> q(6 * 4096);
    static const std::int32_t ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Slot 3 holds 16, the first id past experts 0 to 15. The ids before it are valid, so the
    // check has to look at every slot and not just the first.
    static const std::int32_t past[6] = {0, 1, 2, 16, 4, 5};
    // Routed experts of one token through the K path on a scored layer.
    const auto routed = [](std::uint32_t gate_up, std::uint32_t down) {
        static keel_tensor router, gate, up, dn;
        router = tensorOf(KEEL_TYPE_F16, 2, 256, 16);
        gate = expertTensor(gate_up, 256, 256);
        up = expertTensor(gate_up, 256, 256);
        dn = expertTensor(down, 256, 256);
        // Zeroed, so the layer has no hash table and its experts are chosen by the router's
        // scores.
        keel_layer_weights layer{};
        layer.ffn_gate_inp = &router;
        layer.ffn_gate_exps = &gate;
        layer.ffn_up_exps = &up;
        layer.ffn_down_exps = &dn;
        float out[256];
        layer_routed_moe_one(out, &engine, &layer, x.data(), 0, 10.0f);
    };
    // A hash layer whose table (6 ids per row, 10 rows) sits at byte 1 MiB.
    const auto hashed = [](std::int32_t token, std::int32_t entry) {
        static keel_tensor router, table, gate, dn;
        router = tensorOf(KEEL_TYPE_F16, 2, 256, 16);
        table = tensorOf(KEEL_TYPE_I32, 2, 6, 10);
        // 1 MiB lies past the 144 x 256 x 16 = 589,824 bytes of a Q4_K expert tensor at offset 0,
        // so the row written below does not alter the weights.
        table.offset = 1 << 20;
        std::int32_t row[6] = {entry, 1, 2, 3, 4, 5};
        // Plants the row for token 4: 4 rows of 6 ids of 4 bytes is 96 bytes into the table. The
        // other rows stay zero.
        std::memcpy(bytes.data() + table.offset + 4 * 6 * 4, row, sizeof row);
        gate = expertTensor(KEEL_TYPE_Q4_K, 256, 256);
        dn = expertTensor(KEEL_TYPE_Q4_K, 256, 256);
        keel_layer_weights layer{};
        layer.ffn_gate_inp = &router;
        layer.ffn_gate_tid2eid = &table;
        layer.ffn_gate_exps = layer.ffn_up_exps = &gate;
        layer.ffn_down_exps = &dn;
        float out[256];
        layer_routed_moe_one(out, &engine, &layer, x.data(), token, 10.0f);
    };
    // Gate and up get separate types and a shared row width, so a case can mismatch the types or
    // break the width. The input blocks and the weights are the same for every case.
    const auto kMid = [=](std::uint32_t gate_type, std::uint32_t up_type, std::uint64_t n_in, const std::int32_t* which,
                          int count) {
        const keel_tensor g = expertTensor(gate_type, n_in, 256), u = expertTensor(up_type, n_in, 256);
        matvec_experts_mid_prequant(mid.data(), model, &g, &u, act.data(), which, w.data(), count, 10.0f);
    };
    // Asks for the bytes of one expert. The sizes it would return are dropped, since each case
    // must die first.
    const auto bytesOf = [](const keel_tensor& t, std::uint64_t expert) {
        std::uint64_t ne0, ne1, row;
        tensor_expert_bytes(&engine, &t, expert, &ne0, &ne1, &row);
    };
    // The counts 0 and 7 lie on either side of the 6 that the other cases use. When Q8_0 and Q4_K
    // are mixed between gate/up and down, the line names the side that holds Q8_0. Rows of 4,100
    // are 16 blocks of 256 and 4 values over. For the hash table, -1 and 10 are the nearest tokens
    // outside rows 0 to 9, and 16 is the first expert id outside the router's range.
    const std::vector<Death> deaths = {
        {"no experts", [=] { kMid(KEEL_TYPE_Q4_K, KEEL_TYPE_Q4_K, 256, ids, 0); }, "unexpected routed expert count"},
        {"seven experts", [=] { kMid(KEEL_TYPE_Q4_K, KEEL_TYPE_Q4_K, 256, ids, 7); }, "unexpected routed expert count"},
        {"an id past the experts in slot 3", [=] { kMid(KEEL_TYPE_Q2_K, KEEL_TYPE_Q2_K, 256, past, 6); },
         "expert id is outside expert tensor"},
        {"an id past the experts of the down tensor",
         [=] {
             // The same ids as in the case before, but checked against the down tensor, which has
             // its own expert count.
             const keel_tensor d = expertTensor(KEEL_TYPE_Q2_K, 256, 256);
             matvec_experts_down_accum_prequant(mid.data(), model, &d, act.data(), past, 6);
         },
         "expert id is outside expert tensor"},
        {"Q4_K gate with Q2_K up", [=] { kMid(KEEL_TYPE_Q4_K, KEEL_TYPE_Q2_K, 256, ids, 6); },
         "expected Q4_K expert tensors"},
        {"Q2_K rows of 4,100", [=] { kMid(KEEL_TYPE_Q2_K, KEEL_TYPE_Q2_K, 4100, ids, 6); },
         "Q2_K expert row is not QK_K aligned"},
        {"Q8_0 gate and up with Q4_K down", [=] { routed(KEEL_TYPE_Q8_0, KEEL_TYPE_Q4_K); },
         "unsupported gate/up expert tensor type"},
        {"Q4_K gate and up with Q8_0 down", [=] { routed(KEEL_TYPE_Q4_K, KEEL_TYPE_Q8_0); },
         "unsupported down expert tensor type"},
        {"2-D Q8_0 gate and up into the Q8_0 mid product",
         [=] {
             // Types and widths fit the Q8_0 product; only the expert dimension is absent.
             const keel_tensor g = tensorOf(KEEL_TYPE_Q8_0, 2, 256, 256);
             matvec_q8_0_experts_mid_prequant(mid.data(), model, &g, &g, q.data(), x.data(), ids, w.data(), 10.0f, 6);
         },
         "expected a 3D expert tensor"},
        {"token -1", [=] { hashed(-1, 0); }, "token id is outside the hash routing table"},
        {"a token equal to the table rows", [=] { hashed(10, 0); }, "token id is outside the hash routing table"},
        {"a table entry of 16", [=] { hashed(4, 16); }, "hash-selected expert is outside router range"},
        {"a Q4_K shared expert",
         [=] {
             // The down tensor is a valid Q8_0 one, so the fault lies in the gate and up pair,
             // which share one tensor.
             static keel_tensor g = tensorOf(KEEL_TYPE_Q4_K, 2, 256, 256), d = tensorOf(KEEL_TYPE_Q8_0, 2, 256, 256);
             keel_layer_weights layer{};
             layer.ffn_gate_shexp = layer.ffn_up_shexp = &g;
             layer.ffn_down_shexp = &d;
             float out[256];
             layer_shared_ffn_one(out, &engine, &layer, x.data());
         },
         "shared expert gate/up tensors do not share a Q8_0 input layout"},
        {"a 3-D HC projection",
         [=] {
             // Only the projection has a third dimension; the two small tensors are 2-D F32.
             const keel_tensor fn = expertTensor(KEEL_TYPE_F16, 1024, 24, 2), small = tensorOf(KEEL_TYPE_F32, 1, 24, 0);
             float out[1024];
             hc_pre_from_state_one(model, &fn, &small, &small, x.data(), out, out, out);
         },
         "expected a 2D F16 tensor"},
        {"expert bytes of a 2-D tensor", [=] { bytesOf(tensorOf(KEEL_TYPE_Q4_K, 2, 256, 256), 0); },
         "expected a 3D expert tensor"},
        {"expert bytes past the experts", [=] { bytesOf(expertTensor(KEEL_TYPE_Q4_K, 256, 256), 16); },
         "expert id is outside expert tensor"},
        {"expert bytes of type code 4", [=] { bytesOf(expertTensor(4, 256, 256), 0); }, "unsupported expert tensor type"},
    };
    for (const Death& d : deaths)
        EXPECT_EXIT(d.body(), testing::ExitedWithCode(1), keel_test::exactly(std::string("keel: ") + d.message + "\n"))
            << d.name;
    // Reached because the faults end only the children, so the parent always gets here after the
    // loop.
    keel_active_variant = saved;
}

}  // namespace cpu_deaths_test

namespace cpu_deaths_test {

TEST(CpuDeaths, AttentionAndDecodeFaultsEndTheProcessWithTheirLines) {
    const keel_test::ScopedPool pool(1);  // the children of the death tests run without workers
    const keel_test::TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_engine* engine = tiny.engine();
    const keel_layer_weights* layer0 = tiny.layer(0);
    const keel_layer_weights* layer2 = tiny.layer(2);
    // Valid tokens run from 0 to V - 1, so V itself is the nearest id outside the embedding table.
    const std::int32_t V = static_cast<std::int32_t>(keel_active_variant.n_vocab);
    // Runs whole decode steps from position 0 on a fresh cache, with token 65 after the first. The
    // null first argument asks for no logits. The cache and scratch are never freed, because the
    // process running this is a child that ends in the fault.
    const auto decode = [engine](std::uint32_t ctx, std::int32_t first_token, int steps) {
        static kv_cache cache;
        static cpu_decode_scratch scratch;
        kv_cache_init(&cache, ctx, 0);
        cpu_decode_scratch_init(&scratch, 512);
        for (int pos = 0; pos < steps; ++pos)
            forward_token_raw_swa_cpu_decode_scratch(nullptr, engine, &engine->weights, &cache,
                                                     pos == 0 ? first_token : 65, pos, nullptr, &scratch, 0.0f, 0.0f);
    };
    // The decode cases reach their fault through the full forward pass. The others call one kernel
    // directly with a single argument or tensor out of line.
    const std::vector<Death> deaths = {
        {"token V", [=] { decode(64, V, 1); }, "token id is outside the embedding table"},
        {"token -1", [=] { decode(64, -1, 1); }, "token id is outside the embedding table"},
        {"a step past the compressed capacity", [=] { decode(4, 65, 16); }, "compressed KV cache capacity exceeded"},
        {"a Pro-like row of 128 heads over a 4,096-wide output",
         [=] {
             // The head count changes only in the child. The output tensor and the layer are
             // copies, so the tiny model's own weights keep their shape.
             keel_active_variant.n_head = 128;
             keel_tensor wide = *layer0->attn_output_a;
             wide.dims[0] = 4096;
             keel_layer_weights layer = *layer0;
             layer.attn_output_a = &wide;
             static std::vector<float> heads(128 * 512), out(4096);
             layer_grouped_out_one(out.data(), engine, &layer, heads.data());
         },
         "grouped Q8_0 tensor has an unexpected layout"},
        {"an ape of two rows on a ratio-4 layer",
         [=] {
             // Copies the tensor and cuts it to two rows, leaving the layer's own untouched.
             const keel_layer_weights* L = layer2;
             keel_tensor ape = *L->attn_compressor_ape;
             ape.dims[1] = 2;
             static std::vector<float> kv(8 * 1024, 0.0f), score(8 * 1024, -1e30f), out(512);
             static std::vector<float> x(256, 1.0f);
             // Positions 0 to 3 fill one window of ratio 4 and need a row each, but the copy has
             // only rows 0 and 1, so the fault comes before the window is complete.
             for (std::uint32_t pos = 0; pos < 4; ++pos)
                 compressor_decode_one(out.data(), engine,
                                       {L->attn_compressor_kv, L->attn_compressor_gate, &ape, L->attn_compressor_norm},
                                       x.data(), kv.data(), score.data(), {512, 4, 2, pos});
         },
         "tensor 2D index is out of bounds"},
        {"an FP4 row of 33 values",
         [] {
             // 33 is one group of 32 and a value over, the smallest such length above a whole
             // group.
             static float row[33] = {};
             dsv4_fp4_act_quantize_row_inplace_cpu(row, 33);
         },
         "DSV4 FP4 activation quantization requires 32-aligned rows"},
        {"a rotary layer past the model",
         [] {
             // Layers count from 0, so n_layer is the first index past the last one. The row
             // itself is a valid 128 values.
             static float row[128] = {};
             rope_tail_layer_inplace(row, 1, 128, 64, 0, keel_active_variant.n_layer, false);
         },
         "DeepSeek4 layer index is outside the loaded model layout"},
    };
    for (const Death& d : deaths)
        EXPECT_EXIT(d.body(), testing::ExitedWithCode(1), keel_test::exactly(std::string("keel: ") + d.message + "\n"))
            << d.name;
}

}  // namespace cpu_deaths_test
