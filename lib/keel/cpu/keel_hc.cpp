#include "keel/cpu/keel_hc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = std::uint64_t;

constexpr float kHcEps = 1e-6f;
constexpr std::uint32_t kMaxMix = 2 * KEEL_MAX_HC + KEEL_MAX_HC * KEEL_MAX_HC;

const float* f32Of(const keel_model* model, const keel_tensor* t) {
    return reinterpret_cast<const float*>(model->base + t->offset);
}

void projectLogits(const keel_model* model, const keel_tensor* fn, const float* tmp, float* logits, bool serial) {
    if (fn->type != KEEL_TYPE_F16 || fn->n_dims != 2) keel_die("expected a 2D F16 tensor");
    matvec_dense_task task{logits, model->base + fn->offset, tmp, fn->dims[0]};
    if (serial)
        matvec_f16_worker(&task, 0, fn->dims[1]);
    else
        keel_parallel_for_min_rows(fn->dims[1], matvec_f16_worker, &task,
                                   matvec_min_rows(fn->dims[0], fn->dims[1]));
}

void columnPass(float* comb, std::uint32_t H) {
    for (std::uint32_t h = 0; h < H; ++h) {
        float d = 0.0f;
        for (std::uint32_t k = 0; k < H; ++k) d += comb[k * H + h];
        const float inv = 1.0f / (d + kHcEps);
        for (std::uint32_t k = 0; k < H; ++k) comb[k * H + h] *= inv;
    }
}

void sinkhorn(const float* logits, const float* base, float comb_scale, float* comb, std::uint32_t H) {
    for (std::uint32_t k = 0; k < H; ++k) {
        float z[KEEL_MAX_HC], e[KEEL_MAX_HC];
        float m = -1e30f;
        for (std::uint32_t h = 0; h < H; ++h) {
            const std::uint32_t i = 2 * H + k * H + h;
            z[h] = std::fma(logits[i], comb_scale, base[i]);
            m = z[h] > m ? z[h] : m;
        }
        float s = 0.0f;
        for (std::uint32_t h = 0; h < H; ++h) {
            e[h] = std::exp(z[h] - m);
            s += e[h];
        }
        const float inv = 1.0f / s;
        for (std::uint32_t h = 0; h < H; ++h) comb[k * H + h] = std::fma(e[h], inv, kHcEps);
    }
    columnPass(comb, H);
    for (std::uint32_t it = 1; it < keel_active_variant.n_sinkhorn_iter; ++it) {
        for (std::uint32_t k = 0; k < H; ++k) {
            float d = 0.0f;
            for (std::uint32_t h = 0; h < H; ++h) d += comb[k * H + h];
            const float inv = 1.0f / (d + kHcEps);
            for (std::uint32_t h = 0; h < H; ++h) comb[k * H + h] *= inv;
        }
        columnPass(comb, H);
    }
}

// The HC post of one position: b(j) is the half's output at column j.
template <class B>
void postRow(float* out, B b, const float* state, const float* post, const float* comb, std::uint32_t E,
             std::uint32_t H) {
    const std::uint32_t grouped = H / 4 * 4;
    for (std::uint32_t i = 0; i < H; ++i)
        for (std::uint32_t j = 0; j < E; ++j) {
            float v = post[i] * b(j);
            if (grouped != 0) {
                float a = 0.0f, bb = 0.0f, c = 0.0f;
                for (std::uint32_t k = 0; k < grouped; k += 4) {
                    v = std::fma(state[u64{k} * E + j], comb[k * H + i], v);
                    a = std::fma(state[u64{k + 1} * E + j], comb[(k + 1) * H + i], a);
                    bb = std::fma(state[u64{k + 2} * E + j], comb[(k + 2) * H + i], bb);
                    c = std::fma(state[u64{k + 3} * E + j], comb[(k + 3) * H + i], c);
                }
                v = c + (bb + (a + v));
            }
            for (std::uint32_t k = grouped; k < H; ++k) v = std::fma(state[u64{k} * E + j], comb[k * H + i], v);
            out[u64{i} * E + j] = v;
        }
}

}  // namespace

void hc_pre_from_state_one_scratch(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                                   const keel_tensor* base, const float* state, float* x, float* post, float* comb,
                                   float* tmp, bool serial) {
    const std::uint32_t H = keel_active_variant.n_hc;
    const u64 E = keel_active_variant.n_embd;
    if (H == 0) {
        std::memset(x, 0, E * sizeof(float));
        return;
    }
    keel_rms_norm_row(tmp, state, nullptr, H * E, keel_active_variant.rms_eps);
    float logits[kMaxMix];
    projectLogits(model, fn, tmp, logits, serial);
    const float* s = f32Of(model, scale);
    const float* b = f32Of(model, base);
    float pre[KEEL_MAX_HC];
    for (std::uint32_t h = 0; h < H; ++h) {
        pre[h] = 1.0f / (1.0f + std::exp(-(logits[h] * s[0] + b[h]))) + kHcEps;
        post[h] = 2.0f / (1.0f + std::exp(-(logits[H + h] * s[1] + b[H + h])));
    }
    sinkhorn(logits, b, s[2], comb, H);
    for (u64 e = 0; e < E; ++e) {
        float v = 0.0f;
        for (std::uint32_t h = 0; h < H; ++h) v = std::fma(pre[h], state[h * E + e], v);
        x[e] = v;
    }
}

void hc_pre_from_state_one(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                           const keel_tensor* base, const float* state, float* x, float* post, float* comb) {
    const u64 n = u64{keel_active_variant.n_hc} * keel_active_variant.n_embd;
    auto* tmp = static_cast<float*>(xmalloc((n == 0 ? 1 : n) * sizeof(float)));
    hc_pre_from_state_one_scratch(model, fn, scale, base, state, x, post, comb, tmp, false);
    std::free(tmp);
}

void hc_post_one(float* out, const float* y, const float* state, const float* post, const float* comb, std::uint32_t E,
                 std::uint32_t H) {
    if (E == 0 || H == 0) return;
    postRow(
        out, [y](std::uint32_t j) { return y[j]; }, state, post, comb, E, H);
}

void hc_pre_norm_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_pre_norm_batch_task*>(task);
    const u64 E = keel_active_variant.n_embd, H = t->H;
    auto* tmp = static_cast<float*>(xmalloc((t->row_len == 0 ? 1 : t->row_len) * sizeof(float)));
    const float* w = f32Of(t->model, t->norm);
    for (u64 p = first; p < end; ++p) {
        const float* state = t->states + p * t->row_len;
        if (t->copy != nullptr) {
            std::memcpy(t->copy + p * t->row_len, state, t->row_len * sizeof(float));
            state = t->copy + p * t->row_len;
        }
        hc_pre_from_state_one_scratch(t->model, t->fn, t->scale, t->base, state, t->x + p * E, t->post + p * H,
                                      t->comb + p * H * H, tmp, true);
        keel_rms_norm_row(t->normed + p * E, t->x + p * E, w, E, keel_active_variant.rms_eps);
    }
    std::free(tmp);
}

void hc_post_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_post_batch_task*>(task);
    if (first >= end || t->E == 0 || t->H == 0) return;
    const u64 E = t->E, H = t->H;
    for (u64 p = first; p < end; ++p) {
        const float* y = t->y + p * E;
        postRow(
            t->out + p * t->stride, [y](std::uint32_t j) { return y[j]; }, t->residual + p * t->stride, t->post + p * H,
            t->comb + p * H * H, t->E, t->H);
    }
}

void hc_post_sum_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const hc_post_sum_batch_task*>(task);
    if (first >= end || t->E == 0 || t->H == 0) return;
    const u64 E = t->E, H = t->H;
    for (u64 p = first; p < end; ++p) {
        const float* a = t->first + p * E;
        const float* b = t->second + p * E;
        postRow(
            t->out + p * t->stride, [a, b](std::uint32_t j) { return a[j] + b[j]; }, t->residual + p * t->stride,
            t->post + p * H, t->comb + p * H * H, t->E, t->H);
    }
}
