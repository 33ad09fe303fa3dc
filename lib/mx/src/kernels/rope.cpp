// Rotary position embedding over rows of [..., L, D].
#include <algorithm>
#include <cmath>
#include <vector>

#include "fast_kernels.h"
#include "float_buffer.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

// Elements below which a loop stays on the calling thread.
constexpr std::int64_t kInlineWork = 8192;

// cos and sin of every angle a row needs, one table row per distinct
// position: row p holds cos(theta_i) at [p * 2h + i] and sin(theta_i) at
// [p * 2h + h + i] for the h rotated pairs.
struct AngleTable {
    std::vector<float> values;
    int half = 0;
    const float* cos_of(std::int64_t p) const { return values.data() + p * 2 * half; }
    const float* sin_of(std::int64_t p) const { return cos_of(p) + half; }
};

// base^(-2i / dims) for i < dims / 2 in float32. Every layer of a model asks
// for the same values, so the last ones computed are kept.
const std::vector<float>& base_inv_freq(float base_freq, int dims) {
    struct Kept {
        float base = 0;
        int dims = 0;
        std::vector<float> values;
    };
    thread_local Kept kept;
    if (kept.dims != dims || kept.base != base_freq || kept.values.empty()) {
        kept.values.resize(dims / 2);
        for (int i = 0; i < dims / 2; ++i)
            kept.values[i] = static_cast<float>(std::pow(static_cast<double>(base_freq), -2.0 * i / dims));
        kept.base = base_freq;
        kept.dims = dims;
    }
    return kept.values;
}

// theta = scale * position * inv_freq[i] in float32, for the positions
// offsets[b] + l of every batch entry b and row l < len.
void fill_angle_table(AngleTable& t, const std::vector<float>& inv_freq, float scale, const std::int32_t* offsets,
                      std::int64_t n_offsets, std::int64_t len) {
    t.half = static_cast<int>(inv_freq.size());
    std::int64_t positions = n_offsets * len;
    t.values.resize(static_cast<std::size_t>(positions * 2 * t.half));
    std::int64_t grain = std::max<std::int64_t>(1, kInlineWork / 16 / std::max(t.half, 1));
    parallel_for(positions, grain, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t p = b; p < e; ++p) {
            float pos = static_cast<float>(offsets[p / len] + p % len);
            float* c = t.values.data() + p * 2 * t.half;
            float* s = c + t.half;
            for (int i = 0; i < t.half; ++i) {
                float theta = scale * pos * inv_freq[i];
                c[i] = std::cos(theta);
                s[i] = std::sin(theta);
            }
        }
    });
}

// The angle table of those positions. The queries and keys of every layer of
// a step rotate by the same positions, so the last small table is kept per
// thread and served again while its positions, frequencies and scale hold;
// a large one is made in `scratch`.
const AngleTable& angle_table(const std::vector<float>& inv_freq, float scale, const std::int32_t* offsets,
                              std::int64_t n_offsets, std::int64_t len, AngleTable& scratch) {
    struct Kept {
        std::vector<float> inv_freq;
        float scale = 0;
        std::vector<std::int32_t> offsets;
        std::int64_t len = 0;
        AngleTable table;
    };
    constexpr std::int64_t kKeptValues = 1 << 16;
    thread_local Kept kept;
    if (kept.len == len && kept.scale == scale && kept.inv_freq == inv_freq &&
        std::equal(kept.offsets.begin(), kept.offsets.end(), offsets, offsets + n_offsets))
        return kept.table;
    if (n_offsets * len * static_cast<std::int64_t>(inv_freq.size()) > kKeptValues) {
        fill_angle_table(scratch, inv_freq, scale, offsets, n_offsets, len);
        return scratch;
    }
    fill_angle_table(kept.table, inv_freq, scale, offsets, n_offsets, len);
    kept.inv_freq = inv_freq;
    kept.scale = scale;
    kept.offsets.assign(offsets, offsets + n_offsets);
    kept.len = len;
    return kept.table;
}

// Rotates the first 2h values of one float row in place; the pair of i is
// (2i, 2i+1) when traditional, else (i, i+h).
void rotate_row(float* row, const float* c, const float* s, int half, bool traditional) {
    if (traditional) {
        for (int i = 0; i < half; ++i) {
            float x = row[2 * i], y = row[2 * i + 1];
            row[2 * i] = x * c[i] - y * s[i];
            row[2 * i + 1] = x * s[i] + y * c[i];
        }
        return;
    }
    float* lo = row;
    float* hi = row + half;
    for (int i = 0; i < half; ++i) {
        float x = lo[i], y = hi[i];
        lo[i] = x * c[i] - y * s[i];
        hi[i] = x * s[i] + y * c[i];
    }
}

// Where each row of x (its last axis, whose values lie one after another)
// begins, in elements from x's first element, its rows in logical order:
// the leading axes may have any strides (a query's heads sliced out of a
// stacked projection lie a whole projection row apart).
class RowStarts {
public:
    explicit RowStarts(const array& x)
        : shape_(x.shape().begin(), x.shape().end() - 1), strides_(x.strides().begin(), x.strides().end() - 1) {}
    std::int64_t at(std::int64_t r) const {
        std::int64_t at = 0;
        for (std::size_t i = shape_.size(); i-- > 0;) {
            at += r % shape_[i] * strides_[i];
            r /= shape_[i];
        }
        return at;
    }

private:
    std::vector<std::int64_t> shape_;
    Strides strides_;
};

}  // namespace

void rope_kernel(const array& x, int dims, bool traditional, float base_freq, float scale, const array& offsets,
                 const array& freqs, array& out) {
    allocate(out);
    std::int64_t d = x.shape(-1), len = x.ndim() >= 2 ? x.shape(-2) : 1;
    std::int64_t rows = d ? static_cast<std::int64_t>(x.size()) / d : 0;
    if (rows == 0 || len == 0) return;
    std::int64_t n_offsets = static_cast<std::int64_t>(offsets.size());
    std::int64_t rows_per_batch = n_offsets > 1 ? rows / n_offsets : rows;
    const std::int32_t* off = ptr<std::int32_t>(offsets);
    int half = dims / 2;
    std::vector<float> given;
    if (freqs.valid()) {
        given.resize(half);
        for (int i = 0; i < half; ++i) given[i] = 1.0f / ptr<float>(freqs)[i];
    }
    const std::vector<float>& inv_freq = freqs.valid() ? given : base_inv_freq(base_freq, dims);
    // All heads of a batch entry share its positions: the angles are computed
    // once per position, not once per row.
    AngleTable scratch;
    const AngleTable& angles = angle_table(inv_freq, scale, off, n_offsets > 1 ? n_offsets : 1, len, scratch);
    const RowStarts starts(x);
    const char* in = base(x);
    char* dst = base(out);
    std::size_t isz = x.itemsize(), osz = out.itemsize();
    Dtype in_type = x.dtype(), out_type = out.dtype();
    auto run = [&](std::int64_t b, std::int64_t e) {
        std::vector<float> row(d);
        // Row r is at position l = r % len of batch entry r / rows_per_batch.
        std::int64_t l = b % len;
        for (std::int64_t r = b; r < e; ++r, l = l + 1 == len ? 0 : l + 1) {
            floats_from(in + starts.at(r) * static_cast<std::int64_t>(isz), in_type, row.data(), d);
            std::int64_t p = (n_offsets > 1 ? r / rows_per_batch : 0) * len + l;
            rotate_row(row.data(), angles.cos_of(p), angles.sin_of(p), half, traditional);
            floats_to(row.data(), dst + r * d * osz, out_type, d);
        }
    };
    if (rows * d <= kInlineWork) return run(0, rows);
    parallel_for(rows, std::max<std::int64_t>(1, kInlineWork / std::max<std::int64_t>(d, 1)), run);
}

}  // namespace mx::detail
