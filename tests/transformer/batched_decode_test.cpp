// Decoding several sequences in one forward pass: every row must get exactly
// the logits its own decode step gives, whatever the other rows' lengths and
// cache storage, with shared-KV and sliding-window layers in the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>

#include "dense_reference.h"
#include "kv/kv_cache.h"
#include "mx/ops.h"

namespace batched_decode_test {

using dense_test::promptTokens;
using dense_test::rows;
using dense_test::tokenArray;
using dense_test::Vec;

// On a tie the first maximum wins, so equal logits pick the lowest token id and both decodes
// choose alike. An empty row gives 0, since begin and end coincide; that is what a failed
// forwardAlone leads to.
std::uint32_t argmax(const Vec& row) {
    return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// One sequence, decoded twice: alone through the standard forward, and as a
// row of the batched forward, each over a cache of its own.
struct Sequence {
    // Both caches are built with the same options and fed the same prompt, so they hold the same
    // state until the batched decode starts writing to together.
    kv::KVCache alone, together;
    std::uint32_t alone_token = 0, together_token = 0;
};

// Returns the logits of the last position only, which are the ones that choose the next token, so
// the same function serves the whole-prompt prefill and a one-token step. A failed forward records
// a non-fatal failure and gives an empty row, because a fatal gtest assertion cannot be used in a
// function that returns a value.
Vec forwardAlone(transformer::Transformer& model, kv::KVCache& cache, const mx::array& tokens, bool in_place) {
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    ctx.allow_fused_kv_attn = in_place;
    auto logits = model.forwardWith(ctx, tokens);
    EXPECT_TRUE(logits) << (logits ? "" : logits.error().name);
    return logits ? rows(*logits).back() : Vec{};
}

// lengths sets the number of sequences. four_bit_cache is indexed by the same number and so needs
// an entry for each length, while in_place may be left empty.
struct Case {
    const char* name;
    fixtures::DenseModelSpec spec;
    std::vector<int> lengths;
    std::vector<bool> four_bit_cache;  // per sequence
    std::vector<bool> in_place = {};   // per sequence: its quantized cache read in place (none when empty)
};

// The last assertions of the decode test rely on this setting: a layer with a source layer stores
// nothing itself, and its own cache length has to stay 0.
fixtures::DenseModelSpec gemmaWithSharedLayers() {
    fixtures::DenseModelSpec spec = fixtures::tinyGemma3Spec();
    spec.kv_shared_layers = 4;
    return spec;
}

TEST(BatchedDecodeTest, EveryRowGetsTheLogitsOfItsOwnDecodeStep) {
    const std::vector<Case> cases = {
        {"dense and 4-bit caches of different lengths", fixtures::tinyHeadDim64Model(4), {3, 17, 300, 1000}, {false, true, false, true}},
        {"lengths 5 and 9", fixtures::tinyHeadDim64Model(4), {5, 9}, {false, false}},
        {"sliding and shared-KV layers", gemmaWithSharedLayers(), {3, 12, 30}, {false, false, false}},
        {"4-bit caches read in place and dequantized beside a dense one", fixtures::tinyHeadDim64Model(4),
         {3, 1100, 1030}, {false, true, true}, {false, true, false}},
    };
    const kv_quant::Options four_bit{64, kv_quant::Scheme::affine, 4};
    constexpr int kSteps = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = dense_test::loadDense(c.spec);
        ASSERT_TRUE(loaded);
        transformer::Transformer& model = loaded->model;
        const int vocab = static_cast<int>(loaded->config.vocab_size);
        const std::uint32_t layers = loaded->config.num_hidden_layers;
        std::vector<Sequence> seqs;
        // std::vector<bool> packs its elements and cannot back a std::span<const bool>, hence a
        // plain array. make_unique zero-initialises it, so a case with an empty in_place list gets
        // false for each sequence.
        const auto in_place = std::make_unique<bool[]>(c.lengths.size());
        for (std::size_t s = 0; s < c.in_place.size(); ++s) in_place[s] = c.in_place[s];
        for (std::size_t s = 0; s < c.lengths.size(); ++s) {
            const kv_quant::Options opts = c.four_bit_cache[s] ? four_bit : kv_quant::Options{};
            Sequence seq{*kv::KVCache::initWithConfigAndHeadDim(layers, opts),
                         *kv::KVCache::initWithConfigAndHeadDim(layers, opts)};
            std::vector<int> prompt = promptTokens(c.lengths[s], vocab);
            // Rotating by the sequence index moves the starting token: sequence 0 keeps its prompt
            // as generated, sequence 2 begins at its third token. The modulo keeps the middle
            // iterator inside the prompt even when the index reaches its length.
            std::rotate(prompt.begin(), prompt.begin() + static_cast<long>(s % prompt.size()), prompt.end());
            const mx::array tokens = tokenArray(prompt, 0, c.lengths[s]);
            // Both caches are prefilled through the standard forward, so a later difference
            // between the two rows can come only from the batched decode steps.
            seq.alone_token = argmax(forwardAlone(model, seq.alone, tokens, in_place[s]));
            seq.together_token = argmax(forwardAlone(model, seq.together, tokens, in_place[s]));
            seqs.push_back(std::move(seq));
        }
        for (int step = 0; step < kSteps; ++step) {
            std::vector<std::uint32_t> tokens;
            std::vector<kv::KVCache*> caches;
            std::vector<std::int32_t> positions;
            for (Sequence& seq : seqs) {
                tokens.push_back(seq.together_token);
                // The pointer goes into an element of seqs, which is valid because the vector
                // stopped growing before the decode loop; adding a sequence here could move the
                // elements and leave dangling pointers.
                caches.push_back(&seq.together);
                // A row's position is the number of tokens its cache already holds. After a prompt
                // of 17 tokens the first step passes 17 and the next one 18, while a 3-token row
                // in the same batch passes 3 and then 4.
                positions.push_back(static_cast<std::int32_t>(seq.together.offset));
            }
            auto together = model.forwardBatchedDecode(tokens, caches, positions,
                                                       std::span<const bool>(in_place.get(), seqs.size()));
            ASSERT_TRUE(together) << together.error().name;
            ASSERT_EQ(together->size(), seqs.size());
            for (std::size_t s = 0; s < seqs.size(); ++s) {
                SCOPED_TRACE("step " + std::to_string(step) + " sequence " + std::to_string(s));
                const mx::array& logits = (*together)[s];
                ASSERT_EQ(logits.shape(), (mx::Shape{1, 1, vocab}));
                Sequence& seq = seqs[s];
                // The token goes in as a 1 x 1 array, one sequence of one position, and takes the
                // same in-place setting as the batched row so that both read their cache the same
                // way.
                const Vec alone = forwardAlone(model, seq.alone,
                                               mx::array(std::vector<std::int32_t>{static_cast<std::int32_t>(seq.alone_token)},
                                                         {1, 1}),
                                               in_place[s]);
                const Vec row = rows(logits).back();
                // The comparison is exact, with no tolerance: batching may not change even the
                // rounding of a row. Being fatal, it also stops the test at the first step that
                // differs, before later steps diverge as a consequence.
                ASSERT_EQ(row, alone);
                seq.alone_token = argmax(alone);
                seq.together_token = argmax(row);
            }
        }
        for (std::size_t s = 0; s < seqs.size(); ++s) {
            const kv::KVCache& cache = seqs[s].together;
            // Each step appends one token, so a prompt of 3 ends at 3 + 32 = 35.
            const std::uint64_t length = static_cast<std::uint64_t>(c.lengths[s]) + kSteps;
            EXPECT_EQ(cache.offset, length);
            for (std::uint32_t i = 0; i < layers; ++i) {
                const bool shared = model.layers[i].kv_source_layer.has_value();
                // A layer that reads another layer's keys and values must not append its own; a
                // nonzero length here would mean the batched path stored them twice.
                EXPECT_EQ(cache.layers[i].len, shared ? 0 : length) << "layer " << i;
            }
            // Applies only when layer 0 is a sliding-window layer. Its len still counts all tokens
            // seen, but the view handed to attention is cut to the window along axis 2, the
            // sequence axis.
            if (loaded->config.sliding_window_enabled && !transformer::layerIsGlobal(loaded->config, 0)) {
                auto view = cache.denseView(0);
                ASSERT_TRUE(view);
                EXPECT_EQ(view->keys.shape(2), std::min<int>(static_cast<int>(length), c.spec.sliding_window));
            }
        }
    }
}

TEST(BatchedDecodeTest, MalformedBatchesAreRefused) {
    auto loaded = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    kv::KVCache cache = *kv::KVCache::initWithConfigAndHeadDim(loaded->config.num_hidden_layers, {});
    std::vector<kv::KVCache*> one{&cache}, none{nullptr}, empty;
    // Valid ids run from 0 to vocab_size - 1, so this one is past the end.
    const std::uint32_t out_of_vocab = loaded->config.vocab_size + 5;
    // caches points at one of the vectors declared above, which therefore have to outlive the
    // table.
    struct Bad {
        const char* what;
        std::vector<std::uint32_t> tokens;
        std::vector<kv::KVCache*>* caches;
        std::vector<std::int32_t> positions;
        const char* error;
    };
    const std::vector<Bad> bad = {
        {"no rows", {}, &empty, {}, "InvalidBatch"},
        {"fewer positions than rows", {1}, &one, {}, "InvalidBatch"},
        {"a row without a cache", {1}, &none, {0}, "MissingCache"},
        {"a token outside the vocabulary", {out_of_vocab}, &one, {0}, "InvalidTokenId"},
    };
    for (const Bad& b : bad) {
        auto result = model.forwardBatchedDecode(b.tokens, *b.caches, b.positions);
        ASSERT_FALSE(result) << b.what;
        EXPECT_EQ(result.error().name, b.error) << b.what;
    }
    // The cache is handed over in two of the refused batches, so an offset of 0 shows that the
    // checks run before anything is appended.
    EXPECT_EQ(cache.offset, 0u);
}

}  // namespace batched_decode_test
