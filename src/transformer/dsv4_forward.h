#pragma once
// The forward step of one DeepSeek-V4 sequence: the cache's length says
// whether it starts (0: a new decode state and a chunk extension) or goes
// on (a chunk extension of several tokens, a one-token decode); the logits
// of the last token come back as [1, 1, V] and the length grows by the
// tokens absorbed. Each sequence keeps its own decode state, so sequences
// of one model may step in any order.
#include <optional>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "kv/kv_cache.h"
#include "mx/array.h"

namespace transformer {

// Errors: Dsv4StateMismatch (a continuing step whose decode state is not
// at the cache's length; the length is left as it was), those of the
// forward driver. state: the sequence's decode state (null: the model's own).
base::Result<mx::array> forwardDsv4WithImpl(kv::KVCache& cache, const mx::array& tokens,
                                            deepseek_v4::Dsv4Model& model,
                                            std::optional<deepseek_v4::DecodeState>* state = nullptr);

}  // namespace transformer
