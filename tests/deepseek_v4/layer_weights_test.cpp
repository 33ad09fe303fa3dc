// Loading DeepSeek-V4 blocks and draft stages by name, and the host and
// float32 copies the preparation makes of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "deepseek_v4/layer_weights.h"
#include "dsv4_folder.h"
#include "fixtures/output_capture.h"
#include "mx/ops.h"
#include "transformer/dsv4_binding.h"

namespace layer_weights_test {

using deepseek_v4::loadDsv4Layer;
using dsv4_test::Dsv4Folder;

// One load and its expected outcome. The stem looked up is prefix plus index, so "layers." and 3
// give "layers.3". The last two fields are compared on a successful load alone, which is why a
// failing row may hold true there without any effect.
struct LoadCase {
    const char* what;
    std::set<std::string> omitted;
    const char* prefix;
    std::size_t index;
    // Narrowed to std::uint8_t at the call, so a row's ratio has to stay within 0 to 255.
    int ratio;
    bool hash;
    const char* error;     // "" when the load succeeds
    const char* logged;    // the MISSING WEIGHT name, or ""
    bool compressor, indexer;
};

TEST(Dsv4Load, BlocksAndStagesByName) {
    // Block 1 appears with ratios 0, 4 and 8 over the same weights: the ratio passed in, not what
    // the weights hold, decides whether a compressor and an indexer are loaded. Block 0 likewise
    // appears as a hash block and as an ordinary one, and the flag alone changes which gate tensor
    // it must have.
    const LoadCase cases[] = {
        {"block 7 of four", {}, "layers.", 7, 0, false, "MissingWeight", "layers.7.attn_norm.weight", false, false},
        {"stage 0 without stages", {}, "mtp.", 0, 0, false, "MissingWeight", "mtp.0.attn_norm.weight", false, false},
        {"ratio 0 skips the compressor it has", {}, "layers.", 1, 0, false, "", "", false, false},
        {"ratio 4: compressor and indexer", {}, "layers.", 1, 4, false, "", "", true, true},
        {"ratio 8: compressor alone", {}, "layers.", 1, 8, false, "", "", true, false},
        {"ratio 4 where the file has no indexer", {}, "layers.", 2, 4, false, "MissingWeight",
         "layers.2.attn.indexer.wq_b.weight", true, true},
        {"hash block without gate bias", {}, "layers.", 0, 0, true, "", "", false, false},
        {"hash block without tid2eid", {"layers.0.ffn.gate.tid2eid"}, "layers.", 0, 0, true, "MissingWeight",
         "layers.0.ffn.gate.tid2eid", false, false},
        {"ordinary block needs its gate bias", {}, "layers.", 0, 0, false, "MissingWeight",
         "layers.0.ffn.gate.bias", false, false},
        {"missing scales reported first", {"layers.3.attn.wq_a.scales", "layers.3.attn.wkv.weight"}, "layers.", 3, 4,
         false, "MissingWeight", "layers.3.attn.wq_a.scales", false, false},
    };
    for (const LoadCase& c : cases) {
        // Omitted tensors are part of the shape the folder is built from, so each case needs a
        // shape and folder of its own; a shared one would carry a missing tensor into the next
        // case.
        fixtures::Dsv4ModelShape shape = fixtures::tinyDsv4Shape();
        shape.omitted = c.omitted;
        Dsv4Folder folder(shape);
        deepseek_v4::NameBuffer name;
        // Capture starts just before the load and ends just after it, so the text compared below
        // is what the load itself wrote.
        fixtures::OutputCapture err(2);
        auto layer = loadDsv4Layer(folder.config, folder.weights, name, c.prefix, c.index,
                                   static_cast<std::uint8_t>(c.ratio), c.hash);
        const std::string log = err.finish();
        if (*c.error) {
            // Fatal on purpose: error() on the next line is meaningful only when the load holds no
            // value.
            ASSERT_FALSE(layer.has_value()) << c.what;
            EXPECT_EQ(layer.error().name, c.error) << c.what;
            // The whole log is compared, so one missing name is reported and no more. In the row
            // that omits both wq_a.scales and wkv.weight of block 3, a second line for wkv would
            // fail here, as would reporting wkv first.
            EXPECT_EQ(log, std::string("dsv4 MISSING WEIGHT: ") + c.logged + "\n") << c.what;
            // A failed load has no layer to dereference, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(layer.has_value()) << c.what << ": " << layer.error().detail;
        EXPECT_EQ(log, "") << c.what;
        EXPECT_EQ(layer->compressor.present, c.compressor) << c.what;
        EXPECT_EQ(layer->indexer.present, c.indexer) << c.what;
        // The present flag and the array handle are checked separately: a flag set without its
        // array, or an array loaded with the flag left unset, would each fail one of the
        // comparisons.
        EXPECT_EQ(layer->compressor.wkv.valid(), c.compressor) << c.what;
        EXPECT_EQ(layer->indexer.wq_b.weight.valid(), c.indexer) << c.what;
        // The two gate forms exclude each other: a hash block has tid2eid and no gate bias, an
        // ordinary block the reverse.
        EXPECT_EQ(layer->gate_bias.valid(), !c.hash) << c.what;
        EXPECT_EQ(layer->tid2eid.valid(), c.hash) << c.what;
        EXPECT_EQ(layer->compress_ratio, c.ratio) << c.what;
        // The handles are the map's own arrays, with the geometry's parameters.
        const std::string stem = std::string(c.prefix) + std::to_string(c.index);
        // Ids are compared rather than values, because a copy with equal contents would pass a
        // value check but has another id.
        EXPECT_EQ(layer->attn_norm.id(), folder.weights.find(stem + ".attn_norm.weight")->id()) << c.what;
        EXPECT_EQ(layer->experts_w2.bits, 4u) << c.what;
        EXPECT_EQ(layer->experts_w2.group_size, 32u) << c.what;
        EXPECT_EQ(layer->wo_a.group_size, 32u) << c.what;
    }
}

TEST(Dsv4Load, NamesLongerThanTheBufferFail) {
    deepseek_v4::NameBuffer buffer;
    // "layers.7" takes 8 bytes and the suffix 191; the "y" added in the call brings the name to
    // 200.
    const std::string suffix(200 - 9, 'x');  // "layers.7" + suffix: 200 bytes
    auto long_name = deepseek_v4::tensorName(buffer, "layers.", 7, suffix + "y");
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().name, "NameTooLong");
    // "layers.12" takes 9 bytes, so 183 more make exactly 192, the length that must still be
    // accepted.
    const std::string fits(192 - 9, 'x');
    // The same buffer is used again after the refusal, so a failed call must leave it usable.
    auto name = deepseek_v4::tensorName(buffer, "layers.", 12, fits);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->size(), 192u);
    // Both digits of the index are written, directly followed by the suffix: 7 + 2 + 1 = 10
    // characters.
    EXPECT_EQ(name->substr(0, 10), "layers.12x");
}

TEST(Dsv4Binding, StagesAndTheirHeads) {
    // A stage that declares a compress ratio is refused before its load.
    {
        fixtures::Dsv4ModelShape shape = fixtures::tinyDsparkShape();
        // One ratio per block, the four trunk blocks first and then the two stages. Entry 4 is
        // therefore stage 0, and its value 4 is the one named in the expected line.
        shape.ratios = {0, 4, 8, 4, 4, 0};
        Dsv4Folder folder(shape);
        fixtures::OutputCapture err(2);
        auto model = transformer::bindDsv4Model(folder.config, folder.weights);
        const std::string log = err.finish();
        ASSERT_FALSE(model.has_value());
        EXPECT_EQ(model.error().name, "UnsupportedDsv4Config");
        EXPECT_EQ(log, "dsv4: DSpark stage 0 declares compress_ratio 4 (must be 0)\n");
    }
    // Two stages: the head weights of stage 1, the main projection and norm of stage 0.
    Dsv4Folder folder(fixtures::tinyDsparkShape());
    auto model = transformer::bindDsv4Model(folder.config, folder.weights);
    ASSERT_TRUE(model.has_value()) << model.error().name << " " << model.error().detail;
    const deepseek_v4::Dsv4Globals& g = (*model)->globals;
    // The result of find is dereferenced unchecked, so a name given here must exist in the folder.
    auto id = [&](const char* name) { return folder.weights.find(name)->id(); };
    // Four trunk blocks and two stages share one list, so stage s sits at blocks[4 + s].
    EXPECT_EQ(g.blocks.size(), 6u);
    // This count comes from the bound weights. The prepared model has an n_stages of its own,
    // which stays 0 while DSpark is off.
    EXPECT_EQ(g.n_stages, 2u);
    EXPECT_TRUE(g.stages_loaded);
    EXPECT_EQ(g.blocks[4].attn_norm.id(), id("mtp.0.attn_norm.weight"));
    EXPECT_EQ(g.blocks[5].attn_norm.id(), id("mtp.1.attn_norm.weight"));
    // With two stages the first and the last differ, so taking a head weight from the wrong end
    // would show in the ids.
    EXPECT_EQ(g.stage_norm.id(), id("mtp.1.norm.weight"));
    EXPECT_EQ(g.markov_w1.id(), id("mtp.1.markov_head.markov_w1.weight"));
    EXPECT_EQ(g.confidence_proj.id(), id("mtp.1.confidence_head.proj.weight"));
    EXPECT_EQ(g.stage_hc_head_fn.id(), id("mtp.1.hc_head_fn"));
    EXPECT_EQ(g.main_proj.weight.id(), id("mtp.0.main_proj.weight"));
    EXPECT_EQ(g.main_norm.id(), id("mtp.0.main_norm.weight"));
    // Input width 2 × 128 gives the checkpoint's 4 bits in groups of 32.
    EXPECT_EQ(g.main_proj.bits, 4u);
    EXPECT_EQ(g.main_proj.group_size, 32u);
    // A stage has ratio 0 and is no hash block, hence no compressor but a gate bias.
    EXPECT_FALSE(g.blocks[4].compressor.present);
    EXPECT_TRUE(g.blocks[4].gate_bias.valid());
}

TEST(Dsv4HostCopies, RowMajorValuesAndEmptySlices) {
    deepseek_v4::HostArena arena;
    const mx::array a = mx::reshape(mx::arange(0.0, 6.0, 1.0, mx::float32), {2, 3});
    // The transpose reads [[0, 3], [1, 4], [2, 5]], while the values of a lie in memory as 0 to 5.
    // The copy has to follow the logical order of its input, not the order of the underlying
    // buffer.
    auto copy = deepseek_v4::toHostF32(arena, mx::transpose(a), 6);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(std::vector<float>(copy->begin(), copy->end()), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    const std::size_t before = arena.bytes();
    // A count of 0 is a success with an empty slice, and it must take nothing from the arena.
    auto none = deepseek_v4::toHostF32(arena, a, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(arena.bytes(), before);
    // A tensor shorter than its copy needs is refused, naming it and both sizes.
    fixtures::OutputCapture err(2);
    auto shorter = deepseek_v4::checkedHostF32(arena, a, 7, "record 2 attn_norm");
    EXPECT_EQ(err.finish(), "dsv4: record 2 attn_norm holds 6 values where 7 are needed\n");
    ASSERT_FALSE(shorter.has_value());
    EXPECT_EQ(shorter.error().name, "UnsupportedDsv4Config");
}

TEST(Dsv4HostCopies, CompressorOfRatioFour) {
    Dsv4Folder folder;
    deepseek_v4::NameBuffer name;
    auto layer = loadDsv4Layer(folder.config, folder.weights, name, "layers.", 1, 4, false);
    ASSERT_TRUE(layer.has_value());
    deepseek_v4::HostArena arena;
    auto comp = deepseek_v4::hostComp(arena, layer->compressor, 128, 128, 4);
    ASSERT_TRUE(comp.has_value());
    // With coff 2 the width of 128 doubles to the 256 found in the columns of ape and on one side
    // of wkv.
    EXPECT_EQ(comp->coff, 2u);
    EXPECT_EQ(comp->ape_f32.shape(), (mx::Shape{4, 256}));
    EXPECT_EQ(comp->wkv_t.shape(), (mx::Shape{128, 256}));
    EXPECT_EQ(comp->wkv_host.size(), 256u * 128u);
    EXPECT_EQ(comp->ape_host.size(), 4u * 256u);
    // The host copy of wkv is row-major [256, 128]; its transpose holds the same values.
    mx::array wkv_t = mx::contiguous(comp->wkv_t);
    // Raw pointers ignore strides and lazy arrays have no data yet. The contiguous copy and this
    // eval make the index arithmetic below valid.
    wkv_t.eval();
    // Entry [1][5] of wkv is at 1 × 128 + 5 = 133 in the host copy and at 5 × 256 + 1 = 1281 in
    // the transpose. The indices differ on purpose, so a copy left in the wrong order would be
    // noticed.
    EXPECT_EQ(comp->wkv_host[1 * 128 + 5], wkv_t.data<float>()[5 * 256 + 1]);
    const mx::array ape = comp->ape_f32;
    // Index 300 is row 1, column 44 of the 256 columns. There is no eval here, so the read relies
    // on hostComp having evaluated ape_f32.
    EXPECT_EQ(comp->ape_host[300], ape.data<float>()[300]);
}

}  // namespace layer_weights_test
