/*
 * Builds the closures that carry a cotangent backward through one node. A factory runs when the
 * node is made and captures its parameters by value, since the rule itself runs later, in the
 * backward pass. The rules are written with ordinary array operations and reuse the node's output
 * where that is cheaper than starting from the inputs. Two-operand elementwise rules go through
 * elementwise, which undoes broadcasting with reduce_to; the normalisation, softmax and attention
 * rules first cast to float32.
 */
#include "vjp.h"

#include <cmath>
#include <numbers>

#include "grad.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace mx::detail::vjp {
namespace {

using Cots = std::vector<Cotangent>;

// g summed down to `shape`, the shape of an input that was broadcast to g's
// (or repeated by the kernel, for a single element).
array reduce_to(const array& g, const Shape& shape) {
    if (g.shape() == shape) return g;
    // g must have at least as many axes as `shape`. For g [4, 3, 5] and shape [3, 1], lead is 1;
    // axis 0 is summed as a leading axis and axis 2 because 1 was stretched to 5.
    int lead = static_cast<int>(g.ndim() - shape.size());
    std::vector<int> axes;
    for (int i = 0; i < lead; ++i) axes.push_back(i);
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 1 && g.shape()[lead + i] != 1) axes.push_back(lead + static_cast<int>(i));
    // The sum drops the stretched axes and the reshape puts those of size 1 back. In this
    // namespace sum and reshape also name rule factories; the array operations are found through
    // their array argument.
    return reshape(sum(g, axes), shape);
}

// Sums over every axis but the last, for per-feature weights [D].
array sum_rows(const array& a) {
    // Needs at least one axis, as the unsigned ndim() - 1 would wrap at zero. [B, L, D] gives axes
    // {0, 1} and a result of [D].
    std::vector<int> axes(a.ndim() - 1);
    for (std::size_t i = 0; i + 1 < a.ndim(); ++i) axes[i] = static_cast<int>(i);
    return sum(a, axes);
}

array f32(const array& a) { return astype(a, float32); }

// Keeps the last axis with size 1, so the mean broadcasts against a again.
array last_mean(const array& a) { return mean(a, -1, true); }

array swap_last(const array& a) { return swapaxes(a, -1, -2); }

// Lets f ignore broadcasting: it may return cotangents in the output's shape, and each is summed
// down to its own input's shape here. f must return no more cotangents than the node has inputs;
// empty ones are left alone.
VjpRule elementwise(std::function<Cots(const array& x, const array& y, const array& out, const array& g)> f) {
    return [f = std::move(f)](const std::vector<array>& in, const array& out, const array& g) {
        Cots c = f(in[0], in.size() > 1 ? in[1] : array(), out, g);
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i].value.valid()) c[i].value = reduce_to(c[i].value, in[i].shape());
        return c;
    };
}

// Rules are built only for nodes a gradient scope can record.
bool recording() { return current_tape() != nullptr; }

}  // namespace

VjpRule identity() {
    if (!recording()) return nullptr;
    return [](const std::vector<array>&, const array&, const array& g) { return Cots{g}; };
}

VjpRule reshape() {
    if (!recording()) return nullptr;
    return [](const std::vector<array>& in, const array&, const array& g) { return Cots{mx::reshape(g, in[0].shape())}; };
}

VjpRule transpose(const std::vector<int>& perm) {
    if (!recording()) return nullptr;
    return [perm](const std::vector<array>&, const array&, const array& g) {
        // Output axis i came from input axis perm[i], so the inverse sends it back: {2, 0, 1}
        // gives {1, 2, 0}. The entries index directly and must not be negative.
        std::vector<int> inverse(perm.size());
        for (std::size_t i = 0; i < perm.size(); ++i) inverse[perm[i]] = static_cast<int>(i);
        return Cots{mx::transpose(g, inverse)};
    };
}

VjpRule broadcast() {
    if (!recording()) return nullptr;
    return [](const std::vector<array>& in, const array&, const array& g) { return Cots{reduce_to(g, in[0].shape())}; };
}

VjpRule slice(const Shape& start, const Shape& strides) {
    if (!recording()) return nullptr;
    return [start, strides](const std::vector<array>&, const array&, const array& g) {
        // Passes g on with its place in the input instead of building an array of the input's size
        // here.
        return Cots{Cotangent(g, start, strides)};
    };
}

VjpRule concatenate(int axis) {
    if (!recording()) return nullptr;
    return [axis](const std::vector<array>& in, const array&, const array& g) {
        Cots c;
        // `at` runs along the joined axis: inputs of length 2 and 3 take [0, 2) and [2, 5) of g,
        // in input order. The axis must not be negative, as it indexes the shapes.
        int at = 0;
        for (const auto& a : in) {
            Shape start(g.ndim(), 0), stop = g.shape();
            start[axis] = at;
            stop[axis] = at + a.shape()[axis];
            c.emplace_back(mx::slice(g, start, stop));
            at = stop[axis];
        }
        return c;
    };
}

VjpRule binary(BinaryOp op) {
    if (!recording()) return nullptr;
    switch (op) {
        case BinaryOp::add:
            return elementwise([](const array&, const array&, const array&, const array& g) { return Cots{g, g}; });
        case BinaryOp::subtract:
            return elementwise(
                [](const array&, const array&, const array&, const array& g) { return Cots{g, negative(g)}; });
        case BinaryOp::multiply:
            return elementwise([](const array& x, const array& y, const array&, const array& g) {
                return Cots{multiply(g, y), multiply(g, x)};
            });
        case BinaryOp::divide:
            return elementwise([](const array&, const array& y, const array& out, const array& g) {
                // d/dy of x / y is -x / y², which is -(g / y) · out. With x = 6, y = 3, g = 1, out
                // is 2 and y gets -2/3.
                array gy = divide(g, y);
                return Cots{gy, negative(multiply(gy, out))};
            });
        case BinaryOp::maximum:
        case BinaryOp::minimum:
            // Ties send the gradient to the first operand.
            return elementwise([op](const array& x, const array& y, const array&, const array& g) {
                // With a NaN operand either comparison is false, so g goes to the second operand.
                array first = op == BinaryOp::maximum ? greater_equal(x, y) : less_equal(x, y);
                return Cots{mx::where(first, g, array(0.0f)), mx::where(first, array(0.0f), g)};
            });
        default:
            return nullptr;
    }
}

VjpRule unary(UnaryOp op) {
    if (!recording()) return nullptr;
    // No reduce_to here: a single operand is not broadcast, so g already has its shape.
    auto rule = [](std::function<array(const array& x, const array& out, const array& g)> f) -> VjpRule {
        return [f = std::move(f)](const std::vector<array>& in, const array& out, const array& g) {
            return Cots{f(in[0], out, g)};
        };
    };
    switch (op) {
        case UnaryOp::negative:
            return rule([](const array&, const array&, const array& g) { return negative(g); });
        case UnaryOp::square:
            return rule([](const array& x, const array&, const array& g) { return multiply(g, multiply(x, 2.0f)); });
        case UnaryOp::sqrt:
            // The slope 1 / (2 sqrt(x)) comes from out: for x = 9, out is 3 and g is divided by 6.
            return rule([](const array&, const array& out, const array& g) { return divide(g, multiply(out, 2.0f)); });
        case UnaryOp::rsqrt:
            // d/dx x^-1/2 = -1/2 x^-3/2 = -1/2 out³.
            return rule([](const array&, const array& out, const array& g) {
                return multiply(g, multiply(multiply(square(out), out), -0.5f));
            });
        case UnaryOp::exp:
            return rule([](const array&, const array& out, const array& g) { return multiply(g, out); });
        case UnaryOp::sigmoid:
            return rule([](const array&, const array& out, const array& g) {
                return multiply(g, multiply(out, subtract(1.0f, out)));
            });
        case UnaryOp::tanh:
            return rule([](const array&, const array& out, const array& g) {
                return multiply(g, subtract(1.0f, square(out)));
            });
        case UnaryOp::erf:
            return rule([](const array& x, const array&, const array& g) {
                const float c = 2.0f / std::sqrt(std::numbers::pi_v<float>);
                return multiply(g, multiply(exp(negative(square(x))), c));
            });
        case UnaryOp::silu:
            // s + x · s · (1 - s) with s = sigmoid(x).
            return rule([](const array& x, const array&, const array& g) {
                // Recomputed from x because out is x · s, from which s cannot be recovered at x =
                // 0. The slope there is 0.5 · (0 + 1) = 0.5.
                const array s = sigmoid(x);
                return multiply(g, multiply(s, add(multiply(x, subtract(1.0f, s)), 1.0f)));
            });
        case UnaryOp::gelu:
            // Φ(x) + x · φ(x), Φ and φ the standard normal distribution and density.
            return rule([](const array& x, const array&, const array& g) {
                // The derivative of the erf form of gelu, not of its tanh approximation. At x = 0
                // the distribution is 0.5 and the second term vanishes, so the slope is 0.5.
                const float rsqrt2 = 1.0f / std::sqrt(2.0f), rsqrt2pi = 1.0f / std::sqrt(2.0f * std::numbers::pi_v<float>);
                const array cdf = multiply(add(erf(multiply(x, rsqrt2)), 1.0f), 0.5f);
                const array density = multiply(exp(multiply(square(x), -0.5f)), rsqrt2pi);
                return multiply(g, add(cdf, multiply(x, density)));
            });
        default:
            return nullptr;
    }
}

VjpRule where() {
    if (!recording()) return nullptr;
    return [](const std::vector<array>& in, const array&, const array& g) {
        // The condition takes no gradient, but its empty slot keeps the other two aligned with
        // in[1] and in[2]. Each element of g goes to the side that was picked.
        return Cots{array(), mx::where(in[0], g, array(0.0f)), mx::where(in[0], array(0.0f), g)};
    };
}

VjpRule sum(int reduced) {
    if (!recording()) return nullptr;
    return [reduced](const std::vector<array>& in, const array&, const array& g) {
        Shape kept = g.shape();
        // g lacks the summed axes, so they return as ones before broadcasting: input [2, 3, 4]
        // with reduced = 2 turns g [2] into [2, 1, 1].
        kept.insert(kept.end(), reduced, 1);
        return Cots{broadcast_to(mx::reshape(g, kept), in[0].shape())};
    };
}

VjpRule softmax() {
    if (!recording()) return nullptr;
    return [](const std::vector<array>&, const array& out, const array& g) {
        array s = f32(out), gs = multiply(f32(g), s);
        // The softmax Jacobian applied without forming it: s · (g - sum(g · s)) along the last
        // axis. For s = (0.25, 0.75) and g = (1, 0) this gives (0.1875, -0.1875); the entries of a
        // row add up to zero, up to rounding.
        return Cots{subtract(gs, multiply(s, mx::sum(gs, -1, true)))};
    };
}

VjpRule matmul(float alpha, float beta) {
    if (!recording()) return nullptr;
    return [alpha, beta](const std::vector<array>& in, const array&, const array& g) {
        // For out = alpha · a b + beta · c. Nothing is summed down here, so the inputs must
        // already have the batch axes of g, and c its full shape.
        array ga = mx::matmul(g, swap_last(in[1])), gb = mx::matmul(swap_last(in[0]), g);
        if (alpha != 1.0f) ga = multiply(ga, alpha), gb = multiply(gb, alpha);
        Cots c{ga, gb};
        if (in.size() > 2) c.emplace_back(beta == 1.0f ? g : multiply(g, beta));
        return c;
    };
}

VjpRule rms_norm(float eps) {
    if (!recording()) return nullptr;
    // y = x r w with r = (mean(x²) + eps)^-1/2, in float32.
    return [eps](const std::vector<array>& in, const array&, const array& g_in) {
        array x = f32(in[0]), g = f32(g_in);
        array r = rsqrt(add(last_mean(square(x)), eps));
        bool has_weight = in.size() > 1;
        array gw = has_weight ? multiply(g, f32(in[1])) : g;
        // The second term is there because each x also changes r for its whole row. With no
        // weight, eps = 0, x = (1, 7) and g = (1, 0), r is 0.2 and the result is (0.196, -0.028):
        // at right angles to x, since scaling x would leave y unchanged.
        array gx = multiply(r, subtract(gw, multiply(multiply(x, square(r)), last_mean(multiply(gw, x)))));
        Cots c{gx};
        if (has_weight) c.emplace_back(sum_rows(multiply(g, multiply(x, r))));
        return c;
    };
}

VjpRule layer_norm(float eps, bool has_weight, bool has_bias) {
    if (!recording()) return nullptr;
    // y = x̂ w + b with x̂ = (x − mean) (var + eps)^-1/2, in float32.
    return [eps, has_weight, has_bias](const std::vector<array>& in, const array&, const array& g_in) {
        array x = f32(in[0]), g = f32(g_in);
        array centred = subtract(x, last_mean(x));
        array r = rsqrt(add(last_mean(square(centred)), eps));
        array xhat = multiply(centred, r);
        array gw = has_weight ? multiply(g, f32(in[1])) : g;
        // Taking out the mean of gw accounts for the subtracted mean, and the xhat term for the
        // variance. A constant gw gives zero, as the entries of xhat always add up to zero.
        array gx = multiply(r, subtract(subtract(gw, last_mean(gw)), multiply(xhat, last_mean(multiply(gw, xhat)))));
        // Three slots whatever the flags say, so the bias stays at index 2 when there is no
        // weight.
        Cots c{gx, array(), array()};
        if (has_weight) c[1] = sum_rows(multiply(g, xhat));
        if (has_bias) c[2] = sum_rows(g);
        return c;
    };
}

VjpRule attention(float scale) {
    if (!recording()) return nullptr;
    // Query heads that share a key/value head are folded into its rows, so
    // every product is one batched matmul: q [B, Hkv, G·L, D].
    return [scale](const std::vector<array>& in, const array&, const array& g) {
        const array &q = in[0], &k = in[1], &v = in[2];
        // hq must be a multiple of hkv. With 8 query heads, 2 key/value heads and L = 10, groups
        // is 4 and q becomes [B, 2, 40, D]. A plain reshape is enough because the heads of one
        // group are adjacent.
        int b = q.shape(0), hq = q.shape(1), l = q.shape(2), hkv = k.shape(1), groups = hq / hkv;
        array q32 = mx::reshape(f32(q), {b, hkv, groups * l, q.shape(3)});
        array k32 = f32(k), v32 = f32(v);
        array p = mx::softmax(multiply(mx::matmul(q32, swap_last(k32)), scale), -1);
        array go = mx::reshape(f32(g), {b, hkv, groups * l, v.shape(3)});
        array gv = mx::matmul(swap_last(p), go);
        array gp = mx::matmul(go, swap_last(v32));
        // The softmax rule again, from the weights to the scores. The scores are scale · q kᵀ, so
        // the factor reaches gq and gk through gs, but not gv.
        array gs = multiply(multiply(p, subtract(gp, mx::sum(multiply(gp, p), -1, true))), scale);
        array gq = mx::reshape(mx::matmul(gs, k32), q.shape());
        // The product runs over all G·L rows, which adds up the shares of the query heads in a
        // group, so gk comes out with k's own head count. The same holds for gv.
        array gk = mx::matmul(swap_last(gs), q32);
        return Cots{gq, gk, gv};
    };
}

}  // namespace mx::detail::vjp
