// The LTX video decoder, tiled against untiled in one run, on a latent of
// 21 frames, 24 rows and 12 columns (two temporal chunks, each in two column
// halves of two row halves: every split engaged) → 161 frames of 768 × 384.
// The decoder has the model's block structure (2, 2, 4, 6, 4 residual
// blocks around the four upsamplers) at reduced widths (8·base … base,
// base 8 by default), random float32 weights. Figures: the accounted peak
// memory of each (the array runtime's peak over the decode) and their ratio,
// target ≤ 0.45; the time of each and their ratio, target ≤ 1.6 (the
// overlaps are decoded twice).
//
//   bench_ltx_vae_tiled [base]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kResBlocks[5] = {2, 2, 4, 6, 4};
constexpr int kUpFactors[4] = {8, 8, 2, 4};  // time × space² of blocks 1, 3, 5, 7

ltx_video::Component randomDecoder(int base) {
    ltx_video::Component map;
    std::uint64_t seed = 1;
    const auto conv = [&](const std::string& key, int out, int in) {
        const float bound = std::sqrt(3.0f / (27.0f * static_cast<float>(in)));
        mx::array w = mx::random::uniform(mx::array(-bound), mx::array(bound), {out, 3, 3, 3, in}, mx::float32,
                                          mx::random::key(seed++));
        mx::eval(w);
        map.map.emplace(key + ".weight", w);
        map.map.emplace(key + ".bias", mx::zeros({out}));
    };
    map.map.emplace("vae_decoder.per_channel_statistics.mean", mx::zeros({ltx_video::kLatentChannels}));
    map.map.emplace("vae_decoder.per_channel_statistics.std", mx::ones({ltx_video::kLatentChannels}));
    const int widths[5] = {8 * base, 4 * base, 2 * base, base, base};
    conv("vae_decoder.conv_in.conv", widths[0], ltx_video::kLatentChannels);
    for (int g = 0; g < 5; ++g) {
        for (int r = 0; r < kResBlocks[g]; ++r) {
            const std::string key = "vae_decoder.up_blocks." + std::to_string(2 * g) + ".res_blocks." + std::to_string(r);
            conv(key + ".conv1.conv", widths[g], widths[g]);
            conv(key + ".conv2.conv", widths[g], widths[g]);
        }
        if (g < 4) conv("vae_decoder.up_blocks." + std::to_string(2 * g + 1) + ".conv.conv", widths[g + 1] * kUpFactors[g], widths[g]);
    }
    conv("vae_decoder.conv_out.conv", 48, widths[4]);
    return map;
}

struct Run {
    double seconds = 0.0;
    double peakGb = 0.0;
};

template <class Decode>
Run measure(const char* label, Decode&& decode) {
    mx::clear_cache();
    mx::reset_peak_memory();
    const auto start = clock_type::now();
    auto video = decode();
    Run run{std::chrono::duration<double>(clock_type::now() - start).count(),
            static_cast<double>(mx::get_peak_memory()) / static_cast<double>(1ull << 30)};
    if (!video) {
        std::fprintf(stderr, "%s decode failed: %s %s\n", label, video.error().name.c_str(), video.error().detail.c_str());
        std::exit(1);
    }
    std::printf("%-8s %s: %.2f s, accounted peak %.2f GB\n", label,
                (std::to_string(video->shape(2)) + " frames of " + std::to_string(video->shape(3)) + " x " +
                 std::to_string(video->shape(4)))
                    .c_str(),
                run.seconds, run.peakGb);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int base = argc > 1 ? std::atoi(argv[1]) : 8;
    std::printf("LTX video decoder, blocks 2/2/4/6/4, widths %d … %d; latent 21 x 24 x 12\n", 8 * base, base);
    const ltx_video::Component decoder = randomDecoder(base);
    mx::array latent = mx::random::normal({1, ltx_video::kLatentChannels, 21, 24, 12}, mx::float32, 0.0f, 1.0f, mx::random::key(99));
    mx::eval(latent);
    const Run whole = measure("untiled", [&] { return ltx_video::vaeDecode(decoder, latent); });
    const Run tiled = measure("tiled", [&] { return ltx_video::vaeDecodeTiledF(decoder, latent); });
    std::printf("peak tiled / untiled: %.2f (target <= 0.45)\n", tiled.peakGb / whole.peakGb);
    std::printf("time tiled / untiled: %.2f (target <= 1.6)\n", tiled.seconds / whole.seconds);
    return 0;
}
