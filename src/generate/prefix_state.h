#pragma once
// The native engine's use of the prefix caches: building them when a model
// loads, starting a slot from a stored prompt state (the hot cache in memory
// or the disk tier) so that only the rest of its prompt is prefilled, and
// storing the slot's state when it finishes (hot cache first, then at most
// one bounded persist step to disk after the reader has been woken).
//
//   auto hot = generate::buildPrefixCaches(config, path);
//   std::uint64_t reused = generate::restorePrefixState(*hot, cache, states, &geometry, prompt, tools);
//   ... prefill prompt[reused:] ...
//   generate::commitPrefixState(*hot, cache, tokens, tools, checkpoints);
//   generate::persistPrefixState(*hot);
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kv/hybrid_state.h"
#include "kv/kv_cache.h"
#include "kv/prefix_cache.h"
#include "models/model.h"
#include "transformer/transformer.h"

namespace generate {

// The hot cache of a model being loaded (none when --prefix-cache-entries is
// 0 or the model may not have one), with its disk tier when
// --prefix-cache-disk gives a budget and the model is not barred from it.
std::unique_ptr<prefix_cache::HotPrefixCache> buildPrefixCaches(const model::ModelConfig& config,
                                                                const std::string& model_path);

// What restored keys, values and recurrent states must look like for a
// model, read off one forward step over a scratch sequence state.
base::Result<kv_disk_cache::KvGeometry> probeKvGeometry(transformer::Transformer& model);

// Fills a fresh slot cache (and, for models with recurrent layers, their
// states) from the best stored prompt state; returns the number of context
// tokens it holds (0: prefill everything). A recurrent model without a state
// table restores nothing. Never fails: every error falls back.
std::uint64_t restorePrefixState(prefix_cache::HotPrefixCache& hot, kv::KVCache& cache, bool recurrent,
                                 std::vector<kv::HybridState>* states, const kv_disk_cache::KvGeometry* geometry,
                                 std::span<const std::uint32_t> context, bool has_tools);

// Stores a finished slot's state; the checkpoints move into the cache (they
// are released when the commit fails).
void commitPrefixState(prefix_cache::HotPrefixCache& hot, const kv::KVCache& cache,
                       std::span<const std::uint32_t> tokens, bool has_tools,
                       std::vector<kv::SSMCheckpoint> checkpoints);

// One persist step of the newest hot entry to the disk tier, when a commit left work for it.
void persistPrefixState(prefix_cache::HotPrefixCache& hot);

}  // namespace generate
