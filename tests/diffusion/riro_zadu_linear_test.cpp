// The Riro-Zadu linear layer: dense and quantized loading, the geometry read
// from the input width, the missing-tensor line, the products against a
// float reference, and the dq-gemm setting with its override.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/switches.h"
#include "diffusion/riro_zadu_linear.h"
#include "fixtures/affine_quant.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/switches.h"
#include "mx/ops.h"
#include "support.h"

namespace riro_zadu_linear_test {

using diffusion_test::LogCapture;
using diffusion_test::relativeError;
using diffusion_test::valuesOf;
using riro_zadu::DqGemmSetting;

// The search resumes one character after each match, so overlapping matches would be counted too.
// The tests compare the result with 1, which fails both when a log line is absent and when it is
// repeated.
std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// A quantized layer out × in under "l" and the values its codes stand for.
struct Quantized {
    weight_map::WeightMap map;
    std::vector<float> dense;  // [out, in]
    int out, in;

    // The sizes must divide evenly: `in` by `group`, and `in * bits` by the 32 bits of a word. For
    // example, 256 inputs at 3 bits with groups of 32 pack into 24 words per row, with 8 scales
    // and 8 biases per row. `dense` keeps the dequantized values instead of the seeded floats, so
    // `expected` leaves out the quantization error itself.
    Quantized(int out, int in, int bits, int group) : out(out), in(in) {
        const std::vector<float> w = fixtures::seededFloats(3, static_cast<std::size_t>(out * in), 0.5f);
        const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, out, in, bits, group);
        dense = q.dequantized;
        map.map.emplace("l.weight", mx::array(q.packed.data(), {out, in * bits / 32}));
        map.map.emplace("l.scales", mx::array(q.scales.data(), {out, in / group}));
        map.map.emplace("l.biases", mx::array(q.biases.data(), {out, in / group}));
    }

    riro_zadu::MfLinear load() const {
        auto layer = riro_zadu::loadMfLinear(map, "l", static_cast<std::uint32_t>(in), mx::bfloat16);
        // EXPECT is used because an ASSERT macro can only return from a void function. After a
        // failed load the caller gets an empty layer, and the test is already marked as failed.
        EXPECT_TRUE(layer) << layer.error().name;
        return layer ? *layer : riro_zadu::MfLinear{};
    }

    // x · Wᵀ in float32 for x [rows, in].
    std::vector<float> expected(const std::vector<float>& x) const {
        const std::size_t rows = x.size() / in;
        std::vector<float> y(rows * out);
        for (std::size_t r = 0; r < rows; ++r)
            for (int o = 0; o < out; ++o) {
                // The sum runs in double so that rounding in the reference stays negligible beside
                // the 1 % tolerance of the comparisons.
                double s = 0;
                for (int k = 0; k < in; ++k) s += double(x[r * in + k]) * dense[o * in + k];
                y[r * out + o] = static_cast<float>(s);
            }
        return y;
    }
};

TEST(RiroZaduLinear, AWeightAloneLoadsDenseTransposedInTheComputeTypeWhateverTheWidth) {
    const std::vector<float> w = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    weight_map::WeightMap map;
    map.map.emplace("l.weight", mx::array(w.data(), {3, 5}));
    // Without scales the given width plays no part, so zero, the true width 5 and the unrelated
    // 999 must all give the same layer.
    for (std::uint32_t width : {0u, 5u, 999u}) {
        auto layer = riro_zadu::loadMfLinear(map, "l", width, mx::bfloat16);
        ASSERT_TRUE(layer) << layer.error().name;
        EXPECT_FALSE(layer->scales.has_value());
        EXPECT_EQ(layer->bits, 0);
        EXPECT_EQ(layer->groupSize, 0);
        EXPECT_EQ(layer->weight.shape(), (mx::Shape{5, 3}));
        EXPECT_EQ(layer->weight.dtype(), mx::bfloat16);
        // Exact comparison works here because the integers 1 to 15 fit bfloat16 without rounding.
        EXPECT_EQ(valuesOf(layer->weight), valuesOf(mx::transpose(mx::array(w.data(), {3, 5}))));
        // A float32 input is cast first: the product is bfloat16.
        const std::vector<float> x = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0};
        const mx::array y = (*layer)(mx::array(x.data(), {2, 5}));
        EXPECT_EQ(y.dtype(), mx::bfloat16);
        // The first input row adds columns 0 and 4 of the stored matrix: 1+5, 6+10 and 11+15. The
        // second row picks column 1, giving 2, 7 and 12. A weight left untransposed would not even
        // fit the five inputs.
        EXPECT_EQ(valuesOf(y), (std::vector<float>{6, 16, 26, 2, 7, 12}));
    }
}

TEST(RiroZaduLinear, ADenseWeightThatIsNotAMatrixFailsWithMlxError) {
    weight_map::WeightMap map;
    // Three dimensions leave no plain transpose to a matrix, and the failure must come back from
    // the load as a value, before any product is tried.
    map.map.emplace("l.weight", mx::zeros({2, 3, 4}, mx::bfloat16));
    auto layer = riro_zadu::loadMfLinear(map, "l", 4, mx::bfloat16);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().name, "MlxError");
}

// Words per row, groups per row and the width given → bits and group size.
TEST(RiroZaduLinear, QuantizedGeometryComesFromTheInputWidth) {
    struct Case {
        int words, groups;
        std::uint32_t width;
        int bits, group;
    };
    // Bits are words × 32 / width and the group size is width / groups: 320 × 32 / 2560 = 4 and
    // 2560 / 40 = 64. A zero width gives 0 for both, and zero groups give a group size of 0 while
    // the bits are still derived, 16 × 32 / 64 = 8. Neither case may fail the load.
    for (const Case c : {Case{320, 40, 2560, 4, 64}, Case{320, 40, 0, 0, 0}, Case{240, 20, 2560, 3, 128},
                         Case{14, 2, 64, 7, 32}, Case{16, 0, 64, 8, 0}}) {
        SCOPED_TRACE(std::to_string(c.words) + " words, " + std::to_string(c.groups) + " groups, width " +
                     std::to_string(c.width));
        weight_map::WeightMap map;
        const mx::array words = mx::zeros({2, c.words}, mx::uint32);
        map.map.emplace("l.weight", words);
        map.map.emplace("l.scales", mx::ones({2, c.groups}, mx::float32));
        map.map.emplace("l.biases", mx::zeros({2, c.groups}, mx::float32));
        auto layer = riro_zadu::loadMfLinear(map, "l", c.width, mx::bfloat16);
        ASSERT_TRUE(layer) << layer.error().name;
        EXPECT_EQ(layer->bits, c.bits);
        EXPECT_EQ(layer->groupSize, c.group);
        EXPECT_EQ(layer->weight.id(), words.id());  // the packed words as stored
        // Scales and biases arrive as float32 and are cast to the compute type. The packed words
        // must not be, since a cast would change the codes held in their bits.
        EXPECT_EQ(layer->scales->dtype(), mx::bfloat16);
        EXPECT_EQ(layer->biases->dtype(), mx::bfloat16);
    }
}

TEST(RiroZaduLinear, AWidthOfZeroFailsAtTheFirstProduct) {
    weight_map::WeightMap map;
    map.map.emplace("l.weight", mx::zeros({4, 320}, mx::uint32));
    map.map.emplace("l.scales", mx::ones({4, 40}, mx::bfloat16));
    map.map.emplace("l.biases", mx::zeros({4, 40}, mx::bfloat16));
    // Loading succeeds here with bits and group size both 0, so a caller can't take a successful
    // load as proof of a usable geometry.
    auto layer = riro_zadu::loadMfLinear(map, "l", 0, mx::bfloat16);
    ASSERT_TRUE(layer);
    auto y = mx::capture([&] {
        mx::array out = (*layer)(mx::zeros({1, 2560}, mx::bfloat16));
        // MLX is lazy, so the evaluation has to happen inside the captured function. An error
        // raised only when the product is computed would otherwise escape the capture.
        out.eval();
        return out;
    });
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().name, "MlxError");
}

TEST(RiroZaduLinear, ScalesWithoutBiasesNameTheBiasesAndFail) {
    weight_map::WeightMap map;
    map.map.emplace("blk.fc.weight", mx::zeros({4, 8}, mx::uint32));
    // The scales make this a quantized layer, which then needs biases as well. A weight alone
    // would have loaded as dense.
    map.map.emplace("blk.fc.scales", mx::ones({4, 1}, mx::bfloat16));
    LogCapture log;
    auto layer = riro_zadu::loadMfLinear(map, "blk.fc", 64, mx::bfloat16);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().name, "MissingRiroZaduWeight");
    // Standard error must hold this one line and nothing else, while the log file is only searched
    // for it and may hold other text.
    EXPECT_EQ(log.standardError(), "[rirozadu] MISSING VAE WEIGHT: blk.fc.biases\n");
    EXPECT_EQ(count(log.logFile(), "[rirozadu] MISSING VAE WEIGHT: blk.fc.biases\n"), 1u);
}

// Both products of 3-, 4- and 8-bit layers against the float reference of
// their codes; dq-gemm is switched on for every input by an override.
TEST(RiroZaduLinear, QuantizedAndDequantizedProductsAgreeWithTheReference) {
    for (auto [bits, group] : {std::pair{3, 32}, {4, 64}, {8, 128}}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        // An input width of 256 is a multiple of all three group sizes and gives whole words at
        // each bit width.
        const Quantized q(24, 256, bits, group);
        riro_zadu::MfLinear layer = q.load();
        const std::vector<float> x = fixtures::seededFloats(9, 5 * 256, 1.0f);
        const mx::array input = mx::astype(mx::array(x.data(), {5, 256}), mx::bfloat16);
        // The reference reads the input back after its cast to bfloat16, so the rounding of the
        // input is not counted as an error of the product.
        const std::vector<float> expected = q.expected(valuesOf(input));
        std::vector<float> quantized, dequantized;
        {
            const riro_zadu::DqGemmOverride off({false, 0});
            // The values are read inside the scope, while the override is still in force.
            quantized = valuesOf(layer(input));
        }
        {
            const riro_zadu::DqGemmOverride on({true, 0});
            // A floor of 0 lets five rows engage. Without this check the test could compare the
            // quantized product with itself and still pass.
            ASSERT_TRUE(layer.dequantizedProduct(layer, input));
            dequantized = valuesOf(layer(input));
        }
        EXPECT_LT(relativeError(quantized, expected), 0.01);
        EXPECT_LT(relativeError(dequantized, expected), 0.01);
        EXPECT_LT(relativeError(dequantized, quantized), 0.01);
    }
}

TEST(RiroZaduLinear, DqGemmSettingFromTheEnvironment) {
    struct Case {
        const char* value;
        DqGemmSetting setting;
    };
    // Only a string made up entirely of digits that fits 64 bits enables dq-gemm; a sign, a
    // leading space, trailing letters or 2^64 leave it off. "1" selects the default floor of 2048
    // instead of a floor of 1. "0" disables, yet "00" enables with floor 0, and "0512" is read as
    // decimal.
    for (const Case c : {Case{nullptr, {}}, Case{"0", {}}, Case{"", {}}, Case{"abc", {}}, Case{"12abc", {}},
                         Case{"-5", {}}, Case{" 7", {}}, Case{"18446744073709551616", {}}, Case{"1", {true, 2048}},
                         Case{"512", {true, 512}}, Case{"00", {true, 0}}, Case{"0512", {true, 512}}}) {
        // An unset variable is a null pointer here, which must not reach the string concatenation.
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        const base::ScopedSwitches scoped(fixtures::switchesWith("VANTOR_MF_DQ_GEMM", c.value));
        EXPECT_EQ(riro_zadu::activeDqGemm(), c.setting);
    }
}

TEST(RiroZaduLinear, DqGemmEngagesFromTheFloorForAffineWidthsOtherThanSeven) {
    const DqGemmSetting fromDefault = riro_zadu::parseDqGemm("1");
    EXPECT_FALSE(riro_zadu::engagesDqGemm(fromDefault, 4, {2047, 2560}));
    EXPECT_TRUE(riro_zadu::engagesDqGemm(fromDefault, 4, {2048, 2560}));
    EXPECT_TRUE(riro_zadu::engagesDqGemm(fromDefault, 4, {1, 2048, 2560}));
    EXPECT_FALSE(riro_zadu::engagesDqGemm(fromDefault, 4, {1, 2047, 2560}));
    // Rows are the product of all dimensions but the last, so 2 × 1024 reaches the floor of 2048
    // just as a single dimension of 2048 does.
    EXPECT_TRUE(riro_zadu::engagesDqGemm(fromDefault, 4, {2, 1024, 2560}));
    EXPECT_FALSE(riro_zadu::engagesDqGemm(riro_zadu::parseDqGemm("512"), 4, {511, 64}));
    EXPECT_TRUE(riro_zadu::engagesDqGemm(riro_zadu::parseDqGemm("512"), 4, {512, 64}));
    EXPECT_TRUE(riro_zadu::engagesDqGemm(riro_zadu::parseDqGemm("00"), 4, {1, 64}));
    // Even with a floor of 0, an input whose last dimension is zero, or one with no dimensions,
    // does not engage.
    EXPECT_FALSE(riro_zadu::engagesDqGemm(riro_zadu::parseDqGemm("00"), 4, {4096, 0}));
    EXPECT_FALSE(riro_zadu::engagesDqGemm(riro_zadu::parseDqGemm("00"), 4, {}));
    EXPECT_FALSE(riro_zadu::engagesDqGemm({}, 4, {4096, 64}));
    for (int bits = 0; bits <= 9; ++bits) {
        // The loop runs past both ends of the range, so 0, 1 and 9 bits are checked as refusals
        // along with 7.
        const bool affine = bits >= 2 && bits <= 8 && bits != 7;
        EXPECT_EQ(riro_zadu::engagesDqGemm(fromDefault, bits, {4096, 64}), affine) << bits << " bits";
    }
}

// With "1", 2,047 rows stay on the quantized product and 2,048 rows engage
// dq-gemm; the line is written at the first engagement only. (Each test runs
// in a process of its own, so no earlier engagement has logged it.)
TEST(RiroZaduLinear, DqGemmLineIsWrittenOnceAtTheFirstEngagement) {
    const base::ScopedSwitches scoped(fixtures::switchesWith("VANTOR_MF_DQ_GEMM", "1"));
    const Quantized q(8, 64, 4, 64);
    const riro_zadu::MfLinear layer = q.load();
    const mx::array below = mx::zeros({2047, 64}, mx::bfloat16), at = mx::zeros({1, 2048, 64}, mx::bfloat16);
    LogCapture log;
    layer(below).eval();
    layer(at).eval();
    // These 999 calls follow the one above. Their results are dropped without evaluation, which
    // keeps the loop cheap.
    for (int i = 1; i < 1000; ++i) layer(at);  // a thousand engagements in all
    const std::string text = log.standardError();
    // Counting the bare prefix as well catches an additional line with other wording or numbers,
    // which the full-line count below would miss.
    EXPECT_EQ(count(text, "[mf-linear]"), 1u) << text;
    EXPECT_EQ(count(text, "[mf-linear] dq-gemm engaged (rows=2048, floor=2048)\n"), 1u) << text;
}

TEST(RiroZaduLinear, AnOverrideWinsAndItsScopeRestoresWhatItReplaced) {
    const base::ScopedSwitches scoped(fixtures::switchesWith("VANTOR_MF_DQ_GEMM", "1"));
    const Quantized q(8, 64, 4, 64);
    const riro_zadu::MfLinear layer = q.load();
    const mx::array many = mx::zeros({4096, 64}, mx::bfloat16), one = mx::zeros({1, 64}, mx::bfloat16);
    EXPECT_TRUE(layer.dequantizedProduct(layer, many));
    {
        const riro_zadu::DqGemmOverride off({false, 0});
        EXPECT_EQ(riro_zadu::activeDqGemm(), (DqGemmSetting{false, 0}));
        EXPECT_FALSE(layer.dequantizedProduct(layer, many));
        {
            const riro_zadu::DqGemmOverride everyInput({true, 0});
            EXPECT_TRUE(layer.dequantizedProduct(layer, one));
        }
        // Leaving the inner scope brings back the outer override, not the setting from the
        // environment. That one returns only after the outer scope ends.
        EXPECT_EQ(riro_zadu::activeDqGemm(), (DqGemmSetting{false, 0}));
        EXPECT_FALSE(layer.dequantizedProduct(layer, many));
    }
    EXPECT_EQ(riro_zadu::activeDqGemm(), (DqGemmSetting{true, 2048}));
    EXPECT_FALSE(layer.dequantizedProduct(layer, one));
    EXPECT_TRUE(layer.dequantizedProduct(layer, many));
}

TEST(RiroZaduLinear, ALaterChangeOfTheVariableHasNoEffect) {
    const DqGemmSetting before = riro_zadu::activeDqGemm();
    const char* saved = std::getenv("VANTOR_MF_DQ_GEMM");
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    const std::string restore = saved ? saved : "";
    // The new value is the opposite of the current state, so a setting read afresh from the
    // environment would differ from `before`.
    ASSERT_EQ(setenv("VANTOR_MF_DQ_GEMM", before.enabled ? "0" : "1", 1), 0);
    // EXPECT lets the test run on after a mismatch, so the variable is still put back at the end.
    EXPECT_EQ(riro_zadu::activeDqGemm(), before);
    EXPECT_EQ(base::switches().mf_dq_gemm, saved ? std::optional<std::string>(restore) : std::nullopt);
    if (saved) setenv("VANTOR_MF_DQ_GEMM", restore.c_str(), 1);
    else unsetenv("VANTOR_MF_DQ_GEMM");
}

}  // namespace riro_zadu_linear_test
