// The block drafter's configuration, loading (requantization, missing
// weights), binding to a target and its context projection.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "../transformer/dense_reference.h"
#include "base/switches.h"
#include "fixtures/drafter_models.h"
#include "fixtures/moe_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/dflash.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace dflash_test {

using Json = nlohmann::json;
using dense_test::Vec;

// Dumps the fixture's default config to text and parses it again, so each caller edits its own
// plain Json copy. A test passes a change that touches a few keys and leaves the rest as the
// fixture wrote them.
Json configWith(const std::function<void(Json&)>& change) {
    Json c = Json::parse(fixtures::dflashConfigJson({}).dump());
    change(c);
    return c;
}

// One broken config: `what` labels a failing case, `change` damages an otherwise accepted config,
// and `error` is the exact name the parser must give.
struct ConfigCase {
    const char* what;
    std::function<void(Json&)> change;
    const char* error;
};

TEST(DflashConfig, RefusesWhatCannotBeServed) {
    // Each row spoils one rule so that the error can only come from it. Losing block_size or
    // target_layer_ids means the file is no drafter config at all, while losing hidden_size means
    // an incomplete one. Target layer ids must be present and strictly rising, so both [3, 3] and
    // [5, 2] fail. The fixture has two layers, so a single layer type is one short.
    const std::vector<ConfigCase> cases = {
        {"no block_size", [](Json& c) { c.erase("block_size"); }, "NotDflashConfig"},
        {"no target_layer_ids", [](Json& c) { c.erase("target_layer_ids"); }, "NotDflashConfig"},
        {"block_size 1", [](Json& c) { c["block_size"] = 1; }, "InvalidDflashBlockSize"},
        {"target_layer_ids [3, 3]", [](Json& c) { c["target_layer_ids"] = {3, 3}; }, "InvalidDflashTargetLayers"},
        {"target_layer_ids [5, 2]", [](Json& c) { c["target_layer_ids"] = {5, 2}; }, "InvalidDflashTargetLayers"},
        {"target_layer_ids []", [](Json& c) { c["target_layer_ids"] = Json::array(); }, "InvalidDflashTargetLayers"},
        {"a target layer id -1", [](Json& c) { c["target_layer_ids"] = {-1, 2}; }, "InvalidDflashConfigValue"},
        {"fractional hidden_size", [](Json& c) { c["hidden_size"] = 64.5; }, "InvalidDflashConfigValue"},
        {"negative hidden_size", [](Json& c) { c["hidden_size"] = -64; }, "InvalidDflashConfigValue"},
        {"no hidden_size", [](Json& c) { c.erase("hidden_size"); }, "IncompleteDflashConfig"},
        {"no rms_norm_eps", [](Json& c) { c.erase("rms_norm_eps"); }, "IncompleteDflashConfig"},
        {"layer_types one short", [](Json& c) { c["layer_types"] = {"full_attention"}; }, "LayerTypesLengthMismatch"},
        {"layer_types not a list", [](Json& c) { c["layer_types"] = "full_attention"; }, "LayerTypesLengthMismatch"},
        {"linear_attention", [](Json& c) { c["layer_types"] = {"full_attention", "linear_attention"}; }, "UnknownLayerType"},
        {"a number among the types", [](Json& c) { c["layer_types"] = {"full_attention", 7}; }, "InvalidLayerTypeEntry"},
        {"sliding layer without window",
         [](Json& c) { c["layer_types"] = {"full_attention", "sliding_attention"}; }, "IncompleteDflashConfig"},
    };
    for (const ConfigCase& c : cases) {
        // The result must be asserted as failed before error() is read, since an accepted config
        // has no error to name.
        auto parsed = dflash::parseDflashConfig(configWith(c.change));
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().name, c.error) << c.what;
    }
}

TEST(DflashConfig, ReadsTheKeysItAccepts) {
    auto base = dflash::parseDflashConfig(configWith([](Json& c) {
        // Block size 2 sits right above the 1 that is refused in the cases above.
        c["block_size"] = 2;
        c.erase("num_key_value_heads");
        c.erase("rope_parameters");
        c["rope_theta"] = 500000.0;  // only "rope_parameters" sets the base
        // The sliding layer below needs this window; without it the same layer types give
        // IncompleteDflashConfig.
        c["sliding_window"] = 16;
        c["layer_types"] = {"full_attention", "sliding_attention"};
    }));
    ASSERT_TRUE(base) << base.error().name;
    EXPECT_EQ(base->blockSize, 2u);
    // With num_key_value_heads erased, the key/value head count falls back to the attention head
    // count.
    EXPECT_EQ(base->numKvHeads, base->numHeads);
    // 10000 is the default base: the top-level 500000 set above has no effect once rope_parameters
    // is gone.
    EXPECT_EQ(base->ropeTheta, 10000.0f);
    EXPECT_EQ(base->layerTypes[1], dflash::LayerType::sliding);
    EXPECT_EQ(base->targetLayerIds, (std::vector<std::uint32_t>{0, 1}));

    // The double braces build an object holding rope_theta, not a list, and this nested value does
    // replace the default base.
    auto rope = dflash::parseDflashConfig(configWith([](Json& c) { c["rope_parameters"] = {{"rope_theta", 1e6}}; }));
    ASSERT_TRUE(rope);
    EXPECT_EQ(rope->ropeTheta, 1e6f);
}

// Two switch readers with different fallbacks. For the drafter's weights, unset means 8 bits and
// an unsupported value means 0, which is dense. For the draft head, unset and refused values both
// give nullopt, meaning no separate head. Text such as "4x" is refused whole rather than read as
// 4, and 5 is valid for the weights but not for the head.
TEST(DflashConfig, QuantBitsSwitch) {
    EXPECT_EQ(dflash::quantBitsFromSwitch(std::nullopt), 8u);
    for (const char* kept : {"2", "3", "4", "5", "6", "8"})
        EXPECT_EQ(dflash::quantBitsFromSwitch(kept), static_cast<std::uint32_t>(std::stoi(kept))) << kept;
    for (const char* dense : {"7", "0", "1", "9", "16", "4x", "", "four"})
        EXPECT_EQ(dflash::quantBitsFromSwitch(dense), 0u) << dense;
    EXPECT_EQ(dflash::draftHeadBitsFromSwitch(std::nullopt), std::nullopt);
    for (const char* refused : {"5", "7", "1", "x", ""}) EXPECT_EQ(dflash::draftHeadBitsFromSwitch(refused), std::nullopt);
    EXPECT_EQ(dflash::draftHeadBitsFromSwitch("4"), 4u);
}

TEST(DflashFolder, ProbeAndInFolderDrafter) {
    fixtures::TempDir dir;
    fixtures::writeDenseModelWithDrafter(dir / "model");
    fixtures::writeDenseModel(dir / "plain", fixtures::tinyLlamaSpec());
    // The probe answers false both for a folder with another kind of config and for a folder that
    // does not exist, so callers need no existence check first.
    EXPECT_TRUE(dflash::probeIsDflash((dir / "model" / "drafter").string()));
    EXPECT_FALSE(dflash::probeIsDflash((dir / "model").string()));  // a target's config.json
    EXPECT_FALSE(dflash::probeIsDflash((dir / "missing").string()));

    // A trailing slash is kept and not doubled, so the returned path is exactly the given folder
    // plus "drafter".
    const std::string slashed = (dir / "model").string() + "/";
    EXPECT_EQ(dflash::resolveInDirDrafter(slashed), slashed + "drafter");
    EXPECT_EQ(dflash::resolveInDirDrafter((dir / "model").string()), (dir / "model" / "drafter").string());
    EXPECT_EQ(dflash::resolveInDirDrafter((dir / "plain").string()), std::nullopt);
    EXPECT_EQ(dflash::resolveInDirDrafter(""), std::nullopt);
    // A relative path is never looked up, even one that names the drafter's parent.
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. The lookup result is stored and the old
    // directory restored before anything is checked, so a failure here can't leave later tests
    // running inside a temporary folder.
    std::filesystem::current_path(dir.path());
    const auto relative = dflash::resolveInDirDrafter("model");
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative, std::nullopt);
}

// The bits of every projection of a loaded drafter.
std::vector<std::uint32_t> projectionBits(const dflash::DflashModel& m) {
    // The context projection comes first, then seven projections per layer, so a two-layer drafter
    // gives 1 + 2 * 7 = 15 values.
    std::vector<std::uint32_t> bits{m.contextProj.bits};
    for (const dflash::DflashLayer& l : m.layers)
        for (const dflash::DflashLinear* p : {&l.qProj, &l.kProj, &l.vProj, &l.oProj, &l.gateProj, &l.upProj, &l.downProj})
            bits.push_back(p->bits);
    return bits;
}

TEST(DflashLoad, RequantizesDenseProjectionsAsTheSwitchSays) {
    fixtures::TempDir dir;
    fixtures::DflashDrafterSpec spec;
    spec.intermediate = 48;  // the down projection's input width is no multiple of 32
    fixtures::writeDflashDrafter(dir / "d", spec);
    // A switch value (nullopt for unset), the bits the projections should end up with, and the log
    // text that reports them.
    struct Case {
        std::optional<std::string> value;
        std::uint32_t bits;
        const char* line;
    };
    for (const Case& c : {Case{std::nullopt, 8, "weights=8-bit/gs64"}, Case{"4", 4, "weights=4-bit/gs64"},
                          Case{"7", 0, "weights=dense bf16"}}) {
        // Starts from the current switches and overrides one, so the other settings stay as they
        // were. The scoped object must outlive the load, which reads the switch.
        base::Switches s = base::switches();
        s.dflash_quant_bits = c.value;
        base::ScopedSwitches scoped(s);
        // Captures descriptor 2, standard error, where the loader reports. It has to be finished
        // before the log is checked.
        fixtures::OutputCapture err(2);
        auto model = dflash::loadDflash((dir / "d").string());
        const std::string log = err.finish();
        ASSERT_TRUE(model) << model.error().name;
        EXPECT_NE(log.find("[dflash] loaded 2 layers, hidden=64, block_size=4, targets={ 0, 1 }, " + std::string(c.line)),
                  std::string::npos) << log;
        for (const dflash::DflashLayer& l : (*model)->layers) {
            EXPECT_EQ(l.qProj.bits, c.bits);
            EXPECT_EQ(l.gateProj.bits, c.bits);
            // The gate projection maps 64 to 48 and the down projection maps 48 back to 64.
            // Quantization groups run along the input width, so only the down projection is held
            // dense by the odd size.
            EXPECT_EQ(l.downProj.bits, 0u);  // in = 48 stays dense at any setting
            EXPECT_EQ(l.downProj.weight.shape(), (mx::Shape{64, 48}));  // dense, as stored
        }
    }
}

// The bits argument applies to dense weights only. These are stored at 4 bits in groups of 32, and
// asking for 8 must neither repack them nor move them to the groups of 64 used for requantizing.
TEST(DflashLoad, PrequantizedProjectionsKeepTheirPrecision) {
    fixtures::TempDir dir;
    fixtures::DflashDrafterSpec spec;
    spec.quant_bits = 4;
    fixtures::writeDflashDrafter(dir / "d", spec);
    auto model = dflash::loadDflashQuant((dir / "d").string(), 8);
    ASSERT_TRUE(model) << model.error().name;
    for (std::uint32_t bits : projectionBits(**model)) EXPECT_EQ(bits, 4u);
    EXPECT_EQ((*model)->contextProj.groupSize, 32u);
}

TEST(DflashLoad, MissingWeightIsNamedAndNothingStays) {
    fixtures::TempDir dir;
    fixtures::DflashDrafterSpec spec;
    spec.layers = 3;
    // The gap is in the last of three layers, so the weights of the other two exist and could be
    // held when the load gives up.
    spec.omit = {"layers.2.mlp.up_proj.weight"};
    fixtures::writeDflashDrafter(dir / "d", spec);
    // The cache is cleared before both readings so that they are taken in the same state. Active
    // memory must match exactly: one array kept by the failed load would raise it.
    mx::clear_cache();
    const std::size_t before = mx::get_active_memory();
    fixtures::OutputCapture err(2);
    auto model = dflash::loadDflashQuant((dir / "d").string(), 8);
    const std::string log = err.finish();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().name, "MissingDflashWeight");
    EXPECT_NE(log.find("[dflash] MISSING WEIGHT: layers.2.mlp.up_proj.weight\n"), std::string::npos) << log;
    mx::clear_cache();
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(DflashLoad, UnservablePackedGeometryIsRefused) {
    fixtures::TempDir dir;
    fixtures::DflashDrafterSpec spec;
    spec.quant_bits = 4;
    fixtures::writeDflashDrafter(dir / "d", spec);
    // The config's hidden size no longer matches the packed widths.
    Json c = Json::parse(fixtures::dflashConfigJson(spec).dump());
    // Only the config is rewritten; the packed weights stay as they were. Three heads of 16 values
    // make the output projection's expected input 3 * 16 = 48, the width named in the log.
    c["num_attention_heads"] = 3;
    std::ofstream(dir / "d" / "config.json") << c.dump();
    fixtures::OutputCapture err(2);
    auto model = dflash::loadDflashQuant((dir / "d").string(), 8);
    const std::string log = err.finish();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().name, "UnsupportedDflashQuant");
    EXPECT_NE(log.find("[dflash] layers.0.self_attn.o_proj: packed geometry is not affine-servable (in=48)"),
              std::string::npos) << log;
}

// ---- bind -----------------------------------------------------------------------

std::unique_ptr<dflash::DflashModel> loadDrafter(const fixtures::TempDir& dir, const fixtures::DflashDrafterSpec& spec) {
    // Zero bits loads the weights dense, so binding and its checks start from unquantized
    // projections. A failed load is recorded without stopping, because gtest's fatal assertions
    // can't be used in a function that returns a value; callers must therefore assert on the null
    // pointer.
    fixtures::writeDflashDrafter(dir / "d", spec);
    auto model = dflash::loadDflashQuant((dir / "d").string(), 0);
    EXPECT_TRUE(model);
    return model ? std::move(*model) : nullptr;
}

// The bind result together with what it wrote to standard error, since several refusals are told
// apart by their message.
struct BindOutcome {
    base::Result<void> result;
    std::string log;
};

// Binds with the draft head switch set to `headBits`, or unset for nullopt, for the length of this
// call. The drafter is changed in place, so a caller that binds it again sees the state left by
// the latest bind.
BindOutcome bindTo(dflash::DflashModel& d, const transformer::Transformer& target, std::optional<std::string> headBits) {
    base::Switches s = base::switches();
    s.dflash_draft_head_bits = std::move(headBits);
    base::ScopedSwitches scoped(s);
    fixtures::OutputCapture err(2);
    auto result = d.bind(target);
    return {result, err.finish()};
}

// One drafter goes through every refusal. Each block changes a single field and puts it back
// afterwards, so the next refusal has its own cause and the last bind can succeed.
TEST(DflashBind, RefusesTargetsItCannotDraftFor) {
    fixtures::TempDir dir;
    auto drafter = loadDrafter(dir, {});
    ASSERT_TRUE(drafter);
    auto llama = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(llama);

    // This target has a config but no weights loaded, so the width mismatch has to be found from
    // the config alone.
    transformer::Transformer wide;
    wide.config = llama->config;
    wide.config.hidden_size = 4096;
    drafter->config.hiddenSize = 2048;
    BindOutcome mismatch = bindTo(*drafter, wide, std::nullopt);
    ASSERT_FALSE(mismatch.result);
    EXPECT_EQ(mismatch.result.error().name, "DflashTargetMismatch");
    EXPECT_NE(mismatch.log.find("[dflash] hidden_size mismatch: assistant=2048, target=4096\n"), std::string::npos);
    drafter->config.hiddenSize = 64;

    // A two-layer target has ids 0 and 1, which makes 2 the first id out of range.
    drafter->config.targetLayerIds = {0, 2};  // the tiny llama has 2 layers
    BindOutcome range = bindTo(*drafter, llama->model, std::nullopt);
    ASSERT_FALSE(range.result);
    EXPECT_EQ(range.result.error().name, "DflashTargetLayerOutOfRange");
    EXPECT_NE(range.log.find("[dflash] target_layer_ids { 0, 2 } out of range for 2-layer target\n"), std::string::npos);
    drafter->config.targetLayerIds = {0, 1};

    // The vocabulary size is one past the last token id, the smallest mask token that must be
    // refused.
    drafter->config.maskTokenId = llama->config.vocab_size;
    BindOutcome mask = bindTo(*drafter, llama->model, std::nullopt);
    ASSERT_FALSE(mask.result);
    EXPECT_NE(mask.log.find("[dflash] mask_token_id"), std::string::npos);
    drafter->config.maskTokenId = 1;

    // The empty weights are enough here because this test reads no reference values from the
    // written model.
    auto moe = dense_test::loadWritten([](const std::filesystem::path& folder) {
        fixtures::writeMoeModel(folder, fixtures::tinyQwen3MoeSpec());
        return fixtures::DenseWeights{};
    });
    ASSERT_TRUE(moe);
    BindOutcome experts = bindTo(*drafter, moe->model, std::nullopt);
    ASSERT_FALSE(experts.result);
    // The name is the same as for the width mismatch, so the message below is what shows that the
    // architecture was the reason.
    EXPECT_EQ(experts.result.error().name, "DflashTargetMismatch");
    EXPECT_NE(experts.log.find("[dflash] target arch 'qwen3_moe' does not run the standard forward path (capture seam v1)"),
              std::string::npos) << experts.log;

    // With all fields restored, the same drafter binds, which also shows that the earlier refusals
    // left it usable.
    BindOutcome ok = bindTo(*drafter, llama->model, std::nullopt);
    EXPECT_TRUE(ok.result);
}

// The head's weights as floats [rows, hidden].
Vec denseRows(const mx::array& w, const mx::array& scales, const mx::array& biases, int group, int bits) {
    // Unpacking to float32 lets heads with different bits and group sizes be compared value by
    // value. MLX arrays are lazy, so eval() must come before the data pointer is read.
    mx::array f = mx::astype(mx::dequantize(w, scales, biases, group, bits, "affine", mx::float32), mx::float32);
    f.eval();
    return Vec(f.data<float>(), f.data<float>() + f.size());
}

TEST(DflashBind, DraftHeadBitsChooseTheHead) {
    fixtures::TempDir dir;
    auto drafter = loadDrafter(dir, {});
    ASSERT_TRUE(drafter);
    // The two targets differ only in the precision of their weights, so the outcome depends on the
    // switch and the trunk head's bits.
    fixtures::DenseModelSpec four = fixtures::tinyLlamaSpec(), eight = four;
    four.quant_bits = 4;
    eight.quant_bits = 8;
    auto head4 = dense_test::loadDense(four);
    auto head8 = dense_test::loadDense(eight);
    ASSERT_TRUE(head4 && head8);

    // 5 is a refused head width: binding still succeeds and drafting uses the target's own head.
    BindOutcome refused = bindTo(*drafter, head8->model, "5");
    ASSERT_TRUE(refused.result);
    EXPECT_NE(refused.log.find("[dflash] draft lm_head: trunk head (no requantization)\n"), std::string::npos);
    EXPECT_FALSE(drafter->draftHead.present);

    // The target's head already has the requested 4 bits, so no copy is made and nothing is logged
    // about it.
    BindOutcome same = bindTo(*drafter, head4->model, "4");
    ASSERT_TRUE(same.result);
    EXPECT_EQ(same.log.find("lm_head"), std::string::npos) << same.log;
    EXPECT_FALSE(drafter->draftHead.present);

    // This is the one combination that builds a copy, 8 bits down to 4. The two binds before it
    // left `present` false, so the flag checked below comes from this bind.
    BindOutcome built = bindTo(*drafter, head8->model, "4");
    ASSERT_TRUE(built.result);
    EXPECT_NE(built.log.find("[dflash] draft-only lm_head requantized to 4-bit/gs64\n"), std::string::npos);
    ASSERT_TRUE(drafter->draftHead.present);
    EXPECT_EQ(drafter->draftHead.bits, 4u);
    EXPECT_EQ(drafter->draftHead.groupSize, 64u);
    // The copy stands for the same head within 4-bit error.
    const transformer::Transformer& t = head8->model;
    // Each head is unpacked with its own geometry: groups of 32 at 8 bits for the target, groups
    // of 64 at 4 bits for the copy.
    const Vec want = denseRows(t.lm_head, t.lm_head_scales, t.lm_head_biases, 32, 8);
    const Vec got = denseRows(drafter->draftHead.weight, drafter->draftHead.scales, drafter->draftHead.biases, 64, 4);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::abs(static_cast<double>(want[i])));
    }
    // Four bits give 15 steps. Over a range from -s to s a step is 2s / 15, so rounding costs
    // about s / 15, or 0.067 of the largest weight, which fits under 0.1.
    EXPECT_LT(worst / scale, 0.1);
}

// ---- context ---------------------------------------------------------------------

Vec rmsNorm(const Vec& x, const Vec& w, std::size_t start, std::size_t n, double eps) {
    // Normalizes the n values from `start` by their root mean square, then scales them by w, which
    // is indexed from 0 whatever the start. For {3, 4} with unit weights the mean square is 12.5,
    // giving about {0.85, 1.13}. eps keeps an all-zero slice from dividing by zero.
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[start + i]) * x[start + i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    Vec y(x.begin() + static_cast<long>(start), x.begin() + static_cast<long>(start + n));
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(y[i] * inv * w[i]);
    return y;
}

// Keys of one drafter layer for a context row at `pos`: fc, norm, k, per-head norm, rotary.
Vec referenceKeys(const fixtures::DenseWeights& w, const fixtures::DflashDrafterSpec& s, const Vec& context, int layer,
                  int pos) {
    // An independent calculation from the dense weights, step by step, to hold against the cached
    // keys. It returns kv_heads * head_dim values, head after head, for one position.
    const double eps = 1e-6;
    const Vec fc = dense_test::linear(w.at("encoder.fc.weight"), context);
    const Vec h = rmsNorm(fc, w.at("encoder.output_norm_enc.weight"), 0, fc.size(), eps);
    const std::string l = "layers." + std::to_string(layer) + ".self_attn.";
    const Vec k = dense_test::linear(w.at(l + "k_proj.weight"), h);
    Vec out;
    const int D = s.head_dim, half = D / 2;
    for (int head = 0; head < s.kv_heads; ++head) {
        // The projection holds all heads in one row, so head h starts at h * D. Each head is
        // normalized on its own with the same D weights.
        Vec v = rmsNorm(k, w.at(l + "k_norm.weight"), static_cast<std::size_t>(head * D), static_cast<std::size_t>(D), eps);
        for (int j = 0; j < half; ++j) {
            // Entry j is rotated together with entry j + half, not with its neighbour. With D = 16
            // and j = 4 the frequency is 10000^-0.5 = 0.01, so position 5 turns the pair by 0.05
            // radians.
            const double angle = pos * std::pow(10000.0, -2.0 * j / D);
            // Both old values are read first, because the second assignment still needs v[j] from
            // before the rotation.
            const double a = v[j], b = v[j + half];
            v[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
            v[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
        }
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST(DflashContext, AppendProjectsTargetStatesIntoEveryLayer) {
    fixtures::TempDir dir;
    const fixtures::DflashDrafterSpec spec;
    const fixtures::DenseWeights w = fixtures::writeDflashDrafter(dir / "d", spec);
    auto model = dflash::loadDflashQuant((dir / "d").string(), 0);
    ASSERT_TRUE(model) << model.error().name;
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, {});
    ASSERT_TRUE(cache);

    // Two target layers' states over 3 positions, appended from position 5 (then 1 more at 8).
    const int L = 3, H = spec.hidden;
    std::vector<Vec> states(2, Vec(static_cast<std::size_t>(L * H)));
    // The offset of 101 gives the two target layers different values, so swapping them or using
    // one twice would change the expected keys.
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < L * H; ++i) states[t][i] = std::sin(0.37f * static_cast<float>(i + 101 * t));
    std::vector<mx::array> hidden;
    for (const Vec& s : states) hidden.push_back(mx::astype(mx::array(s, {1, L, H}), mx::bfloat16));
    ASSERT_TRUE(dflash::appendContext(**model, *cache, hidden, 5));
    // The offset counts cached rows, not positions: three rows starting at position 5 leave it at
    // 3.
    EXPECT_EQ(cache->offset, 3u);
    // Appends the first position's states again, now at position 8. Rows 0 and 3 thus share their
    // content and differ only by the rotation, so a wrong start position would show.
    ASSERT_TRUE(dflash::appendContext(**model, *cache, std::vector<mx::array>{mx::slice(hidden[0], {0, 0, 0}, {1, 1, H}),
                                                                              mx::slice(hidden[1], {0, 0, 0}, {1, 1, H})},
                                      8));
    EXPECT_EQ(cache->offset, 4u);

    for (int layer = 0; layer < 2; ++layer) {
        auto view = cache->denseView(static_cast<std::uint32_t>(layer));
        ASSERT_TRUE(view);
        mx::array keys = mx::astype(view->keys, mx::float32);  // [1, Hkv, 4, D]
        keys.eval();
        // The raw indexing below assumes four rows per head, so a different length has to stop the
        // test here.
        ASSERT_EQ(keys.shape(2), 4);
        for (int row = 0; row < 4; ++row) {
            // Rows 0 to 2 are states 0 to 2 at positions 5, 6 and 7; row 3 is state 0 at position
            // 8.
            const int t = row == 3 ? 0 : row, pos = row == 3 ? 8 : 5 + row;
            Vec context;
            // The context projection takes both target layers' states for one position side by
            // side, in target layer order, 2 * H values wide.
            for (const Vec& s : states) context.insert(context.end(), s.begin() + t * H, s.begin() + (t + 1) * H);
            // Rounds the reference input through bfloat16 as the model's input was, so this loss
            // of precision is not counted as an error.
            for (float& v : context) v = fixtures::bf16ToFloat(fixtures::floatToBF16(v));
            const Vec want = referenceKeys(w, spec, context, layer, pos);
            const float* got = keys.data<float>();
            for (int head = 0; head < spec.kv_heads; ++head)
                for (int j = 0; j < spec.head_dim; ++j) {
                    // Keys are laid out by head, then row, then dimension. With head_dim 16, head
                    // 1, row 2, entry 3 is at (1 * 4 + 2) * 16 + 3 = 99.
                    const float g = got[(head * 4 + row) * spec.head_dim + j];
                    // The tolerance leaves room for low-precision arithmetic in the model, while
                    // the reference does its norms and rotations in double.
                    EXPECT_NEAR(g, want[static_cast<std::size_t>(head * spec.head_dim + j)], 0.05)
                        << "layer " << layer << " row " << row << " head " << head << " dim " << j;
                }
        }
    }
}

}  // namespace dflash_test
