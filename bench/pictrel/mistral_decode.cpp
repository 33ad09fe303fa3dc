// Decode speed of the Mistral generator at Mistral Small width against the
// bound its weight bytes set at the machine's measured read bandwidth, in the
// same run, at contexts of 64 and 2,048 positions.
//
//   bench_mistral_decode [tokens=24]
//
// Four decoder layers of Mistral Small 3.2's width, 8-bit
// (bench/pictrel/mistral_bench_model.h), generating greedily after a prompt
// of each length; the rate is the profiler's generation phase (decoding
// only, the prefill excluded). Each step reads every weight byte once (the
// embedding one row), so bytes / bandwidth bounds the step from below. At
// 2,048 positions the cache's concatenating update (every cached key and
// value copied into a new buffer each step) is timed on its own over as many
// steps and reported as a share of the step. Target: >= 50 % of the bound at 64 positions.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoders/flux_profiler.h"
#include "encoders/mistral_generator.h"
#include "mistral_bench_model.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace {

constexpr int kLayers = 4;

// Bytes one decode step reads: every parameter but the embedding table, of
// which it reads one row.
double stepBytes(const mistral_model::MistralForCausalLM& model) {
    double bytes = 0;
    for (const auto& [path, value] : mx::nn::flatten(model.parameters()))
        if (!path.starts_with("model.embed_tokens.")) bytes += static_cast<double>(value.nbytes());
    return bytes;
}

// A prompt whose chat layout has at least `ids` ids.
std::string promptOf(const tekken_tokenizer::TekkenTokenizer& tokenizer, int ids) {
    std::string prompt;
    while (static_cast<int>(tokenizer.encodeChatMessages({{{"role", "user"}, {"content", prompt}}}).size()) < ids)
        prompt += "rain ";
    return prompt;
}

// Generation-phase tokens per second after a prompt of `context` ids.
double decodeRate(const mistral_generator::MistralGenerator& generator, const tekken_tokenizer::TekkenTokenizer& tok,
                  int context, int tokens) {
    generate_parameters::GenerateParameters greedy = generate_parameters::GenerateParameters::greedy;
    greedy.maxTokens = tokens;
    flux_profiler::FluxProfiler& profiler = *flux_profiler::FluxProfiler::shared();
    profiler.setEnabled(true);
    profiler.reset();
    auto result = generator.generate(promptOf(tok, context), greedy);
    const flux_profiler::GenerationMetrics metrics = profiler.getMetrics();
    profiler.setEnabled(false);
    if (!result || result->generatedTokens != tokens) {
        std::fprintf(stderr, "generation stopped early\n");
        std::exit(1);
    }
    return metrics.generationTokensPerSecond;
}

// Seconds per step of the layers' cache updates over `steps` decode steps
// from `length` cached positions: each update copies every cached key and
// value into a new, one position longer buffer, as the steps of a decode do.
double cacheUpdateSeconds(int length, int steps) {
    const mx::Shape past = {1, mistral_bench::kKvHeads, length, mistral_bench::kHeadDim};
    const mx::Shape one = {1, mistral_bench::kKvHeads, 1, mistral_bench::kHeadDim};
    std::vector<kv_cache::KVCache> caches(kLayers);
    for (auto& cache : caches) {
        auto [k, v] = cache.update(mx::random::normal(past), mx::random::normal(past));
        mx::eval({k, v});
    }
    const mx::array key = mx::random::normal(one), value = mx::random::normal(one);
    mx::eval({key, value});
    return bench::best_seconds(1, [&] {
               for (int step = 0; step < steps; ++step) {
                   std::vector<mx::array> outs;
                   for (auto& cache : caches) {
                       auto [k, v] = cache.update(key, value);
                       outs.push_back(k);
                       outs.push_back(v);
                   }
                   mx::eval(outs);
               }
           }) /
           steps;
}

}  // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::atoi(argv[1]) : 24;
    fixtures::TempDir dir;
    mistral_bench::writeMistralSmallLayers(dir.path(), kLayers);
    const mistral_bench::Loaded loaded = mistral_bench::loadFolder(dir / "folder");
    const auto& [model, tokenizer] = loaded;
    tokenizer->eosTokenId = -1;  // random weights: generate the whole count
    const mistral_generator::MistralGenerator generator(model, tokenizer);

    const double bytes = stepBytes(*model);
    const double bound = encoder_bench::decodeBound(bytes);
    decodeRate(generator, *tokenizer, 64, 4);  // warm-up
    for (int context : {64, 2048}) {
        const double rate = decodeRate(generator, *tokenizer, context, tokens);
        std::printf("decode after %d positions: %.2f tokens/s = %.0f %% of the bound", context, rate,
                    100 * rate / bound);
        if (context == 64) std::printf("  target >= 50 %%  %s", rate >= 0.5 * bound ? "PASS" : "FAIL");
        if (context == 2048) {
            const double update = cacheUpdateSeconds(context, tokens);
            std::printf("\n  the concatenating cache update at %d positions: %.2f ms per step = %.0f %% of the step",
                        context, update * 1e3, 100 * update * rate);
        }
        std::printf("\n");
    }
    return 0;
}
