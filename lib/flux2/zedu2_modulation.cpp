/*
 * Turns a conditioning vector into shifts, scales and gates, and applies them to token sequences.
 * Zedu2Modulation runs silu and one linear layer, then cuts the wide result into sets; the
 * double-stream and single-stream classes only hold instances with two sets per stream or one set.
 * applyModulation and applyGate consume those [B, dim] pieces, and AdaLayerNormContinuous makes
 * its own scale and shift and reuses applyModulation.
 */
#include "flux2/zedu2_modulation.h"

#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_layers.h"
#include "mx/ops.h"

namespace zedu2_modulation {
namespace {

using weight_loader::shapeText;
using zedu2_debug::Zedu2Debug;

// Columns [begin, begin + width) of a [B, N] array.
mx::array columns(const mx::array& a, int begin, int width) {
    return mx::slice(a, {0, begin}, {a.shape(0), begin + width});
}

}  // namespace

Zedu2Modulation::Zedu2Modulation(int dim, int numSets) : dim_(dim), numSets_(numSets) {
    // Three vectors of width dim for each set: dim 4 with 2 sets needs 24 output columns.
    register_child("linear", zedu2_layers::linear(dim, 3 * dim * numSets));
}

mx::array Zedu2Modulation::project(const mx::array& temb) const {
    Zedu2Debug::verbose("Modulation input shape: " + shapeText(temb.shape()));
    const mx::array a = mx::nn::silu(temb);
    Zedu2Debug::verbose("After silu: " + shapeText(a.shape()));
    const mx::array o = zedu2_layers::call(*this, "linear", a);
    Zedu2Debug::verbose("After linear (dim=" + std::to_string(dim_) + ", numSets=" + std::to_string(numSets_) +
                        "): " + shapeText(o.shape()));
    return o;
}

std::vector<ModulationParams> Zedu2Modulation::operator()(const mx::array& temb) const {
    const mx::array o = project(temb);
    std::vector<ModulationParams> sets;
    for (int k = 0; k < numSets_; ++k) {
        // Sets lie one after another, each as shift, scale, gate. With dim 4, set 1 starts at
        // column 12: shift 12 to 15, scale 16 to 19, gate 20 to 23.
        const int base = 3 * dim_ * k;
        ModulationParams p{columns(o, base, dim_), columns(o, base + dim_, dim_), columns(o, base + 2 * dim_, dim_)};
        Zedu2Debug::verbose("Set " + std::to_string(k) + " - shift: " + shapeText(p.shift.shape()) +
                            ", scale: " + shapeText(p.scale.shape()) + ", gate: " + shapeText(p.gate.shape()));
        sets.push_back(std::move(p));
    }
    return sets;
}

mx::array Zedu2Modulation::forwardFlat(const mx::array& temb) const {
    const mx::array o = project(temb);
    // Same column layout as the sliced form: index [b, k, 0] is set k's shift, 1 its scale and 2
    // its gate.
    return mx::reshape(o, {o.shape(0), numSets_, 3, dim_});
}

DoubleStreamModulation::DoubleStreamModulation(int dim) {
    register_child("imgModulation", std::make_shared<Zedu2Modulation>(dim, 2));
    register_child("txtModulation", std::make_shared<Zedu2Modulation>(dim, 2));
}

DoubleStreamModulation::Sets DoubleStreamModulation::operator()(const mx::array& temb) const {
    return {child_as<Zedu2Modulation>("imgModulation")(temb), child_as<Zedu2Modulation>("txtModulation")(temb)};
}

SingleStreamModulation::SingleStreamModulation(int dim) {
    register_child("modulation", std::make_shared<Zedu2Modulation>(dim, 1));
}

std::vector<ModulationParams> SingleStreamModulation::operator()(const mx::array& temb) const {
    return child_as<Zedu2Modulation>("modulation")(temb);
}

mx::array applyModulation(const mx::array& x, const mx::array& shift, const mx::array& scale) {
    Zedu2Debug::verbose("applyModulation - x: " + shapeText(x.shape()) + ", shift: " + shapeText(shift.shape()) +
                        ", scale: " + shapeText(scale.shape()));
    // [B, dim] becomes [B, 1, dim], so one vector per batch item broadcasts over all tokens of x.
    const mx::array s = mx::expand_dims(shift, 1), c = mx::expand_dims(scale, 1);
    Zedu2Debug::verbose("Expanded - shift: " + shapeText(s.shape()) + ", scale: " + shapeText(c.shape()));
    // The scale is an offset from 1, so zero scale and shift leave x unchanged; x = 2 with scale
    // 0.5 and shift 1 gives 4.
    return mx::add(mx::multiply(x, mx::add(c, mx::array(1.0f))), s);
}

// Unlike the scale, the gate has no 1 added: a zero gate removes x entirely.
mx::array applyGate(const mx::array& x, const mx::array& gate) { return mx::multiply(x, mx::expand_dims(gate, 1)); }

AdaLayerNormContinuous::AdaLayerNormContinuous(int dim, float eps) : dim_(dim) {
    register_child("norm", std::make_shared<mx::nn::LayerNorm>(dim, eps, /*affine=*/false));
    register_child("linear", zedu2_layers::linear(dim, 2 * dim));
}

mx::array AdaLayerNormContinuous::operator()(const mx::array& x, const mx::array& conditioning) const {
    const mx::array e = zedu2_layers::call(*this, "linear", mx::nn::silu(conditioning));
    // Scale comes first here and shift second, the reverse of Zedu2Modulation: with dim 4, columns
    // 0 to 3 are the scale and 4 to 7 the shift. Weights stored in the other order would swap the
    // two without a shape error.
    return applyModulation(zedu2_layers::call(*this, "norm", x), columns(e, dim_, dim_), columns(e, 0, dim_));
}

}  // namespace zedu2_modulation
