// The LTX text encoder on the tiny pack against tests/video/ltx_reference.py:
// the Gemma states of the built-in route and the connectors, computed by
// torch in float32 from the same files. Ours run in bfloat16, so each has a
// tolerance on ‖ours − torch‖ / ‖torch‖ well below what a wrong operation
// gives. Then the token window, the mask, the route that runs the server's
// own text model, and the failures.
#include "video/ltx_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/host_values.h"
#include "fixtures/ltx_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "models/model.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace ltx_text_test {

using fixtures::relativeError;
using fixtures::valuesOf;
using ::testing::HasSubstr;

// Every test here writes its own tiny pack through Folders, runs a padded window of ids through
// the Gemma layers or the connectors, and checks the result against torch, against the other route
// or against values worked out in the test. gemmaStates gives one state per layer plus one,
// aggregateStates joins them into features, and the connectors turn those into a video and an
// audio context. Real tokens sit at the end of the window in the Gemma states but at the front of
// a connector's output, so the slices differ between the two. The failure tests alter the pack or
// take a weight out before the call, then check the name of the returned error.
constexpr const char* kScript = "video/ltx_reference.py";

// One pack per object, so a test may rewrite its config or weights without touching another test's
// files. The object must stay in scope for as long as its paths are read.
struct Folders {
    // The constructor body runs after dir is initialised, although dir is declared last, so pack()
    // and gemma() already give usable paths here.
    explicit Folders(const fixtures::LtxPackSpec& spec = {}) { fixtures::writeLtxPack(pack(), gemma(), spec); }
    std::filesystem::path pack() const { return dir / "ltx"; }
    std::filesystem::path gemma() const { return dir / "gemma"; }
    // Reads the file again on each call, so a tensor taken out of one result is still there in the
    // next, and a connector file rewritten beforehand is picked up.
    ltx_video::Component connector() const { return *ltx_video::loadComponent((pack() / "connector.safetensors").string()); }
    fixtures::TempDir dir;
};

// A window of `real` ids after pad ids, the first real one the BOS.
std::vector<std::uint32_t> window(int real) {
    // Starts as all padding; the loop then fills the last `real` places. With real = 3, index 1021
    // is the BOS, 1022 is 3 + 7 = 10 and 1023 is 3 + 14 = 17. The later ids stay between 3 and
    // 202, so none of them equals the pad id 0 or the BOS id 2. `real` must not exceed the window
    // length.
    std::vector<std::uint32_t> ids(ltx_video::kTextWindow, ltx_video::kPadId);
    for (int i = 0; i < real; ++i) ids[ids.size() - real + i] = i == 0 ? ltx_video::kBosId : 3 + (7 * i) % 200;
    return ids;
}

// The reference script gets its ids as int32. The array constructor copies the values, so the
// local vector may end with the function.
mx::array ints(const std::vector<std::uint32_t>& v) {
    std::vector<std::int32_t> s(v.begin(), v.end());
    return mx::array(s.data(), {static_cast<int>(s.size())});
}

// A count for the reference script, as an array of shape {1} and not a scalar.
mx::array one(int v) { return mx::array(std::vector<std::int32_t>{v}.data(), {1}); }

// False on the first infinity or NaN.
bool allFinite(const mx::array& a) {
    for (float v : valuesOf(a))
        if (!std::isfinite(v)) return false;
    return true;
}

TEST(LtxTextWindow, PromptsBecomeRightAlignedWindowsWithOneBos) {
    Folders f;
    auto tokenizer = tokenizer::loadTokenizerAny(f.gemma().string());
    ASSERT_TRUE(tokenizer);
    const std::vector<std::uint32_t> empty = gen::ltxTokenizePadded(*tokenizer, "");
    ASSERT_EQ(empty.size(), 1024u);
    // An empty prompt is not a window of pads alone: one BOS remains, which gives the model one
    // real token to attend to.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 0u), 1023);
    EXPECT_EQ(empty.back(), 2u);

    const std::vector<std::uint32_t> encoded = tokenizer->encode("a red fox");
    const std::vector<std::uint32_t> fox = gen::ltxTokenizePadded(*tokenizer, "a red fox");
    // Works whether or not the tokenizer writes a BOS itself. Four ids that begin with BOS and
    // three ids without one both give n = 4, so the BOS belongs at index 1020 either way and must
    // not appear twice.
    const bool hasBos = !encoded.empty() && encoded.front() == 2;
    const std::size_t n = encoded.size() + (hasBos ? 0 : 1);
    EXPECT_EQ(std::count(fox.begin(), fox.end(), 0u), static_cast<long>(1024 - n));
    EXPECT_EQ(fox[1024 - n], 2u);
    // Compares from the end of the window, so the check holds with or without a BOS in the encoded
    // ids.
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), fox.end() - static_cast<long>(encoded.size())));

    // The text is encoded again after each word, because its token count can't be told from its
    // length. Stopping at 1,500 leaves well over the 1,024 ids that fit, so at least 476 are cut
    // from the front.
    std::string longPrompt;
    while (tokenizer->encode(longPrompt).size() < 1500) longPrompt += "fox ";
    const std::vector<std::uint32_t> tail = tokenizer->encode(longPrompt);
    const std::vector<std::uint32_t> kept = gen::ltxTokenizePadded(*tokenizer, longPrompt);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 0u), 0);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), tail.end() - 1024)) << "the last 1,024 ids, no BOS";
}

TEST(LtxTextWindow, TheMaskAddsCausalAndPadTerms) {
    // A window has pads only in front. The pad after the real id is put here so that one entry,
    // row 0 and column 2, is both in the future and a pad.
    auto mask = ltx_video::causalPadMask(std::vector<std::uint32_t>{0, 3, 0});
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->shape(), (mx::Shape{1, 1, 3, 3}));
    EXPECT_EQ(mask->dtype(), mx::bfloat16);
    const std::vector<float> v = valuesOf(*mask);
    // −1e9 has no exact bfloat16 value, so the expected terms are rounded the same way and can be
    // compared for equality. Doubling changes only the exponent, so the rounded −2e9 equals the
    // sum of two rounded −1e9 terms.
    const float m = valuesOf(mx::astype(mx::array(-1e9f), mx::bfloat16))[0];
    const float mm = valuesOf(mx::astype(mx::array(-2e9f), mx::bfloat16))[0];
    // Rows are queries and columns are keys. Column 0 is a pad, so it is m in each row. Column 1
    // is real: m for row 0, which may not look ahead, and 0 afterwards. Column 2 is a pad: twice
    // the term while it lies ahead, once for row 2 itself.
    EXPECT_EQ(v, (std::vector<float>{m, m, mm, m, 0, mm, m, 0, m}));
}

TEST(LtxTextReference, GemmaStatesAgreeWithTorchLayerByLayer) {
    Folders f;
    const std::vector<std::uint32_t> ids = window(300);
    // The first argument picks the route: false is the built-in one, true the server's text model.
    auto states = ltx_video::gemmaStates(false, f.gemma().string(), ids);
    ASSERT_TRUE(states) << states.error().text();
    // Six layers give seven states: state 0 comes before the first layer, and state l + 1 follows
    // layer l.
    ASSERT_EQ(states->size(), 7u);
    const mx::SafetensorsFile file = fixtures::runTorchReference(kScript, "gemma", f.dir.path(), f.gemma().string(), {{"ids", ints(ids)}});
    const mx::array expected = fixtures::referenceOutput(file, "states");
    ASSERT_EQ(expected.shape(), (mx::Shape{7, 1024, 64}));
    for (int l = 0; l < 7; ++l) {
        EXPECT_EQ((*states)[l].shape(), (mx::Shape{1, 1024, 64}));
        // The real rows: a pad row attends evenly over every key its mask leaves at −1e9, whatever the weights.
        const mx::array ours = mx::slice((*states)[l], {0, 724, 0}, {1, 1024, 64});
        // Torch stacks the states along the first axis, while ours are separate arrays with a
        // leading 1, so a slice of one layer gives the same shape. Row 724 is 1024 − 300, the
        // first real token.
        const mx::array theirs = mx::slice(expected, {l, 724, 0}, {l + 1, 1024, 64});
        // Layer 5 runs at θ 10⁶: the others' 10⁴ there puts state 6 about 5 % off.
        EXPECT_LT(relativeError(valuesOf(ours), valuesOf(theirs)), 0.02) << "state " << l;
    }
}

TEST(LtxTextReference, ContextsAgreeWithTorch) {
    Folders f;
    const ltx_video::Component connector = f.connector();
    const std::vector<std::uint32_t> ids = window(21);
    auto states = ltx_video::gemmaStates(false, f.gemma().string(), ids);
    ASSERT_TRUE(states);
    // 448 is 7 states × 64 values each. The features are computed here as well as inside
    // encodeTextLtx because the reference needs them as its input.
    auto features = ltx_video::aggregateStates(*states, 448);
    ASSERT_TRUE(features);
    auto contexts = ltx_video::encodeTextLtx(connector, false, f.gemma().string(), ids);
    ASSERT_TRUE(contexts) << contexts.error().text();
    EXPECT_EQ(contexts->video.shape(), (mx::Shape{1, 1024, 64}));
    EXPECT_EQ(contexts->audio.shape(), (mx::Shape{1, 1024, 32}));
    EXPECT_EQ(contexts->video.dtype(), mx::bfloat16);
    // Torch starts from our own features and not from its own Gemma states, so the error measured
    // below is the connectors' alone. `real` tells it that the last 21 rows are tokens.
    const mx::SafetensorsFile file = fixtures::runTorchReference(
        kScript, "connector", f.dir.path(), f.pack().string(),
        {{"features", mx::astype(*features, mx::float32)}, {"real", one(21)}, {"hidden", one(64)}});
    for (const auto& [name, ours] : {std::pair{"video", contexts->video}, std::pair{"audio", contexts->audio}}) {
        const mx::array expected = fixtures::referenceOutput(file, name);
        // Checked first, since a relative error means nothing between arrays of different shapes.
        ASSERT_EQ(expected.shape(), ours.shape()) << name;
        EXPECT_LT(relativeError(valuesOf(ours), valuesOf(expected)), 0.03) << name;
    }
}

TEST(LtxTextConnector, RegisterRowsFollowTheRealTokens) {
    fixtures::LtxPackSpec bare;
    bare.connectorBlocks = 0;  // the connector's output is its input, normalised
    Folders f(bare);
    const ltx_video::Component connector = f.connector();
    const ltx_video::ConnectorGeometry g =
        ltx_video::connectorGeometry(connector, ltx_video::kVideoConnector, "video", {});
    EXPECT_EQ(g.width, 64);
    EXPECT_EQ(g.registers, 128);
    EXPECT_EQ(g.blocks, 8) << "no block there: the published count, and its first block is refused";
    const mx::array features = mx::astype(mx::random::normal({1, 1024, 64}, mx::float32, 0, 1, mx::random::key(3)), mx::bfloat16);
    // With blocks at 0 the transform only places the rows and normalises them, which makes each
    // output row predictable. g keeps its 8 blocks for the refusal at the end.
    ltx_video::ConnectorGeometry none = g;
    none.blocks = 0;
    auto out = ltx_video::connectorTransform(connector, features, 5, ltx_video::kVideoConnector, none);
    ASSERT_TRUE(out) << out.error().text();
    const mx::array registers = *connector.find(std::string(ltx_video::kVideoConnector) + ".learnable_registers");
    // A register is chosen by the row's position in the window, not by its distance from the last
    // real token: row 5 takes register 5, not register 0. Rows 127 and 128 straddle the wrap from
    // register 127 to 0, row 133 takes register 5 again, and row 1023 takes register 127.
    for (int p : {5, 127, 128, 133, 1023}) {
        const mx::array row = mx::slice(*out, {0, p, 0}, {1, p + 1, 64});
        const mx::array reg = ltx_video::rmsAF(mx::astype(mx::slice(registers, {p % 128, 0}, {p % 128 + 1, 64}), mx::bfloat16), 1e-6f);
        EXPECT_LT(relativeError(valuesOf(row), valuesOf(reg)), 1e-2) << p;
    }
    // The first of the 5 real tokens is at 1024 − 5 = 1019 in the features and has to arrive at
    // row 0 of the output.
    const mx::array first = ltx_video::rmsAF(mx::slice(features, {0, 1019, 0}, {1, 1020, 64}), 1e-6f);
    EXPECT_LT(relativeError(valuesOf(mx::slice(*out, {0, 0, 0}, {1, 1, 64})), valuesOf(first)), 1e-2);
    auto refused = ltx_video::connectorTransform(connector, features, 5, ltx_video::kVideoConnector, g);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "MissingConnectorWeight");
    EXPECT_THAT(refused.error().detail, HasSubstr("transformer_1d_blocks.0."));
}

TEST(LtxTextRoutes, TheServersTextModelAgreesWithTheBuiltInRoute) {
    fixtures::LtxPackSpec v25;
    v25.modelVersion = "2.5";
    Folders f(v25);
    // The 2.5 pack has its Gemma folder inside the pack, so f.gemma() is not the path to use here.
    // Both routes read this same folder.
    const std::string gemma = (f.pack() / "gemma4-12b-ltx-v1").string();
    const std::vector<std::uint32_t> ids = window(50);
    auto native = ltx_video::gemmaStates(true, gemma, ids);
    ASSERT_TRUE(native) << native.error().text();
    auto builtIn = ltx_video::gemmaStates(false, gemma, ids);
    ASSERT_TRUE(builtIn);
    // The loop indexes both lists, so they must be equally long. Its slices start at 974 = 1024 −
    // 50.
    ASSERT_EQ(native->size(), builtIn->size());
    // Real rows only: a pad row attends over masked keys alone, where the two routes' softmax may differ.
    for (std::size_t l = 0; l < native->size(); ++l) {
        const mx::array a = mx::slice((*native)[l], {0, 974, 0}, {1, 1024, 64});
        const mx::array b = mx::slice((*builtIn)[l], {0, 974, 0}, {1, 1024, 64});
        EXPECT_LT(relativeError(valuesOf(a), valuesOf(b)), 0.02) << "state " << l;
    }
}

TEST(LtxTextRoutes, AResidualPastTheBfloat16RangeStaysFinite) {
    Folders f;
    auto weights = model::loadWeightsOpt(f.gemma().string(), false);
    ASSERT_TRUE(weights);
    const ltx_video::GemmaGeometry g = ltx_video::gemmaGeometry(f.gemma().string(), *weights);
    // A norm scale of 3e38 is still finite in bfloat16, but multiplied by a normalised value above
    // about 1.13 it passes the largest finite one, about 3.39e38. Replacing the loaded tensor
    // leaves the files as they were.
    weights->map.insert_or_assign("language_model.model.layers.0.post_attention_layernorm.weight",
                                  mx::astype(mx::full({64}, mx::array(3e38f)), mx::bfloat16));
    const mx::array x = mx::astype(mx::random::normal({1, 8, 64}, mx::float32, 0, 1, mx::random::key(1)), mx::bfloat16);
    // Eight equal ids with no pad among them, so only the causal term is in the mask.
    auto mask = ltx_video::causalPadMask(std::vector<std::uint32_t>(8, 5));
    auto y = ltx_video::gLayer(1e4f, *weights, g, 0, x, *mask);
    ASSERT_TRUE(y) << y.error().text();
    EXPECT_TRUE(allFinite(*y));
    // This is the largest finite bfloat16 value. Meeting it exactly shows that the sum did
    // overflow and was clamped; a smaller maximum would mean that the weight above no longer
    // forces the case.
    EXPECT_EQ(valuesOf(mx::max(mx::abs(mx::astype(*y, mx::float32))))[0], 3.3895314e38f);
}

TEST(LtxTextFailures, MissingWeightsAndSizesThatDoNotFit) {
    Folders f;
    const std::vector<std::uint32_t> ids = window(4);
    {
        auto weights = model::loadWeightsOpt(f.gemma().string(), false);
        ASSERT_TRUE(weights);
        const ltx_video::GemmaGeometry g = ltx_video::gemmaGeometry(f.gemma().string(), *weights);
        EXPECT_EQ(g.hidden, 64);
        EXPECT_EQ(g.layers, 6);
        EXPECT_EQ(g.heads, 4);
        EXPECT_EQ(g.kvHeads, 2);
        EXPECT_EQ(g.headDim, 16);
        EXPECT_EQ(g.groupSize, 64);
        // Only the scales of a quantised projection go; its other tensors stay, so the lookup has
        // to test each part by itself.
        weights->take("language_model.model.layers.3.mlp.up_proj.scales");
        fixtures::OutputCapture capture(2);
        auto y = ltx_video::gLayer(1e4f, *weights, g, 3, mx::zeros({1, 4, 64}, mx::bfloat16), *ltx_video::causalPadMask(ids));
        const std::string log = capture.finish();
        ASSERT_FALSE(y);
        EXPECT_EQ(y.error().name, "MissingGemmaWeight");
        EXPECT_THAT(log, HasSubstr("[ltx-gemma] MISSING WEIGHT: language_model.model.layers.3.mlp.up_proj.scales\n"));
    }
    // The gap is in the audio connector's second block, so looking at the video connector or at
    // first blocks alone would not find it.
    ltx_video::Component connector = f.connector();
    connector.take("connector.audio_embeddings_connector.transformer_1d_blocks.1.attn1.k_norm.weight");
    {
        fixtures::OutputCapture capture(2);
        // Taken just before the encode and compared once it has failed, while `contexts` holds
        // only an error: an array kept alive by the failing path would raise the figure.
        const std::size_t before = mx::get_active_memory();
        auto contexts = ltx_video::encodeTextLtx(connector, false, f.gemma().string(), ids);
        const std::string log = capture.finish();
        ASSERT_FALSE(contexts);
        EXPECT_EQ(contexts.error().name, "MissingConnectorWeight");
        // A missing connector weight is reported through the error alone; the MISSING line belongs
        // to the Gemma layers.
        EXPECT_EQ(log.find("MISSING"), std::string::npos) << log;
        EXPECT_LE(mx::get_active_memory(), before) << "the Gemma weights are released";
    }
    struct Case {
        const char* name;
        fixtures::LtxPackSpec spec;
        std::string error;
    };
    fixtures::LtxPackSpec three, wide;
    // The default 128 registers fill 1,024 rows exactly eight times, but 3 do not divide them: 341
    // × 3 = 1,023.
    three.registers = 3;
    // Seven states of 128 values make 896 features.
    wide.gemmaHidden = 128;  // the connector still takes 448 features
    for (const Case& c : {Case{"3 registers", three, "MlxError"}, Case{"another width", wide, "MlxError"}}) {
        Folders broken(c.spec);
        // The connector is written again with the default sizes, because the mismatch needs a wide
        // Gemma beside a connector of the usual width. It must happen before connector() reads the
        // file.
        if (std::string(c.name) == "another width") fixtures::writeLtxConnector(broken.pack() / "connector.safetensors", {});
        auto contexts = ltx_video::encodeTextLtx(broken.connector(), false, broken.gemma().string(), ids);
        ASSERT_FALSE(contexts) << c.name;
        EXPECT_EQ(contexts.error().name, c.error) << c.name;
    }
}

TEST(LtxTextFailures, AConfiguredDepthPastTheLayersIsRefusedBeforeAnyRuns) {
    Folders f;
    const std::filesystem::path config = f.gemma() / "config.json";
    nlohmann::json c = nlohmann::json::parse(std::ifstream(config));
    // Past the signed 32-bit limit of 2,147,483,647, so the depth can't be held in a plain int.
    c["num_hidden_layers"] = 4000000000LL;
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before gemmaStates reads it.
    std::ofstream(config) << c.dump();
    fixtures::OutputCapture capture(2);
    auto states = ltx_video::gemmaStates(false, f.gemma().string(), window(3));
    const std::string log = capture.finish();
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().name, "MissingGemmaWeight");
    // The pack holds layers 0 to 5, so index 6 is the first one that the configured depth asks for
    // and can't find.
    EXPECT_EQ(states.error().detail, "language_model.model.layers.6.input_layernorm.weight");
    EXPECT_THAT(log, HasSubstr("[ltx-gemma] MISSING WEIGHT: language_model.model.layers.6.input_layernorm.weight"));
}

TEST(LtxTextFailures, ATensorOfAnotherShapeIsRefusedNamingIt) {
    Folders f;
    nlohmann::json c = nlohmann::json::parse(std::ifstream(f.gemma() / "config.json"));
    c["num_key_value_heads"] = 1;  // the key projection holds two heads of 16
    std::ofstream(f.gemma() / "config.json") << c.dump();
    auto states = ltx_video::gemmaStates(false, f.gemma().string(), window(3));
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().name, "WeightShapeMismatch");
    // With one head the config calls for 16 rows and the tensor has 32. The 8 is the packed width:
    // 64 inputs at 4 bits are 256 bits, or eight 32-bit words.
    EXPECT_THAT(states.error().detail, HasSubstr("tensor language_model.model.layers.0.self_attn.k_proj.weight has shape [32, 8]"));
}

}  // namespace ltx_text_test
