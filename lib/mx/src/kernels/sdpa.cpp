// Scaled dot-product attention on the CPU. One task covers one key/value head,
// the query rows of every query head that reads it (grouped-query attention
// without copies), and a range of keys; keys are processed in blocks with an
// online float32 softmax. Decode (few query rows) splits the keys into a
// fixed number of ranges so every core has work; the partial results are
// merged in range order, so the result does not depend on the thread count.
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "dispatch.h"
#include "fast_kernels.h"
#include "float_buffer.h"
#include "simd/simd.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

constexpr std::int64_t key_block = 64;
constexpr std::int64_t decode_rows = 4;      // up to this many query rows count as decode
constexpr std::int64_t keys_per_split = 256;  // key range of one decode task
constexpr std::int64_t prefill_rows = 16;    // query rows per prefill task
constexpr float neg_inf = -std::numeric_limits<float>::infinity();

// Element (b, h, i, j) offsets of a 4-D array, in elements.
struct Strides4 {
    std::int64_t s[4];
    explicit Strides4(const array& a) {
        for (int i = 0; i < 4; ++i) s[i] = a.strides()[i];
    }
    std::int64_t at(std::int64_t b, std::int64_t h, std::int64_t i) const { return b * s[0] + h * s[1] + i * s[2]; }
};

// mask[b, h, i, j0 .. j0 + n) as additive float values (−inf where a boolean
// mask is false).
void mask_values(const array& mask, const Strides4& ms, std::int64_t b, std::int64_t h, std::int64_t i,
                 std::int64_t j0, std::int64_t n, float* out) {
    std::int64_t off = ms.at(b, h, i) + j0 * ms.s[3];
    dispatch_real(mask.dtype(), "scaled_dot_product_attention mask", [&]<class T>() {
        const T* p = ptr<T>(mask) + off;
        for (std::int64_t j = 0; j < n; ++j) {
            if constexpr (std::is_same_v<T, bool>) out[j] = p[j * ms.s[3]] ? 0.0f : neg_inf;
            else out[j] = convert<float>(p[j * ms.s[3]]);
        }
    });
}

}  // namespace

void sdpa_kernel(const array& q, const array& k, const array& v, float scale, bool causal, const array& mask,
                 array& out) {
    allocate(out);
    const std::int64_t batch = q.shape(0), hq = q.shape(1), len = q.shape(2), d = q.shape(3);
    const std::int64_t hkv = k.shape(1), keys = k.shape(2), dv = v.shape(3);
    const std::int64_t rep = hq / hkv;
    if (out.size() == 0) return;
    const bool decode = len <= decode_rows;
    const std::int64_t qrows = decode ? len : prefill_rows;
    const std::int64_t qblocks = (len + qrows - 1) / qrows;
    const std::int64_t splits = decode ? std::max<std::int64_t>(1, (keys + keys_per_split - 1) / keys_per_split) : 1;
    const std::int64_t split_len = (keys + splits - 1) / splits;
    const std::int64_t task_rows = rep * qrows;
    const std::int64_t tasks = batch * hkv * qblocks * splits;
    const std::int64_t part = dv + 2;  // m, l, acc[dv]
    FloatBuffer partial(static_cast<std::size_t>(tasks * task_rows * part));
    const Strides4 qs(q), ks(k), vs(v);
    const Strides4 ms = mask.valid() ? Strides4(mask) : Strides4(q);
    const auto& kern = simd::kernels();
    const std::int64_t shift = keys - len;  // query row i is at position shift + i

    // Threads take tasks one at a time as they finish (causal tasks differ in
    // size).
    std::atomic<std::int64_t> next_task{0};
    parallel_for(std::min<std::int64_t>(tasks, thread_count()), 1, [&](std::int64_t, std::int64_t) {
        // Keys of a block are stored transposed ([d, key_block]) so a query
        // row's scores come out 16 keys at a time.
        std::vector<float> qf(task_rows * d), kt(key_block * d), krow(d), vf(key_block * dv), scores(key_block),
            mrow(key_block);
        for (std::int64_t t = next_task++; t < tasks; t = next_task++) {
            std::int64_t sp = t % splits, rest = t / splits;
            std::int64_t qb = rest % qblocks;
            rest /= qblocks;
            std::int64_t g = rest % hkv, b = rest / hkv;
            std::int64_t i0 = qb * qrows, i1 = std::min(len, i0 + qrows), nq = i1 - i0;
            std::int64_t s0 = sp * split_len, s1 = std::min(keys, s0 + split_len);
            if (causal) s1 = std::min(s1, shift + i1);
            float* res = partial.data() + t * task_rows * part;
            for (std::int64_t r = 0; r < rep * nq; ++r) {
                std::int64_t h = g * rep + r / nq, i = i0 + r % nq;
                floats_from(base(q) + qs.at(b, h, i) * q.itemsize(), q.dtype(), qf.data() + r * d, d);
                float* pr = res + r * part;
                pr[0] = neg_inf;
                pr[1] = 0.0f;
                std::fill_n(pr + 2, dv, 0.0f);
            }
            for (std::int64_t j0 = s0; j0 < s1; j0 += key_block) {
                std::int64_t jb = std::min(key_block, s1 - j0);
                for (std::int64_t j = 0; j < jb; ++j) {
                    floats_from(base(k) + ks.at(b, g, j0 + j) * k.itemsize(), k.dtype(), krow.data(), d);
                    for (std::int64_t c = 0; c < d; ++c) kt[c * key_block + j] = krow[c];
                    floats_from(base(v) + vs.at(b, g, j0 + j) * v.itemsize(), v.dtype(), vf.data() + j * dv, dv);
                }
                for (std::int64_t r = 0; r < rep * nq; ++r) {
                    std::int64_t h = g * rep + r / nq, i = i0 + r % nq;
                    std::int64_t visible = causal ? std::min(jb, shift + i + 1 - j0) : jb;
                    if (visible <= 0) continue;
                    if (mask.valid()) mask_values(mask, ms, b, h, i, j0, visible, mrow.data());
                    kern.row_scores(qf.data() + r * d, kt.data(), d, key_block, (visible + 15) / 16 * 16,
                                    scores.data());
                    float block_max = neg_inf;
                    for (std::int64_t j = 0; j < visible; ++j) {
                        float s = scores[j] * scale;
                        if (mask.valid()) s += mrow[j];
                        scores[j] = s;
                        block_max = std::max(block_max, s);
                    }
                    if (block_max == neg_inf) continue;
                    float* pr = res + r * part;
                    float m_new = std::max(pr[0], block_max);
                    float alpha = std::exp(pr[0] - m_new);
                    float sum = 0.0f;
                    for (std::int64_t j = 0; j < visible; ++j) sum += (scores[j] = std::exp(scores[j] - m_new));
                    if (dv % 16 == 0) {
                        kern.weighted_rows(scores.data(), vf.data(), visible, dv, alpha, pr + 2);
                    } else {
                        for (std::int64_t j = 0; j < visible; ++j)
                            kern.scale_axpy(j == 0 ? alpha : 1.0f, scores[j], vf.data() + j * dv, pr + 2, dv);
                    }
                    pr[0] = m_new;
                    pr[1] = pr[1] * alpha + sum;
                }
            }
        }
    });

    // Merge the key ranges of each output row in order.
    const std::int64_t out_rows = batch * hq * len;
    parallel_for(out_rows, 16, [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> acc(dv);
        for (std::int64_t row = r0; row < r1; ++row) {
            std::int64_t i = row % len, h = (row / len) % hq, b = row / (len * hq);
            std::int64_t g = h / rep, qb = i / qrows, nq = std::min(len, qb * qrows + qrows) - qb * qrows;
            std::int64_t r = (h % rep) * nq + (i - qb * qrows);
            std::int64_t first = ((b * hkv + g) * qblocks + qb) * splits;
            float m = neg_inf;
            for (std::int64_t sp = 0; sp < splits; ++sp) m = std::max(m, partial.data()[((first + sp) * task_rows + r) * part]);
            std::fill(acc.begin(), acc.end(), 0.0f);
            float l = 0.0f;
            if (m != neg_inf) {
                for (std::int64_t sp = 0; sp < splits; ++sp) {
                    const float* pr = partial.data() + ((first + sp) * task_rows + r) * part;
                    if (pr[0] == neg_inf) continue;
                    float w = std::exp(pr[0] - m);
                    l += pr[1] * w;
                    for (std::int64_t c = 0; c < dv; ++c) acc[c] += pr[2 + c] * w;
                }
            }
            float inv = l > 0.0f ? 1.0f / l : 0.0f;
            for (auto& a : acc) a *= inv;
            floats_to(acc.data(), base(out) + row * dv * out.itemsize(), out.dtype(), dv);
        }
    });
}

}  // namespace mx::detail
