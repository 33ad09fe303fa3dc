// Reading MiniMax-H3 reference media from a request body (nine 1920 × 1080
// JPEG pictures, a 56-frame 1280 × 720 JPEG clip and a 10 s 48 kHz stereo
// WAV) against the work it cannot avoid: the same pictures decoded and
// resized by decodeImageToBCFHW at the same sizes (each picture at its size
// and its vision canvas, every clip frame at its size and every 12th at the
// canvas) and the WAV decoded and resampled alone. What parseRefs adds is
// the scanning, base64, header reads and joining the frames.
// Target: ratio ≤ 1.15.
//
//   bench_minimax_h3_refs [rounds]   (default 3, after one warm-up)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../median.h"
#include "base/base64.h"
#include "fixtures/image_files.h"
#include "media/h3_video_refs.h"
#include "media/image_inputs.h"
#include "media/wav.h"
#include "video/minimax_h3_vision.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

std::string jpeg(int w, int h, int seed) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>((x + seed * 7) & 255);
            p[1] = static_cast<std::uint8_t>((y + seed * 13) & 255);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 255);
        }
    return fixtures::jpegFile(w, h, rgb);
}

void put(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// 16-bit PCM stereo at 48 kHz.
std::string wavFile(std::uint32_t frames) {
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            put(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(0.01 * i * (c + 1)))), 2);
    std::string f = "RIFF";
    put(f, static_cast<std::uint32_t>(36 + data.size()), 4);
    f += "WAVEfmt ";
    put(f, 16, 4);
    put(f, 1, 2);
    put(f, 2, 2);
    put(f, 48000, 4);
    put(f, 48000 * 4, 4);
    put(f, 4, 2);
    put(f, 16, 2);
    f += "data";
    put(f, static_cast<std::uint32_t>(data.size()), 4);
    return f + data;
}

std::string quotedList(const std::vector<std::string>& files) {
    std::string out = "[";
    for (const std::string& f : files) out += (out.size() > 1 ? ",\"" : "\"") + base::encodeBase64(f) + "\"";
    return out + "]";
}

struct Sizes {
    std::uint32_t imageH, imageW, clipH, clipW, clipFrames;
};

void decodeAlone(const std::vector<std::string>& images, const std::vector<std::string>& frames,
                 const std::string& wavBytes, const Sizes& s) {
    const auto [ich, icw] = minimax_h3_vision::fitCanvas(s.imageH, s.imageW);
    for (const std::string& image : images) {
        (void)gen::decodeImageToBCFHW(image, s.imageH, s.imageW);
        (void)gen::decodeImageToBCFHW(image, ich, icw);
    }
    const auto [cch, ccw] = minimax_h3_vision::fitCanvas(s.clipH, s.clipW);
    for (std::uint32_t i = 0; i < s.clipFrames; ++i) {
        (void)gen::decodeImageToBCFHW(frames[i], s.clipH, s.clipW);
        if (i % 12 == 0) (void)gen::decodeImageToBCFHW(frames[i], cch, ccw);
    }
    const auto clip = wav::decode(wavBytes);
    (void)wav::resampleLinear(clip->samples, 2, 48000, 32000);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<std::string> images, frames;
    for (int i = 0; i < 9; ++i) images.push_back(jpeg(1920, 1080, i));
    for (int i = 0; i < 56; ++i) frames.push_back(jpeg(1280, 720, 100 + i));
    const std::string wavBytes = wavFile(480000);
    const std::string body = R"({"prompt":"a boat","ref_images":)" + quotedList(images) +
                             R"(,"ref_videos":[{"frames":)" + quotedList(frames) + R"(}],"ref_audios":)" +
                             quotedList({wavBytes}) + "}";

    auto probe = gen::parseH3Refs(body, 256, 256, 56);
    if (!probe || probe->refusal || probe->refs.size() != 11) {
        std::fprintf(stderr, "parseH3Refs refused the bench body: %s\n",
                     probe && probe->refusal ? probe->refusal->c_str() : "error");
        return 1;
    }
    const auto& image = probe->refs[0];
    const auto& clip = probe->refs[9];
    const Sizes sizes{image.height, image.width, clip.height, clip.width, clip.frames};
    probe->refs.clear();
    decodeAlone(images, frames, wavBytes, sizes);  // warm-up of the decoders

    std::vector<double> parsed, alone;
    for (int r = 0; r < rounds; ++r) {
        auto start = clock_type::now();
        auto refs = gen::parseH3Refs(body, 256, 256, 56);
        parsed.push_back(seconds(start));
        refs->refs.clear();
        start = clock_type::now();
        decodeAlone(images, frames, wavBytes, sizes);
        alone.push_back(seconds(start));
    }
    const double p = benchsupport::median(parsed), a = benchsupport::median(alone);
    std::printf("minimax-h3 references: 9 pictures %ux%u, clip %u frames %ux%u, 10 s WAV\n", sizes.imageW,
                sizes.imageH, sizes.clipFrames, sizes.clipW, sizes.clipH);
    std::printf("parseH3Refs %.3f s, decoding and resampling alone %.3f s: ratio %.3f (target <= 1.15)\n", p, a,
                p / a);
    return 0;
}
