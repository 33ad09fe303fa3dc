#pragma once
// Position encoding of DeepSeek-V4 attention: only the last `width` values of
// a head are rotated, in adjacent pairs. Host cosine and sine tables (plain
// for uncompressed layers, YaRN-scaled for compressed ones) grow on demand;
// two operations rotate tails with one position or a position per row; and
// GpuRows is the growing array of fixed-width rows the attention and draft
// stages accumulate.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// Row p holds cos (sin) of p × inv_freq[i] for i < half.
struct FreqTable {
    std::vector<float> cos, sin;
    std::uint64_t half = 0;
    std::uint64_t positions() const { return half == 0 ? 0 : cos.size() / half; }
};

// Tables of `positions` rows for a rotary width `dim`; a non-zero trained_len
// scales the frequencies (YaRN ramp between the beta_fast and beta_slow
// correction bounds). Errors: OutOfMemory.
base::Result<FreqTable> precomputeFreqs(std::uint64_t dim, std::uint64_t positions, std::uint32_t trained_len,
                                        double base, double factor, double beta_fast, double beta_slow);

// The model's two cached tables and the numbers they are made from.
struct RotaryTables {
    std::uint64_t width = 0;  // qk_rope_head_dim
    double rope_base = 0, compressed_base = 0;
    double factor = 1, beta_fast = 32, beta_slow = 1;
    std::uint32_t trained_len = 0;  // 0: no scaling
    std::optional<FreqTable> plain, compressed;

    static RotaryTables fromConfig(const model::ModelConfig& config);
};

// plain: rope_theta, unscaled (layers of ratio 0 and the draft stages);
// compressed: compress_rope_theta with scaling (every other layer).
enum class RotaryKind { plain, compressed };

// The cached table, holding at least `needed` positions; a shorter one is
// rebuilt with max(2 × needed, 256). The pointer stays valid until a later
// call of the same kind grows the table. Errors: OutOfMemory.
base::Result<const FreqTable*> freqsFor(RotaryTables& tables, RotaryKind kind, std::uint64_t needed);

// x [..., W] with its last rope_dim values rotated by one position (cos and
// sin [rope_dim / 2]); inverse rotates by the negative angle. The rotated
// part is float32. Errors: MlxError.
base::Result<mx::array> gpuRopeTail(const mx::array& x, std::uint64_t rope_dim, const mx::array& cos,
                                    const mx::array& sin, bool inverse);
// The same with row r of x (its first axis) rotated by row r of the tables
// [R, rope_dim / 2]; the middle axes share their row's position.
base::Result<mx::array> gpuRopeTailRows(const mx::array& x, std::uint64_t rope_dim, const mx::array& cos_rows,
                                        const mx::array& sin_rows, bool inverse);

// A float32 array [capacity, width] whose first `rows` rows are valid.
struct GpuRows {
    mx::array array;
    std::uint64_t rows = 0;
    std::uint64_t capacity = 0;
    std::uint64_t width = 0;

    // Appends new_rows [n, width]. A full buffer grows to max(capacity × 5/4,
    // rows + n), at least 64 rows. On failure the buffer keeps its old array
    // and counts. Errors: MlxError.
    base::Result<void> appendGpu(const mx::array& new_rows, std::uint64_t n);
};

}  // namespace deepseek_v4
