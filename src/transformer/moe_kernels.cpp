#include "transformer/moe_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/ops.h"
#include "transformer/feed_forward.h"
#include "transformer/kernel_support.h"
#include "transformer/quantized_products.h"

namespace transformer {
namespace {

using kernel_support::FloatView;
using kernel_support::kernelOnce;
using kernel_support::roundTo;

bool isFloat(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }
bool isHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }
int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }
mx::Dtype dtypeArg(const mx::KernelConfig& c, const char* name) { return std::get<mx::Dtype>(c.template_arg(name)); }

void logOnce(std::atomic<bool>& done, const std::string& line) {
    if (!done.exchange(true)) base::logging::info("{}", line);
}

// ---------------------------------------------------------------- number formats

// E2M1 code → value.
constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// E4M3 byte → value (bias 7, subnormals at exponent 0).
float e4m3(std::uint8_t b) {
    const int exp = (b >> 3) & 0xF, man = b & 7;
    const float mag = exp == 0 ? std::ldexp(static_cast<float>(man) / 8.0f, -6)
                               : std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
    return (b & 0x80) ? -mag : mag;
}

// ---------------------------------------------------------------- row products

bool hasAvx2Fma() {
    static const bool v = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return v;
}

bool hasAvx512() {
    static const bool v = __builtin_cpu_supports("avx512f");
    return v;
}

// Σ_k x[k] · q[k] · scale(k) over one row of 4-bit words (the biases are
// added by the caller from the group sums of x): word w's eight values meet
// lane-major x (lanes[i · words + w]); a group spans 2^shift words and
// scales holds the row's group scales, readable 16 past the last group.
// Each block of words sums its codes times x first, then takes the scales
// once.
__attribute__((target("avx512f"))) float affine4DotAvx512(const std::uint32_t* w, int words, const float* lanes,
                                                          const float* scales, int shift) {
    const __m512i mask = _mm512_set1_epi32(15);
    const __m512i group_of = _mm512_srli_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), static_cast<unsigned>(shift));
    __m512 acc = _mm512_setzero_ps();
    int w0 = 0;
    for (; w0 + 16 <= words; w0 += 16) {
        const __m512i v = _mm512_loadu_si512(w + w0);
        __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
        for (int i = 0; i < 8; i += 2) {
            const __m512 q0 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 4 * i), mask));
            const __m512 q1 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 4 * i + 4), mask));
            b0 = _mm512_fmadd_ps(q0, _mm512_loadu_ps(lanes + i * words + w0), b0);
            b1 = _mm512_fmadd_ps(q1, _mm512_loadu_ps(lanes + (i + 1) * words + w0), b1);
        }
        const __m512 s = _mm512_permutexvar_ps(group_of, _mm512_loadu_ps(scales + (w0 >> shift)));
        acc = _mm512_fmadd_ps(_mm512_add_ps(b0, b1), s, acc);
    }
    float total = _mm512_reduce_add_ps(acc);
    for (; w0 < words; ++w0)
        for (int i = 0; i < 8; ++i)
            total += static_cast<float>((w[w0] >> (4 * i)) & 15u) * scales[w0 >> shift] * lanes[i * words + w0];
    return total;
}

__attribute__((target("avx2,fma"))) float affine4DotAvx2(const std::uint32_t* w, int words, const float* lanes,
                                                         const float* scales, int shift) {
    const __m256i mask = _mm256_set1_epi32(15);
    const __m256i group_of = _mm256_srli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), shift);
    __m256 acc = _mm256_setzero_ps();
    int w0 = 0;
    for (; w0 + 8 <= words; w0 += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + w0));
        __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
        for (int i = 0; i < 8; i += 2) {
            const __m256 q0 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 4 * i), mask));
            const __m256 q1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 4 * i + 4), mask));
            b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(lanes + i * words + w0), b0);
            b1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(lanes + (i + 1) * words + w0), b1);
        }
        const __m256 s = _mm256_permutevar8x32_ps(_mm256_loadu_ps(scales + (w0 >> shift)), group_of);
        acc = _mm256_fmadd_ps(_mm256_add_ps(b0, b1), s, acc);
    }
    alignas(32) float part[8];
    _mm256_store_ps(part, acc);
    float total = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
    for (; w0 < words; ++w0)
        for (int i = 0; i < 8; ++i)
            total += static_cast<float>((w[w0] >> (4 * i)) & 15u) * scales[w0 >> shift] * lanes[i * words + w0];
    return total;
}

// Two rows against the same x at once (each x vector loaded once for both).
__attribute__((target("avx512f"))) void affine4Dot2Avx512(const std::uint32_t* wa, const std::uint32_t* wb, int words,
                                                          const float* lanes, const float* sa, const float* sb,
                                                          int shift, float* out) {
    const __m512i mask = _mm512_set1_epi32(15);
    const __m512i group_of = _mm512_srli_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), static_cast<unsigned>(shift));
    __m512 acc_a = _mm512_setzero_ps(), acc_b = _mm512_setzero_ps();
    int w0 = 0;
    for (; w0 + 16 <= words; w0 += 16) {
        const __m512i va = _mm512_loadu_si512(wa + w0), vb = _mm512_loadu_si512(wb + w0);
        __m512 ba = _mm512_setzero_ps(), bb = _mm512_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            const __m512 xv = _mm512_loadu_ps(lanes + i * words + w0);
            const unsigned bitshift = static_cast<unsigned>(4 * i);
            ba = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(va, bitshift), mask)), xv, ba);
            bb = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(vb, bitshift), mask)), xv, bb);
        }
        acc_a = _mm512_fmadd_ps(ba, _mm512_permutexvar_ps(group_of, _mm512_loadu_ps(sa + (w0 >> shift))), acc_a);
        acc_b = _mm512_fmadd_ps(bb, _mm512_permutexvar_ps(group_of, _mm512_loadu_ps(sb + (w0 >> shift))), acc_b);
    }
    float ta = _mm512_reduce_add_ps(acc_a), tb = _mm512_reduce_add_ps(acc_b);
    for (; w0 < words; ++w0)
        for (int i = 0; i < 8; ++i) {
            ta += static_cast<float>((wa[w0] >> (4 * i)) & 15u) * sa[w0 >> shift] * lanes[i * words + w0];
            tb += static_cast<float>((wb[w0] >> (4 * i)) & 15u) * sb[w0 >> shift] * lanes[i * words + w0];
        }
    out[0] = ta, out[1] = tb;
}


// One expert stack's operands, pointers taken on the evaluating thread.
struct StackView {
    const std::uint32_t* w = nullptr;
    const std::uint8_t* nv_scales = nullptr;  // nvfp4
    std::optional<FloatView> scales, biases;  // affine
    int words = 0;   // packed words per row
    int groups = 0;  // groups per row
    int bits = 4, gs = 64;

    StackView(const mx::array& w_q, const mx::array& s, const mx::array& b, int bits_, int gs_, bool nvfp4)
        : w(w_q.data<std::uint32_t>()), bits(bits_), gs(gs_) {
        words = w_q.shape(2);
        groups = s.shape(2);
        if (nvfp4) {
            nv_scales = s.data<std::uint8_t>();
        } else {
            scales.emplace(s);
            biases.emplace(b);
        }
    }

    // Σ_k x[k] · w[row, k]; xsum holds the sums of x over each group.
    template <int BITS>
    float affineDot(std::int64_t row, const float* x, const float* xsum) const {
        constexpr int VPW = 32 / BITS;
        constexpr std::uint32_t kMask = (1u << BITS) - 1u;
        const std::uint32_t* words_of_row = w + row * words;
        const int words_per_group = gs / VPW;
        float acc = 0.0f;
        for (int g = 0; g < groups; ++g) {
            float qdot = 0.0f;
            const std::uint32_t* wg = words_of_row + static_cast<std::int64_t>(g) * words_per_group;
            const float* xg = x + static_cast<std::int64_t>(g) * gs;
            for (int i = 0; i < words_per_group; ++i) {
                const std::uint32_t word = wg[i];
                float part[VPW];
                for (int j = 0; j < VPW; ++j) part[j] = static_cast<float>((word >> (BITS * j)) & kMask) * xg[i * VPW + j];
                for (int j = 0; j < VPW; ++j) qdot += part[j];
            }
            const std::int64_t at = row * groups + g;
            acc += scales->get(at) * qdot + biases->get(at) * xsum[g];
        }
        return acc;
    }

    float nvfp4Dot(std::int64_t row, const float* x) const {
        const std::uint32_t* words_of_row = w + row * words;
        float acc = 0.0f;
        for (int g = 0; g < groups; ++g) {
            float part = 0.0f;
            for (int i = 0; i < 2; ++i) {
                const std::uint32_t word = words_of_row[g * 2 + i];
                const float* xw = x + g * 16 + i * 8;
                for (int j = 0; j < 8; ++j) part += kE2M1[(word >> (4 * j)) & 0xF] * xw[j];
            }
            acc += e4m3(nv_scales[row * groups + g]) * part;
        }
        return acc;
    }

    // The vector loops for 4-bit affine rows: the codes times x in blocks,
    // then the biases from the group sums of x. A row's group scales are
    // read 16 past its last group (zeros).
    struct RowScales {
        float s[512 + 16];
        float bias_part = 0.0f;
    };
    void loadRow(std::int64_t row, const float* xsum, RowScales& out) const {
        float b[512];
        kernel_support::readFloats(*scales, row * groups, groups, out.s);
        std::fill_n(out.s + groups, 16, 0.0f);
        kernel_support::readFloats(*biases, row * groups, groups, b);
        for (int g = 0; g < groups; ++g) out.bias_part += b[g] * xsum[g];
    }
    int groupShift() const { return std::countr_zero(static_cast<unsigned>(gs / 8)); }
    float affine4Vector(std::int64_t row, const float* xsum, const float* lanes) const {
        RowScales rs;
        loadRow(row, xsum, rs);
        const std::uint32_t* r = w + row * words;
        const float codes = hasAvx512() ? affine4DotAvx512(r, words, lanes, rs.s, groupShift())
                                        : affine4DotAvx2(r, words, lanes, rs.s, groupShift());
        return codes + rs.bias_part;
    }
    static constexpr int kMaxGroups = 512;
    // Groups of at least 32 values: a block of 16 words spans at most four.
    bool vectorRows() const { return !nv_scales && bits == 4 && gs >= 32 && groups <= kMaxGroups && hasAvx2Fma(); }

    float dot(std::int64_t row, const float* x, const float* xsum, const float* lanes) const {
        if (vectorRows()) return affine4Vector(row, xsum, lanes);
        if (nv_scales) return nvfp4Dot(row, x);
        switch (bits) {
            case 2: return affineDot<2>(row, x, xsum);
            case 8: return affineDot<8>(row, x, xsum);
            default: return affineDot<4>(row, x, xsum);
        }
    }
};

// Row ra of a and row rb of b against the same x: out[0], out[1].
void dot2(const StackView& a, std::int64_t ra, const StackView& b, std::int64_t rb, const float* x, const float* xsum,
          const float* lanes, float* out) {
    if (a.vectorRows() && b.vectorRows() && a.gs == b.gs && a.words == b.words && hasAvx512()) {
        StackView::RowScales sa, sb;
        a.loadRow(ra, xsum, sa);
        b.loadRow(rb, xsum, sb);
        affine4Dot2Avx512(a.w + ra * a.words, b.w + rb * b.words, a.words, lanes, sa.s, sb.s, a.groupShift(), out);
        out[0] += sa.bias_part, out[1] += sb.bias_part;
        return;
    }
    out[0] = a.dot(ra, x, xsum, lanes);
    out[1] = b.dot(rb, x, xsum, lanes);
}

// x rows as floats, their per-group sums, and each row regrouped by the
// position of a value within its packed 4-bit word (lane[i][w] = x[8w + i]),
// the order the vector loop reads.
struct InputRows {
    std::vector<float> x, xsum, lanes;
    int K = 0, groups = 0;

    InputRows(const mx::array& in, int rows, int K_, int gs) : K(K_), groups(K_ / gs) {
        x.resize(static_cast<std::size_t>(rows) * K);
        kernel_support::readFloats(FloatView(in), 0, static_cast<std::int64_t>(rows) * K, x.data());
        xsum.assign(static_cast<std::size_t>(rows) * groups, 0.0f);
        for (int r = 0; r < rows; ++r)
            for (int g = 0; g < groups; ++g)
                for (int i = 0; i < gs; ++i) xsum[r * groups + g] += x[static_cast<std::size_t>(r) * K + g * gs + i];
        const int words = K / 8;
        lanes.resize(x.size());
        for (int r = 0; r < rows; ++r)
            for (int w = 0; w < words; ++w)
                for (int i = 0; i < 8; ++i)
                    lanes[static_cast<std::size_t>(r) * K + static_cast<std::size_t>(i) * words + w] =
                        x[static_cast<std::size_t>(r) * K + 8 * w + i];
    }
    const float* row(int r) const { return x.data() + static_cast<std::size_t>(r) * K; }
    const float* sums(int r) const { return xsum.data() + static_cast<std::size_t>(r) * groups; }
    const float* laneRow(int r) const { return lanes.data() + static_cast<std::size_t>(r) * K; }
};


bool nvfp4Kernel(const mx::KernelConfig& c) { return intArg(c, "NV") != 0; }

// "vantor_moe_gather_qmv[_px][_nvfp4]": y[s, n] = T(row n of expert inds[s] · x_s).
void gatherQmvBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const bool nv = nvfp4Kernel(c);
    const bool per_slot = intArg(c, "PX") != 0;
    const int gs = intArg(c, "GS"), bits = intArg(c, "BITS");
    const mx::array& inds_arr = in[nv ? 3 : 4];
    const int K = in[nv ? 4 : 5].item<std::int32_t>(), N = in[nv ? 5 : 6].item<std::int32_t>();
    const int k = static_cast<int>(inds_arr.size());
    const StackView stack(in[1], in[2], nv ? mx::array() : in[3], bits, gs, nv);
    const InputRows x(in[0], per_slot ? k : 1, K, gs);
    const std::uint32_t* inds = inds_arr.data<std::uint32_t>();
    const FloatView y(out[0]);
    const std::int64_t rows = static_cast<std::int64_t>(k) * N;
    // Output rows in pairs (N is even): both rows read x once.
    mx::parallel_for(rows / 2, 32, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t p = b; p < e; ++p) {
            const std::int64_t t = 2 * p;
            const int s = static_cast<int>(t / N), n = static_cast<int>(t % N);
            const int xr = per_slot ? s : 0;
            const std::int64_t row = static_cast<std::int64_t>(inds[s]) * N + n;
            float v[2];
            dot2(stack, row, stack, row + 1, x.row(xr), x.sums(xr), x.laneRow(xr), v);
            y.set(t, v[0]);
            y.set(t + 1, v[1]);
        }
    });
}

// "vantor_moe_gather_qmv_gateup[_nvfp4]": y = T(T(g · sig(g)) · u) with g, u
// the gate and up products rounded to T and sig from the table.
void gateUpBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const bool nv = nvfp4Kernel(c);
    const int gs = intArg(c, "GS"), bits = intArg(c, "BITS");
    const mx::Dtype t = dtypeArg(c, "T");
    const int base = nv ? 5 : 7;  // inds, sigtab, K, N follow the stacks
    const mx::array& inds_arr = in[base];
    const int K = in[base + 2].item<std::int32_t>(), N = in[base + 3].item<std::int32_t>();
    const int k = static_cast<int>(inds_arr.size());
    const StackView gate(in[1], in[2], nv ? mx::array() : in[3], bits, gs, nv);
    const StackView up(in[nv ? 3 : 4], in[nv ? 4 : 5], nv ? mx::array() : in[6], bits, gs, nv);
    const std::uint16_t* sigtab = in[base + 1].data<std::uint16_t>();
    const InputRows x(in[0], 1, K, gs);
    const std::uint32_t* inds = inds_arr.data<std::uint32_t>();
    const FloatView y(out[0]);
    mx::parallel_for(static_cast<std::int64_t>(k) * N, 64, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
            const int s = static_cast<int>(r / N), n = static_cast<int>(r % N);
            const std::int64_t row = static_cast<std::int64_t>(inds[s]) * N + n;
            float gu[2];
            dot2(gate, row, up, row, x.row(0), x.sums(0), x.laneRow(0), gu);
            const std::uint16_t g_bits = kernel_support::toBits(gu[0], t);
            const float g = kernel_support::toFloat(g_bits, t);
            const float u = roundTo(gu[1], t);
            const float sig = kernel_support::toFloat(sigtab[g_bits], t);
            y.set(r, roundTo(roundTo(g * sig, t) * u, t));
        }
    });
}

// "vantor_moe_gather_qmv_downred[_nvfp4]": per output row, the k slots'
// products rounded to T, each times its score (rounded), summed in slot
// order with rounding after every addition.
void downReduceBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const bool nv = nvfp4Kernel(c);
    const int gs = intArg(c, "GS"), bits = intArg(c, "BITS"), k = intArg(c, "TOPK");
    const mx::Dtype t = dtypeArg(c, "T");
    const int base = nv ? 3 : 4;  // inds, scores, K, N
    const int K = in[base + 2].item<std::int32_t>(), N = in[base + 3].item<std::int32_t>();
    const StackView down(in[1], in[2], nv ? mx::array() : in[3], bits, gs, nv);
    const InputRows x(in[0], k, K, gs);
    const std::uint32_t* inds = in[base].data<std::uint32_t>();
    const FloatView scores(in[base + 1]);
    std::vector<float> w(static_cast<std::size_t>(k));
    for (int s = 0; s < k; ++s) w[s] = scores.get(s);
    const FloatView y(out[0]);
    // Output rows in pairs (N is a multiple of 4): both rows read x once.
    mx::parallel_for(N / 2, 8, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t p = b; p < e; ++p) {
            const std::int64_t n = 2 * p;
            float total[2] = {0.0f, 0.0f};
            for (int s = 0; s < k; ++s) {
                const std::int64_t row = static_cast<std::int64_t>(inds[s]) * N + n;
                float v[2];
                dot2(down, row, down, row + 1, x.row(s), x.sums(s), x.laneRow(s), v);
                for (int j = 0; j < 2; ++j) total[j] = roundTo(total[j] + roundTo(roundTo(v[j], t) * w[s], t), t);
            }
            y.set(n, total[0]);
            y.set(n + 1, total[1]);
        }
    });
}

// ---------------------------------------------------------------- router

float stableSigmoid(float l) {
    const float y = 1.0f / (1.0f + std::exp(std::fabs(l)));
    return l < 0 ? y : 1.0f - y;
}

// The selection of k experts of one row: each pass takes the largest
// remaining key, the lowest id among equals.
void selectTopK(std::vector<float>& keys, int k, int* chosen) {
    for (int pass = 0; pass < k; ++pass) {
        int best = 0;
        for (int e = 1; e < static_cast<int>(keys.size()); ++e)
            if (keys[e] > keys[best] || (std::isnan(keys[best]) && !std::isnan(keys[e]))) best = e;
        chosen[pass] = best;
        keys[best] = -std::numeric_limits<float>::infinity();
    }
}

// "vantor_moe_router_softmax" / "vantor_moe_router_sigmoid".
void routerBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const int E = intArg(c, "NE"), k = intArg(c, "NK");
    const bool norm = intArg(c, "NORM") != 0, sigmoid = intArg(c, "SIGMOID") != 0;
    const mx::Dtype t = dtypeArg(c, "TOUT");
    const std::int64_t rows = static_cast<std::int64_t>(in[0].size()) / E;
    const FloatView logits(in[0]);
    std::optional<FloatView> bias;
    float scale = 1.0f;
    if (sigmoid) {
        bias.emplace(in[1]);
        scale = in[2].item<float>();
    }
    std::uint32_t* inds = out[0].data<std::uint32_t>();
    const FloatView scores(out[1]);
    mx::parallel_for(rows, 4, [&](std::int64_t b, std::int64_t e) {
        std::vector<float> l(static_cast<std::size_t>(E)), keys(static_cast<std::size_t>(E));
        std::vector<int> chosen(static_cast<std::size_t>(k));
        std::vector<float> w(static_cast<std::size_t>(k));
        for (std::int64_t r = b; r < e; ++r) {
            kernel_support::readFloats(logits, r * E, E, l.data());
            float smax = 0.0f, snorm = 1.0f;
            if (sigmoid) {
                for (int i = 0; i < E; ++i) keys[i] = stableSigmoid(l[i]) + bias->get(i);
            } else {
                keys = l;
                smax = -std::numeric_limits<float>::infinity();
                for (float v : l) smax = std::max(smax, v);
                float sum = 0.0f;
                for (float v : l) sum += std::exp(v - smax);
                snorm = 1.0f / sum;
            }
            selectTopK(keys, k, chosen.data());
            if (sigmoid) {
                float total = 0.0f;
                for (int s = 0; s < k; ++s) total += w[s] = stableSigmoid(l[chosen[s]]);
                for (int s = 0; s < k; ++s) {
                    if (norm && k > 1) w[s] = w[s] / (total + 1e-20f);
                    w[s] = roundTo(w[s] * scale, t);
                }
            } else {
                float total = 0.0f;
                for (int s = 0; s < k; ++s) {
                    w[s] = roundTo(std::exp(l[chosen[s]] - smax) * snorm, t);
                    total = roundTo(total + w[s], t);
                }
                for (int s = 0; s < k; ++s) w[s] = roundTo(w[s] / total, t);
            }
            for (int s = 0; s < k; ++s) {
                inds[r * k + s] = static_cast<std::uint32_t>(chosen[s]);
                scores.set(r * k + s, w[s]);
            }
        }
    });
}

// ---------------------------------------------------------------- kernel objects and configurations

const char* const kKernelNames[] = {"vantor_moe_router_softmax",       "vantor_moe_router_sigmoid",
                                    "vantor_moe_gather_qmv",           "vantor_moe_gather_qmv_px",
                                    "vantor_moe_gather_qmv_nvfp4",     "vantor_moe_gather_qmv_nvfp4_px",
                                    "vantor_moe_gather_qmv_gateup",    "vantor_moe_gather_qmv_gateup_nvfp4",
                                    "vantor_moe_gather_qmv_downred",   "vantor_moe_gather_qmv_downred_nvfp4"};

base::Result<const mx::CustomKernel*> getMoeRouterKernel(RouterVariant v) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (v == RouterVariant::softmax)
        return kernelOnce(slots[0], kKernelNames[0], {"logits"}, {"inds", "scores"}, routerBody);
    return kernelOnce(slots[1], kKernelNames[1], {"logits", "bias", "scale"}, {"inds", "scores"}, routerBody);
}

base::Result<const mx::CustomKernel*> getGatherQmvKernel(bool nvfp4, bool per_slot) {
    thread_local std::optional<mx::CustomKernel> slots[4];
    const int i = (nvfp4 ? 2 : 0) + (per_slot ? 1 : 0);
    if (nvfp4)
        return kernelOnce(slots[i], kKernelNames[2 + i], {"x", "w_q", "scales", "inds", "K_size", "N_size"}, {"y"},
                          gatherQmvBody);
    return kernelOnce(slots[i], kKernelNames[2 + i], {"x", "w_q", "scales", "biases", "inds", "K_size", "N_size"},
                      {"y"}, gatherQmvBody);
}

base::Result<const mx::CustomKernel*> getGatherQmvGateUpKernel(bool nvfp4) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (nvfp4)
        return kernelOnce(slots[1], kKernelNames[7],
                          {"x", "wg_q", "g_scales", "wu_q", "u_scales", "inds", "sigtab", "K_size", "N_size"}, {"y"},
                          gateUpBody);
    return kernelOnce(slots[0], kKernelNames[6],
                      {"x", "wg_q", "g_scales", "g_biases", "wu_q", "u_scales", "u_biases", "inds", "sigtab", "K_size",
                       "N_size"},
                      {"y"}, gateUpBody);
}

base::Result<const mx::CustomKernel*> getGatherQmvDownReduceKernel(bool nvfp4) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (nvfp4)
        return kernelOnce(slots[1], kKernelNames[9], {"x", "w_q", "scales", "inds", "scores", "K_size", "N_size"},
                          {"y"}, downReduceBody);
    return kernelOnce(slots[0], kKernelNames[8], {"x", "w_q", "scales", "biases", "inds", "scores", "K_size", "N_size"},
                      {"y"}, downReduceBody);
}

// One cached configuration per launcher variant, rebuilt when its key changes.
struct LaunchKey {
    int k = 0, n = 0, bits = 0, group = 0;
    mx::Dtype dtype = mx::float32;
    int flags = 0;
    bool operator==(const LaunchKey&) const = default;
};
struct RouterKey {
    mx::Shape shape;
    int k = 0;
    bool normalize = false;
    mx::Dtype dtype = mx::float32;
    float scale = 1.0f;
    bool operator==(const RouterKey&) const = default;
};
template <class Key = LaunchKey>
struct ConfigSlot {
    std::optional<Key> key;
    mx::KernelConfig config;
    mx::array scalar;  // the router's scale, kept with its configuration
};

template <class Key, class Build>
const mx::KernelConfig& cachedConfig(ConfigSlot<Key>& slot, const Key& key, Build build) {
    if (!slot.key || !(*slot.key == key)) {
        slot.config = build();
        slot.key = key;
    }
    return slot.config;
}

base::Result<std::vector<mx::array>> launch(const mx::CustomKernel& kernel, const std::vector<mx::array>& inputs,
                                            const mx::KernelConfig& config, std::size_t outputs) {
    auto outs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outs) return outs;
    if (outs->size() != outputs) return base::fail("MetalKernelBadOutputCount", kernel.name());
    return outs;
}

// The quantization rules the gathered kernels accept.
bool kernelQuantOk(int bits, int group, int mode, const mx::array& scales, const mx::array& biases) {
    if (!scales.valid()) return false;
    if (mode == 0) return (bits == 2 || bits == 4 || bits == 8) && group % (32 / bits) == 0 && biases.valid();
    if (mode == 1) return bits == 4 && group == 16 && scales.dtype() == mx::uint8 && !biases.valid();
    return false;
}

// w_q [E, N, Kp] with K = Kp·32/bits divisible by the group; K, or 0 when the
// stack does not fit.
int stackWidth(const mx::array& w, int bits, int group) {
    if (w.ndim() != 3 || w.dtype() != mx::uint32) return 0;
    const int K = w.shape(2) * 32 / bits;
    return K % group == 0 ? K : 0;
}

bool indsOk(const mx::array& inds) { return inds.dtype() == mx::uint32 && inds.ndim() == 1; }

// The launch of the row kernels: y [k, N] of type t, one 32-lane group per
// output row, eight rows per threadgroup.
mx::KernelConfig rowsConfig(int k, int N, mx::Dtype t, int group, int bits, bool nv, bool per_slot) {
    mx::KernelConfig c;
    c.add_output_arg({k, N}, t);
    c.set_grid(32, N, k);
    c.set_thread_group(32, 8, 1);
    c.add_template_arg("T", t);
    c.add_template_arg("GS", group);
    c.add_template_arg("BITS", bits);
    c.add_template_arg("NV", nv ? 1 : 0);
    c.add_template_arg("PX", per_slot ? 1 : 0);
    return c;
}

std::atomic<bool> g_router_logged{false}, g_gateup_logged{false}, g_gather_logged{false}, g_downred_logged{false};

}  // namespace

int moeRouterThreadgroup(int E) {
    const int rounded = (E + 31) / 32 * 32;
    return std::clamp(rounded, 32, 256);
}

base::Result<std::optional<RouterTopK>> moeRouterTopK(const mx::array& logits, const mx::array& bias, int k,
                                                      RouterVariant variant, bool normalize, mx::Dtype out_dtype,
                                                      float scale) {
    using None = std::optional<RouterTopK>;
    if (!base::switches().moe_router_fused) return None{};
    const bool sigmoid = variant == RouterVariant::sigmoid_bias;
    if (!logits.valid() || logits.ndim() < 1 || logits.ndim() > 4 || !isFloat(logits.dtype())) return None{};
    const int E = logits.shape(-1);
    if (E < k || E > 2048 || k < 1 || k > 32) return None{};
    if (sigmoid && (!bias.valid() || bias.size() != static_cast<std::size_t>(E) || !isFloat(bias.dtype()))) return None{};
    if (logits.size() / static_cast<std::size_t>(E) < 1) return None{};

    auto kernel = getMoeRouterKernel(variant);
    if (!kernel) return std::unexpected(kernel.error());
    const int tg = moeRouterThreadgroup(E);
    const int rows = static_cast<int>(logits.size() / static_cast<std::size_t>(E));
    mx::Shape shape = logits.shape();
    shape.back() = k;
    thread_local ConfigSlot<RouterKey> slots[2];
    ConfigSlot<RouterKey>& slot = slots[sigmoid ? 1 : 0];
    const RouterKey key{logits.shape(), k, normalize, out_dtype, scale};
    const mx::KernelConfig& config = cachedConfig(slot, key, [&] {
        mx::KernelConfig c;
        c.add_output_arg(shape, mx::uint32);
        c.add_output_arg(shape, out_dtype);
        c.set_grid(tg, rows, 1);
        c.set_thread_group(tg, 1, 1);
        c.add_template_arg("TOUT", out_dtype);
        c.add_template_arg("NE", E);
        c.add_template_arg("NK", k);
        c.add_template_arg("TG", tg);
        c.add_template_arg("NORM", normalize ? 1 : 0);
        c.add_template_arg("SIGMOID", sigmoid ? 1 : 0);
        slot.scalar = mx::array(scale, mx::float32);
        return c;
    });
    std::vector<mx::array> inputs{logits};
    if (sigmoid) inputs.insert(inputs.end(), {bias, slot.scalar});
    auto outs = launch(**kernel, inputs, config, 2);
    if (!outs) return std::unexpected(outs.error());
    logOnce(g_router_logged, std::string("[moe] fused router kernel engaged: mode=") +
                                 (sigmoid ? "sigmoid_bias" : "softmax") + " E=" + std::to_string(E) +
                                 " K=" + std::to_string(k) + " tg=" + std::to_string(tg));
    return RouterTopK{(*outs)[0], (*outs)[1]};
}

base::Result<std::optional<mx::array>> gatherQmv(const mx::array& x, const mx::array& w_q, const mx::array& scales,
                                                 const mx::array& biases, const mx::array& inds, int bits, int group,
                                                 int mode, bool per_slot) {
    using None = std::optional<mx::array>;
    if (base::switches().moe_gather_qmv_off) return None{};
    if (!kernelQuantOk(bits, group, mode, scales, biases)) return None{};
    if (!x.valid() || !isFloat(x.dtype()) || !indsOk(inds)) return None{};
    const int K = stackWidth(w_q, bits, group);
    const int k = static_cast<int>(inds.size());
    if (K == 0 || x.size() != static_cast<std::size_t>(per_slot ? k * K : K)) return None{};
    const int N = w_q.shape(1);
    if (N % 8 != 0) return None{};

    const bool nv = mode == 1;
    auto kernel = getGatherQmvKernel(nv, per_slot);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[4];
    ConfigSlot<>& slot = slots[(nv ? 2 : 0) + (per_slot ? 1 : 0)];
    const mx::KernelConfig& config = cachedConfig(slot, LaunchKey{k, N, bits, group, x.dtype(), per_slot ? 1 : 0},
                                                  [&] { return rowsConfig(k, N, x.dtype(), group, bits, nv, per_slot); });
    std::vector<mx::array> inputs{x, w_q, scales};
    if (!nv) inputs.push_back(biases);
    inputs.insert(inputs.end(), {inds, cachedScalarInt(K), cachedScalarInt(N)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    return (*outs)[0];
}

base::Result<std::optional<mx::array>> gatherQmvGateUp(const mx::array& x, const ExpertStack& gate,
                                                       const ExpertStack& up, const mx::array& inds, int bits,
                                                       int group, int mode) {
    using None = std::optional<mx::array>;
    const base::Switches& sw = base::switches();
    if (!sw.moe_gateup_fused || sw.moe_gather_qmv_off) return None{};
    if (!kernelQuantOk(bits, group, mode, gate.scales, gate.biases) ||
        !kernelQuantOk(bits, group, mode, up.scales, up.biases))
        return None{};
    if (!x.valid() || !isHalf(x.dtype()) || !indsOk(inds)) return None{};
    if (gate.w.shape() != up.w.shape()) return None{};
    const int K = stackWidth(gate.w, bits, group);
    if (K == 0 || x.size() != static_cast<std::size_t>(K)) return None{};
    const int N = gate.w.shape(1), k = static_cast<int>(inds.size());
    if (N % 8 != 0) return None{};
    auto sigtab = swigluSigTable(x.dtype());
    if (!sigtab) return std::unexpected(sigtab.error());

    const bool nv = mode == 1;
    auto kernel = getGatherQmvGateUpKernel(nv);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[2];
    const mx::KernelConfig& config = cachedConfig(slots[nv ? 1 : 0], LaunchKey{k, N, bits, group, x.dtype(), 0},
                                                  [&] { return rowsConfig(k, N, x.dtype(), group, bits, nv, false); });
    std::vector<mx::array> inputs{x, gate.w, gate.scales};
    if (!nv) inputs.push_back(gate.biases);
    inputs.insert(inputs.end(), {up.w, up.scales});
    if (!nv) inputs.push_back(up.biases);
    inputs.insert(inputs.end(), {inds, *sigtab, cachedScalarInt(K), cachedScalarInt(N)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    logOnce(g_gateup_logged, "[moe] fused gate+up+SwiGLU kernel engaged: E_topk=" + std::to_string(k) +
                                 " inter=" + std::to_string(N) + " bits=" + std::to_string(bits) +
                                 " gs=" + std::to_string(group));
    return (*outs)[0];
}

base::Result<std::optional<mx::array>> gatherQmvDownReduce(const mx::array& x, const ExpertStack& down,
                                                           const mx::array& inds, const mx::array& scores, int bits,
                                                           int group, int mode) {
    using None = std::optional<mx::array>;
    const base::Switches& sw = base::switches();
    if (!sw.moe_down_reduce_fused || sw.moe_gather_qmv_off) return None{};
    if (!kernelQuantOk(bits, group, mode, down.scales, down.biases)) return None{};
    if (!x.valid() || !isHalf(x.dtype()) || !indsOk(inds)) return None{};
    if (!scores.valid() || scores.dtype() != x.dtype() || scores.ndim() != 1 || scores.size() != inds.size())
        return None{};
    const int k = static_cast<int>(inds.size());
    const int K = stackWidth(down.w, bits, group);
    if (k < 1 || k > 32 || K == 0 || x.size() != static_cast<std::size_t>(k) * K) return None{};
    const int N = down.w.shape(1);
    if (N % 4 != 0) return None{};

    const bool nv = mode == 1;
    auto kernel = getGatherQmvDownReduceKernel(nv);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[2];
    const mx::KernelConfig& config = cachedConfig(slots[nv ? 1 : 0], LaunchKey{k, N, bits, group, x.dtype(), 0}, [&] {
        mx::KernelConfig c;
        c.add_output_arg({N}, x.dtype());
        c.set_grid(N * k * 8, 1, 1);
        c.set_thread_group(32 * k, 1, 1);
        c.add_template_arg("T", x.dtype());
        c.add_template_arg("GS", group);
        c.add_template_arg("BITS", bits);
        c.add_template_arg("TOPK", k);
        c.add_template_arg("ROWS", 4);
        c.add_template_arg("NV", nv ? 1 : 0);
        return c;
    });
    std::vector<mx::array> inputs{x, down.w, down.scales};
    if (!nv) inputs.push_back(down.biases);
    inputs.insert(inputs.end(), {inds, scores, cachedScalarInt(K), cachedScalarInt(N)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    return (*outs)[0];
}

void logGatherQmvEngaged(int k, int inter, int hidden, int bits, int group) {
    logOnce(g_gather_logged, "[moe] gather-qmv kernel engaged: E_topk=" + std::to_string(k) +
                                 " inter=" + std::to_string(inter) + " hidden=" + std::to_string(hidden) +
                                 " bits=" + std::to_string(bits) + " gs=" + std::to_string(group));
}

void logDownReduceEngaged(int k, int inter, int hidden, int bits, int group) {
    logOnce(g_downred_logged, "[moe] fused down+reduce kernel engaged: E_topk=" + std::to_string(k) +
                                  " inter=" + std::to_string(inter) + " hidden=" + std::to_string(hidden) +
                                  " bits=" + std::to_string(bits) + " gs=" + std::to_string(group));
}

}  // namespace transformer
