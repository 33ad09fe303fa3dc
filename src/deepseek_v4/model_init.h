#pragma once
// Turns the bound weights of a DeepSeek-V4 checkpoint into the model record:
// per-record float32, transposed and host copies, the dense output
// projection, the embedding as a host table, the Hadamard matrix of the
// indexer, and the DSpark decision.
//
//   auto model = deepseek_v4::initModel(config, std::move(globals));
//
// The array runtime here has CPU streams only, so the device-only forms
// (regrouped wo_a, 8-bit compressor copies, the bfloat16 embedding, the
// custom mixing kernels) are never made.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"

namespace deepseek_v4 {

// Errors: UnsupportedDsv4Config (more than kMaxStreams streams, or a tensor
// shorter than its host copy needs), MlxError, OutOfMemory, NoData.
base::Result<std::unique_ptr<Dsv4Model>> initModel(const model::ModelConfig& config, Dsv4Globals globals);

// VANTOR_DSV4_DSPARK: "1…" on, "f…" on without the budget check, anything
// else off; --dspark counts as "1".
enum class DsparkSwitch { off, on, forced };
DsparkSwitch dsparkSwitch();

// The headroom the budget check keeps: 6 GiB.
inline constexpr std::uint64_t kDsparkHeadroom = 6'442'450'944;
// The warn line that refuses DSpark when trunk + stages + headroom (each
// addition saturating) exceed a non-zero working-set budget; nothing when
// they fit or the budget is 0.
std::optional<std::string> dsparkBudgetRefusal(std::uint64_t trunk_bytes, std::uint64_t stage_bytes,
                                               std::uint64_t budget_bytes);

// The drafts a round verifies at most: its block holds 16 tokens.
inline constexpr std::uint32_t kMaxDsparkDrafts = 15;

// Whether the draft stages are used: present and bound, switched on, a
// block size of at most kMaxDsparkDrafts, and (unless forced) trunk +
// stages + headroom within the working-set budget (0: no check). An
// accepted set is materialized at once; the refusals log their line.
// Errors: MlxError.
base::Result<bool> decideDspark(const Dsv4Globals& globals, std::size_t layers, std::uint32_t block_size,
                                std::uint64_t budget_bytes);

// VANTOR_DSV4_DSPARK_CONF as a logit: ln(p / (1 − p)) for 0 < p < 1, +∞ for
// p ≥ 1, −∞ unset, unparsable, not a number or p ≤ 0.
float dsparkConfLogit(const std::optional<std::string>& text);

// H[i][j] = ±1 / sqrt(d), negative where i AND j has an odd number of set
// bits; d × d row-major values.
std::vector<float> hadamardRows(std::uint32_t d);

}  // namespace deepseek_v4
