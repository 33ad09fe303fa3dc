#pragma once
// Quantization parameters of packed weights (bits, group size, mode) derived
// from array shapes and the model configuration, a small per-model memo of
// them keyed by the scales array, and the weight transforms used at load time.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "models/model.h"
#include "models/quant_geometry.h"
#include "mx/array.h"

namespace transformer {

using model::QuantParams;
using model::affineParamsFromGeometry;
using model::computeQuantParams;
using model::quantModeName;

// Whether a projection is affine-quantized as expected, in a shape the
// tensor-operation kernels take: weight uint32 with bf16 scales and biases,
// all 2-D with out_width rows, scales and biases alike, the geometry giving
// (bits, group, mode); a projection of at least 512 outputs that the tensor
// kernels would take (5 or 6 bits at group 64 from 5120 outputs, or 4 bits)
// must also have in_width % 256 == 0 and out_width % 32 == 0. Never fails.
bool mtpNaxAffineProjectionMatchesQuant(const mx::array& weight, const mx::array& scales, const mx::array& biases,
                                        std::uint32_t in_width, std::uint32_t out_width, std::uint32_t bits,
                                        std::uint32_t group, std::uint8_t mode);

// Fixed-size open-addressed memo: 1024 slots, four probes from the hashed slot.
struct QuantParamsCache {
    static constexpr std::size_t kSlots = 1024;
    std::array<std::uint64_t, kSlots> keys{};  // 0 marks a free slot
    std::array<std::uint8_t, kSlots> bits{};
    std::array<std::uint8_t, kSlots> group_div8{};
    std::array<std::uint8_t, kSlots> mode{};

    static std::size_t slotOf(std::uint64_t key);
    std::optional<QuantParams> find(std::uint64_t key) const;
    // Stores in the first of the four probe slots that is free or holds the
    // key; when all four hold other keys nothing is stored.
    void put(std::uint64_t key, QuantParams params);
};

// Memoized computeQuantParams keyed by the scales array's identity. A missing
// scales array is never cached.
QuantParams quantParamsFor(QuantParamsCache& cache, const model::ModelConfig& config, const mx::array& weight,
                           const mx::array& scales, std::optional<std::uint32_t> in_width);

// x + 1 (bfloat16 one, broadcast add): norm weights stored as offsets from one.
base::Result<mx::array> addOne(const mx::array& x);
// A new array with the last two axes swapped.
base::Result<mx::array> transposeBf16Weight(const mx::array& w);
// Replaces an unquantized (no scales) weight with its transposed copy.
base::Result<void> maybeTransposeForBf16(mx::array& weight, const mx::array& scales);
// Splits a packed [E, N, K] expert gate/up tensor into gate [E, N/2, K] and
// up [E, N - N/2, K], both contiguous.
base::Result<std::pair<mx::array, mx::array>> splitPackedGateUp(const mx::array& w);

}  // namespace transformer
