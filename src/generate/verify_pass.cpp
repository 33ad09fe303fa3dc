/*
 * Runs a target model over several tokens at once and then rewinds its sequence state to the
 * prefix that is kept. begin() records the state before the pass, run() advances the model, and
 * keep() either rewinds from per-position records or restores the old state and replays. The pass
 * works directly on the model's own cache and recurrent states, so nothing else may advance that
 * model between these calls.
 */
#include "generate/verify_pass.h"

#include "mx/ops.h"

namespace generate {
namespace {

mx::array tokenRow(std::span<const std::uint32_t> tokens) {
    std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    return mx::array(ids, {1, static_cast<int>(ids.size())});
}

}  // namespace

base::Result<VerifyPass> VerifyPass::begin(ForwardModel& model) {
    kv::KVCache* cache = model.kvCache();
    if (cache == nullptr) return base::fail("SpecDecodeUnsupported", "the model has no KV cache to roll back");
    VerifyPass pass(model);
    pass.p0_ = model.position();
    pass.cacheLengths_ = cache->lengths();
    if (std::vector<kv::HybridState>* states = model.hybridStates()) {
        pass.stateSnapshots_.reserve(states->size());
        for (const kv::HybridState& s : *states) pass.stateSnapshots_.push_back({s.conv_state, s.ssm_state, s.has_conv_state});
    }
    return pass;
}

// begin() hands its local pass out by moving it. Clearing the source's model pointer makes its
// destructor return at once; otherwise it would free the captures of states the new object still
// needs.
VerifyPass::VerifyPass(VerifyPass&& other) noexcept
    : model_(other.model_),
      p0_(other.p0_),
      passLength_(other.passLength_),
      cacheLengths_(std::move(other.cacheLengths_)),
      stateSnapshots_(std::move(other.stateSnapshots_)),
      hidden_(std::move(other.hidden_)) {
    other.model_ = nullptr;
}

VerifyPass::~VerifyPass() { release(); }

void VerifyPass::release() {
    if (model_ == nullptr) return;
    if (std::vector<kv::HybridState>* states = model_->hybridStates())
        for (kv::HybridState& s : *states) kv::ssmFreeSpecCapture(s);
    for (kv::SSMSnapshot& s : stateSnapshots_) kv::ssmSnapshotDeinit(s);
    model_ = nullptr;
}

base::Result<mx::array> VerifyPass::run(std::span<const std::uint32_t> tokens, bool hidden) {
    const bool recurrent = model_->hybridStates() != nullptr;
    if (recurrent) model_->setStateCapture(true);
    model_->setExactRows(true);
    auto logits = hidden ? model_->forwardHidden(tokenRow(tokens), nullptr, &hidden_) : model_->forward(tokenRow(tokens));
    // Both switches are turned off again before the result is looked at, so a failed pass does not
    // leave them on for later forwards.
    model_->setExactRows(false);
    if (recurrent) model_->setStateCapture(false);
    passLength_ = tokens.size();
    return logits;
}

// Whether every layer that carries recurrent state recorded it at every
// position (a layer with only a convolution state, or a mixer that records
// nothing, cannot be rolled back from the pass alone).
bool VerifyPass::recordedEveryState() const {
    const std::vector<kv::HybridState>* states = model_->hybridStates();
    // A model without recurrent states also yields false, so keep() takes the restore-and-replay
    // path for it.
    if (states == nullptr) return false;
    for (const kv::HybridState& s : *states) {
        const bool stateful = s.ssm_state.valid() || s.conv_state.valid();
        if (!stateful) continue;
        if (!s.ssm_capture.valid() || (s.conv_state.valid() && !s.conv_capture.valid())) return false;
    }
    return true;
}

base::Result<void> VerifyPass::keep(std::span<const std::uint32_t> kept, mx::array* keptHidden) {
    // Row i of the pass's hidden states is position i's in either case: the
    // positions before it are the same.
    auto hiddenRow = [&](std::size_t i) -> base::Result<void> {
        if (keptHidden == nullptr || !hidden_.valid()) return {};
        auto row = mx::capture([&] {
            const int at = static_cast<int>(i);
            return mx::slice(hidden_, {0, at, 0}, {1, at + 1, hidden_.shape(2)});
        });
        if (!row) return std::unexpected(row.error());
        *keptHidden = *row;
        return {};
    };
    // Keeping the whole pass leaves cache and position as they are; only the last row of the
    // hidden states may be copied out.
    if (kept.size() >= passLength_) return hiddenRow(passLength_ - 1);
    kv::KVCache& cache = *model_->kvCache();
    // With a start position of 100 and two of four tokens kept, the length becomes 102 and the
    // recurrent states roll back to capture index 1, the last kept token.
    const std::uint64_t length = p0_ + kept.size();
    if (recordedEveryState()) {
        if (auto ok = cache.truncate(length); !ok) return ok;
        for (kv::HybridState& s : *model_->hybridStates())
            if (auto ok = kv::ssmRollbackFromCapture(s, static_cast<std::uint32_t>(kept.size() - 1)); !ok) return ok;
        model_->setPosition(length);
        return hiddenRow(kept.size() - 1);
    }
    if (auto ok = cache.cutBack(cacheLengths_); !ok) return ok;
    if (std::vector<kv::HybridState>* states = model_->hybridStates())
        for (std::size_t i = 0; i < states->size() && i < stateSnapshots_.size(); ++i)
            if (auto ok = kv::ssmRestore((*states)[i], stateSnapshots_[i]); !ok) return ok;
    // The position must be back at the start before the replay, which runs the kept tokens from
    // there.
    model_->setPosition(p0_);
    if (kept.empty()) return {};
    model_->setExactRows(true);
    auto replay = keptHidden && hidden_.valid() ? model_->forwardHidden(tokenRow(kept), keptHidden, nullptr)
                                                : model_->forward(tokenRow(kept));
    model_->setExactRows(false);
    if (!replay) return std::unexpected(replay.error());
    return {};
}

}  // namespace generate
