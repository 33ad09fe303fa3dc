#include "transformer/lm_head_prune.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/dtype.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/lm_head_prune_coarse.h"

namespace transformer {
namespace {

constexpr const char* kCoarse = "vantor_lmhead_mxfp8_coarse";
constexpr const char* kSelect = "vantor_lmhead_select";
constexpr const char* kExact = "vantor_lmhead_exact_block";
constexpr const char* kCopy = "vantor_lmhead_coarse_copy";
constexpr int kGroup = 32;     // elements per scale of the coarse copy
constexpr int kExactRows = 4;  // rows per block of the exact pass

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// ---------------------------------------------------------------- coarse copy

// Input head (bf16 [V, H]); outputs codes (uint8 [V, H]), scales (bf16
// [V, H / 32]) and finite (uint8 [V]: the row's weights are all finite).
void copyKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const std::int64_t V = in[0].shape(0), H = in[0].shape(1);
    const std::uint16_t* w = in[0].data<std::uint16_t>();
    std::uint8_t* codes = out[0].data<std::uint8_t>();
    std::uint16_t* scales = out[1].data<std::uint16_t>();
    std::uint8_t* finite = out[2].data<std::uint8_t>();
    mx::parallel_for(V, 64, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r)
            finite[r] = quantizeCoarseRow(w + r * H, H, codes + r * H, scales + r * (H / kGroup)) ? 1 : 0;
    });
}

// ---------------------------------------------------------------- coarse pass

// Inputs x (bf16 [H]), codes, scales; outputs coarse, delta, coarse_bf.
void coarseKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const std::int64_t H = intArg(c, "HID"), V = out[0].shape(0);
    const CoarseHidden x = prepareCoarseHidden(in[0].data<std::uint16_t>(), H);
    const CoarseOut o{out[0].data<float>(), out[1].data<float>(), out[2].data<std::uint16_t>()};
    const std::uint8_t* codes = in[1].data<std::uint8_t>();
    const std::uint16_t* scales = in[2].data<std::uint16_t>();
    // Rows are claimed a block at a time by whichever thread is free: a
    // thread that the machine's load slows down does less of the pass
    // instead of holding up its end.
    constexpr std::int64_t kClaim = 64;
    std::atomic<std::int64_t> next{0};
    mx::parallel_for((V + kClaim - 1) / kClaim, 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t r0; (r0 = next.fetch_add(kClaim)) < V;)
            coarseRows(codes, scales, x, r0, std::min(V, r0 + kClaim), o);
    });
}

// ---------------------------------------------------------------- selection

// is_cand[r] = coarse[r] + delta[r] >= thr.
void selectKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const float* coarse = in[0].data<float>();
    const float* delta = in[1].data<float>();
    const float thr = in[2].data<float>()[0];
    std::uint8_t* is_cand = out[0].data<std::uint8_t>();
    const std::int64_t V = out[0].shape(0);
    mx::parallel_for(V, 8192, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) is_cand[r] = coarse[r] + delta[r] >= thr ? 1 : 0;
    });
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
    if (name == kCopy) return copyKernel;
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
    std::optional<mx::CustomKernel> coarse, select, exact, copy;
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
    using None = std::optional<LmHeadPruneCopy>;
    if (head.dtype() != mx::bfloat16 || head.ndim() != 2 || head.shape(1) % kGroup != 0) return None{};
    auto kernel = getLmHeadKernel(kernels().copy, kCopy, {"head"}, {"codes", "scales", "finite"});
    if (!kernel) return std::unexpected(kernel.error());
    const int V = head.shape(0), H = head.shape(1);
    mx::KernelConfig config;
    config.add_output_arg({V, H}, mx::uint8);
    config.add_output_arg({V, H / kGroup}, mx::bfloat16);
    config.add_output_arg({V}, mx::uint8);
    auto copy = lmHeadApply(**kernel, config, {head}, 3);
    if (!copy) return std::unexpected(copy.error());
    return mx::capture([&] {
        mx::eval({(*copy)[0], (*copy)[1], (*copy)[2]});
        if (mx::min((*copy)[2]).item<int>() == 0) return None{};
        return None(LmHeadPruneCopy{(*copy)[0], (*copy)[1], static_cast<std::uint32_t>(V), static_cast<std::uint32_t>(H)});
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

bool lmHeadPruneMayEngage(const Transformer& model) {
    return base::switches().lmhead_prune && inGeometry(model) && !(model.lm_head_prune_checked && !model.lm_head_prune);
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
