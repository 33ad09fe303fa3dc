/*
 * Gives tests the numbers to hold the layer's kernels against. referenceLayer projects each hidden
 * vector, runs the q, k and v channels through a causal convolution, normalizes heads, derives two
 * gates and appends the results to the flat vectors of a RecurrenceInputs. recurrence walks those
 * with a decaying state per value head, and its y returns through a norm, the z gate and the
 * output projection.
 */
#pragma once
// A float reference of the gated delta net: the recurrence in double
// precision and the whole layer over a sequence, written from the layer's
// definition and independent of its kernels.
#include <cmath>
#include <vector>

#include "dense_reference.h"
#include "fixtures/safetensors_writer.h"
#include "mx/array.h"

namespace gdn_test {

using Vec = std::vector<float>;

inline float bf16(float v) { return fixtures::bf16ToFloat(fixtures::floatToBF16(v)); }

// Inputs of one recurrence run, as arrays and as the host floats they hold.
struct RecurrenceInputs {
    // Hv must be a multiple of Hk, since consecutive value heads share one key head.
    int B, T, Hk, Hv, Dk, Dv;
    // recurrence reads only the float vectors below, so referenceLayer leaves these
    // default-constructed.
    mx::array q, k, v, g, beta, state;
    // qf and kf are [B, T, Hk, Dk], vf [B, T, Hv, Dv], gf and bf [B, T, Hv], sf [B, Hv, Dv, Dk].
    Vec qf, kf, vf, gf, bf, sf;
};

// The recurrence in double precision: y [B, T, Hv, Dv], the state after
// every step [T][B, Hv, Dv, Dk] and the final state.
struct Recurrence {
    Vec y;
    std::vector<Vec> states;
};

inline Recurrence recurrence(const RecurrenceInputs& r) {
    Recurrence out;
    out.y.assign(static_cast<std::size_t>(r.B * r.T * r.Hv * r.Dv), 0.0f);
    std::vector<double> S(r.sf.begin(), r.sf.end());
    for (int t = 0; t < r.T; ++t) {
        for (int b = 0; b < r.B; ++b)
            for (int hv = 0; hv < r.Hv; ++hv) {
                const int hk = hv / (r.Hv / r.Hk);
                const std::size_t head = static_cast<std::size_t>((b * r.T + t) * r.Hv + hv);
                const float* k = r.kf.data() + ((b * r.T + t) * r.Hk + hk) * r.Dk;
                const float* q = r.qf.data() + ((b * r.T + t) * r.Hk + hk) * r.Dk;
                for (int j = 0; j < r.Dv; ++j) {
                    double* row = S.data() + ((static_cast<std::size_t>(b) * r.Hv + hv) * r.Dv + j) * r.Dk;
                    double m = 0;
                    // The row decays in place before it is read, and y reads it after the write.
                    // With one feature, state 2, g 0.5, k 1, v 3, beta 0.5 and q 1: decayed 1, m
                    // 1, delta 1, new state 2, y 2.
                    for (int i = 0; i < r.Dk; ++i) m += (row[i] *= r.gf[head]) * k[i];
                    const double delta = (r.vf[head * r.Dv + j] - m) * r.bf[head];
                    double y = 0;
                    for (int i = 0; i < r.Dk; ++i) y += (row[i] += delta * k[i]) * q[i];
                    out.y[head * r.Dv + j] = static_cast<float>(y);
                }
            }
        out.states.emplace_back(S.begin(), S.end());
    }
    return out;
}

struct LayerWeights {
    int hidden = 48, Hk = 2, Hv = 4, Dk = 32, Dv = 32, K = 4;
    Vec w_qkv, w_z, w_a, w_b, conv, a_log, dt_bias, norm, w_out;  // [out, in]
};

inline float siluOf(float x) { return x / (1.0f + std::exp(-x)); }

// The layer over a whole sequence h [T][hidden] in float.
inline std::vector<Vec> referenceLayer(const LayerWeights& l, const std::vector<Vec>& h, float eps) {
    const int T = static_cast<int>(h.size()), Wk = l.Hk * l.Dk, Wv = l.Hv * l.Dv, Wc = 2 * Wk + Wv;
    std::vector<Vec> mixed(T), z(T), a(T), b(T);
    for (int t = 0; t < T; ++t) {
        mixed[t] = dense_test::linear(l.w_qkv, h[t]);
        z[t] = dense_test::linear(l.w_z, h[t]);
        a[t] = dense_test::linear(l.w_a, h[t]);
        b[t] = dense_test::linear(l.w_b, h[t]);
    }
    RecurrenceInputs r{1, T, l.Hk, l.Hv, l.Dk, l.Dv};
    // A normalized head has length near sqrt(Dk), so inv_sqrt brings keys to about unit length; a
    // write with beta 1 then makes the row read back v for that key.
    const float inv_dk = bf16(1.0f / static_cast<float>(l.Dk)), inv_sqrt = bf16(std::sqrt(1.0f / l.Dk));
    for (int t = 0; t < T; ++t) {
        Vec c(Wc);
        for (int ch = 0; ch < Wc; ++ch) {
            double acc = 0;
            // The last tap weighs the current step. With K 4 at t 1, taps 2 and 3 read steps 0 and
            // 1, and taps 0 and 1 fall before the start and add nothing.
            for (int j = 0; j < l.K; ++j)
                if (t - (l.K - 1) + j >= 0) acc += double(l.conv[ch * l.K + j]) * mixed[t - (l.K - 1) + j][ch];
            c[ch] = siluOf(static_cast<float>(acc));
        }
        // Appends to dst, so steps and heads must be visited in ascending order to give the layout
        // recurrence indexes.
        auto headNorm = [&](int from, float scale, Vec& dst) {
            for (int hk = 0; hk < l.Hk; ++hk) {
                double ss = 0;
                for (int i = 0; i < l.Dk; ++i) ss += double(c[from + hk * l.Dk + i]) * c[from + hk * l.Dk + i];
                const double inv = 1.0 / std::sqrt(ss / l.Dk + 1e-6);
                for (int i = 0; i < l.Dk; ++i) dst.push_back(static_cast<float>(c[from + hk * l.Dk + i] * inv * scale));
            }
        };
        headNorm(0, inv_dk, r.qf);
        headNorm(Wk, inv_sqrt, r.kf);
        r.vf.insert(r.vf.end(), c.begin() + 2 * Wk, c.end());
        for (int hv = 0; hv < l.Hv; ++hv) {
            // Softplus keeps sp positive, which holds the decay between 0 and 1: with a_log 0 and
            // a plus dt_bias 0, sp is 0.693 and the decay 0.5.
            const double sp = std::log1p(std::exp(double(a[t][hv]) + l.dt_bias[hv]));
            r.gf.push_back(bf16(static_cast<float>(std::exp(-std::exp(double(l.a_log[hv])) * sp))));
            r.bf.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-double(b[t][hv])))));
        }
    }
    r.sf.assign(static_cast<std::size_t>(l.Hv * l.Dv * l.Dk), 0.0f);
    const Recurrence rec = recurrence(r);
    std::vector<Vec> out(T);
    for (int t = 0; t < T; ++t) {
        Vec o(Wv);
        for (int hv = 0; hv < l.Hv; ++hv) {
            const float* y = rec.y.data() + (t * l.Hv + hv) * l.Dv;
            double ss = 0;
            for (int j = 0; j < l.Dv; ++j) ss += double(y[j]) * y[j];
            const double inv = 1.0 / std::sqrt(ss / l.Dv + eps);
            for (int j = 0; j < l.Dv; ++j)
                o[hv * l.Dv + j] = static_cast<float>(y[j] * inv * l.norm[j]) * siluOf(z[t][hv * l.Dv + j]);
        }
        out[t] = dense_test::linear(l.w_out, o);
    }
    return out;
}

}  // namespace gdn_test
