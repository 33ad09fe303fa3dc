/*
 * Generates codec frames autoregressively: the talker's last hidden state gives code 0, a
 * predictor adds codes 1 to 15, and the sum of their embeddings plus the next text embedding
 * becomes the talker's next input. generateCodes() builds the prompt, mask and caches into one
 * Loop, and frameLoop() runs it until code 0 is the end token or max_frames is reached. The
 * predictor variant is picked once per utterance; the host one reads back code by code, the others
 * once per frame. Random keys come from a single counter that starts at the configured seed, so
 * the order in which codes draw from it is part of the result.
 */
#include "audio/tts_codes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "audio/tts_chain.h"
#include "audio/tts_layers.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "base/switches.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kTraceFrames = 60;
constexpr std::uint32_t kProgressEvery = 8;

// Slicing instead of indexing keeps the time axis, giving [1, 1, width]; the batch size must be 1.
mx::array lastPosition(const mx::array& h) {
    const int t = h.shape(1);
    return mx::slice(h, {0, t - 1, 0}, {1, t, h.shape(2)});
}

mx::array sliceSeq(const mx::array& x, int start, int stop) {
    return mx::slice(x, {0, start, 0}, {1, stop, x.shape(2)});
}

// VANTOR_TTS_ASYNC_STRIDE: an unsigned whole number; unset or other text gives 1.
std::uint32_t asyncStride() {
    const auto& text = base::switches().tts_async_stride;
    if (!text) return 1;
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text has to parse, so "4x" and "-1" give 1. "0" is accepted and switches the early
    // evaluation off.
    return ec == std::errc() && ptr == end && !text->empty() ? value : 1;
}

void startEval(const mx::array& a, std::uint32_t stride, std::uint32_t index) {
    // Index 0 passes for any stride other than 0; the zero test also has to come before the
    // modulo.
    if (stride != 0 && index % stride == 0) mx::async_eval({a});
}

void logOnce(std::atomic<bool>& done, const char* line) {
    // exchange() hands the old false to a single caller, so concurrent utterances still log the
    // line once.
    if (!done.exchange(true)) base::logging::info("{}", line);
}

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

enum class Predictor { host, cached, compiled, lazy };

// The switches are tested in order of precedence: the cached chain wins over the compiled one, and
// a model whose compile failed goes to the plain chain.
Predictor predictorFor(const TtsModel& m) {
    const base::Switches& s = base::switches();
    if (!s.tts_gpu_predict) return Predictor::host;
    if (s.tts_cp_cache) return Predictor::cached;
    if (s.tts_compile && !m.cpChainFailed) return Predictor::compiled;
    return Predictor::lazy;
}

// The 15 keys of a frame's predictor from the counter, which advances past them.
std::vector<mx::array> predictorKeys(std::uint64_t& counter) {
    std::vector<mx::array> keys;
    // Code i + 1 gets key counter + i, the same key that sampleTokenLazy() would draw for it when
    // called code by code. Keep the two in step, or the variants sample differently from one seed.
    for (std::uint32_t i = 0; i + 1 < kCodeGroups; ++i) keys.push_back(mx::random::key(counter + i));
    counter += kCodeGroups - 1;
    return keys;
}

// Codes 1 .. 15 with one cached predictor step a code, in the cache of the
// previous frame's steps rewound.
FrameCodes cachedChain(const TtsModel& m, const mx::array& h, const mx::array& code0, std::uint64_t& counter,
                       std::uint32_t stride, StackCache& cache) {
    const StackConfig config = predictorStack(m);
    cache.rewind();
    std::vector<mx::array> codes{code0};
    // The first step feeds two positions, the hidden state and code 0; later steps feed one, since
    // the cache holds the earlier ones.
    mx::array x = mx::concatenate({h, embedIdArr(m.codecEmbedding, code0)}, 1);
    for (std::uint32_t g = 0; g + 1 < kCodeGroups; ++g) {
        // Here codes.back() is code g, whose table is predictorEmbeddings[g − 1]; code 0 uses the
        // talker's codec table instead.
        if (g > 0) x = embedIdArr(m.predictorEmbeddings[g - 1], codes.back());
        if (m.widthProjection) x = linearForward(*m.widthProjection, x);
        mx::array out = lastPosition(qwenStackCached(x, m.predictorLayers, m.predictorNorm, config, cache));
        codes.push_back(sampleTokenLazy(linearForward(m.predictorHeads[g], out), m.config.top_k, counter,
                                        m.config.temperature));
        // This step made code g + 1, and that is the index tested. Code 1 passes 0 so that it
        // starts at once: stride 4 starts codes 1, 4, 8 and 12.
        startEval(codes.back(), stride, g == 0 ? 0 : g + 1);
    }
    static std::atomic<bool> logged{false};
    logOnce(logged, "[tts] KV-cached predictor steps engaged");
    return FrameCodes{mx::concatenate(codes, 0), sumCodecEmbedsLazy(m, codes)};
}

// The plain chain, its keys drawn from the counter one code at a time.
FrameCodes lazyChain(const TtsModel& m, const mx::array& h, const mx::array& code0, std::uint64_t& counter,
                     std::uint32_t stride) {
    std::vector<mx::array> keys;
    // Without keys cpChainBody() picks greedily, and the counter stays where it is, as in
    // sampleTokenLazy().
    if (m.config.temperature > 0.0f) keys = predictorKeys(counter);
    return cpChainBody(m, h, code0, keys, false, stride);
}

// The compiled chain, or the plain chain (with the next 15 keys) when applying it fails.
FrameCodes compiledChain(TtsModel& m, const mx::array& h, const mx::array& code0, std::uint64_t& counter,
                         std::uint32_t stride) {
    // The order is fixed by the closure: hidden state, code 0, then the keys. That makes 17 inputs
    // when sampling and 2 when greedy.
    std::vector<mx::array> inputs{h, code0};
    if (m.config.temperature > 0.0f)
        for (mx::array& key : predictorKeys(counter)) inputs.push_back(std::move(key));
    std::vector<mx::array> out;
    try {
        out = (*m.cpChain)(inputs);
    } catch (const std::exception&) {
        out.clear();
    }
    // An exception and a wrong output count both end here. When sampling, the failed attempt has
    // already used 15 keys, so this frame moves the counter by 30 in total.
    if (out.size() != 2) return lazyChain(m, h, code0, counter, stride);
    return FrameCodes{std::move(out[0]), std::move(out[1])};
}

// Codes 1 .. 15 read back one by one (code 0 is already on the host).
std::vector<std::int32_t> hostPredictor(const TtsModel& m, const mx::array& h, const mx::array& code0,
                                        std::uint64_t& counter, std::vector<mx::array>& codes) {
    const StackConfig config = predictorStack(m);
    std::vector<mx::array> inputs{h, embedIdArr(m.codecEmbedding, code0)};
    std::vector<std::int32_t> host;
    for (std::uint32_t g = 0; g + 1 < kCodeGroups; ++g) {
        mx::array code =
            sampleTokenLazy(predictorLogits(m, inputs, g, config), m.config.top_k, counter, m.config.temperature);
        // Waits for the result at each code, so a frame costs 15 read-backs here on top of the one
        // for code 0.
        code.eval();
        host.push_back(code.item<std::int32_t>());
        codes.push_back(code);
        // The last code is not embedded, since no later code is predicted from it.
        if (g + 2 < kCodeGroups) inputs.push_back(embedIdArr(m.predictorEmbeddings[g], code));
    }
    return host;
}

void trace(std::uint32_t frame, std::int32_t code0) {
    if (base::switches().tts_trace && frame < kTraceFrames) base::logging::writeStderr(std::to_string(code0) + " ");
}

// The state of one utterance's frame loop.
struct Loop {
    // Held by reference: the model must outlive the loop. It is not const because the compiled
    // chain is stored in it.
    TtsModel& m;
    TalkerPrompt prompt;
    mx::array mask;
    StackCache talker, predictorCache;
    // history holds the distinct values of code 0 for the repetition penalty; frames holds the
    // kept frames end to end, 16 codes each.
    std::vector<std::int32_t> history, frames;
    std::uint64_t counter;
    std::size_t nextText = 0;
    Clock::duration build{}, sync{}, predictor{}, tail{};

    mx::array nextInput(const mx::array& codecSum) {
        // One text embedding is used per frame. The last trailing entry is the end-of-text marker,
        // so it is fed once and padding follows for as long as the audio goes on.
        const mx::array& text = nextText < prompt.trailing.size() ? prompt.trailing[nextText] : prompt.ttsPad;
        if (nextText < prompt.trailing.size()) ++nextText;
        return mx::add(codecSum, text);
    }
    // Whether the frame ends the utterance; otherwise it is kept.
    bool ends(std::span<const std::int32_t> codes) {
        // The end frame is dropped whole: none of its codes reach frames or history.
        if (codes[0] == static_cast<std::int32_t>(m.config.codec_eos_token_id)) return true;
        // The penalty depends on whether a code occurred, not how often, so repeats are left out
        // and the id array stays short.
        if (std::find(history.begin(), history.end(), codes[0]) == history.end()) history.push_back(codes[0]);
        frames.insert(frames.end(), codes.begin(), codes.end());
        return false;
    }
};

// One frame on the host predictor; nullopt ends the loop, else the next input.
std::optional<mx::array> hostFrame(Loop& loop, std::uint32_t f, const mx::array& h, mx::array code0,
                                   Clock::time_point start) {
    code0.eval();
    const std::int32_t first = code0.item<std::int32_t>();
    trace(f, first);
    const Clock::time_point predicted = Clock::now();
    loop.build += predicted - start;
    std::vector<std::int32_t> frame{first};
    // Stopping before the predictor saves its 15 steps. It also means that loop.ends() below
    // cannot return true, which is why its result is not used.
    if (first == static_cast<std::int32_t>(loop.m.config.codec_eos_token_id)) return std::nullopt;
    std::vector<mx::array> codes{code0};
    std::vector<std::int32_t> rest = hostPredictor(loop.m, h, code0, loop.counter, codes);
    frame.insert(frame.end(), rest.begin(), rest.end());
    const Clock::time_point tailStart = Clock::now();
    loop.predictor += tailStart - predicted;
    loop.ends(frame);
    mx::array next = loop.nextInput(sumCodecEmbedsLazy(loop.m, codes));
    // Evaluating here ends the frame's graph and puts its cost into the tail time, not into the
    // next frame's talker time.
    next.eval();
    loop.tail += Clock::now() - tailStart;
    return next;
}

// One frame on a predictor chain (one read-back); nullopt ends the loop.
base::Result<std::optional<mx::array>> chainFrame(Loop& loop, Predictor kind, std::uint32_t f, const mx::array& h,
                                                  const mx::array& code0, Clock::time_point start) {
    const std::uint32_t stride = asyncStride();
    startEval(code0, stride, 0);
    std::uint64_t& counter = loop.counter;
    FrameCodes frame = kind == Predictor::cached     ? cachedChain(loop.m, h, code0, counter, stride, loop.predictorCache)
                       : kind == Predictor::compiled ? compiledChain(loop.m, h, code0, counter, stride)
                                                     : lazyChain(loop.m, h, code0, counter, stride);
    // Starts the device on the codes while the host goes on to build the next input.
    if (stride != 0) mx::async_eval({frame.codes});
    // Built before the codes are known. If this turns out to be the end frame, the text entry it
    // consumed does not matter, as the loop stops.
    mx::array next = loop.nextInput(frame.codecSum);
    const Clock::time_point built = Clock::now();
    loop.build += built - start;
    auto evaluated = mx::capture([&] {
        // The copy below reads through a raw pointer, so the codes are first made int32 and
        // contiguous.
        mx::array codes = mx::contiguous(mx::astype(frame.codes, mx::int32));
        codes.eval();
        return codes;
    });
    if (!evaluated) return base::fail("MlxEval", evaluated.error().detail);
    // Guards that copy, which reads exactly kCodeGroups values.
    if (evaluated->size() != kCodeGroups) return base::fail("NoData");
    const std::int32_t* p = evaluated->data<std::int32_t>();
    std::vector<std::int32_t> codes(p, p + kCodeGroups);
    loop.sync += Clock::now() - built;
    static std::atomic<bool> logged{false};
    logOnce(logged, "[tts] GPU-chained code predictor engaged (1 sync/frame)");
    trace(f, codes[0]);
    // Code 0 is first seen by the host here, so for the end frame the predictor's work is already
    // done and gets thrown away.
    if (loop.ends(codes)) return std::optional<mx::array>{};
    // `next` is returned unevaluated and becomes part of the following frame's graph.
    return std::optional<mx::array>{std::move(next)};
}

base::Result<std::vector<std::int32_t>> frameLoop(Loop& loop, gen::ProgressHooks* hooks) {
    const Predictor kind = predictorFor(loop.m);
    if (kind == Predictor::compiled) prepareCompiledChain(loop.m);
    // Preparing may leave no compiled chain; the plain chain then serves the whole utterance, and
    // compiledChain() is not entered with an empty closure.
    const Predictor used = kind == Predictor::compiled && !loop.m.cpChain ? Predictor::lazy : kind;
    const StackConfig talkerConfig = talkerStack(loop.m);
    mx::array input = loop.prompt.prefill;
    std::uint32_t produced = 0;
    for (std::uint32_t f = 0; f < loop.m.config.max_frames; ++f) {
        // Cancelling is noticed only at frames 0, 8, 16 and so on, so up to eight frames can still
        // be made after the request. A cancelled run returns the error and no frames.
        if (hooks && f % kProgressEvery == 0) {
            hooks->progress("Generating audio", f, 0);
            if (hooks->cancelled()) return base::fail(base::errors::kCancelled);
        }
        const Clock::time_point start = Clock::now();
        // The first pass takes the whole prefill, later ones a single position; loop.talker
        // carries the context between them.
        mx::array h = lastPosition(qwenStackCached(input, loop.m.talkerLayers, loop.m.talkerNorm, talkerConfig,
                                                   loop.talker));
        mx::array code0 =
            sampleCode0Lazy(loop.m, linearForward(loop.m.codecHead, h), loop.mask, loop.history, loop.counter);
        std::optional<mx::array> next;
        if (used == Predictor::host) {
            next = hostFrame(loop, f, h, code0, start);
        } else {
            auto chained = chainFrame(loop, used, f, h, code0, start);
            if (!chained) return std::unexpected(chained.error());
            next = std::move(*chained);
        }
        // Leaves before `produced` is updated, so the end frame is not counted.
        if (!next) break;
        input = std::move(*next);
        produced = f + 1;
    }
    if (base::logging::enabled(base::logging::Level::debug)) {
        if (used == Predictor::host)
            base::logging::debug("[tts] frame-loop split: talker+code0 {:.0f} ms, predictor {:.0f} ms, tail {:.0f} ms "
                                 "over {} frames",
                                 msOf(loop.build), msOf(loop.predictor), msOf(loop.tail), produced);
        else
            base::logging::debug("[tts] frame-loop split (gpu-chain): build {:.0f} ms, sync {:.0f} ms over {} frames",
                                 msOf(loop.build), msOf(loop.sync), produced);
    }
    return std::move(loop.frames);
}

}  // namespace

mx::array argmaxLastLazy(const mx::array& logits) {
    return mx::reshape(mx::astype(mx::argmax(lastPosition(logits), -1), mx::int32), {1});
}

mx::array sampleTokenWithKeyLazy(const mx::array& logits, float temperature, std::uint32_t topK, const mx::array& key) {
    // Also keeps the division below away from zero; the key is then ignored.
    if (temperature <= 0.0f) return argmaxLastLazy(logits);
    mx::array scaled = mx::multiply(logits, mx::array(1.0f / temperature, mx::float32));
    const int vocab = scaled.shape(-1);
    if (topK != 0 && topK < static_cast<std::uint32_t>(vocab)) {
        // The k-th largest logit: the value a partition puts at vocab − k (no full sort).
        const int kth = vocab - static_cast<int>(topK);
        mx::Shape start(scaled.ndim(), 0), stop = scaled.shape();
        start.back() = kth;
        stop.back() = kth + 1;
        mx::array threshold = mx::slice(mx::partition(scaled, kth, -1), start, stop);
        // Only logits strictly below the threshold are removed, so ties with the k-th largest
        // survive and more than topK candidates can remain.
        scaled = mx::where(mx::less(scaled, threshold),
                           mx::array(-std::numeric_limits<float>::infinity(), scaled.dtype()), scaled);
    }
    // categorical() takes unnormalised log-probabilities, so no softmax is needed, and −infinity
    // means the code cannot be drawn.
    return mx::reshape(mx::astype(mx::random::categorical(scaled, -1, key), mx::int32), {1});
}

mx::array sampleTokenLazy(const mx::array& logits, std::uint32_t topK, std::uint64_t& counter, float temperature) {
    if (temperature <= 0.0f) return argmaxLastLazy(logits);
    // One key per sampled code. Greedy calls return above and leave the counter alone.
    mx::array key = mx::random::key(counter++);
    return sampleTokenWithKeyLazy(logits, temperature, topK, key);
}

mx::array sampleCode0Lazy(const TtsModel& m, const mx::array& logits, const mx::array& mask,
                          std::span<const std::int32_t> history, std::uint64_t& counter) {
    // The mask goes first; a penalty above 0 then leaves −infinity as it is, so a forbidden code
    // stays forbidden.
    mx::array masked = mx::add(logits, mask);
    const float penalty = m.config.repetition_penalty;
    if (!history.empty() && penalty != 1.0f) {
        const int n = static_cast<int>(history.size());
        mx::array ids(std::vector<std::int32_t>(history.begin(), history.end()), {1, 1, n});
        mx::array seen = mx::take_along_axis(masked, ids, -1);
        mx::array p(penalty, mx::float32);
        // The sign decides the operation so that a penalty above 1 lowers the logit either way:
        // with 1.25, a logit of 2.5 becomes 2.0 and −2.0 becomes −2.5. Dividing a negative one
        // would raise it.
        mx::array penalised = mx::where(mx::less(seen, mx::array(0.0f, mx::float32)), mx::multiply(seen, p),
                                        mx::divide(seen, p));
        masked = mx::put_along_axis(masked, ids, mx::astype(penalised, masked.dtype()), -1);
    }
    return sampleTokenLazy(masked, m.config.top_k, counter, m.config.temperature);
}

mx::array code0Mask(const TtsConfig& c) {
    std::vector<float> mask(c.vocab_size, 0.0f);
    // Below 1024 the subtraction would wrap around, so a small vocabulary gets no mask. With 3072
    // entries, ids 2048 to 3071 are forbidden except the end token, which has to stay reachable
    // for the loop to stop by itself.
    if (c.vocab_size >= 1024)
        for (std::uint32_t id = c.vocab_size - 1024; id < c.vocab_size; ++id)
            if (id != c.codec_eos_token_id) mask[id] = -std::numeric_limits<float>::infinity();
    return mx::array(mask, {1, 1, static_cast<int>(c.vocab_size)});
}

// Splits the ids by position: 0 to 2 open the prefill, 3 is the first text token, 4 to n − 6 are
// fed one per frame, and the last five are not used. The caller must pass at least 9 ids in this
// layout.
TalkerPrompt buildPrompt(const TtsModel& m, std::span<const std::uint32_t> ids, const mx::array* speaker) {
    const TtsConfig& c = m.config;
    const int n = static_cast<int>(ids.size());
    mx::array p = projectText(m, ids);
    const std::uint32_t markerIds[] = {c.tts_bos_token_id, c.tts_eos_token_id, c.tts_pad_token_id};
    mx::array markers = projectText(m, markerIds);
    mx::array bos = sliceSeq(markers, 0, 1), eos = sliceSeq(markers, 1, 2), pad = sliceSeq(markers, 2, 3);
    const std::uint32_t thinkIds[] = {c.codec_nothink_id, c.codec_think_bos_id, c.codec_think_eos_id};
    const std::uint32_t tailIds[] = {c.codec_pad_id, c.codec_bos_id};
    std::vector<mx::array> prefix{embed(m.codecEmbedding, thinkIds)};
    // Takes one position between the think and the tail ids, cast so that the concatenation keeps
    // the embedding table's type.
    if (speaker) prefix.push_back(mx::astype(mx::reshape(*speaker, {1, 1, -1}), m.codecEmbedding.dtype()));
    prefix.push_back(embed(m.codecEmbedding, tailIds));
    mx::array codec = mx::concatenate(prefix, 1);
    const int l = codec.shape(1);
    // Text and codec embeddings are added position by position. l − 2 pads and the text start
    // marker cover the first l − 1 codec positions: with a speaker l is 6, so four pads and the
    // marker, which lands on codec_pad.
    std::vector<mx::array> text(static_cast<std::size_t>(l - 2), pad);
    text.push_back(bos);
    mx::array z = mx::add(mx::concatenate(text, 1), sliceSeq(codec, 0, l - 1));
    // The last codec position, codec_bos, is paired with the first text token, so speech starts on
    // that token. The prefill is thus l + 3 positions long, 9 with a speaker and 8 without.
    mx::array first = mx::add(sliceSeq(p, 3, 4), sliceSeq(codec, l - 1, l));
    TalkerPrompt prompt{mx::concatenate({sliceSeq(p, 0, 3), z, first}, 1), {}, pad};
    // With the minimum of 9 ids this range is empty, and the end marker is the only trailing
    // entry.
    for (int i = 4; i < n - 5; ++i) prompt.trailing.push_back(sliceSeq(p, i, i + 1));
    prompt.trailing.push_back(eos);
    return prompt;
}

base::Result<std::vector<std::int32_t>> generateCodes(TtsModel& model, std::span<const std::uint32_t> ids,
                                                      const mx::array* speaker, gen::ProgressHooks* hooks) {
    // 3 opening ids, 1 text token and 5 closing ids make 9; with fewer, buildPrompt() would slice
    // outside the prompt.
    if (ids.size() < 9) return base::fail("ShortTtsPrompt", std::to_string(ids.size()));
    auto prepared = transformer::guarded([&] {
        // The values follow the order of Loop's fields, ending with the key counter; reordering
        // the fields means changing this list. Both caches are new, so nothing carries over from
        // an earlier utterance.
        return Loop{model, buildPrompt(model, ids, speaker), code0Mask(model.config),
                    StackCache(model.talkerLayers.size()), StackCache(model.predictorLayers.size()), {}, {},
                    model.config.seed};
    });
    if (!prepared) return std::unexpected(prepared.error());
    auto frames = transformer::guarded([&] { return frameLoop(*prepared, hooks); });
    if (!frames) return std::unexpected(frames.error());
    return std::move(*frames);
}

}  // namespace tts
