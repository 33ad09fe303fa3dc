// The pieces of layer-major prefill on the tiny DeepSeek-V4 file's layers:
// the batched attention against the one-token kernel, the batched grouped
// output and shared expert against their one-token forms, the attention
// stage on a cache that is not fresh, the expert-grouped feed-forward
// against the default stage, the routing of both, and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu_test_support.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_attention_batch.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_ffn_batch.h"
#include "keel/cpu/keel_ffn_grouped.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/cpu/keel_prefill_attention.h"

namespace prefill_kernels_test {

using keel_test::bitsOf;
using keel_test::ScopedPool;
using keel_test::seeded;
using keel_test::TinyEngine;

using u64 = std::uint64_t;

// Equality is of bit patterns, so 0.0f against -0.0f is a failure although the two compare equal
// as floats. The size check comes first because the loop indexes want by got's length. An ASSERT
// here returns from this helper alone: the calling test goes on to its next case.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

// The largest magnitude in the vector, 0 for an empty one. A NaN never replaces m, since std::max
// keeps its first argument when the comparison is false; this is a check against near-zero
// results, not a check for NaN.
float largest(const std::vector<float>& a) {
    float m = 0.0f;
    for (float v : a) m = std::max(m, std::fabs(v));
    return m;
}

// Seeded attention inputs of n positions over a window with `before` rows of
// earlier positions ahead and c compressed rows; `heads` in place of the
// file's 16 (fewer fill part of a lane group); a huge compressed row leaves
// some heads with a score that is not live.
struct AttentionCase {
    const char* name;
    // The raw rows number before + n, and a position attends to at most window of them, ending
    // with its own. comp is the number of compressed rows that exist; how many a position sees is
    // worked out per position in the test.
    std::uint32_t n, window, before, comp;
    bool masks;
    std::uint32_t heads;
    bool huge_row;
};

// The one-token kernel, called position by position, gives the wanted rows once per case. The
// batch must then reproduce them bit for bit under each instruction-set form and pool size, so
// neither the split of the rows nor the form may change the order of the arithmetic in a way that
// shows.
TEST(PrefillAttentionBatch, EqualsTheOneTokenKernelOverWindowsMasksFormsAndPools) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_layer_weights* layer = tiny.layer(2);
    keel_model_variant& v = keel_active_variant;
    // The variant is shared by the whole process and the cases below overwrite its head count, so
    // the file's own count is kept here and put back after the loop for the tests that follow.
    const std::uint32_t file_heads = v.n_head;
    const u64 D = v.head_dim;
    for (const AttentionCase& c :
         {AttentionCase{"one position, no compressed rows", 1, 8, 0, 0, false, 16, false},
          AttentionCase{"past the window, all rows visible", 21, 8, 0, 5, false, 16, false},
          AttentionCase{"masks, one all clear, one without", 21, 8, 0, 5, true, 16, false},
          AttentionCase{"rows of earlier positions ahead", 13, 8, 5, 5, true, 16, false},
          AttentionCase{"a part-filled lane group", 9, 8, 0, 3, false, 5, false},
          AttentionCase{"a score that is not live in some heads", 9, 8, 0, 3, false, 16, true}}) {
        SCOPED_TRACE(c.name);
        v.n_head = c.heads;
        const u64 NH = c.heads;
        // q is laid out by position, then head, then D values; kv has a single row of D values per
        // position, shared by the heads, with the earlier positions' rows first.
        const std::vector<float> q = seeded(3, c.n * NH * D), kv = seeded(4, (c.before + c.n) * D);
        // At least one row is allocated even when the case has no compressed rows, so comp.data()
        // points at real storage.
        std::vector<float> comp = seeded(5, std::max<u64>(1, c.comp) * D);
        if (c.huge_row) comp[D] = 1e32f;  // row 1: far below the live bound where the query's value is negative
        std::vector<std::uint32_t> visible(c.n);
        // Without the huge row, compressed row k comes into view at position 4k + 3: positions 0
        // to 2 see none, position 3 sees one, and position 20 sees 21 / 4 = 5. The huge-row case
        // adds 2, so that row 1 is already in view at position 0.
        for (std::uint32_t t = 0; t < c.n; ++t) visible[t] = std::min(c.comp, (t + 1) / 4 + (c.huge_row ? 2 : 0));
        // One mask byte per position is enough: it covers eight compressed rows and the cases have
        // at most five.
        const u64 row_bytes = 1;
        std::vector<std::uint8_t> has_mask(c.n, 0), bits(c.n * row_bytes, 0);
        if (c.masks)
            for (std::uint32_t t = 0; t < c.n; ++t) {
                has_mask[t] = t % 5 != 4;  // every fifth position has no mask
                // Bit i admits compressed row i. At position 20 the byte is 0x15 ^ 20 = 1, so of
                // the five visible rows only row 0 is allowed.
                bits[t] = t == 12 ? 0 : static_cast<std::uint8_t>(0x15 ^ t);  // position 12: all clear
            }
        // The output pointer stays null here and is set for each run below. Without masks both
        // mask pointers are null, which is a different input from masks with every bit set.
        attention_prefix_batch_task task{nullptr,       tiny.engine(), layer,
                                         q.data(),      kv.data(),     comp.data(),
                                         visible.data(), c.masks ? has_mask.data() : nullptr,
                                         c.masks ? bits.data() : nullptr, row_bytes, c.n, c.window, c.before};
        std::vector<float> want(c.n * NH * D);
        for (std::uint32_t t = 0; t < c.n; ++t) {
            // last is the position's own row in kv and w the number of raw rows it sees. With 5
            // rows ahead and a window of 8, position 0 has last = 5 and w = 6, starting at row 0;
            // position 4 has last = 9 and w = 8, starting at row 2.
            const std::uint32_t last = c.before + t, w = std::min(last + 1, c.window);
            std::vector<std::uint8_t> allowed(std::max<std::uint32_t>(1, visible[t]), 1);
            // The one-token kernel takes one byte per row, so the packed bits are spread out here.
            // A position without a mask keeps the initial ones, whatever its bits say.
            for (std::uint32_t i = 0; i < visible[t]; ++i)
                if (c.masks && has_mask[t] != 0) allowed[i] = bits[t] >> i & 1;
            layer_attention_mixed_one(want.data() + t * NH * D, tiny.model()->base, layer->attn_sinks->offset,
                                      q.data() + t * NH * D, kv.data() + (last + 1 - w) * D, w, comp.data(),
                                      visible[t], allowed.data());
        }
        if (c.huge_row) {
            // Row 1 is live in some heads and not in others.
            int live = 0;
            // The sign of a head's first query value decides the sign of its product with the huge
            // value in row 1. Counting at the last position shows that the seeded data really has
            // heads of both kinds; otherwise the case would pass without testing the mixture.
            for (u64 h = 0; h < NH; ++h) live += q[(c.n - 1) * NH * D + h * D] > 0.0f;
            ASSERT_GT(live, 0);
            ASSERT_LT(live, static_cast<int>(NH));
        }
        keel_test::forEachForm([&](keel_cpu_isa) {
            // One thread runs the whole job inline, while the larger pools cut the same rows at
            // different places.
            for (std::int32_t threads : {1, 3, 7, 16}) {
                SCOPED_TRACE(threads);
                ScopedPool pool(threads);
                // Filled with NaN so that a value the batch never writes cannot pass for a finite
                // result, as a leftover zero might.
                std::vector<float> got(want.size(), NAN);
                task.out = got.data();
                keel_parallel_for_min_rows(attention_prefix_batch_rows(c.n), layer_attention_prefix_batch_worker,
                                           &task, 1);
                expectSameBits(got, want, "attention rows");
            }
        });
    }
    v.n_head = file_heads;
}

TEST(PrefillAttentionBatch, PastTwoThousandFortyEightRowsEqualTheOneTokenKernel) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const u64 NH = keel_active_variant.n_head, D = keel_active_variant.head_dim;
    const std::vector<float> q = seeded(3, NH * D), kv = seeded(4, D), comp = seeded(5, 2041 * D);
    const keel_layer_weights* layer = tiny.layer(2);
    // Counted with the window of 8, these are 2040 + 8 = 2048 and 2041 + 8 = 2049 rows, the two
    // sides of the bound in the test's name. Only one raw row is actually present, as there is one
    // position and nothing before it.
    for (std::uint32_t visible : {2040u, 2041u}) {
        SCOPED_TRACE(visible);
        std::vector<float> got(NH * D), want(NH * D);
        // With a single position, the address of the loop variable serves as the whole array of
        // visible counts.
        attention_prefix_batch_task task{got.data(), tiny.engine(), layer,   q.data(), kv.data(), comp.data(),
                                         &visible,   nullptr,       nullptr, 0,        1,         8,
                                         0};
        // The worker is called directly over its full range, so this comparison does not depend on
        // the pool.
        layer_attention_prefix_batch_worker(&task, 0, attention_prefix_batch_rows(1));
        layer_attention_mixed_one(want.data(), tiny.model()->base, layer->attn_sinks->offset, q.data(), kv.data(), 1,
                                  comp.data(), visible, nullptr);
        expectSameBits(got, want, "attention rows");
    }
}

// Batches of one, a few, and past one pass of keel_batch_pass_tokens (a
// pass and a one-position tail), on pools that split the rows unevenly,
// on 3 threads under every instruction-set form.
TEST(PrefillAttentionBatch, GroupedOutputEqualsTheOneTokenProjection) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_model_variant& v = keel_active_variant;
    // QW is the width of one position's attention output with its heads side by side, E the width
    // after projection.
    const u64 QW = u64{v.n_head} * v.head_dim, E = v.n_embd;
    for (std::uint32_t n : {1u, 5u, 513u}) {
        const std::vector<float> att = seeded(8 + n, n * QW);
        std::vector<float> want(n * E);
        for (std::uint32_t t = 0; t < n; ++t)
            layer_grouped_out_one(want.data() + t * E, tiny.engine(), tiny.layer(1), att.data() + t * QW);
        for (std::int32_t threads : {1, 3, 16}) {
            SCOPED_TRACE(testing::Message() << n << " positions on " << threads);
            ScopedPool pool(threads);
            const auto check = [&] {
                std::vector<float> got(n * E, NAN);
                layer_grouped_out_batch(got.data(), tiny.engine(), tiny.layer(1), att.data(), n);
                expectSameBits(got, want, "projection");
            };
            if (threads == 3) {
                keel_test::forEachForm([&](keel_cpu_isa) { check(); });
            } else {
                check();
            }
        }
    }
}

// The layer cache's raw, compressed and indexer rows, one after another.
std::vector<float> cacheRows(const kv_cache_layer* c) {
    // The three kinds of row are joined so that one comparison covers the whole layer cache.
    // Indexer rows have their own width, and a null compressed or indexer pointer adds nothing.
    // The values are copies, so the caller may free the cache afterwards.
    const u64 D = keel_active_variant.head_dim;
    std::vector<float> rows(c->raw_count * D);
    keel_copy_raw_window(rows.data(), c, D);
    if (c->comp_rows != nullptr) rows.insert(rows.end(), c->comp_rows, c->comp_rows + c->comp_count * D);
    if (c->index_rows != nullptr)
        rows.insert(rows.end(), c->index_rows, c->index_rows + c->index_count * keel_active_variant.indexer_head_dim);
    return rows;
}

// The default mode on a cache that already holds rows: 5 positions one by
// one, then 12 at once, leave the mid streams and cache of 17 one by one,
// past the window of 8 on each ratio.
TEST(PrefillAttentionStage, PositionsAfterEarlierOnesGiveTheOneByOneBits) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_model_variant& v = keel_active_variant;
    const u64 stride = u64{v.n_hc} * v.n_embd;
    constexpr std::uint32_t kN = 17;
    const std::vector<float> in = seeded(7, kN * stride);
    ScopedPool pool(7);
    for (std::uint32_t layer : {1u, 2u, 3u}) {
        SCOPED_TRACE(layer);
        // Runs all 17 positions on a new cache: the first one_by_one in calls of one, the rest in
        // a single call. Positions must go in ascending order, because every call builds on the
        // rows the earlier ones left in the cache.
        const auto run = [&](std::uint32_t one_by_one) {
            kv_cache cache{};
            kv_cache_init(&cache, 64, 0);
            kv_cache_layer* c = &cache.layers[layer];
            std::vector<float> out(kN * stride);
            for (std::uint32_t t = 0; t < one_by_one; ++t)
                prefill_attention_stage({out.data() + t * stride, tiny.engine(), tiny.layer(layer), layer, c,
                                         in.data() + t * stride, t, 1, nullptr, 0.0f});
            // Output, input and the starting position all move on by one_by_one, so the batch
            // continues where the single calls stopped: for 5 it covers positions 5 to 16.
            prefill_attention_stage({out.data() + one_by_one * stride, tiny.engine(), tiny.layer(layer), layer, c,
                                     in.data() + one_by_one * stride, one_by_one, kN - one_by_one, nullptr, 0.0f});
            const std::vector<float> rows = cacheRows(c);
            out.insert(out.end(), rows.begin(), rows.end());
            kv_cache_free(&cache);
            return out;
        };
        // run(16) leaves one position for the final call, which makes it 17 calls of one position:
        // the reference for 5 singles and a batch of 12.
        expectSameBits(run(5), run(kN - 1), "mid streams and cache rows");
    }
}

// The tiny file's layers: 0 Q8_0, 1 Q2_K, 2 Q4_K, 3 IQ2_XXS experts; the
// grouped products sum each position's slots in slot order, as the
// one-token feed-forward does, so the rows are the same bits.
TEST(PrefillFeedForward, GroupedEqualsTheOneTokenFeedForwardForEveryExpertTypeAndAQ2KGateOverAQ4KDown) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_model_variant& v = keel_active_variant;
    const u64 stride = u64{v.n_hc} * v.n_embd;
    constexpr std::uint32_t n = 40;
    const std::vector<float> in = seeded(7, n * stride);
    std::vector<std::int32_t> tokens(n);
    // Tokens repeat every 17 positions, so 0, 17 and 34 all carry token 40. On the layer that
    // routes by token, such positions meet on the same experts and give the grouping something to
    // group.
    for (std::uint32_t t = 0; t < n; ++t) tokens[t] = static_cast<std::int32_t>(40 + t % 17);
    ScopedPool pool(7);
    // A copy of the layer's struct with one tensor pointer exchanged; the tensors themselves still
    // belong to tiny, whose layers stay as they were.
    keel_layer_weights mixed = *tiny.layer(1);
    mixed.ffn_down_exps = tiny.layer(2)->ffn_down_exps;
    struct Case {
        const char* name;
        const keel_layer_weights* layer;
        std::uint32_t index;
    };
    for (const Case& c : {Case{"Q8_0", tiny.layer(0), 0}, Case{"Q2_K", tiny.layer(1), 1},
                          Case{"Q4_K", tiny.layer(2), 2}, Case{"IQ2_XXS", tiny.layer(3), 3},
                          Case{"Q2_K gate over a Q4_K down", &mixed, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> want(n * stride), got(n * stride);
        for (std::uint32_t t = 0; t < n; ++t)
            layer_ffn_one(want.data() + t * stride, tiny.engine(), c.layer, in.data() + t * stride, c.index, tokens[t],
                          nullptr, 0.0f);
        layer_ffn_batch({got.data(), tiny.engine(), c.layer, c.index, in.data(), tokens.data(), n, nullptr, 0.0f});
        // Two outputs of zeros would also match bit for bit, so the reference must first show
        // values of real size.
        ASSERT_GT(largest(want), 0.1f);
        expectSameBits(got, want, "rows");
    }
    // An empty batch must return without writing: the 3.0f put in beforehand has to survive.
    std::vector<float> untouched(stride, 3.0f);
    layer_ffn_batch({untouched.data(), tiny.engine(), tiny.layer(2), 2, in.data(), tokens.data(), 0, nullptr, 0.0f});
    for (float value : untouched) ASSERT_EQ(value, 3.0f);
}

// Layer 0 routes by the token: positions of one token share its experts.
TEST(PrefillFeedForward, PositionsOnTheSameExpertsGroupInPositionOrder) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_model_variant& v = keel_active_variant;
    constexpr std::uint32_t n = 9;
    const std::vector<float> x = seeded(9, n * v.n_embd);
    const std::vector<std::int32_t> tokens(n, 77);
    const expert_batch_routing r = layer_ffn_batch_route(tiny.engine(), tiny.layer(0), x.data(), tokens.data(), n);
    // All nine positions carry token 77, so together they may activate no more experts than a
    // single position uses.
    ASSERT_EQ(r.active.size(), v.n_expert_used);
    for (std::uint32_t e : r.active) {
        // offsets[e] to offsets[e + 1] bounds expert e's stretch of sorted, whose entries are
        // indices into pairs. Here the stretch holds 9 entries, and entry t must lead to the pair
        // of position t, so the positions within an expert ascend.
        ASSERT_EQ(r.offsets[e + 1] - r.offsets[e], n);
        for (std::uint32_t t = 0; t < n; ++t) EXPECT_EQ(r.pairs[r.sorted[r.offsets[e] + t]].token, t);
    }
}

// Fields other than the type and shape stay zero, so the result describes a layout without naming
// any weights. It suits only calls that are expected to stop at the layout check.
keel_tensor tensorOf(std::uint32_t type, std::uint64_t d0, std::uint64_t d1) {
    keel_tensor t{};
    t.type = type;
    t.n_dims = 2;
    t.dims[0] = d0;
    t.dims[1] = d1;
    return t;
}

TEST(PrefillDeaths, EachFaultEndsTheProcessWithItsLine) {
    const ScopedPool pool(1);  // the children of the death tests run without workers
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_engine* engine = tiny.engine();
    const std::int32_t V = static_cast<std::int32_t>(keel_active_variant.n_vocab);
    // At context 8 a ratio-4 layer holds 4 compressed rows: 16 tokens fill them.
    const auto prefill = [engine](std::uint32_t ctx, std::vector<std::int32_t> ids) {
        kv_cache cache{};
        kv_cache_init(&cache, ctx, 0);
        const keel_tokens tokens{ids.data(), static_cast<std::int32_t>(ids.size()),
                                 static_cast<std::int32_t>(ids.size())};
        prefill_layer_major_cpu(nullptr, engine, &engine->weights, &cache, &tokens, nullptr, 0.0f, 0.0f);
        // Both counts are read before the cache is freed.
        const std::uint32_t filled = cache.layers[2].comp_count, cap = cache.layers[2].comp_cap;
        kv_cache_free(&cache);
        return filled == cap;
    };
    bool filled = false;
    // The full but legal case: 16 / 4 = 4 rows fit exactly. It shows that the 20-token death
    // below, which needs 20 / 4 = 5, comes from passing the limit and not from reaching it.
    // stderrOf takes the progress output, which is not looked at here.
    keel_test::stderrOf([&] { filled = prefill(8, std::vector<std::int32_t>(16, 65)); });
    EXPECT_TRUE(filled);
    // Progress lines end in a carriage return, not a newline, so they run straight into the
    // fault's text and have to be part of the expected message.
    const std::string layers = "keel: prefill layer 1/6\rkeel: prefill layer 2/6\rkeel: prefill layer 3/6\r";
    const keel_layer_weights* L = tiny.layer(1);
    const keel_layer_weights* q8_0_layer = tiny.layer(0);
    const keel_tensor* q4_k_down = tiny.layer(2)->ffn_down_exps;
    struct Death {
        const char* name;
        std::function<void()> body;
        std::string message;  // after the progress lines written before it
    };
    // The bodies capture by value, which for the engine and layers means pointers: tiny has to
    // outlive the loop that runs them.
    const std::vector<Death> deaths = {
        {"a token equal to the embedding rows, before any progress line",
         [=] {
             // V is the first id past the table, whose valid ids are 0 to V - 1. It stands after a
             // valid token, and no progress is expected, so the ids must all be checked before the
             // first layer starts.
             std::vector<std::int32_t> ids{65, V};
             const keel_tokens tokens{ids.data(), 2, 2};
             kv_cache cache{};
             kv_cache_init(&cache, 64, 0);
             prefill_layer_major_cpu(nullptr, engine, &engine->weights, &cache, &tokens, nullptr, 0.0f, 0.0f);
         },
         "keel: token id is outside the embedding table"},
        {"a window past the compressed capacity", [=] { prefill(8, std::vector<std::int32_t>(20, 65)); },
         layers + "keel: compressed KV cache capacity exceeded"},
        {"an attn_output_a of 8,191 rows",
         [=] {
             // Tensor and layer are both copied before the change, so the engine's own weights
             // keep their shape. The type stays as it was, which leaves the row count as the only
             // thing wrong.
             keel_tensor a = *L->attn_output_a;
             a.dims[1] = 8191;
             keel_layer_weights layer = *L;
             layer.attn_output_a = &a;
             static std::vector<float> att(16 * 512), out(256);
             layer_grouped_out_batch(out.data(), engine, &layer, att.data(), 1);
         },
         "keel: grouped Q8_0 tensor has an unexpected layout"},
        {"a Q4_0 attn_output_a",
         [=] {
             // Here the shape stays right and only the type changes, so a different check answers,
             // with its own message.
             keel_tensor a = *L->attn_output_a;
             a.type = 2;
             keel_layer_weights layer = *L;
             layer.attn_output_a = &a;
             static std::vector<float> att(16 * 512), out(256);
             layer_grouped_out_batch(out.data(), engine, &layer, att.data(), 1);
         },
         "keel: expected a 2D Q8_0 tensor"},
        {"a shared gate of 4,096 x 2,048 with an up of 4,096 x 1,024",
         [=] {
             // Each tensor has an acceptable type, and the down matches the gate; only the up's
             // 1,024 rows against the gate's 2,048 break the agreement.
             static keel_tensor g = tensorOf(KEEL_TYPE_Q8_0, 4096, 2048), u = tensorOf(KEEL_TYPE_Q8_0, 4096, 1024),
                                d = tensorOf(KEEL_TYPE_Q8_0, 2048, 4096);
             keel_layer_weights layer{};
             layer.ffn_gate_shexp = &g;
             layer.ffn_up_shexp = &u;
             layer.ffn_down_shexp = &d;
             static std::vector<float> x(4096), out(4096);
             layer_shared_ffn_batch(out.data(), engine, &layer, x.data(), 1);
         },
         "keel: shared expert tensors do not share the expected Q8_0 layout"},
        {"Q8_0 gate and up over a Q4_K down",
         [=] {
             // The same kind of pointer exchange as the Q2_K gate over a Q4_K down, which the
             // feed-forward test expects to work; with a Q8_0 gate and up the pairing is refused.
             keel_layer_weights layer = *q8_0_layer;
             layer.ffn_down_exps = q4_k_down;
             const u64 stride = u64{keel_active_variant.n_hc} * keel_active_variant.n_embd;
             static std::vector<float> in(2 * stride, 0.5f), out(2 * stride);
             static const std::int32_t tokens[2] = {65, 66};
             layer_ffn_batch({out.data(), engine, &layer, 0, in.data(), tokens, 2, nullptr, 0.0f});
         },
         "keel: unsupported gate/up expert tensor type for batch"},
    };
    // Each body runs in a child process, which must leave through a normal exit with status 1; a
    // crash by signal would fail the test. The newline is added here because the table holds the
    // messages without it.
    for (const Death& d : deaths)
        EXPECT_EXIT(d.body(), testing::ExitedWithCode(1), keel_test::exactly(d.message + "\n"))
            << d.name;
}

}  // namespace prefill_kernels_test
