// Decode speed of the Qwen3 generator at Qwen3-4B width against the bound
// its weight bytes set at the machine's measured read bandwidth, in the same
// run, and the share of each step the token sampling takes.
//
//   bench_qwen3_decode [tokens=32]
//
// Eight decoder layers of Qwen3-4B's width (hidden 2560, 32 query and 8
// key/value heads of 128, feed-forward 9728), 8-bit (affine, groups of 64),
// with the embedding of the full 151,936-id vocabulary tied to the head, as
// Qwen3-4B ships; the folder's tokenizer is the real Qwen vocabulary. The
// generator samples as the prompt rewriting does (temperature 0.7, top-p
// 0.9, repetition penalty 1.1 over 20 ids). Each step reads every weight
// byte once (the tied table as the head), so bytes / bandwidth bounds the
// step from below; the decode rate is the tokens after the first over the
// time they add to a generation of one token. The sampling (penalty and
// nucleus over 151,936 ids) is timed on its own on logits of that width.
// Target: >= 50 % of the bound.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoder_bench.h"
#include "encoders/qwen3_generator.h"
#include "fixtures/model_folder.h"
#include "fixtures/qwen3_text_encoder.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace {

constexpr int kLayers = 8, kHidden = 2560, kHeads = 32, kKvHeads = 8, kHeadDim = 128, kFfn = 9728;
constexpr int kVocab = fixtures::kQwen3VocabSize;

void writeFolder(const std::filesystem::path& folder) {
    encoder_bench::Writers w;
    w.withGguf = false;
    w.matrix("model.embed_tokens.weight", "token_embd.weight", kVocab, kHidden);
    for (int l = 0; l < kLayers; ++l) w.layer(l, kHidden, kHeads, kKvHeads, kHeadDim, kFfn, true);
    w.norm("model.norm.weight", "output_norm.weight", kHidden);
    fixtures::ModelFolderSpec spec;
    spec.config = {{"model_type", "qwen3"}, {"vocab_size", kVocab}, {"hidden_size", kHidden},
                   {"intermediate_size", kFfn}, {"num_hidden_layers", kLayers}, {"num_attention_heads", kHeads},
                   {"num_key_value_heads", kKvHeads}, {"head_dim", kHeadDim}, {"max_position_embeddings", 40960},
                   {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0}, {"tie_word_embeddings", true},
                   {"quantization", {{"group_size", encoder_bench::kGroup}, {"bits", 8}}}};
    spec.weights = std::move(w.folder);
    fixtures::writeModelFolder(folder, spec);
    fixtures::writeFile(folder / "tokenizer.json", fixtures::qwen3TokenizerJson());
}

double stepBytes(const qwen3_model::Qwen3ForCausalLM& model) {
    double bytes = 0;
    for (const auto& [path, value] : mx::nn::flatten(model.parameters())) bytes += static_cast<double>(value.nbytes());
    return bytes;
}

generate_parameters::GenerateParameters sampling(int tokens) {
    generate_parameters::GenerateParameters p = generate_parameters::GenerateParameters::balanced;
    p.maxTokens = tokens;
    p.seed = 7;
    return p;
}

// Seconds of a generation of `tokens` tokens, best of `reps`; fails the
// bench when it ends early on an end id.
double generationSeconds(const qwen3_generator::Qwen3Generator& generator, int tokens, int reps) {
    return bench::best_seconds(reps, [&] {
        auto result = generator.generate("Describe a lighthouse at dusk.", sampling(tokens), false);
        if (!result || result->generatedTokens != tokens) {
            std::fprintf(stderr, "generation stopped early\n");
            std::exit(1);
        }
    });
}

// Seconds of one sampling of logits over the vocabulary after 20 generated ids.
double samplingSeconds() {
    const mx::array logits = mx::random::normal({kVocab});
    mx::eval(logits);
    std::vector<std::int32_t> generated;
    for (int i = 0; i < 20; ++i) generated.push_back(1000 + 37 * i);
    const generate_parameters::GenerateParameters p = sampling(1);
    constexpr int kDraws = 50;
    return bench::best_seconds(3, [&] {
               for (int i = 0; i < kDraws; ++i) mx::eval(generate_parameters::sampleToken(logits, p, generated));
           }) /
           kDraws;
}

}  // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::atoi(argv[1]) : 32;
    fixtures::TempDir dir;
    writeFolder(dir / "folder");
    auto model = qwen3_model::Qwen3ForCausalLM::load(dir / "folder");
    auto tokenizer = tokenizer_loader::loadTokenizer(dir / "folder");
    if (!model || !tokenizer) {
        std::fprintf(stderr, "load: %s\n", (!model ? model.error() : tokenizer.error()).detail.c_str());
        return 1;
    }
    const qwen3_generator::Qwen3Generator generator(*model, *tokenizer);

    const double bytes = stepBytes(**model);
    const double bound = encoder_bench::decodeBound(bytes);
    generationSeconds(generator, 4, 1);  // warm-up
    const double one = generationSeconds(generator, 1, 3);
    const double many = generationSeconds(generator, tokens, 2);
    const double step = (many - one) / (tokens - 1);
    const double rate = 1.0 / step;
    std::printf("decode: %.2f tokens/s = %.0f %% of the bound  target >= 50 %%  %s\n", rate, 100 * rate / bound,
                rate >= 0.5 * bound ? "PASS" : "FAIL");
    const double sample = samplingSeconds();
    std::printf("sampling (penalty over 20 ids, nucleus 0.9 over %d ids): %.2f ms = %.0f %% of the step\n", kVocab,
                sample * 1e3, 100 * sample / step);
    return 0;
}
