/*
 * Runs one forward step and returns the logits as a [1, 1, n] array. Token ids are copied to the
 * host and checked before any decode state is touched. The state then has to agree with
 * cache.offset, the only part of the cache used here, which moves forward once the logits are
 * ready.
 */
#include "transformer/dsv4_forward.h"

#include <vector>

#include "deepseek_v4/forward_driver.h"
#include "mx/ops.h"

namespace transformer {
namespace {

// Flattens the tokens into one sequence whatever their shape. A negative id turns into a huge
// unsigned one, -1 into 4294967295.
base::Result<std::vector<std::uint32_t>> hostIds(const mx::array& tokens) {
    return mx::capture([&] {
        mx::array ids = mx::astype(mx::reshape(tokens, {-1}), mx::int32);
        // MLX is lazy, so the data pointer is usable only after evaluation.
        ids.eval();
        const std::int32_t* data = ids.data<std::int32_t>();
        return std::vector<std::uint32_t>(data, data + ids.size());
    });
}

}  // namespace

base::Result<mx::array> forwardDsv4WithImpl(kv::KVCache& cache, const mx::array& tokens,
                                            deepseek_v4::Dsv4Model& model,
                                            std::optional<deepseek_v4::DecodeState>* state) {
    auto ids = hostIds(tokens);
    if (!ids) return std::unexpected(ids.error());
    const std::uint32_t vocab = model.config.vocab_size;
    for (std::uint32_t id : *ids)
        if (id >= vocab) return base::fail("InvalidToken", "token id " + std::to_string(id) + " is outside the vocabulary");
    if (ids->empty()) return base::fail("InvalidArgument", "a forward step needs at least one token");
    // A null state selects the one held by the model, which all such callers share.
    std::optional<deepseek_v4::DecodeState>& held = state ? *state : model.decode_state;
    const std::uint64_t length = cache.offset;
    // Offset 0 starts a new sequence and drops whatever state was held.
    if (length == 0) {
        held.reset();
        auto fresh = deepseek_v4::newDecodeState(model.config, model.n_stages);
        if (!fresh) return std::unexpected(fresh.error());
        held = std::move(*fresh);
    } else if (!held || held->position != length) {
        return base::fail("Dsv4StateMismatch", "the DeepSeek-V4 decode state is not at position " +
                                                   std::to_string(length) + "; start the sequence again");
    }
    // The first step goes through extendState even for a single token.
    auto logits = length != 0 && ids->size() == 1 ? deepseek_v4::decodeToken(model, *held, ids->front())
                                                  : deepseek_v4::extendState(model, *held, *ids);
    if (!logits) return std::unexpected(logits.error());
    auto out = mx::capture([&] { return mx::array(logits->data(), {1, 1, static_cast<int>(logits->size())}); });
    if (!out) return std::unexpected(out.error());
    // With 5 tokens stored and 3 new ones this becomes 8, the position the state must have at the
    // next call.
    cache.offset = length + ids->size();
    return out;
}

}  // namespace transformer
