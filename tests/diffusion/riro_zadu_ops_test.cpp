// The Riro-Zadu tensor operations and JSON readers.
#include <gtest/gtest.h>

#include <cmath>

#include "diffusion/riro_zadu_ops.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "support.h"

namespace riro_zadu_ops_test {

using diffusion_test::valuesOf;
using riro_zadu::U32x3;

TEST(RiroZaduOps, GetU32x3ReadsEachElementByItsKind) {
    const U32x3 fallback = {7, 8, 9};
    struct Case {
        const char* json;
        U32x3 expected;
    };
    // An array shorter than three gives the whole fallback, and a fourth element is ignored.
    // Otherwise each element stands alone: -2 and non-numbers keep the fallback at their position,
    // and fractions are cut toward zero, so 3.7 gives 3 and -0.5 gives 0. The float 1e12 is
    // clamped to the largest 32-bit value, while the integer 4294967297, which is 2^32 + 1, wraps
    // to 1.
    for (const Case c : {Case{R"({"k": [16, 56]})", fallback}, Case{R"({"k": [1, -2, 3.7]})", {1, 8, 3}},
                         Case{R"({"k": [1, 2, 3, 4]})", {1, 2, 3}}, Case{R"([[1, 2, 3]])", fallback},
                         Case{R"({"other": [1, 2, 3]})", fallback}, Case{R"({"k": {"a": 1}})", fallback},
                         Case{R"({"k": ["1", true, null]})", fallback}, Case{R"({"k": [[1], {}, 2]})", {7, 8, 2}},
                         Case{R"({"k": [-0.5, 1e12, 4294967297]})", {0, 4294967295u, 1}}}) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(riro_zadu::getU32x3(nlohmann::json::parse(c.json), "k", fallback), c.expected);
    }
}

TEST(RiroZaduOps, ReadJsonParsesAWholeFileOfAtMostFourMebibytes) {
    fixtures::TempDir dir;
    std::string big = R"({"pad": ")";
    // The 2 leaves room for the closing quote and brace, which brings the file to exactly the
    // limit. The 11 subtracted further down is these two plus the nine characters of the opening.
    big.append(4 * 1024 * 1024 - big.size() - 2, 'x');
    big += "\"}";
    ASSERT_EQ(big.size(), 4u * 1024 * 1024);
    fixtures::writeFile(dir / "limit.json", big);
    auto limit = riro_zadu::readJson((dir / "limit.json").string());
    ASSERT_TRUE(limit) << limit.error().name;
    EXPECT_EQ((*limit)["pad"].get<std::string>().size(), big.size() - 11);

    // Spaces alone are not valid JSON, so getting StreamTooLong instead of SyntaxError shows that
    // the size is judged before the content.
    fixtures::writeFile(dir / "large.json", std::string(5 * 1024 * 1024, ' '));
    auto large = riro_zadu::readJson((dir / "large.json").string());
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().name, "StreamTooLong");

    auto missing = riro_zadu::readJson((dir / "absent.json").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "FileNotFound");

    fixtures::writeFile(dir / "broken.json", R"({"a": )");
    auto broken = riro_zadu::readJson((dir / "broken.json").string());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "SyntaxError");
}

TEST(RiroZaduOps, LayerNormLastIsFloat32ArithmeticInTheInputType) {
    const std::vector<float> x = {1, 2, 3, 4, -2, 0, 2, 8};
    const mx::array w = mx::array({2.0f, 2.0f, 2.0f, 2.0f}), b = mx::array({1.0f, 1.0f, 1.0f, 1.0f});
    // The variance divides by the full count of 4, and epsilon is added under the root. For the
    // row 1, 2, 3, 4 the mean is 2.5 and the variance 1.25, so the first value is about -1.342.
    auto plain = [&](std::size_t row, std::size_t i) {
        double m = 0, v = 0;
        for (int k = 0; k < 4; ++k) m += x[row * 4 + k] / 4.0;
        for (int k = 0; k < 4; ++k) v += (x[row * 4 + k] - m) * (x[row * 4 + k] - m) / 4.0;
        return (x[row * 4 + i] - m) / std::sqrt(v + 1e-6);
    };
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        const mx::array in = mx::astype(mx::array(x.data(), {2, 4}), dtype);
        // A bias passed without a weight has no effect: the expected values below are the plain
        // normalized ones, with no 1 added.
        const mx::array biasOnly = riro_zadu::layerNormLast(in, std::nullopt, b, 1e-6f);
        const mx::array both = riro_zadu::layerNormLast(in, w, b, 1e-6f);
        EXPECT_EQ(biasOnly.dtype(), dtype);
        EXPECT_EQ(both.dtype(), dtype);
        const std::vector<float> a = valuesOf(biasOnly), c = valuesOf(both);
        const double tolerance = dtype == mx::float32 ? 1e-5 : 1e-2;
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_NEAR(a[i], plain(i / 4, i % 4), tolerance * 2);
            // With both given, the scale comes before the shift: -1.342 becomes about -1.683.
            EXPECT_NEAR(c[i], 2 * plain(i / 4, i % 4) + 1, tolerance * 4);
        }
    }
}

TEST(RiroZaduOps, GeluTanhKeepsTheInputType) {
    const std::vector<float> xs = {-4.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 3.0f};
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        const mx::array x = mx::astype(mx::array(xs.data(), {static_cast<int>(xs.size())}), dtype);
        const mx::array y = riro_zadu::geluTanh(x);
        EXPECT_EQ(y.dtype(), dtype);
        const std::vector<float> in = valuesOf(x), out = valuesOf(y);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double v = in[i];
            const double expected = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
            // The bound is absolute near zero and grows with the size of the expected value, since
            // bfloat16 rounding is relative to magnitude.
            EXPECT_NEAR(out[i], expected, (dtype == mx::float32 ? 1e-6 : 2e-2) * (1 + std::fabs(expected)))
                << v;
        }
    }
}

TEST(RiroZaduOps, ScalarsSlicesAndTransposedProducts) {
    EXPECT_EQ(riro_zadu::scalarLike(mx::zeros({2}, mx::bfloat16), 0.3f).dtype(), mx::bfloat16);
    // bfloat16 keeps eight significant bits, so 0.3 rounds to 154/512 = 0.30078125.
    EXPECT_FLOAT_EQ(riro_zadu::scalarLike(mx::zeros({2}, mx::bfloat16), 0.3f).item<float>(), 0.30078125f);
    EXPECT_EQ(riro_zadu::scalarLike(mx::zeros({2}), 0.3f).ndim(), 0u);

    const mx::array x = mx::reshape(mx::arange(0, 12, 1), {3, 4});
    // Rows 0 and 2 and columns 1 and 3 of the 3 × 4 table hold 1, 3, 9 and 11. A plain strided
    // slice may be a view with gaps, whereas this result must be row-contiguous.
    mx::array s = riro_zadu::sliceContig(x, {0, 1}, {3, 4}, {2, 2});
    // The contiguity flag is only meaningful once the array has been evaluated.
    s.eval();
    EXPECT_TRUE(s.is_row_contiguous());
    EXPECT_EQ(valuesOf(s), (std::vector<float>{1, 3, 9, 11}));

    // The weight is already laid out as [in, out]. The products are 1 + 3 = 4 and 2 + 3 = 5, and
    // the biases 10 and 20 bring them to 14 and 25.
    const mx::array wT = mx::array({1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}, {3, 2});
    const mx::array y = riro_zadu::linearT(mx::array({1.0f, 2.0f, 3.0f}, {1, 3}), wT, mx::array({10.0f, 20.0f}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{14, 25}));
}

}  // namespace riro_zadu_ops_test
