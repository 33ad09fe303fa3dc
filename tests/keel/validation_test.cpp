// Validation on files of metadata alone: the published rows and the tiny
// files' metadata with one edit each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"

namespace validation_test {

using fixtures::GgufType;
using fixtures::GgufValue;
using fixtures::GgufWriter;
using keel_test::exactly;
using keel_test::OpenedModel;

using Change = std::function<void(GgufWriter&)>;

// The geometry a case starts from. flash, pro and glm give the published shapes; tiny (6 layers of
// 256) and tinyGlm (3 layers of 256) are small ones for trying a single number. flash, pro and
// tiny are edited through deepseek4 keys and the other two through glm-dsa keys, so an edit has to
// use the prefix of its base.
enum class Base { flash, pro, glm, tiny, tinyGlm };

// The input of one case: a base and an edit of it. Designated initializers let a case name just
// what differs, so {} is the plain Flash file and a case with .change alone is an edited Flash
// file.
struct MetadataFile {
    Base base = Base::flash;
    // A function that does nothing rather than an empty one: write calls change without testing
    // it, and calling an empty std::function throws.
    Change change = [](GgufWriter&) {};
};

// Each call writes to the same name in the directory, so a later call replaces the earlier file.
// The tests therefore let one OpenedModel go out of scope before they write the file for the next.
std::filesystem::path write(const fixtures::TempDir& dir, const MetadataFile& file) {
    GgufWriter w;
    switch (file.base) {
        case Base::flash: fixtures::setKeelDsv4Metadata(w, fixtures::keelFlashGeometry()); break;
        case Base::pro: fixtures::setKeelDsv4Metadata(w, fixtures::keelProGeometry()); break;
        case Base::glm: fixtures::setKeelGlmMetadata(w, fixtures::keelGlmGeometry()); break;
        case Base::tiny: fixtures::setKeelDsv4Metadata(w, fixtures::keelTinyDsv4Geometry()); break;
        case Base::tinyGlm: fixtures::setKeelGlmMetadata(w, fixtures::keelTinyGlmGeometry()); break;
    }
    // Runs after the base has set its keys, so that an edit can replace a value or remove a key.
    // In the other order the base would put its own value back.
    file.change(w);
    const auto path = dir / "meta.gguf";
    w.write(path);
    return path;
}

// One value repeated, stored as 64-bit floats. Callers pass the layer count of their base, 43 for
// Flash and 6 for the tiny file.
GgufValue sameF64(int count, double value) {
    return GgufValue::array(GgufType::F64, std::vector<GgufValue>(count, GgufValue::f64(value)));
}

// Signed values, so that a case can also write the negative ratio which the reader has to turn
// down.
GgufValue ratios(std::vector<std::int32_t> values) { return GgufValue::i32s(values); }

// The published pattern cut or extended to a given length: layers 0 and 1 have no compression,
// then even layers take 4 and odd ones 128. The name test uses it with 61 entries to put Flash's
// pattern on Pro, and with 50 to give Flash more entries than layers.
std::vector<std::int32_t> flashRatios(int layers) {
    std::vector<std::int32_t> out;
    for (int l = 0; l < layers; ++l) out.push_back(l < 2 ? 0 : l % 2 == 0 ? 4 : 128);
    return out;
}

// The tiny file's ratios (0 0 4 128 4 128) with one layer changed.
GgufValue tinyRatiosWith(int layer, std::int32_t ratio) {
    // The layer must be 0 to 5, since the index is not checked. Layer 3 with ratio 2, for example,
    // gives 0 0 4 2 4 128.
    std::vector<std::int32_t> r = flashRatios(6);
    r[layer] = ratio;
    return ratios(r);
}

// Returns the edit instead of making it, so that a case table can hold it until write applies it.
// The lambda copies the pointer and not the text, so the key must outlive the returned function;
// the string literals passed in this program do.
Change setU32(const char* key, std::uint32_t value) {
    return [key, value](GgufWriter& w) { w.set(key, GgufValue::u32(value)); };
}

// The value reaches the file as a 32-bit float, so a decimal such as 1e-5 is stored as the nearest
// float, and that is what a message about it prints.
Change setF32(const char* key, float value) {
    return [key, value](GgufWriter& w) { w.set(key, GgufValue::f32(value)); };
}

// A file gets a published name when its numbers match a published row, and otherwise a name built
// from its own layer count and width. The first group of cases shows what does not break a match:
// a clamp within 0.0000005 of 10, ratios beyond the 43 layers, absent YaRN keys. The later group
// changes one number or the ratio list, and Flash with an expert scale of 2.5 becomes "DeepSeek V4
// (43 layers of 4096)".
TEST(ModelValidation, PublishedShapesAreNamedAfterTheirModel) {
    const struct {
        const char* name;
        MetadataFile file;
        const char* variant;
    } cases[] = {
        {"Flash", {}, "DeepSeek V4 Flash"},
        {"Pro", {.base = Base::pro}, "DeepSeek V4 Pro"},
        {"GLM", {.base = Base::glm}, "GLM 5.2"},
        {"clamp 10.0000005 as f64", {.change = [](GgufWriter& w) { w.set("deepseek4.swiglu_clamp_exp", sameF64(43, 10.0000005)); }},
         "DeepSeek V4 Flash"},
        {"expert_group_count as a string",
         {.change = [](GgufWriter& w) { w.set("deepseek4.expert_group_count", GgufValue::str("1")); }},
         "DeepSeek V4 Flash"},
        {"50 ratios", {.change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", ratios(flashRatios(50))); }},
         "DeepSeek V4 Flash"},
        {"no architecture", {.change = [](GgufWriter& w) { w.removeKey("general.architecture"); }}, "DeepSeek V4 Flash"},
        {"no YaRN keys", {.change = [](GgufWriter& w) {
             // All four are removed together and the file still counts as Flash, so none of them
             // is required and their absence does not spoil the match.
             for (const char* key : {"deepseek4.rope.scaling.factor", "deepseek4.rope.scaling.yarn_beta_fast",
                                     "deepseek4.rope.scaling.yarn_beta_slow",
                                     "deepseek4.rope.scaling.original_context_length"})
                 w.removeKey(key);
         }},
         "DeepSeek V4 Flash"},
        {"GLM context_length as u64",
         {.base = Base::glm, .change = [](GgufWriter& w) { w.set("glm-dsa.context_length", GgufValue::u64(1048576)); }},
         "GLM 5.2"},
        // One number off the published model: the file's own shape.
        {"Flash with Pro's expert scale", {.change = setF32("deepseek4.expert_weights_scale", 2.5f)},
         "DeepSeek V4 (43 layers of 4096)"},
        {"Flash's ratios on Pro",
         {.base = Base::pro, .change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", ratios(flashRatios(61))); }},
         "DeepSeek V4 (61 layers of 7168)"},
        {"GLM with 78 blocks", {.base = Base::glm, .change = setU32("glm-dsa.block_count", 78)}, "GLM (78 layers of 6144)"},
        {"the tiny file", {.base = Base::tiny}, "DeepSeek V4 (6 layers of 256)"},
        {"the tiny GLM file", {.base = Base::tinyGlm}, "GLM (3 layers of 256)"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        OpenedModel model(write(dir, c.file));
        // A return of 1 means the file was accepted and its shape installed in the global
        // keel_active_variant. The next call overwrites that global, so the name is compared
        // before the loop moves on. The checks are non-fatal, so one mismatch does not hide the
        // cases after it.
        EXPECT_EQ(config_validate_model(model.get()), 1) << c.name;
        EXPECT_STREQ(keel_active_variant.name, c.variant) << c.name;
    }
}

// Validation also fills the global array keel_layer_compress_ratio. The order of the two models
// matters: Flash first leaves nonzero ratios behind, so the zeros after GLM show that validation
// cleared them and did not merely find the array untouched.
TEST(ModelValidation, RatiosAreInstalledForDeepSeekAndClearedForGlm) {
    fixtures::TempDir dir;
    {
        // In a block of its own so that the model is closed before the GLM file is written over
        // the same path.
        OpenedModel flash(write(dir, {}));
        config_validate_model(flash.get());
    }
    // A copy, because the GLM validation below rewrites the global array.
    const std::vector<std::uint32_t> installed(keel_layer_compress_ratio, keel_layer_compress_ratio + KEEL_MAX_LAYERS);
    // Covers the array to its full length: the entries after Flash's 43 layers must be 0, so
    // nothing from an earlier, deeper model can remain.
    std::vector<std::uint32_t> expected(KEEL_MAX_LAYERS, 0);
    for (int l = 0; l < 43; ++l) expected[l] = static_cast<std::uint32_t>(flashRatios(43)[l]);
    EXPECT_EQ(installed, expected);

    OpenedModel glm(write(dir, {.base = Base::glm}));
    config_validate_model(glm.get());
    EXPECT_EQ(std::vector<std::uint32_t>(keel_layer_compress_ratio, keel_layer_compress_ratio + KEEL_MAX_LAYERS),
              std::vector<std::uint32_t>(KEEL_MAX_LAYERS, 0));
}

// Each edit of a tiny file gives a value keel computes: the active variant
// takes it.
TEST(ModelValidation, AValueKeelComputesIsTakenFromTheFile) {
    using V = keel_model_variant;
    // Each case pairs an edit with the place where its value should turn up. Several sit at the
    // edge of a range, such as 0 hash layers, 1 Sinkhorn iteration, a window of 1, or 2 dense
    // layers where tinyGlm has 2 main blocks. With 4 blocks the tiny file keeps its list of 6
    // ratios, which is accepted because a list may be longer than the layer count.
    const struct {
        const char* name;
        MetadataFile file;
        // Reads one number back as a double so that integer and float fields share a table. The
        // ratio cases ignore the variant and read the global array, where the per-layer ratios are
        // kept.
        std::function<double(const V&)> field;
        // Compared with exact equality, which holds because the values used, such as 0.5, 7 and
        // 50000, are stored in a 32-bit float without rounding.
        double value;
    } cases[] = {
        {"4 blocks", {.base = Base::tiny, .change = setU32("deepseek4.block_count", 4)}, [](const V& v) { return v.n_layer; }, 4},
        {"width 512", {.base = Base::tiny, .change = setU32("deepseek4.embedding_length", 512)},
         [](const V& v) { return v.n_embd; }, 512},
        {"heads of 256",
         {.base = Base::tiny, .change = [](GgufWriter& w) {
              // Both lengths change together because the value length has to equal the key length;
              // the tiny file has 512, and 256 for one of them alone ends the process, as a case
              // in the next test shows.
              w.set("deepseek4.attention.key_length", GgufValue::u32(256));
              w.set("deepseek4.attention.value_length", GgufValue::u32(256));
          }},
         [](const V& v) { return v.head_dim; }, 256},
        {"a rotary width of 128", {.base = Base::tiny, .change = setU32("deepseek4.rope.dimension_count", 128)},
         [](const V& v) { return v.n_rot; }, 128},
        {"24 heads in 8 groups", {.base = Base::tiny, .change = setU32("deepseek4.attention.head_count", 24)},
         [](const V& v) { return v.n_head; }, 24},
        {"2 output groups", {.base = Base::tiny, .change = setU32("deepseek4.attention.output_group_count", 2)},
         [](const V& v) { return v.n_out_group; }, 2},
        {"8 of 8 experts",
         {.base = Base::tiny, .change = [](GgufWriter& w) {
              // Sets the count along with the used number, so the case tests the upper end, where
              // a token uses all the experts there are, whatever count the tiny file starts with.
              w.set("deepseek4.expert_count", GgufValue::u32(8));
              w.set("deepseek4.expert_used_count", GgufValue::u32(8));
          }},
         [](const V& v) { return v.n_expert_used; }, 8},
        {"no hash layers", {.base = Base::tiny, .change = setU32("deepseek4.hash_layer_count", 0)},
         [](const V& v) { return v.n_hash_layer; }, 0},
        {"1 Sinkhorn iteration", {.base = Base::tiny, .change = setU32("deepseek4.hyper_connection.sinkhorn_iterations", 1)},
         [](const V& v) { return v.n_sinkhorn_iter; }, 1},
        {"32 indexer heads", {.base = Base::tiny, .change = setU32("deepseek4.attention.indexer.head_count", 32)},
         [](const V& v) { return v.n_indexer_head; }, 32},
        {"a window of 1", {.base = Base::tiny, .change = setU32("deepseek4.attention.sliding_window", 1)},
         [](const V& v) { return v.n_swa; }, 1},
        {"ratio 128 at layer 0",
         {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", tinyRatiosWith(0, 128)); }},
         [](const V&) { return keel_layer_compress_ratio[0]; }, 128},
        {"ratio 4 at layer 0",
         {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", tinyRatiosWith(0, 4)); }},
         [](const V&) { return keel_layer_compress_ratio[0]; }, 4},
        {"clamp 7 everywhere",
         {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.swiglu_clamp_exp", sameF64(6, 7.0)); }},
         [](const V& v) { return v.swiglu_clamp; }, 7},
        {"original context 4096", {.base = Base::tiny, .change = setU32("deepseek4.rope.scaling.original_context_length", 4096)},
         [](const V& v) { return static_cast<double>(v.n_ctx_orig); }, 4096},
        {"rope base 50000", {.base = Base::tiny, .change = setF32("deepseek4.rope.freq_base", 50000.0f)},
         [](const V& v) { return v.rope_freq_base; }, 50000},
        {"no YaRN factor", {.base = Base::tiny, .change = setF32("deepseek4.rope.scaling.factor", 0.0f)},
         [](const V& v) { return v.rope_scale_factor; }, 0},
        {"norm epsilon 0.5", {.base = Base::tiny, .change = setF32("deepseek4.attention.layer_norm_rms_epsilon", 0.5f)},
         [](const V& v) { return v.rms_eps; }, 0.5},
        {"GLM latent 128",
         {.base = Base::tinyGlm, .change = [](GgufWriter& w) {
              // Three keys have to agree: the key length is the rank plus the rotary width, 128 +
              // 32 = 160, and the value length is the rank itself, 128. The unedited file has 64 +
              // 32 = 96, so a new rank alone would be refused.
              w.set("glm-dsa.attention.kv_lora_rank", GgufValue::u32(128));
              w.set("glm-dsa.attention.key_length", GgufValue::u32(160));
              w.set("glm-dsa.attention.value_length", GgufValue::u32(128));
          }},
         [](const V& v) { return v.kv_lora_rank; }, 128},
        {"GLM without next-n blocks", {.base = Base::tinyGlm, .change = setU32("glm-dsa.nextn_predict_layers", 0)},
         [](const V& v) { return v.n_nextn_layer; }, 0},
        {"GLM all dense", {.base = Base::tinyGlm, .change = setU32("glm-dsa.leading_dense_block_count", 2)},
         [](const V& v) { return v.n_dense_lead; }, 2},
        {"GLM 8 of 8 experts", {.base = Base::tinyGlm, .change = setU32("glm-dsa.expert_used_count", 8)},
         [](const V& v) { return v.n_expert_used; }, 8},
        {"GLM context 8192", {.base = Base::tinyGlm, .change = setU32("glm-dsa.context_length", 8192)},
         [](const V& v) { return static_cast<double>(v.n_ctx_orig); }, 8192},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        OpenedModel model(write(dir, c.file));
        // Fatal, because without a successful validation the global variant could still hold the
        // previous case's numbers and the next check would say nothing about this file.
        ASSERT_EQ(config_validate_model(model.get()), 1) << c.name;
        EXPECT_EQ(c.field(keel_active_variant), c.value) << c.name;
    }
}

// Each edit gives a value keel cannot compute: the process ends with a line
// naming the key, the value and what keel takes.
TEST(ModelValidation, AValueKeelCannotComputeEndsTheProcessWithItsLine) {
    // A full list for Flash with layer 5 changed from 128 to -1. It is turned down while the array
    // is read, with a general line that names neither the key nor the layer, and not by the check
    // that lists the ratios keel takes.
    std::vector<std::int32_t> negative = flashRatios(43);
    negative[5] = -1;
    // Builds the line shared by most of the refusals; for 80 blocks it gives "keel:
    // deepseek4.block_count=80 cannot be computed; keel takes 1 to 79" and a newline. Cases that
    // fail in another way, such as a missing key or a short list, spell out their whole line in
    // the table.
    const auto cannot = [](const std::string& key, const std::string& value, const std::string& takes) {
        return "keel: " + key + "=" + value + " cannot be computed; keel takes " + takes + "\n";
    };
    // Each case breaks one rule, and several limits come from another key of the same file. 20
    // heads fail because 8 output groups do not divide 20, while 24 passes in the test above; 7
    // hash layers exceed the 6 layers; GLM key length 100 is not 64 + 32 = 96. Next-n blocks may
    // take at most 2 of tinyGlm's 3, which leaves at least one main block.
    const struct {
        const char* name;
        MetadataFile file;
        // The full text expected on stderr, with its newline. Float values appear with nine
        // significant digits, so 1e-5 stored as a float reads 9.99999975e-06. A GLM file without
        // its architecture key is read as DeepSeek, which is why its line names
        // deepseek4.block_count as the missing key.
        std::string line;
    } cases[] = {
        {"80 blocks", {.base = Base::tiny, .change = setU32("deepseek4.block_count", 80)},
         cannot("deepseek4.block_count", "80", "1 to 79")},
        {"width 300", {.base = Base::tiny, .change = setU32("deepseek4.embedding_length", 300)},
         cannot("deepseek4.embedding_length", "300", "a positive multiple of 256")},
        {"two K/V heads", {.base = Base::tiny, .change = setU32("deepseek4.attention.head_count_kv", 2)},
         cannot("deepseek4.attention.head_count_kv", "2", "1 (one K/V row shared by every head)")},
        {"heads of 500", {.base = Base::tiny, .change = setU32("deepseek4.attention.key_length", 500)},
         cannot("deepseek4.attention.key_length", "500", "a positive multiple of 64 from 128")},
        {"values of 256 under keys of 512", {.base = Base::tiny, .change = setU32("deepseek4.attention.value_length", 256)},
         cannot("deepseek4.attention.value_length", "256", "attention.key_length (512)")},
        {"a rotary width of 96", {.base = Base::tiny, .change = setU32("deepseek4.rope.dimension_count", 96)},
         cannot("deepseek4.rope.dimension_count", "96", "a positive multiple of 64 up to 512")},
        {"20 heads in 8 groups", {.base = Base::tiny, .change = setU32("deepseek4.attention.head_count", 20)},
         cannot("deepseek4.attention.head_count", "20", "a positive multiple of 8 (attention.output_group_count) up to 256")},
        {"q rank 100", {.base = Base::tiny, .change = setU32("deepseek4.attention.q_lora_rank", 100)},
         cannot("deepseek4.attention.q_lora_rank", "100", "a positive multiple of 32")},
        {"400 experts", {.base = Base::tiny, .change = setU32("deepseek4.expert_count", 400)},
         cannot("deepseek4.expert_count", "400", "1 to 384")},
        {"9 experts a token", {.base = Base::tiny, .change = setU32("deepseek4.expert_used_count", 9)},
         cannot("deepseek4.expert_used_count", "9", "1 to 8")},
        {"experts of 300", {.base = Base::tiny, .change = setU32("deepseek4.expert_feed_forward_length", 300)},
         cannot("deepseek4.expert_feed_forward_length", "300", "a positive multiple of 256")},
        {"two shared experts", {.base = Base::tiny, .change = setU32("deepseek4.expert_shared_count", 2)},
         cannot("deepseek4.expert_shared_count", "2", "1")},
        {"7 hash layers of 6", {.base = Base::tiny, .change = setU32("deepseek4.hash_layer_count", 7)},
         cannot("deepseek4.hash_layer_count", "7", "0 to 6")},
        {"no window", {.base = Base::tiny, .change = setU32("deepseek4.attention.sliding_window", 0)},
         cannot("deepseek4.attention.sliding_window", "0", "1 or more")},
        {"indexer keys of 64", {.base = Base::tiny, .change = setU32("deepseek4.attention.indexer.key_length", 64)},
         cannot("deepseek4.attention.indexer.key_length", "64", "128")},
        {"2 streams", {.base = Base::tiny, .change = setU32("deepseek4.hyper_connection.count", 2)},
         cannot("deepseek4.hyper_connection.count", "2", "4")},
        {"no Sinkhorn iteration", {.base = Base::tiny, .change = setU32("deepseek4.hyper_connection.sinkhorn_iterations", 0)},
         cannot("deepseek4.hyper_connection.sinkhorn_iterations", "0", "1 or more")},
        {"expert_group_count 1", {.change = setU32("deepseek4.expert_group_count", 1)},
         cannot("deepseek4.expert_group_count", "1", "0 (no expert groups)")},
        {"ratio 2 at layer 3",
         {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", tinyRatiosWith(3, 2)); }},
         "keel: compression ratio 2 at layer 3 cannot be computed; keel takes 0 (the window alone), 4 or 128\n"},
        {"ratio 16 at layer 5",
         {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", tinyRatiosWith(5, 16)); }},
         "keel: compression ratio 16 at layer 5 cannot be computed; keel takes 0 (the window alone), 4 or 128\n"},
        {"a negative ratio",
         {.change = [negative](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", ratios(negative)); }},
         "keel: metadata array contains a negative value\n"},
        {"42 ratios",
         {.change = [](GgufWriter& w) { w.set("deepseek4.attention.compress_ratios", ratios(flashRatios(42))); }},
         "keel: deepseek4.attention.compress_ratios is shorter than the layer count\n"},
        {"clamp 7 on layer 3 alone",
         {.base = Base::tiny, .change = [](GgufWriter& w) {
              // Layer 3 differs from layer 0, the layer the others are held against, so the line
              // gives index 3 and the value 7 along with the 10 of layer 0. A clamp of 7 on all
              // six layers is accepted in the test above, so it is the mixture that is refused and
              // not the number.
              w.set("deepseek4.swiglu_clamp_exp", GgufValue::f32s({10, 10, 10, 7, 10, 10}));
          }},
         "keel: deepseek4.swiglu_clamp_exp[3]=7 cannot be computed; keel takes one clamp for every layer (10 at layer "
         "0)\n"},
        {"clamp 0", {.base = Base::tiny, .change = [](GgufWriter& w) { w.set("deepseek4.swiglu_clamp_exp", sameF64(6, 0)); }},
         cannot("deepseek4.swiglu_clamp_exp[0]", "0", "a positive number")},
        {"stream epsilon 1e-5", {.base = Base::tiny, .change = setF32("deepseek4.hyper_connection.epsilon", 1e-5f)},
         cannot("deepseek4.hyper_connection.epsilon", "9.99999975e-06", "1e-06")},
        {"norm epsilon 0", {.base = Base::tiny, .change = setF32("deepseek4.attention.layer_norm_rms_epsilon", 0.0f)},
         cannot("deepseek4.attention.layer_norm_rms_epsilon", "0", "a positive number")},
        {"YaRN beta 0", {.base = Base::tiny, .change = setF32("deepseek4.rope.scaling.yarn_beta_fast", 0.0f)},
         cannot("deepseek4.rope.scaling.yarn_beta_fast", "0", "a positive number")},
        {"expert_weights_norm false",
         {.change = [](GgufWriter& w) { w.set("deepseek4.expert_weights_norm", GgufValue::boolean(false)); }},
         "keel: deepseek4.expert_weights_norm=false cannot be computed; keel takes true\n"},
        {"GLM keys of 100", {.base = Base::tinyGlm, .change = setU32("glm-dsa.attention.key_length", 100)},
         cannot("glm-dsa.attention.key_length", "100", "attention.kv_lora_rank + rope.dimension_count (96)")},
        {"GLM values of 32", {.base = Base::tinyGlm, .change = setU32("glm-dsa.attention.value_length", 32)},
         cannot("glm-dsa.attention.value_length", "32", "attention.kv_lora_rank (64)")},
        {"GLM MLA keys of 32", {.base = Base::tinyGlm, .change = setU32("glm-dsa.attention.key_length_mla", 32)},
         cannot("glm-dsa.attention.key_length_mla", "32", "more than rope.dimension_count (32)")},
        {"GLM every block next-n", {.base = Base::tinyGlm, .change = setU32("glm-dsa.nextn_predict_layers", 3)},
         cannot("glm-dsa.nextn_predict_layers", "3", "0 to 2")},
        {"GLM 3 dense of 2 main", {.base = Base::tinyGlm, .change = setU32("glm-dsa.leading_dense_block_count", 3)},
         cannot("glm-dsa.leading_dense_block_count", "3", "0 to 2")},
        {"GLM 80 blocks", {.base = Base::tinyGlm, .change = setU32("glm-dsa.block_count", 80)},
         cannot("glm-dsa.block_count", "80", "1 to 79")},
        {"GLM two expert groups", {.base = Base::tinyGlm, .change = setU32("glm-dsa.expert_group_count", 2)},
         cannot("glm-dsa.expert_group_count", "2", "1")},
        {"GLM gating function 1", {.base = Base::glm, .change = setU32("glm-dsa.expert_gating_func", 1)},
         cannot("glm-dsa.expert_gating_func", "1", "2 (sigmoid)")},
        {"GLM context_length as a string",
         {.base = Base::glm, .change = [](GgufWriter& w) { w.set("glm-dsa.context_length", GgufValue::str("1048576")); }},
         "keel: required metadata key is missing: glm-dsa.context_length\n"},
        {"GLM without an architecture",
         {.base = Base::glm, .change = [](GgufWriter& w) { w.removeKey("general.architecture"); }},
         "keel: required metadata key is missing: deepseek4.block_count\n"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        // Written before the death test starts, so that the statement below does nothing but open
        // the file and validate it.
        const auto path = write(dir, c.file);
        // gtest runs the statement in a child process, so the exit does not end the test run and
        // the child's globals do not reach the next case. The case fails if validation returns, if
        // the exit code is not 1, or if stderr does not match the expected line.
        EXPECT_EXIT(
            {
                OpenedModel model(path);
                config_validate_model(model.get());
            },
            testing::ExitedWithCode(1), exactly(c.line))
            << c.name;
    }
}

}  // namespace validation_test
