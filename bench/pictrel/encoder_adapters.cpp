// What the text-encoder adapters add over the facade calls they make, in
// the same run: the klein adapter's encoding against the facade's klein
// extraction of the same prompt, and the dev training encoder's (mflux
// states cut or padded to 512 rows) against the facade's unpadded mflux
// extraction.
//
//   bench_encoder_adapters [reps=5]
//
// The tiny Qwen3 (28 layers of 64) and Mistral (31 layers of 64) encoders
// of the test fixtures, written into a temporary folder; the image
// library's log is off, so the figure is the adapters' own work. Best of
// `reps` each. Target: each adapter ≤ 1.05 × its facade call.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "../mx/timing.h"
#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/mistral_text_encoder.h"
#include "fixtures/qwen3_text_encoder.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_debug.h"
#include "mx/array.h"
#include "pipeline/dev_text_encoder.h"
#include "pipeline/klein_text_encoder.h"

namespace {

constexpr const char* kPrompt = "a red fox in the snow under a pale winter sun, photographed from far away";

template <class Result>
void keep(Result result) {
    if (!result) {
        std::fprintf(stderr, "failed: %s\n", result.error().detail.c_str());
        std::exit(1);
    }
    result->eval();
}

// The best times of the two calls, run in turn so that the machine's load
// falls on both alike.
template <class A, class B>
std::pair<double, double> bestOfEach(int reps, A&& adapter, B&& facade) {
    double a = 1e30, b = 1e30;
    for (int r = 0; r < reps; ++r) {
        a = std::min(a, bench::best_seconds(1, adapter));
        b = std::min(b, bench::best_seconds(1, facade));
    }
    return {a, b};
}

void report(const char* what, std::pair<double, double> times) {
    const auto [adapter, facade] = times;
    std::printf("%-34s adapter %8.2f ms   facade %8.2f ms   ratio %.3f (target <= 1.05)\n", what, adapter * 1e3,
                facade * 1e3, adapter / facade);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    zedu2_debug::Zedu2Debug::setEnabled(false);
    fixtures::TempDir dir;
    fixtures::writeQwen3TextEncoder(dir / "qwen3", fixtures::teQwen3Spec());
    fixtures::writeMistralTextEncoder(dir / "mistral", fixtures::teMistralSpec());
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();

    klein_text_encoder::KleinTextEncoder klein(klein_embeddings::KleinVariant::klein4B,
                                               quantization_config::MistralQuantization::mlx8bit);
    if (!klein.load(dir / "qwen3")) return 1;
    keep(klein.encode(kPrompt, false));  // warm-up
    const auto kleinTimes = bestOfEach(
        reps, [&] { keep(klein.encode(kPrompt, false)); },
        [&] { keep(facade.extractKleinEmbeddings(kPrompt, 512)); });
    klein.unload();

    dev_text_encoder::DevTextEncoder dev(quantization_config::MistralQuantization::mlx8bit);
    if (!dev.load(dir / "mistral")) return 1;
    keep(dev.encode(kPrompt));
    const auto devTimes =
        bestOfEach(reps, [&] { keep(dev.encode(kPrompt)); }, [&] { keep(facade.extractMfluxEmbeddings(kPrompt)); });
    dev.unload();

    report("klein encode [1, 512, 192]", kleinTimes);
    report("dev encode (padded to 512 rows)", devTimes);
    return 0;
}
