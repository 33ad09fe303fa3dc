#include "kv/quant_decode_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/switches.h"
#include "base/logger.h"
#include "kv/kv_quant.h"
#include "mx/dtype.h"
#include "mx/kernel_support.h"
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
    // Address of element (i1, i2, 0).
    const void* row(std::int64_t i1, std::int64_t i2) const {
        return static_cast<const char*>(p) + at(i1, i2, 0) * (t == mx::float32 || t == mx::uint32 ? 4 : 2);
    }
};

struct Geometry {
    int gs, dk, dv, gqa, block, hkv, nblk, tk, bits;
    bool has_mask;
};

// The kernel's inputs and outputs, resolved on the evaluating thread.
struct Operands {
    Input kq, ksc, kbi, vq, vsc, vbi, msk;
    // The scaled queries [Hq, DK], and for 4-bit rows the same in pair order.
    const float* q;
    const float* q_pairs;
    // With the dot-product kernels: the scaled queries of each key head's
    // group in digits; null otherwise.
    const std::vector<mx::cpu::QueryDigits>* digits;
    // Each (query head, block)'s maximum, sum and unnormalized outputs.
    float* m_out;
    float* l_out;
    float* o_out;
};

// One worker's buffers, reused across its tasks: the block's logits then
// weights (p, GQA rows of BLOCK), the unnormalized outputs (o, GQA rows of
// DV) and one dequantized row of the plain path.
struct Scratch {
    std::vector<float> p, o, row;
    explicit Scratch(const Geometry& g)
        : p(static_cast<std::size_t>(g.gqa) * g.block), o(static_cast<std::size_t>(g.gqa) * g.dv),
          row(static_cast<std::size_t>(std::max(g.dk, g.dv))) {}
};

// Scaled queries: out[h * dk + e] = query (h, e) * scale for every query head.
std::vector<float> stageQueries(const Input& q, const Geometry& g, float scale) {
    std::vector<float> out(static_cast<std::size_t>(g.hkv) * g.gqa * g.dk);
    for (int h = 0; h < g.hkv * g.gqa; ++h)
        for (int e = 0; e < g.dk; ++e) out[h * g.dk + e] = q.f(q.at(h, 0, e)) * scale;
    return out;
}

// Adds the mask's entries for rows [t0, t0 + rows) to every query head's logits.
void addMask(const Input& msk, const Geometry& g, int t0, int rows, float* p) {
    for (int t = 0; t < rows; ++t) {
        const float m = msk.f((t0 + t) * msk.s3);
        for (int gi = 0; gi < g.gqa; ++gi) p[gi * g.block + t] += m;
    }
}

// Block maximum (at least kMaskedFloor, so a fully masked block gives
// weights e^-inf = 0 rather than NaN) and sum of each query head; the
// logits become unnormalized weights.
void blockSoftmax(const Geometry& g, int hkv, int blk, int rows, float* p, const Operands& ops) {
    for (int gi = 0; gi < g.gqa; ++gi) {
        float m = kMaskedFloor, l = 0.0f;
        mx::cpu::softmax_step(p + gi * g.block, rows, &m, &l);
        const std::int64_t at = static_cast<std::int64_t>(hkv * g.gqa + gi) * g.nblk + blk;
        ops.m_out[at] = m;
        ops.l_out[at] = l;
    }
}

void storeOutputs(const Geometry& g, int hkv, int blk, const float* o, float* o_out) {
    for (int gi = 0; gi < g.gqa; ++gi) {
        const int hq = hkv * g.gqa + gi;
        std::copy_n(o + gi * g.dv, g.dv, o_out + (static_cast<std::int64_t>(hq) * g.nblk + blk) * g.dv);
    }
}

// ---- The plain path: any layout, one element at a time ----

// Row r of a packed [1, H, Tk, D / VPW] array of head h, dequantized.
template <int BITS>
void dequantRow(const Input& packed, const Input& scales, const Input& biases, int h, int r, int d, int gs,
                float* out) {
    constexpr int vpw = 32 / BITS;
    constexpr std::uint32_t mask = (1u << BITS) - 1u;
    for (int e = 0; e < d; ++e) {
        const int g = e / gs;
        const std::uint32_t w = packed.word(packed.at(h, r, e / vpw));
        out[e] = static_cast<float>((w >> (e % vpw * BITS)) & mask) * scales.f(scales.at(h, r, g)) +
                 biases.f(biases.at(h, r, g));
    }
}

template <int BITS>
void decodeBlockPlain(const Operands& ops, const Geometry& g, int hkv, int blk, Scratch& s) {
    const int t0 = blk * g.block, rows = std::min(g.block, g.tk - t0);
    const float* q = ops.q + static_cast<std::int64_t>(hkv) * g.gqa * g.dk;
    float* row = s.row.data();
    for (int t = 0; t < rows; ++t) {
        dequantRow<BITS>(ops.kq, ops.ksc, ops.kbi, hkv, t0 + t, g.dk, g.gs, row);
        for (int gi = 0; gi < g.gqa; ++gi) {
            float acc = 0.0f;
            for (int e = 0; e < g.dk; ++e) acc += row[e] * q[gi * g.dk + e];
            s.p[gi * g.block + t] = acc;
        }
    }
    if (g.has_mask) addMask(ops.msk, g, t0, rows, s.p.data());
    blockSoftmax(g, hkv, blk, rows, s.p.data(), ops);
    std::fill(s.o.begin(), s.o.end(), 0.0f);
    for (int t = 0; t < rows; ++t) {
        dequantRow<BITS>(ops.vq, ops.vsc, ops.vbi, hkv, t0 + t, g.dv, g.gs, row);
        for (int gi = 0; gi < g.gqa; ++gi)
            for (int e = 0; e < g.dv; ++e) s.o[gi * g.dv + e] += s.p[gi * g.block + t] * row[e];
    }
    storeOutputs(g, hkv, blk, s.o.data(), ops.o_out);
}

// ---- The vector path: packed rows read in place by the SIMD row kernels ----

bool isFloatType(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }

// The packed rows of head hkv from row t0, with their scales and biases, as
// the row kernels read them; none when the layout is not one they take
// (elements strided along the last axis, scales and biases of different row
// strides or types, groups not a multiple of 32).
std::optional<mx::cpu::PackedRows> packedRows(const Input& w, const Input& sc, const Input& bi, const Geometry& g,
                                              int hkv, int t0) {
    if (!isFloatType(sc.t) || sc.t != bi.t || w.s3 != 1 || sc.s3 != 1 || bi.s3 != 1 || sc.s2 != bi.s2 || g.gs % 32 != 0)
        return std::nullopt;
    mx::cpu::PackedRows a;
    a.w = static_cast<const std::uint32_t*>(w.row(hkv, t0));
    a.w_stride = w.s2;
    a.scales = sc.row(hkv, t0);
    a.biases = bi.row(hkv, t0);
    a.s_stride = sc.s2;
    a.scale_type = sc.t;
    a.group = g.gs;
    a.bits = g.bits;
    return a;
}

// Logits: the group's query rows against the block's key rows; weighted
// values: every query head's weights over the block's value rows. Each
// packed row is dequantized once for all query heads of the group.
void decodeBlockVector(const Operands& ops, const Geometry& g, int hkv, int blk, const mx::cpu::PackedRows& keys,
                       const mx::cpu::PackedRows& values, Scratch& s) {
    const int t0 = blk * g.block, rows = std::min(g.block, g.tk - t0);
    float* p = s.p.data();
    if (ops.digits) {
        mx::cpu::dot_key_scores((*ops.digits)[hkv], g.gqa, keys, g.dk, rows, p, g.block);
    } else {
        // 4-bit rows are read as pairs of nibbles: their queries are in pair order.
        const float* q = (g.bits == 4 ? ops.q_pairs : ops.q) + static_cast<std::int64_t>(hkv) * g.gqa * g.dk;
        mx::cpu::packed_key_scores(q, g.gqa, keys, g.dk, rows, p, g.block);
    }
    if (g.has_mask) addMask(ops.msk, g, t0, rows, p);
    blockSoftmax(g, hkv, blk, rows, p, ops);
    std::fill(s.o.begin(), s.o.end(), 0.0f);
    auto weigh = ops.digits ? mx::cpu::dot_weighted_rows : mx::cpu::packed_weighted_rows;
    weigh(p, g.block, g.gqa, values, rows, g.dv, s.o.data(), g.dv);
    storeOutputs(g, hkv, blk, s.o.data(), ops.o_out);
}

// One task: key head hkv, key rows [blk * BLOCK, blk * BLOCK + rows).
void decodeBlock(const Operands& ops, const Geometry& g, int hkv, int blk, Scratch& s) {
    const int t0 = blk * g.block;
    auto keys = packedRows(ops.kq, ops.ksc, ops.kbi, g, hkv, t0);
    auto values = packedRows(ops.vq, ops.vsc, ops.vbi, g, hkv, t0);
    if (keys && values) decodeBlockVector(ops, g, hkv, blk, *keys, *values, s);
    else if (g.bits == 4) decodeBlockPlain<4>(ops, g, hkv, blk, s);
    else decodeBlockPlain<8>(ops, g, hkv, blk, s);
}

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// Query head hq's blocks merged by the log-sum-exp rule: each block's outputs
// weighed by e^(its maximum - the largest), over the weighed sums, in block
// order. Written in the output's type; acc holds DV floats.
void mergeBlocks(const Geometry& g, const Operands& ops, int hq, float* acc, mx::Dtype type, void* out) {
    const float* m = ops.m_out + static_cast<std::int64_t>(hq) * g.nblk;
    const float* l = ops.l_out + static_cast<std::int64_t>(hq) * g.nblk;
    const float top = *std::max_element(m, m + g.nblk);
    std::fill_n(acc, g.dv, 0.0f);
    float sum = 0.0f;
    for (int b = 0; b < g.nblk; ++b) {
        const float w = std::exp(m[b] - top);
        sum += l[b] * w;
        const float* o = ops.o_out + (static_cast<std::int64_t>(hq) * g.nblk + b) * g.dv;
        for (int e = 0; e < g.dv; ++e) acc[e] += w * o[e];
    }
    const std::int64_t at = static_cast<std::int64_t>(hq) * g.dv;
    auto* half = static_cast<std::uint16_t*>(out) + at;
    for (int e = 0; e < g.dv; ++e) {
        const float v = acc[e] / sum;
        if (type == mx::float32) static_cast<float*>(out)[at + e] = v;
        else half[e] = type == mx::bfloat16 ? mx::float_to_bf16_bits(v) : mx::float_to_f16_bits(v);
    }
}

// The CPU body of "qkv_attn_dec": the grid's (key head, block) pairs are
// tasks, taken in turn by every thread of the worker pool.
void qkvAttnDecBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    Geometry g{};
    g.gs = intArg(c, "GS");
    g.dk = intArg(c, "DK");
    g.dv = intArg(c, "DV");
    g.gqa = intArg(c, "GQA");
    g.block = intArg(c, "BLOCK");
    g.bits = intArg(c, "BITS");
    g.has_mask = intArg(c, "HAS_MASK") != 0;
    g.hkv = c.grid[1];
    g.nblk = c.grid[2];
    g.tk = in[8].data<std::int32_t>()[0];
    const float scale = in[7].data<float>()[0];
    const std::vector<float> queries = stageQueries(Input(in[0]), g, scale);
    // bfloat16 queries take the dot-product kernels where the CPU has them:
    // their rounding (15-bit query digits, bfloat16 weights) stays within
    // that of the bfloat16 result. Float32 and float16 queries keep float32
    // products throughout.
    std::vector<mx::cpu::QueryDigits> digits;
    if (mx::cpu::has_dot_kernels() && in[0].dtype() == mx::bfloat16)
        for (int h = 0; h < g.hkv; ++h)
            digits.push_back(mx::cpu::query_digits(queries.data() + static_cast<std::int64_t>(h) * g.gqa * g.dk, g.gqa,
                                                   g.dk, g.bits, g.gs));
    std::vector<float> pairs;
    if (g.bits == 4 && digits.empty()) {
        pairs.resize(queries.size());
        mx::cpu::pair_order(queries.data(), static_cast<std::int64_t>(g.hkv) * g.gqa, g.dk, pairs.data());
    }
    const int hq = g.hkv * g.gqa;
    std::vector<float> blocks(static_cast<std::size_t>(hq) * g.nblk * (2 + g.dv));
    // Pointers are taken here: data() may not be called from the workers.
    const Operands ops{Input(in[1]),  Input(in[2]),   Input(in[3]),
                       Input(in[4]),  Input(in[5]),   Input(in[6]),
                       Input(in[9]),  queries.data(), pairs.data(),
                       digits.empty() ? nullptr : &digits,
                       blocks.data(), blocks.data() + static_cast<std::size_t>(hq) * g.nblk,
                       blocks.data() + static_cast<std::size_t>(2) * hq * g.nblk};
    const std::int64_t tasks = static_cast<std::int64_t>(g.hkv) * g.nblk;
    // Each chunk of the pool takes tasks until none is left, so a thread
    // slowed by other work delays no fixed share of them.
    // The thread that finishes a key head's last block merges the group's
    // query heads.
    std::atomic<std::int64_t> next{0};
    std::vector<std::atomic<int>> finished(static_cast<std::size_t>(g.hkv));
    const mx::Dtype type = out[0].dtype();
    void* merged = type == mx::float32 ? static_cast<void*>(out[0].data<float>())
                                       : static_cast<void*>(out[0].data<std::uint16_t>());
    mx::parallel_for(tasks, 1, [&](std::int64_t, std::int64_t) {
        Scratch s(g);
        for (std::int64_t task = next++; task < tasks; task = next++) {
            const int hkv = static_cast<int>(task / g.nblk);
            decodeBlock(ops, g, hkv, static_cast<int>(task % g.nblk), s);
            if (finished[hkv].fetch_add(1, std::memory_order_acq_rel) + 1 != g.nblk) continue;
            for (int gi = 0; gi < g.gqa; ++gi) mergeBlocks(g, ops, hkv * g.gqa + gi, s.row.data(), type, merged);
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
    c.add_output_arg({1, key.hq, 1, key.dv}, key.t);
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
                                      {"out"}, {}, {}, /*ensure_row_contiguous=*/false, false);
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
        if (outs.size() != 1) return std::nullopt;
        return outs;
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
