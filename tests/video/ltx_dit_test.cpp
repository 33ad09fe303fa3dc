// The LTX audio-video transformer on the tiny pack's file: its sizes from the
// tensors, one pass against the torch reference under masks, skip-layer and
// isolated passes, adapters, reference phase and the audio clock, the
// clean-estimate identities, the failures a broken file gives, and the
// streamed pass.
#include "video/ltx_dit_forward.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/ltx_pack.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "models/lora.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_tokens.h"

namespace ltx_dit_test {

using ltx_video::DitInputs;

// The same shape, seed and scale always give the same tokens. Scaling happens in float32, so the
// values are rounded to bfloat16 only once, at the end.
mx::array seeded(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    return mx::astype(mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), mx::array(scale)),
                      mx::bfloat16);
}

// The tiny transformer loaded and sized as the engine does, with a 2 × 2 × 3
// latent (12 video tokens), 5 audio tokens and 8-token contexts.
struct Dit {
    // The body runs after the member initialisers, so the temporary folder already exists when the
    // file is written. Checks here are EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    Dit() {
        fixtures::writeLtxDit(file());
        auto loaded = ltx_video::loadComponent(file().string());
        EXPECT_TRUE(loaded);
        weights.weights = std::move(*loaded);
        weights.quant_bits = 4;
        weights.quant_group_size = 32;
        config.quant_group_size = 32;
        // Fills the layer and head counts of config from the tensors, so it has to follow the load
        // and the quantization settings.
        EXPECT_TRUE(ltx_video::ditGeometry(weights.weights, config));
    }
    std::filesystem::path file() const { return dir / "dit.safetensors"; }
    // Masks, pass and audio sigma keep their defaults; a test that needs them sets them on the
    // returned value.
    DitInputs inputs(float sigma = 0.6f) const {
        return DitInputs{video, audio, videoContext, audioContext, sigma, videoPositions, audioPositions};
    }
    base::Result<std::pair<mx::array, mx::array>> x0(const DitInputs& in) const { return ltx_video::ditX0(weights, config, in); }

    fixtures::TempDir dir;
    ltx_video::DitWeights weights;
    ltx_video::LtxConfig config;
    mx::array video = seeded({1, 12, 128}, 1), audio = seeded({1, 5, 128}, 2);
    // The context widths equal heads × head size of each side: 2 × 32 = 64 for video and 2 × 16 =
    // 32 for audio.
    mx::array videoContext = seeded({1, 8, 64}, 3), audioContext = seeded({1, 8, 32}, 4);
    // The grid must multiply to the token count of `video`: 2 × 2 × 3 = 12. The 5 below likewise
    // has to match the audio tokens.
    std::vector<float> videoPositions = ltx_video::computeVideoPositions(2, 2, 3, 25.0f);
    std::vector<float> audioPositions = ltx_video::computeAudioPositions(5);
};

// Exact comparison without tolerance: arrays of different shapes are unequal, and so are arrays
// that hold a NaN.
bool same(const mx::array& a, const mx::array& b) { return mx::array_equal(a, b).item<bool>(); }

// item<float>() reads a float32 scalar, so bfloat16 input is converted first.
float maxAbs(const mx::array& a) { return mx::max(mx::abs(mx::astype(a, mx::float32))).item<float>(); }

// Within bfloat16 rounding of the reference: max |a − b| ≤ 4% of max |b| plus 0.02.
void expectClose(const mx::array& got, const mx::array& want, const std::string& what) {
    // Checked first because subtract would broadcast some unequal shapes and hide the mismatch. A
    // failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.shape(), want.shape()) << what;
    const float err = maxAbs(mx::subtract(mx::astype(got, mx::float32), want));
    // With a reference maximum of 2 the bound is 0.04 × 2 + 0.02 = 0.1. The constant part keeps
    // the bound above zero when the reference is close to zero.
    EXPECT_LE(err, 0.04f * maxAbs(want) + 0.02f) << what << ": max error " << err << " of " << maxAbs(want);
}

mx::array f32(const std::vector<float>& v) { return mx::array(v, {static_cast<int>(v.size())}); }

// A rank-2 adapter part on `key` from `in` features to `out`.
lora::Part part(const std::string& key, int in, int out, std::uint64_t seed) {
    // The product a × b has shape in × out, like the update it stands for. b draws from seed + 1,
    // so parts that should be independent need seeds at least two apart.
    lora::Part p;
    p.key = key;
    p.a = seeded({in, 2}, seed, 0.3f);
    p.b = seeded({2, out}, seed + 1, 0.3f);
    return p;
}

TEST(LtxDitGeometry, SizesComeFromTheFileAndACountPastItsBlocksIsRefused) {
    Dit dit;
    EXPECT_EQ(dit.config.num_layers, 2u);
    EXPECT_EQ(dit.config.video_heads, 2u);
    EXPECT_EQ(dit.config.video_head_dim, 32u);
    EXPECT_EQ(dit.config.audio_heads, 2u);
    EXPECT_EQ(dit.config.audio_head_dim, 16u);

    ltx_video::LtxConfig deeper;
    // The file holds blocks 0 and 1. With layers_configured set, the count of 3 is taken as a
    // demand, and the first tensor looked for in block 2 is reported missing.
    deeper.num_layers = 3;
    deeper.layers_configured = true;
    auto refused = ltx_video::ditGeometry(dit.weights.weights, deeper);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "MissingDitWeight");
    EXPECT_NE(refused.error().detail.find("transformer.transformer_blocks.2."), std::string::npos) << refused.error().detail;

    ltx_video::Component bent = dit.weights.weights;
    // The bad tensor sits in the last block, so checking block 0 alone would not find it.
    bent.map.insert_or_assign("transformer.transformer_blocks.1.attn2.to_k.scales", mx::zeros({64, 3}, mx::bfloat16));
    ltx_video::LtxConfig any;
    auto mismatch = ltx_video::ditGeometry(bent, any);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().name, "WeightShapeMismatch");
    EXPECT_NE(mismatch.error().detail.find("attn2.to_k"), std::string::npos);
}

TEST(LtxDitRope, DefaultTablesSplitTheirWidthAsPublished) {
    // Worked through: 32 × 128 = 4096 values are 2048 pairs. Three axes get 682 pairs each, 2046
    // together, and the 2 left over are padding. With one axis, 32 × 64 = 2048 values are 1024
    // pairs and nothing is left.
    EXPECT_EQ(ltx_video::ditRopeLayout(32, 128, 3), (std::pair{682, 2}));
    EXPECT_EQ(ltx_video::ditRopeLayout(32, 64, 1), (std::pair{1024, 0}));
    // A time at its maximum maps to 1: on pair pad + k the angle is f_k.
    const std::vector<float> t{20.0f};
    auto [c, s] = ltx_video::ditRope(t, 1, 1, 1, 8, std::array<float, 1>{20.0f});
    // Width 8 holds four pairs without padding, so pair 1 has the exponent 1 / (4 − 1). The factor
    // is π / 2, which makes the angle about 21.54 × 1.5708 = 33.84.
    const float f1 = std::pow(10000.0f, 1.0f / 3.0f) * 1.5707964f;
    EXPECT_NEAR(mx::slice(s, {0, 0, 0, 1}, {1, 1, 1, 2}).item<float>(), std::sin(f1), 1e-5f);
}

TEST(LtxDitReference, PassesAgreeWithTorch) {
    Dit dit;
    std::vector<float> mask(12, 1.0f);
    mask[0] = 0.0f;
    mask[5] = 0.5f;
    std::vector<float> audioMask{1.0f, 0.25f, 1.0f, 1.0f, 0.0f};
    // An additive 12 × 12 mask stored row by row, query first: index = query × 12 + key. Zero
    // leaves a score alone and a large negative value removes it, so indices 6 to 11 touch row 0
    // only.
    std::vector<float> selfMask(144, 0.0f);
    for (int j = 6; j < 12; ++j) selfMask[j] = -1e9f;  // token 0 sees the first half only
    std::vector<float> crossTimes(12);
    for (int i = 0; i < 12; ++i) crossTimes[i] = 0.05f * static_cast<float>(i);

    // Each flag has to switch on the same feature twice, once in the engine's inputs or config and
    // once in the reference's inputs. Setting only one side would compare two different
    // computations.
    struct Case {
        const char* name;
        bool videoMask = false, audioMask = false, selfMask = false, lora = false, keyframes = false;
        bool isolate = false, stg = false, crossTime = false, phase = false;
        std::optional<float> audioSigma;
    };
    const Case cases[] = {
        {.name = "plain"},
        {.name = "per-token masks, a self mask, an adapter, keyframes", .videoMask = true, .audioMask = true,
         .selfMask = true, .lora = true, .keyframes = true},
        {.name = "skip-layer 1", .stg = true},
        {.name = "isolated", .isolate = true},
        {.name = "audio sigma", .audioSigma = 0.2f},
        {.name = "a video mask alone", .videoMask = true, .keyframes = true},
        {.name = "audio clock and source phase", .crossTime = true, .phase = true},
    };
    // Every case's inputs go to one run of the reference, named "c<i>.<input>".
    fixtures::ReferenceInputs all;
    std::vector<std::pair<mx::array, mx::array>> results;
    // One string serves the whole reference run, so it can carry the adapter key of a single case.
    // A second adapter case with another key would overwrite it.
    std::string extra;
    for (const Case& c : cases) {
        // Config and weights are copied for each case, so an override or the pointer to this
        // iteration's adapter stack does not reach the next case.
        ltx_video::LtxConfig config = dit.config;
        ltx_video::DitWeights weights = dit.weights;
        lora::Stack stack;
        fixtures::ReferenceInputs in{{"video", dit.video},         {"audio", dit.audio},
                                     {"video_context", dit.videoContext}, {"audio_context", dit.audioContext},
                                     {"sigma", f32({0.6f})},       {"video_positions", f32(dit.videoPositions)},
                                     {"audio_positions", f32(dit.audioPositions)}};
        DitInputs dits = dit.inputs();
        ltx_video::DitMasks masks;
        ltx_video::DitPass pass;
        if (c.videoMask) {
            dits.video_mask = &mask;
            in.emplace_back("video_mask", f32(mask));
        }
        if (c.audioMask) {
            dits.audio_mask = &audioMask;
            in.emplace_back("audio_mask", f32(audioMask));
        }
        if (c.selfMask) {
            // The engine takes the mask with leading batch and head axes of size 1, the reference
            // as a plain 12 × 12 matrix; the values are the same.
            masks.video_self = mx::array(selfMask, {1, 1, 12, 12});
            in.emplace_back("video_self", mx::array(selfMask, {12, 12}));
        }
        if (c.lora) {
            stack.adapters[0].parts.push_back(part("transformer_blocks.0.attn1.to_q", 64, 64, 40));
            stack.scales[0] = 0.75f;
            stack.count = 1;
            weights.loras = &stack;
            const lora::Part& p = stack.adapters[0].parts[0];
            in.emplace_back("lora_a", p.a);
            in.emplace_back("lora_b", p.b);
            in.emplace_back("lora_scale", f32({0.75f}));
            extra = p.key;
        }
        if (c.keyframes) {
            config.use_keyframes_abs_pos_embedding = true;
            in.emplace_back("keyframes", f32({1.0f}));
        }
        if (c.isolate) {
            pass.isolate_modalities = true;
            in.emplace_back("isolate", f32({1.0f}));
        }
        if (c.stg) {
            // Blocks are counted from 0, so this is the second of the two.
            pass.video_stg_blocks = {1};
            in.emplace_back("video_stg", mx::array({1}));
        }
        if (c.crossTime) {
            config.cross_time_override = crossTimes;
            in.emplace_back("cross_time", f32(crossTimes));
        }
        if (c.phase) {
            config.source_phase_id = 2.0f;
            config.reference_tail_start = 8;
            // The three numbers are id, scale and tail start. The scale is not set on config
            // above, so this 1 relies on the default of source_phase_scale.
            in.emplace_back("phase", f32({2.0f, 1.0f, 8.0f}));
        }
        if (c.audioSigma) {
            dits.audio_sigma = c.audioSigma;
            in.emplace_back("audio_sigma", f32({*c.audioSigma}));
        }
        // Both objects live for one iteration only, and the pass below runs while they exist.
        dits.masks = &masks;
        dits.pass = &pass;
        auto got = ltx_video::ditX0(weights, config, dits);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        results.push_back(*got);
        // Computed after the push, so the first case gets "c0." and the number is also the index
        // into `cases`. The comparison loop rebuilds the same prefix, so the two spellings must
        // stay equal.
        const std::string prefix = "c" + std::to_string(results.size() - 1) + ".";
        for (auto& [name, array] : in) all.emplace_back(prefix + name, array);
    }
    const mx::SafetensorsFile want =
        fixtures::runTorchReference("video/ltx_reference.py", "dit_forward", dit.dir.path(), dit.file().string(), all, extra);
    // A failed pass has already ended the test, so results and cases have the same length and
    // order here.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string prefix = "c" + std::to_string(i) + ".";
        expectClose(results[i].first, fixtures::referenceOutput(want, prefix + "video"), std::string(cases[i].name) + " video");
        expectClose(results[i].second, fixtures::referenceOutput(want, prefix + "audio"), std::string(cases[i].name) + " audio");
    }
}

TEST(LtxDitForward, CleanEstimatesHoldTheirIdentities) {
    Dit dit;
    // σ 0 gives the tokens back.
    auto zero = dit.x0(dit.inputs(0.0f));
    ASSERT_TRUE(zero);
    EXPECT_TRUE(same(zero->first, dit.video));
    EXPECT_TRUE(same(zero->second, dit.audio));
    // A token with mask 0 keeps its input; the keyframe embedding and its timestep 0 change only the others.
    std::vector<float> mask(12, 1.0f);
    mask[3] = 0.0f;
    DitInputs in = dit.inputs();
    in.video_mask = &mask;
    auto masked = dit.x0(in);
    ASSERT_TRUE(masked) << masked.error().text();
    EXPECT_TRUE(same(mx::slice(masked->first, {0, 3, 0}, {1, 4, 128}), mx::slice(dit.video, {0, 3, 0}, {1, 4, 128})));
    // Token 4 has mask 1 and must change. Without this check, a pass that merely returned its
    // input would satisfy the one above.
    EXPECT_FALSE(same(mx::slice(masked->first, {0, 4, 0}, {1, 5, 128}), mx::slice(dit.video, {0, 4, 0}, {1, 5, 128})));
}

TEST(LtxDitForward, PhaseAndClockChangeOnlyWhatTheyName) {
    Dit dit;
    auto plain = dit.x0(dit.inputs());
    ASSERT_TRUE(plain);
    struct Case {
        float id, scale;
        std::uint32_t tail;
    };
    // Every row disables the phase by one value: id 0, scale 0, tail start 0, or tail start 12,
    // which lies past the last token index 11. The result then has to equal the plain pass
    // exactly.
    for (const Case& c : {Case{0.0f, 1.0f, 8}, Case{2.0f, 0.0f, 8}, Case{2.0f, 1.0f, 0}, Case{2.0f, 1.0f, 12}}) {
        ltx_video::LtxConfig config = dit.config;
        config.source_phase_id = c.id;
        config.source_phase_scale = c.scale;
        config.reference_tail_start = c.tail;
        auto got = ltx_video::ditX0(dit.weights, config, dit.inputs());
        ASSERT_TRUE(got);
        EXPECT_TRUE(same(got->first, plain->first) && same(got->second, plain->second)) << c.id << " " << c.tail;
    }
    // The clock override with Nv times moves only the exchange: isolated, nothing changes.
    ltx_video::LtxConfig clock = dit.config;
    clock.cross_time_override = std::vector<float>(12, 0.3f);
    ltx_video::DitPass isolated;
    isolated.isolate_modalities = true;
    DitInputs in = dit.inputs();
    in.pass = &isolated;
    // Both calls take the same isolated inputs and differ only in the clock, so equality shows
    // that the override is not used outside the exchange between video and audio.
    auto a = ltx_video::ditX0(dit.weights, clock, in);
    auto b = dit.x0(in);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same(a->first, b->first) && same(a->second, b->second));
    // With the exchange active the same override has to show, which proves that the equality above
    // does not come from the clock being ignored altogether.
    auto moved = ltx_video::ditX0(dit.weights, clock, dit.inputs());
    ASSERT_TRUE(moved);
    EXPECT_FALSE(same(moved->first, plain->first));

    // One time per video token is required; 13 times for 12 tokens are refused.
    clock.cross_time_override = std::vector<float>(13, 0.3f);
    auto refused = ltx_video::ditX0(dit.weights, clock, dit.inputs());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "CrossTimeLengthMismatch");
}

TEST(LtxDitBlock, IsolationEqualsAnExchangeThatAddsNothingAndSkipLayersLeaveAudio) {
    Dit dit;
    ltx_video::DitWeights silent = dit.weights;
    for (const char* module : {"audio_to_video_attn", "video_to_audio_attn"}) {
        for (std::uint32_t layer = 0; layer < 2; ++layer) {
            const std::string key = ltx_video::blockKey(layer, module) + ".to_out";
            auto& m = silent.weights.map;
            // A quantized weight is scale × code + offset per group, so zero scales and zero
            // offsets give a zero matrix whatever the packed codes are. With the linear's own bias
            // zeroed too, the layer outputs exactly zero. zeros_like keeps shape and type, so the
            // layer still fits.
            m.insert_or_assign(key + ".scales", mx::zeros_like(m.at(key + ".scales")));
            m.insert_or_assign(key + ".biases", mx::zeros_like(m.at(key + ".biases")));
            m.insert_or_assign(key + ".bias", mx::zeros_like(m.at(key + ".bias")));
        }
    }
    ltx_video::DitPass isolated;
    isolated.isolate_modalities = true;
    DitInputs in = dit.inputs();
    in.pass = &isolated;
    auto a = dit.x0(in);
    // This pass does run the exchange, but it only adds zeros, so it must match the isolated pass
    // to the last bit.
    auto b = ltx_video::ditX0(silent, dit.config, dit.inputs());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same(a->first, b->first));
    EXPECT_TRUE(same(a->second, b->second));

    // Built on the isolated pass on purpose. With the exchange running, the changed video would
    // reach the audio, and the audio could no longer be expected to stay the same.
    ltx_video::DitPass skip = isolated;
    skip.video_stg_blocks = {0, 1};
    in.pass = &skip;
    auto skipped = dit.x0(in);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(same(skipped->second, a->second));
    EXPECT_FALSE(same(skipped->first, a->first));
}

TEST(LtxDitBlock, AdaptersMatchTheExactFeedForwardNameBeforeItsAlias) {
    Dit dit;
    // The stack is local and the weights only point to it, so it has to outlive the ditX0 call.
    // The lambda returns an array, so it cannot use ASSERT, which returns without a value.
    auto withParts = [&](std::vector<lora::Part> parts) {
        lora::Stack stack;
        stack.adapters[0].parts = std::move(parts);
        stack.scales[0] = 1.0f;
        stack.count = 1;
        ltx_video::DitWeights w = dit.weights;
        w.loras = &stack;
        auto out = ltx_video::ditX0(w, dit.config, dit.inputs());
        EXPECT_TRUE(out);
        return out->first;
    };
    const lora::Part exact = part("transformer_blocks.0.ff.proj_in", 64, 256, 50);
    const lora::Part alias = part("transformer_blocks.0.ff.net.0.proj", 64, 256, 60);
    auto none = dit.x0(dit.inputs());
    ASSERT_TRUE(none);
    // The alias is listed first, so taking the first part that matches would pick the wrong one.
    // Equality with the exact part alone also shows that the two are not added together.
    const mx::array both = withParts({alias, exact});
    EXPECT_TRUE(same(both, withParts({exact})));
    // The alias on its own does take effect, so it lost above because of the exact name and not
    // because it is unknown.
    EXPECT_FALSE(same(withParts({alias}), none->first));
}

TEST(LtxDitBlock, ABrokenFileFailsWithTheMissingTensor) {
    Dit dit;
    struct Case {
        const char* remove;
        const char* error;
    };
    const Case cases[] = {
        {"transformer.transformer_blocks.0.attn1.to_gate_logits.weight", "MissingDitWeight"},
        {"transformer.transformer_blocks.1.audio_ff.proj_out.scales", "MissingDitWeight"},
        {"transformer.transformer_blocks.0.prompt_scale_shift_table", "MissingDitWeight"},
        {"transformer.audio_prompt_adaln_single.linear.bias", "MissingConnectorWeight"},
    };
    for (const Case& c : cases) {
        ltx_video::DitWeights w = dit.weights;
        // The check on take guards the table itself: a misspelt name would remove nothing and
        // leave the pass intact. The config was sized from the complete file, so the forward pass
        // has to discover the gap.
        ASSERT_TRUE(w.weights.take(c.remove)) << c.remove;
        auto out = ltx_video::ditX0(w, dit.config, dit.inputs());
        ASSERT_FALSE(out) << c.remove;
        EXPECT_EQ(out.error().name, c.error);
        EXPECT_EQ(out.error().detail, c.remove);
    }
    // A layer linear without ".bias" adds none: only the file decides.
    ltx_video::DitWeights w = dit.weights;
    ASSERT_TRUE(w.weights.take("transformer.transformer_blocks.0.attn1.to_q.bias"));
    auto out = ltx_video::ditX0(w, dit.config, dit.inputs());
    auto with = dit.x0(dit.inputs());
    ASSERT_TRUE(out && with);
    // The difference proves that the removed bias had been in use and that its absence was not
    // filled in.
    EXPECT_FALSE(same(out->first, with->first));
}

TEST(LtxDitForward, StreamingTheLayersGivesTheSameBits) {
    Dit dit;
    auto resident = dit.x0(dit.inputs());
    ltx_video::LtxConfig streamed = dit.config;
    // Setting the path is the only change between the two passes, so any differing bit would come
    // from reading the layers from the file.
    streamed.stream_path = dit.file().string();
    auto fromFile = ltx_video::ditX0(dit.weights, streamed, dit.inputs());
    ASSERT_TRUE(resident && fromFile) << (fromFile ? "" : fromFile.error().text());
    EXPECT_TRUE(same(resident->first, fromFile->first));
    EXPECT_TRUE(same(resident->second, fromFile->second));
}

}  // namespace ltx_dit_test
