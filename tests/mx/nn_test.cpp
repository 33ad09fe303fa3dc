// Modules: parameter trees and their dotted paths, freezing, updates,
// replacing children, the layers, and gradients of a module's trainable
// parameters.
#include "mx/nn.h"

#include <gtest/gtest.h>

#include "mx/quantized.h"
#include "mx/random.h"
#include "mx/transforms.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace nn_test {

// Gives the dotted paths in flatten's own order, without sorting, so tests that compare whole
// vectors also pin that order.
std::vector<std::string> keys(const nn::Tree& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : nn::flatten(t)) out.push_back(k);
    return out;
}

// A normalize-then-project block whose input and output are both d wide, which lets Model add the
// result back to its input. Without a bias each block contributes exactly two parameters,
// attn.weight and norm.weight.
struct Block : nn::Module {
    explicit Block(int d) {
        register_child("attn", std::make_shared<nn::Linear>(d, d, false));
        register_child("norm", std::make_shared<nn::RMSNorm>(d));
    }
    // Both children are looked up by name on every call. A module put in place by replace_child or
    // quantize therefore takes part in the next forward pass, provided it can still be used as an
    // nn::Linear.
    array operator()(const array& x) const { return child_as<nn::Linear>("attn")(child_as<nn::RMSNorm>("norm")(x)); }
};

// Covers the places a parameter can live: in a direct child, in a module of a list, and on the
// module itself. Input has a last axis of 4, embed widens it to 8, each block adds its output to
// h, and scale multiplies the 8 features.
struct Model : nn::Module {
    Model() {
        register_child("embed", std::make_shared<nn::Linear>(4, 8));
        register_list("blocks", {std::make_shared<Block>(8), std::make_shared<Block>(8)});
        register_parameter("scale", ones({8}));
    }
    array operator()(const array& x) const {
        array h = child_as<nn::Linear>("embed")(x);
        // The cast is unchecked. It holds because the constructor fills the list with Block
        // objects, so another type put in this list would need a different call here.
        for (const auto& b : child_list("blocks")) h = add(h, static_cast<const Block&>(*b)(h));
        return multiply(h, parameter("scale"));
    }
};

// A linear layer that adds a scaled second weight: a stand-in for an adapter
// put in place of a child.
struct Doubled : nn::Linear {
    // Starts from the base layer's own weight and bias arrays, so the weight keeps its id. With
    // extra all ones, every output feature gains the sum of the input's last axis, which makes the
    // replacement visible in the result.
    explicit Doubled(const nn::Linear& base) : nn::Linear(base.weight(), base.bias()) {
        register_parameter("extra", ones_like(base.weight()));
    }
    // Overrides forward, since Block calls its child through an nn::Linear reference and the
    // override has to be reached from there.
    array forward(const array& x) const override { return add(Linear::forward(x), matmul(x, transpose(parameter("extra")))); }
};

TEST(MxNn, ParameterTreesFlattenToDottedPathsAndBack) {
    Model m;
    // The paths are in sorted order, not in the order of registration: embed is registered before
    // blocks but is listed after it.
    const std::vector<std::string> all = {"blocks.0.attn.weight", "blocks.0.norm.weight", "blocks.1.attn.weight",
                                          "blocks.1.norm.weight", "embed.bias",           "embed.weight",
                                          "scale"};
    EXPECT_EQ(keys(m.parameters()), all);
    ASSERT_TRUE(m.parameters().map().at("blocks").is_list());
    EXPECT_EQ(m.parameters().map().at("blocks").list().size(), 2u);

    auto flat = nn::flatten(m.parameters());
    // The round trip is compared by array id as well as by path, so unflatten must carry the same
    // arrays along and not equal copies.
    auto back = nn::flatten(nn::unflatten(flat));
    ASSERT_EQ(back.size(), flat.size());
    for (std::size_t i = 0; i < flat.size(); ++i) {
        EXPECT_EQ(back[i].first, flat[i].first);
        EXPECT_EQ(back[i].second.id(), flat[i].second.id());
    }
    // Positions no path names hold empty maps.
    nn::Tree gaps = nn::unflatten({{"blocks.2.w", array(1.0f)}});
    // The path names index 2 alone, so the list grows to 3 entries, and 0 and 1 are filled in as
    // empty maps.
    ASSERT_EQ(gaps.map().at("blocks").list().size(), 3u);
    EXPECT_TRUE(gaps.map().at("blocks").list()[0].map().empty());
    // Two dots in a row leave an empty segment, which is refused.
    EXPECT_THROW(nn::unflatten({{"a..b", array(1.0f)}}), std::invalid_argument);
    // Here x would have to be a list because of "0" and a map because of "k", so the two paths
    // cannot share a tree.
    EXPECT_THROW(nn::unflatten({{"x.0", array(1.0f)}, {"x.k", array(1.0f)}}), std::invalid_argument);

    std::vector<std::string> leaves;
    for (const auto& [path, module] : m.leaf_modules()) leaves.push_back(path);
    // Leaf modules come in a different order from parameter paths: direct children first, then the
    // modules inside lists. Model and its Blocks are absent because they have children of their
    // own.
    EXPECT_EQ(leaves, (std::vector<std::string>{"embed", "blocks.0.attn", "blocks.0.norm", "blocks.1.attn",
                                                "blocks.1.norm"}));
}

TEST(MxNn, FreezingSelectsTheTrainableParameters) {
    Model m;
    m.freeze();
    EXPECT_TRUE(keys(m.trainable_parameters()).empty());
    // The structure stays: lists keep one (empty) map per module.
    EXPECT_EQ(m.trainable_parameters().map().at("blocks").list().size(), 2u);

    auto& attn1 = static_cast<Block&>(*m.child_list("blocks")[1]).child_as<nn::Linear>("attn");
    // The first argument says whether to descend into children, the second limits the call to the
    // named parameters.
    attn1.unfreeze(false, {"weight"});
    EXPECT_EQ(keys(m.trainable_parameters()), (std::vector<std::string>{"blocks.1.attn.weight"}));
    // Not recursive: only the module itself.
    m.child_list("blocks")[0]->unfreeze(false);
    // A Block owns no parameters directly, its weights belong to attn and norm, so unfreezing just
    // the block leaves the set as it was.
    EXPECT_EQ(keys(m.trainable_parameters()), (std::vector<std::string>{"blocks.1.attn.weight"}));
    // When recursive, a name is matched against the parameter's own name in every module. All five
    // weights become trainable, while embed.bias and scale stay frozen.
    m.unfreeze(true, {"weight"});
    EXPECT_EQ(keys(m.trainable_parameters()),
              (std::vector<std::string>{"blocks.0.attn.weight", "blocks.0.norm.weight", "blocks.1.attn.weight",
                                        "blocks.1.norm.weight", "embed.weight"}));
    m.freeze(true, {"weight"});
    // A name the module does not have is passed over without an error. The call need not be
    // recursive, as scale belongs to the model itself.
    m.unfreeze(false, {"scale", "missing"});
    EXPECT_EQ(keys(m.trainable_parameters()), (std::vector<std::string>{"scale"}));
}

TEST(MxNn, UpdatesSetNamedParametersAndRefuseWhatDoesNotFit) {
    Model m;
    // Keeps a handle on the array from before the update, so its id can show later that an unnamed
    // parameter was not replaced.
    array embed_before = m.child("embed")->parameter("weight");
    // The tree is sparse: naming blocks.1 leaves an empty map at blocks.0, which update must read
    // as nothing to change.
    nn::Tree good = nn::unflatten({{"scale", full({8}, array(2.0f))}, {"blocks.1.norm.weight", zeros({8})}});
    m.update(good);
    EXPECT_EQ(values(m.parameter("scale")), std::vector<double>(8, 2.0));
    EXPECT_EQ(values(m.child_list("blocks")[1]->child("norm")->parameter("weight")), std::vector<double>(8, 0.0));
    EXPECT_EQ(m.child("embed")->parameter("weight").id(), embed_before.id());

    // A refused update changes nothing, not even its valid entries.
    nn::Tree unknown = nn::unflatten({{"scale", ones({8})}, {"blocks.0.attn.nothing", ones({8})}});
    // The scale entry is valid and differs from the current value of 2. If entries were written
    // before the whole tree was checked, the next line would read ones.
    EXPECT_THROW(m.update(unknown), std::invalid_argument);
    EXPECT_EQ(values(m.parameter("scale")), std::vector<double>(8, 2.0));
    // The remaining refusals are a wrong shape, 9 against 8, and a list index past the two
    // existing blocks.
    EXPECT_THROW(m.update(nn::unflatten({{"scale", ones({9})}})), std::invalid_argument);
    EXPECT_THROW(m.update(nn::unflatten({{"blocks.2.norm.weight", ones({8})}})), std::invalid_argument);
    // Without verification what does not fit is skipped.
    m.update(unknown, false);
    // The valid half of the same tree now takes effect, and the unknown name is dropped.
    EXPECT_EQ(values(m.parameter("scale")), std::vector<double>(8, 1.0));
}

TEST(MxNn, AReplacedChildIsCalledAndListed) {
    random::seed(3);
    Model m;
    array x = random::normal({2, 4});
    // The reference output has to be built before the child is swapped, because m(x) afterwards
    // goes through the new one.
    array y0 = m(x);
    auto& block = *m.child_list("blocks")[0];
    // A copy of the shared pointer keeps the old layer alive after the block lets go of it. The
    // comparison of weights below still reads from it.
    auto base = block.child("attn");
    block.replace_child("attn", std::make_shared<Doubled>(static_cast<const nn::Linear&>(*base)));
    // The lookup as nn::Linear succeeds because Doubled derives from it, and the equal ids show
    // that the weight was handed over, not copied.
    EXPECT_EQ(block.child_as<nn::Linear>("attn").weight().id(), static_cast<const nn::Linear&>(*base).weight().id());
    auto k = keys(m.parameters());
    EXPECT_NE(std::find(k.begin(), k.end(), "blocks.0.attn.extra"), k.end());
    EXPECT_GT(max(abs(subtract(m(x), y0))).item<float>(), 1e-3f) << "the forward pass must reach the new child";
    // Replacing needs an existing name; it does not add a new child.
    EXPECT_THROW(block.replace_child("nothing", base), std::invalid_argument);
}

TEST(MxNn, LayersComputeTheirProducts) {
    random::seed(4);
    nn::Linear lin(6, 5);
    array x = random::normal({2, 3, 6});
    auto xv = values(x), wv = values(lin.weight()), bv = values(*lin.bias()), yv = values(lin(x));
    // 2 × 3 positions with 5 outputs each make 30 values. The loops fold the two leading axes into
    // 6 rows.
    ASSERT_EQ(yv.size(), 30u);
    for (int r = 0; r < 6; ++r)
        for (int o = 0; o < 5; ++o) {
            double s = bv[o];
            // The weight is stored as (outputs, inputs), so row o holds the 6 factors of output o
            // and the product is x times the transposed weight.
            for (int i = 0; i < 6; ++i) s += xv[r * 6 + i] * wv[o * 6 + i];
            EXPECT_NEAR(yv[r * 5 + o], s, 1e-5) << r << " " << o;
        }
    // Initial weights lie within 1/√inputs, about 0.408 for 6 inputs.
    EXPECT_LE(max(abs(lin.weight())).item<float>(), 1.0f / std::sqrt(6.0f));

    nn::Linear wide(64, 8);
    // The last axis of the weight is split into groups of 32, so 64 inputs give two groups per row
    // at 4 bits each value.
    nn::QuantizedLinear q(wide, 32, 4);
    EXPECT_TRUE(keys(q.trainable_parameters()).empty()) << "quantized layers start frozen";
    // Two similar names with different roles: bias is the vector the layer adds to its output,
    // while biases goes with scales into dequantize to recover the weight.
    EXPECT_EQ(keys(q.parameters()), (std::vector<std::string>{"bias", "biases", "scales", "weight"}));
    array xq = random::normal({3, 64});
    array w = dequantize(q.weight(), q.parameter("scales"), q.parameter("biases"), 32, 4);
    // The reference uses the dequantized weight and not that of wide, so the tolerance has to
    // cover arithmetic differences and not the loss from 4-bit codes.
    EXPECT_TRUE(allclose(q(xq), add(matmul(xq, transpose(w)), *wide.bias()), 1e-4, 1e-4).item<bool>());

    // With false as the last argument the layer has no parameters at all, so its tree flattens to
    // nothing.
    EXPECT_EQ(keys(nn::LayerNorm(8, 1e-6f, false).parameters()), std::vector<std::string>{});
    EXPECT_EQ(keys(nn::LayerNorm(8).parameters()), (std::vector<std::string>{"bias", "weight"}));
    EXPECT_EQ(keys(nn::RMSNorm(8).parameters()), (std::vector<std::string>{"weight"}));
}

TEST(MxNn, EmbeddingsLookUpRowsAndServeAsTiedHeads) {
    random::seed(5);
    nn::Embedding table(10, 64);
    // Id 3 appears twice, and 0 and 9 are the first and last rows. The (2, 2) shape shows that the
    // row width is appended to the shape of the ids.
    const array ids = array({3, 0, 9, 3}, Shape{2, 2});
    const auto tv = values(table.weight());
    const auto rows = values(table(ids));
    ASSERT_EQ(table(ids).shape(), (Shape{2, 2, 64}));
    const int picked[] = {3, 0, 9, 3};
    // Rows are compared exactly because a lookup does no arithmetic. For r = 2 the picked row is
    // 9, so column c is read from tv[9 * 64 + c].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ(rows[r * 64 + c], tv[picked[r] * 64 + c]) << r << " " << c;
    array x = random::normal({3, 64});
    // As a head the table turns vectors of width 64 into one score per row, here (3, 64) into (3,
    // 10).
    EXPECT_TRUE(allclose(table.as_linear(x), matmul(x, transpose(table.weight())), 1e-5, 1e-5).item<bool>());

    // The quantized table gives the rows of its dequantized weight, and its
    // tied head is the product with that weight.
    for (int bits : {4, 8}) {
        nn::QuantizedEmbedding q(table, 32, bits);
        EXPECT_TRUE(keys(q.trainable_parameters()).empty()) << "quantized layers start frozen";
        EXPECT_EQ(keys(q.parameters()), (std::vector<std::string>{"biases", "scales", "weight"}));
        array w = dequantize(q.weight(), q.parameter("scales"), q.parameter("biases"), 32, bits);
        // The lookup must match dequantizing the full table and then taking rows bit for bit. The
        // head below sums products and is therefore given a tolerance.
        EXPECT_TRUE(array_equal(q(ids), take(w, ids, 0)).item<bool>()) << bits;
        EXPECT_TRUE(allclose(q.as_linear(x), matmul(x, transpose(w)), 1e-4, 1e-4).item<bool>()) << bits;
        // Makes sure w really differs from the original table, so the checks above cannot pass by
        // using the unquantized weight.
        EXPECT_GT(max(abs(subtract(w, table.weight()))).item<float>(), 0.0f) << "the codes are lossy";
    }
}

// An autoencoder-style tree: a list of (blocks, resampler) pairs where the
// last pair has no resampler, and a triple child.
struct Pairs : nn::Module {
    // Lists within lists put several positions in one path. In down.0.0.1.weight the numbers are
    // the pair, the entry in the pair (0 for the blocks, 1 for the resampler) and the block, so it
    // is the weight of the second Linear in the first pair.
    Pairs() {
        auto pair = [](int blocks, bool resampler) {
            std::vector<std::shared_ptr<nn::Module>> items;
            for (int i = 0; i < blocks; ++i) items.push_back(std::make_shared<nn::Linear>(4, 4));
            std::vector<std::shared_ptr<nn::Module>> entries = {std::make_shared<nn::ModuleList>(items)};
            // Without a resampler the entry is left out and not stored as null, so position 1 does
            // not exist in the last pair. The refused update of down.1.1 relies on this.
            if (resampler) entries.push_back(std::make_shared<nn::Conv2d>(4, 4, 3, 2, 1));
            return std::make_shared<nn::ModuleList>(entries);
        };
        register_list("down", {pair(2, true), pair(1, false)});
        register_child("mid", std::make_shared<nn::ModuleList>(std::vector<std::shared_ptr<nn::Module>>{
                                  std::make_shared<nn::RMSNorm>(4), std::make_shared<nn::Linear>(4, 4, false)}));
    }
};

TEST(MxNn, ModuleListsNestPositionsInPathsUpdatesAndLeaves) {
    Pairs m;
    const std::vector<std::string> all = {"down.0.0.0.bias", "down.0.0.0.weight", "down.0.0.1.bias",
                                          "down.0.0.1.weight", "down.0.1.bias",     "down.0.1.weight",
                                          "down.1.0.0.bias", "down.1.0.0.weight", "mid.0.weight",
                                          "mid.1.weight"};
    EXPECT_EQ(keys(m.parameters()), all);
    std::vector<std::string> leaves;
    for (const auto& [path, module] : m.leaf_modules()) leaves.push_back(path);
    // Although down is registered first, mid leads, since direct children are listed before
    // registered lists.
    EXPECT_EQ(leaves, (std::vector<std::string>{"mid.0", "mid.1", "down.0.0.0", "down.0.0.1", "down.0.1",
                                                "down.1.0.0"}));

    // The convolution weight is (outputs, rows, columns, inputs), so {4, 3, 3, 4} holds the 144
    // zeros expected below.
    m.update(nn::unflatten({{"down.0.1.weight", zeros({4, 3, 3, 4})}, {"mid.1.weight", ones({4, 4})}}));
    auto flat = nn::flatten(m.parameters());
    // Looks a path up in flat, which was taken after the update and so holds the new arrays. A
    // path that is not found yields a default array.
    auto at = [&](const std::string& k) {
        for (auto& [p, a] : flat)
            if (p == k) return a;
        return array();
    };
    EXPECT_EQ(values(at("down.0.1.weight")), std::vector<double>(144, 0.0));
    EXPECT_EQ(values(at("mid.1.weight")), std::vector<double>(16, 1.0));
    // A position past the end of a list, or a list where a map belongs, is refused.
    EXPECT_THROW(m.update(nn::unflatten({{"down.1.1.weight", ones({4, 3, 3, 4})}})), std::invalid_argument);
    // The list mid has positions 0 and 1, so 2 is past its end. The next case gives a name where a
    // position is needed.
    EXPECT_THROW(m.update(nn::unflatten({{"mid.2.weight", ones({4})}})), std::invalid_argument);
    EXPECT_THROW(m.update(nn::unflatten({{"mid.weight", ones({4})}})), std::invalid_argument);
    m.freeze();
    EXPECT_TRUE(keys(m.trainable_parameters()).empty());
}

TEST(MxNn, QuantizeReplacesEveryPlainLinearOnce) {
    random::seed(6);
    Model m;  // its 4-wide embedding cannot be quantized in groups of 32
    EXPECT_THROW(nn::quantize(m, 32, 4), std::invalid_argument);
    // The cast gives null while the child is still a plain Linear. Every layer has to be checked
    // before the first is replaced, or a refusal would leave the model half converted.
    EXPECT_FALSE(dynamic_cast<nn::QuantizedLinear*>(m.child_list("blocks")[0]->child("attn").get()))
        << "a refused quantization changes nothing";

    // Has a quantizable layer in each place the walk must reach: a direct child, an embedding, a
    // Block inside a list, and a ModuleList entry. The last axes are 64 or 32, so groups of 32
    // divide them.
    struct Wide : nn::Module {
        Wide() {
            register_child("head", std::make_shared<nn::Linear>(64, 8));
            register_child("table", std::make_shared<nn::Embedding>(5, 64));
            register_list("blocks", {std::make_shared<Block>(64)});
            register_child("pair", std::make_shared<nn::ModuleList>(std::vector<std::shared_ptr<nn::Module>>{
                                       std::make_shared<nn::Linear>(32, 32, false)}));
        }
    } w;
    array x = random::normal({2, 64});
    // This reference points into the child that quantize replaces, so it may be used for the
    // expected output here but not after the call.
    auto& head = w.child_as<nn::Linear>("head");
    array expected = head(x);
    nn::quantize(w, 32, 8);
    auto* q = dynamic_cast<nn::QuantizedLinear*>(w.child("head").get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->bits(), 8);
    EXPECT_EQ(q->group_size(), 32);
    // At 8 bits the result is compared with the original layer itself, hence the wider tolerance
    // for the rounding of the weights.
    EXPECT_TRUE(allclose((*q)(x), expected, 2e-2, 2e-2).item<bool>());
    EXPECT_TRUE(dynamic_cast<nn::QuantizedLinear*>(w.child_list("blocks")[0]->child("attn").get()));
    EXPECT_TRUE(dynamic_cast<nn::QuantizedLinear*>(w.child_as<nn::ModuleList>("pair")[0].get()));
    // The norm next to the quantized attn keeps its type, as it is neither a linear layer nor an
    // embedding.
    EXPECT_TRUE(dynamic_cast<nn::RMSNorm*>(w.child_list("blocks")[0]->child("norm").get()));
    auto* table = dynamic_cast<nn::QuantizedEmbedding*>(w.child("table").get());
    ASSERT_NE(table, nullptr) << "embeddings are quantized with the linear layers";
    EXPECT_EQ(table->bits(), 8);
    EXPECT_EQ(table->group_size(), 32);
    // Quantizing again leaves quantized layers as they are.
    auto before = w.child("head");
    auto table_before = w.child("table");
    // The settings differ from the first call, so a second conversion would not go unnoticed. The
    // comparison is by pointer, and the copies held in before and table_before keep those modules
    // alive, so a new one could not reuse their address.
    nn::quantize(w, 64, 4);
    EXPECT_EQ(w.child("head"), before);
    EXPECT_EQ(w.child("table"), table_before);
}

TEST(MxNn, Conv2dMatchesADirectSum) {
    random::seed(7);
    for (auto [stride, padding] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 0}}) {
        nn::Conv2d conv(3, 5, 3, stride, padding);
        EXPECT_EQ(conv.parameter("weight").shape(), (Shape{5, 3, 3, 3}));
        array x = random::normal({2, 5, 4, 3});
        array y = conv(x);
        // Integer division drops a last partial step. With stride 2 and padding 1, the height is
        // (5 + 2 - 3) / 2 + 1 = 3 and the width is (4 + 2 - 3) / 2 + 1 = 2.
        const int ho = (5 + 2 * padding - 3) / stride + 1, wo = (4 + 2 * padding - 3) / stride + 1;
        ASSERT_EQ(y.shape(), (Shape{2, ho, wo, 5})) << stride << " " << padding;
        auto xv = values(x), wv = values(conv.parameter("weight")), bv = values(conv.parameter("bias")),
             yv = values(y);
        for (int n = 0; n < 2; ++n)
            for (int i = 0; i < ho; ++i)
                for (int j = 0; j < wo; ++j)
                    for (int o = 0; o < 5; ++o) {
                        double s = bv[o];
                        for (int ki = 0; ki < 3; ++ki)
                            for (int kj = 0; kj < 3; ++kj) {
                                // Maps a kernel cell to the input cell it covers. With padding 1,
                                // i = 0 and ki = 0 give r = -1, which lies in the padding; such
                                // cells count as zero and are skipped.
                                int r = i * stride + ki - padding, c = j * stride + kj - padding;
                                if (r < 0 || r >= 5 || c < 0 || c >= 4) continue;
                                // Channels are the last axis of both arrays. The kernel is read in
                                // the same direction as the input, without flipping.
                                for (int ch = 0; ch < 3; ++ch)
                                    s += xv[((n * 5 + r) * 4 + c) * 3 + ch] * wv[((o * 3 + ki) * 3 + kj) * 3 + ch];
                            }
                        EXPECT_NEAR(yv[((n * ho + i) * wo + j) * 5 + o], s, 1e-4);
                    }
    }
    EXPECT_EQ(keys(nn::Conv2d(2, 2, 1, 1, 0, false).parameters()), std::vector<std::string>{"weight"});
}

// One filter per channel (groups = channels) and a dense one, against the
// sums written out.
TEST(MxNn, Conv1dMatchesADirectSum) {
    random::seed(9);
    for (int groups : {6, 1}) {
        SCOPED_TRACE(groups);
        nn::Conv1d conv(6, 6, 3, 1, 1, 1, groups);
        // Each filter sees this many input channels: 1 with 6 groups, all 6 with one group. It is
        // also the last axis of the weight.
        const int per_group = 6 / groups;
        EXPECT_EQ(conv.parameter("weight").shape(), (Shape{6, 3, per_group}));
        array x = random::normal({2, 5, 6});
        array y = conv(x);
        // The length stays 5, since padding of 1 on both sides makes up for a kernel of 3: 5 + 2 -
        // 3 + 1 = 5.
        ASSERT_EQ(y.shape(), (Shape{2, 5, 6}));
        auto xv = values(x), wv = values(conv.parameter("weight")), bv = values(conv.parameter("bias")),
             yv = values(y);
        for (int n = 0; n < 2; ++n)
            for (int t = 0; t < 5; ++t)
                for (int o = 0; o < 6; ++o) {
                    double s = bv[o];
                    // First input channel of the group that output o belongs to. With 6 groups it
                    // is o itself; with one group o / 6 is 0, so every output starts at channel 0.
                    const int first = o / (6 / groups) * per_group;
                    for (int k = 0; k < 3; ++k) {
                        const int r = t + k - 1;
                        if (r < 0 || r >= 5) continue;
                        for (int c = 0; c < per_group; ++c)
                            s += xv[(n * 5 + r) * 6 + first + c] * wv[(o * 3 + k) * per_group + c];
                    }
                    EXPECT_NEAR(yv[(n * 5 + t) * 6 + o], s, 1e-4);
                }
    }
    EXPECT_EQ(keys(nn::Conv1d(4, 4, 2, 1, 0, 1, 4, false).parameters()), std::vector<std::string>{"weight"});
}

TEST(MxNn, ValueAndGradGivesATreeOfTheTrainableParameters) {
    random::seed(5);
    Model m;
    m.freeze();
    m.child_list("blocks")[1]->unfreeze(true, {"weight"});
    m.unfreeze(false, {"scale"});
    array x = random::normal({3, 4});
    // The loss reads its parameters from the model it is handed, not from a captured one. The cast
    // holds because a Model is passed below.
    nn::ModuleFn loss = [](nn::Module& model, const std::vector<array>& in) {
        return std::vector<array>{sum(square(static_cast<Model&>(model)(in[0])))};
    };
    // Records the arrays before the call, so the ids can show that differentiation did not leave
    // others in the model.
    auto params = nn::flatten(m.parameters());
    auto [outs, grads] = nn::value_and_grad(loss)(m, {x});

    EXPECT_EQ(keys(grads), (std::vector<std::string>{"blocks.1.attn.weight", "blocks.1.norm.weight", "scale"}));
    ASSERT_TRUE(grads.map().at("blocks").is_list());
    EXPECT_EQ(grads.map().at("blocks").list().size(), 2u);
    // The frozen block keeps its place with empty maps, so that positions in the gradient tree
    // still match those in the model.
    EXPECT_TRUE(grads.map().at("blocks").list()[0].map().at("attn").map().empty());
    // The model keeps its own arrays.
    auto after = nn::flatten(m.parameters());
    for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(after[i].second.id(), params[i].second.id());

    // The same gradient with the parameter as an explicit argument.
    auto& norm = *m.child_list("blocks")[1]->child("norm");
    // Writes its argument into the module before the forward pass, which makes the loss depend on
    // in[0] so that grad can differentiate by it.
    Closure explicit_fn = [&](const std::vector<array>& in) {
        norm.update(nn::unflatten({{"weight", in[0]}}));
        return std::vector<array>{sum(square(m(x)))};
    };
    array w = norm.parameter("weight");
    array expected = grad(explicit_fn)({w})[0];
    // Calling explicit_fn left its argument in the norm. The original weight has to go back before
    // the model is run again for the last check.
    norm.update(nn::unflatten({{"weight", w}}));
    // Index 1 is blocks.1.norm.weight in the order of the keys checked above; a further trainable
    // parameter that sorts earlier would shift it.
    EXPECT_TRUE(allclose(nn::flatten(grads)[1].second, expected, 1e-5, 1e-6).item<bool>());
    EXPECT_FLOAT_EQ(outs[0].item<float>(), sum(square(m(x))).item<float>());
}

}  // namespace nn_test
