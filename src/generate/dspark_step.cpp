#include "generate/dspark_step.h"

#include <algorithm>
#include <limits>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logger.h"
#include "base/settings.h"
#include "base/switches.h"
#include "generate/generator.h"
#include "generate/speculative_acceptance.h"
#include "mx/ops.h"

namespace generate {
namespace {

template <class T>
std::string listOf(const std::vector<T>& values) {
    return fmt::format("{{ {} }}", fmt::join(values, ", "));
}

template <class T>
std::size_t nonFinite(const std::vector<T>& values) {
    return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [](T v) { return !std::isfinite(v); }));
}

class DsparkStep : public SpeculativeStep {
public:
    DsparkStep(DsparkStages& stages, bool stochastic) : stages_(stages), stochastic_(stochastic) {}

    base::Result<std::optional<StepBlock>> next(Generator& gen) override {
        if (gen.done) return std::nullopt;
        if (gen.sampling.schema != nullptr || gen.logprobCount != 0)
            return base::fail("SpecDecodeUnsupported", "DSpark takes no schema and no log-probabilities");
        const std::uint32_t pending = gen.lastToken;
        const std::uint64_t before = stages_.position();

        const bool profiling = stages_.profiling();
        const std::uint64_t d0 = profiling ? monotonicNs() : 0;
        auto draft = stages_.draft(pending);
        if (!draft) return std::unexpected(draft.error());
        const std::uint64_t draftNs = profiling ? monotonicNs() - d0 : 0;
        if (draft->tokens.empty() || draft->tokens.front() != pending)
            return base::fail("MlxError", "the drafted block does not start with the pending token");
        const std::vector<std::uint32_t> drafts(draft->tokens.begin() + 1, draft->tokens.end());

        auto begin = stages_.beginWith(pending, *draft);
        if (!begin) return std::unexpected(begin.error());
        auto verdict = stochastic_ ? judgeSampled(gen, *begin, drafts) : judgeGreedy(gen, *begin, *draft, before);
        if (!verdict) return std::unexpected(verdict.error());
        if (begin->profiled) stages_.stampVerifyEnd(*begin);

        auto finished = stages_.finish(std::move(*begin), verdict->kept, verdict->next);
        if (!finished) return std::unexpected(finished.error());
        finished->stats.draftNs = draftNs;
        if (stochastic_ || profiling) stages_.observe(finished->stats);

        gen.model().setPosition(stages_.position());
        ++gen.speculation.dsparkRounds;
        gen.speculation.dsparkAccepted += finished->accepted;
        gen.commitBlock(finished->emitted, finished->next);
        return StepBlock{std::move(finished->emitted), verdict->kept, true};
    }

private:
    // Sampled acceptance: the shared rule over the filtered verify rows, the
    // drafts counting as certain.
    base::Result<DraftVerdict> judgeSampled(Generator& gen, const DsparkBegin& begin,
                                            const std::vector<std::uint32_t>& drafts) {
        auto rows = mx::capture([&] {
            const int V = begin.verifyLogits.shape(-1);
            return mx::reshape(begin.verifyLogits, {1, static_cast<int>(drafts.size()) + 1, V});
        });
        if (!rows) return std::unexpected(rows.error());
        return judgeDraft(*rows, drafts, gen.sampling, gen.maxTokens, gen.generatedCount, gen.draws);
    }

    // Greedy acceptance on the host: each draft must be the arg-max of its
    // row, reserved tokens left out, so the block is what plain greedy
    // decoding would have produced.
    base::Result<DraftVerdict> judgeGreedy(Generator& gen, const DsparkBegin& begin, const DsparkDraft& draft,
                                           std::uint64_t position) {
        const std::size_t n = draft.tokens.size() - 1;
        auto host = mx::capture([&] {
            mx::array f = mx::contiguous(mx::astype(begin.verifyLogits, mx::float32));
            f.eval();
            return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
        });
        if (!host) return std::unexpected(host.error());
        auto mask = suppressed(gen.sampling);
        if (!mask) return std::unexpected(mask.error());
        const std::vector<std::uint8_t>& masked = **mask;
        const std::size_t V = host->size() / (n + 1);
        auto argmaxRow = [&](std::size_t row) {
            std::size_t best = 0;
            float top = -std::numeric_limits<float>::infinity();
            for (std::size_t v = 0; v < V; ++v) {
                const float x = (*host)[row * V + v];
                if (v < masked.size() && masked[v]) continue;
                if (x > top) top = x, best = v;
            }
            return static_cast<std::uint32_t>(best);
        };
        std::vector<std::uint32_t> best;
        for (std::size_t i = 0; i <= n; ++i) best.push_back(argmaxRow(i));
        DraftVerdict v;
        while (v.accepted < n && best[v.accepted] == draft.tokens[v.accepted + 1]) ++v.accepted;
        v.kept = budgetCappedKeep(v.accepted, gen.maxTokens, gen.generatedCount);
        v.next = best[v.kept];
        if (base::switches().dspark_trace && base::logging::enabled(base::logging::Level::info)) {
            const std::vector<std::uint32_t> drafts(draft.tokens.begin() + 1, draft.tokens.end());
            const std::vector<std::uint32_t> verifyAm(best.begin(), best.end() - 1);
            base::logging::info(
                "[dspark-trace] n={} t1={} draft={} verify_am={} accepted={} next={} conf={} nan(verify)={}/{} "
                "nan(draft)={}/{}",
                position, draft.tokens.front(), listOf(drafts), listOf(verifyAm), v.kept, v.next,
                listOf(draft.confidence), nonFinite(*host), host->size(), nonFinite(draft.scores), draft.scores.size());
        }
        return v;
    }

    // The request's suppressed ids, read once.
    base::Result<const std::vector<std::uint8_t>*> suppressed(const SamplingParams& sampling) {
        if (maskRead_ || !sampling.hasSuppressMask) return &mask_;
        auto read = mx::capture([&] {
            mx::array m = mx::contiguous(mx::astype(sampling.suppressMask, mx::uint8));
            m.eval();
            return std::vector<std::uint8_t>(m.data<std::uint8_t>(), m.data<std::uint8_t>() + m.size());
        });
        if (!read) return std::unexpected(read.error());
        mask_ = std::move(*read);
        maskRead_ = true;
        return &mask_;
    }

    DsparkStages& stages_;
    bool stochastic_;
    std::vector<std::uint8_t> mask_;
    bool maskRead_ = false;
};

}  // namespace

DsparkChoice chooseDspark(const speculation::Ask& ask, const DsparkStages& stages) {
    const std::optional<std::string>& dspark = base::switches().dsv4_dspark;
    const bool allowed = !(dspark && dspark->starts_with('0')) || base::settings::get().dspark;
    const bool greedy = ask.greedy;
    const bool eligible = !ask.penalties && !ask.schema && ask.topLogprobs == 0 && stages.draftStageCount() != 0 &&
                          allowed && (greedy || base::switches().dsv4_dspark_stoch);
    if (!eligible) {
        base::logging::info("  spec=disabled (deepseek_v4 serves serial-only)");
        return {};
    }
    if (greedy) {
        base::logging::info("  spec=dspark (deepseek_v4 native draft stages, block={})", stages.blockSize());
        return {true, false};
    }
    base::logging::info("  spec=dspark (stochastic; deepseek_v4 native draft stages, block={})", stages.blockSize());
    return {true, true};
}

std::unique_ptr<SpeculativeStep> makeDsparkStep(DsparkStages& stages, bool stochastic) {
    return std::make_unique<DsparkStep>(stages, stochastic);
}

}  // namespace generate
