// One-token CPU decode of the tiny DeepSeek-V4 file opened by keel_engine_open:
// against llama.cpp on the same file and prompt, bit for bit over pool sizes
// and instruction-set forms, with logits skipped and through the allocating
// output head, without a heap allocation once the session exists, and the
// CPU open's refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "base/switches.h"
#include "cpu_session.h"
#include "cpu_test_support.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "llama_shim/llama_shim.h"

namespace decode_test {

using keel_test::argmax;
using keel_test::bitsOf;
using keel_test::CpuSession;
using keel_test::LlamaFile;
using keel_test::promptOf;
using keel_test::ScopedPool;

// The largest logit minus the second.
float topGap(const float* logits, std::size_t n) {
    std::vector<float> v(logits, logits + n);
    std::partial_sort(v.begin(), v.begin() + 2, v.end(), std::greater<float>());
    return v[0] - v[1];
}

// keel rounds K/V rows to FP8 and activations to 8 bits before every
// product; llama.cpp rounds differently. Over the first window of the tiny
// file (every layer's raw rows plus the first two ratio-4 emissions, at 3
// and 7) each logit stays within this of llama.cpp's: measured at most
// 0.007 with logits of spread 0.57.
constexpr float kFirstWindowTolerance = 0.02f;

// A window's worth of seeded tokens through keel and llama.cpp: every logit
// within tolerance of llama.cpp's, and where its top two lie apart, the
// same token first; returns how many steps told tokens apart.
int expectFirstWindowMatchesLlamaCpp(CpuSession& keel, float tolerance) {
    const std::size_t V = keel_active_variant.n_vocab;
    const LlamaFile file(keel.path());
    vantor_llama_engine* llama = file.get();
    EXPECT_NE(llama, nullptr) << file.error();
    if (llama == nullptr) return 0;
    char err[512] = {};
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(llama, 64, 0, 0, err, sizeof err);
    EXPECT_NE(session, nullptr) << err;
    if (session == nullptr) return 0;
    const std::vector<std::int32_t> tokens = promptOf(std::max<std::uint32_t>(keel_active_variant.n_swa, 8), 7);
    std::vector<float> logits(V);
    int counted = 0;
    for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
        SCOPED_TRACE(pos);
        keel.step(tokens[pos], static_cast<std::int32_t>(pos), logits.data());
        EXPECT_EQ(vantor_llama_session_eval(session, tokens[pos], err, sizeof err), 0) << err;
        const float* want = vantor_llama_session_logits(session);
        EXPECT_NE(want, nullptr);
        if (want == nullptr) break;
        float worst = 0.0f;
        for (std::size_t k = 0; k < V; ++k) worst = std::max(worst, std::fabs(logits[k] - want[k]));
        EXPECT_LT(worst, tolerance);
        if (topGap(want, V) > 2 * tolerance) {
            ++counted;
            EXPECT_EQ(argmax(logits.data(), V), argmax(want, V));
        }
    }
    vantor_llama_session_free(session);
    return counted;
}

TEST(CpuDecode, MatchesLlamaCppOverTheFirstWindow) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    EXPECT_GE(expectFirstWindowMatchesLlamaCpp(keel, kFirstWindowTolerance), 6)
        << "the file's logits are too flat to tell tokens apart";
}

// Files whose metadata gives other values of the fields keel takes from
// the file, each written with tensors of that shape: keel opens them on the
// CPU and its logits follow llama.cpp's, which reads the same metadata.
TEST(CpuDecode, OtherShapesKeelTakesMatchLlamaCppOverTheFirstWindow) {
    using Geometry = fixtures::KeelDsv4Geometry;
    const auto shape = [](void (*change)(Geometry&)) {
        Geometry g = keel_test::llamaAgreementGeometry();
        change(g);
        return g;
    };
    const struct {
        const char* name;
        Geometry geometry;
    } cases[] = {
        {"five Sinkhorn iterations", shape([](Geometry& g) { g.sinkhorn = 5; })},
        {"32 heads of 256", shape([](Geometry& g) {
             g.heads = 32;
             g.headDim = 256;
         })},
        {"a rotary width of 128", shape([](Geometry& g) { g.rot = 128; })},
        {"width 1024, q rank 64", shape([](Geometry& g) {
             g.embd = 1024;
             g.qLora = 64;
         })},
        {"8 experts of 1024 with 4 used", shape([](Geometry& g) {
             g.experts = 8;
             g.expertsUsed = 4;
             g.ffExp = 1024;
         })},
        {"4 layers, window 4, top 2 of 16 indexer heads", shape([](Geometry& g) {
             g.layers = 4;
             g.expertTypes.resize(4);
             g.hashLayers = 1;
             g.window = 4;
             g.indexerTopK = 2;
             g.indexerHeads = 16;
         })},
        {"ratios 4, 128, 0, 128, 4, 0", shape([](Geometry& g) { g.ratios = {4, 128, 0, 128, 4, 0}; })},
        {"ratios 128, 128, 4, 4, 0, 128", shape([](Geometry& g) { g.ratios = {128, 128, 4, 4, 0, 128}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CpuSession keel(c.geometry, 64);
        ASSERT_TRUE(keel.open()) << keel.openError();
        EXPECT_EQ(keel_active_variant.n_layer, c.geometry.layers);
        EXPECT_GE(expectFirstWindowMatchesLlamaCpp(keel, kFirstWindowTolerance), 2);
    }
}

struct Decoded {
    std::vector<std::vector<float>> logits;
    std::vector<float> raw, comp, index;
};

// n tokens from a fresh cache: the logits of every step (or only of the
// last), and the caches after.
Decoded decode(CpuSession& keel, std::size_t n, bool every) {
    const std::size_t V = keel_active_variant.n_vocab;
    keel.reset();
    Decoded run;
    const std::vector<std::int32_t> tokens = promptOf(n, 3);
    for (std::size_t pos = 0; pos < n; ++pos) {
        const bool want = every || pos + 1 == n;
        std::vector<float> logits(want ? V : 0);
        keel.step(tokens[pos], static_cast<std::int32_t>(pos), want ? logits.data() : nullptr);
        if (want) run.logits.push_back(logits);
    }
    for (std::uint32_t l = 0; l < keel_active_variant.n_layer; ++l) {
        const kv_cache_layer& c = keel.cache()->layers[l];
        const std::uint64_t D = keel_active_variant.head_dim;
        const std::size_t at = run.raw.size();
        run.raw.resize(at + c.raw_count * D);
        keel_copy_raw_window(run.raw.data() + at, &c, D);
        if (c.comp_rows != nullptr) run.comp.insert(run.comp.end(), c.comp_rows, c.comp_rows + c.comp_count * D);
        if (c.index_rows != nullptr)
            run.index.insert(run.index.end(), c.index_rows, c.index_rows + c.index_count * 128);
    }
    return run;
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

TEST(CpuDecode, PoolSizesSkippedLogitsAndTheOwnBufferHeadGiveTheSameBits) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    constexpr std::size_t kTokens = 64;
    Decoded want;
    {
        ScopedPool pool(1);
        want = decode(keel, kTokens, true);
    }
    EXPECT_GT(want.comp.size(), 0u);
    EXPECT_GT(want.index.size(), 0u);
    for (std::int32_t threads : {3, 7, 16}) {
        SCOPED_TRACE(threads);
        ScopedPool pool(threads);
        const Decoded got = decode(keel, kTokens, true);
        for (std::size_t i = 0; i < kTokens; ++i) expectSameBits(got.logits[i], want.logits[i], "logits");
        expectSameBits(got.raw, want.raw, "raw rows");
        expectSameBits(got.comp, want.comp, "compressed rows");
        expectSameBits(got.index, want.index, "indexer rows");
    }
    ScopedPool pool(7);
    const Decoded last = decode(keel, kTokens, false);
    expectSameBits(last.logits.back(), want.logits.back(), "last logits only");
    const cpu_decode_scratch* s = keel.scratch();
    const float* state = keel_active_variant.n_layer % 2 == 0 ? s->hc_state_a : s->hc_state_b;
    std::vector<float> head(keel_active_variant.n_vocab);
    output_logits_one(head.data(), keel.engine(), &keel.engine()->weights, state);
    expectSameBits(head, want.logits.back(), "output_logits_one");
}

TEST(CpuDecode, EveryInstructionSetFormGivesTheSameBits) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    constexpr std::size_t kTokens = 24;  // past the first ratio-4 emissions and the indexer's first choice
    ScopedPool pool(7);
    const Decoded want = decode(keel, kTokens, true);
    keel_test::forEachForm([&](keel_cpu_isa) {
        const Decoded got = decode(keel, kTokens, true);
        for (std::size_t i = 0; i < kTokens; ++i) expectSameBits(got.logits[i], want.logits[i], "logits");
        expectSameBits(got.comp, want.comp, "compressed rows");
        expectSameBits(got.index, want.index, "indexer rows");
    });
}

// Standard error into a file for the scope (a pipe would fill).
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& path) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

TEST(CpuDecode, AllocatesNothingOverTwoHundredStepsWithSteeringAndProfiling) {
    fixtures::TempDir dir;
    const auto& g = fixtures::keelTinyDsv4Geometry();
    std::vector<float> steer(std::size_t{g.layers} * g.embd);
    const std::vector<float> d = keel_test::seeded(9, g.embd, 0.1f);
    for (std::uint32_t l = 0; l < g.layers; ++l) std::copy(d.begin(), d.end(), steer.begin() + l * g.embd);
    const std::string steering = (dir / "steer.f32").string();
    std::ofstream(steering, std::ios::binary)
        .write(reinterpret_cast<const char*>(steer.data()), static_cast<std::streamsize>(steer.size() * 4));
    CpuSession keel(g, 512, steering.c_str(), 0.5f);
    ASSERT_TRUE(keel.open()) << keel.openError();
    ASSERT_NE(keel.engine()->dir_steering, nullptr);
    setenv("KEEL_DECODE_PROFILE_DETAIL", "1", 1);
    const base::ScopedSwitches on(base::readSwitches(std::getenv));
    unsetenv("KEEL_DECODE_PROFILE_DETAIL");
    const std::vector<std::int32_t> tokens = promptOf(200, 11);
    std::vector<float> logits(keel_active_variant.n_vocab);
    ScopedPool pool(7);
    std::uint64_t calls = 0, head_calls = 0;
    {
        const StderrToFile quiet(dir / "profile.txt");
        keel.step(tokens[0], 0, logits.data());  // the pool starts here
        keel_test::AllocationCounter counter;
        for (std::size_t pos = 1; pos < tokens.size(); ++pos)
            keel.step(tokens[pos], static_cast<std::int32_t>(pos), logits.data());
        calls = counter.calls();
        keel_test::AllocationCounter head;
        output_logits_one(logits.data(), keel.engine(), &keel.engine()->weights, keel.scratch()->hc_state_a);
        head_calls = head.calls();
    }
    EXPECT_EQ(calls, 0u);
    EXPECT_GT(head_calls, 0u) << "the hook must see the allocating head";
    const kv_cache_layer& ratio128 = keel.cache()->layers[3];
    EXPECT_EQ(ratio128.comp_count, 1u);
    EXPECT_GT(keel.cache()->layers[2].index_count, keel_active_variant.indexer_top_k);
    // Two detail lines per layer and step.
    std::ifstream profile(dir / "profile.txt");
    std::size_t attn = 0, ffn = 0;
    const std::regex attn_line(
        "keel: decode detail layer [0-9]+ attn hc=[0-9.]+ q=[0-9.]+ kv=[0-9.]+ rope=[0-9.]+ compress=[0-9.]+ "
        "indexer=[0-9.]+ attn_rows=[0-9.]+ inv_rope=[0-9.]+ out=[0-9.]+ post=[0-9.]+ ffn=[0-9.]+ total=[0-9.]+ ms");
    for (std::string line; std::getline(profile, line);) {
        attn += std::regex_match(line, attn_line);
        ffn += line.find(" ffn hc=") != std::string::npos;
    }
    EXPECT_EQ(attn, tokens.size() * keel_active_variant.n_layer);
    EXPECT_EQ(ffn, tokens.size() * keel_active_variant.n_layer);
}

// Files whose first decode step would stop: the CPU open refuses them with
// that step's line naming the tensor, and the process goes on.
TEST(CpuDecode, TheCpuOpenRefusesWhatTheFirstStepWouldStopOn) {
    using fixtures::GgmlType;
    using Geometry = fixtures::KeelDsv4Geometry;
    const auto tiny = [](void (*change)(Geometry&)) {
        Geometry g = fixtures::keelTinyDsv4Geometry();
        change(g);
        return g;
    };
    struct Case {
        const char* name;
        Geometry geometry;
        const char* line;
    };
    const char* const shared_layout =
        "tensor blk.0.ffn_gate_shexp.weight: shared expert gate/up tensors do not share a Q8_0 input layout";
    const std::vector<Case> cases = {
        {"Q4_K shared experts", tiny([](Geometry& g) { g.sharedType = GgmlType::Q4_K; }), shared_layout},
        {"Q4_0 shared experts", tiny([](Geometry& g) { g.sharedType = GgmlType::Q4_0; }), shared_layout},
        {"Q4_K gate and up over a Q8_0 down",
         tiny([](Geometry& g) { g.expertTypes[4] = {GgmlType::Q4_K, GgmlType::Q8_0}; }),
         "tensor blk.4.ffn_down_exps.weight: unsupported down expert tensor type"},
        {"Q8_0 gate and up over a Q4_K down",
         tiny([](Geometry& g) { g.expertTypes[4] = {GgmlType::Q8_0, GgmlType::Q4_K}; }),
         "tensor blk.4.ffn_gate_exps.weight: unsupported gate/up expert tensor type"},
        {"128 heads over a 4,096-wide grouped output", tiny([](Geometry& g) {
             g.heads = 128;
             g.outGroups = 16;
         }),
         "deepseek4.attention.output_group_count=16 with output_lora_rank=1024 cannot be computed on the cpu backend; it "
         "takes 8 groups of 1024"},
        // Eight heads leave a scratch of 8 x 512 values for attn_output_b's 8,192 inputs.
        {"8 heads", tiny([](Geometry& g) { g.heads = 8; }),
         "tensor blk.0.attn_output_b.weight: CPU decode Q8_0 scratch buffer is too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuSession keel(c.geometry, 64);
        EXPECT_FALSE(keel.open());
        EXPECT_EQ(keel.engine(), nullptr);
        EXPECT_NE(keel.openError().find(std::string("keel: ") + c.line + "\n"), std::string::npos) << keel.openError();
    }
    CpuSession fine(fixtures::keelTinyDsv4Geometry(), 64);
    EXPECT_TRUE(fine.open()) << fine.openError();
}

// One expert's rows of t against x by ggml's CPU dot products, x quantized
// by ggml to the activation type ggml pairs with t's type.
std::vector<float> ggmlRows(const keel_tensor* t, const std::uint8_t* base, std::int32_t e, const std::vector<float>& x) {
    const ggml_type_traits_cpu* cpu = keel_test::ggmlCpuTraits(t->type);
    const std::uint64_t n = t->dims[0], rows = t->dims[1], row_bytes = keel_row_bytes(t->type, n);
    const std::string act = keel_test::ggmlFromFloatRef(cpu->vec_dot_type, x.data(), static_cast<std::int64_t>(n));
    const std::uint8_t* w = base + t->offset + static_cast<std::uint64_t>(e) * rows * row_bytes;
    std::vector<float> out(rows);
    for (std::uint64_t r = 0; r < rows; ++r)
        cpu->vec_dot(static_cast<int>(n), &out[r], 0, w + r * row_bytes, 0, act.data(), 0, 1);
    return out;
}

// The routed experts of every layer of the tiny file, for each expert type,
// against the same product built from ggml's CPU kernels (ggml's activation
// quantizer, its dot products, SwiGLU and route weights in float). K-quants
// and IQ2_XXS agree to the last digits (measured 0); Q8_0 within 0.25 % of
// the largest output (keel rounds the intermediate's scale apart from
// ggml). These products are therefore not what separates keel's logits from
// llama.cpp's on the tiny file's Q8_0, Q2_K and IQ2_XXS expert layers.
TEST(CpuDecode, RoutedExpertsOfTheTinyFileEqualGgmlsKernelsForEveryExpertType) {
    struct Case {
        fixtures::GgmlType type;
        double relative;
    };
    for (const Case& c : {Case{fixtures::GgmlType::Q8_0, 5e-3}, Case{fixtures::GgmlType::Q2_K, 1e-5},
                          Case{fixtures::GgmlType::Q4_K, 1e-5}, Case{fixtures::GgmlType::IQ2_XXS, 1e-5}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        auto g = fixtures::keelTinyDsv4Geometry();
        g.expertTypes.assign(g.layers, {c.type, c.type});
        CpuSession keel(g, 64);
        ASSERT_TRUE(keel.open()) << keel.openError();
        const keel_model_variant& v = keel_active_variant;
        const std::uint8_t* base = keel.engine()->model.base;
        const std::vector<float> x = keel_test::seeded(5, v.n_embd, 1.0f);
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            SCOPED_TRACE(l);
            const keel_layer_weights* layer = &keel.engine()->weights.layers[l];
            std::vector<float> got(v.n_embd), want(v.n_embd, 0.0f);
            layer_routed_moe_one(got.data(), keel.engine(), layer, x.data(), 65, v.swiglu_clamp);
            std::int32_t ids[KEEL_MAX_SLOTS];
            float w[KEEL_MAX_SLOTS];
            layer_route_one(ids, w, keel.engine(), layer, x.data(), 65);
            for (std::uint32_t s = 0; s < v.n_expert_used; ++s) {
                const std::vector<float> gate = ggmlRows(layer->ffn_gate_exps, base, ids[s], x);
                const std::vector<float> up = ggmlRows(layer->ffn_up_exps, base, ids[s], x);
                std::vector<float> mid(gate.size());
                const float clamp = v.swiglu_clamp;
                for (std::size_t r = 0; r < mid.size(); ++r) {
                    const float a = std::min(gate[r], clamp), b = std::clamp(up[r], -clamp, clamp);
                    mid[r] = w[s] * b * a / (1.0f + std::exp(-a));
                }
                const std::vector<float> down = ggmlRows(layer->ffn_down_exps, base, ids[s], mid);
                for (std::size_t r = 0; r < down.size(); ++r) want[r] += down[r];
            }
            float scale = 0.0f;
            for (float value : want) scale = std::max(scale, std::fabs(value));
            ASSERT_GT(scale, 1e-3f);
            for (std::size_t r = 0; r < got.size(); ++r) ASSERT_NEAR(got[r], want[r], c.relative * scale) << r;
        }
    }
}

// The agreement file (keel_test::llamaAgreementGeometry) has Q4_K experts on
// every layer, where keel and llama.cpp can be held to a tolerance. The tiny
// file's own mix amplifies rounding too much for that: from position 8 on
// llama.cpp against itself (flash
// attention on and off) parts by up to 0.30 in the logits over 40 tokens,
// and keel, whose FP8 K/V, FP8 compressed and FP4 indexer rows llama.cpp's
// CPU graph does not round, by up to 1.03; with those roundings left out of
// keel the gap falls to 0.29, llama.cpp's own. Copies with Q8_0 or IQ2_XXS
// experts everywhere part likewise (llama.cpp's two forms by 0.04 to 0.17
// and 0.03 to 0.055 over 12 tokens), the Q4_K copy by at most 0.005 (keel:
// 0.011). On the tiny file itself decode_stages_test holds every stage of
// every layer to llama.cpp's, each layer fed llama.cpp's state.

// keel's FP8 K/V rows, FP4 indexer rows, half-precision caches and 8-bit
// activations against llama.cpp's roundings: measured at most 0.016 over
// these runs, while the top two of a step that follows its input lie about
// 0.8 apart.
constexpr float kLogitTolerance = 0.05f;

// Prompts of 16 and 300 tokens (the indexer choosing 4 of up to 79 rows,
// two ratio-128 rows), then 16 greedy steps; a step counts for the token
// only when llama.cpp's top two lie further apart than the tolerance.
TEST(CpuDecode, MatchesLlamaCppAfterShortAndLongPromptsAndSixteenGreedySteps) {
    CpuSession keel(keel_test::llamaAgreementGeometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::size_t V = keel_active_variant.n_vocab;
    const LlamaFile file(keel.path());
    vantor_llama_engine* llama = file.get();
    ASSERT_NE(llama, nullptr) << file.error();
    char err[512] = {};
    for (std::size_t prompt_length : {std::size_t{16}, std::size_t{300}}) {
        SCOPED_TRACE(prompt_length);
        keel.reset();
        vantor_llama_session* session = vantor_llama_session_create_kv_quant(llama, 512, 0, 0, err, sizeof err);
        ASSERT_NE(session, nullptr) << err;
        std::vector<std::int32_t> tokens = promptOf(prompt_length, 7);
        ASSERT_EQ(vantor_llama_session_sync(session, tokens.data(), static_cast<std::int32_t>(tokens.size()), err,
                                            sizeof err),
                  0)
            << err;
        std::vector<float> logits(V);
        for (std::size_t i = 0; i < tokens.size(); ++i)
            keel.step(tokens[i], static_cast<std::int32_t>(i), i + 1 == tokens.size() ? logits.data() : nullptr);
        int counted = 0;
        std::set<std::int32_t> agreed;
        float worst = 0.0f;
        for (int step = 0; step < 16; ++step) {
            const float* want = vantor_llama_session_logits(session);
            ASSERT_NE(want, nullptr);
            for (std::size_t k = 0; k < V; ++k) worst = std::max(worst, std::fabs(logits[k] - want[k]));
            const std::int32_t next = argmax(want, V);
            if (topGap(want, V) > kLogitTolerance) {
                ++counted;
                agreed.insert(next);
                EXPECT_EQ(argmax(logits.data(), V), next) << "step " << step;
            }
            const std::int32_t pos = static_cast<std::int32_t>(tokens.size());
            tokens.push_back(next);
            keel.step(next, pos, logits.data());
            ASSERT_EQ(vantor_llama_session_eval(session, next, err, sizeof err), 0) << err;
        }
        EXPECT_LT(worst, kLogitTolerance);
        EXPECT_GE(counted, 12);
        EXPECT_GE(agreed.size(), 4u) << "the greedy steps must not settle on one token";
        vantor_llama_session_free(session);
    }
}

}  // namespace decode_test
