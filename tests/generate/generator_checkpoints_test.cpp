// Recurrent-state checkpoints taken during chunked prefill.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "generate/generator.h"
#include "mx/ops.h"

namespace generator_checkpoints_test {

constexpr int kVocab = 8;

// A model whose one-layer recurrent state is the number of tokens it has
// consumed; it records the length of every run it was fed.
class CountingModel : public generate::ForwardModel {
public:
    explicit CountingModel(bool recurrent) : states_(recurrent ? 1 : 0) { config_.head_dim = 64; }

    base::Result<mx::array> forward(const mx::array& tokens) override {
        const int L = tokens.shape(1);
        runs.push_back(L);
        position_ += static_cast<std::uint64_t>(L);
        if (!states_.empty()) {
            states_[0].ssm_state = mx::array(static_cast<float>(position_), mx::float32);
            states_[0].has_conv_state = true;
        }
        return mx::zeros({1, L, kVocab});
    }
    std::vector<mx::array> stateArrays() const override { return {}; }
    const model::ModelConfig& config() const override { return config_; }
    std::vector<kv::HybridState>* hybridStates() override { return states_.empty() ? nullptr : &states_; }

    std::vector<int> runs;

private:
    std::vector<kv::HybridState> states_;
    std::uint64_t position_ = 0;
    model::ModelConfig config_;
};

struct Prefilled {
    std::vector<int> runs;
    std::vector<std::uint64_t> positions;
    std::vector<float> states;  // the consumed-token count each checkpoint holds
};

// A prefill of prompt_len tokens after `restored` ones already in the state.
Prefilled prefill(bool recurrent, std::size_t prompt_len, std::uint32_t stride, std::uint32_t max,
                  std::uint64_t restored = 0) {
    CountingModel model(recurrent);
    const std::vector<std::uint32_t> prompt(prompt_len, 1);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    options.ssmCheckpointStride = stride;
    options.ssmCheckpointMax = max;
    options.cachedPrefixLen = restored;
    options.callerDrivesForward = true;
    auto gen = generate::Generator::initWithOptions(model, nullptr, prompt, 4, greedy, {}, options);
    EXPECT_TRUE(gen) << (gen ? "" : gen.error().name);
    Prefilled out{model.runs, {}, {}};
    if (!gen) return out;
    for (kv::SSMCheckpoint& cp : gen->takeSsmCheckpoints()) {
        out.positions.push_back(cp.pos);
        const mx::array& ssm = cp.layers.at(0).ssm;
        out.states.push_back(ssm.valid() ? ssm.item<float>() : -1.0f);  // -1: taken before any pass
    }
    EXPECT_TRUE(gen->takeSsmCheckpoints().empty());
    return out;
}

TEST(PrefillCheckpoints, TakenAtTheIntervalAndWhereThePrefillEnds) {
    base::settings::Settings configured;
    configured.prefill_chunk = 256;
    base::settings::install(configured);

    // Chunks stop at every multiple of 256; the last 31 tokens are the final pass.
    Prefilled all = prefill(true, 1000, 256, 32);
    EXPECT_EQ(all.runs, (std::vector<int>{256, 256, 256, 201, 31}));
    EXPECT_EQ(all.positions, (std::vector<std::uint64_t>{256, 512, 768, 969}));
    EXPECT_EQ(all.states, (std::vector<float>{256, 512, 768, 969}));

    // The cap drops the oldest interval checkpoints; the one at the end stays.
    EXPECT_EQ(prefill(true, 1000, 256, 2).positions, (std::vector<std::uint64_t>{512, 768, 969}));

    // 32 tokens: one token, its checkpoint, then 31.
    Prefilled short_prompt = prefill(true, 32, 256, 32);
    EXPECT_EQ(short_prompt.runs, (std::vector<int>{1, 31}));
    EXPECT_EQ(short_prompt.positions, (std::vector<std::uint64_t>{1}));

    // No recurrent state or stride 0: no checkpoints, one final token.
    Prefilled dense = prefill(false, 1000, 256, 32);
    EXPECT_TRUE(dense.positions.empty());
    EXPECT_EQ(dense.runs.back(), 1);
    EXPECT_TRUE(prefill(true, 1000, 0, 32).positions.empty());

    base::settings::install(base::settings::Settings{});
}

// A prefill resumed from a checkpoint splits the rest of the prompt where a
// cold prefill of the whole prompt splits it: the last 31 tokens of the
// prompt are one pass, also when they are all that is left.
TEST(PrefillCheckpoints, AResumedPrefillTakesTheColdPasses) {
    base::settings::Settings configured;
    configured.prefill_chunk = 256;
    base::settings::install(configured);

    // A prompt of 1000 tokens (cold: 256, 256, 256, 201, 31) resumed at 969 and at 768.
    Prefilled repeat = prefill(true, 31, 256, 32, 969);
    EXPECT_EQ(repeat.runs, (std::vector<int>{31}));
    EXPECT_EQ(repeat.positions, (std::vector<std::uint64_t>{969}));
    Prefilled later = prefill(true, 232, 256, 32, 768);
    EXPECT_EQ(later.runs, (std::vector<int>{201, 31}));
    EXPECT_EQ(later.positions, (std::vector<std::uint64_t>{969}));
    // Resumed past the start of those 31 tokens: the rest in one pass.
    Prefilled past = prefill(true, 20, 256, 32, 980);
    EXPECT_EQ(past.runs, (std::vector<int>{20}));
    EXPECT_EQ(past.positions, (std::vector<std::uint64_t>{980}));
    // Without recurrent state the last token runs alone, as in a cold prefill.
    EXPECT_EQ(prefill(false, 40, 256, 32, 960).runs, (std::vector<int>{39, 1}));

    base::settings::install(base::settings::Settings{});
}

}  // namespace generator_checkpoints_test
