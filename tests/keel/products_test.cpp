// Matrix-vector and batched Q8_0 products on seeded weights mapped from a
// fixture file: every worker, at every shape and pool size, equals the plain
// row sums written from their fixed order, bit for bit, whatever the split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "allocation_hook.h"
#include "cpu_test_support.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_matvec.h"

namespace products_test {

using fixtures::GgmlType;
using keel_test::bitsOf;
using keel_test::MappedTensors;
using keel_test::ScopedPool;
using keel_test::seeded;

// Rows on either side of 512, the split minimum the grouped and paired jobs below are given, so a
// job just too small to split and one just large enough are both run. 4,100 is the full row count
// of the Q8_0 fixtures; the F16 and F32 ones stop at 513, so tests on those name their own rows.
constexpr std::uint64_t kRows[] = {1, 7, 300, 511, 512, 513, 4100};
// The 7 has to stay: formsOn goes through every form only at that count, so without it the tests
// that hand it this list would run the current form alone.
constexpr std::int32_t kThreads[] = {1, 3, 7, 16};

// Every form runs on 7 threads (uneven chunks); the other pool sizes run the best one.
template <class F>
void formsOn(std::int32_t threads, F&& f) {
    if (threads == 7)
        keel_test::forEachForm(f);
    else
        f(keel_cpu_isa_current());
}

// Q8_0 matrices of widths 40 and 4,100 (partial last blocks), 96 (an odd
// count of whole blocks) and 4,096, 4,100 rows each; F16 and F32 of widths
// 5, 19, 96 and 4,099.
const MappedTensors& weights() {
    // Built on the first call and never deleted, so the base pointers and tensor offsets the tests
    // take stay good until the process ends.
    static const MappedTensors* mapped = [] {
        fixtures::GgufWriter w;
        // The name carries the width ("q40"), which is how view finds the tensor again. The first
        // dimension is the row length, the second the row count.
        for (std::uint64_t width : {40, 4100, 96, 4096})
            w.addTensorQ8_0("q" + std::to_string(width), {width, 4100}, seeded(width, width * 4100, 0.5f));
        for (std::uint64_t width : {5, 19, 96, 4099}) {
            // F16 and F32 tensors of one width get different seeds, so a product that read the
            // wrong one of the two would not match by chance.
            w.addTensorSeeded("h" + std::to_string(width), {width, 513}, GgmlType::F16, width + 1, 1.0f);
            w.addTensorSeeded("f" + std::to_string(width), {width, 513}, GgmlType::F32, width + 2, 1.0f);
        }
        return new MappedTensors(w);
    }();
    return *mapped;
}

// The tensor with its row count cut to `rows`.
keel_tensor view(const std::string& name, std::uint64_t rows) {
    // Copies the descriptor, not the weights. The offset still points at row 0, so a view is
    // always the first `rows` rows, and `rows` must not exceed what the fixture holds: 4,100 for a
    // "q" tensor, 513 for an "h" or "f" one.
    keel_tensor t = *weights().tensor(name);
    t.dims[1] = rows;
    return t;
}

// One vector in Q8_0 form: 32 signed bytes per block in `q` and one scale per block in `s`, the
// last block padded to full size.
struct Activation {
    std::vector<std::int8_t> q;
    std::vector<float> s;
};

Activation quantized(const float* x, std::uint64_t n) {
    // Rounds up to whole blocks: 40 values take 2 blocks (64 bytes, 2 scales), 4,100 take 129
    // (4,128 bytes).
    const std::uint64_t nb = (n + 31) / 32;
    Activation a{std::vector<std::int8_t>(nb * 32), std::vector<float>(nb)};
    keel_quantize_row_q8_0(x, a.q.data(), a.s.data(), n);
    return a;
}

// Writes one plain row sum per row of the view. Rows are stored as whole blocks, so row r starts
// at block r * nb even where the last block is partly used: at width 40, row 3 starts at block 6.
std::vector<float> referenceQ8_0Rows(const keel_tensor& t, const Activation& a) {
    const std::uint64_t nb = (t.dims[0] + 31) / 32;
    const auto* w = reinterpret_cast<const block_q8_0*>(weights().model()->base + t.offset);
    std::vector<float> out(t.dims[1]);
    for (std::uint64_t r = 0; r < t.dims[1]; ++r)
        out[r] = keel_test::referenceQ8_0(w + r * nb, a.q.data(), a.s.data(), t.dims[0]);
    return out;
}

// Compares bit patterns, so a zero of the wrong sign or a leftover NAN fails. The size check comes
// first because the loop indexes `want` by the length of `got`. A failed ASSERT leaves only this
// function; the calling test goes on to its next comparison.
void expectBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

// A decode scratch with only the Q8_0 activation buffers set; every other member stays zero. It
// owns both buffers and frees them, so it must not be copied.
struct Scratch {
    cpu_decode_scratch s{};
    explicit Scratch(std::uint32_t capacity) {
        s.q8_0_act_capacity = capacity;
        // Capacity is counted in values but the buffer in whole blocks: 4,100 gives 4,128 bytes
        // here and 129 four-byte scales below.
        s.q8_0_act = static_cast<std::int8_t*>(std::malloc((capacity + 31) / 32 * 32));
        s.q8_0_act_scale = static_cast<float*>(std::malloc((capacity + 31) / 32 * 4));
    }
    ~Scratch() {
        std::free(s.q8_0_act);
        std::free(s.q8_0_act_scale);
    }
};

// The wanted rows are worked out once per shape before any pool is opened, then each pool size and
// form is held to that same answer through three entry points: the allocating call, the scratch
// call and a set of two products.
TEST(Matvec, Q8_0ProductsEqualThePlainRowSumsAtEveryShapeAndPool) {
    const keel_model* model = weights().model();
    struct Case {
        std::vector<float> x;
        keel_tensor t;
        std::vector<float> want;
    };
    std::vector<Case> cases;
    for (std::uint64_t width : {40, 4100, 96, 4096}) {
        const std::vector<float> x = seeded(width + 9, width, 2.0f);
        const Activation a = quantized(x.data(), width);
        for (std::uint64_t rows : kRows) {
            const keel_tensor t = view("q" + std::to_string(width), rows);
            cases.push_back({x, t, referenceQ8_0Rows(t, a)});
        }
    }
    // Sized for the widest case and reused by all of them, so narrower products run in a buffer
    // that still holds an earlier case's activations.
    Scratch scratch(4100);
    for (std::int32_t threads : kThreads) {
        ScopedPool pool(threads);
        for (const Case& c : cases) {
            const std::uint64_t rows = c.t.dims[1];
            SCOPED_TRACE(testing::Message() << c.t.dims[0] << " x " << rows << " on " << threads);
            formsOn(threads, [&](keel_cpu_isa) {
                // The NAN fill makes a row that no worker wrote fail the comparison. It is
                // repeated before each later call, or the rows left by the call before would pass
                // for new ones.
                std::vector<float> out(rows, NAN);
                matvec_any(out.data(), model, &c.t, c.x.data());
                expectBits(out, c.want, "matvec_any");
                std::fill(out.begin(), out.end(), NAN);
                matvec_any_decode_scratch(out.data(), model, &c.t, c.x.data(), &scratch.s);
                expectBits(out, c.want, "decode");
                // A set of two products of x in one job: the rows of each where they would be alone.
                const keel_tensor half = view("q" + std::to_string(c.t.dims[0]), (rows + 1) / 2);
                // Half the rows, rounded up so that one row still gives one: 1 to 1, 7 to 4, 513
                // to 257. Both parts start at row 0 of the same weights, so this part's answer is
                // the head of the full one.
                std::vector<float> part(half.dims[1], NAN);
                std::fill(out.begin(), out.end(), NAN);
                const matvec_part parts[] = {{part.data(), &half}, {out.data(), &c.t}};
                matvec_parts_decode_scratch(model, parts, 2, c.x.data(), &scratch.s);
                expectBits(out, c.want, "set part 1");
                expectBits(part, std::vector<float>(c.want.begin(), c.want.begin() + half.dims[1]), "set part 0");
            });
        }
    }
}

// Shows that putting products in one job changes none of them; it takes the lone matvec_any
// results as the answer and does not check those against plain sums.
TEST(Matvec, ASetOfProductsOfEveryTypeGivesEachItsLoneBits) {
    const keel_model* model = weights().model();
    const keel_tensor q = view("q96", 300), q_short = view("q96", 7), h = view("h96", 513), f = view("f96", 20);
    // The parts share one input, so all have width 96. The types alternate and the row counts
    // differ (300, 513, 7, 20), which makes the job change type and length at each part boundary.
    const keel_tensor* set[] = {&q, &h, &q_short, &f};
    const std::vector<float> x = seeded(70, 96, 2.0f);
    Scratch scratch(96);
    std::vector<std::vector<float>> want;
    for (const keel_tensor* t : set) {
        want.emplace_back(t->dims[1]);
        matvec_any(want.back().data(), model, t, x.data());
    }
    for (std::int32_t threads : {1, 3, 16}) {
        ScopedPool pool(threads);
        // The pool sizes here leave out 7, so this runs the current form only.
        formsOn(threads, [&](keel_cpu_isa) {
            std::vector<std::vector<float>> got;
            std::vector<matvec_part> parts;
            for (const keel_tensor* t : set) got.emplace_back(t->dims[1], NAN);
            for (std::size_t p = 0; p < got.size(); ++p) parts.push_back({got[p].data(), set[p]});
            matvec_parts_decode_scratch(model, parts.data(), 4, x.data(), &scratch.s);
            for (std::size_t p = 0; p < got.size(); ++p) expectBits(got[p], want[p], "part");
        });
    }
}

TEST(Matvec, DenseProductsEqualThePlainRowSums) {
    const keel_model* model = weights().model();
    for (std::uint64_t width : {5, 19, 4099}) {
        const std::vector<float> x = seeded(width + 3, width);
        for (std::uint64_t rows : {1, 7, 300, 513}) {
            const keel_tensor h = view("h" + std::to_string(width), rows);
            const keel_tensor f = view("f" + std::to_string(width), rows);
            const auto* hw = reinterpret_cast<const std::uint16_t*>(model->base + h.offset);
            const auto* fw = reinterpret_cast<const float*>(model->base + f.offset);
            std::vector<float> want_h(rows), want_f(rows);
            for (std::uint64_t r = 0; r < rows; ++r) {
                want_h[r] = keel_test::referenceF16(hw + r * width, x.data(), width);
                // The F32 sum is kept in double, in column order, and rounded to float once at the
                // end. Summing in float would round at each step and give other bits.
                double s = 0;
                for (std::uint64_t i = 0; i < width; ++i) s += static_cast<double>(fw[r * width + i]) * x[i];
                want_f[r] = static_cast<float>(s);
            }
            for (std::int32_t threads : {1, 7}) {
                SCOPED_TRACE(testing::Message() << width << " x " << rows << " on " << threads);
                ScopedPool pool(threads);
                keel_test::forEachForm([&](keel_cpu_isa) {
                    std::vector<float> out(rows, NAN);
                    matvec_any(out.data(), model, &h, x.data());
                    expectBits(out, want_h, "f16");
                    matvec_any(out.data(), model, &f, x.data());
                    expectBits(out, want_f, "f32");
                });
            }
        }
    }
    // No columns: zeros.
    for (const char* name : {"h5", "f5"}) {
        keel_tensor t = view(name, 7);
        // With no columns the input pointer is null, so the product may not read it, yet it still
        // has to overwrite each NAN with a zero.
        t.dims[0] = 0;
        std::vector<float> out(7, NAN);
        matvec_any(out.data(), model, &t, nullptr);
        for (float v : out) EXPECT_EQ(v, 0.0f) << name;
    }
    // Wide short F16 matrices split from one row.
    EXPECT_EQ(matvec_min_rows(16384, 24), 1u);
    // At a quarter of that width the minimum is 512 rows.
    EXPECT_EQ(matvec_min_rows(4096, 24), 512u);
}

TEST(Matvec, EvenAndOddBlocksGoToTheirOwnAccumulators) {
    // Blocks 0 and 2 cancel in A while block 1's 1 survives in B; one
    // accumulator would lose it under 2^30.
    block_q8_0 w[3] = {};
    // 0x3c00 is 1.0 as a half float, so each block adds just its quant times the activation times
    // that block's scale.
    for (auto& b : w) b.d = 0x3c00;
    w[0].qs[0] = w[1].qs[0] = 1;
    w[2].qs[0] = -1;
    std::vector<std::int8_t> q(96, 0);
    q[0] = q[32] = q[64] = 1;
    // The block terms are 2^30, 1 and -2^30. Floats near 2^30 are 128 apart, so one running sum
    // would drop the 1 and end at 0; with even blocks in A and odd ones in B, A ends at 0, B at 1,
    // and the result is 1.
    const float s[3] = {0x1p30f, 1.0f, 0x1p30f};
    keel_test::forEachForm([&](keel_cpu_isa) { EXPECT_EQ(dot_q8_0_row(w, q.data(), s, 96, 3), 1.0f); });
}

// Lays the answer out token by token: row r of token t is at t * rows + r, the layout the batch
// products write.
std::vector<float> referenceBatch(const keel_tensor& t, const std::vector<Activation>& acts) {
    std::vector<float> out;
    for (const Activation& a : acts) {
        const std::vector<float> rows = referenceQ8_0Rows(t, a);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

TEST(MatmulBatch, EveryTokenEqualsItsOneTokenProduct) {
    keel_engine engine{};
    // The batch calls take an engine, and the model is the only member filled in; the copy points
    // at the same mapped weights.
    engine.model = *weights().model();
    struct Shape {
        std::uint64_t width;
        std::vector<std::uint64_t> tokens, rows;
    };
    // Whole-block rows go through tiles of rows by tokens: counts of both
    // that tiles do not divide, 72 tokens across the cached token span, and
    // batches past one and two passes of keel_batch_pass_tokens.
    const std::vector<Shape> shapes = {
        {40, {1, 2, 3, 7, 64, 512}, {1, 7, 300, 511, 512, 513, 4100}},
        {4100, {1, 2, 3, 7}, {1, 7, 300, 511, 512, 513}},
        {96, {1, 3, 9, 72}, {1, 7, 300, 513, 4100}},
        {96, {513, 1100}, {7, 513}},
        {4096, {9, 72}, {7, 513}},
    };
    struct Case {
        std::vector<float> x;
        std::uint64_t n_tok;
        keel_tensor t;
        std::vector<float> want;
    };
    std::vector<Case> cases;
    for (const Shape& shape : shapes) {
        const std::uint64_t width = shape.width;
        for (std::uint64_t n_tok : shape.tokens) {
            const std::vector<float> x = seeded(n_tok * 31 + width, n_tok * width, 3.0f);
            std::vector<Activation> acts;
            // Each token is quantized by itself, so its block scales come from its own values and
            // match what its one-token product would use.
            for (std::uint64_t t = 0; t < n_tok; ++t) acts.push_back(quantized(x.data() + t * width, width));
            for (std::uint64_t rows : shape.rows) {
                const keel_tensor t = view("q" + std::to_string(width), rows);
                cases.push_back({x, n_tok, t, referenceBatch(t, acts)});
            }
        }
    }
    for (std::int32_t threads : kThreads) {
        ScopedPool pool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.t.dims[0] << " x " << c.t.dims[1] << ", " << c.n_tok
                                            << " tokens on " << threads);
            formsOn(threads, [&](keel_cpu_isa) {
                std::vector<float> out(c.want.size(), NAN);
                matmul_q8_0_batch(out.data(), &engine, &c.t, c.x.data(), c.n_tok);
                expectBits(out, c.want, "batch");
            });
        }
    }
}

// F16 rows shorter than the 8-value lanes, with a tail and long, against
// token counts the 8-token tiles do not divide, and batches past one and two
// passes of keel_batch_pass_tokens.
TEST(MatmulBatch, EveryTokenEqualsItsOneTokenF16Product) {
    keel_engine engine{};
    engine.model = *weights().model();
    struct Shape {
        std::uint64_t width;
        std::vector<std::uint64_t> tokens, rows;
    };
    // Against tiles of 8 tokens, 3 is less than a tile, 8 is exactly one, and 9 and 17 leave one
    // token over. Widths 19 and 4,099 both leave a tail of 3 values after the 8-value lanes.
    const std::vector<Shape> shapes = {
        {5, {1, 3, 8, 9, 17}, {1, 7, 513}},
        {19, {1, 3, 8, 9, 17, 513, 1100}, {1, 7, 513}},
        {4099, {1, 3, 8, 9, 17}, {1, 7, 513}},
    };
    for (const Shape& shape : shapes) {
        const std::uint64_t width = shape.width;
        for (std::uint64_t n_tok : shape.tokens) {
            const std::vector<float> x = seeded(n_tok * 7 + width, n_tok * width);
            for (std::uint64_t rows : shape.rows) {
                const keel_tensor h = view("h" + std::to_string(width), rows);
                const auto* hw = reinterpret_cast<const std::uint16_t*>(engine.model.base + h.offset);
                std::vector<float> want(n_tok * rows);
                for (std::uint64_t t = 0; t < n_tok; ++t)
                    for (std::uint64_t r = 0; r < rows; ++r)
                        want[t * rows + r] = keel_test::referenceF16(hw + r * width, x.data() + t * width, width);
                for (std::int32_t threads : kThreads) {
                    SCOPED_TRACE(testing::Message() << width << " x " << rows << ", " << n_tok << " tokens on "
                                                    << threads);
                    ScopedPool pool(threads);
                    // Unlike the Q8_0 batch test, this goes through every form at every pool size.
                    keel_test::forEachForm([&](keel_cpu_isa) {
                        std::vector<float> out(want.size(), NAN);
                        matmul_f16_batch(out.data(), &engine, &h, x.data(), n_tok);
                        expectBits(out, want, "f16 batch");
                    });
                }
            }
        }
    }
}

TEST(MatmulBatch, GroupedAndPairedWorkersReadTheirRows) {
    // 4 groups of 1,025 rows over slices of 40 values (a partial block) and
    // of 96 (whole blocks, through tiles that groups of 1,025 rows cut), nine
    // tokens; whole blocks also with the activations offset for the VNNI form.
    constexpr std::uint64_t groups = 4, group_rows = 1025, n_tok = 9;
    // The 4 groups of 1,025 rows use all 4,100 rows of the tensor. Each token brings 4 activation
    // rows, one per group, so nine tokens make 36.
    for (std::uint64_t width : {40, 96}) {
        SCOPED_TRACE(width);
        const std::uint64_t nb = (width + 31) / 32;
        const keel_tensor t = view("q" + std::to_string(width), 4100);
        const std::vector<float> x = seeded(77, n_tok * groups * width);
        std::vector<std::int8_t> xq(n_tok * groups * nb * 32);
        std::vector<float> xd(n_tok * groups * nb);
        quantize_q8_0_rows_task quantize{x.data(), xq.data(), xd.data(), width, nb};
        ScopedPool pool(7);
        // A minimum of one row lets even these 36 rows be split over the pool. The products below
        // read both buffers, so this has to come first.
        keel_parallel_for_min_rows(n_tok * groups, quantize_q8_0_batch_worker, &quantize, 1);
        const auto* w = reinterpret_cast<const block_q8_0*>(weights().model()->base + t.offset);
        const std::uint64_t R = groups * group_rows;
        keel_test::forEachForm([&](keel_cpu_isa) {
            for (bool biased : {false, true}) {
                SCOPED_TRACE(biased);
                // The offset copy of the activations belongs to this test and is freed at the end
                // of each pass; without it the pointer is null, which free accepts.
                std::uint8_t* xu = biased ? keel_q8_0_biased_quants(xq.data(), width, xq.size()) : nullptr;
                std::vector<float> out(n_tok * R, NAN);
                matmul_q8_0_grouped_batch_task task{out.data(), w, xq.data(), xd.data(), n_tok,
                                                    groups,     width, nb, group_rows, xu};
                keel_parallel_for_min_rows(R, matmul_q8_0_grouped_batch_worker, &task, 512);
                for (std::uint64_t tok = 0; tok < n_tok; ++tok)
                    for (std::uint64_t r = 0; r < R; ++r) {
                        // The activation row for this token and the row's group: token 2, row
                        // 1,500 is in group 1 and reads row 2 * 4 + 1 = 9.
                        const std::uint64_t row = tok * groups + r / group_rows;
                        ASSERT_EQ(bitsOf(out[tok * R + r]),
                                  bitsOf(keel_test::referenceQ8_0(w + r * nb, xq.data() + row * nb * 32,
                                                                  xd.data() + row * nb, width)))
                            << tok << " " << r;
                    }

                // The one-token grouped worker reads group g's input for rows of group g.
                std::vector<float> one(R, NAN);
                // Starts at token 1's activations, 4 rows in, so the answer is the second run of R
                // values in the batch output, already checked against the plain sums.
                matvec_q8_0_grouped_task single{one.data(), w,  xq.data() + groups * nb * 32, xd.data() + groups * nb,
                                                width,      nb, group_rows};
                keel_parallel_for_min_rows(R, matvec_q8_0_grouped_worker, &single, 512);
                for (std::uint64_t r = 0; r < R; ++r) ASSERT_EQ(bitsOf(one[r]), bitsOf(out[R + r])) << r;

                // Paired: rows of two matrices of one shape over the same tokens.
                const auto* w1 = w + 7 * nb;  // the second matrix: the same data seven rows on
                std::vector<float> out0(n_tok * 600, NAN), out1(n_tok * 600, NAN);
                // There are no groups here: the first nine activation rows are taken as the nine
                // tokens. The second matrix reads up to row 606, well inside the tensor.
                matmul_q8_0_pair_batch_task pair{out0.data(), out1.data(), w,   w1, xq.data(), xd.data(),
                                                 n_tok,       width,       600, nb, xu};
                keel_parallel_for_min_rows(600, matmul_q8_0_pair_batch_worker, &pair, 512);
                for (std::uint64_t tok = 0; tok < n_tok; ++tok)
                    for (std::uint64_t r = 0; r < 600; ++r) {
                        const std::int8_t* q = xq.data() + tok * nb * 32;
                        const float* d = xd.data() + tok * nb;
                        ASSERT_EQ(bitsOf(out0[tok * 600 + r]),
                                  bitsOf(keel_test::referenceQ8_0(w + r * nb, q, d, width)));
                        ASSERT_EQ(bitsOf(out1[tok * 600 + r]),
                                  bitsOf(keel_test::referenceQ8_0(w1 + r * nb, q, d, width)));
                    }
                std::free(xu);
            }
        });
    }
}

TEST(MatmulBatch, TheGroupedRowOfTheAttentionOutputReadsItsSlice) {
    // 8 groups of 1,024 rows: row 1,500 of token 2 reads activation row 17 and lands at 2 x 8,192 + 1,500.
    constexpr std::uint64_t groups = 8, group_rows = 1024, n_tok = 3, nb = 2;
    std::vector<std::int8_t> xq(n_tok * groups * nb * 32, 0);
    std::vector<float> xd(n_tok * groups * nb, 1.0f);
    // Stores each activation row's own number in its first byte; the highest is 23, which fits a
    // signed byte.
    for (std::uint64_t row = 0; row < n_tok * groups; ++row) xq[row * nb * 32] = static_cast<std::int8_t>(row);
    std::vector<block_q8_0> w(groups * group_rows * nb);
    for (std::size_t i = 0; i < w.size(); ++i) {
        w[i] = {};
        w[i].d = 0x3c00;
        // With unit scales and a 1 in the first place of each block, a product is just the first
        // byte of the activation row it read, so the output names that row. The second block adds
        // nothing, its activations being zero.
        w[i].qs[0] = 1;
    }
    std::vector<float> out(n_tok * groups * group_rows, NAN);
    matmul_q8_0_grouped_batch_task task{out.data(), w.data(), xq.data(), xd.data(), n_tok, groups, 64, nb, group_rows};
    ScopedPool pool(3);
    keel_parallel_for_min_rows(groups * group_rows, matmul_q8_0_grouped_batch_worker, &task, 512);
    // Row 1,500 is in group 1, since 1,500 / 1,024 is 1, and token 2 starts at activation row 2 *
    // 8 = 16, which makes 17.
    EXPECT_EQ(out[2 * 8192 + 1500], 17.0f);
}

TEST(Matvec, DecodeFormsAllocateNothingAndTheAllocatingFormFreesWhatItTakes) {
    const keel_model* model = weights().model();
    const keel_tensor t = view("q4096", 4100);
    const keel_tensor h = view("h4099", 513);
    // Long enough for the F16 row of 4,099; the Q8_0 product reads the first 4,096 of the same
    // values.
    const std::vector<float> x = seeded(5, 4099);
    Scratch scratch(4096);
    std::vector<float> out(4100), out1(4100);
    // The pool, the scratch and the output vectors all exist before counting starts, so their own
    // allocations are not counted.
    ScopedPool pool(16);
    {
        keel_test::AllocationCounter counter;
        matvec_any_decode_scratch(out.data(), model, &t, x.data(), &scratch.s);
        matvec_any_decode_scratch(out.data(), model, &h, x.data(), &scratch.s);
        // One matrix twice with separate outputs, since a set's parts must not write over each
        // other.
        const matvec_part parts[] = {{out.data(), &t}, {out1.data(), &t}};
        matvec_parts_decode_scratch(model, parts, 2, x.data(), &scratch.s);
        EXPECT_EQ(counter.calls(), 0u);
    }
    // A new counter, started after the first one's scope has closed. This form is given no scratch
    // and has to find its own memory; frees equal to allocations show that the call keeps none of
    // it.
    keel_test::AllocationCounter counter;
    matvec_q8_0(out.data(), model, &t, x.data());
    EXPECT_EQ(counter.calls(), 2u);
    EXPECT_EQ(counter.frees(), 2u);
}

}  // namespace products_test
