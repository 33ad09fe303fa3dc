/*
 * Multiplies activations by a quantized weight record and joins two records by rows so that one
 * product can serve both. The layout test decides whether a join is possible, and the joined
 * record has the same form as its sources, so it can go into the product like them.
 */
#include "deepseek_v4/quantized_linear.h"

#include <vector>

#include "models/quant_geometry.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace deepseek_v4 {

std::optional<mx::array> affineBiases(const Dsv4QuantLinear& linear) {
    if (linear.mode != 0) return std::nullopt;
    return linear.biases;
}

namespace {

// Whether two records' matrices have rows of one width, as stacking needs.
bool sameRowWidths(const Dsv4QuantLinear& a, const Dsv4QuantLinear& b) {
    const auto matrices = [](const mx::array& x, const mx::array& y) {
        return x.ndim() == 2 && y.ndim() == 2 && x.shape(1) == y.shape(1);
    };
    return matrices(a.weight, b.weight) && matrices(a.scales, b.scales) &&
           (!a.biases.valid() || matrices(a.biases, b.biases));
}

}  // namespace

bool sameQuantLayout(const Dsv4QuantLinear& a, const Dsv4QuantLinear& b) {
    return a.mode == b.mode && a.bits == b.bits && a.group_size == b.group_size &&
           a.scales.dtype() == b.scales.dtype() && a.biases.valid() == b.biases.valid();
}

base::Result<Dsv4QuantLinear> stackedRows(const Dsv4QuantLinear& a, const Dsv4QuantLinear& b) {
    // Validity comes first because the later tests read types and shapes. A pair that does not fit
    // is a success with an empty record, not an error.
    if (!a.weight.valid() || !b.weight.valid() || !sameQuantLayout(a, b) || !sameRowWidths(a, b))
        return Dsv4QuantLinear{};
    return mx::capture([&] {
        // The copy brings a's mode, bits and group size, which the layout test has shown to equal
        // b's.
        Dsv4QuantLinear out = a;
        out.weight = mx::concatenate({a.weight, b.weight}, 0);
        out.scales = mx::concatenate({a.scales, b.scales}, 0);
        if (a.biases.valid()) out.biases = mx::concatenate({a.biases, b.biases}, 0);
        std::vector<mx::array> parts{out.weight, out.scales};
        if (out.biases.valid()) parts.push_back(out.biases);
        // Arrays are lazy, so evaluating here does the joining once and makes a failure come back
        // from this call.
        mx::eval(parts);
        return out;
    });
}

base::Result<mx::array> gpuQmmB(const Dsv4QuantLinear& linear, const mx::array& x) {
    return mx::capture([&] {
        const mx::array y = mx::quantized_matmul(mx::astype(x, mx::bfloat16), linear.weight, linear.scales,
                                                 affineBiases(linear), true, static_cast<int>(linear.group_size),
                                                 static_cast<int>(linear.bits), model::quantModeName(linear.mode));
        return mx::astype(y, mx::float32);
    });
}

}  // namespace deepseek_v4
