// The feed-forward half of a layer on the tiny DeepSeek-V4 files against the
// float64 torch reference (ffn_reference.py) on the layer's tensors as ggml
// dequantizes them, and the forms and pool sizes against each other bit for
// bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "base/switches.h"
#include "cpu_test_support.h"
#include "fixtures/safetensors_writer.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_routing.h"

namespace ffn_test {

using fixtures::GgmlType;
using keel_test::bitsOf;
using keel_test::ScopedPool;
using keel_test::TinyEngine;

// The token count sizes the inputs, the reference's result blocks and the output buffers together,
// so a change here also changes how many bytes are read back from the reference run.
constexpr std::uint32_t kTokens = 8;
// The one layer that gets a steering direction. The calls on the other layers pass a null steering
// pointer, and their reference inputs have no steer tensor.
constexpr std::uint32_t kSteeredLayer = 5;
constexpr float kSteerScale = 0.5f;
// keel multiplies with 8-bit activations (input, SwiGLU rows, shared input):
// every output value lies within this share of the largest feed-forward
// output value of its layer of the float64 reference.
constexpr double kTolerance = 0.03;
// Selections are compared where the K-th and (K+1)-th scores lie further apart.
constexpr double kTieMargin = 1e-4;

// Layers 0-2 hash-routed, 3 and 5 scored with a selection bias, 4 without.
fixtures::KeelDsv4Geometry tinyGeometry() {
    // Leaving layer 4 without a selection bias makes its exp_probs_b null, which the reference
    // test asserts before it compares any numbers.
    auto g = fixtures::keelTinyDsv4Geometry();
    g.unbiasedLayers = {4};
    return g;
}

// The same with Q5_K gate and up and Q6_K down experts everywhere.
fixtures::KeelDsv4Geometry q5q6Geometry() {
    auto g = tinyGeometry();
    g.expertTypes.assign(g.layers, {GgmlType::Q5_K, GgmlType::Q6_K});
    return g;
}

// Reads the tensor's bytes in place at base + offset and decodes them with ggml. The reference
// therefore works on the already quantized weights, and the rounding of the weights themselves
// doesn't count against kTolerance.
std::vector<float> dequantized(const keel_model* model, const keel_tensor* t) {
    return keel_test::ggmlToFloat(t->type, model->base + t->offset, static_cast<std::int64_t>(t->n_elements));
}

// GGUF lists the fastest-varying dimension first while safetensors lists it last, so the order is
// reversed: dims {64, 8} become shape {8, 64}. The test d-- > 0 compares before it decrements,
// which lets the unsigned counter stop after index 0.
std::vector<std::int64_t> shapeOf(const keel_tensor* t) {
    std::vector<std::int64_t> shape;
    for (std::uint32_t d = t->n_dims; d-- > 0;) shape.push_back(static_cast<std::int64_t>(t->dims[d]));
    return shape;
}

struct LayerInputs {
    std::vector<float> states;  // kTokens x H x E
    std::vector<std::int32_t> tokens;
};

// The inputs depend on nothing but the layer number and the active variant. The reference run and
// each keel run can thus call this separately and still work on identical states and tokens.
LayerInputs inputsOf(std::uint32_t layer) {
    const auto& v = keel_active_variant;
    // The states are seeded with 700 + layer, so no two layers share a seed. The tokens step by 29
    // from layer * 37: layer 1 starts 37, 66, 95, each taken modulo the vocabulary size to stay a
    // valid id.
    LayerInputs in{keel_test::seeded(700 + layer, std::size_t{kTokens} * v.n_hc * v.n_embd, 1.0f), {}};
    for (std::uint32_t i = 0; i < kTokens; ++i)
        in.tokens.push_back(static_cast<std::int32_t>((layer * 37 + i * 29) % v.n_vocab));
    return in;
}

// The steering vectors as the engine loads them from a steering file: a
// direction on one layer, zeros elsewhere.
std::vector<float> steeringRows() {
    // Builds the table in memory, writes it to a file and returns what the engine's loader made of
    // it, so that the tests steer with loaded values and not with the ones generated here.
    const auto& v = keel_active_variant;
    std::vector<float> rows(std::size_t{v.n_layer} * v.n_embd, 0.0f);
    const std::vector<float> d = keel_test::seeded(99, v.n_embd, 0.1f);
    // The file holds one row of n_embd floats per layer. Row 5 starts at 5 * n_embd, and the other
    // rows keep their zeros.
    std::copy(d.begin(), d.end(), rows.begin() + std::size_t{kSteeredLayer} * v.n_embd);
    fixtures::TempDir dir;
    const std::string path = (dir / "steering.f32").string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the loader opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
    keel_engine engine{};
    // The engine borrows this pointer, so path has to outlive the load call below.
    engine.dir_steering_file = path.c_str();
    engine.dir_steering_ffn = kSteerScale;
    bool loaded = false;
    keel_test::stderrOf([&] { loaded = cpu_load_directional_steering(&engine); });
    // A function that returns a value can't use ASSERT, so a failed load is recorded here and the
    // function goes on to return zeros of the right size.
    EXPECT_TRUE(loaded);
    std::vector<float> out(rows.size());
    if (loaded) std::copy_n(engine.dir_steering, out.size(), out.begin());
    // The rows are copied out first because the loaded buffer is released here. Freeing a null
    // pointer after a failed load does nothing.
    std::free(engine.dir_steering);
    return out;
}

// One layer's results from the reference. Every field is double because the output file holds
// nothing but float64 values; expert ids are small integers, which a double represents exactly.
struct Reference {
    std::vector<double> state, y, ids, gaps;
};

// A layer of one of the tiny files.
struct LayerOf {
    // Not owned: the TinyEngine has to outlive the list of layers.
    const TinyEngine* tiny;
    std::uint32_t layer;
};

// One reference run over the layers.
std::vector<Reference> reference(const std::vector<LayerOf>& layers, const std::filesystem::path& dir) {
    const auto& v = keel_active_variant;
    fixtures::SafetensorsWriter w;
    // The script receives its settings as eight floats by position, so their order is a contract
    // with ffn_reference.py. The last one is the number of layers that follow.
    w.addF32("params", {8},
             {v.rms_eps, 1e-6f, static_cast<float>(v.n_sinkhorn_iter), static_cast<float>(v.n_expert_used),
              v.expert_weight_scale, v.swiglu_clamp, kSteerScale, static_cast<float>(layers.size())});
    const std::vector<float> steer = steeringRows();
    for (std::size_t n = 0; n < layers.size(); ++n) {
        const std::uint32_t l = layers[n].layer;
        const keel_model* model = layers[n].tiny->model();
        const keel_layer_weights* L = layers[n].tiny->layer(l);
        // The prefix uses the position in the list and not the layer number, because the same
        // layer can come from two files. Layer 1 of the first file is L1 in the full test, while
        // layer 1 of the Q5_K/Q6_K copy is L6.
        const std::string p = "L" + std::to_string(n) + ".";
        const LayerInputs in = inputsOf(l);
        w.addF32(p + "state", {kTokens, v.n_hc, v.n_embd}, in.states);
        w.addI32(p + "tokens", {kTokens}, in.tokens);
        const std::pair<const char*, const keel_tensor*> tensors[] = {
            {"hc_fn", L->hc_ffn_fn},         {"hc_scale", L->hc_ffn_scale}, {"hc_base", L->hc_ffn_base},
            {"ffn_norm", L->ffn_norm},       {"gate_inp", L->ffn_gate_inp}, {"probs_b", L->exp_probs_b},
            {"gate_exps", L->ffn_gate_exps}, {"up_exps", L->ffn_up_exps},   {"down_exps", L->ffn_down_exps},
            {"gate_sh", L->ffn_gate_shexp},  {"up_sh", L->ffn_up_shexp},    {"down_sh", L->ffn_down_shexp},
        };
        // A tensor the layer lacks is left out of the file instead of being written as zeros.
        // Layer 4, for example, has no probs_b entry.
        for (const auto& [name, t] : tensors)
            if (t != nullptr) w.addF32(p + name, shapeOf(t), dequantized(model, t));
        if (const keel_tensor* table = L->ffn_gate_tid2eid; table != nullptr) {
            // The hash-routing table holds int32 expert ids and not weights, so it bypasses
            // dequantized and is copied as it stands.
            const auto* ids = reinterpret_cast<const std::int32_t*>(model->base + table->offset);
            w.addI32(p + "tid2eid", shapeOf(table), {ids, ids + table->n_elements});
        }
        if (l == kSteeredLayer)
            w.addF32(p + "steer", {v.n_embd},
                     {steer.begin() + std::size_t{l} * v.n_embd, steer.begin() + std::size_t{l + 1} * v.n_embd});
    }
    w.write(dir / "ffn_in.safetensors");
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/keel/ffn_reference.py " +
                                (dir / "ffn_in.safetensors").string() + " " + (dir / "ffn_out.f64").string();
    // The command runs synchronously, so the output file is complete when a zero status comes
    // back. A failure is recorded with the full command line, which can then be run by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(dir / "ffn_out.f64", std::ios::binary);
    // Values per layer in each block of the output file: whole states, feed-forward outputs before
    // they are spread over the n_hc rows, selected expert ids, and one gap per token.
    const std::size_t S = std::size_t{kTokens} * v.n_hc * v.n_embd, Y = std::size_t{kTokens} * v.n_embd,
                      I = std::size_t{kTokens} * v.n_expert_used;
    std::vector<Reference> out(layers.size());
    for (Reference& r : out) {
        // The output has no header or names. For each layer the four blocks follow one another as
        // state, y, ids and gaps, so this order and these sizes must change together with the
        // script's.
        for (auto [values, n] : {std::pair{&r.state, S}, {&r.y, Y}, {&r.ids, I}, {&r.gaps, std::size_t{kTokens}}}) {
            values->resize(n);
            file.read(reinterpret_cast<char*>(values->data()), static_cast<std::streamsize>(n * 8));
        }
    }
    // A read that ends exactly at the end of the file leaves the stream good, while a short one
    // sets its failure bits and they persist. One check after the loops therefore covers all the
    // reads.
    EXPECT_TRUE(file.good()) << "the reference wrote too little";
    return out;
}

// keel's selection for the token: HC pre, the norm and the router.
std::vector<std::int32_t> keelIds(const keel_engine* engine, const keel_layer_weights* L, const float* state,
                                  std::int32_t token) {
    const auto& v = keel_active_variant;
    // Only the ids are returned. The other buffers are there because the calls need somewhere to
    // write, and the routing weights are dropped.
    std::vector<float> x(v.n_embd), post(v.n_hc), comb(v.n_hc * v.n_hc), weights(v.n_expert_used);
    hc_pre_from_state_one(&engine->model, L->hc_ffn_fn, L->hc_ffn_scale, L->hc_ffn_base, state, x.data(), post.data(),
                          comb.data());
    // Normalises in place: source and destination are the same row. The router must see the
    // normalised row, so this step stays between the HC step and the routing call.
    keel_rms_norm_row(x.data(), x.data(), reinterpret_cast<const float*>(engine->model.base + L->ffn_norm->offset),
                      v.n_embd, v.rms_eps);
    std::vector<std::int32_t> ids(v.n_expert_used);
    layer_route_one(ids.data(), weights.data(), engine, L, x.data(), token);
    return ids;
}

// layer_ffn_one on every token of the layer's inputs.
std::vector<float> ffnOne(const TinyEngine& tiny, std::uint32_t l, const LayerInputs& in,
                          const std::vector<float>& steer) {
    const auto& v = keel_active_variant;
    const std::size_t S = std::size_t{v.n_hc} * v.n_embd;
    std::vector<float> out(kTokens * S, NAN);
    // Each token is a separate call on its own slice of S = n_hc * n_embd floats. For the steered
    // layer the whole table is passed from row 0, with l beside it, and not a pointer to the
    // layer's row.
    for (std::uint32_t i = 0; i < kTokens; ++i)
        layer_ffn_one(out.data() + i * S, tiny.engine(), tiny.layer(l), in.states.data() + i * S, l, in.tokens[i],
                      l == kSteeredLayer ? steer.data() : nullptr, kSteerScale);
    return out;
}

void expectMatchesReference(const std::vector<LayerOf>& layers) {
    keel_test::ScopedKeelHome home;
    // All layers go into a single run, so the Python process starts once per test and not once per
    // layer.
    const std::vector<Reference> refs = reference(layers, home.dir().path());
    ASSERT_EQ(refs.size(), layers.size());
    const auto& v = keel_active_variant;
    const std::size_t S = std::size_t{v.n_hc} * v.n_embd;
    const std::vector<float> steer = steeringRows();
    for (std::size_t n = 0; n < layers.size(); ++n) {
        const TinyEngine& tiny = *layers[n].tiny;
        const std::uint32_t l = layers[n].layer;
        SCOPED_TRACE(testing::Message() << "layer " << l << " of file " << (&tiny == layers[0].tiny ? 1 : 2));
        const LayerInputs in = inputsOf(l);
        const std::vector<float> ours = ffnOne(tiny, l, in, steer);
        double scale = 0.0, worst = 0.0;
        // The allowed error is relative to the largest feed-forward output, not to the states,
        // whose carried-over part could be larger and hide an error. With a largest output of 2.0,
        // every state value must lie within 0.06 of the reference.
        for (double y : refs[n].y) scale = std::max(scale, std::fabs(y));
        for (std::size_t k = 0; k < ours.size(); ++k) worst = std::max(worst, std::fabs(ours[k] - refs[n].state[k]));
        EXPECT_LT(worst, kTolerance * scale) << "largest output " << scale;
        for (std::uint32_t i = 0; i < kTokens; ++i) {
            // When the last chosen and first rejected scores nearly tie, the small differences
            // between 8-bit and float64 arithmetic can swap them without either side being wrong.
            // Such a token still counts in the value comparison above.
            if (refs[n].gaps[i] < kTieMargin) continue;
            const std::vector<std::int32_t> ids =
                keelIds(tiny.engine(), tiny.layer(l), in.states.data() + i * S, in.tokens[i]);
            // Compared slot by slot, so the order of the selected experts has to agree as well as
            // the set.
            for (std::uint32_t k = 0; k < v.n_expert_used; ++k)
                EXPECT_EQ(ids[k], refs[n].ids[i * v.n_expert_used + k]) << "token " << i << " slot " << k;
        }
    }
}

TEST(LayerFfn, TheRmsNormRowScalesEachValueAsThePlainStep) {
    // Lengths around the four-value steps, with and without weights, in
    // place and into another row, each value compared with its plain step.
    for (std::uint64_t n : {1, 3, 4, 5, 7, 16, 17, 4099}) {
        const std::vector<float> x = keel_test::seeded(n, n, 3.0f), w = keel_test::seeded(n + 7, n);
        // Taken from x before the row is normalised. In the in-place case the call overwrites its
        // own input, and the expected values need the original one.
        const float inv = keel_rms_inv(x.data(), n, 1e-6f);
        for (const bool weighted : {false, true}) {
            for (const bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << n << " values, weighted " << weighted << ", in place " << in_place);
                std::vector<float> out = in_place ? x : std::vector<float>(n, NAN);
                keel_rms_norm_row(out.data(), in_place ? out.data() : x.data(), weighted ? w.data() : nullptr, n, 1e-6f);
                for (std::uint64_t i = 0; i < n; ++i) {
                    // Float multiplication isn't associative, so the grouping matters for a
                    // bit-exact comparison: weight times value first, then the inverse norm.
                    const float want = weighted ? (w[i] * x[i]) * inv : x[i] * inv;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want)) << i;
                }
            }
        }
    }
}

TEST(LayerFfn, TheSumOfSquaresIsOneOnEveryFormAndWithinAnUlpOfTheExactNorm) {
    // Lengths around the 32-lane chunks, up to the flattened state's 16,384;
    // the reference sums in long double (its 64-bit mantissa holds these
    // sums of 48-bit squares to well below a double's rounding).
    for (std::uint64_t n : {1, 31, 32, 33, 95, 512, 4099, 16384}) {
        const std::vector<float> x = keel_test::seeded(n + 11, n, 5.0f);
        long double exact = 0.0L;
        for (float v : x) exact += static_cast<long double>(v) * v;
        // The mean is narrowed to float before epsilon is added, so the wanted value goes through
        // the same final float steps and only the sum is more exact.
        const float mean = static_cast<float>(static_cast<double>(exact / n));
        const float want = 1.0f / std::sqrt(1e-6f + mean);
        std::vector<std::uint32_t> got;
        keel_test::forEachForm([&](keel_cpu_isa) { got.push_back(bitsOf(keel_rms_inv(x.data(), n, 1e-6f))); });
        // Forms must agree bit for bit with each other, while the one-ulp allowance below applies
        // only against the exact sum.
        for (std::uint32_t bits : got) EXPECT_EQ(bits, got[0]) << n << " values";
        // Neighbouring positive floats have neighbouring bit patterns, so the difference of the
        // patterns counts ulps: 0x3F800000 and 0x3F800001 are one apart. The signed 64-bit casts
        // keep a negative difference from wrapping.
        const std::int64_t ulps = static_cast<std::int64_t>(got[0]) - static_cast<std::int64_t>(bitsOf(want));
        EXPECT_LE(std::llabs(ulps), 1) << n << " values";
    }
}

TEST(LayerFfn, EveryTinyLayerAndTheQ5KQ6KCopyEqualTheReference) {
    const TinyEngine tiny(tinyGeometry());
    const TinyEngine q5q6(q5q6Geometry());
    // These checks confirm that the fixtures really contain the cases to be covered: a layer
    // without bias, one with it, and Q6_K down experts. Otherwise the comparison could pass
    // without exercising them.
    EXPECT_EQ(tiny.layer(4)->exp_probs_b, nullptr);
    EXPECT_NE(tiny.layer(3)->exp_probs_b, nullptr);
    EXPECT_EQ(q5q6.layer(3)->ffn_down_exps->type, KEEL_TYPE_Q6_K);
    expectMatchesReference(
        {{&tiny, 0}, {&tiny, 1}, {&tiny, 2}, {&tiny, 3}, {&tiny, 4}, {&tiny, 5}, {&q5q6, 1}, {&q5q6, 3}});
}

// Compares bit patterns because == would treat 0.0 and -0.0 as equal and a NaN as different from
// itself. A failed ASSERT leaves only this helper, and the caller carries on.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

// Ties the scratch buffers to a scope, so they are also freed when a failed assertion leaves the
// test early.
struct Scratch {
    cpu_decode_scratch s{};
    Scratch() { cpu_decode_scratch_init(&s, 16); }
    ~Scratch() { cpu_decode_scratch_free(&s); }
};

TEST(LayerFfn, DecodeFormRoutedFormsAndPoolSizesGiveTheSameBits) {
    const TinyEngine tiny(tinyGeometry());
    const auto& v = keel_active_variant;
    const std::size_t S = std::size_t{v.n_hc} * v.n_embd;
    const std::vector<float> steer = steeringRows();
    const std::vector<float> x = keel_test::seeded(5, v.n_embd, 1.0f);
    std::vector<std::vector<float>> want, want_routed;
    {
        // The single-threaded results on the current form are the baseline. The inner block ends
        // this pool before the loop below creates others.
        ScopedPool pool(1);
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            want.push_back(ffnOne(tiny, l, inputsOf(l), steer));
            std::vector<float> routed(v.n_embd, NAN);
            layer_routed_moe_one(routed.data(), tiny.engine(), tiny.layer(l), x.data(), 7, v.swiglu_clamp);
            want_routed.push_back(routed);
        }
    }
    // One scratch serves every layer, form and pool size in turn, so a result that depended on
    // values left by an earlier call would show up as a bit difference.
    Scratch scratch;
    for (std::int32_t threads : {1, 3, 7, 16}) {
        ScopedPool pool(threads);
        const auto run = [&](keel_cpu_isa) {
            for (std::uint32_t l = 0; l < v.n_layer; ++l) {
                SCOPED_TRACE(testing::Message() << "layer " << l << " on " << threads);
                const LayerInputs in = inputsOf(l);
                expectSameBits(ffnOne(tiny, l, in, steer), want[l], "own buffers");
                // Starting from NAN makes an output value that the call leaves unwritten differ
                // from the finite value wanted there.
                std::vector<float> out(kTokens * S, NAN);
                std::uint64_t allocations = 0;
                for (std::uint32_t i = 0; i < kTokens; ++i) {
                    // The counter lives for one call and is read right after it, so the vectors
                    // and trace messages of the test itself don't count.
                    keel_test::AllocationCounter counter;
                    layer_ffn_one_decode_scratch(out.data() + i * S, tiny.engine(), tiny.layer(l),
                                                 in.states.data() + i * S, l, in.tokens[i],
                                                 l == kSteeredLayer ? steer.data() : nullptr, &scratch.s, kSteerScale);
                    allocations += counter.calls();
                }
                EXPECT_EQ(allocations, 0u);
                expectSameBits(out, want[l], "decode scratch");
                std::vector<float> routed(v.n_embd, NAN);
                cpu_decode_scratch& s = scratch.s;
                layer_routed_moe_one_prealloc(routed.data(), tiny.engine(), tiny.layer(l), x.data(), 7, s.moe_mid,
                                              s.moe_q8k_in, s.moe_q8k_mid, v.swiglu_clamp, s.moe_q8_0_in,
                                              s.moe_q8_0_in_scale, s.moe_q8_0_mid, s.moe_q8_0_mid_scale);
                expectSameBits(routed, want_routed[l], "routed prealloc");
            }
        };
        // Every form runs with seven threads; the other pool sizes run just the current form. The
        // full product of forms and pool sizes isn't covered.
        if (threads == 7)
            keel_test::forEachForm(run);
        else
            run(keel_cpu_isa_current());
    }
}

TEST(LayerFfn, ProfileDetailPrintsOneLinePerCallWhenSet) {
    const TinyEngine tiny(tinyGeometry());
    const auto& v = keel_active_variant;
    const LayerInputs in = inputsOf(3);
    std::vector<float> out(std::size_t{v.n_hc} * v.n_embd);
    const auto call = [&] {
        layer_ffn_one(out.data(), tiny.engine(), tiny.layer(3), in.states.data(), 3, in.tokens[0], nullptr, 0.0f);
    };
    const std::string number = "[0-9]+\\.[0-9]{3}";
    const std::string line = "keel: decode detail layer 3 ffn hc=" + number + " norm=" + number + " routed=" + number +
                             " shared=0\\.000" + " post=" + number + " total=" + number + " ms\n";
    // Presence decides and not the value: the empty string and "0" switch the profile on just as
    // "1" does.
    for (const char* value : {"", "0", "1"}) {
        setenv("KEEL_DECODE_PROFILE_DETAIL", value, 1);
        // The switches are read from the environment once, here. The variable can be removed on
        // the next line without turning them off, and that leaves the environment clean for the
        // final check.
        const base::ScopedSwitches on(base::readSwitches(std::getenv));
        unsetenv("KEEL_DECODE_PROFILE_DETAIL");
        const std::string printed = keel_test::stderrOf([&] {
            call();
            call();
        });
        // regex_match has to consume the whole output, so two calls must print exactly two lines,
        // and any extra text fails.
        EXPECT_TRUE(std::regex_match(printed, std::regex(line + line))) << value << ": " << printed;
    }
    const base::ScopedSwitches off(base::readSwitches(std::getenv));
    EXPECT_EQ(keel_test::stderrOf(call), "");
}

}  // namespace ffn_test
