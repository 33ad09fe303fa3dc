#pragma once
// Feed-forward building blocks: the gated dense MLP, activations with their
// compiled and fused forms, the fused residual add plus RMS norm, and small
// array utilities shared by the attention paths.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"
#include "mx/array.h"
#include "mx/compile.h"
#include "mx/custom_kernel.h"
#include "transformer/quantized_products.h"

namespace transformer {

// Activation of the gated MLP: 0 GELU (tanh form), 1 SiLU, 2 and 3 squared ReLU.
enum class Activation : std::uint8_t { gelu_tanh = 0, silu = 1, relu_squared = 2, relu_squared_alt = 3 };

// What a model holds for its activations: the kind and the compiled closures
// (absent ones run the uncompiled expression).
struct ActivationSet {
    Activation kind = Activation::silu;
    std::optional<mx::Closure> gelu;   // x -> geluUncompiled(x)
    std::optional<mx::Closure> geglu;  // gate, up -> geluUncompiled(gate) * up
};

struct DenseMlp {
    QuantWeight gate;
    QuantWeight up;
    QuantWeight down;
};

// Applies one projection (the model's quantization-parameter lookup and
// qmatmulBits); supplied by the forward.
using ProjectFn = std::function<base::Result<mx::array>(const mx::array& x, const QuantWeight& w)>;

// down(act(gate(x)) * up(x)).
base::Result<mx::array> denseMLP(const ActivationSet& acts, const mx::array& x, const DenseMlp& mlp,
                                 const ProjectFn& project);
// act(gate) * up: compiled GeGLU, fused SwiGLU or the plain expression.
base::Result<mx::array> computeGeglu(const ActivationSet& acts, const mx::array& gate, const mx::array& up);

// Tanh-form GELU with bfloat16 constants, in the fixed operation order.
base::Result<mx::array> geluUncompiled(const mx::array& x);
base::Result<mx::array> gelu(const ActivationSet& acts, const mx::array& x);
base::Result<mx::array> silu(const mx::array& x);
base::Result<mx::array> reluSquared(const mx::array& x);

// Compiled closures, built at model load. nullopt when compilation fails
// (compileGelu then warns once per call).
std::optional<mx::Closure> compileGelu();
std::optional<mx::Closure> compileGeglu();
// tanh(x / cap) * cap with the model's soft-cap scalar.
std::optional<mx::Closure> compileSoftcap(const mx::array& softcap_scalar);

// sigmoid of every 16-bit pattern of a float16 or bfloat16 dtype, [65536],
// built once per dtype. Error "UnsupportedSwigluDtype" for other dtypes.
base::Result<mx::array> swigluSigTable(mx::Dtype dtype);
// silu(gate) * up in one pass, or nullopt when not applicable.
base::Result<std::optional<mx::array>> fusedSwiGLU(const mx::array& gate, const mx::array& up);
// Launch geometry of the fused SwiGLU kernel for n elements.
struct SwigluLaunch {
    int tg;
    int grid;
};
SwigluLaunch swigluLaunchFor(std::int64_t n);

struct AddRmsNorm {
    mx::array sum;     // a + b
    mx::array normed;  // rms_norm(a + b) * w
};
base::Result<const mx::CustomKernel*> getAddRmsNormKernel();
// (a + b, rms_norm(a + b, w, eps)) in one pass, or nullopt when not applicable.
base::Result<std::optional<AddRmsNorm>> fusedAddRmsNormUngated(const mx::array& a, const mx::array& b,
                                                               const mx::array& w, float eps);
// Threadgroup width of the fused add + norm for a row of `axis` values.
int addRmsNormThreadgroup(int axis);

// x + 0: a new array that, once evaluated, owns its buffer (not a view of x).
base::Result<mx::array> materializedOwnedCopy(const mx::array& x);
// concat([a, b, c], axis 0), contiguous and evaluated.
base::Result<mx::array> buildFusedQkv(const mx::array& a, const mx::array& b, const mx::array& c);

// One-entry cache of a constant table cast to another dtype.
struct ConstTableCache {
    mx::array table;
    mx::Dtype dtype = mx::float32;
};
base::Result<mx::array> constTableAs(const mx::array& table, mx::Dtype dtype, ConstTableCache& cache);

}  // namespace transformer
