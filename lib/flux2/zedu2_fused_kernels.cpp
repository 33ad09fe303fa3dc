/*
 * Rotates adjacent pairs of x by table angles in a CPU function that stands behind a custom kernel
 * object. applyRotaryEmb checks the switch, types and shapes, then passes the arrays and five
 * integer sizes to the kernel with the grid from ropeLaunch. ropeKernel unpacks them, takes raw
 * buffers and shares the grid's rows among workers, each running rotateRows. The input order, the
 * grid and the heads per thread are agreed between these functions and must change together.
 */
#include "flux2/zedu2_fused_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/switches.h"
#include "mx/dtype.h"

namespace zedu2_fused_kernels {
namespace {

constexpr const char* kName = "zedu2_apply_rope_bhsd";
constexpr int kHeadsPerThread = 4;

std::atomic<bool>& disabledFlag() {
    // The configured switch is read at the first use of the flag; later calls see only what
    // setDisabled stored.
    static std::atomic<bool> flag(base::switches().pictrel_disable_fused_kernels);
    return flag;
}

template <class T>
float load(const T* p, std::int64_t i) {
    return static_cast<float>(p[i]);
}

template <class T>
void store(T* p, std::int64_t i, float v) {
    p[i] = static_cast<T>(v);
}

// The grid's threads (p, q, z) for every z·S + q of [begin, end).
template <class T>
void rotateRows(const void* x, const float* cos, const float* sin, void* out, std::int64_t begin, std::int64_t end,
                const int dims[5]) {
    const std::int64_t B = dims[0], H = dims[1], S = dims[2], D = dims[3], stride = dims[4];
    // Rounds up so that a partly filled last group still gets a thread: 6 heads make 2 groups.
    const std::int64_t half = D / 2, groups = (H + kHeadsPerThread - 1) / kHeadsPerThread;
    const T* in = static_cast<const T*>(x);
    T* o = static_cast<T*>(out);
    for (std::int64_t row = begin; row < end; ++row) {
        // Undoes row = z·S + q and z = b·groups + g. With H = 6, S = 10 and 2 groups, row 37 gives
        // z = 3, q = 7, b = 1, g = 1, which is heads 4 and 5 of the second batch item.
        const std::int64_t z = row / S, q = row % S, b = z / groups, g = z - b * groups;
        // The grid from ropeLaunch has B·groups layers and stays below this bound; a larger grid
        // would otherwise index past the batch.
        if (b >= B) continue;
        // Start of the table row. A stride of 0 makes all batch items read one [S, D] table, and a
        // stride of S steps to item b's own table.
        const std::int64_t r = (q + b * stride) * D;
        for (std::int64_t p = 0; p < half; ++p) {
            // Both columns of a pair hold the same frequency, so reading the first is enough.
            const float c = cos[r + 2 * p], s = sin[r + 2 * p];
            for (std::int64_t i = 0; i < kHeadsPerThread; ++i) {
                const std::int64_t h = g * kHeadsPerThread + i;
                // The last group may be short: with H = 6, group 1 stops before heads 6 and 7.
                if (h >= H) break;
                // Row-major offset into [B, H, S, D]: for H = 6, S = 10, D = 8, b = 1, h = 4, q =
                // 7, p = 2 it is 480 + 320 + 56 + 4 = 860.
                const std::int64_t e = b * H * S * D + h * S * D + q * D + 2 * p;
                // Both values are loaded before either store, so the result stays right even if
                // input and output share memory.
                const float x0 = load(in, e), x1 = load(in, e + 1);
                store(o, e, x0 * c - x1 * s);
                store(o, e + 1, x1 * c + x0 * s);
            }
        }
    }
}

void ropeKernel(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs, const mx::KernelConfig& config) {
    int dims[5];
    // Inputs 3 to 7 are batch, heads, sequence length, head dimension and table stride, the order
    // in which rotateRows reads dims.
    for (int i = 0; i < 5; ++i) dims[i] = inputs[3 + i].item<int>();
    // Buffers are taken here: the worker threads must not touch the arrays.
    const float* cos = inputs[1].data<float>();
    const float* sin = inputs[2].data<float>();
    const mx::Dtype type = std::get<mx::Dtype>(config.template_arg("T"));
    // The two 16-bit types are fetched as raw 16-bit storage; rotateRows casts the untyped pointer
    // back to the real element type.
    const void* x = type == mx::float32 ? static_cast<const void*>(inputs[0].data<float>())
                                        : static_cast<const void*>(inputs[0].data<std::uint16_t>());
    void* out = type == mx::float32 ? static_cast<void*>(outputs[0].data<float>())
                                    : static_cast<void*>(outputs[0].data<std::uint16_t>());
    const std::int64_t rows = static_cast<std::int64_t>(config.grid[2]) * config.grid[1];
    // Each row writes its own sequence position and head group, so workers share no output element
    // and need no lock.
    mx::parallel_for(rows, 16, [&](std::int64_t begin, std::int64_t end) {
        if (type == mx::float32) rotateRows<float>(x, cos, sin, out, begin, end, dims);
        if (type == mx::float16) rotateRows<mx::float16_t>(x, cos, sin, out, begin, end, dims);
        if (type == mx::bfloat16) rotateRows<mx::bfloat16_t>(x, cos, sin, out, begin, end, dims);
    });
}

// The kernel object, made once; none when creation failed.
const std::optional<mx::CustomKernel>& kernel() {
    // The function is registered under the name before the kernel object is created from it. A
    // failed creation is remembered too: it is not tried again, and applyRotaryEmb keeps returning
    // none.
    static const std::optional<mx::CustomKernel> made = [] {
        mx::register_kernel(kName, ropeKernel);
        auto created = mx::CustomKernel::create(
            kName, {"x", "cos", "sin", "batch", "heads", "seq", "head_dim", "rotary_batch_stride"}, {"out"});
        return created ? std::optional<mx::CustomKernel>(std::move(*created)) : std::nullopt;
    }();
    return made;
}

bool halfOrSingle(mx::Dtype t) { return t == mx::bfloat16 || t == mx::float16 || t == mx::float32; }

bool fits32(std::int64_t v) { return v <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

bool disabled() { return disabledFlag().load(); }

void setDisabled(bool value) { disabledFlag().store(value); }

bool isRopeKernelAvailable(mx::Dtype xDtype, int xNdim, int cosNdim, int sinNdim) {
    const bool tables = cosNdim == sinNdim && (cosNdim == 2 || cosNdim == 3);
    return kernel().has_value() && halfOrSingle(xDtype) && xNdim == 4 && tables;
}

mx::KernelConfig ropeLaunch(const mx::array& x) {
    const int H = x.shape(1), S = x.shape(2), D = x.shape(3);
    const int groups = (H + kHeadsPerThread - 1) / kHeadsPerThread;
    mx::KernelConfig config;
    config.add_output_arg(x.shape(), x.dtype());
    config.set_grid(D / 2, S, x.shape(0) * groups);
    config.set_thread_group(D < 4 ? 1 : std::min(D / 2, 32), std::min(std::max(S, 1), 4), 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("N", kHeadsPerThread);
    return config;
}

std::optional<mx::array> applyRotaryEmb(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    // Every refusal returns none before any work is launched, so the caller can still take its
    // other path.
    if (disabled() || !kernel()) return std::nullopt;
    if (!halfOrSingle(x.dtype()) || cos.dtype() != mx::float32 || sin.dtype() != mx::float32) return std::nullopt;
    if (x.ndim() != 4) return std::nullopt;
    const int B = x.shape(0), H = x.shape(1), S = x.shape(2), D = x.shape(3);
    if (cos.ndim() != sin.ndim() || (cos.ndim() != 2 && cos.ndim() != 3)) return std::nullopt;
    const mx::Shape table = cos.ndim() == 2 ? mx::Shape{S, D} : mx::Shape{B, S, D};
    if (cos.shape() != table || sin.shape() != table) return std::nullopt;
    if (D % 2 != 0) return std::nullopt;
    // Widened to 64 bits because ropeLaunch forms the same product in int. A batch of 65536 with
    // 32768 groups gives 2^31, one past the limit, and is refused here.
    const std::int64_t groups = (static_cast<std::int64_t>(H) + kHeadsPerThread - 1) / kHeadsPerThread;
    if (!fits32(static_cast<std::int64_t>(B) * groups)) return std::nullopt;
    const int stride = cos.ndim() == 2 ? 0 : S;
    auto scalar = [](int v) { return mx::array(v, mx::int32); };
    // The order must match the names given at creation and the indices that ropeKernel reads.
    return kernel()->apply({x, cos, sin, scalar(B), scalar(H), scalar(S), scalar(D), scalar(stride)}, ropeLaunch(x))[0];
}

}  // namespace zedu2_fused_kernels
