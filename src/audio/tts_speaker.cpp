/*
 * Turns a reference recording into a speaker embedding and keeps the evaluated results in a small
 * cache. logMelSpectrogram makes the features; ecapa runs them through a first convolution, three
 * residual blocks, a merge, pooling over time and a final projection. embedSpeaker wraps that lazy
 * graph and its errors, while resolveSpeakerEmbedding looks the recording up by hash first and
 * evaluates and stores on a miss. The cache is changed without a lock, so callers must not share
 * one between threads at the same time.
 */
#include "audio/tts_speaker.h"

#include <chrono>
#include <string>
#include <vector>

#include <wyhash/wyhash.h>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/conv.h"
#include "mx/fft.h"
#include "mx/ops.h"
#include "transformer/feed_forward.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using transformer::orFail;
using Clock = std::chrono::steady_clock;

constexpr int kHop = 256, kFft = 1024, kReflect = 384;
// The length check in embedSpeaker is what keeps samples[kReflect] readable in the front end, so
// the two constants must move together.
static_assert(kShortestRecording == kReflect + 1);
constexpr float kPoolEps = 1e-12f;
constexpr int kRes2NetScale = 8;

const mx::array& spkGet(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) {
        base::logging::err("[tts-spk] MISSING WEIGHT: {}", name);
        // Thrown so that the nested layers need no error plumbing; the guarded call in
        // embedSpeaker turns it into an error result.
        throw transformer::StepFailure{base::Error{"MissingSpkWeight", name}};
    }
    return *found;
}

// Reflection of the time axis of [N, L, C] by p steps each side (the edge not repeated).
mx::array reflectTime(const mx::array& x, int p) {
    const int l = x.shape(1);
    // Five steps with p = 2 are read in the order 2 1 0 1 2 3 4 3 2.
    std::vector<std::int32_t> index;
    for (int i = p; i >= 1; --i) index.push_back(i);
    for (int i = 0; i < l; ++i) index.push_back(i);
    for (int i = l - 2; i >= l - 1 - p; --i) index.push_back(i);
    return mx::take(x, mx::array(index, {static_cast<int>(index.size())}), 1);
}

// One TDNN layer on channel-first x [N, C, L]: reflection padding, the
// dilated convolution, its bias and ReLU; [N, C', L].
mx::array spkTdnnConv(const weight_map::WeightMap& w, const mx::array& x, const std::string& prefix, int kernel,
                      int dilation) {
    const mx::array& weight = spkGet(w, prefix + ".weight");
    const mx::array& bias = spkGet(w, prefix + ".bias");
    mx::array h = mx::transpose(x, {0, 2, 1});
    // Half of what the dilated kernel spans beyond its centre, so the output keeps length L:
    // kernel 3 with dilation 4 spans 9 steps and needs 4 on each side.
    const int p = dilation * (kernel - 1) / 2;
    if (p > 0) h = reflectTime(h, p);
    h = mx::maximum(mx::add(mx::conv1d(h, weight, 1, 0, dilation, 1), bias), mx::array(0.0f));
    return mx::transpose(h, {0, 2, 1});
}

// A pointwise layer on channel-last x [N, L, C].
mx::array spkConv1x1NLC(const weight_map::WeightMap& w, const mx::array& x, const std::string& prefix) {
    return mx::add(mx::conv1d(x, spkGet(w, prefix + ".weight")), spkGet(w, prefix + ".bias"));
}

mx::array pointwiseNCL(const weight_map::WeightMap& w, const mx::array& x, const std::string& prefix) {
    return mx::transpose(spkConv1x1NLC(w, mx::transpose(x, {0, 2, 1}), prefix), {0, 2, 1});
}

// Attentive statistics pooling of [N, C, L] into [N, 2C, 1].
mx::array spkASP(const weight_map::WeightMap& w, const mx::array& x) {
    const int l = x.shape(2);
    const mx::array eps(kPoolEps, mx::float32);
    mx::array mu = mx::mean(x, std::vector<int>{2}, true);
    mx::array sigma = mx::sqrt(mx::add(mx::mean(mx::square(mx::subtract(x, mu)), std::vector<int>{2}, true), eps));
    const mx::Shape full{x.shape(0), x.shape(1), l};
    mx::array stats = mx::concatenate({x, mx::broadcast_to(mu, full), mx::broadcast_to(sigma, full)}, 1);
    mx::array attention = mx::tanh(spkTdnnConv(w, stats, "asp.tdnn.conv", 1, 1));
    // The softmax runs over time, so each channel has its own weights adding up to 1, and the sums
    // below are a weighted mean and variance.
    mx::array a = mx::softmax(pointwiseNCL(w, attention, "asp.conv"), std::vector<int>{2});
    mx::array m = mx::sum(mx::multiply(a, x), std::vector<int>{2}, true);
    mx::array s = mx::sqrt(
        mx::maximum(mx::sum(mx::multiply(a, mx::square(mx::subtract(x, m))), std::vector<int>{2}, true), eps));
    return mx::concatenate({m, s}, 1);
}

mx::array seRes2NetBlock(const weight_map::WeightMap& w, const mx::array& x, int i, int dilation) {
    const std::string p = "blocks." + std::to_string(i);
    mx::array t = spkTdnnConv(w, x, p + ".tdnn1.conv", 1, 1);
    const int chunk = t.shape(1) / kRes2NetScale;
    std::vector<mx::array> ys;
    for (int j = 0; j < kRes2NetScale; ++j) {
        mx::array tj = mx::slice(t, {0, j * chunk, 0}, {t.shape(0), (j + 1) * chunk, t.shape(2)});
        if (j == 0) {
            ys.push_back(tj);
            continue;
        }
        // Chunk 0 passes unchanged and chunk 1 is convolved alone; from chunk 2 on, the previous
        // output is added first, so later chunks draw on a wider stretch of time. With 512
        // channels a chunk has 64.
        if (j >= 2) tj = mx::add(tj, ys.back());
        ys.push_back(spkTdnnConv(w, tj, p + ".res2net_block.blocks." + std::to_string(j - 1) + ".conv", 3, dilation));
    }
    mx::array u = spkTdnnConv(w, mx::concatenate(ys, 1), p + ".tdnn2.conv", 1, 1);
    // The time average leaves one value per channel, from which two pointwise layers make a gate
    // between 0 and 1 that scales the channel at every step.
    mx::array squeeze = mx::transpose(mx::mean(u, std::vector<int>{2}, true), {0, 2, 1});
    squeeze = mx::maximum(spkConv1x1NLC(w, squeeze, p + ".se_block.conv1"), mx::array(0.0f));
    squeeze = mx::sigmoid(spkConv1x1NLC(w, squeeze, p + ".se_block.conv2"));
    return mx::add(mx::multiply(u, mx::transpose(squeeze, {0, 2, 1})), x);
}

}  // namespace

mx::array logMelSpectrogram(const SpeakerEncoder& e, std::span<const float> samples) {
    const int n = static_cast<int>(samples.size());
    std::vector<float> padded;
    padded.reserve(samples.size() + 2 * kReflect);
    for (int i = kReflect; i >= 1; --i) padded.push_back(samples[i]);
    padded.insert(padded.end(), samples.begin(), samples.end());
    for (int i = n - 2; i >= n - 1 - kReflect; --i) padded.push_back(samples[i]);
    // The padding adds 768 = kFft - kHop samples, so the last frame always ends inside it. For n =
    // 24000 there are 23744 / 256 + 1 = 93 frames; the last starts at 23552 and ends at 24576 of
    // 24768.
    const int frames = (n - kHop) / kHop + 1;
    std::vector<float> cut(static_cast<std::size_t>(frames) * kFft);
    for (int f = 0; f < frames; ++f)
        std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(f) * kHop, kFft,
                    cut.begin() + static_cast<std::ptrdiff_t>(f) * kFft);
    mx::array windowed = mx::multiply(mx::array(cut, {frames, kFft}), e.window);
    mx::array spectrum = mx::fft::rfft(windowed, kFft, 1);
    mx::array power = mx::add(mx::square(mx::real(spectrum)), mx::square(mx::imag(spectrum)));
    mx::array magnitude = mx::sqrt(mx::add(power, mx::array(1e-9f)));
    mx::array mel = mx::matmul(magnitude, mx::transpose(e.melFilters, {1, 0}));
    // The floor keeps silence finite: no value falls below ln(1e-5), about -11.5.
    mel = mx::log(mx::maximum(mel, mx::array(1e-5f)));
    return mx::expand_dims(mx::transpose(mel, {1, 0}), 0);
}

namespace {

mx::array ecapa(const SpeakerEncoder& e, std::span<const float> samples) {
    const weight_map::WeightMap& w = e.weights;
    mx::array x = spkTdnnConv(w, logMelSpectrogram(e, samples), "blocks.0.conv", 5, 1);
    std::vector<mx::array> outs;
    for (int i = 1; i <= 3; ++i) {
        // The dilations are 2, 3 and 4. Each block's output is kept because the merge reads all
        // three, not just the last.
        x = seRes2NetBlock(w, x, i, i + 1);
        outs.push_back(x);
    }
    mx::array merged = spkTdnnConv(w, mx::concatenate(outs, 1), "mfa.conv", 1, 1);
    mx::array pooled = spkASP(w, merged);
    mx::array embedding = spkConv1x1NLC(w, mx::transpose(pooled, {0, 2, 1}), "fc");
    return mx::reshape(embedding, {1, static_cast<int>(e.encDim)});
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The slot holding the key; a hit counts as a use.
SpeakerCache::Slot* lookup(SpeakerCache& cache, std::uint64_t key) {
    for (SpeakerCache::Slot& slot : cache.slots) {
        // A free slot has key 0, so without the occupied test a recording hashing to 0 would match
        // it.
        if (slot.occupied && slot.key == key) {
            slot.lastUse = ++cache.uses;
            return &slot;
        }
    }
    return nullptr;
}

// The first free slot, else the least recently used (the lower one on a tie).
SpeakerCache::Slot& victim(SpeakerCache& cache) {
    SpeakerCache::Slot* chosen = nullptr;
    for (SpeakerCache::Slot& slot : cache.slots) {
        if (!slot.occupied) return slot;
        // With last uses 5, 2, 7 and 4 the second slot is chosen. It is only picked here; the
        // caller overwrites it.
        if (chosen == nullptr || slot.lastUse < chosen->lastUse) chosen = &slot;
    }
    return *chosen;
}

}  // namespace

std::uint64_t voiceKey(std::span<const float> samples) { return wyhash(samples.data(), samples.size_bytes(), 0, _wyp); }

base::Result<mx::array> embedSpeaker(SpeakerEncoder& encoder, std::span<const float> samples) {
    if (samples.size() < kShortestRecording) return base::fail("RefAudioTooShort", std::to_string(samples.size()));
    auto embedding = transformer::guarded([&] { return ecapa(encoder, samples); });
    if (!embedding) return std::unexpected(embedding.error());
    // Counts graphs built: nothing has been evaluated yet, so a later evaluation failure does not
    // take it back.
    ++encoder.embedCount;
    return std::move(*embedding);
}

base::Result<mx::array> resolveSpeakerEmbedding(SpeakerEncoder& encoder, SpeakerCache& cache,
                                                std::span<const float> samples) {
    const Clock::time_point start = Clock::now();
    const std::uint64_t key = voiceKey(samples);
    if (SpeakerCache::Slot* hit = lookup(cache, key)) {
        base::logging::info("[tts] speaker embedding: cache hit ({:.2f} ms)", msSince(start));
        return hit->embedding;
    }
    auto computed = embedSpeaker(encoder, samples);
    if (!computed) return std::unexpected(computed.error());
    // Evaluation happens inside the guard and before any change to the cache, so a failure here
    // evicts no voice.
    auto copy = transformer::guarded([&] {
        mx::array owned = orFail(transformer::materializedOwnedCopy(*computed));
        owned.eval();
        return owned;
    });
    if (!copy) return std::unexpected(copy.error());
    ++cache.uses;
    SpeakerCache::Slot* slot = nullptr;
    for (SpeakerCache::Slot& s : cache.slots)
        if (s.occupied && s.key == key) slot = &s;
    if (slot == nullptr) {
        slot = &victim(cache);
        *slot = SpeakerCache::Slot{key, std::move(*copy), 0, true};
    }
    slot->lastUse = cache.uses;
    base::logging::info("[tts] speaker embedding: computed in {:.1f} ms (cached for reuse)", msSince(start));
    // This lookup counts as a use too: the first voice in a new cache is stored at use 1 and
    // leaves here with lastUse 2.
    SpeakerCache::Slot* stored = lookup(cache, key);
    if (stored == nullptr) return base::fail("SpkCacheMiss");
    return stored->embedding;
}

base::Result<bool> warmSpeaker(TtsModel& model, SpeakerCache& cache, std::span<const float> samples) {
    if (!model.speaker) return base::fail("NoSpeakerEncoder");
    // The switch is read here and not in resolveSpeakerEmbedding, which caches either way.
    if (!base::switches().tts_speaker_cache) return false;
    // A hit also renews the voice's last use, so warming it again delays its eviction.
    if (lookup(cache, voiceKey(samples)) != nullptr) return true;
    auto resolved = resolveSpeakerEmbedding(*model.speaker, cache, samples);
    if (!resolved) return std::unexpected(resolved.error());
    return false;
}

}  // namespace tts
