// Decode speed of the facade's image analysis on the Mistral
// vision-language model against its text generation on the same language
// model, in the same run: the analysis runs the shared token loop with its
// own sampler and the vision-language model's step, so its rate should
// match the generator's.
//
//   bench_image_analysis [tokens=64]
//
// The tiny Mistral VLM fixture (31 layers of 64, bf16) with a head that
// never ends, loaded through the facade; each rate is tokens / (time of a
// run of `tokens` − time of a run of none), so the prefill and the picture's
// encoding drop out. Best of five. Target: a ratio of at least 0.9.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../mx/timing.h"
#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/temp_dir.h"

namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using generate_parameters::GenerateParameters;

GenerateParameters greedy(int tokens) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = tokens;
    return p;
}

template <class Run>
double decodeRate(int tokens, Run run) {
    const double none = bench::best_seconds(5, [&] { run(0); });
    const double full = bench::best_seconds(5, [&] { run(tokens); });
    return tokens / (full - none);
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::atoi(argv[1]) : 64;
    fixtures::TempDir dir;
    fixtures::MistralVLMSpec spec;
    spec.constantHead = {{fixtures::kTekkenH, 10.0f}};  // 'h' every step, never the end id
    fixtures::writeMistralVLM(dir.path(), spec);
    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    check(facade.loadVLMModel(dir.path()).has_value(), "loading");

    raster_image::RasterImage picture{112, 56, std::vector<std::uint8_t>(112 * 56 * 4, 128)};
    const double analysis = decodeRate(tokens, [&](int n) {
        const auto result = facade.analyzeImage(picture, "describe", std::nullopt, greedy(n));
        check(result && result->generatedTokens == n, "analysis");
    });
    const double generation = decodeRate(tokens, [&](int n) {
        const auto result = facade.generate("describe", greedy(n));
        check(result && result->generatedTokens == n, "generation");
    });
    std::printf("image analysis decode: %.1f tokens/s; text generation on the same model: %.1f tokens/s; "
                "ratio %.2f (target >= 0.9)\n",
                analysis, generation, analysis / generation);
    return 0;
}
