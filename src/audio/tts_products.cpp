/*
 * Multiplies a single 16-bit row by several dense weights in one custom kernel node, or falls back
 * to one linearForward each when type, shape or memory layout does not fit. sharedInputProducts
 * chooses through fusable, then hands x and the weights to the kernel from kernelFor. When the
 * node runs, sharedInputBody widens x to float once, cuts the weights into pieces and lets the
 * workers draw them from a shared counter.
 */
#include "audio/tts_products.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "audio/tts_layers.h"
#include "mx/custom_kernel.h"
#include "mx/dtype.h"
#include "mx/quantized.h"
#include "transformer/kernel_support.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

// Weight stretches of about 64 KiB: threads take them as they finish, so a
// core busy elsewhere holds back one stretch, not a share.
constexpr std::int64_t kStretchValues = std::int64_t(1) << 15;

float halfToFloat(std::uint16_t bits, bool bf16) {
    return bf16 ? mx::bf16_bits_to_float(bits) : mx::f16_bits_to_float(bits);
}

std::uint16_t floatToHalf(float v, bool bf16) { return bf16 ? mx::float_to_bf16_bits(v) : mx::float_to_f16_bits(v); }

// Inputs x [1, 1, K] (any strides) and the weights' transposed views [K, N_i]; outputs [1, 1, N_i].
void sharedInputBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const mx::array& x = in[0];
    const bool bf16 = x.dtype() == mx::bfloat16;
    const std::int64_t k = x.shape(-1), step = x.strides().back();
    const std::uint16_t* xp = x.data<std::uint16_t>();
    std::vector<float> row(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < k; ++i) row[i] = halfToFloat(xp[i * step], bf16);
    struct Piece {
        std::size_t weight;
        std::int64_t first, count;
    };
    // Columns a piece takes, a multiple of 8 and at least 8. K = 2048 gives 32768 / 2048 = 16; K =
    // 3072 gives 10, cut to 8; above 4096 the rounding gives 0 and the floor of 8 holds.
    const std::int64_t stretch = std::max<std::int64_t>(8, kStretchValues / std::max<std::int64_t>(k, 1) / 8 * 8);
    // Pointers are taken here: the workers touch no array handle.
    std::vector<mx::HalfRows> weights;
    std::vector<std::uint16_t*> outputs;
    std::vector<Piece> pieces;
    for (std::size_t w = 0; w + 1 < in.size(); ++w) {
        weights.push_back(mx::HalfRows::columns(in[w + 1]));
        outputs.push_back(out[w].data<std::uint16_t>());
        const std::int64_t n = in[w + 1].shape(1);
        for (std::int64_t j = 0; j < n; j += stretch) pieces.push_back({w, j, std::min(stretch, n - j)});
    }
    std::atomic<std::size_t> next{0};
    // The range passed in is ignored: each call drains the counter, and one that starts after it
    // ran out does nothing. fetch_add gives an index to one call only, and pieces cover separate
    // output columns, so the writes need no lock.
    mx::parallel_for(static_cast<std::int64_t>(pieces.size()), 1, [&](std::int64_t, std::int64_t) {
        std::vector<float> sums(static_cast<std::size_t>(stretch));
        for (std::size_t p = next.fetch_add(1); p < pieces.size(); p = next.fetch_add(1)) {
            const Piece& piece = pieces[p];
            weights[piece.weight].product(row.data(), 1, piece.first, piece.count, sums.data(), piece.count);
            std::uint16_t* y = outputs[piece.weight] + piece.first;
            for (std::int64_t j = 0; j < piece.count; ++j) y[j] = floatToHalf(sums[j], bf16);
        }
    });
}

// The kernel for `count` weights (one registration each count).
const mx::CustomKernel& kernelFor(std::size_t count) {
    // Indexed by the count itself, hence count + 1 entries; being per thread, the vector grows
    // without a lock.
    thread_local std::vector<std::optional<mx::CustomKernel>> slots;
    if (slots.size() <= count) slots.resize(count + 1);
    std::vector<std::string> inputs{"x"};
    for (std::size_t w = 0; w < count; ++w) inputs.push_back("w" + std::to_string(w));
    std::vector<std::string> outputs;
    for (std::size_t w = 0; w < count; ++w) outputs.push_back("y" + std::to_string(w));
    return *transformer::orFail(transformer::kernel_support::kernelOnce(
        slots[count], "vantor_tts_shared_input_" + std::to_string(count), std::move(inputs), std::move(outputs),
        sharedInputBody, false));
}

bool fusable(const mx::array& x, const TtsLinear& l) {
    const mx::array& w = l.weight;
    // Rank is tested before the shapes, and availability before the strides, which are not set
    // until an array is evaluated. Strides 1 and K mark a transposed view of packed [N, K] rows;
    // with one column the second stride is never stepped.
    return !l.quantized() && !l.bias && w.ndim() == 2 && w.dtype() == x.dtype() && w.shape(0) == x.shape(2) &&
           w.is_available() && w.strides()[0] == 1 && (w.shape(1) == 1 || w.strides()[1] == w.shape(0));
}

}  // namespace

std::vector<mx::array> sharedInputProducts(const mx::array& x, std::span<const TtsLinear* const> linears) {
    const bool half = x.dtype() == mx::bfloat16 || x.dtype() == mx::float16;
    const bool one = half && x.ndim() == 3 && x.shape(0) == 1 && x.shape(1) == 1 && x.shape(2) > 0;
    // fusable reads x.shape(2), so it may run only after `one` has established three dimensions.
    if (!one || !std::all_of(linears.begin(), linears.end(), [&](const TtsLinear* l) { return fusable(x, *l); })) {
        std::vector<mx::array> products;
        for (const TtsLinear* l : linears) products.push_back(linearForward(*l, x));
        return products;
    }
    mx::KernelConfig config;
    std::vector<mx::array> inputs{x};
    for (const TtsLinear* l : linears) {
        config.add_output_arg({1, 1, l->weight.shape(1)}, x.dtype());
        inputs.push_back(l->weight);
    }
    return kernelFor(linears.size()).apply(inputs, config);
}

}  // namespace tts
