// Rotary position embedding over rows of [..., L, D].
#include <cmath>
#include <vector>

#include "fast_kernels.h"
#include "float_buffer.h"
#include "thread_pool.h"

namespace mx::detail {

void rope_kernel(const array& x, int dims, bool traditional, float base_freq, float scale, const array& offsets,
                 const array& freqs, array& out) {
    allocate(out);
    std::int64_t d = x.shape(-1), len = x.ndim() >= 2 ? x.shape(-2) : 1;
    std::int64_t rows = d ? static_cast<std::int64_t>(x.size()) / d : 0;
    std::int64_t n_offsets = static_cast<std::int64_t>(offsets.size());
    std::int64_t rows_per_batch = n_offsets > 1 ? rows / n_offsets : rows;
    const std::int32_t* off = ptr<std::int32_t>(offsets);
    int half = dims / 2;
    std::vector<float> inv_freq(half);
    for (int i = 0; i < half; ++i)
        inv_freq[i] = freqs.valid() ? 1.0f / ptr<float>(freqs)[i]
                                    : static_cast<float>(std::pow(static_cast<double>(base_freq), -2.0 * i / dims));
    const char* in = base(x);
    char* dst = base(out);
    std::size_t isz = x.itemsize(), osz = out.itemsize();
    parallel_for(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(d, 1)), [&](std::int64_t b,
                                                                                          std::int64_t e) {
        std::vector<float> row(d), res(d);
        for (std::int64_t r = b; r < e; ++r) {
            floats_from(in + r * d * isz, x.dtype(), row.data(), d);
            float pos = static_cast<float>(off[n_offsets > 1 ? r / rows_per_batch : 0] + r % len);
            for (int i = 0; i < half; ++i) {
                float theta = scale * pos * inv_freq[i];
                float c = std::cos(theta), s = std::sin(theta);
                std::int64_t a = traditional ? 2 * i : i, z = traditional ? 2 * i + 1 : i + half;
                res[a] = row[a] * c - row[z] * s;
                res[z] = row[a] * s + row[z] * c;
            }
            for (std::int64_t i = dims; i < d; ++i) res[i] = row[i];
            floats_to(res.data(), dst + r * d * osz, out.dtype(), d);
        }
    });
}

}  // namespace mx::detail
