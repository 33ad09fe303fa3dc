// The DeepSeek-V4 forward step: chunked, sub-chunked and token-by-token
// runs of one prompt agree, the driver's switches, and the cache length
// rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/switches.h"
#include "deepseek_v4/forward_driver.h"
#include "dsv4_folder.h"
#include "fixtures/output_capture.h"
#include "fixtures/torch_reference.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/dsv4_binding.h"
#include "transformer/dsv4_forward.h"

namespace forward_test {

using dsv4_test::Dsv4Folder;

std::shared_ptr<deepseek_v4::Dsv4Model> bind(const Dsv4Folder& folder) {
    auto model = transformer::bindDsv4Model(folder.config, folder.weights);
    EXPECT_TRUE(model.has_value());
    return model ? *model : nullptr;
}

std::vector<std::int32_t> prompt(int n) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back((i * 37 + 11) % fixtures::dsv4VocabSize());
    return ids;
}

std::vector<float> hostLogits(const mx::array& logits) {
    mx::array l = mx::contiguous(logits);
    l.eval();
    return std::vector<float>(l.data<float>(), l.data<float>() + l.size());
}

int argmax(const std::vector<float>& v) { return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin()); }

struct Outcome {
    std::vector<float> logits;               // after the prompt
    std::vector<int> greedy;                 // then this many greedy picks
    std::vector<std::vector<float>> picked;  // the logits each pick was made from
    std::vector<std::uint64_t> comp;         // compressed rows per layer
};

// The prompt in steps of `step` tokens (0: one step), then `extra` tokens
// one by one: each the greedy pick, or with `fed` the pick of that run at
// the same step (so the runs read the same tokens whatever they pick).
Outcome run(deepseek_v4::Dsv4Model& model, const std::vector<std::int32_t>& ids, std::size_t step, int extra,
            const Outcome* fed = nullptr) {
    kv::KVCache cache;
    Outcome out;
    const std::size_t s = step == 0 ? ids.size() : step;
    mx::array logits;
    for (std::size_t first = 0; first < ids.size(); first += s) {
        const int n = static_cast<int>(std::min(s, ids.size() - first));
        auto l = transformer::forwardDsv4WithImpl(cache, mx::array(ids.data() + first, {1, n}), model);
        EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().detail);
        if (!l) return out;
        logits = *l;
    }
    out.logits = hostLogits(logits);
    std::vector<float> last = out.logits;
    for (int i = 0; i < extra; ++i) {
        out.greedy.push_back(argmax(last));
        out.picked.push_back(last);
        const std::int32_t t = fed ? fed->greedy.at(i) : out.greedy.back();
        auto l = transformer::forwardDsv4WithImpl(cache, mx::array(&t, {1, 1}), model);
        EXPECT_TRUE(l.has_value());
        if (!l) return out;
        last = hostLogits(*l);
    }
    EXPECT_EQ(cache.offset, ids.size() + extra);
    for (const auto& layer : model.decode_state->layers) out.comp.push_back(layer.compressed.rows);
    return out;
}

// How far two runs' logits of magnitude up to `scale` may lie apart. Chunks
// of more than 32 rows take the runtime's dequantizing GEMM in place of its
// few-row products, which rounds differently.
double tolerance(double scale) { return 2e-2 * std::max(1.0, scale); }

void expectClose(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, double{std::fabs(a[i] - b[i])});
        scale = std::max(scale, double{std::fabs(a[i])});
    }
    EXPECT_LT(worst, tolerance(scale)) << what;
}

// Each step of `r`, fed the tokens `ref` picked, has logits close to ref's
// and picks the same token, unless ref's own logits of the two picks are
// within the tolerance: the logits are bfloat16 values, and such
// near ties fall either way as the processor rounds.
void expectSamePicks(const Outcome& ref, const Outcome& r, const char* what) {
    ASSERT_EQ(ref.greedy.size(), r.greedy.size()) << what;
    for (std::size_t i = 0; i < ref.greedy.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        expectClose(ref.picked[i], r.picked[i], what);
        const std::vector<float>& l = ref.picked[i];
        const float top = l[static_cast<std::size_t>(ref.greedy[i])];
        EXPECT_LT(top - l[static_cast<std::size_t>(r.greedy[i])], tolerance(std::fabs(top))) << what;
    }
}

TEST(Dsv4Forward, ChunkSubChunksAndTokenByTokenAgree) {
    // Every scored window is taken: which two of ten near-tied windows the
    // indexer picks would turn on how the whole chunk's GEMM rounds.
    fixtures::Dsv4ModelShape shape = fixtures::tinyDsv4Shape();
    shape.index_topk = 512;
    Dsv4Folder folder(shape);
    auto model = bind(folder);
    ASSERT_TRUE(model);
    const std::vector<std::int32_t> ids = prompt(40);
    const Outcome whole = run(*model, ids, 0, 8);
    // 48 positions in all: 12 windows of ratio 4 and 6 of ratio 8.
    EXPECT_EQ(whole.comp, (std::vector<std::uint64_t>{0, 12, 6, 12}));
    for (const char* sub : {"7", "1"}) {
        base::Switches s = base::switches();
        s.dsv4_prefill_sub = sub;
        base::ScopedSwitches scoped(s);
        const Outcome r = run(*model, ids, 0, 8, &whole);
        expectClose(whole.logits, r.logits, sub);
        expectSamePicks(whole, r, sub);
        EXPECT_EQ(whole.comp, r.comp) << sub;
    }
    const Outcome steps = run(*model, ids, 1, 8, &whole);
    expectClose(whole.logits, steps.logits, "token by token");
    expectSamePicks(whole, steps, "token by token");
    // A first step of 13 tokens, then chunks that start mid-window and span windows.
    const Outcome mixed = run(*model, ids, 13, 0);
    expectClose(whole.logits, mixed.logits, "chunks of 13");
    base::Switches s = base::switches();
    s.dsv4_comp_defer = false;
    base::ScopedSwitches scoped(s);
    expectClose(whole.logits, run(*model, ids, 1, 0).logits, "no deferral");
}

// The prompt's logits and compressed rows against the torch reference, which
// runs every position causally in one pass.
void expectReference(int n, int topk) {
    fixtures::Dsv4ModelShape shape = fixtures::tinyDsv4Shape();
    shape.index_topk = topk;
    Dsv4Folder folder(shape);
    auto model = bind(folder);
    ASSERT_TRUE(model);
    const std::vector<std::int32_t> ids = prompt(n);
    const Outcome whole = run(*model, ids, 0, 0);
    auto table = [&](deepseek_v4::RotaryKind kind, bool sine) {
        const deepseek_v4::FreqTable* t = *deepseek_v4::freqsFor(model->rotary, kind, n + 2);
        const std::vector<float>& v = sine ? t->sin : t->cos;
        return mx::array(v.data(), {n, static_cast<int>(t->half)});
    };
    using K = deepseek_v4::RotaryKind;
    const mx::SafetensorsFile ref = fixtures::runTorchReference(
        "deepseek_v4/dsv4_reference.py", "model", folder.dir.path(), folder.dir.path().string(),
        {{"ids", mx::array(ids.data(), {n})},
         {"cos_plain", table(K::plain, false)},
         {"sin_plain", table(K::plain, true)},
         {"cos_comp", table(K::compressed, false)},
         {"sin_comp", table(K::compressed, true)}});
    const mx::array logits = fixtures::referenceOutput(ref, "logits");
    const std::vector<float> last = hostLogits(mx::take(logits, n - 1, 0));
    expectClose(last, whole.logits, "reference");
    EXPECT_EQ(argmax(last), argmax(whole.logits));
    for (int layer : {1, 2, 3}) {
        const deepseek_v4::GpuRows& rows = model->decode_state->layers[layer].compressed;
        const mx::array want = fixtures::referenceOutput(ref, "compressed" + std::to_string(layer));
        ASSERT_EQ(static_cast<int>(rows.rows), want.shape(0)) << layer;
        const mx::array got = mx::slice(rows.array, {0, 0}, {static_cast<int>(rows.rows), 128});
        // E4M3 codes are 2^-3 apart relative to their value, so rounding
        // noise upstream flips some of them: compare the rows as a whole.
        const float err = mx::sqrt(mx::sum(mx::square(mx::subtract(got, want)))).item<float>();
        const float size = mx::sqrt(mx::sum(mx::square(want))).item<float>();
        EXPECT_LT(err, 0.03f * size) << layer;
    }
}

TEST(Dsv4Forward, PromptMatchesTheTorchReference) { expectReference(300, 512); }

TEST(Dsv4Forward, SubChunksOfAPrefillAreTraced) {
    Dsv4Folder folder;
    auto model = bind(folder);
    ASSERT_TRUE(model);
    base::Switches s = base::switches();
    s.dsv4_trace = true;
    s.dsv4_prefill_sub = "16";
    base::ScopedSwitches scoped(s);
    kv::KVCache cache;
    const std::vector<std::int32_t> ids = prompt(40);
    fixtures::OutputCapture err(2);
    auto l = transformer::forwardDsv4WithImpl(cache, mx::array(ids.data(), {1, 40}), *model);
    const std::string log = err.finish();
    ASSERT_TRUE(l.has_value());
    for (const char* line : {"[dsv4-trace] chunk base=0 C=16 layers=", "[dsv4-trace] chunk base=16 C=16 layers=",
                             "[dsv4-trace] chunk base=32 C=8 layers="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    // A decode step logs its own line.
    const std::int32_t next = 5;
    fixtures::OutputCapture step(2);
    ASSERT_TRUE(transformer::forwardDsv4WithImpl(cache, mx::array(&next, {1, 1}), *model));
    const std::string line = step.finish();
    EXPECT_EQ(line.find("[dsv4-trace] pos=40 build="), 0u) << line;
    for (const char* field : {"us head=", "us defer=", "us comp=", "us gap="})
        EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;
}

TEST(Dsv4Forward, SubChunkSizeSwitch) {
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {std::nullopt, 512}, {"abc", 512}, {"0", 512}, {"1", 1}, {"76", 76}, {"12x", 512}};
    for (const auto& [text, want] : cases) {
        base::Switches s = base::switches();
        s.dsv4_prefill_sub = text;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(deepseek_v4::prefillSubChunk(), want) << text.value_or("unset");
    }
}

// A model whose sequence has absorbed the first n tokens of prompt(n).
struct Started {
    Dsv4Folder folder;
    std::shared_ptr<deepseek_v4::Dsv4Model> model = bind(folder);
    kv::KVCache cache;
    std::vector<std::int32_t> ids;

    explicit Started(int n) : ids(prompt(n)) {
        EXPECT_TRUE(model && transformer::forwardDsv4WithImpl(cache, mx::array(ids.data(), {1, n}), *model));
    }
};

TEST(Dsv4Forward, LayerCapAndSkippedFeedForward) {
    Started started(5);
    auto& model = started.model;
    ASSERT_TRUE(model && model->decode_state);
    deepseek_v4::DecodeState& state = *model->decode_state;
    const mx::array x = mx::random::normal({4, 128});
    auto rows = [&](deepseek_v4::RotaryKind kind) {
        const deepseek_v4::FreqTable* t = *deepseek_v4::freqsFor(model->rotary, kind, 16);
        return deepseek_v4::RotaryRows{mx::array(t->cos.data() + 5 * t->half, {1, static_cast<int>(t->half)}),
                                       mx::array(t->sin.data() + 5 * t->half, {1, static_cast<int>(t->half)})};
    };
    const deepseek_v4::RotaryRows plain = rows(deepseek_v4::RotaryKind::plain);
    const deepseek_v4::RotaryRows comp = rows(deepseek_v4::RotaryKind::compressed);
    const deepseek_v4::FreqTable* table = *deepseek_v4::freqsFor(model->rotary, deepseek_v4::RotaryKind::compressed, 16);
    auto layers = [&](std::optional<std::string> cap, bool skip) {
        base::Switches s = base::switches();
        s.dsv4_layer_cap = cap;
        s.dsv4_skip_moe = skip;
        base::ScopedSwitches scoped(s);
        deepseek_v4::DecodeState copy = state;
        std::vector<deepseek_v4::DeferredCompRow> deferred;
        auto h = deepseek_v4::decodeLayers(*model, copy, x, 3, 5, plain, comp, *table, deferred);
        EXPECT_TRUE(h.has_value());
        return hostLogits(*h);
    };
    EXPECT_EQ(layers("0", false), hostLogits(x));
    const std::vector<float> full = layers(std::nullopt, false), one = layers("1", false);
    EXPECT_NE(full, one);
    EXPECT_EQ(layers("7", false), full);  // a cap above the layer count runs them all
    EXPECT_NE(layers(std::nullopt, true), full);
    EXPECT_EQ(layers("x", true), layers(std::nullopt, true));  // an unparsable cap: all layers
}

TEST(Dsv4Forward, AStepAwayFromTheStateFailsAndLeavesTheLength) {
    Started started(6);
    auto& model = started.model;
    ASSERT_TRUE(model && model->decode_state);
    kv::KVCache& cache = started.cache;
    const std::vector<std::int32_t>& ids = started.ids;
    cache.offset = 9;  // a cache of another sequence
    auto l = transformer::forwardDsv4WithImpl(cache, mx::array(ids.data(), {1, 1}), *model);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().name, "Dsv4StateMismatch");
    EXPECT_EQ(cache.offset, 9u);
    const std::int32_t bad = fixtures::dsv4VocabSize();
    cache.offset = 6;
    auto out_of_range = transformer::forwardDsv4WithImpl(cache, mx::array(&bad, {1, 1}), *model);
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(cache.offset, 6u);
    // A new sequence rebuilds the state.
    cache.offset = 0;
    ASSERT_TRUE(transformer::forwardDsv4WithImpl(cache, mx::array(ids.data(), {1, 3}), *model));
    EXPECT_EQ(cache.offset, 3u);
    EXPECT_EQ(model->decode_state->position, 3u);
    EXPECT_EQ(model->decode_state->layers[1].raw.rows, 3u);
}

}  // namespace forward_test
