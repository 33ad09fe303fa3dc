#include "transformer/feed_forward.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/custom_kernel.h"
#include "mx/ops.h"
#include "transformer/kernel_support.h"

namespace transformer {
namespace {

using kernel_support::FloatView;
using kernel_support::kernelOnce;
using kernel_support::roundTo;
using kernel_support::toBits;
using kernel_support::toFloat;

// bfloat16 constants of the tanh-form GELU.
struct GeluConstants {
    mx::array sqrt_2_over_pi{0.7978846f, mx::bfloat16};
    mx::array coeff{0.044715f, mx::bfloat16};
    mx::array half{0.5f, mx::bfloat16};
    mx::array one{1.0f, mx::bfloat16};
    mx::array three{3.0f, mx::bfloat16};
};

const GeluConstants& geluConstants() {
    thread_local const GeluConstants k;
    return k;
}

bool swigluFusedEnabled() { return base::switches().swiglu_fused; }

bool isHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }


// T(a * b) of two values of the 16-bit type (bfloat16 when Bf16).
template <bool Bf16>
std::uint16_t halfProduct(std::uint16_t a, std::uint16_t b) {
    if constexpr (Bf16) return kernel_support::bf16BitsOf(mx::bf16_bits_to_float(a) * mx::bf16_bits_to_float(b));
    else return mx::float_to_f16_bits(mx::f16_bits_to_float(a) * mx::f16_bits_to_float(b));
}

constexpr std::int64_t kSwigluBlock = 256;
// Values of a decode row (or two) that stay on the calling thread.
constexpr std::int64_t kSwigluInline = 8192;

// y[j] = T(a[j] * b[j]) over one block: a loop of fixed length over
// unaliased buffers, which the compiler vectorises.
template <bool Bf16>
void productBlock(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b, std::uint16_t* __restrict y) {
    for (std::int64_t j = 0; j < kSwigluBlock; ++j) y[j] = halfProduct<Bf16>(a[j], b[j]);
}

// y[i] = T(gated[g] * up[i]) with gated[g] = T(g * sig(g)) read from the
// table by g's bit pattern; the table is read for a block of values, then
// the block's products are taken.
template <bool Bf16>
void swigluRange(const std::uint16_t* gate, const std::uint16_t* up, const std::uint16_t* gated, std::uint16_t* y,
                 std::int64_t begin, std::int64_t end) {
    std::uint16_t g[kSwigluBlock];
    std::int64_t i = begin;
    for (; i + kSwigluBlock <= end; i += kSwigluBlock) {
        for (std::int64_t j = 0; j < kSwigluBlock; ++j) g[j] = gated[gate[i + j]];
        productBlock<Bf16>(g, up + i, y + i);
    }
    for (; i < end; ++i) y[i] = halfProduct<Bf16>(gated[gate[i]], up[i]);
}

// The stride between the rows of a's last axis when a is such rows, each
// of contiguous values, a whole row or more apart (one row: its length).
std::optional<std::int64_t> rowStride(const mx::array& a) {
    if (a.ndim() == 0) return std::nullopt;
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    const int last = static_cast<int>(a.ndim()) - 1;
    if (shape[last] > 1 && strides[last] != 1) return std::nullopt;
    // The leading axes, innermost first, must step by whole rows of one
    // stride: each axis's stride the one inside it times its length.
    std::optional<std::int64_t> row;
    std::int64_t expected = 0;
    for (int axis = last - 1; axis >= 0; --axis) {
        if (shape[axis] == 1) continue;
        if (!row) row = expected = strides[axis];
        if (strides[axis] != expected) return std::nullopt;
        expected *= shape[axis];
    }
    if (!row) return shape[last];
    if (*row < shape[last]) return std::nullopt;
    return row;
}

// The 16-bit values of a (any strides) in logical order, copied into buf.
const std::uint16_t* inOrder(const mx::array& a, std::vector<std::uint16_t>& buf) {
    const auto* base = a.data<std::uint16_t>();
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    buf.resize(a.size());
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        std::int64_t at = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) at += index[d] * strides[d];
        buf[i] = base[at];
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return buf.data();
}

void swigluKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& config) {
    const bool bf16 = std::get<mx::Dtype>(config.template_arg("T")) == mx::bfloat16;
    const std::int64_t n = in[3].item<std::int64_t>();
    const auto* gate = in[0].data<std::uint16_t>();
    const auto* up = in[1].data<std::uint16_t>();
    const auto* gated = in[2].data<std::uint16_t>();
    auto* y = out[0].data<std::uint16_t>();
    // gate and up are read as rows of `width` values, each at its own row
    // stride (the halves of a stacked gate/up product in place); other
    // layouts are copied in logical order first.
    const std::int64_t width = in[0].shape().back();
    std::vector<std::uint16_t> gate_copy, up_copy;
    const std::optional<std::int64_t> gate_stride = rowStride(in[0]), up_stride = rowStride(in[1]);
    if (!gate_stride) gate = inOrder(in[0], gate_copy);
    if (!up_stride) up = inOrder(in[1], up_copy);
    const std::int64_t gate_row = gate_stride.value_or(width), up_row = up_stride.value_or(width);
    // A decode row's few thousand values stay on the calling thread: their
    // table look-ups take it a few microseconds (they miss the caches, the
    // step's weights streaming through them), about what a hand-off to the
    // pool costs, and meanwhile the idle workers read ahead the weights of
    // the down projection that follows, which then runs faster. More rows
    // go over the pool, a block or more per thread.
    mx::parallel_for(n, n <= kSwigluInline ? n : kSwigluBlock, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e;) {
            const std::int64_t r = i / width, j = i % width, end = std::min(e - i, width - j);
            const std::uint16_t* g = gate + r * gate_row + j;
            const std::uint16_t* u = up + r * up_row + j;
            if (bf16)
                swigluRange<true>(g, u, gated, y + i, 0, end);
            else
                swigluRange<false>(g, u, gated, y + i, 0, end);
            i += end;
        }
    });
}

// One row per threadgroup: s = T(a + b); 4 values per thread, lane sums of
// squares reduced per 32-lane group, the groups added in order.
void addRmsNormKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& config) {
    const int axis = std::get<int>(config.template_arg("AXIS"));
    const mx::Dtype t = std::get<mx::Dtype>(config.template_arg("T"));
    const int tg = config.thread_group[0];
    const std::int64_t rows = static_cast<std::int64_t>(in[0].size()) / axis;
    const float eps = in[3].item<float>();
    const FloatView a(in[0]), b(in[1]), w(in[2]), sum(out[0]), normed(out[1]);
    std::vector<float> weight(static_cast<std::size_t>(axis));
    kernel_support::readFloats(w, 0, axis, weight.data());
    mx::parallel_for(rows, 8, [&](std::int64_t rb, std::int64_t re) {
        std::vector<float> s(static_cast<std::size_t>(axis)), other(static_cast<std::size_t>(axis));
        std::vector<float> thread_sums(static_cast<std::size_t>(tg));
        for (std::int64_t r = rb; r < re; ++r) {
            const std::int64_t base = r * axis;
            kernel_support::readFloats(a, base, axis, s.data());
            kernel_support::readFloats(b, base, axis, other.data());
            for (int i = 0; i < axis; ++i) s[i] += other[i];
            kernel_support::roundFloats(s.data(), axis, t);
            kernel_support::writeFloats(sum, base, axis, s.data());
            for (int l = 0; l < tg; ++l) {
                float acc = 0.0f;
                for (int i = 4 * l; i < 4 * l + 4 && i < axis; ++i) acc += s[i] * s[i];
                thread_sums[l] = acc;
            }
            float total = 0.0f;
            for (int g = 0; g < tg; g += 32) {
                for (int offset = 16; offset > 0; offset /= 2)
                    for (int l = 0; l < offset; ++l) thread_sums[g + l] += thread_sums[g + l + offset];
                total += thread_sums[g];
            }
            const float inv = 1.0f / std::sqrt(total / static_cast<float>(axis) + eps);
            for (int i = 0; i < axis; ++i) other[i] = s[i] * inv;
            kernel_support::roundFloats(other.data(), axis, t);
            for (int i = 0; i < axis; ++i) other[i] *= weight[i];
            kernel_support::writeFloats(normed, base, axis, other.data());
        }
    });
}

template <class Key>
struct ConfigSlot {
    std::optional<Key> key;
    mx::KernelConfig config;
};

}  // namespace

// ---------------------------------------------------------------- activations

base::Result<mx::array> geluUncompiled(const mx::array& x) {
    const GeluConstants& k = geluConstants();
    return mx::capture([&] {
        mx::array t = mx::power(x, k.three);
        mx::array u = mx::multiply(k.coeff, t);
        mx::array v = mx::add(x, u);
        mx::array w = mx::tanh(mx::multiply(k.sqrt_2_over_pi, v));
        return mx::multiply(mx::multiply(x, mx::add(k.one, w)), k.half);
    });
}

base::Result<mx::array> gelu(const ActivationSet& acts, const mx::array& x) {
    if (acts.gelu) return mx::capture([&] { return (*acts.gelu)({x}).at(0); });
    return geluUncompiled(x);
}

base::Result<mx::array> silu(const mx::array& x) {
    return mx::capture([&] { return mx::multiply(x, mx::sigmoid(x)); });
}

base::Result<mx::array> reluSquared(const mx::array& x) {
    return mx::capture([&] { return mx::square(mx::maximum(x, mx::array(0.0f, mx::bfloat16))); });
}

base::Result<mx::array> computeGeglu(const ActivationSet& acts, const mx::array& gate, const mx::array& up) {
    if (acts.geglu) return mx::capture([&] { return (*acts.geglu)({gate, up}).at(0); });
    if (acts.kind == Activation::silu) {
        auto fused = fusedSwiGLU(gate, up);
        if (!fused) return std::unexpected(fused.error());
        if (*fused) return std::move(**fused);
    }
    base::Result<mx::array> a = acts.kind == Activation::gelu_tanh ? gelu(acts, gate)
                                : acts.kind == Activation::silu    ? silu(gate)
                                                                   : reluSquared(gate);
    if (!a) return a;
    return mx::capture([&] { return mx::multiply(*a, up); });
}

base::Result<mx::array> denseMLP(const ActivationSet& acts, const mx::array& x, const DenseMlp& mlp,
                                 const ProjectFn& project) {
    auto gate = project(x, mlp.gate);
    if (!gate) return gate;
    auto up = project(x, mlp.up);
    if (!up) return up;
    auto act = computeGeglu(acts, *gate, *up);
    if (!act) return act;
    return project(*act, mlp.down);
}

// ---------------------------------------------------------------- compiled closures

std::optional<mx::Closure> compileGelu() {
    try {
        mx::Closure body = [](const std::vector<mx::array>& in) {
            auto y = geluUncompiled(in.at(0));
            if (!y) throw std::runtime_error(y.error().detail);
            return std::vector<mx::array>{*y};
        };
        mx::Closure compiled = mx::compile(std::move(body), true);
        base::logging::info("GELU compiled (kernel fusion enabled)");
        return compiled;
    } catch (const std::exception&) {
        base::logging::warn("GELU compilation failed, using uncompiled path");
        return std::nullopt;
    }
}

std::optional<mx::Closure> compileGeglu() {
    try {
        mx::Closure body = [](const std::vector<mx::array>& in) {
            auto y = geluUncompiled(in.at(0));
            if (!y) throw std::runtime_error(y.error().detail);
            return std::vector<mx::array>{mx::multiply(*y, in.at(1))};
        };
        mx::Closure compiled = mx::compile(std::move(body), true);
        base::logging::info("GeGLU compiled (kernel fusion enabled)");
        return compiled;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<mx::Closure> compileSoftcap(const mx::array& softcap_scalar) {
    try {
        mx::Closure body = [cap = softcap_scalar](const std::vector<mx::array>& in) {
            if (!cap.valid()) throw std::invalid_argument("model has no soft-cap");
            return std::vector<mx::array>{mx::multiply(mx::tanh(mx::divide(in.at(0), cap)), cap)};
        };
        mx::Closure compiled = mx::compile(std::move(body), true);
        base::logging::info("Softcap compiled (kernel fusion enabled)");
        return compiled;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- fused SwiGLU

namespace {

// Every 16-bit pattern of dtype, in pattern order.
mx::array allPatterns(mx::Dtype dtype) {
    std::vector<float> values(65536);
    for (std::uint32_t p = 0; p < 65536; ++p) values[p] = toFloat(static_cast<std::uint16_t>(p), dtype);
    return mx::astype(mx::array(values, {65536}), dtype);
}

// T(g * sigmoid(g)) for every pattern g: the composed expression's gated
// value, so the kernel does one product per element.
base::Result<mx::array> swigluGatedTable(mx::Dtype dtype) {
    thread_local std::map<mx::Dtype, mx::array> tables;
    if (auto it = tables.find(dtype); it != tables.end()) return it->second;
    auto sig = swigluSigTable(dtype);
    if (!sig) return sig;
    auto table = mx::capture([&] {
        mx::array t = mx::multiply(allPatterns(dtype), *sig);
        t.eval();
        return t;
    });
    if (!table) return table;
    tables.emplace(dtype, *table);
    return *table;
}

}  // namespace

base::Result<mx::array> swigluSigTable(mx::Dtype dtype) {
    if (!isHalf(dtype)) return base::fail("UnsupportedSwigluDtype", std::string(mx::dtype_name(dtype)));
    thread_local std::map<mx::Dtype, mx::array> tables;
    if (auto it = tables.find(dtype); it != tables.end()) return it->second;
    auto table = mx::capture([&] {
        mx::array t = mx::sigmoid(allPatterns(dtype));
        t.eval();
        return t;
    });
    if (!table) return table;
    tables.emplace(dtype, *table);
    return *table;
}

SwigluLaunch swigluLaunchFor(std::int64_t n) {
    int tg = n + 31 >= 256 ? 256 : static_cast<int>((n + 31) / 32 * 32);
    return {tg, static_cast<int>(tg * ((n + tg - 1) / tg))};
}

base::Result<std::optional<mx::array>> fusedSwiGLU(const mx::array& gate, const mx::array& up) {
    using None = std::optional<mx::array>;
    if (!swigluFusedEnabled() || !gate.valid() || !up.valid()) return None{};
    if (gate.dtype() != up.dtype() || !isHalf(gate.dtype())) return None{};
    if (gate.ndim() < 1 || gate.ndim() > 5 || gate.shape() != up.shape()) return None{};
    const std::int64_t n = static_cast<std::int64_t>(gate.size());
    if (n < 1 || n > 2'147'483'647) return None{};

    thread_local std::optional<mx::CustomKernel> kernel_slot;
    // gate and up go in as they are, views too (the kernel reads rows at a
    // stride in place); the table and the count are contiguous leaves.
    auto kernel =
        kernelOnce(kernel_slot, "vantor_swiglu", {"gate", "up", "gated", "N_size"}, {"y"}, swigluKernel, false);
    if (!kernel) return std::unexpected(kernel.error());
    auto table = swigluGatedTable(gate.dtype());
    if (!table) return std::unexpected(table.error());

    thread_local ConfigSlot<std::pair<mx::Shape, mx::Dtype>> slot;
    const SwigluLaunch launch = swigluLaunchFor(n);
    std::pair<mx::Shape, mx::Dtype> key{gate.shape(), gate.dtype()};
    if (slot.key != key) {
        slot.config = mx::KernelConfig{};
        slot.config.add_output_arg(gate.shape(), gate.dtype());
        slot.config.set_grid(launch.grid, 1, 1);
        slot.config.set_thread_group(launch.tg, 1, 1);
        slot.config.add_template_arg("T", gate.dtype());
        slot.key = key;
    }
    thread_local ScalarIntCache counts;
    auto outs = mx::capture([&] {
        return (*kernel)->apply(
            {gate, up, *table, counts.get(static_cast<std::int32_t>(n))}, slot.config);
    });
    if (!outs) return std::unexpected(outs.error());
    if (outs->size() != 1) return base::fail("MetalKernelBadOutputCount", "vantor_swiglu");
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        base::logging::info("[mlp] fused SwiGLU kernel engaged: n={} tg={}", n, launch.tg);
    }
    return None{(*outs)[0]};
}

// ---------------------------------------------------------------- fused add + RMS norm

int addRmsNormThreadgroup(int axis) { return ((axis + 3) / 4 + 31) / 32 * 32; }

base::Result<const mx::CustomKernel*> getAddRmsNormKernel() {
    thread_local std::optional<mx::CustomKernel> slot;
    return kernelOnce(slot, "vantor_add_rmsnorm", {"a", "b", "w", "eps"}, {"sum", "out"}, addRmsNormKernel);
}

base::Result<std::optional<AddRmsNorm>> fusedAddRmsNormUngated(const mx::array& a, const mx::array& b,
                                                               const mx::array& w, float eps) {
    using None = std::optional<AddRmsNorm>;
    if (!a.valid() || !b.valid() || !w.valid()) return None{};
    const mx::Dtype t = a.dtype();
    if (b.dtype() != t || w.dtype() != t || !(isHalf(t) || t == mx::float32)) return None{};
    if (a.shape() != b.shape() || a.ndim() < 1 || a.ndim() > 4) return None{};
    const int axis = a.shape(-1);
    if (axis < 1 || axis > 4096 || w.ndim() != 1 || w.shape(0) != axis) return None{};
    if (a.size() / static_cast<std::size_t>(axis) < 1) return None{};
    const int rows = static_cast<int>(a.size() / static_cast<std::size_t>(axis));

    auto kernel = getAddRmsNormKernel();
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<std::pair<mx::Shape, mx::Dtype>> slot;
    const int tg = addRmsNormThreadgroup(axis);
    std::pair<mx::Shape, mx::Dtype> key{a.shape(), t};
    if (slot.key != key) {
        slot.config = mx::KernelConfig{};
        slot.config.add_output_arg(a.shape(), t);
        slot.config.add_output_arg(a.shape(), t);
        slot.config.set_grid(tg, rows, 1);
        slot.config.set_thread_group(tg, 1, 1);
        slot.config.add_template_arg("T", t);
        slot.config.add_template_arg("AXIS", axis);
        slot.key = key;
    }
    auto outs = mx::capture([&] { return (*kernel)->apply({a, b, w, mx::array(eps, mx::float32)}, slot.config); });
    if (!outs) return std::unexpected(outs.error());
    if (outs->size() != 2) return base::fail("MetalKernelBadOutputCount", "vantor_add_rmsnorm");
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        base::logging::info("[layer] fused residual+RMSNorm kernel engaged: axis={} tg={}", axis, tg);
    }
    return None{AddRmsNorm{(*outs)[0], (*outs)[1]}};
}

// ---------------------------------------------------------------- utilities

base::Result<mx::array> materializedOwnedCopy(const mx::array& x) {
    return mx::capture([&] { return mx::add(x, mx::zeros({}, x.dtype())); });
}

base::Result<mx::array> buildFusedQkv(const mx::array& a, const mx::array& b, const mx::array& c) {
    return mx::capture([&] {
        mx::array fused = mx::contiguous(mx::concatenate({a, b, c}, 0));
        fused.eval();
        return fused;
    });
}

base::Result<mx::array> constTableAs(const mx::array& table, mx::Dtype dtype, ConstTableCache& cache) {
    if (table.dtype() == dtype) return table;
    if (cache.table.valid() && cache.dtype == dtype) return cache.table;
    cache.table = mx::array();
    auto cast = mx::capture([&] {
        mx::array c = mx::astype(table, dtype);
        c.eval();
        return c;
    });
    if (!cast) return cast;
    cache.table = *cast;
    cache.dtype = dtype;
    return *cast;
}

}  // namespace transformer
