#pragma once
// A DeepSeek-V4 model's draft stages as the generator's DSpark step drives
// them: drafting, the verification round and its commit run on the
// sequence's decode state, and a commit sets the sequence's KV cache length
// to the state's position.
//
//   auto stages = std::make_shared<Dsv4Stages>(model.dsv4, &cache, &forward.dsv4State());
//   options.drafts.dspark = stages.get();
#include <memory>
#include <optional>

#include "deepseek_v4/dsv4_model.h"
#include "generate/dspark_step.h"
#include "kv/kv_cache.h"

namespace engines::native {

class Dsv4Stages : public generate::DsparkStages {
public:
    // cache and state: the sequence's cache and decode state (none for a
    // model-wide view that only answers the stage count, block size and
    // vocabulary).
    Dsv4Stages(std::shared_ptr<deepseek_v4::Dsv4Model> model, kv::KVCache* cache,
               std::optional<deepseek_v4::DecodeState>* state);

    std::uint32_t draftStageCount() const override;
    std::uint32_t blockSize() const override;
    std::uint32_t vocabSize() const override;
    std::uint64_t position() const override;
    bool profiling() const override;
    // Errors: Dsv4StateMismatch (no sequence has started), those of drafting.
    base::Result<generate::DsparkDraft> draft(std::uint32_t pending) override;
    base::Result<generate::DsparkBegin> beginWith(std::uint32_t pending, const generate::DsparkDraft& draft) override;
    void stampVerifyEnd(generate::DsparkBegin& begin) override;
    base::Result<generate::DsparkFinish> finish(generate::DsparkBegin begin, std::uint32_t kept,
                                                std::uint32_t next) override;
    void observe(const generate::DsparkRoundStats& stats) override;

private:
    base::Result<deepseek_v4::DecodeState*> state();

    std::shared_ptr<deepseek_v4::Dsv4Model> model_;
    kv::KVCache* cache_;
    std::optional<deepseek_v4::DecodeState>* state_;
    std::uint64_t headPhaseNs_ = 0;            // of the last draft
    deepseek_v4::DsparkRoundStats lastStats_;  // of the last committed round
};

}  // namespace engines::native
