// Speech-code generation on the tiny pack: the talker prompt, how generation
// ends, the control-id mask, the key rule shared by the four predictor
// paths, the compiled chain's life (recompiles, a failed compile, a failed
// application), the closure's input counts, progress with the cancel probe
// and the code-0 trace.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/tts_chain.h"
#include "audio/tts_codes.h"
#include "audio/tts_layers.h"
#include "audio/tts_model.h"
#include "base/switches.h"
#include "fixtures/output_capture.h"
#include "fixtures/progress_recorder.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tts_pack.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace tts_codes_test {

std::vector<float> hostOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

std::vector<std::int32_t> intsOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::int32));
    c.eval();
    return std::vector<std::int32_t>(c.data<std::int32_t>(), c.data<std::int32_t>() + c.size());
}

void expectClose(const mx::array& a, const mx::array& b, float tol, const std::string& what) {
    const auto x = hostOf(a), y = hostOf(b);
    ASSERT_EQ(x.size(), y.size()) << what;
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tol) << what << " at " << i;
}

// im_start assistant newline, the text ids, then the five closing ids.
std::vector<std::uint32_t> prompt(std::vector<std::uint32_t> text) {
    const fixtures::TtsIds ids = fixtures::ttsIds();
    std::vector<std::uint32_t> p{ids.imStart, ids.assistant, 198};
    p.insert(p.end(), text.begin(), text.end());
    p.insert(p.end(), {ids.imEnd, 198, ids.imStart, ids.assistant, 198});
    return p;
}

base::Switches switchesWith(bool gpu, bool cache, bool compile) {
    base::Switches s = base::switches();
    s.tts_gpu_predict = gpu;
    s.tts_cp_cache = cache;
    s.tts_compile = compile;
    return s;
}

class TtsCodes : public ::testing::Test {
protected:
    fixtures::TempDir dir;

    std::unique_ptr<tts::TtsModel> pack(fixtures::TtsPackSpec spec = {}, const std::string& name = "voice") {
        fixtures::writeTtsPack(dir / name, spec);
        auto model = tts::loadModel((dir / name).string());
        EXPECT_TRUE(model) << model.error().text();
        return model ? std::move(*model) : nullptr;
    }
    static fixtures::TtsPackSpec f32(float eosBias = 0.0f) {
        fixtures::TtsPackSpec spec;
        spec.bf16 = false;
        spec.eosBias = eosBias;
        return spec;
    }
    static std::vector<std::int32_t> run(tts::TtsModel& m, const std::vector<std::uint32_t>& ids,
                                         const mx::array* speaker = nullptr, gen::ProgressHooks* hooks = nullptr) {
        auto frames = tts::generateCodes(m, ids, speaker, hooks);
        EXPECT_TRUE(frames) << frames.error().text();
        return frames ? *frames : std::vector<std::int32_t>{};
    }
};

TEST_F(TtsCodes, ThePrefillWithAndWithoutASpeakerAndTheTrailingText) {
    auto m = pack(f32());
    const fixtures::TtsIds ids = fixtures::ttsIds();
    const auto text = prompt({'h', 'i', '!'});
    const tts::TalkerPrompt plain = tts::buildPrompt(*m, text, nullptr);
    ASSERT_EQ(plain.prefill.shape(), (mx::Shape{1, 8, 64}));
    mx::array p = tts::projectText(*m, text);
    const std::uint32_t markerIds[] = {ids.ttsBos, ids.ttsEos, ids.ttsPad};
    mx::array marks = tts::projectText(*m, markerIds);
    auto row = [](const mx::array& x, int i) { return mx::slice(x, {0, i, 0}, {1, i + 1, x.shape(2)}); };
    auto codec = [&](std::uint32_t id) { return tts::embed(m->codecEmbedding, std::span(&id, 1)); };
    const mx::array pad = row(marks, 2), bos = row(marks, 0);
    const mx::array expected[] = {row(p, 0),
                                  row(p, 1),
                                  row(p, 2),
                                  mx::add(pad, codec(ids.noThink)),
                                  mx::add(pad, codec(ids.thinkBos)),
                                  mx::add(pad, codec(ids.thinkEos)),
                                  mx::add(bos, codec(ids.codecPad)),
                                  mx::add(row(p, 3), codec(ids.codecBos))};
    for (int i = 0; i < 8; ++i) expectClose(row(plain.prefill, i), expected[i], 1e-5f, "position " + std::to_string(i));
    ASSERT_EQ(plain.trailing.size(), 3u);  // 'i', '!', tts_eos
    expectClose(plain.trailing[0], row(p, 4), 1e-5f, "trailing 0");
    expectClose(plain.trailing[2], row(marks, 1), 1e-5f, "tts_eos");

    mx::array speaker = mx::random::normal({1, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const tts::TalkerPrompt voiced = tts::buildPrompt(*m, text, &speaker);
    ASSERT_EQ(voiced.prefill.shape(), (mx::Shape{1, 9, 64}));
    expectClose(row(voiced.prefill, 6), mx::add(pad, mx::reshape(speaker, {1, 1, 64})), 1e-5f, "speaker");
    expectClose(row(voiced.prefill, 5), expected[5], 1e-5f, "think-EOS before the speaker");
    expectClose(row(voiced.prefill, 7), expected[6], 1e-5f, "codec PAD after the speaker");

    // A one-token text: the trailing text is tts_eos alone.
    const tts::TalkerPrompt one = tts::buildPrompt(*m, prompt({'a'}), nullptr);
    ASSERT_EQ(one.trailing.size(), 1u);
    expectClose(one.trailing[0], row(marks, 1), 1e-5f, "one-token trailing");
}

TEST_F(TtsCodes, EosFirstGivesNoFramesAndNoEosRunsToTheCap) {
    auto eos = pack(f32(100.0f), "eos");
    EXPECT_TRUE(run(*eos, prompt({'h', 'i'})).empty());
    auto endless = pack(f32(-100.0f), "endless");
    endless->config.max_frames = 11;
    const auto frames = run(*endless, prompt({'h', 'i'}));
    ASSERT_EQ(frames.size(), 11u * 16u);
    for (std::size_t t = 0; t < 11; ++t) {
        EXPECT_LT(frames[t * 16], 64) << "code 0 is a speech code, frame " << t;
        for (int c = 1; c < 16; ++c) EXPECT_LT(frames[t * 16 + c], 64);
    }
    EXPECT_EQ(tts::generateCodes(*endless, std::vector<std::uint32_t>(8, 1), nullptr, nullptr).error().name,
              "ShortTtsPrompt");
}

TEST_F(TtsCodes, ControlIdsAreNeverDrawnAsCodeZero) {
    auto m = pack(f32());
    const tts::TtsConfig& c = m->config;
    const mx::array mask = tts::code0Mask(c);
    std::vector<float> favour(c.vocab_size, 0.0f);
    favour[fixtures::ttsIds().codecPad] = 100.0f;  // a control id the logits favour
    favour[100] = 100.0f;
    const mx::array logits(favour, {1, 1, static_cast<int>(c.vocab_size)});
    for (std::uint64_t counter = 0; counter < 40;) {
        const std::uint64_t before = counter;
        const std::int32_t code = intsOf(tts::sampleCode0Lazy(*m, logits, mask, {}, counter))[0];
        EXPECT_EQ(counter, before + 1);
        EXPECT_TRUE(code < 64 || code == static_cast<std::int32_t>(c.codec_eos_token_id)) << code;
    }
    // The EOS id stays drawable; a vocabulary under 1024 is not masked.
    EXPECT_EQ(hostOf(mask)[c.codec_eos_token_id], 0.0f);
    tts::TtsConfig small = c;
    small.vocab_size = 512;
    for (float v : hostOf(tts::code0Mask(small))) ASSERT_EQ(v, 0.0f);
}

TEST_F(TtsCodes, SamplingRules) {
    std::vector<float> v(16, 0.0f);
    v[3] = 5.0f;
    v[9] = 4.0f;
    v[12] = 4.0f;
    const mx::array logits(v, {1, 1, 16});
    EXPECT_EQ(intsOf(tts::argmaxLastLazy(logits))[0], 3);
    // Greedy below temperature 0: no key is drawn.
    std::uint64_t counter = 7;
    EXPECT_EQ(intsOf(tts::sampleTokenLazy(logits, 50, counter, 0.0f))[0], 3);
    EXPECT_EQ(counter, 7u);
    // Top-2 keeps the ties at the threshold: only 3, 9 and 12 are ever drawn.
    for (std::uint64_t k = 0; k < 64; ++k) {
        const std::int32_t code = intsOf(tts::sampleTokenWithKeyLazy(logits, 1.0f, 2, mx::random::key(k)))[0];
        EXPECT_TRUE(code == 3 || code == 9 || code == 12) << code;
    }
    // The repetition penalty divides a positive logit and multiplies a negative one.
    auto m = pack(f32());
    const int V = static_cast<int>(m->config.vocab_size);
    std::vector<float> two(V, -50.0f);
    two[10] = 2.0f;
    two[11] = 1.95f;  // after the penalty on 10 (2 / 1.05 ≈ 1.905), 11 wins
    m->config.temperature = 0.0f;
    const mx::array zero = mx::zeros({1, 1, V});
    std::uint64_t c2 = 0;
    const std::int32_t history[] = {10};
    EXPECT_EQ(intsOf(tts::sampleCode0Lazy(*m, mx::array(two, {1, 1, V}), zero, {}, c2))[0], 10);
    EXPECT_EQ(intsOf(tts::sampleCode0Lazy(*m, mx::array(two, {1, 1, V}), zero, history, c2))[0], 11);
    m->config.repetition_penalty = 1.0f;
    EXPECT_EQ(intsOf(tts::sampleCode0Lazy(*m, mx::array(two, {1, 1, V}), zero, history, c2))[0], 10);
}

TEST_F(TtsCodes, TheKeyRuleAndTheFourPredictorPathsAgree) {
    auto m = pack(f32(-2.0f));
    m->config.max_frames = 6;
    const auto ids = prompt({'h', 'e', 'y'});
    std::vector<std::vector<std::int32_t>> runs;
    for (auto [gpu, cache, compile] : {std::tuple{true, true, true}, std::tuple{false, true, true},
                                       std::tuple{true, false, true}, std::tuple{true, false, false}}) {
        base::ScopedSwitches scoped(switchesWith(gpu, cache, compile));
        runs.push_back(run(*m, ids));
    }
    ASSERT_EQ(runs[0].size(), 6u * 16u);
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0]) << "path " << i;
    EXPECT_TRUE(m->cpChain.has_value());
    EXPECT_EQ(run(*m, ids), runs[0]);  // same text, same frames

    // Frame 0 by hand: code 0 with the key of 0, codes 1 .. 15 with those of 1 .. 15; frame 1's code 0 with 16.
    const tts::TalkerPrompt p = tts::buildPrompt(*m, ids, nullptr);
    tts::StackCache cache(m->talkerLayers.size());
    const tts::StackConfig talker = tts::talkerStack(*m);
    auto last = [](const mx::array& h) { return mx::slice(h, {0, h.shape(1) - 1, 0}, {1, h.shape(1), h.shape(2)}); };
    mx::array h = last(tts::qwenStackCached(p.prefill, m->talkerLayers, m->talkerNorm, talker, cache));
    const mx::array mask = tts::code0Mask(m->config);
    std::uint64_t counter = 0;
    mx::array code0 = tts::sampleCode0Lazy(*m, tts::linearForward(m->codecHead, h), mask, {}, counter);
    std::vector<mx::array> keys;
    for (int i = 1; i <= 15; ++i) keys.push_back(mx::random::key(i));
    const tts::FrameCodes frame = tts::cpChainBody(*m, h, code0, keys, true);
    const auto codes = intsOf(frame.codes);
    EXPECT_EQ(codes, std::vector<std::int32_t>(runs[0].begin(), runs[0].begin() + 16));
    mx::array next = mx::add(frame.codecSum, p.trailing[0]);
    mx::array h1 = last(tts::qwenStackCached(next, m->talkerLayers, m->talkerNorm, talker, cache));
    const std::int32_t history[] = {codes[0]};
    counter = 16;
    EXPECT_EQ(intsOf(tts::sampleCode0Lazy(*m, tts::linearForward(m->codecHead, h1), mask, history, counter))[0],
              runs[0][16]);
}

TEST_F(TtsCodes, AOneTokenTextFeedsTtsEosThenTtsPad) {
    auto m = pack(f32(-100.0f));
    m->config.max_frames = 4;
    m->config.temperature = 0.0f;  // greedy: every path draws no key
    const auto ids = prompt({'a'});
    const auto frames = run(*m, ids);
    ASSERT_EQ(frames.size(), 4u * 16u);
    // By hand: frame 1's talker input carries tts_eos, frames 2 and 3 tts_pad.
    const tts::TalkerPrompt p = tts::buildPrompt(*m, ids, nullptr);
    ASSERT_EQ(p.trailing.size(), 1u);
    const mx::array text[] = {p.trailing[0], p.ttsPad, p.ttsPad};
    tts::StackCache cache(m->talkerLayers.size());
    const tts::StackConfig talker = tts::talkerStack(*m);
    const mx::array mask = tts::code0Mask(m->config);
    std::vector<std::int32_t> history, ours;
    mx::array input = p.prefill;
    for (int f = 0; f < 4; ++f) {
        mx::array h = tts::qwenStackCached(input, m->talkerLayers, m->talkerNorm, talker, cache);
        h = mx::slice(h, {0, h.shape(1) - 1, 0}, {1, h.shape(1), 64});
        std::uint64_t counter = 0;
        mx::array code0 = tts::sampleCode0Lazy(*m, tts::linearForward(m->codecHead, h), mask, history, counter);
        const tts::FrameCodes frame = tts::cpChainBody(*m, h, code0, {}, false);
        const auto codes = intsOf(frame.codes);
        ours.insert(ours.end(), codes.begin(), codes.end());
        if (std::find(history.begin(), history.end(), codes[0]) == history.end()) history.push_back(codes[0]);
        if (f < 3) input = mx::add(frame.codecSum, text[f]);
    }
    EXPECT_EQ(ours, frames);
}

TEST_F(TtsCodes, AFailedApplicationFallsBackWithKeysMovedBy15) {
    auto m = pack(f32(-100.0f));
    m->config.max_frames = 2;
    const auto ids = prompt({'o', 'k'});
    base::ScopedSwitches scoped(switchesWith(true, false, true));
    int applied = 0;
    m->cpChain = [&applied](const std::vector<mx::array>&) {
        ++applied;
        return std::vector<mx::array>{};
    };
    m->cpChainTemperature = m->config.temperature;
    m->cpChainTopK = m->config.top_k;
    const auto frames = run(*m, ids);
    EXPECT_EQ(applied, 2);
    ASSERT_EQ(frames.size(), 32u);
    // Frame 0's predictor drew keys 16 .. 30 (1 .. 15 went to the failed call); frame 1's code 0 drew 31.
    const tts::TalkerPrompt p = tts::buildPrompt(*m, ids, nullptr);
    tts::StackCache cache(m->talkerLayers.size());
    mx::array all = tts::qwenStackCached(p.prefill, m->talkerLayers, m->talkerNorm, tts::talkerStack(*m), cache);
    mx::array h = mx::slice(all, {0, 7, 0}, {1, 8, 64});
    std::vector<mx::array> keys;
    for (int i = 16; i <= 30; ++i) keys.push_back(mx::random::key(i));
    const auto codes = intsOf(tts::cpChainBody(*m, h, mx::array({frames[0]}, {1}), keys, false).codes);
    EXPECT_EQ(codes, std::vector<std::int32_t>(frames.begin(), frames.begin() + 16));
}

TEST_F(TtsCodes, TheClosureTakesTwoToSeventeenInputs) {
    auto m = pack(f32());
    mx::array h = mx::random::normal({1, 1, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
    mx::array code0 = mx::array({7}, {1});
    for (std::size_t n : {1u, 18u}) {
        std::vector<mx::array> inputs{h, code0};
        inputs.resize(n, mx::random::key(1));
        EXPECT_TRUE(tts::cpChainClosureCallback(*m, inputs).empty()) << n;
    }
    // Two inputs: every code is the arg-max of its step's logits.
    const auto greedy = tts::cpChainClosureCallback(*m, {h, code0});
    ASSERT_EQ(greedy.size(), 2u);
    const tts::StackConfig config = tts::predictorStack(*m);
    auto stepwise = [&](int keyed) {
        std::vector<mx::array> inputs{h, tts::embedIdArr(m->codecEmbedding, code0)};
        std::vector<std::int32_t> codes{7};
        for (std::uint32_t g = 0; g < 15; ++g) {
            mx::array logits = tts::predictorLogits(*m, inputs, g, config);
            mx::array code = static_cast<int>(g) < keyed ? tts::sampleTokenWithKeyLazy(logits, 0.9f, 50, mx::random::key(100 + g))
                                                        : tts::argmaxLastLazy(logits);
            codes.push_back(intsOf(code)[0]);
            if (g < 14) inputs.push_back(tts::embedIdArr(m->predictorEmbeddings[g], code));
        }
        return codes;
    };
    EXPECT_EQ(intsOf(greedy[0]), stepwise(0));
    const auto sampled = tts::cpChainClosureCallback(
        *m, {h, code0, mx::random::key(100), mx::random::key(101), mx::random::key(102)});
    ASSERT_EQ(sampled.size(), 2u);
    EXPECT_EQ(intsOf(sampled[0]), stepwise(3));
    EXPECT_EQ(sampled[1].shape(), (mx::Shape{1, 1, 64}));
}

TEST_F(TtsCodes, RecompilesForNewSamplingValuesAndNeverAfterAFailure) {
    auto m = pack(f32(-100.0f));
    m->config.max_frames = 1;
    const auto ids = prompt({'x'});
    base::ScopedSwitches scoped(switchesWith(true, false, true));
    int compiles = 0;
    m->compiler = [&compiles](mx::Closure body) {
        ++compiles;
        return tts::compileChain(std::move(body));
    };
    fixtures::OutputCapture err(2);
    run(*m, ids);
    m->config.top_k = 40;
    run(*m, ids);
    m->config.top_k = 50;
    run(*m, ids);
    run(*m, ids);
    const std::string log = err.finish();
    EXPECT_EQ(compiles, 3);
    EXPECT_NE(log.find("[tts] compiled predictor chain engaged (temp=0.90 top_k=40)"), std::string::npos) << log;
    EXPECT_NE(log.find("[tts] compiled predictor chain engaged (temp=0.90 top_k=50)"), std::string::npos);

    auto broken = pack(f32(-100.0f), "broken");
    broken->config.max_frames = 1;
    int attempts = 0;
    broken->compiler = [&attempts](mx::Closure) -> std::optional<mx::Closure> {
        ++attempts;
        return std::nullopt;
    };
    fixtures::OutputCapture err2(2);
    const auto first = run(*broken, ids);
    const auto second = run(*broken, ids);
    const std::string warned = err2.finish();
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(broken->cpChainFailed);
    EXPECT_NE(warned.find("[tts] predictor-chain compile failed \u2014 lazy chain fallback"), std::string::npos);
    EXPECT_EQ(first, second);
    base::ScopedSwitches lazy(switchesWith(true, false, false));
    EXPECT_EQ(run(*broken, ids), first);  // the lazy chain's frames
}

TEST_F(TtsCodes, ProgressEveryEightFramesCancelAndTheTrace) {
    auto m = pack(f32(-100.0f));
    m->config.max_frames = 70;
    const auto ids = prompt({'h', 'i'});
    fixtures::ProgressRecorder hooks;
    base::Switches traced = base::switches();
    traced.tts_trace = true;
    std::vector<std::int32_t> frames;
    std::string trace;
    {
        base::ScopedSwitches scoped(traced);
        fixtures::OutputCapture err(2);
        frames = run(*m, ids, nullptr, &hooks);
        trace = err.finish();
    }
    const auto steps = hooks.of("Generating audio");
    ASSERT_EQ(steps.size(), 9u);  // frames 0, 8, .., 64
    EXPECT_EQ(std::get<1>(steps[8]), 64u);
    EXPECT_EQ(std::get<2>(steps[8]), 0u);
    std::string expected;
    for (int f = 0; f < 60; ++f) expected += std::to_string(frames[f * 16]) + " ";
    EXPECT_NE(trace.find(expected), std::string::npos) << trace;
    EXPECT_EQ(trace.find(expected + std::to_string(frames[60 * 16])), std::string::npos);

    fixtures::ProgressRecorder cancelling(2);
    auto cancelled = tts::generateCodes(*m, ids, nullptr, &cancelling);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(cancelling.of("Generating audio").size(), 2u);
}

}  // namespace tts_codes_test
