// Gradients: every operation with a backward rule against central finite
// differences, bf16 against float32, stop_gradient, checkpointing, and the
// errors of operations without a rule.
#include "mx/transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace grad_test {

using Fn = std::function<array(const std::vector<array>&)>;

// One operation under test: f maps one array per entry of shapes to a single output. The range is
// narrowed to 0.5 to 2 for divide, sqrt and rsqrt, which keeps divisors and radicands away from
// zero even after a finite-difference step.
struct Case {
    const char* name;
    std::vector<Shape> shapes;
    Fn f;
    double lo = -1.5, hi = 1.5;  // range of the input values
};

// The empty product makes a scalar's shape {} count as one element, which the "add scalar array"
// case relies on.
std::size_t count(const Shape& s) {
    std::size_t n = 1;
    for (int d : s) n *= static_cast<std::size_t>(d);
    return n;
}

// Σ f(x) ⊙ w in double, from f's float32 result.
double weighted(const Fn& f, const std::vector<array>& xs, const std::vector<double>& w) {
    // The derivative of this sum with respect to x is exactly what vjp returns for the output
    // cotangent w, so one number is enough to check an f with many outputs.
    std::vector<double> y = values(f(xs));
    double s = 0;
    for (std::size_t i = 0; i < y.size(); ++i) s += y[i] * w[i];
    return s;
}

// Differentiates with respect to input number `which`, one element at a time and with the other
// inputs held fixed, at the cost of two evaluations of f per element.
std::vector<double> finite_differences(const Fn& f, const std::vector<std::vector<double>>& xv,
                                       const std::vector<Shape>& shapes, std::size_t which,
                                       const std::vector<double>& w) {
    // A compromise between two errors: the central difference is off by about eps² / 6 = 1.7e-5
    // times the third derivative, while float32 rounding near 1e-7 is divided by 2 eps and adds
    // about 5e-6. A much smaller step would let the rounding dominate.
    const double eps = 1e-2;
    auto inputs = [&](const std::vector<double>& changed) {
        std::vector<array> xs;
        for (std::size_t i = 0; i < xv.size(); ++i) xs.push_back(make(i == which ? changed : xv[i], shapes[i], float32));
        return xs;
    };
    std::vector<double> g(xv[which].size());
    for (std::size_t j = 0; j < g.size(); ++j) {
        std::vector<double> plus = xv[which], minus = xv[which];
        plus[j] += eps, minus[j] -= eps;
        g[j] = (weighted(f, inputs(plus), w) - weighted(f, inputs(minus), w)) / (2 * eps);
    }
    return g;
}

// The cotangents of every input for the output cotangent w, with inputs and
// cotangent of `dtype`.
std::vector<std::vector<double>> gradients(const Fn& f, const std::vector<std::vector<double>>& xv,
                                           const std::vector<Shape>& shapes, const std::vector<double>& w,
                                           const Shape& out_shape, Dtype dtype) {
    std::vector<array> xs;
    for (std::size_t i = 0; i < xv.size(); ++i) xs.push_back(make(xv[i], shapes[i], dtype));
    // vjp works on functions from a list to a list, so the single output is wrapped; the cotangent
    // list accordingly holds one entry.
    Closure fn = [&](const std::vector<array>& in) { return std::vector<array>{f(in)}; };
    auto [outs, grads] = vjp(fn, xs, {make(w, out_shape, dtype)});
    std::vector<std::vector<double>> g;
    for (std::size_t i = 0; i < grads.size(); ++i) {
        // A gradient must come back in its input's type and shape, even where the operation
        // broadcast that input or computed in another type on the way.
        EXPECT_EQ(grads[i].dtype(), dtype);
        EXPECT_EQ(grads[i].shape(), shapes[i]);
        g.push_back(values(grads[i]));
    }
    return g;
}

double rms(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    // Dividing by at least 1 makes an empty vector give 0 instead of NaN.
    return std::sqrt(s / std::max<std::size_t>(v.size(), 1));
}

// Built from primitives and using x twice, so its gradient is right only if the contributions of
// both uses are added up.
array silu(const array& x) { return multiply(x, sigmoid(x)); }

// The shapes are picked to exercise the backward rules. In "add broadcast", {3, 1, 4} and {5, 1}
// give {3, 5, 4}, so each cotangent must be summed back over the axes its input was stretched
// along. Cases that use an input twice, such as "multiply self" and "overlapping slices", need the
// contributions accumulated.
std::vector<Case> cases() {
    return {
        {"add broadcast", {{3, 1, 4}, {5, 1}}, [](const auto& x) { return add(x[0], x[1]); }},
        {"add scalar array", {{3, 4}, {}}, [](const auto& x) { return add(x[0], x[1]); }},
        {"subtract transposed", {{4, 3}, {3, 4}}, [](const auto& x) { return subtract(x[0], transpose(x[1])); }},
        {"multiply broadcast", {{2, 3, 4}, {3, 1}}, [](const auto& x) { return multiply(x[0], x[1]); }},
        {"multiply self", {{5}}, [](const auto& x) { return multiply(x[0], x[0]); }},
        {"divide", {{3, 4}, {4}}, [](const auto& x) { return divide(x[0], x[1]); }, 0.5, 2.0},
        {"negative", {{7}}, [](const auto& x) { return negative(x[0]); }},
        {"square strided", {{4, 6}}, [](const auto& x) { return square(slice(x[0], {0, 1}, {4, 6}, {2, 2})); }},
        {"sqrt", {{6}}, [](const auto& x) { return sqrt(x[0]); }, 0.5, 2.0},
        {"rsqrt", {{6}}, [](const auto& x) { return rsqrt(x[0]); }, 0.5, 2.0},
        {"exp", {{6}}, [](const auto& x) { return exp(x[0]); }},
        {"sigmoid", {{6}}, [](const auto& x) { return sigmoid(x[0]); }},
        {"erf", {{6}}, [](const auto& x) { return erf(x[0]); }},
        {"tanh", {{6}}, [](const auto& x) { return tanh(x[0]); }},
        {"sum axes", {{3, 4, 5}}, [](const auto& x) { return sum(x[0], {0, 2}); }},
        {"sum all keepdims", {{3, 4}}, [](const auto& x) { return sum(x[0], true); }},
        {"sum of a transposed view", {{3, 4, 5}}, [](const auto& x) { return sum(transpose(x[0], {2, 0, 1}), 1); }},
        {"mean", {{3, 4}}, [](const auto& x) { return mean(x[0], -1, true); }},
        {"maximum", {{3, 4}, {4}}, [](const auto& x) { return maximum(x[0], x[1]); }},
        {"minimum", {{3, 4}, {3, 1}}, [](const auto& x) { return minimum(x[0], x[1]); }},
        {"where", {{3, 4}, {3, 4}, {4}},
         [](const auto& x) { return where(greater(x[0], 0.0f), multiply(x[1], x[0]), x[2]); }},
        {"astype", {{5}}, [](const auto& x) { return astype(square(astype(x[0], float64)), float32); }},
        {"reshape", {{2, 6}}, [](const auto& x) { return multiply(reshape(x[0], {3, 4}), transpose(reshape(arange(12.0, float32), {4, 3}))); }},
        {"transpose", {{2, 3, 4}}, [](const auto& x) { return square(transpose(x[0], {1, 2, 0})); }},
        {"expand_dims and squeeze", {{3, 1, 4}},
         [](const auto& x) { return square(expand_dims(squeeze(x[0], 1), {0, 2})); }},
        {"broadcast_to", {{3, 1}}, [](const auto& x) { return square(broadcast_to(x[0], {2, 3, 4})); }},
        {"slice", {{5, 6}}, [](const auto& x) { return square(slice(x[0], {1, 0}, {4, 6}, {1, 3})); }},
        {"overlapping slices", {{8}},
         [](const auto& x) { return concatenate({square(slice(x[0], {0}, {6})), slice(x[0], {3}, {8})}, 0); }},
        {"split", {{4, 6}},
         [](const auto& x) {
             // Cutting 6 columns at 1 and 4 gives widths 1, 3 and 2. The parts are joined in
             // another order and each goes through a different function, so a cotangent sent to
             // the wrong part shows up.
             auto p = split(x[0], {1, 4}, 1);
             return concatenate({multiply(p[2], 2.0f), square(p[0]), exp(p[1])}, 1);
         }},
        {"concatenate", {{2, 3}, {2, 5}}, [](const auto& x) { return square(concatenate({x[0], x[1]}, 1)); }},
        {"stack", {{3, 2}, {3, 2}}, [](const auto& x) { return multiply(stack({x[0], x[1]}, 1), stack({x[1], x[0]}, 1)); }},
        {"matmul", {{3, 5}, {5, 4}}, [](const auto& x) { return matmul(x[0], x[1]); }},
        {"matmul batched, transposed weight", {{2, 3, 5}, {4, 5}},
         [](const auto& x) { return matmul(x[0], transpose(x[1])); }},
        {"matmul broadcast batch", {{2, 1, 3, 4}, {3, 4, 2}}, [](const auto& x) { return matmul(x[0], x[1]); }},
        {"matmul vector", {{4}, {4, 3}}, [](const auto& x) { return matmul(x[0], x[1]); }},
        {"addmm", {{3}, {2, 4}, {4, 3}}, [](const auto& x) { return addmm(x[0], x[1], x[2], 0.5f, 2.0f); }},
        {"softmax", {{3, 5}}, [](const auto& x) { return softmax(x[0], -1); }},
        {"softmax of a middle axis", {{2, 4, 3}}, [](const auto& x) { return softmax(x[0], 1); }},
        {"rms_norm", {{3, 6}, {6}}, [](const auto& x) { return fast::rms_norm(x[0], x[1], 1e-5f); }},
        {"rms_norm without weight", {{3, 6}}, [](const auto& x) { return fast::rms_norm(x[0], std::nullopt, 1e-5f); }},
        {"layer_norm", {{3, 6}, {6}, {6}}, [](const auto& x) { return fast::layer_norm(x[0], x[1], x[2], 1e-5f); }},
        {"layer_norm without weight", {{2, 2, 6}},
         [](const auto& x) { return fast::layer_norm(x[0], std::nullopt, std::nullopt, 1e-6f); }},
        {"attention", {{1, 2, 3, 4}, {1, 2, 5, 4}, {1, 2, 5, 3}},
         [](const auto& x) { return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f); }},
        {"attention grouped heads", {{2, 4, 2, 4}, {2, 2, 3, 4}, {2, 2, 3, 4}},
         [](const auto& x) { return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.7f); }},
        {"silu and gelu", {{8}},
         [](const auto& x) {
             // The exact gelu, x / 2 · (1 + erf(x / √2)), with 0.70710678 as 1 / √2.
             array gelu = multiply(multiply(x[0], 0.5f), add(erf(multiply(x[0], 0.70710678f)), 1.0f));
             return add(silu(x[0]), gelu);
         }},
        {"the runtime's silu and gelu", {{8}}, [](const auto& x) { return add(nn::silu(x[0]), nn::gelu(x[0])); }},
    };
}

TEST(MxGrad, OperationsMatchFiniteDifferences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> xv;
        // Each input gets its own seed (7, 108, 209), so two inputs of one shape do not hold the
        // same values.
        unsigned seed = 7;
        for (const auto& s : c.shapes) {
            auto v = random_values(count(s), c.lo, c.hi, false, seed);
            seed += 101;
            // Without this rounding the bf16 and float32 gradients would be taken at slightly
            // different points, and the comparison would measure that as well.
            for (auto& x : v) x = stored(x, bfloat16);  // exact in both types
            xv.push_back(v);
        }
        // The output's shape is not part of the case, so f is run once to learn it before the
        // weights w can be drawn.
        std::vector<array> probe;
        for (std::size_t i = 0; i < xv.size(); ++i) probe.push_back(make(xv[i], c.shapes[i], float32));
        Shape out_shape = c.f(probe).shape();
        std::vector<double> w = random_values(count(out_shape), -1, 1, false, 99);
        // w is the cotangent in both types, so it is rounded for the same reason as the inputs.
        for (auto& x : w) x = stored(x, bfloat16);

        auto g32 = gradients(c.f, xv, c.shapes, w, out_shape, float32);
        auto g16 = gradients(c.f, xv, c.shapes, w, out_shape, bfloat16);
        for (std::size_t i = 0; i < xv.size(); ++i) {
            auto fd = finite_differences(c.f, xv, c.shapes, i, w);
            // The tolerances include the typical size of the whole gradient, so that an element
            // near zero among large ones is not held to its own tiny magnitude. With fd[j] = 0 and
            // scale = 1, the float32 check allows 2e-3 + 1e-2 = 0.012.
            double scale = rms(fd);
            for (std::size_t j = 0; j < fd.size(); ++j) {
                EXPECT_NEAR(g32[i][j], fd[j], 2e-3 + 1e-2 * (std::abs(fd[j]) + scale)) << "input " << i << " at " << j;
                // bf16 keeps 8 significant bits, a spacing of up to about 0.8 %, hence the wider 3
                // %. Comparing with the float32 gradient rather than the differences keeps the
                // error of the latter out of this check.
                EXPECT_NEAR(g16[i][j], g32[i][j], 3e-2 * (std::abs(g32[i][j]) + scale) + 1e-3)
                    << "bf16 input " << i << " at " << j;
            }
        }
    }
}

TEST(MxGrad, ValueAndGradReturnsOutputsAndGradientsOfTheChosenArguments) {
    array x = array({1.0f, -2.0f, 3.0f}), y = array({0.5f, 0.25f, 2.0f});
    // f = Σ x² y, second output x + y.
    Closure f = [](const std::vector<array>& in) {
        return std::vector<array>{sum(multiply(square(in[0]), in[1])), add(in[0], in[1])};
    };
    // The gradients come back in the order of the requested indices, here y before x. Only the
    // first output is differentiated: if x + y counted too, every gradient element would be larger
    // by 1.
    auto [outs, grads] = value_and_grad(f, {1, 0})({x, y});
    ASSERT_EQ(outs.size(), 2u);
    // The three terms are 1 · 0.5, 4 · 0.25 and 9 · 2.
    EXPECT_FLOAT_EQ(outs[0].item<float>(), 0.5f + 1.0f + 18.0f);
    EXPECT_EQ(values(outs[1]), (std::vector<double>{1.5, -1.75, 5.0}));
    ASSERT_EQ(grads.size(), 2u);
    EXPECT_EQ(values(grads[0]), (std::vector<double>{1, 4, 9}));     // ∂/∂y = x²
    EXPECT_EQ(values(grads[1]), (std::vector<double>{1, -1, 12}));   // ∂/∂x = 2xy
    // grad returns the gradients alone, without the outputs.
    EXPECT_EQ(values(grad(f, {0})({x, y})[0]), (std::vector<double>{1, -1, 12}));
    // An argument the output does not depend on gets zeros of its shape.
    Closure g = [](const std::vector<array>& in) { return std::vector<array>{sum(in[0])}; };
    EXPECT_EQ(values(grad(g, {1})({x, y})[0]), (std::vector<double>{0, 0, 0}));
}

TEST(MxGrad, ValueAndGradErrors) {
    array x = array({1.0f, 2.0f});
    Closure vector_out = [](const std::vector<array>& in) { return std::vector<array>{square(in[0])}; };
    // The first output has two elements here, and a gradient is defined only for a scalar one.
    EXPECT_THROW(value_and_grad(vector_out)({x}), std::invalid_argument);
    Closure scalar = [](const std::vector<array>& in) { return std::vector<array>{sum(in[0])}; };
    // The function is called with a single argument, so index 3 names none.
    EXPECT_THROW(value_and_grad(scalar, {3})({x}), std::invalid_argument);
}

TEST(MxGrad, StopGradientCutsThePath) {
    array x = make(random_values(6, -1, 1, false, 3), {6}, float32);
    array w = make(random_values(6, -1, 1, false, 4), {6}, float32);
    // A prediction pulled towards a target computed from the same input: the
    // target counts as a constant.
    Closure with_stop = [&](const std::vector<array>& in) {
        // The target still takes its value from x in the forward pass; only the way back through
        // tanh is cut.
        array target = stop_gradient(tanh(in[0]));
        return std::vector<array>{mean(square(subtract(multiply(in[0], w), target)))};
    };
    Closure with_constant = [&](const std::vector<array>& in) {
        return std::vector<array>{mean(square(subtract(multiply(in[0], w), in[1])))};
    };
    array g = grad(with_stop)({x})[0];
    // tanh(x) is computed outside the function and passed in as a second argument whose gradient
    // is not looked at. Both versions then do the same arithmetic, which allows an exact
    // comparison.
    array expected = grad(with_constant)({x, tanh(x)})[0];
    EXPECT_EQ(values(g), values(expected));
    // Through the target alone nothing flows.
    Closure only_target = [](const std::vector<array>& in) {
        return std::vector<array>{sum(stop_gradient(exp(in[0])))};
    };
    // A fully cut path yields zeros in the shape of x rather than an error.
    EXPECT_EQ(values(grad(only_target)({x})[0]), std::vector<double>(6, 0.0));
    // Outside a transform it is the identity.
    EXPECT_EQ(values(stop_gradient(x)), values(x));
}

TEST(MxGrad, OperationsWithoutARuleFailAndNameThemselves) {
    array x = make(random_values(6, -1, 1, false, 5), {2, 3}, float32);
    // Runs op under grad and returns the text of the exception. If nothing is thrown it returns
    // "no error", which contains none of the names searched for below, so a missing exception
    // fails the check.
    auto message = [&](std::function<array(const array&)> op) -> std::string {
        // The sum gives grad the scalar output it needs, so the failure comes from op and not from
        // the shape of its result.
        Closure f = [&](const std::vector<array>& in) { return std::vector<array>{sum(op(in[0]))}; };
        try {
            grad(f)({x});
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_NE(message([](const array& a) { return cumsum(a, 1); }).find("cumsum"), std::string::npos);
    EXPECT_NE(message([](const array& a) { return take(a, array({2, 0}), 1); }).find("take"), std::string::npos);
    EXPECT_NE(message([](const array& a) { return max(a, 1); }).find("max"), std::string::npos);
    EXPECT_NE(message([](const array& a) {
                  // reshape has a backward rule, tested above, so the error can only come from the
                  // attention call. Without a mask attention has a rule as well; it is the
                  // "causal" mask that is refused here.
                  array q = reshape(a, {1, 1, 2, 3});
                  return fast::scaled_dot_product_attention(q, q, q, 1.0f, "causal");
              }).find("scaled_dot_product_attention"),
              std::string::npos);
    // Integer results are constants: a mask or an index built from x does not
    // need a rule.
    Closure masked = [](const std::vector<array>& in) {
        // The cast back to float32 must not reopen the path: argmax's integer result has already
        // ended it.
        array idx = astype(argmax(in[0], 1, true), float32);
        return std::vector<array>{sum(multiply(where(greater(in[0], 0.0f), in[0], 0.0f), idx))};
    };
    array g = grad(masked)({x})[0];
    auto xv = values(x), gv = values(g), iv = values(argmax(x, 1, true));
    // With idx constant, the gradient is the row's argmax where x is positive and 0 elsewhere.
    // keepdims leaves one index per row, and i / 3 is the row of element i in the 2 x 3 array.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gv[i], xv[i] > 0 ? iv[i / 3] : 0.0) << i;
}

TEST(MxGrad, AFinishedGradientLeavesNoMemoryBehind) {
    array x = make(random_values(1 << 16, -1, 1, false, 6), {256, 256}, float32);
    // Evaluated before the baseline is read, so that x's own buffer is part of `before` and does
    // not look like a leak.
    x.eval();
    std::size_t before = get_active_memory();
    {
        Closure f = [](const std::vector<array>& in) {
            array h = tanh(matmul(in[0], in[0]));
            return std::vector<array>{sum(multiply(h, exp(in[0])))};
        };
        auto [outs, grads] = value_and_grad(f)({x});
        eval(grads);
        // Shows that the gradients really occupy memory at this point; otherwise the equality
        // after the scope would prove nothing.
        EXPECT_GT(get_active_memory(), before);
    }
    // Leaving the scope drops the outputs, the gradients and f. A graph node that still held an
    // array, for instance through a reference cycle, would keep the count above the baseline.
    EXPECT_EQ(get_active_memory(), before);
}

// A residual block h + tanh(h W1) W2 whose weights are its inputs.
std::vector<array> block(const std::vector<array>& in) {
    // Takes h, W1 and W2 in this order and returns a one-element list, the form checkpoint and
    // Closure expect. Both weights are inputs because a checkpointed function may not reach
    // outside them for arrays that need a gradient.
    return {add(in[0], matmul(tanh(matmul(in[0], in[1])), in[2]))};
}

// Σ over 16 blocks, each run as is or checkpointed; gradients of the input
// and of every weight, and the peak memory of computing them.
std::pair<std::vector<std::vector<double>>, std::size_t> run_blocks(bool checkpointed) {
    // The sizes make the hidden activations dominate: 1024 x 256 floats are 1 MiB, against 128 KiB
    // for a block's 1024 x 32 input.
    const int blocks = 16, rows = 1024, width = 32, hidden = 256;
    std::vector<array> args{make(random_values(rows * width, -1, 1, false, 10), {rows, width}, float32)};
    for (int b = 0; b < blocks; ++b) {
        // The seeds 11 + 2b and 12 + 2b interleave, so no two weights share one, and 10 is left to
        // the input.
        args.push_back(make(random_values(width * hidden, -0.2, 0.2, false, 11 + 2 * b), {width, hidden}, float32));
        args.push_back(make(random_values(hidden * width, -0.2, 0.2, false, 12 + 2 * b), {hidden, width}, float32));
    }
    // Has to happen before the baseline below, or creating the inputs would count towards the
    // peak.
    eval(args);
    Closure step = checkpointed ? checkpoint(block) : Closure(block);
    Closure f = [&](const std::vector<array>& in) {
        array h = in[0];
        // args[0] is the input and block b owns the two entries after 2b, so the last block, b =
        // 15, reads 31 and 32 of the 33 arrays.
        for (int b = 0; b < blocks; ++b) h = step({h, in[1 + 2 * b], in[2 + 2 * b]})[0];
        return std::vector<array>{sum(square(h))};
    };
    // Asks for the gradient of every argument, so that each block's weights need its activations
    // on the way back.
    std::vector<int> all(args.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    std::size_t before = get_active_memory();
    reset_peak_memory();
    auto grads = grad(f, all)(args);
    // All gradients are evaluated in one go, since grad may only have recorded the work; the peak
    // is read after this and before the results are copied out.
    eval(grads);
    std::size_t peak = get_peak_memory() - before;
    std::vector<std::vector<double>> out;
    for (const auto& g : grads) out.push_back(values(g));
    return {out, peak};
}

TEST(MxGrad, CheckpointedBlocksGiveTheSameGradientsWithLessMemory) {
    auto [plain, plain_peak] = run_blocks(false);
    auto [kept, kept_peak] = run_blocks(true);
    ASSERT_EQ(plain.size(), kept.size());
    // Compared element by element with a relative tolerance of 1e-5, and an absolute one of the
    // same size for elements near zero.
    for (std::size_t i = 0; i < plain.size(); ++i)
        for (std::size_t j = 0; j < plain[i].size(); ++j)
            ASSERT_NEAR(kept[i][j], plain[i][j], 1e-5 * (1 + std::abs(plain[i][j]))) << i << " " << j;
    // Without checkpoints every block's hidden activations (1 MiB each) are
    // alive at once; with them, the block inputs and one block's.
    EXPECT_LT(kept_peak * 2, plain_peak) << kept_peak << " vs " << plain_peak;
}

TEST(MxGrad, CheckpointRefusesArraysThatNeedAGradientOutsideItsInputs) {
    array x = array({1.0f, 2.0f}), w = array({3.0f, 4.0f});
    Closure f = [](const std::vector<array>& in) {
        // The inner function reaches in[1] by capture and not through its argument list, while
        // grad below asks for the gradient of both arguments. The checkpoint passes gradients to
        // its listed inputs only, so this has to fail rather than drop the one for w.
        Closure scaled = checkpoint([&](const std::vector<array>& xs) { return std::vector<array>{multiply(xs[0], in[1])}; });
        return std::vector<array>{sum(scaled({in[0]})[0])};
    };
    EXPECT_THROW(grad(f, {0, 1})({x, w}), std::invalid_argument);
    // A constant it closes over is fine.
    Closure g = [&](const std::vector<array>& in) {
        // Here w is the test's own array and no gradient is requested for it, so capturing it is
        // allowed; the gradient of Σ x w is then w itself.
        Closure scaled = checkpoint([&](const std::vector<array>& xs) { return std::vector<array>{multiply(xs[0], w)}; });
        return std::vector<array>{sum(scaled({in[0]})[0])};
    };
    EXPECT_EQ(values(grad(g)({x})[0]), (std::vector<double>{3, 4}));
}

}  // namespace grad_test
