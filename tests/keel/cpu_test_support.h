#pragma once
// Pieces of the CPU kernel tests: seeded weight rows of every CPU type in a
// fixture-written GGUF file, mapped as the engine maps a model; pools of a
// given size; the instruction-set forms this processor runs; and plain
// references of the Q8_0 and F16 row sums written from their fixed order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_gguf.h"
#include "keel_test_support.h"

namespace keel_test {

// A GGUF file of the writer's tensors, opened and mapped.
class MappedTensors {
public:
    explicit MappedTensors(const fixtures::GgufWriter& writer) {
        writer.write(dir_ / "rows.gguf");
        model_ = std::make_unique<OpenedModel>(dir_ / "rows.gguf");
    }
    const keel_model* model() const { return model_->get(); }
    const keel_tensor* tensor(const std::string& name) const {
        const keel_tensor* t = model_find_tensor(model(), name.c_str());
        EXPECT_NE(t, nullptr) << name;
        return t;
    }
    const std::uint8_t* data(const std::string& name) const { return model()->base + tensor(name)->offset; }

private:
    fixtures::TempDir dir_;
    std::unique_ptr<OpenedModel> model_;
};

// Floats in [-scale, scale) from a seed.
inline std::vector<float> seeded(std::uint64_t seed, std::size_t n, float scale = 1.0f) {
    return fixtures::seededFloats(seed, n, scale);
}

// Restarts the pool with `threads` participants; the next test starts afresh.
class ScopedPool {
public:
    explicit ScopedPool(std::int32_t threads) {
        keel_threads_shutdown();
        keel_threads_set_option(threads);
        keel_threads_init();
    }
    ~ScopedPool() { keel_threads_shutdown(); }
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;
};

// Runs f once under each instruction-set form this processor has (the
// AVX-512 form with and without its VBMI/GFNI IQ2_XXS decoding), then
// returns to the best one.
template <class F>
void forEachForm(F&& f) {
    for (auto isa : {keel_cpu_isa::scalar, keel_cpu_isa::avx2, keel_cpu_isa::avx512}) {
        if (!keel_cpu_isa_force(isa)) continue;
        SCOPED_TRACE(static_cast<int>(isa));
        f(isa);
        if (isa == keel_cpu_isa::avx512 && keel_quants_vbmi_force(true)) {
            SCOPED_TRACE("AVX-512 without VBMI/GFNI");
            keel_quants_vbmi_force(false);
            f(isa);
            keel_quants_vbmi_force(true);
        }
    }
    for (auto isa : {keel_cpu_isa::avx512, keel_cpu_isa::avx2})
        if (keel_cpu_isa_force(isa)) return;
}

inline float halfValue(std::uint16_t h) {
    // IEEE half to float by arithmetic: sign, exponent, mantissa.
    const int e = (h >> 10) & 31, m = h & 1023;
    const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
    if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
    if (e == 31) return m == 0 ? sign * INFINITY : NAN;
    return sign * std::ldexp(static_cast<float>(1024 + m), e - 25);
}

// The Q8_0 row sum as specified: whole rows of 32s take two 4-lane
// accumulators over even and odd blocks, other rows one fused chain.
inline float referenceQ8_0(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n) {
    const std::uint64_t nb = (n + 31) / 32;
    if (nb == 0) return 0.0f;
    if (n % 32 != 0) {
        float s = 0.0f;
        for (std::uint64_t b = 0; b < nb; ++b) {
            const std::uint64_t count = b + 1 == nb ? n % 32 : 32;
            std::int64_t isum = 0;
            for (std::uint64_t i = 0; i < count; ++i) isum += w[b].qs[i] * xq[32 * b + i];
            s = std::fma(xs[b] * halfValue(w[b].d), static_cast<float>(isum), s);
        }
        return s;
    }
    float acc[2][4] = {};
    for (std::uint64_t b = 0; b < nb; ++b)
        for (int k = 0; k < 4; ++k) {
            std::int64_t lane = 0;
            for (int i = 0; i < 4; ++i)
                lane += w[b].qs[4 * k + i] * xq[32 * b + 4 * k + i] +
                        w[b].qs[16 + 4 * k + i] * xq[32 * b + 16 + 4 * k + i];
            acc[b % 2][k] = std::fma(static_cast<float>(lane), xs[b] * halfValue(w[b].d), acc[b % 2][k]);
        }
    return ((acc[0][0] + acc[1][0]) + (acc[0][1] + acc[1][1])) + ((acc[0][2] + acc[1][2]) + (acc[0][3] + acc[1][3]));
}

// The F16 row sum as specified.
inline float referenceF16(const std::uint16_t* w, const float* x, std::uint64_t n) {
    float s = 0.0f;
    if (n < 8) {
        for (std::uint64_t i = 0; i < n; ++i) s = std::fma(halfValue(w[i]), x[i], s);
        return s;
    }
    float a[4] = {}, b[4] = {};
    const std::uint64_t whole = n / 8 * 8;
    for (std::uint64_t j = 0; j < whole; j += 8)
        for (int k = 0; k < 4; ++k) {
            a[k] = std::fma(halfValue(w[j + k]), x[j + k], a[k]);
            b[k] = std::fma(halfValue(w[j + 4 + k]), x[j + 4 + k], b[k]);
        }
    s = ((a[0] + b[0]) + (a[1] + b[1])) + ((a[2] + b[2]) + (a[3] + b[3]));
    for (std::uint64_t i = whole; i < n; ++i) s = std::fma(halfValue(w[i]), x[i], s);
    return s;
}

inline std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

}  // namespace keel_test
