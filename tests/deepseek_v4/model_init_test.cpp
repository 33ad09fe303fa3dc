// Preparing a DeepSeek-V4 model: per-record copies, the Hadamard matrix,
// the DSpark decision and its switches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/switches.h"
#include "deepseek_v4/model_init.h"
#include "dsv4_folder.h"
#include "fixtures/output_capture.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/dsv4_binding.h"

namespace model_init_test {

using dsv4_test::Dsv4Folder;

// Result of one binding: the prepared model, null if binding failed, and what was logged
// meanwhile.
struct Bound {
    std::shared_ptr<deepseek_v4::Dsv4Model> model;
    std::string log;
};

// Binds the folder under a chosen DSpark switch. It returns a value, so it cannot use the fatal
// ASSERT macros, which need a void function; a failure is recorded here and leaves the model null,
// and callers must test b.model before using it.
Bound bind(const Dsv4Folder& folder, std::optional<std::string> dspark = std::nullopt) {
    // Starting from a copy of the current switches changes the DSpark value alone, and the scoped
    // object puts the old set back on return.
    base::Switches s = base::switches();
    // An unset value is written too, so a default run does not depend on a switch already set in
    // the environment.
    s.dsv4_dspark = std::move(dspark);
    base::ScopedSwitches scoped(s);
    fixtures::OutputCapture err(2);
    auto model = transformer::bindDsv4Model(folder.config, folder.weights);
    Bound out{nullptr, err.finish()};
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().name + " " + model.error().detail);
    if (model) out.model = *model;
    return out;
}

TEST(Dsv4Init, RecordPreparation) {
    Dsv4Folder folder;
    Bound b = bind(folder);
    ASSERT_TRUE(b.model);
    const deepseek_v4::Dsv4Model& m = *b.model;
    // One host record per trunk block; the widths below follow from the block ratios 0, 4, 8 and
    // 4.
    ASSERT_EQ(m.layer_hosts.size(), 4u);
    // Compressor inputs side by side: 2 × (2 × 128) + 2 × (2 × 64) at ratio 4,
    // 2 × 128 at ratio 8, none at ratio 0.
    const std::uint64_t widths[] = {0, 768, 256, 768};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.layer_hosts[i].comp_in_width, widths[i]) << i;
        EXPECT_EQ(m.layer_hosts[i].comp_in.valid(), widths[i] != 0) << i;
        if (widths[i] != 0)
            EXPECT_EQ(m.layer_hosts[i].comp_in.shape(), (mx::Shape{128, static_cast<int>(widths[i])})) << i;
    }
    // Two expert numbers per token, stored side by side, so expert k of token t is at 2 × t + k.
    EXPECT_EQ(m.layer_hosts[0].tid2eid.size(), static_cast<std::size_t>(fixtures::dsv4VocabSize()) * 2);
    EXPECT_EQ(m.layer_hosts[0].tid2eid[2 * 2 + 1], 5);  // token 2: experts 2 and 2 + 3
    // Block 0 is the hash block: it routes by tid2eid and has no gate bias to copy, while block 1
    // has one.
    EXPECT_TRUE(m.layer_hosts[0].gate_bias.empty());
    EXPECT_EQ(m.layer_hosts[1].gate_bias.size(), 8u);
    // The index compressor exists at ratio 4 (block 1) and not at ratio 8 (block 2).
    EXPECT_TRUE(m.layer_hosts[1].index_comp.has_value());
    EXPECT_FALSE(m.layer_hosts[2].index_comp.has_value());
    EXPECT_EQ(m.wo_a_dense[0].shape(), (mx::Shape{2, 256, 16}));
    EXPECT_EQ(m.hc_head_fn_t.shape(), (mx::Shape{512, 4}));
    EXPECT_EQ(m.embed_host.size(), static_cast<std::size_t>(fixtures::dsv4VocabSize()) * 128);
    EXPECT_EQ(m.hadamard.shape(), (mx::Shape{64, 64}));
    // No stages: no DSpark line at all.
    EXPECT_EQ(b.log.find("DSpark"), std::string::npos) << b.log;
    EXPECT_EQ(m.n_stages, 0u);
}

TEST(Dsv4Init, DenseOutputProjectionHoldsTheDequantizedGroups) {
    Dsv4Folder folder;
    Bound b = bind(folder);
    ASSERT_TRUE(b.model);
    const deepseek_v4::Dsv4QuantLinear& wo_a = b.model->globals.blocks[2].wo_a;
    // The reference is the flat matrix of 32 rows by 256 columns, in which rows 0 to 15 belong to
    // group 0 and rows 16 to 31 to group 1.
    mx::array w = mx::dequantize(wo_a.weight, wo_a.scales, wo_a.biases, 32, 4, "affine", mx::float32);
    w.eval();
    // Made contiguous because the prepared array may have strides other than row order, and the
    // check indexes its raw data. For g 1, i 200, r 15 it compares dense[(256 + 200) × 16 + 15 =
    // 7311] with w[31 × 256 + 200 = 8136].
    mx::array dense = mx::contiguous(b.model->wo_a_dense[2]);
    dense.eval();
    // dense[g][i][r] = w[g × 16 + r][i].
    for (auto [g, i, r] : {std::tuple{0, 0, 0}, std::tuple{1, 200, 15}, std::tuple{1, 7, 3}})
        EXPECT_EQ(dense.data<float>()[(g * 256 + i) * 16 + r], w.data<float>()[(g * 16 + r) * 256 + i]);
}

TEST(Dsv4Init, HadamardRowsOfFour) {
    const std::vector<float> h = deepseek_v4::hadamardRows(4);
    // The signs before scaling: entry [i][j] is negative when i and j share an odd number of set
    // bits. Row 3, column 3 shares two, hence the final 1.
    const std::vector<float> expected = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1};
    ASSERT_EQ(h.size(), 16u);
    // The factor 0.5 is 1/√4, which gives every row unit length. It is exact in binary, so the
    // comparison can be exact as well.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(h[i], expected[i] * 0.5f) << i;
}

TEST(Dsv4Init, DsparkDecision) {
    Dsv4Folder folder(fixtures::tinyDsparkShape());
    Bound off = bind(folder);
    ASSERT_TRUE(off.model);
    EXPECT_EQ(off.log,
              "dsv4: DSpark stages present but OFF by default (stages stay lazy at zero cost; pass --dspark to "
              "enable)\n");
    // The stages stay bound in the globals; the model's own count is what says they are not in
    // use.
    EXPECT_EQ(off.model->n_stages, 0u);
    EXPECT_FALSE(off.model->dspark.has_value());
    // "yes" is a set but unrecognised value and must behave like an unset one.
    for (const char* value : {"1", "force", "yes"}) {
        Bound b = bind(folder, value);
        ASSERT_TRUE(b.model) << value;
        const bool on = *value != 'y';
        EXPECT_EQ(b.model->n_stages, on ? 2u : 0u) << value;
        EXPECT_EQ(b.model->dspark.has_value(), on) << value;
        if (on) {
            EXPECT_NE(b.log.find("dsv4: materialized "), std::string::npos) << b.log;
            EXPECT_EQ(b.model->dspark->markov_w2_t.shape(), (mx::Shape{8, fixtures::dsv4VocabSize()}));
            EXPECT_EQ(b.model->dspark->stage_hc_head_base_host.size(), 4u);
        }
    }
    // A budget the stages do not fit: refused with its line, unless forced.
    for (const char* value : {"1", "force"}) {
        base::Switches s = base::switches();
        s.dsv4_dspark = value;
        base::ScopedSwitches scoped(s);
        fixtures::OutputCapture err(2);
        // Calls the decision directly, on globals whose stages were left off, with a budget of 1
        // MB as the last argument. The headroom of 6144 MB alone exceeds it, so the small size of
        // the test weights does not matter.
        auto on = deepseek_v4::decideDspark(off.model->globals, 4, 4, 1 << 20);
        const std::string log = err.finish();
        // A refusal is an ordinary answer of false, not an error: the caller goes on without
        // stages.
        ASSERT_TRUE(on.has_value());
        EXPECT_EQ(*on, *value == 'f') << value;
        // The trunk and stage sizes depend on the folder, so the parts of the line around them are
        // matched instead of the whole.
        const bool refused = log.starts_with("dsv4: DSpark DISABLED \xE2\x80\x94 trunk ") &&
                             log.find(" MB + headroom 6144 MB exceed the 1 MB working-set budget") != std::string::npos;
        EXPECT_EQ(refused, *value != 'f') << log;
    }
    // The budget: 100,000 + 2,000 + 6,144 MB do not fit 106,000 MB; they fit 108,144.
    constexpr std::uint64_t MB = 1 << 20;
    // The three parts add up to 108,144 MB, which is over the budget of 106,000.
    EXPECT_EQ(deepseek_v4::dsparkBudgetRefusal(100000 * MB, 2000 * MB, 106000 * MB),
              "dsv4: DSpark DISABLED \xE2\x80\x94 trunk 100000 MB + stages 2000 MB + headroom 6144 MB exceed the "
              "106000 MB working-set budget; serving serial. VANTOR_DSV4_DSPARK=force overrides");
    // A sum equal to the budget still fits; only a larger one is refused.
    EXPECT_EQ(deepseek_v4::dsparkBudgetRefusal(100000 * MB, 2000 * MB, 108144 * MB), std::nullopt);
    // A budget of 0 sets no limit, so it never leads to a refusal here.
    EXPECT_EQ(deepseek_v4::dsparkBudgetRefusal(100000 * MB, 2000 * MB, 0), std::nullopt);
    // Sums saturate rather than wrap.
    EXPECT_NE(deepseek_v4::dsparkBudgetRefusal(~std::uint64_t{0}, 1, ~std::uint64_t{0} - 1), std::nullopt);
}

// A round verifies at most 16 tokens: larger blocks keep the stages off and
// the trunk serves serially; 15 still fits.
TEST(Dsv4Init, BlockSizesAboveFifteenKeepDsparkOff) {
    // Both sides of the limit and one size far past it: 15 drafts and one more token fill the 16
    // places, and 16 drafts would need 17.
    for (const int block : {15, 16, 40}) {
        fixtures::Dsv4ModelShape shape = fixtures::tinyDsparkShape();
        shape.block = block;
        Dsv4Folder folder(shape);
        Bound b = bind(folder, "1");
        // The refusal turns off the stages alone; binding still has to deliver the trunk.
        ASSERT_TRUE(b.model) << block;
        const bool on = block <= 15;
        EXPECT_EQ(b.model->n_stages, on ? 2u : 0u) << block;
        EXPECT_EQ(b.model->dspark.has_value(), on) << block;
        const std::string refusal = "dsv4: DSpark DISABLED \xE2\x80\x94 dspark_block_size " + std::to_string(block) +
                                    " exceeds the 15 drafts a 16-token verification block holds; serving serial\n";
        // Compares the entire log, so a refused block size must print this line and nothing else,
        // in particular no line about materialized stages.
        EXPECT_EQ(b.log == refusal, !on) << b.log;
        EXPECT_EQ(b.log.find("dsv4: materialized ") != std::string::npos, on) << b.log;
    }
}

TEST(Dsv4Init, DsparkSwitches) {
    // The first character decides in these rows: "10" counts as "1" and "f" as "force", while
    // "true" turns nothing on.
    const struct {
        std::optional<std::string> value;
        deepseek_v4::DsparkSwitch choice;
    } rows[] = {{std::nullopt, deepseek_v4::DsparkSwitch::off}, {"1", deepseek_v4::DsparkSwitch::on},
                {"10", deepseek_v4::DsparkSwitch::on},          {"force", deepseek_v4::DsparkSwitch::forced},
                {"f", deepseek_v4::DsparkSwitch::forced},       {"0", deepseek_v4::DsparkSwitch::off},
                {"true", deepseek_v4::DsparkSwitch::off},       {"", deepseek_v4::DsparkSwitch::off}};
    for (const auto& row : rows) {
        base::Switches s = base::switches();
        s.dsv4_dspark = row.value;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(deepseek_v4::dsparkSwitch(), row.choice) << row.value.value_or("(unset)");
    }
    constexpr float inf = std::numeric_limits<float>::infinity();
    // A probability p becomes its logit log(p / (1 − p)), so 0.5 gives 0 and 0.75 gives log 3.
    // Values from 1 up give plus infinity. Zero, negative, unreadable, NaN and unset values all
    // give minus infinity, so none of them reaches the logarithm.
    const struct {
        std::optional<std::string> value;
        float logit;
    } conf[] = {{"0.5", 0.0f}, {"1", inf}, {"2.5", inf}, {"abc", -inf}, {"0", -inf}, {"-0.3", -inf},
                {"nan", -inf}, {std::nullopt, -inf}};
    for (const auto& row : conf)
        EXPECT_EQ(deepseek_v4::dsparkConfLogit(row.value), row.logit) << row.value.value_or("(unset)");
    // Compared with a tolerance, since log 3 is rounded and the two sides may round differently.
    EXPECT_NEAR(deepseek_v4::dsparkConfLogit("0.75"), std::log(3.0f), 1e-6f);
}

TEST(Dsv4Init, MoreStreamsThanTheHostTablesHoldAreRefused) {
    Dsv4Folder folder;
    // Changed after the folder was made, so the weights still have their former stream count. The
    // exact log below shows that the refusal comes without any complaint about those weights.
    folder.config.hc_mult = 9;
    fixtures::OutputCapture err(2);
    auto model = transformer::bindDsv4Model(folder.config, folder.weights);
    EXPECT_EQ(err.finish(), "dsv4: hc_mult 9 exceeds the 8 hyper-connection streams the mixing tables hold\n");
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().name, "UnsupportedDsv4Config");
}

}  // namespace model_init_test
