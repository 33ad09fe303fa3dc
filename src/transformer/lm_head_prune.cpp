#include "transformer/lm_head_prune.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/dtype.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace transformer {
namespace {

constexpr const char* kCoarse = "vantor_lmhead_mxfp8_coarse";
constexpr const char* kSelect = "vantor_lmhead_select";
constexpr const char* kExact = "vantor_lmhead_exact_block";
constexpr int kGroup = 32;       // elements per e8m0 scale
constexpr int kLanes = 32;       // a row's groups are split into 32 runs of consecutive groups
constexpr int kExactRows = 4;    // rows per block of the exact pass
constexpr float kGamma = 0x1p-15f;

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// ---------------------------------------------------------------- coarse pass

struct CoarseRows {
    const std::uint8_t* codes;   // V rows of H e4m3 codes
    const std::uint8_t* scales;  // V rows of H / 32 e8m0 scales
    const float* a;              // the activations, widened
    const float* abs_a;
    std::int64_t H;
    float* coarse;
    float* delta;
    std::uint16_t* coarse_bf;
};

// Rows [r0, r1) of the coarse pass. For every element with code c and
// activation a: v = e4m3(c) and hs = half the spacing of the e4m3 grid at
// |v|; c_r = Σ a·v·sd, d_r = Σ |a|·hs·sd and m_r = Σ |a|·|v|·sd with sd the
// group's scale. Each run of consecutive groups sums per element slot, the
// slots and runs are then added as trees, so every sum passes through a few
// dozen roundings at most and delta = d·(1 + γ) + 2γ·m bounds
// |exact dot product − c| (γ = 2^-15). Written so that the compiler
// vectorises the 32-element loops; cloned per instruction set.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
void coarseRows(const CoarseRows& p, std::int64_t r0, std::int64_t r1) {
    const std::int64_t groups = p.H / kGroup, per_run = groups / kLanes;
    for (std::int64_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = p.codes + r * p.H;
        const std::uint8_t* row_scales = p.scales + r * groups;
        float run_c[kLanes], run_d[kLanes], run_m[kLanes];
        for (int run = 0; run < kLanes; ++run) {
            float sc[kGroup] = {}, sd_[kGroup] = {}, sm[kGroup] = {};
            for (std::int64_t g = run * per_run; g < (run + 1) * per_run; ++g) {
                const std::uint32_t byte = row_scales[g];
                const float scale = byte == 0 ? std::bit_cast<float>(0x00400000u) : std::bit_cast<float>(byte << 23);
                const std::uint8_t* code = row + g * kGroup;
                const float* a = p.a + g * kGroup;
                const float* abs_a = p.abs_a + g * kGroup;
                for (int j = 0; j < kGroup; ++j) {
                    const std::uint32_t m = code[j] & 127u, e = m >> 3, f = m & 7u;
                    // e4m3: 2^(e-7)·(1 + f/8), or f·2^-9 below the normal range.
                    const std::uint32_t normal = ((e + 120u) << 23) | (f << 20);
                    const std::uint32_t subnormal =
                        std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(f)) * 0x1p-9f);
                    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(e != 0);
                    const std::uint32_t mag_bits = (normal & keep) | (subnormal & ~keep);
                    const float mag = std::bit_cast<float>(mag_bits);
                    const float v = std::bit_cast<float>(mag_bits | ((code[j] & 128u) << 24));
                    const std::uint32_t e1 = e > 1u ? e : 1u;
                    const float hs = m == 126u ? 186.0f : std::bit_cast<float>((e1 + 116u) << 23);
                    const float as = a[j] * scale, aas = abs_a[j] * scale;
                    sc[j] += as * v;
                    sd_[j] += aas * hs;
                    sm[j] += aas * mag;
                }
            }
            for (int w = kGroup / 2; w > 0; w /= 2)
                for (int j = 0; j < w; ++j) sc[j] += sc[j + w], sd_[j] += sd_[j + w], sm[j] += sm[j + w];
            run_c[run] = sc[0], run_d[run] = sd_[0], run_m[run] = sm[0];
        }
        for (int w = kLanes / 2; w > 0; w /= 2)
            for (int j = 0; j < w; ++j) run_c[j] += run_c[j + w], run_d[j] += run_d[j + w], run_m[j] += run_m[j + w];
        p.coarse[r] = run_c[0];
        p.delta[r] = run_d[0] * (1.0f + kGamma) + 2.0f * kGamma * run_m[0];
        p.coarse_bf[r] = mx::float_to_bf16_bits(run_c[0]);
    }
}

// Inputs x (bf16 [H]), codes, scales; outputs coarse, delta, coarse_bf.
void coarseKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const std::int64_t H = intArg(c, "HID"), V = out[0].shape(0);
    std::vector<float> a(static_cast<std::size_t>(H)), abs_a(static_cast<std::size_t>(H));
    const std::uint16_t* x = in[0].data<std::uint16_t>();
    for (std::int64_t i = 0; i < H; ++i) abs_a[i] = std::fabs(a[i] = mx::bf16_bits_to_float(x[i]));
    const CoarseRows rows{reinterpret_cast<const std::uint8_t*>(in[1].data<std::uint32_t>()), in[2].data<std::uint8_t>(),
                          a.data(),
                          abs_a.data(),
                          H,
                          out[0].data<float>(),
                          out[1].data<float>(),
                          out[2].data<std::uint16_t>()};
    mx::parallel_for(V, 64, [&](std::int64_t r0, std::int64_t r1) { coarseRows(rows, r0, r1); });
}

// ---------------------------------------------------------------- selection

// is_cand[r] = coarse[r] + delta[r] >= thr.
void selectKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const float* coarse = in[0].data<float>();
    const float* delta = in[1].data<float>();
    const float thr = in[2].data<float>()[0];
    std::uint8_t* is_cand = out[0].data<std::uint8_t>();
    const std::int64_t V = out[0].shape(0);
    for (std::int64_t r = 0; r < V; ++r) is_cand[r] = coarse[r] + delta[r] >= thr ? 1 : 0;
}

// ---------------------------------------------------------------- exact pass

// Inputs coarse_bf, lm_head [V, H], x [H], is_cand; output assembled. A
// block of four rows with a candidate is multiplied by the dense head
// product's own kernel; candidates take its result rounded to bf16, the
// other rows their coarse value.
void exactKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const std::int64_t V = intArg(c, "V"), H = intArg(c, "HID");
    const std::uint16_t* coarse_bf = in[0].data<std::uint16_t>();
    const mx::HalfRows head(in[1]);
    std::vector<float> x(static_cast<std::size_t>(H));
    const std::uint16_t* xb = in[2].data<std::uint16_t>();
    for (std::int64_t i = 0; i < H; ++i) x[i] = mx::bf16_bits_to_float(xb[i]);
    const std::uint8_t* is_cand = in[3].data<std::uint8_t>();
    std::uint16_t* assembled = out[0].data<std::uint16_t>();
    mx::parallel_for(V / kExactRows, 256, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t r = b * kExactRows;
            std::memcpy(assembled + r, coarse_bf + r, kExactRows * sizeof(std::uint16_t));
            if (!(is_cand[r] | is_cand[r + 1] | is_cand[r + 2] | is_cand[r + 3])) continue;
            float y[kExactRows];
            head.product(x.data(), 1, r, kExactRows, y, 1);
            for (int i = 0; i < kExactRows; ++i)
                if (is_cand[r + i]) assembled[r + i] = mx::float_to_bf16_bits(y[i]);
        }
    });
}

mx::KernelFunction functionFor(const std::string& name) {
    if (name == kCoarse) return coarseKernel;
    if (name == kSelect) return selectKernel;
    if (name == kExact) return exactKernel;
    return {};
}

// The launch configurations, made once per head geometry.
struct Configs {
    std::int64_t V = -1, H = -1;
    mx::KernelConfig coarse, select, exact;
};
const Configs& configsFor(std::int64_t V, std::int64_t H) {
    static Configs configs;
    if (configs.V == V && configs.H == H) return configs;
    configs = {};
    configs.V = V, configs.H = H;
    const int v = static_cast<int>(V), h = static_cast<int>(H);
    configs.coarse.add_output_arg({v}, mx::float32);
    configs.coarse.add_output_arg({v}, mx::float32);
    configs.coarse.add_output_arg({v}, mx::bfloat16);
    configs.coarse.add_template_arg("HID", h);
    configs.coarse.set_grid(v * 32, 1, 1);
    configs.coarse.set_thread_group(256, 1, 1);
    configs.select.add_output_arg({v}, mx::uint8);
    configs.select.set_grid(v, 1, 1);
    configs.select.set_thread_group(256, 1, 1);
    configs.exact.add_output_arg({v}, mx::bfloat16);
    configs.exact.add_template_arg("T", mx::bfloat16);
    configs.exact.add_template_arg("V", v);
    configs.exact.add_template_arg("HID", h);
    configs.exact.set_grid(v * 8, 1, 1);
    configs.exact.set_thread_group(256, 1, 1);
    return configs;
}

struct Kernels {
    std::optional<mx::CustomKernel> coarse, select, exact;
};
Kernels& kernels() {
    static Kernels k;
    return k;
}

std::string shapeText(const mx::array& a) {
    std::string s = "{ ";
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + " }";
}

bool inGeometry(const Transformer& m) {
    const mx::array& w = m.lm_head;
    return w.valid() && !m.lm_head_scales.valid() && w.dtype() == mx::bfloat16 && w.ndim() == 2 && w.shape(0) > 0 &&
           w.shape(0) % 32 == 0 && w.shape(1) > 0 && w.shape(1) % 1024 == 0;
}

}  // namespace

base::Result<const mx::CustomKernel*> getLmHeadKernel(std::optional<mx::CustomKernel>& slot, const std::string& name,
                                                      std::vector<std::string> inputs, std::vector<std::string> outputs) {
    if (slot) return &*slot;
    if (!mx::has_kernel(name))
        if (mx::KernelFunction fn = functionFor(name)) mx::register_kernel(name, std::move(fn));
    auto k = mx::CustomKernel::create(name, std::move(inputs), std::move(outputs));
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    slot = std::move(*k);
    return &*slot;
}

base::Result<std::vector<mx::array>> lmHeadApply(const mx::CustomKernel& kernel, const mx::KernelConfig& config,
                                                 const std::vector<mx::array>& inputs, std::size_t expected) {
    auto outputs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outputs) return outputs;
    if (outputs->size() != expected)
        return base::fail("MetalKernelBadOutputCount", kernel.name() + " gave " + std::to_string(outputs->size()));
    return outputs;
}

base::Result<std::optional<LmHeadPruneCopy>> buildLmHeadPruneCopy(const mx::array& head) {
    return mx::capture([&] {
        const std::vector<mx::array> q = mx::quantize(head, kGroup, 8, "mxfp8");
        if (q.size() != 2) return std::optional<LmHeadPruneCopy>{};
        mx::eval({q[0], q[1]});
        return std::optional<LmHeadPruneCopy>(
            LmHeadPruneCopy{q[0], q[1], static_cast<std::uint32_t>(head.shape(0)), static_cast<std::uint32_t>(head.shape(1))});
    });
}

base::Result<LmHeadPrunePasses> lmHeadPrunePasses(const LmHeadPruneCopy& copy, const mx::array& head,
                                                  const mx::array& h) {
    const Configs& configs = configsFor(copy.rows, copy.cols);
    Kernels& k = kernels();
    auto coarse_kernel = getLmHeadKernel(k.coarse, kCoarse, {"x", "codes", "scales"}, {"coarse", "delta", "coarse_bf"});
    if (!coarse_kernel) return std::unexpected(coarse_kernel.error());
    auto select_kernel = getLmHeadKernel(k.select, kSelect, {"coarse", "delta", "thr"}, {"is_cand"});
    if (!select_kernel) return std::unexpected(select_kernel.error());
    auto exact_kernel = getLmHeadKernel(k.exact, kExact, {"coarse_bf", "lm_head", "x", "is_cand"}, {"assembled"});
    if (!exact_kernel) return std::unexpected(exact_kernel.error());

    auto x = mx::capture([&] { return mx::reshape(h, {static_cast<int>(copy.cols)}); });
    if (!x) return std::unexpected(x.error());
    auto coarse = lmHeadApply(**coarse_kernel, configs.coarse, {*x, copy.codes, copy.scales}, 3);
    if (!coarse) return std::unexpected(coarse.error());
    const mx::array& c = (*coarse)[0];
    const mx::array& delta = (*coarse)[1];
    // The best certified lower bound, less 1/64 of its magnitude.
    auto thr = mx::capture([&] {
        const mx::array best = mx::max(mx::subtract(c, delta));
        return mx::reshape(mx::subtract(best, mx::multiply(mx::abs(best), mx::array(0.015625f, mx::float32))), {1});
    });
    if (!thr) return std::unexpected(thr.error());
    auto selected = lmHeadApply(**select_kernel, configs.select, {c, delta, *thr}, 1);
    if (!selected) return std::unexpected(selected.error());
    const mx::array& is_cand = (*selected)[0];
    if (base::switches().lmhead_prune_trace) {
        auto count = mx::capture([&] { return mx::sum(mx::astype(is_cand, mx::int32)).item<std::int32_t>(); });
        if (!count) return std::unexpected(count.error());
        base::logging::info("[lm_head] prune trace: candidates={}/{}", *count, copy.rows);
    }
    auto exact = lmHeadApply(**exact_kernel, configs.exact, {(*coarse)[2], head, *x, is_cand}, 1);
    if (!exact) return std::unexpected(exact.error());
    auto logits = mx::capture([&] { return mx::reshape((*exact)[0], {1, 1, static_cast<int>(copy.rows)}); });
    if (!logits) return std::unexpected(logits.error());
    return LmHeadPrunePasses{c, delta, is_cand, *logits};
}

base::Result<mx::array> lmHeadPruneProject(const LmHeadPruneCopy& copy, const mx::array& head, const mx::array& h) {
    auto passes = lmHeadPrunePasses(copy, head, h);
    if (!passes) return std::unexpected(passes.error());
    return passes->logits;
}

base::Result<std::optional<mx::array>> lmHeadPruneFor(Transformer& model, const mx::array& h) {
    using None = std::optional<mx::array>;
    if (!base::switches().lmhead_prune) return None{};
    if (h.dtype() != mx::bfloat16 || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1) return None{};
    if (!model.lm_head_prune_checked) {
        model.lm_head_prune_checked = true;
        if (inGeometry(model)) {
            auto copy = buildLmHeadPruneCopy(model.lm_head);
            if (copy && *copy) model.lm_head_prune = std::move(**copy);
        }
        if (!model.lm_head_prune)
            base::logging::info(
                "[lm_head] certified prune declined: dense head {} outside the kernel geometry (bf16 [V%32==0, "
                "K%1024==0])",
                shapeText(model.lm_head));
    }
    if (!model.lm_head_prune || static_cast<std::uint32_t>(h.shape(2)) != model.lm_head_prune->cols) return None{};
    const LmHeadPruneCopy& copy = *model.lm_head_prune;
    auto logits = lmHeadPruneProject(copy, model.lm_head, h);
    if (!logits) return std::unexpected(logits.error());
    static bool engaged = false;
    if (!std::exchange(engaged, true)) {
        const std::uint64_t mb = std::uint64_t{copy.rows} * copy.cols * 9 / 8'388'608;
        base::logging::info(
            "[lm_head] certified prune engaged: vocab={} hidden={} (mxfp8 coarse copy ~{} MB; VANTOR_LMHEAD_PRUNE=0 "
            "restores dense)",
            copy.rows, copy.cols, mb);
    }
    return None{*logits};
}

}  // namespace transformer
