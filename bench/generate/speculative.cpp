// Decode tokens per second with prompt lookup against plain decoding (the
// anchor), both through the generator, on a decoder of about 0.7 B
// parameters with random 4-bit affine weights (group 64):
//   - the accept-all trunk (attention and MLP outputs zero, the head walking
//     a fixed cycle), whose prompt is its own greedy continuation, so every
//     draft is kept; prompt lookup should be at least twice as fast;
//   - the same shape with random weights throughout, where drafts are
//     rarely right and the gates should keep at least 90 % of the plain rate.
//
//   bench_speculative [tokens=128]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "generate/generator.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tokens = std::vector<std::uint32_t>;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fixtures::DenseModelSpec benchShape(bool acceptAll) {
    fixtures::DenseModelSpec desc = acceptAll ? fixtures::acceptAllTrunkSpec() : fixtures::tinyQwen3Spec(false);
    desc.hidden = 2048;
    desc.layers = 16;
    desc.heads = 16;
    desc.kv_heads = 4;
    desc.head_dim = 128;
    desc.intermediate = 5632;
    desc.quant_bits = 4;
    desc.group_size = 64;
    return desc;
}

std::optional<transformer::Transformer> loadModel(const std::string& folder) {
    auto config = model::parseConfig(folder);
    auto weights = model::loadWeightsOpt(folder, false);
    if (!config || !weights) return std::nullopt;
    model::resolveWeightPrefix(*config, *weights);
    auto model = transformer::Transformer::init(*config, *weights);
    if (!model) return std::nullopt;
    return std::move(*model);
}

struct Rate {
    double tokensPerSecond = 0;
    double keptPerRound = 0;  // drafts kept per verification pass
    Tokens tokens;
};

// Tokens per second after the first step, greedy, with or without lookup.
Rate decode(transformer::Transformer& model, const Tokens& prompt, std::uint32_t tokens, bool lookup) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    generate::TransformerForward forward(model, cache);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    options.usePld = lookup;
    auto gen = generate::Generator::initWithOptions(forward, nullptr, prompt, tokens, greedy, {}, options);
    Rate rate;
    if (!gen) return rate;
    auto step = gen->nextBlock();
    if (!step || !*step) return rate;
    rate.tokens = (*step)->tokens;
    const auto t0 = Clock::now();
    const std::size_t first = rate.tokens.size();
    while (true) {
        step = gen->nextBlock();
        if (!step || !*step) break;
        rate.tokens.insert(rate.tokens.end(), (*step)->tokens.begin(), (*step)->tokens.end());
    }
    rate.tokensPerSecond = static_cast<double>(rate.tokens.size() - first) / since(t0);
    if (gen->spec.pldAttempts > 0)
        rate.keptPerRound = static_cast<double>(gen->spec.pldAccepted) / static_cast<double>(gen->spec.pldAttempts);
    return rate;
}

// The cost of one verification pass over six tokens (the pending token and
// five drafts) against one decode step, best of five, after a 48-token prefill.
void passCost(transformer::Transformer& model) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    generate::TransformerForward forward(model, cache);
    auto timed = [&](int L) {
        auto logits = forward.forward(mx::array(std::vector<std::int32_t>(static_cast<std::size_t>(L), 51), {1, L}));
        if (logits) mx::eval({*logits});
    };
    timed(48);
    double best[2] = {1e9, 1e9};
    for (int rep = 0; rep < 5; ++rep) {
        for (int i = 0; i < 2; ++i) {
            const int L = i == 0 ? 1 : 6;
            const auto t0 = Clock::now();
            timed(L);
            best[i] = std::min(best[i], since(t0));
            (void)cache.truncate(cache.offset - static_cast<std::uint64_t>(L));
        }
    }
    std::printf("  one pass of 6 tokens %.1f ms, one decode step %.1f ms (%.2fx)\n", best[1] * 1e3, best[0] * 1e3,
                best[1] / best[0]);
}

// Best of three runs each, alternating.
void compare(const char* what, transformer::Transformer& model, const Tokens& prompt, std::uint32_t tokens) {
    (void)decode(model, prompt, 8, false);  // warm-up
    Rate plain, lookup;
    for (int round = 0; round < 3; ++round) {
        Rate p = decode(model, prompt, tokens, false), l = decode(model, prompt, tokens, true);
        if (p.tokensPerSecond > plain.tokensPerSecond) plain = p;
        if (l.tokensPerSecond > lookup.tokensPerSecond) lookup = l;
    }
    std::printf("%s (prompt %zu tokens, %u generated)\n", what, prompt.size(), tokens);
    std::printf("  prompt lookup   %8.2f tok/s  (%.2f drafts kept per verification)\n", lookup.tokensPerSecond,
                lookup.keptPerRound);
    std::printf("  plain decoding  %8.2f tok/s  (anchor)\n", plain.tokensPerSecond);
    std::printf("  ratio           %8.3f%s\n", plain.tokensPerSecond > 0 ? lookup.tokensPerSecond / plain.tokensPerSecond : 0.0,
                lookup.tokens == plain.tokens ? "" : "  (the token streams differ!)");
    passCost(model);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t tokens = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 128;
    fixtures::TempDir dir;
    for (bool acceptAll : {true, false}) {
        const std::string folder = (dir.path() / (acceptAll ? "accept-all" : "random")).string();
        std::printf("writing the %s model folder...\n", acceptAll ? "accept-all" : "random-weight");
        fixtures::writeDenseModel(folder, benchShape(acceptAll));
        auto model = loadModel(folder);
        if (!model) return 1;
        if (acceptAll) {
            // Its own greedy continuation of a line feed: two turns of its cycle.
            const Rate walk = decode(*model, {10}, 48, false);
            compare("accept-all trunk, 2048 hidden, 16 layers, 4-bit affine g64", *model, walk.tokens, tokens);
        } else {
            const Tokens prompt = {72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 32, 73, 32,
                                   72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 32, 73, 32};
            compare("random weights, same shape", *model, prompt, tokens);
        }
    }
    return 0;
}
