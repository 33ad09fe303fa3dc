// Elementwise operations against plain loops, over several dtypes, with
// broadcasting and non-contiguous operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "mx/kernel_support.h"
#include "mx/nn.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace elementwise_test {

// a: [4, 3] as the transpose of a [3, 4] array (non-contiguous);
// b: [3] broadcast along the rows.
struct Operands {
    // Keeping a non-contiguous and b broadcast makes the operations walk strides rather than two
    // plain runs.
    array a, b;
    std::vector<double> av, bv;  // av in a's row-major order
};

// b has its own range so that a caller can keep divisors away from zero and exponents small.
// Integer types draw whole numbers.
Operands operands(Dtype dtype, double lo, double hi, double blo, double bhi) {
    bool whole = !is_floating(dtype);
    std::vector<double> base = random_values(12, lo, hi, whole, 1);
    std::vector<double> bv = random_values(3, blo, bhi, whole, 2);
    // The reference values go through the same conversion as the array elements, otherwise
    // rounding of the inputs would be counted as an error of the operation.
    for (auto& x : base) x = stored(x, dtype);
    for (auto& x : bv) x = stored(x, dtype);
    array a = transpose(make(base, {3, 4}, dtype));
    std::vector<double> av(12);
    // Row i, column j of the transpose is element j * 4 + i of the base. For i = 1 and j = 2,
    // av[5] takes base[9].
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) av[i * 3 + j] = base[j * 4 + i];
    return {a, make(bv, {3}, dtype), av, bv};
}

void expect_close(const array& out, const std::vector<double>& expected, Dtype dtype, const std::string& what) {
    std::vector<double> got = values(out);
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double e = expected[i];
        if (std::isnan(e)) {
            // NaN compares unequal to everything, itself included, so it needs its own check
            // before the distance is taken.
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
            continue;
        }
        // The tolerance is absolute for expected values up to 1 in magnitude and relative above
        // that.
        EXPECT_NEAR(got[i], e, tolerance(dtype) * std::max(1.0, std::abs(e))) << what << " at " << i;
    }
}

struct BinaryCase {
    const char* name;
    std::function<array(const array&, const array&)> op;
    // The reference works in double, and the test converts its result to the output type before
    // comparing.
    std::function<double(double, double)> ref;
    // Set for operations whose result on integers this table does not cover; the loop skips them
    // for integer types.
    bool floats_only;
};

TEST(MxElementwise, BinaryOpsMatchLoops) {
    std::vector<BinaryCase> cases = {
        {"add", [](auto& a, auto& b) { return add(a, b); }, [](double x, double y) { return x + y; }, false},
        {"subtract", [](auto& a, auto& b) { return subtract(a, b); }, [](double x, double y) { return x - y; }, false},
        {"multiply", [](auto& a, auto& b) { return multiply(a, b); }, [](double x, double y) { return x * y; }, false},
        {"maximum", [](auto& a, auto& b) { return maximum(a, b); }, [](double x, double y) { return std::max(x, y); }, false},
        {"minimum", [](auto& a, auto& b) { return minimum(a, b); }, [](double x, double y) { return std::min(x, y); }, false},
        {"power", [](auto& a, auto& b) { return power(a, b); }, [](double x, double y) { return std::pow(x, y); }, false},
        {"floor_divide", [](auto& a, auto& b) { return floor_divide(a, b); }, [](double x, double y) { return std::floor(x / y); }, false},
        {"remainder", [](auto& a, auto& b) { return remainder(a, b); }, [](double x, double y) { return x - y * std::floor(x / y); }, false},
        {"logaddexp", [](auto& a, auto& b) { return logaddexp(a, b); }, [](double x, double y) { return std::log(std::exp(x) + std::exp(y)); }, true},
        {"divide", [](auto& a, auto& b) { return divide(a, b); }, [](double x, double y) { return x / y; }, true},
        {"less", [](auto& a, auto& b) { return less(a, b); }, [](double x, double y) { return double(x < y); }, false},
        {"greater_equal", [](auto& a, auto& b) { return greater_equal(a, b); }, [](double x, double y) { return double(x >= y); }, false},
        {"equal", [](auto& a, auto& b) { return equal(a, b); }, [](double x, double y) { return double(x == y); }, false},
    };
    // The ranges also bound power: 9 to the power 2 is 81, which fits uint8.
    for (Dtype dtype : {float32, bfloat16, float16, int32, uint8, int64, float64}) {
        // Small positive values keep integer results in range.
        Operands o = operands(dtype, 1, 9, 1, 2);
        for (const auto& c : cases) {
            if (c.floats_only && !is_floating(dtype)) continue;
            array out = c.op(o.a, o.b);
            ASSERT_EQ(out.shape(), (Shape{4, 3}));
            // The output type can differ from the operand type, as with the comparisons, so both
            // the rounding of the expected values and the tolerance follow the output.
            Dtype t = out.dtype();
            std::vector<double> expected(12);
            // i % 3 repeats b along each row: element 7 is row 2, column 1, and uses b[1].
            for (int i = 0; i < 12; ++i) expected[i] = stored(c.ref(o.av[i], o.bv[i % 3]), t);
            expect_close(out, expected, t, std::string(c.name) + " " + std::string(dtype_name(dtype)));
        }
    }
}

// Operands broadcast against each other along both axes ([4, 1] with [1, 5]
// either way round, [4, 5] with a column) give every element of the plain
// loop, in every float type.
TEST(MxElementwise, RowsAgainstColumnsMatchLoops) {
    const std::vector<double> col = random_values(4, -3, 3, false, 5), row = random_values(5, -3, 3, false, 6);
    const std::vector<double> full = random_values(20, -3, 3, false, 7);
    for (Dtype dtype : {float32, bfloat16, float64}) {
        const array c = make(col, {4, 1}, dtype), r = make(row, {1, 5}, dtype), f = make(full, {4, 5}, dtype);
        // Read back from the arrays, so the reference subtracts the values as rounded to dtype.
        const std::vector<double> cv = values(c), rv = values(r), fv = values(f);
        struct Form {
            const char* what;
            array a, b;
            // These map an output position to the operand's value and ignore the index along a
            // broadcast axis. They capture the vectors above by reference and are used within the
            // same iteration.
            std::function<double(int, int)> av, bv;
        };
        const Form forms[] = {
            {"column by row", c, r, [&](int i, int) { return cv[i]; }, [&](int, int j) { return rv[j]; }},
            {"row by column", r, c, [&](int, int j) { return rv[j]; }, [&](int i, int) { return cv[i]; }},
            {"full by column", f, c, [&](int i, int j) { return fv[i * 5 + j]; }, [&](int i, int) { return cv[i]; }},
            {"column by full", c, f, [&](int i, int) { return cv[i]; }, [&](int i, int j) { return fv[i * 5 + j]; }},
        };
        for (const Form& form : forms) {
            // Subtraction depends on operand order, so an implementation that swapped the two
            // sides to simplify broadcasting would show a flipped sign.
            const array out = subtract(form.a, form.b);
            ASSERT_EQ(out.shape(), (Shape{4, 5})) << form.what;
            std::vector<double> expected(20);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 5; ++j) expected[i * 5 + j] = stored(form.av(i, j) - form.bv(i, j), out.dtype());
            expect_close(out, expected, out.dtype(), std::string(form.what) + " " + std::string(dtype_name(dtype)));
        }
    }
}

// Contiguous 16-bit operands (and a single-value operand on either side) go
// through float32 blocks: every element must be the rounding of the float32
// result, over several blocks and a tail, specials included; the same for
// one-operand operations.
TEST(MxElementwise, HalfOperandsRoundEachFloatResult) {
    const int n = 600;
    std::vector<double> xv = random_values(n, -3, 3, false, 3), yv = random_values(n, -3, 3, false, 4);
    // Index 0 holds an infinity in x, index 1 gives 0 / 0 for divide, and index 2 holds a NaN in
    // y.
    xv[0] = std::numeric_limits<double>::infinity(), yv[1] = 0.0, xv[1] = 0.0, yv[2] = std::nan("");
    struct Case {
        const char* name;
        std::function<array(const array&, const array&)> op;
        // The reference computes in float, and stored then narrows the result, so it goes through
        // the same two roundings the operation is expected to make.
        std::function<float(float, float)> ref;
    };
    // maximum needs the explicit NaN test because std::max(1, NaN) returns its first argument: the
    // comparison 1 < NaN is false.
    const Case cases[] = {
        {"add", [](auto& a, auto& b) { return add(a, b); }, [](float a, float b) { return a + b; }},
        {"multiply", [](auto& a, auto& b) { return multiply(a, b); }, [](float a, float b) { return a * b; }},
        {"divide", [](auto& a, auto& b) { return divide(a, b); }, [](float a, float b) { return a / b; }},
        {"maximum", [](auto& a, auto& b) { return maximum(a, b); },
         [](float a, float b) { return std::isnan(a) || std::isnan(b) ? std::nanf("") : std::max(a, b); }},
    };
    for (Dtype dtype : {bfloat16, float16}) {
        // The single value comes from index 5, which is none of the positions overwritten with
        // special values.
        array x = make(xv, {n}, dtype), y = make(yv, {n}, dtype), one = make({xv[5]}, {1}, dtype);
        std::vector<double> xs = values(x), ys = values(y), ones = values(one);
        for (const Case& c : cases) {
            struct Form {
                const char* what;
                array a, b;
                std::function<double(int)> av, bv;
            };
            const Form forms[] = {
                {"both", x, y, [&](int i) { return xs[i]; }, [&](int i) { return ys[i]; }},
                {"scalar left", one, y, [&](int) { return ones[0]; }, [&](int i) { return ys[i]; }},
                {"scalar right", x, one, [&](int i) { return xs[i]; }, [&](int) { return ones[0]; }},
            };
            for (const Form& f : forms) {
                std::vector<double> got = values(c.op(f.a, f.b));
                for (int i = 0; i < n; ++i) {
                    // Equality is exact here, unlike in expect_close, because the contract is the
                    // correctly rounded float32 result and not merely a near one.
                    double want = stored(c.ref(static_cast<float>(f.av(i)), static_cast<float>(f.bv(i))), dtype);
                    if (std::isnan(want))
                        ASSERT_TRUE(std::isnan(got[i])) << c.name << " " << f.what << " at " << i;
                    else
                        ASSERT_EQ(got[i], want) << c.name << " " << f.what << " " << dtype_name(dtype) << " at " << i;
                }
            }
        }
        // One-operand operations take the same blocks: each value the
        // rounding of the operation's float32 result.
        struct Unary {
            const char* name;
            std::function<array(const array&)> op;
        };
        const Unary unary[] = {
            {"exp", [](auto& a) { return exp(a); }},
            {"sigmoid", [](auto& a) { return sigmoid(a); }},
            {"erf", [](auto& a) { return erf(a); }},
            {"silu", [](auto& a) { return nn::silu(a); }},
            {"gelu", [](auto& a) { return nn::gelu(a); }},
            {"sqrt", [](auto& a) { return sqrt(a); }},
            {"negative", [](auto& a) { return negative(a); }},
        };
        for (const Unary& u : unary) {
            std::vector<double> got = values(u.op(x));
            // The reference is the same operation on widened input, not a standard library
            // function. Errors of the float32 approximation then appear on both sides, and the
            // narrowed results can be compared exactly.
            std::vector<double> wide = values(u.op(astype(x, float32)));
            for (int i = 0; i < n; ++i) {
                double want = stored(wide[i], dtype);
                // sqrt reaches this branch, since x contains negative values.
                if (std::isnan(want))
                    ASSERT_TRUE(std::isnan(got[i])) << u.name << " at " << i;
                else
                    ASSERT_EQ(got[i], want) << u.name << " " << dtype_name(dtype) << " at " << i;
            }
        }
    }
}

TEST(MxElementwise, IntegerDivisionFollowsTheDivisorSign) {
    array a(std::vector<int>{7, -7, 7, -7, 0, 5}, {6});
    array b(std::vector<int>{2, 2, -2, -2, 3, 0}, {6});
    // The quotient rounds down, not toward zero: -7 / 2 is -3.5 and becomes -4. An integer divided
    // by zero is expected to give 0, as the last pair shows.
    EXPECT_EQ(values(floor_divide(a, b)), (std::vector<double>{3, -4, -4, 3, 0, 0}));
    // The remainder takes the divisor's sign and fits the floored quotient: -7 - 2 * (-4) = 1, and
    // 7 - (-2) * (-4) = -1.
    EXPECT_EQ(values(remainder(a, b)), (std::vector<double>{1, 1, -1, -1, 0, 0}));
    array f = astype(a, float32), g = astype(b, float32);
    std::vector<double> r = values(remainder(f, g));
    // The sixth pair, 5 and 0, is left out, because the zero expected above is a rule for integers
    // only.
    EXPECT_EQ(std::vector<double>(r.begin(), r.begin() + 5), (std::vector<double>{1, 1, -1, -1, 0}));
    // Integer true division gives float32.
    EXPECT_EQ(divide(a, b).dtype(), float32);
    EXPECT_DOUBLE_EQ(values(divide(a, b))[0], 3.5);
}

TEST(MxElementwise, UnaryOpsMatchLoops) {
    struct Case {
        const char* name;
        std::function<array(const array&)> op;
        // The gelu reference uses erfc because 1 + erf(x / sqrt(2)) would lose digits to
        // cancellation for inputs near -5.
        std::function<double(double)> ref;
        // Each range stays inside the function's domain: log starts at 0.1 and rsqrt at 0.5, away
        // from zero.
        double lo, hi;
    } cases[] = {
        {"exp", [](auto& a) { return exp(a); }, [](double x) { return std::exp(x); }, -3, 3},
        {"log", [](auto& a) { return log(a); }, [](double x) { return std::log(x); }, 0.1, 9},
        {"log1p", [](auto& a) { return log1p(a); }, [](double x) { return std::log1p(x); }, 0, 3},
        {"sqrt", [](auto& a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 0, 9},
        {"rsqrt", [](auto& a) { return rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 0.5, 9},
        {"sin", [](auto& a) { return sin(a); }, [](double x) { return std::sin(x); }, -3, 3},
        {"cos", [](auto& a) { return cos(a); }, [](double x) { return std::cos(x); }, -3, 3},
        {"tanh", [](auto& a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -3, 3},
        {"sigmoid", [](auto& a) { return sigmoid(a); }, [](double x) { return 1 / (1 + std::exp(-x)); }, -5, 5},
        {"erf", [](auto& a) { return erf(a); }, [](double x) { return std::erf(x); }, -2, 2},
        {"silu", [](auto& a) { return nn::silu(a); }, [](double x) { return x / (1 + std::exp(-x)); }, -5, 5},
        {"gelu", [](auto& a) { return nn::gelu(a); }, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, -5, 5},
        {"negative", [](auto& a) { return negative(a); }, [](double x) { return -x; }, -5, 5},
        {"abs", [](auto& a) { return abs(a); }, [](double x) { return std::abs(x); }, -5, 5},
        {"sign", [](auto& a) { return sign(a); }, [](double x) { return double((x > 0) - (x < 0)); }, -5, 5},
        {"square", [](auto& a) { return square(a); }, [](double x) { return x * x; }, -5, 5},
        {"floor", [](auto& a) { return floor(a); }, [](double x) { return std::floor(x); }, -5, 5},
        {"ceil", [](auto& a) { return ceil(a); }, [](double x) { return std::ceil(x); }, -5, 5},
        {"round", [](auto& a) { return round(a); }, [](double x) { return std::nearbyint(x); }, -5, 5},
    };
    for (Dtype dtype : {float32, bfloat16, float16}) {
        for (const auto& c : cases) {
            std::vector<double> v = random_values(12, c.lo, c.hi, false, 3);
            // Rounding the inputs first matters most where the function is steep: exp near 3 would
            // magnify the input's rounding error about twentyfold.
            for (auto& x : v) x = stored(x, dtype);
            // Start 1 and step 2 pick elements 1, 3, 5, 7, 9 and 11, the same indices the loop
            // over expected visits.
            array a = slice(make(v, {12}, dtype), {1}, {12}, {2});  // strided view
            array out = c.op(a);
            EXPECT_EQ(out.dtype(), dtype) << c.name;
            std::vector<double> expected;
            for (int i = 1; i < 12; i += 2) expected.push_back(stored(c.ref(v[i]), dtype));
            expect_close(out, expected, dtype, std::string(c.name) + " " + std::string(dtype_name(dtype)));
        }
    }
    // erfinv is checked through erf.
    std::vector<double> y = random_values(16, -0.999, 0.999, false, 4);
    std::vector<double> x = values(erfinv(make(y, {16}, float32)));
    // Going back through std::erf avoids needing a reference inverse. The target is cast to float
    // since that is what the array held, and the inputs stop at 0.999 because the inverse is
    // infinite at 1.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(std::erf(x[i]), static_cast<float>(y[i]), 1e-6);
    // Float math on integers gives float32; integer-preserving ops keep the type.
    EXPECT_EQ(exp(array({1, 2})).dtype(), float32);
    // The contrast with exp is deliberate: a magnitude of an integer is still an integer, so no
    // conversion is made.
    EXPECT_EQ(abs(array({-1, 2})).dtype(), int32);
    EXPECT_EQ(values(abs(array({-1, 2}))), (std::vector<double>{1, 2}));
    // A complex magnitude is a float32 array of as many elements, written within its buffer.
    {
        std::vector<complex64_t> z;
        // The parts form 3-4-5 triangles, so magnitudes are whole numbers and can be compared
        // exactly: k = 2 gives (6, -8) and 10. The odd count of 1001 leaves a tail after vectors
        // of even width.
        for (int k = 0; k < 1001; ++k) z.emplace_back(3.0f * static_cast<float>(k % 7), -4.0f * static_cast<float>(k % 7));
        // The constructor gets a bare pointer, so the shape alone tells how many elements to read
        // and must match the loop above.
        const array magnitude = abs(array(z.data(), {1001}));
        ASSERT_EQ(magnitude.dtype(), float32);
        std::vector<double> expected;
        for (int k = 0; k < 1001; ++k) expected.push_back(5.0 * (k % 7));
        EXPECT_EQ(values(magnitude), expected);
    }
    // Rounding halves goes to even.
    EXPECT_EQ(values(round(array({0.5f, 1.5f, 2.5f, -0.5f}))), (std::vector<double>{0, 2, 2, -0}));
}

TEST(MxElementwise, SpecialValues) {
    float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    array a({1.0f, nan, inf, -inf});
    EXPECT_EQ(values(isnan(a)), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(values(isinf(a)), (std::vector<double>{0, 0, 1, 1}));
    // A NaN operand wins over the number, while negative infinity loses to 0.
    std::vector<double> m = values(maximum(a, array(0.0f)));
    EXPECT_TRUE(std::isnan(m[1]));
    EXPECT_EQ(m[3], 0.0);
    // Both pairs defeat a naive formula. exp(1000) overflows float32, and the difference of two
    // negative infinities is NaN, yet the results must be 1000 + ln 2 and negative infinity.
    std::vector<double> l = values(logaddexp(array({-inf, 1000.0f}), array({-inf, 1000.0f})));
    EXPECT_EQ(l[0], -inf);
    // Neighbouring float32 values near 1000 are about 0.00006 apart, so the tolerance leaves room
    // for several steps of rounding.
    EXPECT_NEAR(l[1], 1000.0 + std::log(2.0), 1e-3);
}

// A mask over one long row (a vocabulary) is cut along the row for the
// threads: each layout of the two values (a run, a repeated value, a
// strided view) against a plain loop, on one and many threads.
TEST(MxElementwise, WhereOverOneLongRowPicksEachElement) {
    const int n = 40000;
    std::vector<int> mask(n);
    // The two periods give an irregular mask with chosen and unchosen elements side by side.
    for (int i = 0; i < n; ++i) mask[static_cast<std::size_t>(i)] = i % 3 == 0 || i % 7 == 0;
    array c(mask, {n});
    array run = reshape(astype(arange(0, n, 1), float32), {1, n});
    // The values reach 79999, well below 2^24, so float32 holds them exactly and the checks below
    // can demand equality.
    array wide = reshape(astype(arange(0, 2 * n, 1), float32), {1, 2 * n});
    // Step 2 makes element i equal to 2 * i, so reading the view as if it were contiguous would
    // give a wrong value from index 1 on.
    array strided = slice(wide, {0, 0}, {1, 2 * n}, {1, 2});
    for (int threads : {1, 16}) {
        mx::cpu::set_thread_count(threads);
        // The repeated value is tried on both sides, since the chosen and the unchosen operand are
        // read separately. Both expressions are built after the thread count is set.
        std::vector<double> a = values(where(c, array(-1.0f), run)), b = values(where(c, run, array(-1.0f)));
        std::vector<double> d = values(where(c, run, strided));
        for (int i = 0; i < n; ++i) {
            const bool m = mask[static_cast<std::size_t>(i)] != 0;
            ASSERT_EQ(a[static_cast<std::size_t>(i)], m ? -1.0 : i) << i;
            ASSERT_EQ(b[static_cast<std::size_t>(i)], m ? i : -1.0) << i;
            // Index 5 is outside the mask, as neither 3 nor 7 divides it, so the strided operand
            // supplies 10.
            ASSERT_EQ(d[static_cast<std::size_t>(i)], m ? i : 2.0 * i) << i;
        }
    }
    // Later tests in the same process must not inherit the 16 threads.
    mx::cpu::set_thread_count(0);
}

TEST(MxElementwise, WhereClipAndLogic) {
    array c(std::vector<int>{1, 0, 1}, {3});
    array w = where(c, array({1.0f, 2.0f, 3.0f}), array(-1.0f));
    EXPECT_EQ(values(w), (std::vector<double>{1, -1, 3}));
    // The scalar 2.0 has no explicit type, so it does not widen the bfloat16 operand.
    EXPECT_EQ(where(c, zeros({3}, bfloat16), 2.0).dtype(), bfloat16);
    array x({-2.0f, 0.5f, 3.0f});
    EXPECT_EQ(values(clip(x, array(-1.0f), array(1.0f))), (std::vector<double>{-1, 0.5, 1}));
    // A missing lower bound leaves -2 untouched, while the upper bound still brings 0.5 and 3 down
    // to 0.
    EXPECT_EQ(values(clip(x, std::nullopt, array(0.0f))), (std::vector<double>{-2, 0, 0}));
    EXPECT_EQ(values(logical_and(greater(x, 0.0f), less(x, 1.0f))), (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(values(logical_not(greater(x, 0.0f))), (std::vector<double>{1, 0, 0}));
    // In binary, 1100 and 1010 share 1000, which is 8, and 1010 and 0110 share 0010, which is 2.
    EXPECT_EQ(values(bitwise_and(array({12, 10}), array({10, 6}))), (std::vector<double>{8, 2}));
    // The right shift keeps the sign of a signed integer: -8 shifted by 1 is -4, where filling
    // with zero bits would give a large positive number.
    EXPECT_EQ(values(right_shift(array({256, -8}), array({4, 1}))), (std::vector<double>{16, -4}));
    EXPECT_EQ(values(left_shift(array({1, 3}), array({4, 1}))), (std::vector<double>{16, 6}));
    // Shapes align from the last axis, and 3 against 4 cannot broadcast because neither is 1. The
    // error must come from the call itself, as nothing evaluates the result.
    EXPECT_THROW(add(zeros({2, 3}), zeros({4})), std::invalid_argument);
}

}  // namespace elementwise_test
