#include "engines/native/dsv4_stages.h"

#include <chrono>

#include "deepseek_v4/dspark_round.h"
#include "deepseek_v4/dspark_stages.h"

namespace engines::native {
namespace {

std::uint64_t nanosOf(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::uint64_t nowNs() { return nanosOf(std::chrono::steady_clock::now()); }

// The round a begin record carries until its commit.
struct RoundSnapshot : generate::DsparkSnapshot {
    explicit RoundSnapshot(deepseek_v4::DsparkRound r) : round(std::move(r)) {}
    deepseek_v4::DsparkRound round;
};

}  // namespace

Dsv4Stages::Dsv4Stages(std::shared_ptr<deepseek_v4::Dsv4Model> model, kv::KVCache* cache,
                       std::optional<deepseek_v4::DecodeState>* state)
    : model_(std::move(model)), cache_(cache), state_(state) {}

std::uint32_t Dsv4Stages::draftStageCount() const { return model_->n_stages; }
std::uint32_t Dsv4Stages::blockSize() const { return model_->config.dspark_block_size; }
std::uint32_t Dsv4Stages::vocabSize() const { return model_->config.vocab_size; }
std::uint64_t Dsv4Stages::position() const { return state_ && *state_ ? (*state_)->position : 0; }
bool Dsv4Stages::profiling() const { return model_->dspark_profile.profiling; }

base::Result<deepseek_v4::DecodeState*> Dsv4Stages::state() {
    if (!state_ || !*state_ || model_->n_stages == 0)
        return base::fail("Dsv4StateMismatch", "the draft stages run on a started sequence with stages enabled");
    return &**state_;
}

base::Result<generate::DsparkDraft> Dsv4Stages::draft(std::uint32_t pending) {
    auto s = state();
    if (!s) return std::unexpected(s.error());
    auto drafted = deepseek_v4::dsparkDraft(*model_, **s, pending);
    if (!drafted) return std::unexpected(drafted.error());
    headPhaseNs_ = drafted->head_ns;
    const std::size_t n = drafted->drafted, vocab = model_->config.vocab_size;
    generate::DsparkDraft out;
    out.tokens.assign(drafted->tokens.begin(), drafted->tokens.begin() + static_cast<std::ptrdiff_t>(n + 1));
    for (std::size_t i = 0; i < n; ++i) {
        out.scores.push_back(drafted->logits[i * vocab + out.tokens[i + 1]]);
        out.confidence.push_back(drafted->confidences[i]);
    }
    return out;
}

base::Result<generate::DsparkBegin> Dsv4Stages::beginWith(std::uint32_t pending, const generate::DsparkDraft& draft) {
    auto s = state();
    if (!s) return std::unexpected(s.error());
    deepseek_v4::DsparkDraft block;
    block.tokens = draft.tokens;
    block.drafted = draft.tokens.size() - 1;
    auto round = deepseek_v4::dsparkBeginWith(*model_, **s, pending, block);
    if (!round) return std::unexpected(round.error());
    generate::DsparkBegin begin;
    begin.verifyLogits = round->logits;
    begin.drafts = static_cast<std::uint32_t>(round->n);
    begin.tokens = round->tokens;
    begin.profiled = round->profiling;
    begin.verifyStartNs = round->profiling ? nanosOf(round->start) : 0;
    begin.snapshot = std::make_unique<RoundSnapshot>(std::move(*round));
    return begin;
}

void Dsv4Stages::stampVerifyEnd(generate::DsparkBegin& begin) { begin.verifyEndNs = nowNs(); }

base::Result<generate::DsparkFinish> Dsv4Stages::finish(generate::DsparkBegin begin, std::uint32_t kept,
                                                        std::uint32_t next) {
    auto s = state();
    if (!s) return std::unexpected(s.error());
    deepseek_v4::DsparkRound& round = static_cast<RoundSnapshot&>(*begin.snapshot).round;
    if (round.profiling) {
        round.stats.verify_ns = begin.verifyEndNs > begin.verifyStartNs ? begin.verifyEndNs - begin.verifyStartNs : 0;
        round.stats.head_ns = model_->dspark_profile.chunk_head_ns;
        round.stats.sync_ns = model_->dspark_profile.chunk_comp_ns;
    }
    auto accepted = deepseek_v4::dsparkFinish(**s, round, kept, next);
    if (!accepted) return std::unexpected(accepted.error());
    if (cache_ != nullptr) cache_->offset = (*s)->position;
    lastStats_ = accepted->stats;
    lastStats_.head_phase_ns = headPhaseNs_;
    generate::DsparkFinish out;
    out.emitted = std::move(accepted->tokens);
    out.next = next;
    out.accepted = accepted->accepted;
    out.stats.drafted = accepted->stats.drafted;
    out.stats.accepted = accepted->accepted;
    return out;
}

void Dsv4Stages::observe(const generate::DsparkRoundStats& stats) {
    deepseek_v4::DsparkRoundStats round = lastStats_;
    round.draft_ns = stats.draftNs;
    deepseek_v4::dsparkObserve(*model_, round);
}

}  // namespace engines::native
