#include "kv/quant_decode_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/switches.h"
#include "base/logger.h"
#include "kv/kv_quant.h"
#include "mx/dtype.h"
#include "mx/ops.h"

namespace kv {
namespace {

constexpr int kThreads = 128;             // threads of one task on a GPU; kept as the stride of the layout
constexpr int kScratchBytes = 9232;       // bound of the query and logit scratch per task
constexpr float kMaskedFloor = -1e30f;    // block maximum floor: a fully masked block gives weights 0
constexpr std::uint32_t kMaxFusedTq = 32;

// Strided element access to one kernel input (dimension 0 is always 0).
struct Input {
    const void* p = nullptr;
    mx::Dtype t = mx::float32;
    std::int64_t s1 = 0, s2 = 0, s3 = 0;

    explicit Input(const mx::array& a) : t(a.dtype()) {
        const auto& st = a.strides();
        const std::size_t n = st.size();
        s3 = n >= 1 ? st[n - 1] : 0;
        s2 = n >= 2 ? st[n - 2] : 0;
        s1 = n >= 3 ? st[n - 3] : 0;
        if (a.itemsize() == 4) p = a.data<std::uint32_t>();
        else p = a.data<std::uint16_t>();
    }
    std::int64_t at(std::int64_t i1, std::int64_t i2, std::int64_t i3) const { return i1 * s1 + i2 * s2 + i3 * s3; }
    float f(std::int64_t i) const {
        switch (t) {
            case mx::float32: return static_cast<const float*>(p)[i];
            case mx::bfloat16: return mx::bf16_bits_to_float(static_cast<const std::uint16_t*>(p)[i]);
            default: return mx::f16_bits_to_float(static_cast<const std::uint16_t*>(p)[i]);
        }
    }
    std::uint32_t word(std::int64_t i) const { return static_cast<const std::uint32_t*>(p)[i]; }
};

struct Geometry {
    int gs, dk, dv, gqa, block, hkv, nblk, tk;
    bool has_mask;
};

// The kernel's inputs and outputs, resolved on the evaluating thread.
struct Operands {
    Input q, kq, ksc, kbi, vq, vsc, vbi, msk;
    float* m_out;
    float* l_out;
    float* o_out;
};

// Loops in runs of a fixed length, which the compiler vectorises (head sizes
// are multiples of 32).
constexpr int kRun = 16;

float dot(const float* a, const float* b, int n) {
    float acc[kRun] = {};
    for (int i = 0; i < n; i += kRun)
        for (int j = 0; j < kRun; ++j) acc[j] += a[i + j] * b[i + j];
    float sum = 0.0f;
    for (float v : acc) sum += v;
    return sum;
}

void addScaled(float* out, const float* x, float w, int n) {
    for (int i = 0; i < n; i += kRun)
        for (int j = 0; j < kRun; ++j) out[i + j] += w * x[i + j];
}

// Row r of a packed [1, H, Tk, D / VPW] array of head h, dequantized.
template <int BITS>
void dequantRow(const Input& packed, const Input& scales, const Input& biases, int h, int r, int d, int gs,
                float* out) {
    constexpr int vpw = 32 / BITS;
    constexpr std::uint32_t mask = (1u << BITS) - 1u;
    const std::int64_t row = packed.at(h, r, 0);
    for (int g = 0; g < d / gs; ++g) {
        const float s = scales.f(scales.at(h, r, g)), b = biases.f(biases.at(h, r, g));
        for (int wi = g * gs / vpw; wi < (g + 1) * gs / vpw; ++wi) {
            const std::uint32_t w = packed.word(row + wi * packed.s3);
            for (int u = 0; u < vpw; ++u) out[wi * vpw + u] = static_cast<float>((w >> (u * BITS)) & mask) * s + b;
        }
    }
}

// One task: key head hkv, key rows [t0, t0 + rows) of block blk.
template <int BITS>
void decodeBlock(const Operands& ops, const Geometry& g, float scale, int hkv, int blk) {
    const Input &q = ops.q, &kq = ops.kq, &ksc = ops.ksc, &kbi = ops.kbi, &msk = ops.msk;
    const Input &vq = ops.vq, &vsc = ops.vsc, &vbi = ops.vbi;
    const int t0 = blk * g.block, rows = std::min(g.block, g.tk - t0);
    std::vector<float> q_tg(static_cast<std::size_t>(g.gqa) * g.dk), p_tg(static_cast<std::size_t>(g.gqa) * g.block);
    std::vector<float> row(std::max(g.dk, g.dv)), o(static_cast<std::size_t>(g.gqa) * g.dv, 0.0f);
    for (int gi = 0; gi < g.gqa; ++gi)
        for (int e = 0; e < g.dk; ++e) q_tg[gi * g.dk + e] = q.f(q.at(hkv * g.gqa + gi, 0, e)) * scale;
    // Logits: each key row dequantized once for every query head of the group.
    for (int t = 0; t < rows; ++t) {
        dequantRow<BITS>(kq, ksc, kbi, hkv, t0 + t, g.dk, g.gs, row.data());
        const float m = g.has_mask ? msk.f((t0 + t) * msk.s3) : 0.0f;
        for (int gi = 0; gi < g.gqa; ++gi) p_tg[gi * g.block + t] = dot(row.data(), q_tg.data() + gi * g.dk, g.dk) + m;
    }
    float *m_out = ops.m_out, *l_out = ops.l_out, *o_out = ops.o_out;
    for (int gi = 0; gi < g.gqa; ++gi) {
        float* p = p_tg.data() + gi * g.block;
        float mx_val = -std::numeric_limits<float>::infinity();
        for (int t = 0; t < rows; ++t) mx_val = std::max(mx_val, p[t]);
        mx_val = std::max(mx_val, kMaskedFloor);
        float sum = 0.0f;
        for (int t = 0; t < rows; ++t) {
            p[t] = std::exp(p[t] - mx_val);
            sum += p[t];
        }
        const int hq = hkv * g.gqa + gi;
        m_out[hq * g.nblk + blk] = mx_val;
        l_out[hq * g.nblk + blk] = sum;
    }
    // Unnormalized outputs: each value row dequantized once for the group.
    for (int t = 0; t < rows; ++t) {
        dequantRow<BITS>(vq, vsc, vbi, hkv, t0 + t, g.dv, g.gs, row.data());
        for (int gi = 0; gi < g.gqa; ++gi) addScaled(o.data() + gi * g.dv, row.data(), p_tg[gi * g.block + t], g.dv);
    }
    for (int gi = 0; gi < g.gqa; ++gi) {
        const int hq = hkv * g.gqa + gi;
        std::copy_n(o.data() + gi * g.dv, g.dv, o_out + (static_cast<std::int64_t>(hq) * g.nblk + blk) * g.dv);
    }
}

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// The CPU body of "qkv_attn_dec": the grid's (key head, block) pairs as
// tasks on the worker pool.
void qkvAttnDecBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    Geometry g{};
    g.gs = intArg(c, "GS");
    g.dk = intArg(c, "DK");
    g.dv = intArg(c, "DV");
    g.gqa = intArg(c, "GQA");
    g.block = intArg(c, "BLOCK");
    g.has_mask = intArg(c, "HAS_MASK") != 0;
    g.hkv = c.grid[1];
    g.nblk = c.grid[2];
    g.tk = in[8].data<std::int32_t>()[0];
    const float scale = in[7].data<float>()[0];
    const int bits = intArg(c, "BITS");
    // Pointers are taken here: data() may not be called from the workers.
    const Operands ops{Input(in[0]), Input(in[1]), Input(in[2]), Input(in[3]),     Input(in[4]),
                       Input(in[5]), Input(in[6]), Input(in[9]), out[0].data<float>(), out[1].data<float>(),
                       out[2].data<float>()};
    mx::parallel_for(static_cast<std::int64_t>(g.hkv) * g.nblk, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t task = b; task < e; ++task) {
            const int hkv = static_cast<int>(task / g.nblk), blk = static_cast<int>(task % g.nblk);
            if (bits == 4) decodeBlock<4>(ops, g, scale, hkv, blk);
            else decodeBlock<8>(ops, g, scale, hkv, blk);
        }
    });
}

struct LaunchKey {
    int hq, dk, dv, gs, gqa, nblk;
    mx::Dtype t;
    int bits;
    bool has_mask;
    bool operator==(const LaunchKey&) const = default;
};

// The one kept launch configuration and the key it was built for.
const mx::KernelConfig& launchConfig(const LaunchKey& key, int hkv, int block) {
    static std::optional<LaunchKey> cached_key;
    static mx::KernelConfig cached;
    if (cached_key && *cached_key == key) return cached;
    mx::KernelConfig c;
    c.add_output_arg({key.hq, key.nblk}, mx::float32);
    c.add_output_arg({key.hq, key.nblk}, mx::float32);
    c.add_output_arg({key.hq, key.nblk, key.dv}, mx::float32);
    c.set_grid(kThreads, hkv, key.nblk);
    c.set_thread_group(kThreads, 1, 1);
    c.add_template_arg("T", key.t);
    c.add_template_arg("BITS", key.bits);
    c.add_template_arg("GS", key.gs);
    c.add_template_arg("DK", key.dk);
    c.add_template_arg("DV", key.dv);
    c.add_template_arg("GQA", key.gqa);
    c.add_template_arg("BLOCK", block);
    c.add_template_arg("HAS_MASK", key.has_mask ? 1 : 0);
    cached = std::move(c);
    cached_key = key;
    return cached;
}

bool isFloatType(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }

}  // namespace

std::uint64_t parseMinTk(const char* text) {
    if (text == nullptr || *text == '\0') return 1024;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || *text == '-' || *text == '+' || *text == ' ') return 1024;
    return v;
}

KvAttnSwitches kvAttnSwitches() {
    const base::Switches& sw = base::switches();
    return KvAttnSwitches{sw.kv_attn_fused, parseMinTk(base::textOf(sw.kv_attn_min_tk)), sw.kv_attn_kernel};
}

bool kvAttnFusedEligibleWith(const mx::array& k_packed, bool quantized, std::uint32_t tq, const KvAttnSwitches& sw) {
    if (!quantized || !k_packed.valid() || tq > kMaxFusedTq) return false;
    if (!sw.fused || k_packed.ndim() < 4) return false;
    return static_cast<std::uint64_t>(k_packed.shape(2)) >= sw.min_tk;
}

bool kvAttnFusedEligible(const mx::array& k_packed, bool quantized, std::uint32_t tq) {
    return kvAttnFusedEligibleWith(k_packed, quantized, tq, kvAttnSwitches());
}

void logKvAttnFusedEngaged(const kv::DenseKVView& view, const mx::array& queries, std::uint32_t tq) {
    static bool logged = false;
    if (logged) return;
    logged = true;
    const int hq = queries.valid() && queries.ndim() >= 4 ? queries.shape(1) : 0;
    const int hkv = view.k_packed.valid() && view.k_packed.ndim() >= 4 ? view.k_packed.shape(1) : 0;
    base::logging::info(
        "[kv-attn] fused engaged: bits={} gs={} Hq={} Hkv={} Tq={} (VANTOR_KV_ATTN_FUSED=0 or --kv-attn-mode dense "
        "restores dense reads)",
        view.bits, view.group_size, hq, hkv, tq);
}

base::Result<const mx::CustomKernel*> getQkvDecKernel() {
    static std::optional<mx::CustomKernel> kernel;
    if (kernel) return &*kernel;
    if (!mx::has_kernel("qkv_attn_dec")) mx::register_kernel("qkv_attn_dec", qkvAttnDecBody);
    auto k = mx::CustomKernel::create("qkv_attn_dec", {"q", "kq", "ksc", "kbi", "vq", "vsc", "vbi", "scl", "tk", "msk"},
                                      {"m_out", "l_out", "o_out"}, {}, {}, /*ensure_row_contiguous=*/false, false);
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    kernel = std::move(*k);
    return &*kernel;
}

int qkvDecodeBlock(int gqa, int dk) {
    for (int block : {512, 256, 128})
        if (4 * gqa * (dk + block) <= kScratchBytes) return block;
    return 0;
}

base::Result<std::optional<mx::array>> qkvAttnDecodeKernelWith(const mx::array& queries,
                                                               const kv::DenseKVView& view,
                                                               const std::string& mask_mode, const mx::array& mask,
                                                               float scale, const KvAttnSwitches& sw) {
    const std::optional<mx::array> declined;
    if (!sw.kernel) return declined;
    if (!view.quantized || (view.bits != 4 && view.bits != 8) || view.group_size == 0) return declined;
    if (!queries.valid() || queries.ndim() != 4 || queries.shape(0) != 1 || queries.shape(2) != 1 ||
        !isFloatType(queries.dtype()))
        return declined;
    const mx::array &kq = view.k_packed, &vq = view.v_packed;
    if (!kq.valid() || !vq.valid() || kq.ndim() != 4 || vq.ndim() != 4) return declined;
    const int vpw = 32 / view.bits, gs = static_cast<int>(view.group_size);
    const int dk = kq.shape(3) * vpw, dv = vq.shape(3) * vpw;
    if (dk != queries.shape(3) || dk % 32 != 0 || dv % 32 != 0 || dk % gs != 0 || dv % gs != 0) return declined;
    const int hkv = kq.shape(1), hq = queries.shape(1);
    if (hkv < 1 || hq % hkv != 0 || vq.shape(1) != hkv) return declined;
    const int tk = vq.shape(2);
    if (tk != kq.shape(2) || tk < 1 || kq.shape(0) != 1 || vq.shape(0) != 1) return declined;
    const mx::array &ksc = view.k_scales, &vsc = view.v_scales;
    if (!ksc.valid() || !vsc.valid() || ksc.ndim() != 4 || vsc.ndim() != 4 || ksc.shape(3) != dk / gs ||
        vsc.shape(3) != dv / gs)
        return declined;
    bool has_mask = false;
    if (mask_mode == "array") {
        if (!mask.valid() || mask.size() != static_cast<std::size_t>(tk)) return declined;
        has_mask = true;
    } else if (!mask_mode.empty() && mask_mode != "causal") {
        return declined;
    }
    auto kernel = getQkvDecKernel();
    if (!kernel) return declined;
    const int gqa = hq / hkv, block = qkvDecodeBlock(gqa, dk);
    if (block == 0) return declined;
    const int nblk = (tk + block - 1) / block;
    static bool logged = false;
    auto result = mx::capture([&]() -> std::optional<std::vector<mx::array>> {
        const LaunchKey key{hq, dk, dv, gs, gqa, nblk, queries.dtype(), view.bits, has_mask};
        const mx::KernelConfig& config = launchConfig(key, hkv, block);
        mx::array msk = has_mask ? mx::reshape(mx::contiguous(mask), {tk}) : mx::zeros({1}, mx::float32);
        std::vector<mx::array> outs = (*kernel)->apply(
            {queries, kq, ksc, view.k_biases, vq, vsc, view.v_biases, mx::array(scale, mx::float32),
             mx::array(tk, mx::int32), msk},
            config);
        if (outs.size() != 3) return std::nullopt;
        mx::array m = mx::max(outs[0], 1, true);
        mx::array w = mx::exp(mx::subtract(outs[0], m));
        mx::array l = mx::sum(mx::multiply(outs[1], w), 1, true);
        mx::array o = mx::sum(mx::multiply(outs[2], mx::expand_dims(w, 2)), 1);
        mx::array attn = mx::reshape(mx::astype(mx::divide(o, l), queries.dtype()), {1, hq, 1, dv});
        return std::vector<mx::array>{attn};
    });
    if (!result) return std::unexpected(result.error());
    if (!*result) return base::fail("MetalKernelBadOutputCount", "qkv_attn_dec");
    if (!logged) {
        logged = true;
        base::logging::info(
            "[kv-attn] decode kernel engaged: bits={} gs={} DK={} DV={} Hq={} Hkv={} block={} mask={} "
            "(VANTOR_KV_ATTN_KERNEL=0 restores composed)",
            view.bits, gs, dk, dv, hq, hkv, block, has_mask ? 1 : 0);
    }
    return std::optional<mx::array>((**result)[0]);
}

base::Result<std::optional<mx::array>> qkvAttnDecodeKernel(const mx::array& queries,
                                                           const kv::DenseKVView& view,
                                                           const std::string& mask_mode, const mx::array& mask,
                                                           float scale) {
    return qkvAttnDecodeKernelWith(queries, view, mask_mode, mask, scale, kvAttnSwitches());
}

base::Result<mx::array> attendQuantizedView(const mx::array& queries, const kv::DenseKVView& view,
                                            const std::string& mask_mode, const mx::array& mask, float scale) {
    auto fused = qkvAttnDecodeKernel(queries, view, mask_mode, mask, scale);
    if (!fused) return std::unexpected(fused.error());
    if (*fused) return **fused;
    return quantAttention(queries, view.k_packed, view.k_scales, view.k_biases, view.v_packed, view.v_scales,
                          view.v_biases, view.bits, view.group_size, scale, mask_mode, mask);
}

}  // namespace kv
