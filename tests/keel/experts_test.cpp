// The routed-expert products on hand-built expert tensors of every type
// pairing: the one-token mid and accumulation products and the batched
// products against plain loops over keel's row dots (bit for bit, at every
// shape, pool size and instruction-set form), against a double-precision
// reference on ggml's dequantized weights, and their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cpu_test_support.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_experts_batch.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_swiglu.h"
#include "keel/keel_variant.h"
#include "keel/keel_variant_testing.h"

namespace experts_test {

using fixtures::GgmlType;
using keel_test::bitsOf;
using keel_test::MappedTensors;
using keel_test::ScopedPool;
using keel_test::seeded;

using u64 = std::uint64_t;

// Third dimension of every gate, up and down tensor built here, so expert ids run from 0 to 8.
// batchOf takes its ids modulo this and expert_batch_group is given it as the expert count.
constexpr u64 kExperts = 9;
constexpr float kClamp = 10.0f;

// The gate and up tensors are n_in wide with `rows` rows, and the down tensor is `rows` wide with
// n_out rows. Both n_in and rows must therefore be whole blocks of the types that read them: 32
// values for Q8_0, 256 for the others. The 320 rows of the first pairing make ten Q8_0 blocks but
// would not divide into blocks of 256.
struct Combo {
    GgmlType gate, up, down;
    u64 n_in, rows, n_out;
};

// Gate/up and down pairings, widths and output rows; rows of 256 run the
// mid product inline for one slot and on the pool for six.
const std::vector<Combo> kCombos = {
    {GgmlType::Q8_0, GgmlType::Q8_0, GgmlType::Q8_0, 96, 320, 7},
    {GgmlType::Q8_0, GgmlType::Q8_0, GgmlType::Q8_0, 1024, 256, 600},
    {GgmlType::Q8_K, GgmlType::Q8_K, GgmlType::Q8_K, 512, 256, 600},
    {GgmlType::Q2_K, GgmlType::Q2_K, GgmlType::Q2_K, 256, 512, 7},
    {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q5_K, 512, 256, 600},
    {GgmlType::Q5_K, GgmlType::Q6_K, GgmlType::Q6_K, 512, 256, 600},
    {GgmlType::Q6_K, GgmlType::Q5_K, GgmlType::Q4_K, 256, 256, 7},
    {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::Q2_K, 1024, 256, 600},
    {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, 256, 256, 7},
    // Rows wide enough that the batch takes an expert's pairs in spans: 44
    // blocks a gate/up activation (spans of 32 pairs), 8 a down one (160).
    {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K, 11264, 256, 7},
    {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K, 256, 2048, 7},
};

// The writer and the lookup in comboTensors both build their keys here, so the two cannot drift
// apart: pairing 3's gate is "c3.gate" in both.
std::string nameOf(std::size_t c, const char* part) { return "c" + std::to_string(c) + "." + part; }

// Writes the tensors of all pairings into one model on the first call and returns that same model
// afterwards. Seeds are spaced by ten, so no two tensors share one: pairing 4 uses 41, 42 and 43.
const MappedTensors& tensors() {
    static const MappedTensors* mapped = [] {
        fixtures::GgufWriter w;
        for (std::size_t c = 0; c < kCombos.size(); ++c) {
            const Combo& k = kCombos[c];
            // Weights shrink with the square root of the row width, 1/32 for 1024 inputs, so a row
            // dot keeps about the same size at any width and the gates of the wide pairings do not
            // all end up at the clamp.
            const float s = 1.0f / std::sqrt(static_cast<float>(k.n_in));
            w.addTensorSeeded(nameOf(c, "gate"), {k.n_in, k.rows, kExperts}, k.gate, 10 * c + 1, s);
            w.addTensorSeeded(nameOf(c, "up"), {k.n_in, k.rows, kExperts}, k.up, 10 * c + 2, s);
            w.addTensorSeeded(nameOf(c, "down"), {k.rows, k.n_out, kExperts}, k.down, 10 * c + 3,
                              1.0f / std::sqrt(static_cast<float>(k.rows)));
        }
        // Left allocated for the whole run, because the tests keep raw tensor pointers and row
        // addresses into this mapping.
        return new MappedTensors(w);
    }();
    return *mapped;
}

// Borrowed pointers into the model that tensors() holds; nothing here owns or frees them.
struct ComboTensors {
    const keel_tensor* gate;
    const keel_tensor* up;
    const keel_tensor* down;
};

// Takes an index into kCombos, which is also the number in the tensor names.
ComboTensors comboTensors(std::size_t c) {
    return {tensors().tensor(nameOf(c, "gate")), tensors().tensor(nameOf(c, "up")),
            tensors().tensor(nameOf(c, "down"))};
}

// A token's input in the form its gate type takes.
struct Input {
    // q and d belong together, one byte a value and one scale for each 32 values, and serve Q8_0
    // alone. The other types use k. The form not in use stays empty, which runAccum relies on when
    // it joins slices without looking at their type.
    std::vector<std::int8_t> q;
    std::vector<float> d;
    std::vector<block_q8_K> k;
};

// Q8_0 is the one type with the split form; Q8_K and the types of fewer bits all take block_q8_K.
// n must be a multiple of the block size, since the divisions drop a remainder: 1024 values give
// 1024 bytes and 32 scales, or 4 blocks.
Input quantizedInput(std::uint32_t type, const float* x, u64 n) {
    Input in;
    if (type == KEEL_TYPE_Q8_0) {
        in.q.resize(n);
        in.d.resize(n / 32);
        keel_quantize_row_q8_0(x, in.q.data(), in.d.data(), n);
    } else {
        in.k.resize(n / 256);
        keel_quantize_row_q8_K(x, in.k.data(), static_cast<std::int64_t>(n));
    }
    return in;
}

// keel's row dot of one weight row against an input.
float rowDot(std::uint32_t type, const std::uint8_t* w, const Input& in, u64 n) {
    const int ni = static_cast<int>(n);
    // Some of the row dots hand their result back through this pointer instead of returning it.
    float v = 0.0f;
    switch (type) {
        case KEEL_TYPE_Q8_0:
            return dot_q8_0_row(reinterpret_cast<const block_q8_0*>(w), in.q.data(), in.d.data(), n, n / 32);
        case KEEL_TYPE_Q8_K: return keel_vec_dot_q8_K_q8_K(ni, w, in.k.data());
        case KEEL_TYPE_IQ2_XXS: return keel_vec_dot_iq2_xxs_q8_K(ni, w, in.k.data());
        case KEEL_TYPE_Q2_K: keel_vec_dot_q2_K_q8_K(ni, &v, w, in.k.data()); return v;
        case KEEL_TYPE_Q4_K: return keel_vec_dot_q4_K_q8_K(ni, &v, w, in.k.data());
        // Reached by Q5_K and Q6_K, whose shared dot needs the type to tell them apart. A new
        // pairing of another type would land here too and needs its own case first.
        default: keel_vec_dot_q5_q6_K_q8_K(type, ni, &v, w, in.k.data()); return v;
    }
}

// Experts lie one after another, each with dims[1] rows of equal byte size. Row 5 of expert 2 in a
// tensor of 256 rows is row 2 * 256 + 5 = 517 from the tensor's start. Row 0 gives the start of an
// expert's whole matrix.
const std::uint8_t* rowOf(const keel_tensor* t, u64 expert, u64 r) {
    const u64 bytes = keel_row_bytes(t->type, t->dims[0]);
    return tensors().model()->base + t->offset + (expert * t->dims[1] + r) * bytes;
}

// The mid value as written out: gate cut from above, up on both sides, then
// ((u h) w) / (1 + e) with h, e the halves of silu.
float midValue(float g, float u, float clamp, float w) {
    // A clamp of 1e-6 or less means no clamp. With a clamp of 10, a gate of 12 becomes 10 and an
    // up value of -15 becomes -10, while a gate of -15 stays as it is.
    if (clamp > 1e-6f) {
        g = std::fmin(g, clamp);
        u = std::fmin(std::fmax(u, -clamp), clamp);
    }
    // The exponent is minus the gate's magnitude, so e lies between 0 and 1 and cannot overflow.
    // For a negative gate, g e^g / (1 + e^g) is the same silu as g / (1 + e^-g). The grouping of
    // the product below is part of the expected bits, since another order of multiplication may
    // round differently.
    const float e = keel_exp_nonpositive(g >= 0.0f ? -g : g);
    const float h = g >= 0.0f ? g : g * e;
    return ((u * h) * w) / (1.0f + e);
}

// Slot after slot, so row r of slot s lands at s * rows + r, the layout the mid products are
// compared in. An id that occurs twice is computed twice, each time with its own weight.
std::vector<float> referenceMid(const ComboTensors& t, const Input& in, const std::vector<std::int32_t>& ids,
                                const std::vector<float>& w) {
    const u64 rows = t.gate->dims[1], n = t.gate->dims[0];
    std::vector<float> mid;
    for (std::size_t s = 0; s < ids.size(); ++s)
        for (u64 r = 0; r < rows; ++r)
            mid.push_back(midValue(rowDot(t.gate->type, rowOf(t.gate, ids[s], r), in, n),
                                   rowDot(t.up->type, rowOf(t.up, ids[s], r), in, n), kClamp, w[s]));
    return mid;
}

// Each slot's slice of the mid rows quantized for the down type.
std::vector<Input> quantizedSlices(std::uint32_t down_type, const std::vector<float>& mid, u64 rows) {
    std::vector<Input> slices;
    // The slot count follows from the size: 1536 mid values in rows of 256 are six slots.
    for (u64 s = 0; s < mid.size() / rows; ++s)
        slices.push_back(quantizedInput(down_type, mid.data() + s * rows, rows));
    return slices;
}

// For each output row the slots are added from 0 in slot order. Float addition is not associative,
// so a product that summed them in another order could miss these bits even with the same terms.
std::vector<float> referenceAccum(const ComboTensors& t, const std::vector<Input>& slices,
                                  const std::vector<std::int32_t>& ids) {
    std::vector<float> out(t.down->dims[1]);
    for (u64 r = 0; r < out.size(); ++r) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < ids.size(); ++s)
            sum += rowDot(t.down->type, rowOf(t.down, ids[s], r), slices[s], t.down->dims[0]);
        out[r] = sum;
    }
    return out;
}

// The gate type alone picks the entry point, so the up type has to be one the same entry point
// accepts, as in the Q5_K and Q6_K pairings. mid needs room for ids.size() times the gate's rows.
void runMid(float* mid, const ComboTensors& t, const Input& in, const std::vector<std::int32_t>& ids,
            const std::vector<float>& w, float clamp) {
    const keel_model* m = tensors().model();
    const int count = static_cast<int>(ids.size());
    // The Q8_0 call takes the clamp before the count and the other two take the count first.
    // Swapping them would still compile, because int and float convert to each other silently.
    if (t.gate->type == KEEL_TYPE_Q8_0)
        matvec_q8_0_experts_mid_prequant(mid, m, t.gate, t.up, in.q.data(), in.d.data(), ids.data(), w.data(), clamp,
                                         count);
    else if (t.gate->type == KEEL_TYPE_Q8_K)
        matvec_q8_k_experts_mid_prequant(mid, m, t.gate, t.up, in.k.data(), ids.data(), w.data(), count, clamp);
    else
        matvec_experts_mid_prequant(mid, m, t.gate, t.up, in.k.data(), ids.data(), w.data(), count, clamp);
}

// The slices laid out slot after slot, as the accumulation reads them.
void runAccum(float* out, const ComboTensors& t, const std::vector<Input>& slices,
              const std::vector<std::int32_t>& ids) {
    const keel_model* m = tensors().model();
    const int count = static_cast<int>(ids.size());
    // Joins whichever form the slices use; inserting an empty range changes nothing, so the type
    // is not needed until the call. Slot s then starts at s * rows in q, at s * rows / 32 in d and
    // at s * rows / 256 in k.
    Input all;
    for (const Input& s : slices) {
        all.q.insert(all.q.end(), s.q.begin(), s.q.end());
        all.d.insert(all.d.end(), s.d.begin(), s.d.end());
        all.k.insert(all.k.end(), s.k.begin(), s.k.end());
    }
    if (t.down->type == KEEL_TYPE_Q8_0)
        matvec_q8_0_experts_accum_prequant(out, m, t.down, all.q.data(), all.d.data(), ids.data(), count);
    else if (t.down->type == KEEL_TYPE_Q8_K)
        matvec_q8_k_experts_accum_prequant(out, m, t.down, all.k.data(), ids.data(), count);
    else
        matvec_experts_down_accum_prequant(out, m, t.down, all.k.data(), ids.data(), count);
}

// Compares bit patterns, so 0 and -0 differ and a NaN left over from a caller's fill does not
// match a number. The assertions leave this helper at the first mismatch, but the calling test
// goes on.
void expectBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

// Products read the process-wide variant, so each test of this fixture runs with the flash row in
// place and puts the previous one back when it ends.
class Experts : public testing::Test {
protected:
    void SetUp() override {
        keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];  // six experts per token
        iq2xxs_signed_grid_init();                                    // the plain loops run before any pool starts
    }
    void TearDown() override { keel_active_variant = saved_; }

private:
    keel_test::ScopedKeelHome home_;
    // Copied while the fixture is constructed, before SetUp overwrites the global; copying it
    // later would save the flash row itself.
    keel_model_variant saved_ = keel_active_variant;
};

// Expected values depend on neither pool nor instruction set, so they are computed once for each
// pairing and selection and then reused for all runs.
TEST_F(Experts, OneTokenProductsEqualThePlainLoopsAtEveryShapeAndPool) {
    // A single slot, six distinct experts out of order, and a selection that names expert 2 twice.
    // The repeat must contribute once for each slot with that slot's weight, not be merged or
    // dropped.
    const std::vector<std::vector<std::int32_t>> selections = {{4}, {8, 0, 3, 5, 1, 2}, {2, 2, 7}};
    struct Case {
        std::size_t combo;
        std::vector<std::int32_t> ids;
        std::vector<float> w;
        Input in;
        std::vector<float> mid, out;
        std::vector<Input> slices;
    };
    std::vector<Case> cases;
    for (std::size_t c = 0; c < kCombos.size(); ++c)
        for (const auto& ids : selections) {
            const ComboTensors t = comboTensors(c);
            // Slot weights are seeded from the pairing and the slot count, so the three selections
            // carry different weights, while the input below depends on the pairing alone.
            Case k{c, ids, seeded(c + ids.size(), ids.size(), 1.5f), {}, {}, {}, {}};
            const std::vector<float> x = seeded(40 + c, t.gate->dims[0], 2.0f);
            k.in = quantizedInput(t.gate->type, x.data(), x.size());
            k.mid = referenceMid(t, k.in, k.ids, k.w);
            k.slices = quantizedSlices(t.down->type, k.mid, t.gate->dims[1]);
            k.out = referenceAccum(t, k.slices, k.ids);
            cases.push_back(std::move(k));
        }
    for (std::int32_t threads : {1, 3, 7, 16}) {
        ScopedPool pool(threads);
        const auto run = [&](keel_cpu_isa) {
            for (const Case& k : cases) {
                SCOPED_TRACE(testing::Message()
                             << "combo " << k.combo << ", " << k.ids.size() << " slots on " << threads);
                const ComboTensors t = comboTensors(k.combo);
                // Filled with NaN so that an element no worker wrote fails the comparison instead
                // of passing by chance on a zero.
                std::vector<float> mid(k.mid.size(), NAN), out(k.out.size(), NAN);
                runMid(mid.data(), t, k.in, k.ids, k.w, kClamp);
                expectBits(mid, k.mid, "mid");
                // Reads the reference slices rather than the mid values just computed, so an error
                // in the mid product does not show up again as an accumulation failure.
                runAccum(out.data(), t, k.slices, k.ids);
                expectBits(out, k.out, "accumulation");
            }
        };
        // The instruction-set forms are walked on the pool of seven only; the other pool sizes run
        // the form currently selected.
        if (threads == 7)
            keel_test::forEachForm(run);
        else
            run(keel_cpu_isa_current());
    }
}

// Accumulations called from inside a pool job, several at once (each runs
// inline; at most one holds the slot partials, the others add row by row).
TEST_F(Experts, AccumulationsInsideAPoolJobEqualThePlainLoops) {
    // Context for the pool job. run gets a half-open range of output indices and writes only those
    // entries of outs; the tensors, slices and ids are shared by the concurrent calls and merely
    // read.
    struct Nested {
        ComboTensors t;
        std::vector<Input> slices;
        std::vector<std::int32_t> ids;
        std::vector<std::vector<float>> outs;
        static void run(void* ctx, u64 first, u64 end) {
            auto* n = static_cast<Nested*>(ctx);
            for (u64 i = first; i < end; ++i) runAccum(n->outs[i].data(), n->t, n->slices, n->ids);
        }
    };
    ScopedPool pool(4);
    // These pairings have Q5_K and Q2_K down tensors, both with 600 output rows of 256 values.
    for (std::size_t c : {4, 7}) {
        SCOPED_TRACE(c);
        Nested n{comboTensors(c), {}, {8, 0, 3, 5, 1, 2}, {}};
        const u64 rows = n.t.down->dims[0];
        // The accumulation needs nothing but mid rows, so seeded values stand in for a mid
        // product: six slots of 256 values, 1536 in all.
        n.slices = quantizedSlices(n.t.down->type, seeded(90 + c, n.ids.size() * rows, 1.0f), rows);
        const std::vector<float> want = referenceAccum(n.t, n.slices, n.ids);
        n.outs.assign(8, std::vector<float>(want.size(), NAN));
        // Eight outputs on a pool of four threads, so several accumulations can be under way at
        // the same time, each into its own vector.
        keel_parallel_for_pieces(n.outs.size(), Nested::run, &n, 1, 1);
        for (const std::vector<float>& out : n.outs) expectBits(out, want, "nested accumulation");
        std::vector<float> after(want.size(), NAN);
        // One more call from outside the job, since anything a nested call kept hold of could
        // change or block a later accumulation.
        runAccum(after.data(), n.t, n.slices, n.ids);
        expectBits(after, want, "accumulation after the nested ones");
    }
}

// With one slot there is nothing to add up, so the routed path has to agree with the ordinary
// matrix product on that expert's down matrix. The three pairings have Q8_0, Q2_K and Q6_K down
// tensors, one for each worker called below.
TEST_F(Experts, OneSlotsAccumulationIsThePlainDownProductOfItsExpert) {
    for (std::size_t c : {1, 3, 5}) {
        const ComboTensors t = comboTensors(c);
        const u64 rows = t.down->dims[0], n_out = t.down->dims[1];
        const std::vector<float> mid = seeded(77 + c, rows, 1.0f);
        const std::vector<Input> slices = quantizedSlices(t.down->type, mid, rows);
        const std::vector<std::int32_t> ids = {6};
        std::vector<float> got(n_out, NAN), want(n_out, NAN);
        runAccum(got.data(), t, slices, ids);
        const std::uint8_t* expert = rowOf(t.down, 6, 0);
        if (t.down->type == KEEL_TYPE_Q8_0) {
            matvec_q8_0_task task{want.data(), expert, slices[0].q.data(), slices[0].d.data(), rows, 0, rows / 32};
            matvec_q8_0_worker(&task, 0, n_out);
        } else {
            // Q2_K has a worker of its own, while the Q6_K pairing goes through the worker shared
            // with Q5_K, which takes the type from the task. The worker is called directly over
            // all output rows, without the pool.
            matvec_kquant_task task{want.data(), expert, slices[0].k.data(), rows, keel_row_bytes(t.down->type, rows),
                                    t.down->type};
            (t.down->type == KEEL_TYPE_Q2_K ? matvec_q2_k_worker : matvec_q5_q6_k_worker)(&task, 0, n_out);
        }
        expectBits(got, want, "one slot");
    }
}

// The token's routed output in double precision on ggml's decoded weights and the float input.
std::vector<double> doubleExperts(const ComboTensors& t, const std::vector<float>& x,
                                  const std::vector<std::int32_t>& ids, const std::vector<float>& w) {
    const u64 n = t.gate->dims[0], rows = t.gate->dims[1], n_out = t.down->dims[1];
    // Decodes a whole row with ggml, independently of keel's row dots, so a mistake that the dots
    // and the products have in common would still show against this reference.
    const auto decode = [](const keel_tensor* tensor, u64 e, u64 r) {
        return keel_test::ggmlToFloat(tensor->type, rowOf(tensor, e, r), static_cast<std::int64_t>(tensor->dims[0]));
    };
    std::vector<double> out(n_out, 0.0);
    for (std::size_t s = 0; s < ids.size(); ++s) {
        std::vector<double> mid(rows);
        for (u64 r = 0; r < rows; ++r) {
            const std::vector<float> g = decode(t.gate, ids[s], r), u = decode(t.up, ids[s], r);
            double gs = 0, us = 0;
            for (u64 i = 0; i < n; ++i) gs += static_cast<double>(g[i]) * x[i], us += static_cast<double>(u[i]) * x[i];
            // The same cuts as in the float path, the gate from above only and the up value on
            // both sides; without them large values would differ for reasons other than rounding.
            gs = std::min(gs, double{kClamp});
            us = std::clamp(us, -double{kClamp}, double{kClamp});
            // Silu in its direct form, without midValue's split by the gate's sign, which makes it
            // a separate check of that formula.
            mid[r] = w[s] * us * gs / (1.0 + std::exp(-gs));
        }
        for (u64 r = 0; r < n_out; ++r) {
            const std::vector<float> d = decode(t.down, ids[s], r);
            for (u64 i = 0; i < rows; ++i) out[r] += d[i] * mid[i];
        }
    }
    return out;
}

TEST_F(Experts, Iq2xxsWithQ2KDownAndMixedQ5KQ6KMatchTheDoubleReference) {
    // 8-bit activations of the input and of each SwiGLU row: within 3 % of
    // the largest output value.
    for (std::size_t c : {5, 6, 7}) {
        SCOPED_TRACE(c);
        const ComboTensors t = comboTensors(c);
        const std::vector<float> x = seeded(300 + c, t.gate->dims[0], 2.0f);
        const std::vector<std::int32_t> ids = {3, 8, 0, 1, 5, 2};
        const std::vector<float> w = {0.4f, 0.3f, 0.3f, 0.2f, 0.2f, 0.1f};
        const Input in = quantizedInput(t.gate->type, x.data(), x.size());
        std::vector<float> mid(ids.size() * t.gate->dims[1]), out(t.down->dims[1]);
        runMid(mid.data(), t, in, ids, w, kClamp);
        // The slices come from keel's own mid values here, so the error measured below includes
        // both quantization steps, as it would for a real token.
        runAccum(out.data(), t, quantizedSlices(t.down->type, mid, t.gate->dims[1]), ids);
        const std::vector<double> want = doubleExperts(t, x, ids, w);
        // The worst error is held against the largest output, not against each row's own value: a
        // row whose terms nearly cancel may have a large relative error while being fine in
        // absolute terms. With a largest output of 2, every row must be within 0.06.
        double scale = 0, worst = 0;
        for (std::size_t r = 0; r < out.size(); ++r) {
            scale = std::max(scale, std::fabs(want[r]));
            worst = std::max(worst, std::fabs(out[r] - want[r]));
        }
        EXPECT_LT(worst, 0.03 * scale) << "largest " << scale;
    }
}

// Most expectations run the same function on the already clamped input, so exact equality holds
// without a tolerance. The unclamped ones are exact as well: e^-1000 is 0 in float, which leaves
// 1000 * 3 / 1 = 3000.
TEST(Swiglu, ClampAndEdgeValues) {
    const keel_test::ScopedKeelHome home;
    const float nan = NAN;
    struct Case {
        float got, want;
        const char* what;
    };
    // Sends a single value through the batch worker over the range 0 to 1, so the shared form is
    // tested at the entry point that batches use.
    const auto shared = [](float g, float u, float clamp) {
        float out;
        swiglu_batch_ctx ctx{&out, &g, &u, 1, clamp};
        swiglu_batch_worker(&ctx, 0, 1);
        return out;
    };
    // -15 lies below -10 yet must not be cut, because the clamp bounds the gate from above only.
    // Built from keel's own exponential so that it can be compared exactly.
    const float silu15 = -15.0f * keel_exp_nonpositive(-15.0f) / (1.0f + keel_exp_nonpositive(-15.0f));
    const Case cases[] = {
        {keel_swiglu_routed(12.0f, 2.0f, 10.0f, 1.0f), keel_swiglu_routed(10.0f, 2.0f, 10.0f, 1.0f), "gate 12 to 10"},
        {keel_swiglu_routed(1.0f, -15.0f, 10.0f, 1.0f), keel_swiglu_routed(1.0f, -10.0f, 10.0f, 1.0f), "up -15 to -10"},
        {keel_swiglu_routed(-15.0f, 1.0f, 10.0f, 1.0f), silu15, "gate -15 kept"},
        {shared(12.0f, 2.0f, 10.0f), shared(10.0f, 2.0f, 10.0f), "shared gate 12"},
        {shared(-15.0f, 1.0f, 10.0f), silu15, "shared gate -15 kept"},
        {shared(nan, 1.0f, 10.0f), shared(10.0f, 1.0f, 10.0f), "NaN gate to the clamp"},
        {shared(1.0f, nan, 10.0f), shared(1.0f, 10.0f, 10.0f), "NaN up to the clamp"},
        {shared(1000.0f, 3.0f, 0.0f), 3000.0f, "no clamp: gate x up"},
        {shared(1000.0f, 3.0f, 1e-6f), 3000.0f, "clamp 1e-6 is off"},
        {keel_swiglu_routed(1000.0f, 3.0f, 0.0f, 0.5f), 1500.0f, "routed, no clamp"},
        {shared(0.0f, 5.0f, 10.0f), 0.0f, "gate 0"},
        {keel_swiglu_routed(0.0f, -7.0f, 10.0f, 3.0f), 0.0f, "routed gate 0"},
    };
    // Float equality rather than bits: with a gate of 0 and an up value of -7 the product may be
    // -0, which still equals the expected 0.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(shared(10.0f, 1.0f, 10.0f), 10.0f / (1.0f + keel_exp_nonpositive(-10.0f)));
    // Far below zero the exponential vanishes, and the result must fade to about 0 rather than
    // turn into a NaN or an infinity. The clamp of 10 in the routed call leaves such a gate alone.
    for (float v : {shared(-1000.0f, 5.0f, 0.0f), keel_swiglu_routed(-1000.0f, 5.0f, 10.0f, 1.0f)}) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_LT(std::fabs(v), 1e-30f);
    }
}

// SwiGLU's exponential against the double-precision one: within 2 units in
// the last place over the normal range, within one step of the smallest
// subnormal below it, exactly 1 at 0 and 0 where e^x rounds to 0.
TEST(Swiglu, ExponentialMatchesTheDoubleOne) {
    double worst = 0;
    // Moves one float up and then a further 1.7e-4, which visits roughly 600 thousand points
    // between -104 and 0. The nextafter keeps the steps from being an even grid.
    for (float x = -104.0f; x <= 0.0f; x = std::nextafter(x, 1.0f) + 1.7e-4f) {
        const double want = std::exp(double{x});
        const double got = keel_exp_nonpositive(x);
        // 2^-126 is the smallest normal float, reached near x = -87.3. Above it the error is taken
        // relative to the value; below it floats are evenly spaced 2^-149 apart, so an absolute
        // limit is used instead.
        if (want >= 0x1p-126) {
            worst = std::max(worst, std::fabs(got - want) / (want * 0x1p-23));
        } else {
            ASSERT_LE(std::fabs(got - want), 0x1p-149) << x;
        }
    }
    EXPECT_LE(worst, 2.0);
    // Shows that the loop measured something: worst would still be 0 if no point had reached the
    // normal branch.
    EXPECT_GT(worst, 0.0);
    EXPECT_EQ(keel_exp_nonpositive(0.0f), 1.0f);
    EXPECT_EQ(keel_exp_nonpositive(-0.0f), 1.0f);
    // e^-104 is about 2^-150.04, just under half the smallest subnormal, so it rounds to 0.
    EXPECT_EQ(keel_exp_nonpositive(-104.0f), 0.0f);
    EXPECT_EQ(keel_exp_nonpositive(-1e30f), 0.0f);
    EXPECT_EQ(keel_exp_nonpositive(-INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(keel_exp_nonpositive(NAN)));
}

// The vector forms give the plain form's bits, value by value, for every
// length about the vector widths, clamped and not, over gates that reach
// the subnormal exponentials, NaN gates and up values included.
TEST(Swiglu, RowFormsEqualThePlainFormUnderEveryInstructionSet) {
    constexpr float kAfter = 12345.0f;
    // Bits must agree, so 0 and -0 are told apart, but two NaNs match whatever their payload. That
    // exception matters when the clamp is off; with a clamp, NaN inputs become numbers.
    const auto sameValue = [](float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); };
    std::vector<float> g = seeded(7, 77, 120.0f), u = seeded(8, 77, 20.0f), w = seeded(9, 77, 1.0f);
    // Each special value is seen only by lengths that reach its index: the NaN gate at 5 by all
    // but length 1, the NaN up value at 20 by 33 and 77, and the two zeros by 77 alone. Shortening
    // the longest run would drop the zeros.
    g[5] = NAN;
    u[20] = NAN;
    g[40] = 0.0f;
    g[41] = -0.0f;
    const keel_test::ScopedKeelHome home;
    keel_test::forEachForm([&](keel_cpu_isa) {
        for (float clamp : {10.0f, 0.0f})
            for (int n : {1, 7, 8, 15, 16, 17, 33, 77}) {
                SCOPED_TRACE(testing::Message() << "clamp " << clamp << ", " << n << " values");
                // One extra element past the end holds kAfter, so a vector form that stores a full
                // register over a shorter tail is caught.
                std::vector<float> shared(n + 1, kAfter), routed(n + 1, kAfter);
                keel_swiglu_rows(g.data(), u.data(), n, clamp, shared.data());
                keel_swiglu_routed_rows(g.data(), u.data(), w.data(), n, clamp, routed.data());
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(sameValue(shared[i], keel_swiglu(g[i], u[i], clamp))) << i;
                    ASSERT_TRUE(sameValue(routed[i], keel_swiglu_routed(g[i], u[i], clamp, w[i]))) << i;
                }
                EXPECT_EQ(shared[n], kAfter);
                EXPECT_EQ(routed[n], kAfter);
            }
    });
}

// Batches: each token picks `used` distinct experts of the nine.
struct Batch {
    // ids and weights hold tokens * used entries, with slot k of token t at t * used + k; x holds
    // one row of n_in floats for each token.
    std::uint32_t tokens, used;
    std::vector<std::int32_t> ids;
    std::vector<float> weights, x;
};

Batch batchOf(std::uint32_t tokens, std::uint32_t used, u64 n_in, std::uint64_t seed) {
    Batch b{tokens, used, {}, seeded(seed, std::size_t{tokens} * used, 1.0f), seeded(seed + 1, tokens * n_in, 2.0f)};
    for (std::uint32_t t = 0; t < tokens; ++t)
        for (std::uint32_t k = 0; k < used; ++k)
            b.ids.push_back(static_cast<std::int32_t>((t * 4 + k * 2 + seed) % kExperts));
    return b;
}

// Extra columns between the rows of a batch's output. With 7 outputs the stride is 10, so token 2
// writes elements 20 to 26, and 27 to 29 must still hold kSentinel.
constexpr u64 kTail = 3;
constexpr float kSentinel = 12345.0f;

// Token t's row: its pairs' down products added from 0 in slot order.
std::vector<float> referenceBatch(const ComboTensors& t, const Batch& b) {
    const u64 n_in = t.gate->dims[0], rows = t.gate->dims[1], n_out = t.down->dims[1];
    // The tails carry the sentinel in the expected values as well, so comparing the whole vector
    // also checks that the batch stayed within its rows.
    std::vector<float> out(b.tokens * (n_out + kTail), kSentinel);
    for (std::uint32_t tok = 0; tok < b.tokens; ++tok) {
        const Input in = quantizedInput(t.gate->type, b.x.data() + tok * n_in, n_in);
        std::vector<std::uint32_t> pairs;
        // Pair numbers index ids and weights directly: token 2 with six slots has pairs 12 to 17.
        for (std::uint32_t k = 0; k < b.used; ++k) pairs.push_back(tok * b.used + k);
        std::vector<Input> slices;
        for (std::uint32_t p : pairs) {
            std::vector<float> mid;
            for (u64 r = 0; r < rows; ++r)
                mid.push_back(midValue(rowDot(t.gate->type, rowOf(t.gate, b.ids[p], r), in, n_in),
                                       rowDot(t.up->type, rowOf(t.up, b.ids[p], r), in, n_in), kClamp, b.weights[p]));
            slices.push_back(quantizedInput(t.down->type, mid.data(), rows));
        }
        for (u64 r = 0; r < n_out; ++r) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < pairs.size(); ++i)
                sum += rowDot(t.down->type, rowOf(t.down, b.ids[pairs[i]], r), slices[i], rows);
            out[tok * (n_out + kTail) + r] = sum;
        }
    }
    return out;
}

std::vector<float> runBatch(const ComboTensors& t, const Batch& b) {
    const u64 n_out = t.down->dims[1];
    std::vector<float> out(b.tokens * (n_out + kTail), kSentinel);
    // Regroups the pairs by expert, while the expected rows are summed by token in slot order. The
    // bit comparison therefore also checks that working expert by expert does not change the order
    // of each token's sum.
    const expert_batch_routing routing = expert_batch_group(b.ids.data(), b.weights.data(), b.tokens, b.used, kExperts);
    routed_experts_batch(out.data(), n_out + kTail, tensors().model(), t.gate, t.up, t.down, b.x.data(), b.tokens,
                         routing, kClamp);
    return out;
}

// The pairings every batch worker covers.
constexpr std::size_t kBatchCombos[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// From one token, where an expert has at most one pair, to sixty, where 360 pairs over nine
// experts come to about forty each. Expected rows are computed once and reused for every pool size
// and form.
TEST_F(Experts, BatchProductsEqualThePlainLoopsAtEveryPool) {
    struct Case {
        std::size_t combo;
        Batch batch;
        std::vector<float> want;
    };
    std::vector<Case> cases;
    for (std::size_t c : kBatchCombos)
        for (std::uint32_t tokens : {1u, 5u, 33u, 60u}) {
            const ComboTensors t = comboTensors(c);
            Batch b = batchOf(tokens, 6, t.gate->dims[0], 50 + c + tokens);
            std::vector<float> want = referenceBatch(t, b);
            cases.push_back({c, std::move(b), std::move(want)});
        }
    for (std::int32_t threads : {1, 3, 7, 16}) {
        ScopedPool pool(threads);
        const auto run = [&](keel_cpu_isa) {
            for (const Case& k : cases) {
                SCOPED_TRACE(testing::Message()
                             << "combo " << k.combo << ", " << k.batch.tokens << " tokens on " << threads);
                expectBits(runBatch(comboTensors(k.combo), k.batch), k.want, "batch");
            }
        };
        if (threads == 7)
            keel_test::forEachForm(run);
        else
            run(keel_cpu_isa_current());
    }
}

TEST_F(Experts, BatchPairsPastOneSpanEqualThePlainLoops) {
    // Every token on experts 2 and 5, so each expert has every token: 40
    // tokens cross a gate/up span of 32 pairs, 170 a down span of 160.
    for (const auto& [combo, tokens] : {std::pair<std::size_t, std::uint32_t>{9, 40}, {10, 170}}) {
        const ComboTensors t = comboTensors(combo);
        Batch b = batchOf(tokens, 2, t.gate->dims[0], 7);
        // With two slots a token, even pairs are slot 0 and odd ones slot 1, so each of the two
        // experts gets one pair from every token. Its 40 pairs split into 32 and 8, its 170 into
        // 160 and 10, which exercises a full span and a partial one.
        for (std::uint32_t p = 0; p < b.ids.size(); ++p) b.ids[p] = p % 2 == 0 ? 2 : 5;
        const std::vector<float> want = referenceBatch(t, b);
        for (std::int32_t threads : {1, 3, 16}) {
            SCOPED_TRACE(testing::Message() << "combo " << combo << " on " << threads);
            ScopedPool pool(threads);
            expectBits(runBatch(t, b), want, "batch");
        }
    }
}

// Ties the two paths to each other directly: a token must get the same output whether it is run
// alone or as a batch of one.
TEST_F(Experts, BatchOfOneTokenEqualsTheOneTokenProductsBitForBit) {
    for (std::size_t c : kBatchCombos) {
        SCOPED_TRACE(c);
        const ComboTensors t = comboTensors(c);
        const Batch b = batchOf(1, 6, t.gate->dims[0], 3);
        const std::vector<float> batch = runBatch(t, b);
        const Input in = quantizedInput(t.gate->type, b.x.data(), b.x.size());
        std::vector<float> mid(6 * t.gate->dims[1]), one(t.down->dims[1]);
        runMid(mid.data(), t, in, b.ids, b.weights, kClamp);
        runAccum(one.data(), t, quantizedSlices(t.down->type, mid, t.gate->dims[1]), b.ids);
        // Compared element by element over n_out only, as the batch vector is longer by its
        // sentinel tail.
        for (std::size_t r = 0; r < one.size(); ++r) ASSERT_EQ(bitsOf(batch[r]), bitsOf(one[r])) << r;
    }
}

TEST_F(Experts, BatchGroupingAndItsEdges) {
    const ComboTensors t = comboTensors(2);
    const u64 n_out = t.down->dims[1];
    // Every token on the same six experts: six active, each with all tokens.
    Batch same = batchOf(4, 6, t.gate->dims[0], 0);
    // Slots name the experts downwards, 8 to 3, so the ascending active list expected below shows
    // that experts are listed by id and not by first use.
    for (std::uint32_t p = 0; p < same.ids.size(); ++p) same.ids[p] = static_cast<std::int32_t>(8 - p % 6);
    const expert_batch_routing routing = expert_batch_group(same.ids.data(), same.weights.data(), 4, 6, kExperts);
    EXPECT_EQ(routing.active, (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8}));
    // Expert e owns the pairs from offsets[e] up to offsets[e + 1], four here, one for each token.
    // Experts 0 to 2 have none, so expert 3 starts at 0.
    for (std::uint32_t e = 3; e < kExperts; ++e) EXPECT_EQ(routing.offsets[e + 1] - routing.offsets[e], 4u) << e;
    EXPECT_EQ(routing.offsets[3], 0u);
    // Zero route weights: a zero row.
    Batch zero = batchOf(3, 6, t.gate->dims[0], 1);
    // Entries 6 to 11 are the six weights of token 1. Its neighbours keep theirs, so only the
    // middle row may come out as zeros, and its tail must stay untouched.
    std::fill(zero.weights.begin() + 6, zero.weights.begin() + 12, 0.0f);
    const std::vector<float> out = runBatch(t, zero);
    for (u64 r = 0; r < n_out; ++r) ASSERT_EQ(out[(n_out + kTail) + r], 0.0f) << r;
    for (u64 r = 0; r < kTail; ++r) EXPECT_EQ(out[(n_out + kTail) + n_out + r], kSentinel);
    // No active expert: rows zeroed up to n_out, the stride's tail untouched.
    std::vector<float> rows(2 * (n_out + kTail), kSentinel);
    // Everything not set below stays zero or empty, so the worker sees no active expert. It must
    // still clear each token's outputs, since the caller's buffer may hold anything, and must step
    // by the stride and not by n_out.
    batch_experts_accum_task task{};
    task.out = rows.data();
    task.n_tokens = 2;
    task.n_in = t.down->dims[0];
    task.out_stride = n_out + kTail;
    matvec_q8_k_batch_accum_rows_worker(&task, 0, n_out);
    for (std::uint32_t tok = 0; tok < 2; ++tok)
        for (u64 r = 0; r < n_out + kTail; ++r)
            ASSERT_EQ(rows[tok * (n_out + kTail) + r], r < n_out ? 0.0f : kSentinel) << tok << " " << r;
}

}  // namespace experts_test
