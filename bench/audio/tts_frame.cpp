// One Qwen3-TTS audio frame (a cached talker step, code 0, 15 cached code
// predictor steps and one read-back) at the released geometry: talker 28
// layers of 2048 (16 heads, 8 key/value heads of 128, feed-forward 6144),
// predictor 5 layers of 1024 (feed-forward 3072), codec vocabulary 3072,
// bfloat16 random weights built in memory. The figure is the time the weight
// bytes one frame reads take at the read bandwidth, divided by the frame's
// time (target >= 0.7); the real-time factor is the frame's time over the 80
// ms of audio it makes. It also prints a talker step alone against its own
// bytes, the rest of the frame against theirs, and the operations a frame
// evaluates. Five rounds each time the frames and a talker step and then
// measure the bandwidth, so a shared machine's load of the moment weighs on
// both; the round of the median ratio is printed, the lowest and highest
// ratios beside it.
//
//   bench_tts_frame [frames]   (default 12, timed after 2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "audio/tts_codes.h"
#include "audio/tts_layers.h"
#include "audio/tts_model.h"
#include "bandwidth.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kRounds = 5;

std::uint64_t seed = 1;

// Uniform in ±scale (cheaper to draw than normal values at this size).
mx::array weight(const mx::Shape& shape, float scale) {
    mx::array w = mx::astype(mx::random::uniform(mx::array(-scale), mx::array(scale), shape, mx::float32,
                                                 mx::random::key(seed++)),
                             mx::bfloat16);
    w.eval();
    return w;
}

// A dense linear stored [out, in] and kept as its [in, out] transpose, as the loader keeps it.
tts::TtsLinear linear(int in, int out) {
    tts::TtsLinear l;
    l.weight = mx::transpose(weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in))), {1, 0});
    return l;
}

tts::QwenLayer layer(int hidden, int inter, int heads, int kv, int hd) {
    tts::QwenLayer l;
    l.inputNorm = mx::ones({hidden}, mx::bfloat16);
    l.postNorm = mx::ones({hidden}, mx::bfloat16);
    l.q = linear(hidden, heads * hd);
    l.k = linear(hidden, kv * hd);
    l.v = linear(hidden, kv * hd);
    l.o = linear(heads * hd, hidden);
    l.qNorm = mx::ones({hd}, mx::bfloat16);
    l.kNorm = mx::ones({hd}, mx::bfloat16);
    l.gate = linear(hidden, inter);
    l.up = linear(hidden, inter);
    l.down = linear(inter, hidden);
    return l;
}

std::size_t bytesOf(const tts::TtsLinear& l) { return l.weight.nbytes(); }
std::size_t bytesOf(const tts::QwenLayer& l) {
    return bytesOf(l.q) + bytesOf(l.k) + bytesOf(l.v) + bytesOf(l.o) + bytesOf(l.gate) + bytesOf(l.up) +
           bytesOf(l.down);
}

// The model at the default configuration, with a text table of 256 rows (only rows are read) and a
// codec head that never picks the codec EOS.
std::unique_ptr<tts::TtsModel> randomModel() {
    auto m = std::make_unique<tts::TtsModel>();
    tts::TtsConfig& c = m->config;
    c.im_start_token_id = 1, c.im_end_token_id = 2, c.assistant_token_id = 3, c.newline_token_id = 4;
    c.tts_bos_token_id = 5, c.tts_eos_token_id = 6, c.tts_pad_token_id = 7;
    const int d = static_cast<int>(c.hidden_size), dp = static_cast<int>(c.cp_hidden_size);
    m->textEmbedding = weight({256, d}, 0.5f);
    m->codecEmbedding = weight({static_cast<int>(c.vocab_size), d}, 0.5f);
    m->textFc1 = linear(d, d);
    m->textFc2 = linear(d, d);
    for (std::uint32_t i = 0; i < c.num_hidden_layers; ++i)
        m->talkerLayers.push_back(layer(d, static_cast<int>(c.intermediate_size), 16, 8, 128));
    m->talkerNorm = mx::ones({d}, mx::bfloat16);
    m->codecHead = linear(d, static_cast<int>(c.vocab_size));
    std::vector<float> bias(c.vocab_size, 0.0f);
    bias[c.codec_eos_token_id] = -std::numeric_limits<float>::infinity();
    m->codecHead.bias = mx::astype(mx::array(bias, {static_cast<int>(c.vocab_size)}), mx::bfloat16);
    for (std::uint32_t i = 0; i < c.cp_num_hidden_layers; ++i)
        m->predictorLayers.push_back(layer(dp, static_cast<int>(c.cp_intermediate_size), 16, 8, 128));
    m->predictorNorm = mx::ones({dp}, mx::bfloat16);
    for (int g = 0; g < 15; ++g) {
        m->predictorEmbeddings.push_back(weight({2048, d}, 0.5f));
        m->predictorHeads.push_back(linear(dp, 2048));
    }
    m->widthProjection = linear(d, dp);
    m->talkerEps = mx::array(c.rms_norm_eps, mx::float32);
    m->cpEps = mx::array(c.cp_rms_norm_eps, mx::float32);
    return m;
}

// Weight bytes of a talker step (its layers and the codec head).
double talkerBytes(const tts::TtsModel& m) {
    double talker = bytesOf(m.codecHead);
    for (const auto& l : m.talkerLayers) talker += bytesOf(l);
    return talker;
}

// Weight bytes one frame reads: the talker once, the predictor and the projection 15 times, each head once.
double frameBytes(const tts::TtsModel& m) {
    double predictor = bytesOf(*m.widthProjection);
    for (const auto& l : m.predictorLayers) predictor += bytesOf(l);
    double heads = 0;
    for (const auto& h : m.predictorHeads) heads += bytesOf(h);
    return talkerBytes(m) + 15.0 * predictor + heads;
}

struct Phase {
    double seconds;
    double nodes;  // evaluated a step
};

// One cached talker step with its codec head (the best of `steps`, after a prefill of 12).
Phase talkerStep(const tts::TtsModel& m, int steps) {
    const tts::StackConfig config = tts::talkerStack(m);
    tts::StackCache cache(m.talkerLayers.size());
    mx::array x = weight({1, 12, static_cast<int>(m.config.hidden_size)}, 0.5f);
    mx::array h = tts::qwenStackCached(x, m.talkerLayers, m.talkerNorm, config, cache);
    h.eval();
    x = mx::slice(x, {0, 0, 0}, {1, 1, x.shape(2)});
    double best = std::numeric_limits<double>::infinity();
    const std::uint64_t nodes = mx::evaluated_node_count();
    for (int s = 0; s < steps; ++s) {
        const auto start = clock_type::now();
        mx::array logits = tts::linearForward(m.codecHead, tts::qwenStackCached(x, m.talkerLayers, m.talkerNorm,
                                                                                config, cache));
        logits.eval();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return {best, static_cast<double>(mx::evaluated_node_count() - nodes) / steps};
}

Phase framesTook(tts::TtsModel& m, std::uint32_t frames) {
    const std::vector<std::uint32_t> ids{1, 3, 4, 40, 41, 42, 43, 2, 4, 1, 3, 4};
    m.config.max_frames = frames;
    const std::uint64_t nodes = mx::evaluated_node_count();
    const auto start = clock_type::now();
    auto codes = tts::generateCodes(m, ids, nullptr, nullptr);
    const double s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!codes || codes->size() != frames * 16u) {
        std::printf("generation failed or ended early\n");
        std::exit(1);
    }
    return {s, static_cast<double>(mx::evaluated_node_count() - nodes)};
}

// One round's figures: the frame and the talker step timed, then the read
// bandwidth right after, so the load of that moment weighs on all three.
struct Round {
    double perFrame, nodesPerFrame, talker, talkerNodes, bandwidth;
    double ratio(double bytes) const { return bytes / bandwidth / perFrame; }
};

Round round(tts::TtsModel& m, std::uint32_t frames, bench::BandwidthProbe& probe, double bytes) {
    const Phase base = framesTook(m, 2);
    const Phase all = framesTook(m, frames);
    const Phase talker = talkerStep(m, 3);
    const double bandwidth = std::max(probe.pass(bytes), probe.pass(bytes));
    return {(all.seconds - base.seconds) / (frames - 2), (all.nodes - base.nodes) / (frames - 2), talker.seconds,
            talker.nodes, bandwidth};
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 12;
    if (frames < 4) {
        std::printf("usage: bench_tts_frame [frames >= 4]\n");
        return 2;
    }
    auto m = randomModel();
    const double bytes = frameBytes(*m);
    bench::BandwidthProbe probe;
    framesTook(*m, 2);  // warm-up
    std::vector<Round> rounds;
    for (int r = 0; r < kRounds; ++r) rounds.push_back(round(*m, frames, probe, bytes));
    // The round of the median ratio, with the lowest and highest beside it.
    std::sort(rounds.begin(), rounds.end(),
              [&](const Round& a, const Round& b) { return a.ratio(bytes) < b.ratio(bytes); });
    const Round& mid = rounds[rounds.size() / 2];
    const double floor = bytes / mid.bandwidth, talkerFloor = talkerBytes(*m) / mid.bandwidth;
    std::printf("Qwen3-TTS frame (talker 28 x 2048, predictor 5 x 1024, bfloat16): %.1f ms a frame over %u frames "
                "(the median of %d rounds)\n",
                mid.perFrame * 1e3, frames - 2, kRounds);
    std::printf("  weight bytes a frame %.2f GB, read bandwidth %.1f GB/s: %.1f ms at the bandwidth\n", bytes / 1e9,
                mid.bandwidth / 1e9, floor * 1e3);
    std::printf("  talker step %.1f ms (%.1f ms at the bandwidth), the rest of the frame %.1f ms (%.1f ms)\n",
                mid.talker * 1e3, talkerFloor * 1e3, (mid.perFrame - mid.talker) * 1e3, (floor - talkerFloor) * 1e3);
    std::printf("  %.0f operations evaluated a frame, %.0f of them in the talker step\n", mid.nodesPerFrame,
                mid.talkerNodes);
    std::printf("  bandwidth ratio %.2f [rounds %.2f .. %.2f] (target >= 0.7), real-time factor %.2f (a frame is 80 ms "
                "of audio)\n",
                mid.ratio(bytes), rounds.front().ratio(bytes), rounds.back().ratio(bytes), mid.perFrame / 0.080);
    return 0;
}
