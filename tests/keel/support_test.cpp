// Support models of speculative decoding, checked against the tiny target.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_support.h"
#include "keel_test_support.h"

namespace support_test {

using fixtures::GgmlType;
using fixtures::GgufValue;
using fixtures::GgufWriter;
using fixtures::KeelData;
using fixtures::KeelDsparkSpec;
using keel_test::exactly;
using keel_test::OpenedModel;

using Change = std::function<void(GgufWriter&)>;

// The target file, the support tensors and the Markov head's vocabulary dimension all take their
// shapes from this one geometry, so they agree unless a test changes one on purpose.
const fixtures::KeelDsv4Geometry kTarget = fixtures::keelTinyDsv4Geometry();

// One spec drives both the metadata and the tensors, so a changed field alters the two together.
// The writer is returned by value, which lets a test damage its own copy afterwards.
GgufWriter dspark(const KeelDsparkSpec& spec) {
    GgufWriter w;
    fixtures::setKeelDsparkMetadata(w, spec);
    fixtures::addKeelDsparkTensors(w, kTarget, spec, KeelData::holes);
    return w;
}

// This helper sets no metadata key, so an MTP file is told apart by its tensors.
GgufWriter mtp() {
    GgufWriter w;
    fixtures::addKeelMtpTensors(w, kTarget, KeelData::holes);
    return w;
}

// Validating the target comes before every test because the DSpark checks measure the support file
// against the active model, as in the fault for a target layer outside it. Each test then writes a
// support file, opens it and runs detection or binding on it.
class SupportModels : public testing::Test {
protected:
    fixtures::TempDir dir_;

    // Validates the tiny target so that its row is the active variant.
    void SetUp() override {
        fixtures::writeKeelDsv4(dir_ / "target.gguf", kTarget, KeelData::holes, false);
        // The opened target is local to SetUp. What the tests rely on afterwards is the
        // process-wide state that validation leaves behind, not this handle.
        OpenedModel target(dir_ / "target.gguf");
        config_validate_model(target.get());
    }

    // Every call writes to the same path and replaces the previous support file, so finish with
    // one file before writing the next.
    std::filesystem::path write(const GgufWriter& w) {
        const auto path = dir_ / "support.gguf";
        w.write(path);
        return path;
    }
};

TEST_F(SupportModels, DetectionTellsMtpFromDspark) {
    // This file carries both sets of tensor names. The last row shows that DSpark wins over MTP
    // when its three stages are complete.
    GgufWriter both = dspark({});
    fixtures::addKeelMtpTensors(both, kTarget, KeelData::holes);
    const struct {
        const char* name;
        GgufWriter file;
        std::uint32_t kind;
        std::uint32_t stages;
    } cases[] = {
        {"MTP names at stage 0", mtp(), KEEL_SUPPORT_MTP, 1},
        {"three stages with their heads", dspark({}), KEEL_SUPPORT_DSPARK, 3},
        {"two stages with their heads", dspark({.stages = 2}), KEEL_SUPPORT_NONE, 2},
        {"MTP names and three DSpark stages", both, KEEL_SUPPORT_DSPARK, 3},
    };
    for (const auto& c : cases) {
        OpenedModel support(write(c.file));
        dspark_summary summary{};
        // The start value 99 matches no row, so a detector that left the count unwritten would
        // fail. The count is reported even when the kind is none: two stages give
        // KEEL_SUPPORT_NONE and 2.
        std::uint32_t stages = 99;
        EXPECT_EQ(support_model_detect(support.get(), &stages, &summary), c.kind) << c.name;
        EXPECT_EQ(stages, c.stages) << c.name;
    }
}

// A whole file is bound first to show that the undamaged fixture passes. Each fault then changes
// one tensor of a fresh copy, so the message can come only from that change.
TEST_F(SupportModels, AnMtpModelBindsWholeOrEndsTheProcess) {
    OpenedModel support(write(mtp()));
    mtp_weights w{};
    mtp_weights_bind(&w, support.get());
    EXPECT_EQ(keel_test::tensorName(w.e_proj), "mtp.0.e_proj.weight");
    EXPECT_EQ(keel_test::tensorName(w.block.ffn_down_exps), "mtp.0.ffn_down_exps.weight");
    // Binding succeeds with this pointer null, so the compressor tensor is optional for the MTP
    // block.
    EXPECT_EQ(w.block.attn_compressor_kv, nullptr);

    // The last row changes only the up experts' type. The gate keeps its own, which is what makes
    // the two differ.
    const struct {
        const char* name;
        Change change;
        const char* line;
    } faults[] = {
        {"no final norm", [](GgufWriter& f) { f.removeTensor("mtp.0.norm.weight"); },
         "keel: required tensor is missing: mtp.0.norm.weight\n"},
        {"a Q8_0 head mixer", [](GgufWriter& f) { f.findTensor("mtp.0.hc_head_fn.weight")->type = GgmlType::Q8_0; },
         "keel: tensor mtp.0.hc_head_fn.weight has type q8_0, expected F16 or F32\n"},
        {"gate and up of two types", [](GgufWriter& f) { f.findTensor("mtp.0.ffn_up_exps.weight")->type = GgmlType::Q2_K; },
         "keel: MTP routed gate/up experts use different quant types\n"},
    };
    for (const auto& c : faults) {
        GgufWriter damaged = mtp();
        c.change(damaged);
        const auto path = write(damaged);
        // The binder ends the process with code 1, so googletest runs the block in a child process
        // and the loop goes on to the next fault.
        EXPECT_EXIT(
            {
                OpenedModel model(path);
                mtp_weights bound{};
                mtp_weights_bind(&bound, model.get());
            },
            testing::ExitedWithCode(1), exactly(c.line))
            << c.name;
    }
}

// The support model is destroyed before the caller sees this result, so the tests compare the
// tensor pointers in weights with null and never follow them.
struct Bound {
    dspark_summary summary{};
    dspark_weights weights{};
    std::string printed;
};

// Detection has to run first because it fills the summary that binding reads. Both calls run
// inside the capture, so printed holds the messages of either one. The null argument shows that
// the stage count may be left out.
Bound bindDspark(const std::filesystem::path& path) {
    Bound b;
    OpenedModel support(path);
    b.printed = keel_test::stderrOf([&] {
        support_model_detect(support.get(), nullptr, &b.summary);
        dspark_weights_bind_optional(&b.weights, support.get(), &b.summary);
    });
    return b;
}

TEST_F(SupportModels, ADsparkModelBindsEveryStageWithoutAFault) {
    const Bound b = bindDspark(write(dspark({})));
    EXPECT_EQ(b.printed, "");
    EXPECT_EQ(b.weights.stage_count, 3u);
    // The sum is 81: 24 tensors for each of three stages make 72, and nine more are added once.
    EXPECT_EQ(b.weights.tensors, 3u * 24 + 2 + 7);
    EXPECT_EQ(b.weights.missing, 0u);
    EXPECT_EQ(b.weights.invalid, 0u);
    EXPECT_EQ(b.weights.metadata_errors, 0u);
    EXPECT_NE(b.weights.stages[0].main_proj, nullptr);
    EXPECT_EQ(b.weights.stages[1].main_proj, nullptr);
    EXPECT_NE(b.weights.stages[2].confidence_proj, nullptr);
}

// Each row expects exactly one counter to be 1 and the other two to be 0. The whole output is
// compared, so a message printed twice would fail. The missing sink is counted but prints nothing.
TEST_F(SupportModels, DsparkFaultsArePrintedAndCountedOnce) {
    const struct {
        const char* name;
        GgufWriter file;
        const char* line;
        std::uint32_t metadata_errors, invalid, missing;
    } cases[] = {
        {"block size 17", dspark({.blockSize = 17}), "keel: DSpark metadata error: block size exceeds runtime limit\n", 1,
         0, 0},
        {"target layers 3, 3", dspark({.targetLayers = {3, 3}}),
         "keel: DSpark metadata error: target layers are not strictly increasing\n", 1, 0, 0},
        {"a target past the model", dspark({.targetLayers = {1, 6}}),
         "keel: DSpark metadata error: target layer is outside the target model\n", 1, 0, 0},
        {"a narrow Markov head",
         [] {
             GgufWriter w = dspark({});
             // Only the first dimension is wrong, 16 in place of 32. The second keeps the
             // vocabulary size, so the message can name dim[0] alone.
             w.findTensor("mtp.2.markov_head.markov_w1.weight")->dims = {16, kTarget.vocab};
             return w;
         }(),
         "keel: DSpark tensor mtp.2.markov_head.markov_w1.weight (markov_w1) has dim[0]=16, expected 32\n", 0, 1, 0},
        {"a missing sink",
         [] {
             GgufWriter w = dspark({});
             w.removeTensor("mtp.1.attn_sinks.weight");
             return w;
         }(),
         "", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const Bound b = bindDspark(write(c.file));
        EXPECT_EQ(b.printed, c.line) << c.name;
        EXPECT_EQ(b.weights.metadata_errors, c.metadata_errors) << c.name;
        EXPECT_EQ(b.weights.invalid, c.invalid) << c.name;
        EXPECT_EQ(b.weights.missing, c.missing) << c.name;
    }
}

TEST_F(SupportModels, DsparkMetadataIsFoundUnderEachKeyVariant) {
    GgufWriter plain = dspark({});
    // With the longer key gone, the value 6 can be found only under the short one.
    plain.removeKey("deepseek4.dspark.block_size");
    plain.set("dspark.block_size", GgufValue::u32(6));
    GgufWriter mistyped = dspark({});
    // A string under this key is not taken as a block size, even one that reads as a number. The
    // search goes on to the underscore spelling and finds 8.
    mistyped.set("deepseek4.dspark.block_size", GgufValue::str("4"));
    mistyped.set("deepseek4.dspark_block_size", GgufValue::u32(8));
    GgufWriter negative = dspark({});
    // The negative id makes the whole list count as not found, which gives one metadata error
    // rather than a list with one entry dropped.
    negative.set("deepseek4.dspark.target_layer_ids", GgufValue::i32s({-1, 2, 4}));

    Bound b = bindDspark(write(plain));
    EXPECT_TRUE(b.summary.block_size_found);
    EXPECT_EQ(b.weights.block_size, 6u);
    b = bindDspark(write(mistyped));
    EXPECT_EQ(b.weights.block_size, 8u);
    b = bindDspark(write(negative));
    EXPECT_FALSE(b.summary.target_layers_found);
    EXPECT_EQ(b.weights.metadata_errors, 1u);
    // The message is searched for within the output, so this check does not depend on what else
    // was printed.
    EXPECT_NE(b.printed.find("keel: DSpark metadata error: missing target layer list\n"), std::string::npos);
}

}  // namespace support_test
