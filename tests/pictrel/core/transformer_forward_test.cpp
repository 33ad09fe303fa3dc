// What the FLUX.2 transformer's forwards must keep equal: the reference
// passes against the plain one, the split layers against the fused ones,
// memory options and gradient checkpointing against none (also for LoRA
// gradients), quantized models against the float one; and the checks the
// three public forwards run on their inputs.
#include <gtest/gtest.h>

#include "core/lora_adapter.h"
#include "flux2/flux2_forward_models.h"
#include "flux2/zedu2_attention.h"
#include "flux2/zedu2_feed_forward.h"
#include "flux2/zedu2_parallel_attention.h"
#include "flux2/zedu2_single_transformer_block.h"
#include "flux2/zedu2_transformer_block.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace transformer_forward_test {

using pictrel_test::ForwardFolder;
using pictrel_test::relativeError;
using zedu2_transformer::Zedu2Transformer2DModel;

// The explicit key makes the result depend on the shape and seed alone, not on the global random
// state that mx::random::seed sets. Equal arguments give equal arrays, so arrays drawn together
// need different seeds to differ.
mx::array seededNormal(const mx::Shape& shape, int seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Linear weights are [out, in], so rows picks output features and cols picks input features. A
// layer with several outputs joined is split by rows, and one that reads several joined inputs is
// split by columns.
mx::array rows(const mx::array& w, int begin, int end) { return mx::slice(w, {begin, 0}, {end, w.shape(1)}); }
mx::array cols(const mx::array& w, int begin, int end) { return mx::slice(w, {0, begin}, {w.shape(0), end}); }

// Replaces only the parameters whose dotted paths are listed; the others keep their present
// arrays. Callers rely on this to change some weights of a module in a second call.
void set(mx::nn::Module& m, const std::vector<std::pair<std::string, mx::array>>& weights) {
    m.update(mx::nn::unflatten(weights));
}

// Three forwards are tied together here: the plain pass, the pass that also extracts a key/value
// cache from reference tokens, and the pass that reuses such a cache. The second half repeats the
// comparison on single attention modules, where an empty cache must change nothing.
TEST(TransformerForward, ReferencePassesAgreeWithThePlainPass) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    const auto in = folder.inputs();
    const auto plain = (*model)(in);
    ASSERT_TRUE(plain.has_value());

    // No reference tokens: the extraction is the plain pass, with empty entries.
    const auto empty = model->forwardKVExtract(in, mx::zeros({1, 0, 128}), mx::zeros({0, 4}, mx::int32));
    // The reference had zero tokens but kept its batch and width axes, so the extraction must
    // accept a zero-length sequence. The keys checked below then have 2 heads of width 32 and 0
    // rows, rather than the entry being absent.
    ASSERT_TRUE(empty.has_value()) << empty.error().detail;
    EXPECT_LE(relativeError(empty->first, *plain), 1e-5f);
    EXPECT_EQ(empty->second.singleStreamEntry(1)->keys.shape(), (mx::Shape{1, 2, 0, 32}));

    // The cached pass on an extraction's cache gives that extraction's prediction.
    const auto extracted = model->forwardKVExtract(in, folder.input("reference"), folder.input("refIds"));
    ASSERT_TRUE(extracted.has_value());
    const auto cached = model->forwardKVCached(in, extracted->second);
    ASSERT_TRUE(cached.has_value());
    EXPECT_LE(relativeError(*cached, extracted->first), 1e-5f);
    EXPECT_GT(relativeError(*cached, *plain), 1e-3f);  // the reference tokens matter

    // Cached attention over R = 0 reference rows is the plain attention.
    const auto tables = model->posEmbed()(
        mx::concatenate({zedu2_rope::generateTextPositionIDs(3), zedu2_rope::generateImagePositionIDs(2, 2)}, 0));
    // The counts must fit the tables: 3 text ids, then 2 x 2 = 4 image ids, give 7 rows. x has the
    // 4 image tokens, c the 3 text tokens, and h all 7 for the single-stream module.
    const mx::array x = seededNormal({1, 4, 64}, 1), c = seededNormal({1, 3, 64}, 2), h = seededNormal({1, 7, 64}, 3);
    const zedu2_kv_cache::LayerKVCacheEntry none{mx::zeros({1, 2, 0, 32}), mx::zeros({1, 2, 0, 32})};
    // The child list holds base-class pointers, and the cast to a reference throws if the block
    // has another type, so a changed block class fails here instead of yielding a null pointer.
    auto& attn = dynamic_cast<zedu2_transformer_block::Zedu2TransformerBlock&>(*model->child_list("transformerBlocks")[0])
                     .child_as<zedu2_attention::Zedu2Attention>("attn");
    const auto [img, txt] = attn(x, c, tables);
    const auto [cachedImg, cachedTxt] = attn.callWithKVCached(x, c, tables, none);
    EXPECT_LE(relativeError(cachedImg, img), 1e-6f);
    EXPECT_LE(relativeError(cachedTxt, txt), 1e-6f);
    auto& parallel =
        dynamic_cast<zedu2_single_transformer_block::Zedu2SingleTransformerBlock&>(*model->child_list("singleTransformerBlocks")[0])
            .child_as<zedu2_parallel_attention::Zedu2ParallelSelfAttention>("attn");
    // The last argument, 3, matches the text rows at the front of h. It must change together with
    // the token counts above, because h carries no mark of where its text ends.
    EXPECT_LE(relativeError(parallel.callWithKVCached(h, tables, none, 3), parallel(h, tables)), 1e-6f);
}

// A block takes lists of modulation sets, and a list may be shorter than the number of halves. The
// test pins down what a shorter list means by comparing it with the same list filled up with
// neutral sets.
TEST(TransformerForward, AbsentModulationSetsLeaveTheirHalfPlain) {
    mx::random::seed(9);
    zedu2_transformer_block::Zedu2TransformerBlock block(64, 2, 32);
    zedu2_single_transformer_block::Zedu2SingleTransformerBlock single(64, 2, 32);
    const mx::array x = seededNormal({2, 4, 64}, 1), c = seededNormal({2, 3, 64}, 2);
    // A set of shift 0, scale 0 and gate 1 changes nothing.
    const zedu2_modulation::ModulationParams neutral{mx::zeros({2, 64}), mx::zeros({2, 64}), mx::ones({2, 64})};
    const zedu2_modulation::ModulationParams other{seededNormal({2, 64}, 3), seededNormal({2, 64}, 4),
                                                   seededNormal({2, 64}, 5)};
    // The block takes image tokens first but returns the text first, the reverse of the attention
    // module, which returns image then text. Swapping the names in the binding would compare
    // arrays of 3 and 4 tokens with the wrong partners.
    const auto [c0, x0] = block(x, c, std::nullopt, {}, {});
    const auto [c1, x1] = block(x, c, std::nullopt, {neutral, neutral}, {neutral, neutral});
    EXPECT_LE(relativeError(x0, x1), 1e-6f);
    EXPECT_LE(relativeError(c0, c1), 1e-6f);
    // One set modulates the attention half only; the lists act per stream.
    const auto [c2, x2] = block(x, c, std::nullopt, {other}, {});
    // The filled-up call gives the image stream a neutral second set and the text stream a neutral
    // first one. Equality thus covers both a list that ends early and a list that is empty while
    // the other stream is modulated.
    const auto [c3, x3] = block(x, c, std::nullopt, {other, neutral}, {neutral});
    EXPECT_LE(relativeError(x2, x3), 1e-6f);
    EXPECT_LE(relativeError(c2, c3), 1e-6f);
    // Without this check the two comparisons above would also pass if the block ignored its
    // modulation sets altogether.
    EXPECT_GT(relativeError(x2, x0), 1e-3f);

    // The single-stream block expects the text rows ahead of the image rows on the token axis: 3 +
    // 4 = 7. That order is why the image part of its joined output is the slice from row 3 to row
    // 7 further down.
    const mx::array h = mx::concatenate({c, x}, 1);
    EXPECT_LE(relativeError(single(h, std::nullopt, std::nullopt, {}), single(h, std::nullopt, std::nullopt, {neutral})),
              1e-6f);
    // With the text given apart, only the image rows come back.
    const mx::array joined = single(h, std::nullopt, std::nullopt, {other});
    const mx::array apart = single(x, c, std::nullopt, {other});
    EXPECT_EQ(apart.shape(), x.shape());
    EXPECT_LE(relativeError(apart, mx::slice(joined, {0, 3, 0}, {2, 7, 64})), 1e-6f);
}

// Each split module receives slices of the fused module's weights, so agreement shows that the
// slice boundaries and the order of the parts are right. Independent random weights could not show
// this.
TEST(TransformerForward, SplitLayersEqualTheFusedOnes) {
    // inner is 2 heads of width 32, and mlp is 3 times dim. The parallel attention constructors
    // below are given no hidden width, so mlp has to equal the width they choose themselves or the
    // slices will not fit.
    const int dim = 64, inner = 64, mlp = 192;
    mx::random::seed(5);
    zedu2_feed_forward::Zedu2FeedForward fused(dim, mlp);
    zedu2_feed_forward::Zedu2FeedForwardSplit split(dim, mlp);
    const auto params = pictrel_test::parameters(fused);
    // The fused projection has 2 * 192 = 384 rows: 0 to 191 feed the gate and 192 to 383 feed the
    // branch it multiplies.
    const mx::array w = params.at("activation.proj.weight"), out = params.at("linearOut.weight");
    set(split, {{"linearGate.weight", rows(w, 0, mlp)}, {"linearUp.weight", rows(w, mlp, 2 * mlp)}, {"linearDown.weight", out}});
    const mx::array x = seededNormal({2, 5, dim}, 7);
    EXPECT_LE(relativeError(split(x), fused(x)), 1e-6f);
    // The gate is the first half: swapping the halves changes the output.
    set(split, {{"linearGate.weight", rows(w, mlp, 2 * mlp)}, {"linearUp.weight", rows(w, 0, mlp)}});
    // linearDown is not listed in the second update and keeps its weight, so the swapped halves
    // are the sole difference. They are not interchangeable because the activation acts on the
    // gate alone.
    EXPECT_GT(relativeError(split(x), fused(x)), 1e-2f);

    zedu2_parallel_attention::Zedu2ParallelSelfAttention attention(dim, 2, 32);
    zedu2_parallel_attention::Zedu2ParallelSelfAttentionSplit parts(dim, 2, 32);
    const auto a = pictrel_test::parameters(attention);
    // toQkvMlp has 3 * 64 + 2 * 192 = 576 rows: q 0-63, k 64-127, v 128-191, gate 192-383, up
    // 384-575. toOut reads the joined attention and perceptron results, so it is cut by columns at
    // 64; the sum of the two partial products equals the product with the whole matrix.
    const mx::array qkv = a.at("toQkvMlp.weight"), o = a.at("toOut.weight");
    set(parts, {{"toQ.weight", rows(qkv, 0, inner)},
                {"toK.weight", rows(qkv, inner, 2 * inner)},
                {"toV.weight", rows(qkv, 2 * inner, 3 * inner)},
                {"mlpGate.weight", rows(qkv, 3 * inner, 3 * inner + mlp)},
                {"mlpUp.weight", rows(qkv, 3 * inner + mlp, 3 * inner + 2 * mlp)},
                {"normQ.weight", a.at("normQ.weight")},
                {"normK.weight", a.at("normK.weight")},
                {"toAttnOut.weight", cols(o, 0, inner)},
                {"mlpDown.weight", cols(o, inner, inner + mlp)}});
    // The four axis widths add up to 32, the width of one head. The 1 x 5 grid supplies one
    // position row for each of the 5 tokens in x.
    zedu2_rope::Zedu2RoPE rope({8, 8, 8, 8}, 2000.0f);
    const auto tables = rope(zedu2_rope::generateImagePositionIDs(1, 5));
    EXPECT_LE(relativeError(parts(x, tables), attention(x, tables)), 1e-5f);
}

TEST(TransformerForward, GuidanceMattersOnlyToDev) {
    for (bool dev : {false, true}) {
        const ForwardFolder folder(dev);
        auto model = folder.load();
        const auto with = (*model)(folder.inputs(true)), without = (*model)(folder.inputs(false));
        ASSERT_TRUE(with && without);
        // Both predictions come from the same weights and differ only in whether guidance is
        // supplied. The non-dev model must ignore it completely, hence an exact zero instead of a
        // tolerance.
        if (dev)
            EXPECT_GT(relativeError(*with, *without), 1e-3f);
        else
            EXPECT_EQ(pictrel_test::maxAbsDifference(*with, *without), 0.0f);
    }
}

TEST(TransformerForward, MemoryOptionsAndCheckpointingKeepThePrediction) {
    const ForwardFolder folder(true);
    auto model = folder.load();
    const auto in = folder.inputs();
    const auto plain = (*model)(in);
    ASSERT_TRUE(plain.has_value());
    // The settings accumulate on one model: the last pass runs with checkpointing on top of the
    // low-memory option. The plain pass has to come first, while neither has been changed.
    model->setMemoryOptimization(memory_optimization_config::MemoryOptimizationConfig::ultraLowMemory);
    const auto frugal = (*model)(in);
    model->setGradientCheckpointing(true);
    const auto checkpointed = (*model)(in);
    ASSERT_TRUE(frugal && checkpointed);
    // Exact equality is asked for because these options may change when arrays are evaluated and
    // kept, but not the arithmetic that produces them.
    EXPECT_EQ(pictrel_test::maxAbsDifference(*frugal, *plain), 0.0f);
    EXPECT_EQ(pictrel_test::maxAbsDifference(*checkpointed, *plain), 0.0f);

    // Evaluation points follow blocks 2 and 5 of 8 with a frequency of 3.
    auto config = pictrel_test::forwardConfig(folder.geometry());
    // With single-stream blocks removed, every evaluation line must come from the double-stream
    // loop. Block indices start at 0, so a frequency of 3 fires after the third and sixth blocks;
    // the remaining two, 6 and 7, do not complete another group.
    config.numLayers = 8;
    config.numSingleLayers = 0;
    Zedu2Transformer2DModel eight(config, memory_optimization_config::MemoryOptimizationConfig(3, false, false));
    std::vector<std::string> evals;
    // The assertion inside the lambda leaves just the lambda when it fails, so the loop still runs
    // over whatever was logged up to then.
    for (const auto& line : pictrel_test::logOf([&] { ASSERT_TRUE(eight(in).has_value()); }))
        if (line.find("Eval ") != std::string::npos) evals.push_back(line);
    EXPECT_EQ(evals, (std::vector<std::string>{"[Zedu2:V] Eval at double-stream block 2",
                                               "[Zedu2:V] Eval at double-stream block 5"}));
    eight.setGradientCheckpointing(true);
    // The frequency of 3 is still configured; turning checkpointing on is enough to silence the
    // evaluation points.
    EXPECT_EQ(pictrel_test::countContaining(pictrel_test::logOf([&] { ASSERT_TRUE(eight(in).has_value()); }), "Eval "),
              0u);
}

// LoRA adapters of rank 4 on every block's toQ and toQkvMlp; only they train.
std::vector<std::shared_ptr<lora_adapter::LoRALinear>> adapt(Zedu2Transformer2DModel& model) {
    std::vector<std::shared_ptr<lora_adapter::LoRALinear>> adapters;
    int seed = 40;
    // Wraps the layer stored under key in an adapter and puts the adapter in its place, with the
    // original layer as its base. Both factors start random and nonzero: were the second one zero,
    // as is common for LoRA, the first would get a zero gradient and the nonzero check on
    // gradients would fail.
    auto inject = [&](mx::nn::Module& owner, const char* key) {
        auto base = std::dynamic_pointer_cast<mx::nn::Linear>(owner.child(key));
        const int in = base->weight().shape(1), out = base->weight().shape(0);
        auto adapter = std::make_shared<lora_adapter::LoRALinear>(
            base, mx::multiply(seededNormal({4, in}, seed++), 0.1f), mx::multiply(seededNormal({out, 4}, seed++), 0.1f),
            0.5f);
        owner.replace_child(key, adapter);
        adapters.push_back(adapter);
    };
    for (const auto& block : model.child_list("transformerBlocks")) inject(*block->child("attn"), "toQ");
    for (const auto& block : model.child_list("singleTransformerBlocks")) inject(*block->child("attn"), "toQkvMlp");
    // The order matters. Freezing the whole model after injection also freezes the adapters, and
    // they are then released one by one. Passing false keeps the release from reaching the wrapped
    // base layer, so just the two factors of each adapter are trained.
    model.freeze();
    for (const auto& a : adapters) a->unfreeze(false);
    return adapters;
}

// Differentiates the mean squared prediction with respect to the trainable parameters; squaring
// and averaging give the scalar that a gradient needs. The inputs are captured by the lambda, so
// the argument list is empty. The prediction is dereferenced unchecked, so callers must pass
// inputs the model accepts.
std::pair<float, mx::nn::Tree> lossAndGradients(Zedu2Transformer2DModel& model, const zedu2_transformer::TransformerInputs& in) {
    auto step = mx::nn::value_and_grad([&](mx::nn::Module& m, const std::vector<mx::array>&) {
        auto prediction = dynamic_cast<Zedu2Transformer2DModel&>(m)(in);
        return std::vector<mx::array>{mx::mean(mx::square(*prediction))};
    });
    auto [loss, grads] = step(model, {});
    return {loss[0].item<float>(), grads};
}

TEST(TransformerForward, CheckpointingKeepsLoRAGradients) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    const auto adapters = adapt(*model);
    const auto in = folder.inputs();
    // This first run is the baseline and must come before checkpointing is switched on. The second
    // run uses the same adapters and inputs, so the gradients can be compared entry by entry.
    const auto [loss, grads] = lossAndGradients(*model, in);
    model->setGradientCheckpointing(true);
    const auto [loss2, grads2] = lossAndGradients(*model, in);
    EXPECT_FLOAT_EQ(loss2, loss);
    const auto a = mx::nn::flatten(grads), b = mx::nn::flatten(grads2);
    ASSERT_EQ(a.size(), 2u * 4);  // loraA and loraB of two double and two single blocks
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        // A checkpointed pass that cut the adapters off from the loss would give zero gradients.
        // Asking for a nonzero baseline, then for agreement with it, rules that out.
        EXPECT_GT(mx::max(mx::abs(a[i].second)).item<float>(), 0.0f) << a[i].first;
        EXPECT_LE(relativeError(b[i].second, a[i].second), 1e-5f) << a[i].first;
    }
    // The model has its own arrays back.
    EXPECT_EQ(pictrel_test::maxAbsDifference(*(*model)(in), *(*model)(in)), 0.0f);
}

TEST(TransformerForward, CheckpointingLowersThePeakOfA16BlockStack) {
    fixtures::Flux2Geometry g = fixtures::flux2ForwardGeometry(false);
    auto config = pictrel_test::forwardConfig(g);
    config.numLayers = 0;
    config.numSingleLayers = 16;
    mx::random::seed(3);
    Zedu2Transformer2DModel model(config);
    // 256 image tokens match the 16 x 16 grid of ids, and 64 text tokens match the text ids, so
    // each single-stream block handles 320 tokens. The sequence and the stack are long enough for
    // stored activations to weigh on the peak.
    const zedu2_transformer::TransformerInputs in{seededNormal({1, 256, 128}, 1), seededNormal({1, 64, 192}, 2),
                                                  mx::array({0.5f}), std::nullopt,
                                                  zedu2_rope::generateImagePositionIDs(16, 16),
                                                  zedu2_rope::generateTextPositionIDs(64)};
    // Peak memory is a process-wide counter, so it is reset before each run; otherwise the second
    // reading could not fall below the first. Clearing the cache also drops buffers left over from
    // the previous run.
    auto peak = [&](bool checkpointing) {
        model.setGradientCheckpointing(checkpointing);
        mx::clear_cache();
        mx::reset_peak_memory();
        const auto [loss, grads] = lossAndGradients(model, in);
        return mx::get_peak_memory();
    };
    const std::size_t plain = peak(false), checkpointed = peak(true);
    // Checkpointing has to save more than a quarter: a plain peak of 400 MB, for example, requires
    // the other to stay below 300 MB. A mere "less than" could pass on noise.
    EXPECT_LT(checkpointed, plain * 3 / 4) << plain << " vs " << checkpointed;
}

// The float model with every linear weight replaced by what `quantized`
// holds, dequantized.
std::unique_ptr<Zedu2Transformer2DModel> dequantizedTwin(const ForwardFolder& folder, const mx::nn::Module& quantized) {
    auto twin = folder.load();
    std::vector<std::pair<std::string, mx::array>> weights;
    // Layers that were not quantized fail the cast and keep the float weights already loaded. The
    // "biases" read here are the offsets of affine quantization, where a weight is scale * code +
    // offset, not the additive bias of a linear layer.
    for (const auto& [path, module] : quantized.leaf_modules())
        if (const auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(module.get()))
            weights.emplace_back(path + ".weight", mx::dequantize(q->weight(), q->parameter("scales"),
                                                                  q->parameter("biases"), q->group_size(), q->bits(), "affine",
                                                                  mx::float32));
    // If nothing had been quantized, the twin and the model would be the same float model and
    // every comparison between them would pass without testing anything.
    EXPECT_FALSE(weights.empty());
    twin->update(mx::nn::unflatten(weights));
    return twin;
}

TEST(TransformerForward, QuantizedModelsStayNearTheFloatModel) {
    const ForwardFolder folder(false);
    auto reference = folder.load();
    const auto in = folder.inputs();
    const mx::array& ref = folder.input("reference");
    const mx::array& refIds = folder.input("refIds");
    const auto plain = (*reference)(in);
    ASSERT_TRUE(plain.has_value());
    // The bound is looser for 4 bits because a group of 64 weights then has 16 levels instead of
    // 256, which makes the step between levels 255 / 15 = 17 times larger.
    for (const auto& [bits, bound] : {std::pair{8, 0.06f}, std::pair{4, 0.6f}}) {
        // Quantization rewrites the model in place, so each bit width starts from a freshly loaded
        // model. The twin has to be built afterwards, since it reads the quantized weights.
        auto model = folder.load();
        mx::nn::quantize(*model, 64, bits);
        auto twin = dequantizedTwin(folder, *model);
        const auto q = (*model)(in);
        const auto qx = model->forwardKVExtract(in, ref, refIds);
        ASSERT_TRUE(q && qx);
        // Each model reads the cache from its own extraction, so the cached comparison covers the
        // whole path of extracting and reusing, not just the last pass.
        const auto qc = model->forwardKVCached(in, qx->second);
        const auto tx = twin->forwardKVExtract(in, ref, refIds);
        ASSERT_TRUE(qc && tx);
        // Exactly the float model of the quantized weights, in all three forms…
        EXPECT_LE(relativeError(*q, *(*twin)(in)), 1e-4f) << bits;
        EXPECT_LE(relativeError(qx->first, tx->first), 1e-4f) << bits;
        EXPECT_LE(relativeError(*qc, *twin->forwardKVCached(in, tx->second)), 1e-4f) << bits;
        // … and near the float model.
        EXPECT_LE(relativeError(*q, *plain), bound) << bits;
    }
}

TEST(TransformerForward, BadInputsFailWithNamedErrorsAndChangeNothing) {
    const ForwardFolder folder(false);
    auto model = folder.load();
    // Each bad input is a copy of the valid one with a single field changed, so the error can come
    // from that field alone: a text width one short of 192, 5 id rows for 6 image tokens, or a
    // text batch of 2 beside an image batch of 1.
    auto in = folder.inputs();
    auto narrow = in;
    narrow.encoderHiddenStates = mx::zeros({1, 5, 191});
    auto shortIds = in;
    shortIds.imgIds = mx::slice(in.imgIds, {0, 0}, {5, 4});
    auto batch = in;
    batch.encoderHiddenStates = mx::zeros({2, 5, 192});
    for (const auto& [bad, words] : std::vector<std::pair<zedu2_transformer::TransformerInputs, std::string>>{
             {narrow, "encoderHiddenStates width 191"}, {shortIds, "imgIds has 5 rows for 6 tokens"},
             {batch, "encoderHiddenStates batch 2"}}) {
        const auto r = (*model)(bad);
        ASSERT_FALSE(r.has_value()) << words;
        EXPECT_EQ(r.error().name, "invalidConfiguration");
        EXPECT_NE(r.error().detail.find(words), std::string::npos) << r.error().detail;
    }
    const auto badRef = model->forwardKVExtract(in, mx::zeros({1, 4, 128}), mx::zeros({3, 4}, mx::int32));
    ASSERT_FALSE(badRef.has_value());
    EXPECT_NE(badRef.error().detail.find("refIds has 3 rows for 4 tokens"), std::string::npos);

    auto extracted = model->forwardKVExtract(in, folder.input("reference"), folder.input("refIds"));
    ASSERT_TRUE(extracted.has_value());
    // Erasing from a copy keeps the extraction whole, which the last step needs: it runs the
    // cached pass on the full cache to show that the failed calls left the model usable.
    auto partial = extracted->second;
    partial.singleStreamEntries().erase(1);
    const auto missing = model->forwardKVCached(in, partial);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().detail, "Invalid configuration: Missing KV cache for single-stream block 1");
    // The model still works.
    const auto next = model->forwardKVCached(in, extracted->second);
    ASSERT_TRUE(next.has_value());
    EXPECT_LE(relativeError(*next, extracted->first), 1e-5f);
}

}  // namespace transformer_forward_test
