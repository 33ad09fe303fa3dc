// Finding, loading and binding multi-token-prediction heads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/switches.h"
#include "fixtures/moe_model.h"
#include "fixtures/mtp_head.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/mtp.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "transformer/transformer.h"

namespace mtp_load_test {

namespace fs = std::filesystem;
using fixtures::MtpHeadSpec;

// Keeps the weight map the model was built from next to the model, so both live equally long.
struct Trunk {
    weight_map::WeightMap weights;
    transformer::Transformer model;
};

// Runs the loading steps in their required order: the prefix is resolved with the config and
// weights together before the model is built from them.
std::unique_ptr<Trunk> loadTrunk(const fs::path& folder) {
    auto config = model::parseConfig(folder.string());
    EXPECT_TRUE(config) << config.error().name;
    auto weights = model::loadWeightsOpt(folder.string(), false);
    EXPECT_TRUE(weights) << weights.error().name;
    model::resolveWeightPrefix(*config, *weights);
    auto built = transformer::Transformer::init(*config, *weights);
    EXPECT_TRUE(built) << built.error().name;
    return std::make_unique<Trunk>(Trunk{std::move(*weights), std::move(*built)});
}

// Turns a load failure into a recorded test failure plus a null pointer, so callers check the
// pointer before using it. Tests that expect a failure call the loader directly instead.
std::unique_ptr<mtp::MtpModel> loadHead(const fs::path& folder) {
    auto head = mtp::loadMtp(folder.string());
    EXPECT_TRUE(head) << head.error().name << " " << head.error().detail;
    return head ? std::move(*head) : nullptr;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the bytes can be read back by the next line. Binary mode
// keeps them untranslated.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A safetensors file whose header holds exactly these tensor names (one bf16 value each).
void writeHeaderNaming(const fs::path& path, const std::vector<std::string>& names) {
    // The tests that use this care about the names alone; the single value makes each tensor
    // complete.
    fixtures::SafetensorsWriter w;
    for (const std::string& n : names) w.addBF16(n, {1}, {1.0f});
    fs::create_directories(path.parent_path());
    w.write(path);
}

// Evaluation has to come before the pointer is taken, and the copy is made while f is alive.
std::vector<float> valuesOf(const mx::array& a) {
    const mx::array f = mx::astype(a, mx::float32);
    mx::eval(f);
    const float* p = f.data<float>();
    return std::vector<float>(p, p + f.size());
}

TEST(MtpDiscovery, HeaderProbeMatchesQuotedHeadInputsOnly) {
    fixtures::TempDir dir;
    // A match needs one of the complete names, either fc or eh_proj, with or without the
    // language_model prefix. Other head tensors such as a norm do not count, because they do not
    // show that the head's input projection is there.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"mtp.fc.weight"}, true},
        {{"language_model.mtp.fc.weight"}, true},
        {{"mtp.eh_proj.weight"}, true},
        {{"language_model.mtp.eh_proj.weight"}, true},
        {{"model.mtp.fc.weight"}, false},   // a longer name that merely contains one
        {{"mtp.fc.weights"}, false},
        {{"mtp.norm.weight", "model.norm.weight"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A separate file per case, so no probe reads a header written for another.
        const std::string file = "probe" + std::to_string(i) + ".safetensors";
        writeHeaderNaming(dir / file, cases[i].first);
        EXPECT_EQ(mtp::safetensorsHeaderHasMtpHead(dir.path().string(), file), cases[i].second) << cases[i].first[0];
    }
    // Header lengths outside 1 … 64 MiB, a short header and a missing file.
    writeFile(dir / "zero.safetensors", std::string(8, '\0'));
    // A safetensors file opens with its header length as eight little-endian bytes. Setting the
    // byte at index 3 to 5 gives 5 · 2²⁴ = 83,886,080, above the limit of 67,108,864.
    std::string huge(8, '\0');
    huge[3] = 0x05;  // 0x05000000 bytes > 64 MiB
    writeFile(dir / "huge.safetensors", huge);
    // The length says 0x40 = 64 bytes but just 17 follow. The wanted name is among them, and the
    // answer is still no, because the header cannot be read in full.
    std::string shortHeader = "\x40" + std::string(7, '\0') + "{\"mtp.fc.weight\":";
    writeFile(dir / "short.safetensors", shortHeader);
    for (const char* file : {"zero.safetensors", "huge.safetensors", "short.safetensors", "absent.safetensors"})
        EXPECT_FALSE(mtp::safetensorsHeaderHasMtpHead(dir.path().string(), file)) << file;
}

TEST(MtpDiscovery, IndexShardsAreTheDistinctHeadShardsInOrder) {
    struct Case {
        std::string index;
        std::vector<std::string> shards;
    };
    // The first case names shard b twice and lists it once, and leaves out a, which holds trunk
    // tensors only. Paths that climb out of the folder or are absolute are dropped, as is a shard
    // that is not a string, while the remaining shards are kept.
    const std::vector<Case> cases = {
        {R"({"weight_map":{"model.norm.weight":"a","mtp.fc.weight":"b","mtp.norm.weight":"c","x.mtp.q":"b","mtp.k":"d"}})",
         {"b", "c", "d"}},
        {R"({"weight_map":{"mtp.fc.weight":"only.safetensors","model.embed_tokens.weight":"t"}})", {"only.safetensors"}},
        {R"({"weight_map":{"language_model.mtp.fc.weight":"s2","language_model.mtp.norm.weight":"s2"}})", {"s2"}},
        {R"({"weight_map":{"mtp.norm.weight":"c"}})", {}},  // no head input projection named
        {R"({"weight_map":{"model.norm.weight":"a"}})", {}},
        {R"({"weight_map":[]})", {}},
        {R"([1,2])", {}},
        {R"({"weight_map":)", {}},
        {R"({"weight_map":{"mtp.fc.weight":"../outside.safetensors","mtp.q":"/abs","mtp.k":"in"}})", {"in"}},
        {R"({"weight_map":{"mtp.fc.weight":7,"mtp.q":"in"}})", {"in"}},
    };
    // Broken JSON and an unexpected structure give an empty list, not an error, so callers see the
    // same answer as for a folder without a head.
    for (const Case& c : cases) EXPECT_EQ(mtp::mtpShardsFromIndexJson(c.index), c.shards) << c.index;
}

TEST(MtpDiscovery, SourcesAreTriedInOrder) {
    const fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    fixtures::TempDir dir;
    const fs::path folder = dir / "model";
    fixtures::writeMoeModel(folder, trunk);
    // Baseline: the trunk fixture alone must not count as having a head, or the checks below would
    // prove nothing.
    EXPECT_FALSE(mtp::hasMtpHead(folder.string()));

    // A sidecar whose header names no head input is no source.
    writeHeaderNaming(folder / "model-mtp.safetensors", {"mtp.norm.weight"});
    EXPECT_FALSE(mtp::hasMtpHead(folder.string()));

    // Written from the least to the most preferred, so the first answer cannot come from creation
    // order. The unusable model-mtp.safetensors stays in place throughout and has to be passed
    // over.
    fixtures::writeMtpSidecar(folder, "optiq/mtp.safetensors", trunk, {});
    fixtures::writeMtpSidecar(folder, "mtp.safetensors", trunk, {});
    fixtures::writeMtpSidecar(folder, "mtp/weights.safetensors", trunk, {});
    auto source = mtp::resolveMtpSource(folder.string());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->kind, mtp::MtpSource::Kind::sidecar);
    EXPECT_EQ(source->file, "mtp/weights.safetensors");

    // An empty file is skipped.
    writeFile(folder / "mtp/weights.safetensors", "");
    EXPECT_EQ(mtp::resolveMtpSource(folder.string())->file, "mtp.safetensors");
    // Removing the current winner reveals the next: mtp/weights.safetensors, then mtp.safetensors,
    // then optiq/mtp.safetensors.
    fs::remove(folder / "mtp.safetensors");
    EXPECT_EQ(mtp::resolveMtpSource(folder.string())->file, "optiq/mtp.safetensors");

    // Only absolute folders are asked; the loader takes relative ones.
    EXPECT_TRUE(mtp::hasMtpHead(folder.string()));
    // The same folder, named relative to the working directory; only the spelling of the path
    // differs from the successful query above.
    const fs::path relative = fs::relative(folder, fs::current_path());
    EXPECT_FALSE(mtp::hasMtpHead(relative.string()));
    EXPECT_FALSE(mtp::hasMtpHead(""));
    EXPECT_FALSE(mtp::hasMtpHead((dir / "absent").string()));
    EXPECT_TRUE(loadHead(relative));
}

TEST(MtpDiscovery, HeadsInsideTheCheckpoint) {
    const fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    fixtures::TempDir dir;

    // Its own shard, named by the index.
    fixtures::writeMoeModel(dir / "sharded", trunk);
    // Adds the head as a shard of its own to a checkpoint already on disk, so the trunk has to be
    // written first.
    fixtures::writeMtpShard(dir / "sharded", trunk, {});
    auto sharded = mtp::resolveMtpSource((dir / "sharded").string());
    ASSERT_TRUE(sharded);
    EXPECT_EQ(sharded->kind, mtp::MtpSource::Kind::inCheckpoint);
    // Captures descriptor 2, standard error, and has to start before the load whose message is
    // checked.
    fixtures::OutputCapture err(2);
    EXPECT_TRUE(loadHead(dir / "sharded"));
    EXPECT_NE(err.finish().find("[mtp] loading in-checkpoint head from the trunk shards\n"), std::string::npos);

    // Inside model.safetensors, without an index.
    fixtures::writeMoeModelWithHead(dir / "single", trunk, {});
    // With no index to consult, the head is found through the tensor names in the header of
    // model.safetensors.
    EXPECT_TRUE(mtp::hasMtpHead((dir / "single").string()));
    EXPECT_TRUE(loadHead(dir / "single"));

    // An index that lists no head tensors wins over the header that names
    // them: the folder has a head, but loading finds none of its tensors.
    fixtures::writeMoeModelWithHead(dir / "stale-index", trunk, {});
    std::ofstream(dir / "stale-index" / "model.safetensors.index.json")
        << R"({"weight_map":{"model.norm.weight":"model.safetensors"}})";
    EXPECT_TRUE(mtp::hasMtpHead((dir / "stale-index").string()));
    // Calls the loader directly, since the helper would record the expected failure as a test
    // failure.
    auto stale = mtp::loadMtp((dir / "stale-index").string());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().name, "MissingMtpWeight");
}

TEST(MtpLoad, EachFamilyLoadsUnderEverySidecarName) {
    struct Case {
        const char* file;
        fixtures::MoeModelSpec trunk;
        MtpHeadSpec head;
        const char* line;
    };
    // Named specs keep the table readable; what a case leaves unset keeps the fixture's default.
    const MtpHeadSpec moe{.moe = true};
    const MtpHeadSpec hy3{.hy3 = true};
    const MtpHeadSpec packed{.quant_bits = 4};
    // Pairs each sidecar name with a head family and the log line it must produce. The fallback in
    // that line depends on the head: 4 bits in groups of 64 for the native heads stored dense, 8
    // bits for Hy3, and the stored 4 bits in groups of 32 for the packed one.
    const std::vector<Case> cases = {
        {"mtp/weights.safetensors", fixtures::tinyQwen35Spec(), {},
         "[mtp] loaded native MTP head (dense-mlp; per-weight quant, fallback bits=4/gs=64)\n"},
        {"mtp.safetensors", fixtures::tinyQwen35MoeSpec(), moe,
         "[mtp] loaded native MTP head (moe-mlp; per-weight quant, fallback bits=4/gs=64)\n"},
        {"model-mtp.safetensors", fixtures::tinyHyV3Spec(), hy3,
         "[mtp] loaded Hy3 MTP head (sigmoid-MoE layer; per-weight quant, fallback bits=8/gs=64)\n"},
        {"optiq/mtp.safetensors", fixtures::tinyQwen35Spec(), packed,
         "[mtp] loaded native MTP head (dense-mlp; per-weight quant, fallback bits=4/gs=32)\n"},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        fixtures::writeMoeModel(dir.path(), c.trunk);
        fixtures::writeMtpSidecar(dir.path(), c.file, c.trunk, c.head);
        fixtures::OutputCapture err(2);
        auto head = loadHead(dir.path());
        ASSERT_TRUE(head) << c.file;
        EXPECT_NE(err.finish().find(c.line), std::string::npos) << c.file;
        EXPECT_EQ(head->isHy3(), c.head.hy3);
        // A Hy3 head counts as mixture-of-experts too, although its spec does not set moe.
        EXPECT_EQ(head->isMoe, c.head.moe || c.head.hy3);
        // The score bias belongs to the Hy3 layer alone; a native mixture-of-experts head must
        // leave it unset.
        EXPECT_EQ(head->moe.score_bias.valid(), c.head.hy3);
        auto trunk = loadTrunk(dir.path());
        // Loading looks at the head by itself; binding is where it meets the trunk, so a head is
        // proved usable only once this succeeds.
        auto bound = head->bind(trunk->model);
        // The streamed text is evaluated just on failure, so error() is not touched when binding
        // worked.
        EXPECT_TRUE(bound) << c.file << ": " << bound.error().name;
        // The tensor-op lane does not exist here, whatever the head.
        EXPECT_EQ(head->m5NaxCostProfile(trunk->model), 0);
    }
}

TEST(MtpLoad, AMissingTensorIsNamed) {
    const fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    // The third name is one part of a quantized triple: its weight and scales are present, and the
    // missing biases must still be reported by their own name.
    for (const char* missing : {"mtp.layers.0.self_attn.k_proj.weight", "mtp.pre_fc_norm_hidden.weight",
                                "mtp.layers.0.mlp.up_proj.biases"}) {
        fixtures::TempDir dir;
        fixtures::SafetensorsWriter w;
        // Writes the complete head except for the one tensor, so the error can have no other
        // cause.
        for (const auto& t : fixtures::mtpHeadTensors(trunk, {.quant_bits = 4}))
            if (t.name != missing) w.add(t);
        w.write(dir / "mtp.safetensors");
        fixtures::OutputCapture err(2);
        auto head = mtp::loadMtp(dir.path().string());
        ASSERT_FALSE(head) << missing;
        EXPECT_EQ(head.error().name, "MissingMtpWeight");
        EXPECT_NE(err.finish().find("[mtp] missing tensor: " + std::string(missing) + "\n"), std::string::npos);
    }
}

TEST(MtpLoad, BindChecksTheTrunk) {
    fixtures::TempDir dir;
    const fixtures::MoeModelSpec qwen = fixtures::tinyQwen35Spec(), hy = fixtures::tinyHyV3Spec();
    fixtures::writeMoeModel(dir / "qwen", qwen);
    fixtures::writeMoeModel(dir / "hy", hy);
    auto qwenTrunk = loadTrunk(dir / "qwen");
    auto hyTrunk = loadTrunk(dir / "hy");
    fixtures::MoeModelSpec narrow = qwen;
    // Half a mismatch is enough: the head is generated for a hidden size of 32 while the trunk
    // keeps its own.
    narrow.hidden = 32;
    struct Case {
        const char* name;
        fixtures::MoeModelSpec geometry;
        MtpHeadSpec head;
        // A plain pointer into the two trunks above, which outlive the table.
        Trunk* trunk;
        const char* error;
    };
    // Two kinds of refusal: a head of the wrong family is an unsupported architecture, while one
    // of the right family with the wrong width, feed-forward type or a quantized fc is a target
    // mismatch.
    const std::vector<Case> cases = {
        {"hy3-on-qwen", hy, {.hy3 = true}, qwenTrunk.get(), "UnsupportedMtpArch"},
        {"native-on-hy", hy, {}, hyTrunk.get(), "UnsupportedMtpArch"},
        {"narrow", narrow, {}, qwenTrunk.get(), "MtpTargetMismatch"},
        {"narrow-hy3", [&] { auto s = hy; s.hidden = 32; return s; }(), {.hy3 = true}, hyTrunk.get(), "MtpTargetMismatch"},
        {"packed-fc", qwen, {.quant_bits = 4, .quantized_fc = true}, qwenTrunk.get(), "MtpTargetMismatch"},
        {"moe-on-dense", fixtures::tinyQwen35MoeSpec(), {.moe = true}, qwenTrunk.get(), "MtpTargetMismatch"},
    };
    for (const Case& c : cases) {
        // The folder gets nothing but the sidecar, which shows that a head can be loaded without
        // its trunk. The mismatch must therefore surface in bind, not in loadHead.
        fixtures::writeMtpSidecar(dir / c.name, "mtp.safetensors", c.geometry, c.head);
        auto head = loadHead(dir / c.name);
        ASSERT_TRUE(head) << c.name;
        auto bound = head->bind(c.trunk->model);
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error().name, c.error) << c.name;
    }
}

TEST(MtpLoad, DeltaEncodedNormsFoldAboveOneTwentieth) {
    // Hidden 40: two negative values of forty are exactly 0.05.
    fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    // Forty makes the limit exactly reachable: 2 / 40 = 0.05 does not fold, 3 / 40 = 0.075 does.
    trunk.hidden = 40;
    for (int negatives : {2, 3}) {
        fixtures::TempDir dir;
        fixtures::SafetensorsWriter w;
        std::vector<float> norm(40, 0.5f);
        // Puts the negatives first, so element 0 is −0.25 in both runs and is the one to inspect
        // afterwards.
        for (int i = 0; i < negatives; ++i) norm[static_cast<std::size_t>(i)] = -0.25f;
        for (const auto& t : fixtures::mtpHeadTensors(trunk, {}))
            if (t.name == "mtp.layers.0.input_layernorm.weight") w.addBF16(t.name, {40}, norm);
            else w.add(t);
        w.write(dir / "mtp.safetensors");
        fixtures::OutputCapture err(2);
        auto head = loadHead(dir.path());
        ASSERT_TRUE(head);
        const bool folded = err.finish().find("[mtp] delta-encoded norms detected; folding +1 at load\n") != std::string::npos;
        EXPECT_EQ(folded, negatives == 3);
        // Folding adds 1: −0.25 becomes 0.75 with three negatives and stays −0.25 with two.
        EXPECT_FLOAT_EQ(valuesOf(head->inputLayernorm)[0], negatives == 3 ? 0.75f : -0.25f);
    }
    // Offsets around zero fold every native norm.
    fixtures::TempDir dir;
    // Keeps the values as written to the file, before any folding, to compute the expected ones
    // from.
    fixtures::DenseWeights stored = fixtures::writeMtpSidecar(dir.path(), "mtp.safetensors", fixtures::tinyQwen35Spec(),
                                                    {.delta_norms = true});
    auto head = loadHead(dir.path());
    ASSERT_TRUE(head);
    // Samples three of the norms by address, including one inside the attention block and the
    // final one.
    for (auto [array, name] : {std::pair{&head->embedNorm, "mtp.pre_fc_norm_embedding.weight"},
                               std::pair{&head->kNorm, "mtp.layers.0.self_attn.k_norm.weight"},
                               std::pair{&head->finalNorm, "mtp.norm.weight"}})
        EXPECT_FLOAT_EQ(valuesOf(*array)[1], fixtures::bf16ToFloat(fixtures::floatToBF16(stored.at(name)[1] + 1.0f)))
            << name;
}

TEST(MtpLoad, HeadNormsFarBelowTheTrunksAreRepaired) {
    // Gives the trunk norms a mean of 1.000, the anchor that the head's norms are measured
    // against.
    fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    trunk.unit_norms = true;
    // 1 − 0.59375 = 0.40625 is repaired, 1 − 0.6015625 = 0.3984375 is not.
    for (float value : {0.59375f, 0.6015625f}) {
        fixtures::TempDir dir;
        // The head is stored inside the checkpoint, so the trunk's norms are at hand while it
        // loads. Both test values are exact in bfloat16, so rounding cannot push either across the
        // limit.
        fixtures::writeMoeModelWithHead(dir.path(), trunk, {.repaired_norm_value = value});
        fixtures::OutputCapture err(2);
        auto head = loadHead(dir.path());
        ASSERT_TRUE(head);
        const std::string log = err.finish();
        // 0.6 merely separates the two test values; it is not the limit the loader uses.
        const bool repaired = value < 0.6f;
        EXPECT_EQ(log.find("[mtp] repairing head norm mtp.layers.0.self_attn.q_norm.weight: mean 0.594 < backbone "
                           "anchor 1.000 (+1)\n") != std::string::npos,
                  repaired)
            << log;
        // The log is checked for the query norm, the values for the four norms that take part:
        // 0.59375 must become 1.59375, 0.6015625 must stay.
        for (const mx::array* norm : {&head->finalNorm, &head->postAttentionLayernorm, &head->qNorm, &head->kNorm})
            EXPECT_FLOAT_EQ(valuesOf(*norm)[0], repaired ? value + 1.0f : value);
        EXPECT_LT(valuesOf(head->inputLayernorm)[0], 1.5f);  // only the four anchored norms
    }
    // A sidecar has no trunk tensors to compare with.
    fixtures::TempDir dir;
    fixtures::writeMtpSidecar(dir.path(), "mtp.safetensors", trunk, {.repaired_norm_value = 0.59375f});
    auto head = loadHead(dir.path());
    ASSERT_TRUE(head);
    // The same value that was repaired inside a checkpoint is left alone here.
    EXPECT_FLOAT_EQ(valuesOf(head->qNorm)[0], 0.59375f);
}

TEST(MtpLoad, DraftHeadFromAQuantizedTrunkHead) {
    struct Case {
        int trunkBits;
        std::optional<std::string> env;
        std::uint32_t draftBits;  // 0: none built
    };
    // A draft head is built when its bit count is below the trunk head's. Unset means 3, so a
    // 4-bit trunk gets one and a 3-bit trunk does not; "4" and "5" are not smaller, "x" is not a
    // number, and a dense trunk head gives none.
    const std::vector<Case> cases = {{4, std::nullopt, 3}, {4, "2", 2}, {4, "5", 0}, {4, "x", 0},
                                     {4, "4", 0},          {3, std::nullopt, 0}, {0, std::nullopt, 0}};
    for (const Case& c : cases) {
        fixtures::MoeModelSpec spec = fixtures::tinyQwen35Spec();
        spec.quant_bits = c.trunkBits;
        fixtures::TempDir dir;
        fixtures::writeMoeModel(dir.path(), spec);
        fixtures::writeMtpSidecar(dir.path(), "mtp.safetensors", spec, {});
        // Starts from the current switches, so the others keep their values; the scope puts the
        // old set back at the end of each round.
        base::Switches sw = base::switches();
        sw.mtp_draft_head_bits = c.env;
        const base::ScopedSwitches scoped(sw);
        auto trunk = loadTrunk(dir.path());
        auto head = loadHead(dir.path());
        ASSERT_TRUE(head);
        // Started after both loads, so the log holds what bind prints and nothing from the
        // loaders.
        fixtures::OutputCapture err(2);
        ASSERT_TRUE(head->bind(trunk->model));
        const std::string log = err.finish();
        EXPECT_EQ(head->draftHead.has_value(), c.draftBits != 0) << c.trunkBits << " " << c.env.value_or("-");
        // Without a draft head there are no bits, group size or log line to check.
        if (c.draftBits == 0) continue;
        EXPECT_EQ(head->draftHeadBits, c.draftBits);
        EXPECT_EQ(head->draftHeadGroupSize, 64u);
        EXPECT_NE(log.find("[mtp] draft-only lm_head requantized to " + std::to_string(c.draftBits) + "-bit/gs64\n"),
                  std::string::npos);
        // Works the quantization out from the array shapes and the hidden size, an independent
        // check on the bits and group size the head reports about itself.
        const auto geometry = transformer::affineParamsFromGeometry(head->draftHead->weight, head->draftHead->scales,
                                                                    static_cast<std::uint32_t>(spec.hidden));
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->bits, c.draftBits);
        EXPECT_EQ(geometry->group, 64u);
    }
}

TEST(MtpLoad, RequantizedRowsStandForTheSameWeight) {
    // Two chunks: 32,768 rows and 5 more.
    const int rows = 32'773, cols = 64;
    // A fixed random key makes the weight the same in each run. The small spread of 0.05 keeps the
    // range of a group, and with it the quantization step, small.
    const mx::array w = mx::random::normal({rows, cols}, mx::bfloat16, 0.0f, 0.05f, mx::random::key(3));
    const std::vector<mx::array> q4 = mx::quantize(w, 32, 4, "affine");
    // Goes from 4 bits in groups of 32 to 8 bits in groups of 64, so both numbers change and two
    // old groups merge into one new group.
    auto r = mtp::requantizeRows(q4[0], q4[1], q4[2], 32, 4, "affine", 64, 8);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->weight.shape(0), rows);
    // The comparison is with the 4-bit weight, not with w: requantizing cannot win back what the
    // first quantization lost.
    const mx::array before = mx::dequantize(q4[0], q4[1], q4[2], 32, 4, "affine", mx::float32);
    const mx::array after = mx::dequantize(r->weight, r->scales, r->biases, 64, 8, "affine", mx::float32);
    // An 8-bit step over a group's range of a few tenths is below 0.003.
    const float worst = mx::max(mx::abs(mx::subtract(before, after))).item<float>();
    EXPECT_LT(worst, 3e-3f);
    // Makes sure that the small difference is not just two arrays of near-zero values agreeing.
    EXPECT_GT(mx::max(mx::abs(before)).item<float>(), 0.1f);
    // A dense weight is quantized as it stands; a stack is refused.
    auto dense = mtp::requantizeRows(w, {}, {}, 0, 0, "affine", 64, 4);
    ASSERT_TRUE(dense);
    EXPECT_TRUE(transformer::affineParamsFromGeometry(dense->weight, dense->scales, cols).has_value());
    // The same values with a leading axis of 1; three dimensions are refused even when the stack
    // holds a single matrix.
    auto stack = mtp::requantizeRows(mx::reshape(w, {1, rows, cols}), {}, {}, 0, 0, "affine", 64, 4);
    ASSERT_FALSE(stack);
    EXPECT_EQ(stack.error().name, "UnsupportedDraftHeadShape");
}

TEST(MtpLoad, FallbackQuantizationComesFromTheQueryProjection) {
    struct Case {
        MtpHeadSpec head;
        fixtures::MoeModelSpec trunk;
        std::uint32_t bits, group;
    };
    // A head stored dense gets its family's default, 4 bits for native and 8 for Hy3, both in
    // groups of 64. Otherwise the stored geometry decides. The 3-bit head falls back as a whole:
    // its group size of 32 is not taken over either.
    const std::vector<Case> cases = {
        {{}, fixtures::tinyQwen35Spec(), 4, 64},
        {{.hy3 = true}, fixtures::tinyHyV3Spec(), 8, 64},
        {{.quant_bits = 8, .group_size = 32}, fixtures::tinyQwen35Spec(), 8, 32},
        {{.quant_bits = 4, .group_size = 64}, fixtures::tinyQwen35Spec(), 4, 64},
        {{.quant_bits = 2, .group_size = 32}, fixtures::tinyQwen35Spec(), 2, 32},
        {{.hy3 = true, .quant_bits = 3, .group_size = 32}, fixtures::tinyHyV3Spec(), 8, 64},  // 3 bits: not read
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        fixtures::writeMtpSidecar(dir.path(), "mtp.safetensors", c.trunk, c.head);
        // No trunk is written or bound here, so the fallback must come from the head's own
        // tensors.
        auto head = loadHead(dir.path());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->fallbackBits, c.bits) << c.head.quant_bits;
        EXPECT_EQ(head->fallbackGroupSize, c.group) << c.head.quant_bits;
    }
}

}  // namespace mtp_load_test
