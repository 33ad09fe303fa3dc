// Kokoro synthesis of a 200-phoneme sentence at the default configuration's
// geometry (ALBERT 768 wide with 12 applications, hidden 512, the generator
// from 512 channels; seeded random weights with the duration head biased to
// about 4 frames a token): the real-time factor (synthesis time ÷ audio
// length, target ≤ 0.2), and the generator's convolutions at that length
// (its residual-block shapes of both stages) in GFLOP/s against a float32
// matrix product of the array runtime in the same run (target ≥ 0.4).
//
//   bench_kokoro_synthesis [rounds]   (default 5, after one warm-up; the median round)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../fastest.h"
#include "../load_average.h"
#include "../median.h"
#include "audio/kokoro.h"
#include "audio/kokoro_synthesis.h"
#include "fixtures/kokoro_pack.h"
#include "fixtures/temp_dir.h"
#include "mx/conv.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::no);
}

// `count` phoneme symbols of a sentence, spaces included.
std::string sentence(const kokoro::Vocab& vocab, int count) {
    const std::string words = "\u00F0\u0259 kw\u02C8\u026Ak b\u0279\u02C8a\u028An f\u02C8\u0251ks d\u0292\u02C8\u028Cmps "
                              "\u02CCo\u028Av\u0259\u0279 \u00F0\u0259 l\u02C8e\u026Azi d\u02C8\u0251\u0261, ";
    std::string text;
    int symbols = 0;
    for (std::size_t at = 0; symbols < count; at = (at + 1) % words.size()) {
        std::size_t length = 1;
        while (at + length < words.size() && (static_cast<unsigned char>(words[at + length]) & 0xC0) == 0x80) ++length;
        const std::string symbol = words.substr(at, length);
        at += length - 1;
        if (vocab.find(symbol) == nullptr) continue;
        text += symbol;
        ++symbols;
    }
    return text;
}

mx::array normal(const mx::Shape& shape, std::uint64_t seed, float scale) {
    mx::array a = mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
    a.eval();
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fixtures::TempDir dir;
    fixtures::KokoroPackSpec pack;
    pack.geometry = fixtures::KokoroGeometry::full();
    pack.durationBias = std::log(0.08f / 0.92f);  // 50 bins × 0.08: 4 frames a token
    fixtures::writeKokoroPack(dir.path(), pack);
    auto engine = kokoro::Engine::load(dir.path().string());
    if (!engine) {
        std::fprintf(stderr, "load failed: %s %s\n", engine.error().name.c_str(), engine.error().detail.c_str());
        return 1;
    }
    const kokoro::Model& model = (*engine)->model;
    const std::string text = sentence(model.vocab, 200);
    std::size_t samples = 0;
    auto speak = [&] {
        auto out = kokoro::synthesizeTraced(model, text, "af_heart", 1, 1.0f);
        if (!out) {
            std::fprintf(stderr, "synthesis failed: %s %s\n", out.error().name.c_str(), out.error().detail.c_str());
            std::exit(1);
        }
        samples = out->size();
    };
    speak();
    // Each round's time with the load average before it; the figure is the
    // median round.
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage();
        times.push_back(best(1, speak));
        std::printf("  round %d (load %.1f): %.3f s\n", r + 1, load, times.back());
    }
    const double synthesis = benchsupport::median(times);
    const double audio = static_cast<double>(samples) / kokoro::kSampleRate;
    const int frames = static_cast<int>(samples / 600);  // F

    // The generator's residual-block convolutions at this length: stage 0
    // (20F frames, 256 channels) and stage 1 (120F + 1 frames, 128 channels),
    // kernels 3, 7 and 11 at dilations 1, 3 and 5.
    double flops = 0, convTime = 0;
    for (const auto& [length, channels] : {std::pair{20 * frames, 256}, std::pair{120 * frames + 1, 128}}) {
        const mx::array x = normal({1, length, channels}, 1, 1.0f);
        for (int kernel : {3, 7, 11}) {
            const mx::array w = normal({channels, kernel, channels}, 2, 0.05f);
            for (int dilation : {1, 3, 5}) {
                convTime += best(rounds, [&] {
                    mx::conv1d(x, w, 1, (kernel - 1) * dilation / 2, dilation).eval();
                });
                flops += 2.0 * length * channels * channels * kernel;
            }
        }
    }
    const int n = 2048;
    const mx::array a = normal({n, n}, 3, 1.0f), b = normal({n, n}, 4, 1.0f);
    const double matmulTime = best(rounds + 1, [&] { mx::matmul(a, b).eval(); });
    const double convRate = flops / convTime / 1e9, matmulRate = 2.0 * n * n * n / matmulTime / 1e9;

    std::printf("kokoro synthesis: %zu phonemes -> %d frames, %.2f s of audio in %.3f s (median of %d rounds, "
                "%.3f-%.3f)\n",
                kokoro::tokenIds(model.vocab, text).size() - 2, frames, audio, synthesis, rounds,
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
    std::printf("real-time factor: %.3f, %.1f s of audio a second (target <= 0.2: 5x real time)\n",
                synthesis / audio, audio / synthesis);
    std::printf("generator convolutions: %.1f GFLOP/s, float32 matmul %dx%dx%d: %.1f GFLOP/s, ratio %.2f (target >= 0.4)\n",
                convRate, n, n, n, matmulRate, convRate / matmulRate);
    return 0;
}
