// The LTX guided sampler on the tiny transformer: transformer calls per
// guidance setting, the guider and the ER-SDE and res_2s arithmetic against
// a float64 reference, the solvers' behaviour on held tokens and held audio,
// step checkpoints and resume, cancellation, and a whole pass from the tiny
// pack's prompt contexts with progress and previews.
#include "video/ltx_sampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/ltx_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_engine.h"
#include "video/ltx_res2s.h"
#include "video/ltx_text.h"
#include "video/ltx_tokens.h"

namespace ltx_sampler_test {

// Runs the samplers on a tiny transformer and checks them from three sides: step arithmetic
// against a torch reference script, bit equality between runs that must agree, and the count of
// transformer calls. A fixture holds the weights, seeded latents, contexts and positions, and its
// run method starts from those same tensors, so results of separate runs can be compared. A
// recording hook receives progress and previews, can ask for a cancel, and reads the checkpoint
// file while a run is under way. The last test replaces the fixture with an engine loaded from a
// whole pack.
mx::array seeded(const mx::Shape& shape, std::uint64_t seed) {
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), mx::bfloat16);
}
// A NaN is unequal to itself here, so a result that contains one fails an equality check even
// against its own copy.
bool same(const mx::array& a, const mx::array& b) { return mx::array_equal(a, b).item<bool>(); }
float maxAbs(const mx::array& a) { return mx::max(mx::abs(mx::astype(a, mx::float32))).item<float>(); }
mx::array f32(const std::vector<float>& v) { return mx::array(v, {static_cast<int>(v.size())}); }

// The bound is relative for large values and absolute near zero: a reference peak of 3 at
// tolerance 0.02 allows 0.02 · (3 + 1) = 0.08. The shape is asserted first, because the
// subtraction could otherwise broadcast two different shapes and hide the mismatch.
void expectClose(const mx::array& got, const mx::array& want, float tolerance, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    EXPECT_LE(maxAbs(mx::subtract(mx::astype(got, mx::float32), want)), tolerance * (maxAbs(want) + 1.0f)) << what;
}

// Records what the sampler reports; cancels after `cancelAfter` steps (0: never).
struct Recorder final : gen::ProgressHooks {
    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override {
        steps.push_back({std::string(stage), step, total});
    }
    void preview(const Preview& p) override {
        previews.push_back(p);
        // The stored copy drops its image and the bytes go into a string the recorder owns, so
        // nothing kept here depends on the sampler's buffer after the call. Just the latest image
        // survives.
        previews.back().jpeg = {};
        lastJpeg = std::string(p.jpeg);
    }
    // The sampler's poll doubles as a probe: at that moment the checkpoint on disk is read back,
    // which shows what a run stopped here would leave behind.
    bool cancelled() override {
        if (checkpoint) {
            auto file = mx::load_safetensors(*checkpoint);
            // Records the first metadata value, which is the step number, or an empty string when
            // the file does not load or carries no metadata.
            checkpointSteps.push_back(file && !file->metadata.empty() ? file->metadata[0].second : "");
        }
        // Counts progress reports, not polls, so a limit of 2 cancels at the first poll after the
        // second step was reported.
        return cancelAfter != 0 && steps.size() >= cancelAfter;
    }
    struct Step {
        std::string stage;
        std::uint32_t step, total;
    };
    std::vector<Step> steps;
    std::vector<Preview> previews;
    std::string lastJpeg;
    // Path of the checkpoint to read at each poll; unset means polls leave the disk alone.
    std::optional<std::string> checkpoint;
    std::vector<std::string> checkpointSteps;
    std::size_t cancelAfter = 0;
};

// The tiny transformer with a 2 × 2 × 3 latent, 5 audio tokens and 8-token contexts.
struct Sampler {
    Sampler() {
        fixtures::writeLtxDit(dir / "dit.safetensors");
        auto loaded = ltx_video::loadComponent((dir / "dit.safetensors").string());
        EXPECT_TRUE(loaded);
        weights.weights = std::move(*loaded);
        // The group size is set in both the weights and the config, and the two must agree.
        weights.quant_group_size = 32;
        config.quant_group_size = 32;
        config.seed = 7;
        // Comes last because it works from the weights moved in above.
        EXPECT_TRUE(ltx_video::ditGeometry(weights.weights, config));
    }
    ltx_video::SampleInputs inputs() const { return {videoContext, audioContext, videoPositions, audioPositions}; }
    base::Result<std::pair<mx::array, mx::array>> run(const ltx_video::LtxConfig& c, std::span<const float> sigmas,
                                                      const ltx_video::SampleInputs& in, gen::ProgressHooks* hooks = nullptr,
                                                      const ltx_video::ProgressLabel& label = {}) const {
        // The method is const and passes the fixture's own latents, so one call cannot change the
        // starting point of the next.
        return ltx_video::ditSampleCfg(weights, c, video, audio, sigmas, in, hooks, label);
    }

    fixtures::TempDir dir;
    ltx_video::DitWeights weights;
    ltx_video::LtxConfig config;
    // Twelve video tokens are the 2 · 2 · 3 latent cells that the positions below are computed
    // for; a change to one needs the other.
    mx::array video = seeded({1, 12, 128}, 1), audio = seeded({1, 5, 128}, 2);
    mx::array videoContext = seeded({1, 8, 64}, 3), audioContext = seeded({1, 8, 32}, 4);
    mx::array negativeVideo = seeded({1, 8, 64}, 5), negativeAudio = seeded({1, 8, 32}, 6);
    std::vector<float> videoPositions = ltx_video::computeVideoPositions(2, 2, 3, 25.0f);
    std::vector<float> audioPositions = ltx_video::computeAudioPositions(5);
};

// Three sigmas make two steps, since a step runs from one sigma to the next.
const std::vector<float> kTwoSteps{0.8f, 0.4f, 0.0f};

TEST(LtxGuidance, EachActiveGuidanceAddsOneTransformerCallPerStep) {
    Sampler s;
    ltx_video::SampleInputs cfg = s.inputs();
    // The inputs hold pointers to the negative contexts, so the fixture must outlive them.
    cfg.negative_video_context = &s.negativeVideo;
    cfg.negative_audio_context = &s.negativeAudio;
    cfg.video_guider.cfg_scale = 3.0f;
    ltx_video::SampleInputs all = cfg;
    // The block list and the scale are set together, and on the video stream alone. The modality
    // scale below is set on the audio stream alone. Either is enough to add a call.
    all.video_guider.stg_blocks = {1};
    all.video_guider.stg_scale = 1.0f;
    all.audio_guider.modality_scale = 2.0f;
    ltx_video::SampleInputs nan = s.inputs();
    nan.video_guider.cfg_scale = NAN;
    nan.audio_guider.stg_scale = NAN;
    struct Case {
        const char* name;
        const ltx_video::SampleInputs& in;
        // Two steps times the passes per step: 1 unguided gives 2, one more for cfg gives 4, and
        // two more for stg and modality give 8.
        std::uint64_t calls;
    };
    const ltx_video::SampleInputs neutral = s.inputs();
    for (const Case& c : {Case{"neutral", neutral, 2}, Case{"cfg", cfg, 4}, Case{"cfg, stg, modality", all, 8}}) {
        // The counter is shared by the whole program, so a difference is taken and not its
        // absolute value.
        const std::uint64_t before = ltx_video::ditForwardCount();
        ASSERT_TRUE(s.run(s.config, kTwoSteps, c.in)) << c.name;
        EXPECT_EQ(ltx_video::ditForwardCount() - before, c.calls) << c.name;
    }
    // One sigma: copies, no call.
    const std::uint64_t before = ltx_video::ditForwardCount();
    // A single sigma has no interval to step over, so the inputs come back bit for bit.
    auto none = s.run(s.config, std::vector<float>{0.5f}, s.inputs());
    ASSERT_TRUE(none);
    EXPECT_EQ(ltx_video::ditForwardCount(), before);
    EXPECT_TRUE(same(none->first, s.video) && same(none->second, s.audio));
}

TEST(LtxGuidance, TheGuiderAgreesWithTheReferenceAndANaNScaleIsOff) {
    fixtures::TempDir dir;
    const mx::array c = seeded({1, 6, 16}, 11), u = seeded({1, 6, 16}, 12), p = seeded({1, 6, 16}, 13),
                    q = seeded({1, 6, 16}, 14);
    ltx_video::GuiderParams params{{}, 3.0f, 1.5f, 0.7f, 2.0f};
    const mx::array got = ltx_video::guiderCalculate(c, u, p, q, params);
    // The parameters are sent in the order of the struct's scales; the script reads them by
    // position, so both lists must change together.
    const mx::SafetensorsFile want = fixtures::runTorchReference(
        "video/ltx_reference.py", "guider", dir.path(), "-",
        {{"cond", c}, {"uncond", u}, {"perturbed", p}, {"isolated", q}, {"params", f32({3.0f, 1.5f, 0.7f, 2.0f})}});
    expectClose(got, fixtures::referenceOutput(want, "guided"), 0.02f, "guided");

    const ltx_video::GuiderParams nan{{}, NAN, NAN, 0.0f, NAN};
    // Were a NaN scale to reach the arithmetic, the result would be NaN throughout; exact equality
    // with the conditional estimate shows that those terms are skipped.
    EXPECT_TRUE(same(ltx_video::guiderCalculate(c, u, p, q, nan), c));
}

TEST(LtxErSde, CoefficientsAndOrdersAgreeWithTheReference) {
    fixtures::TempDir dir;
    // Read in twos as from and to. Besides ordinary steps they cover a start at 1, a start just
    // below 1, an end at 0 and a step of no length.
    const std::vector<float> pairs{1.0f, 0.5f, 0.9999f, 0.9f, 0.9f, 0.6f, 0.6f, 0.2f, 0.2f, 0.0f, 0.5f, 0.5f, 0.9999995f, 0.5f};
    const int n = static_cast<int>(pairs.size() / 2);
    std::vector<float> got;
    for (int i = 0; i < n; ++i) {
        const ltx_video::ErSdeCoeffs c = ltx_video::erSdeCoeffs(pairs[2 * i], pairs[2 * i + 1]);
        // Six values per pair in a fixed order, which become the columns of the {n, 6} array
        // compared below.
        got.insert(got.end(), {c.r_alpha, c.r, c.c_denoised, c.c_stage2, c.c_stage3, c.c_noise});
    }
    // Three steps at max stage 3: first order, then second, then third.
    const std::vector<float> ladder{0.9f, 0.6f, 0.3f, 0.1f};
    const mx::array x = mx::astype(seeded({1, 4, 8}, 20), mx::float32);
    std::vector<mx::array> estimates, noise, states;
    // One history is carried through the three steps in ladder order; it supplies the earlier
    // estimates that the second and third orders need.
    ltx_video::ErSdeHistory history;
    mx::array state = x;
    for (int i = 0; i < 3; ++i) {
        estimates.push_back(mx::astype(seeded({1, 4, 8}, 30 + i), mx::float32));
        // Draws the same noise the step makes for itself from seed 40 + i, so the reference can be
        // handed identical values. The two seeds must stay equal.
        noise.push_back(mx::astype(*ltx_video::mlxRandomNormal({1, 4, 8}, 40 + i), mx::float32));
        const ltx_video::ErSdeCoeffs c = ltx_video::erSdeCoeffs(ladder[i], ladder[i + 1]);
        state = ltx_video::erSdeStep(history, ladder[i], ladder[i + 1], state, estimates.back(), c, 40 + i, 3);
        states.push_back(state);
    }
    const mx::SafetensorsFile want = fixtures::runTorchReference(
        "video/ltx_reference.py", "er_sde", dir.path(), "-",
        {{"pairs", mx::array(pairs, {n, 2})}, {"ladder", f32(ladder)}, {"estimates", mx::stack(estimates)},
         {"noise", mx::stack(noise)}, {"x", x}, {"stage", f32({3.0f})}});
    expectClose(mx::array(got, {n, 6}), fixtures::referenceOutput(want, "coeffs"), 1e-5f, "coefficients");
    expectClose(mx::stack(states), fixtures::referenceOutput(want, "states"), 1e-4f, "states");

    // Stage 1 never reads its history: a NaN estimate there changes nothing.
    ltx_video::ErSdeHistory poisoned{0.5, 0.2, mx::full({1, 4, 8}, mx::array(NAN)), mx::full({1, 4, 8}, mx::array(NAN))};
    ltx_video::ErSdeHistory empty;
    // Both calls share state, estimate, coefficients and seed, so the history is the one thing
    // that differs between them.
    const ltx_video::ErSdeCoeffs c = ltx_video::erSdeCoeffs(0.6f, 0.3f);
    EXPECT_TRUE(same(ltx_video::erSdeStep(poisoned, 0.6f, 0.3f, x, estimates[0], c, 1, 1),
                     ltx_video::erSdeStep(empty, 0.6f, 0.3f, x, estimates[0], c, 1, 1)));
}

TEST(LtxSampler, HeldTokensAndHeldAudioStayBitForBit) {
    Sampler s;
    std::vector<float> mask(12, 1.0f);
    // With 6 tokens per latent frame, token 2 lies in the first frame and token 9 in the second,
    // so both frames mix held and free tokens.
    mask[2] = mask[9] = 0.0f;
    const mx::array clean = s.video;  // the held tokens start at their clean values
    ltx_video::SampleInputs in = s.inputs();
    // The inputs keep the addresses of these locals, which must stay alive through the runs below.
    in.video_mask = &mask;
    in.clean_video = &clean;
    // Three solvers: ER-SDE, plain Euler and Euler with added noise. The ones that add noise would
    // disturb held tokens if those were not put back after a step.
    for (const auto& [erSde, eta] : {std::pair{true, 0.0f}, std::pair{false, 0.0f}, std::pair{false, 0.5f}}) {
        ltx_video::LtxConfig c = s.config;
        c.use_er_sde = erSde;
        c.sampler_eta = eta;
        c.hold_audio = true;
        auto out = s.run(c, std::vector<float>{0.9f, 0.6f, 0.3f, 0.0f}, in);
        ASSERT_TRUE(out);
        for (int token : {2, 9})
            EXPECT_TRUE(same(mx::slice(out->first, {0, token, 0}, {1, token + 1, 128}),
                             mx::slice(clean, {0, token, 0}, {1, token + 1, 128})))
                << erSde << " " << eta << " token " << token;
        // A free token has to move; otherwise a sampler that returned its input would pass.
        EXPECT_FALSE(same(mx::slice(out->first, {0, 0, 0}, {1, 1, 128}), mx::slice(clean, {0, 0, 0}, {1, 1, 128})));
        EXPECT_TRUE(same(out->second, s.audio));
    }
}

TEST(LtxSampler, AFirstSigmaOfOneRunsBelowOneOnlyUnderErSde) {
    Sampler s;
    ltx_video::LtxConfig er = s.config;
    er.use_er_sde = true;
    auto one = s.run(er, std::vector<float>{1.0f, 0.0f}, s.inputs());
    auto below = s.run(er, std::vector<float>{0.9999f, 0.0f}, s.inputs());
    ASSERT_TRUE(one && below);
    // ER-SDE treats a first sigma of 1 as 0.9999, so both ladders give the same bits. Plain Euler,
    // below, uses the sigma it is given and the results differ.
    EXPECT_TRUE(same(one->first, below->first));
    auto eulerOne = s.run(s.config, std::vector<float>{1.0f, 0.0f}, s.inputs());
    auto eulerBelow = s.run(s.config, std::vector<float>{0.9999f, 0.0f}, s.inputs());
    ASSERT_TRUE(eulerOne && eulerBelow);
    EXPECT_FALSE(same(eulerOne->first, eulerBelow->first));
    // Stochastic Euler draws its noise from the seed: another seed, other bits.
    ltx_video::LtxConfig eta = s.config;
    eta.sampler_eta = 0.5f;
    // Two runs with one seed must agree, which also shows that no random state leaks from one run
    // into the next.
    auto a = s.run(eta, kTwoSteps, s.inputs());
    auto b = s.run(eta, kTwoSteps, s.inputs());
    eta.seed = 8;
    auto other = s.run(eta, kTwoSteps, s.inputs());
    ASSERT_TRUE(a && b && other);
    EXPECT_TRUE(same(a->first, b->first));
    EXPECT_FALSE(same(a->first, other->first));
}

const std::vector<float> kEightSteps{1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.2f, 0.0f};

TEST(LtxCheckpoints, EveryStepButTheLastIsWrittenAndResumeFinishesTheRun) {
    Sampler s;
    const std::string path = (s.dir / "run.safetensors").string();
    ltx_video::LtxConfig c = s.config;
    c.checkpoint_every = 1;
    c.checkpoint_path = path;
    // Checkpointing is switched on here, yet without hooks nothing may be written.
    auto none = s.run(c, kEightSteps, s.inputs());  // no hooks: no checkpoint
    ASSERT_TRUE(none);
    EXPECT_FALSE(std::filesystem::exists(path));

    Recorder hooks;
    hooks.checkpoint = path;
    auto full = s.run(c, kEightSteps, s.inputs(), &hooks);
    ASSERT_TRUE(full);
    // Eight polls, one after each step. The file is already in place when the poll comes, so the
    // first seven read their own step. The last step is not written, so the eighth poll finds 7
    // again.
    EXPECT_EQ(hooks.checkpointSteps, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "7"}));
    // No temporary file may remain beside the finished checkpoint.
    EXPECT_FALSE(std::filesystem::exists(s.dir / "run.part.safetensors"));

    ltx_video::LtxConfig resume = s.config;
    resume.resume_step = 7;
    resume.checkpoint_path = path;
    const std::uint64_t before = ltx_video::ditForwardCount();
    fixtures::OutputCapture capture(2);
    auto resumed = s.run(resume, kEightSteps, s.inputs());
    const std::string log = capture.finish();
    ASSERT_TRUE(resumed);
    // Seven of the eight steps come from the file, so one unguided step remains, from 0.2 to 0.
    EXPECT_EQ(ltx_video::ditForwardCount() - before, 1u);
    EXPECT_NE(log.find("[ltx][latent] resumed at step 7 of 8"), std::string::npos) << log;
    // Bit equality needs the checkpoint to keep both streams without loss and the resumed step to
    // use the same sigmas as the full run.
    EXPECT_TRUE(same(resumed->first, full->first) && same(resumed->second, full->second));
}

TEST(LtxCheckpoints, AnUnusableCheckpointRendersFromStepZero) {
    Sampler s;
    const std::string path = (s.dir / "other.safetensors").string();
    auto plain = s.run(s.config, kTwoSteps, s.inputs());
    ASSERT_TRUE(plain);
    struct Case {
        const char* name;
        mx::array video, audio;
    };
    // Each case spoils one stream and leaves the other valid: 10 video tokens where 12 are needed,
    // then 7 audio tokens where 5 are needed. This way each shape check has to fire by itself.
    const Case cases[] = {{"video tokens", mx::zeros({1, 10, 128}, mx::bfloat16), s.audio},
                          {"audio tokens", s.video, mx::zeros({1, 7, 128}, mx::bfloat16)}};
    for (const Case& c : cases) {
        // The stored step equals the requested one, so the shape is the reason for the refusal.
        ASSERT_TRUE(mx::save_safetensors(path, {{"video_tokens", c.video}, {"audio_tokens", c.audio}}, {{"step", "1"}}));
        ltx_video::LtxConfig resume = s.config;
        resume.resume_step = 1;
        resume.checkpoint_path = path;
        fixtures::OutputCapture capture(2);
        auto out = s.run(resume, kTwoSteps, s.inputs());
        const std::string log = capture.finish();
        ASSERT_TRUE(out);
        EXPECT_NE(log.find("[ltx][latent] step checkpoint is "), std::string::npos) << c.name << log;
        EXPECT_NE(log.find("step checkpoint unusable (error.LatentCheckpointShapeMismatch) — rendering from step 0"),
                  std::string::npos)
            << c.name << log;
        // The fallback must start from the caller's latents and not from what was read, so it ends
        // on the same bits as a plain run.
        EXPECT_TRUE(same(out->first, plain->first)) << c.name;
    }
    // A name too long for the temporary path is a warning; sampling goes on.
    ltx_video::LtxConfig longName = s.config;
    longName.checkpoint_every = 1;
    // Sized so that folder, separator and name come to 1008 characters whatever the length of the
    // temporary folder.
    longName.checkpoint_path = (s.dir / std::string(1008 - (s.dir.path().string().size() + 1), 'a')).string();
    // Confirms that this length really is refused before the run relies on it.
    ASSERT_EQ(ltx_video::checkpointTempPath(*longName.checkpoint_path).error().name, "NameTooLong");
    Recorder hooks;
    fixtures::OutputCapture capture(2);
    auto out = s.run(longName, kTwoSteps, s.inputs(), &hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(out);
    EXPECT_NE(log.find("[ltx][latent] step checkpoint failed at 1: error.NameTooLong"), std::string::npos) << log;
    // Both steps are reported although the write after step 1 failed.
    EXPECT_EQ(hooks.steps.size(), 2u);
}

TEST(LtxSampler, ACancelledPassEndsAfterItsStepAndHoldsNoMemory) {
    Sampler s;
    // A first full run makes the allocations that outlast a pass, so they are already part of the
    // baseline and do not look like a leak.
    ASSERT_TRUE(s.run(s.config, kTwoSteps, s.inputs()));  // warm the caches
    mx::clear_cache();
    const std::size_t before = mx::get_active_memory();
    Recorder hooks;
    // Stops an eight-step run after its second step, while intermediate arrays are still in use.
    hooks.cancelAfter = 2;
    auto out = s.run(s.config, kEightSteps, s.inputs(), &hooks);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().name, "Cancelled");
    EXPECT_EQ(hooks.steps.size(), 2u);
    mx::clear_cache();
    // Compared to the byte: the failed result carries an error and no tensors, so the pass must
    // have released what it allocated.
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(LtxRes2s, StepCoefficientsAnchoringAndNoise) {
    fixtures::TempDir dir;
    // Four from and to pairs. The second has equal ends, so its step length h is 0, where a
    // formula that divides by h would give NaN; its three coefficients are elements 3 to 5 of the
    // flat list.
    const std::vector<float> pairs{0.9f, 0.6f, 0.6f, 0.6f, 0.5f, 0.2f, 0.04f, 0.0011f};
    std::vector<float> got;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const ltx_video::Res2sCoeffs c = ltx_video::res2sCoeffs(pairs[i], pairs[i + 1]);
        got.insert(got.end(), {c.a, c.b1, c.b2});
    }
    EXPECT_EQ(got[3], 0.0f);  // h = 0
    EXPECT_EQ(got[4], 0.0f);
    EXPECT_EQ(got[5], 0.0f);
    const mx::array x = mx::astype(seeded({1, 4, 8}, 50), mx::float32), y = mx::astype(seeded({1, 4, 8}, 51), mx::float32);
    // The noise is drawn once and passed to both sides, so the comparison covers the step's
    // arithmetic and not the generator.
    const mx::array z = ltx_video::res2sNoise({1, 4, 8}, 52);
    const mx::SafetensorsFile want = fixtures::runTorchReference(
        "video/ltx_reference.py", "res2s", dir.path(), "-",
        {{"pairs", mx::array(pairs, {4, 2})}, {"x", x}, {"y", y}, {"z", z}, {"st", f32({0.7f, 0.4f})}});
    expectClose(mx::array(got, {4, 3}), fixtures::referenceOutput(want, "coeffs"), 1e-5f, "coefficients");
    expectClose(ltx_video::sdeStep(x, y, z, 0.7f, 0.4f), fixtures::referenceOutput(want, "sde"), 1e-4f, "sde step");

    // Within a step the audio seeds lie 250 above the video ones and the end seeds one above the
    // mid ones, so the four draws differ.
    const ltx_video::Res2sSeeds seeds = ltx_video::res2sSeeds(5, 3);
    EXPECT_EQ(seeds.video_mid, 30006u);
    EXPECT_EQ(seeds.audio_mid, 30256u);
    EXPECT_EQ(seeds.video_end, 30007u);
    EXPECT_EQ(seeds.audio_end, 30257u);
    // Anchoring depends on step length and sigma: log(0.6 / 0.9) is about −0.405 and qualifies at
    // sigma 0.9, −0.5 is too long a step, and −0.1 is short enough but sigma 0.03 is too low.
    EXPECT_TRUE(ltx_video::res2sAnchors(std::log(0.6 / 0.9), 0.9));
    EXPECT_FALSE(ltx_video::res2sAnchors(-0.5, 0.9));
    EXPECT_FALSE(ltx_video::res2sAnchors(-0.1, 0.03));
    // Zero mean and unit deviation over everything and along the tokens.
    const mx::array noise = ltx_video::res2sNoise({1, 64, 4}, 9);
    EXPECT_NEAR(mx::mean(noise).item<float>(), 0.0f, 1e-5f);
    EXPECT_NEAR(mx::var(noise).item<float>(), 1.0f, 1e-3f);
    // Axis 1 has 64 tokens. The mean of 64 plain normal draws typically misses zero by about 1 /
    // 8, so this bound holds only if the noise is normalised per channel.
    EXPECT_LE(maxAbs(mx::mean(noise, 1)), 1e-5f);
    EXPECT_LE(maxAbs(mx::subtract(mx::var(noise, 1), mx::array(1.0f))), 1e-3f);
}

TEST(LtxRes2s, ALadderEndingInZeroReturnsTheEstimateAtTheTerminalSigma) {
    // The open ladder stops at 0.0011 and returns the state there. The closed one ends in 0, and
    // its result should be the clean estimate made from that same state.
    Sampler s;
    auto open = ltx_video::ditSampleRes2s(s.weights, s.config, s.video, s.audio, std::vector<float>{0.5f, 0.0011f},
                                          s.inputs(), nullptr, {});
    auto closed = ltx_video::ditSampleRes2s(s.weights, s.config, s.video, s.audio, std::vector<float>{0.5f, 0.0f},
                                            s.inputs(), nullptr, {});
    ASSERT_TRUE(open && closed);
    // Rebuilds that estimate by hand from the open run's result, at the same sigma and with the
    // same inputs.
    auto estimate = ltx_video::ditX0Guided(s.weights, s.config, open->first, open->second, 0.0011f, s.inputs());
    ASSERT_TRUE(estimate);
    EXPECT_LE(maxAbs(mx::subtract(mx::astype(closed->first, mx::float32), mx::astype(estimate->first, mx::float32))), 0.05f);
    // Guards against a closed ladder that returns the noisy state and still passes the loose bound
    // above.
    EXPECT_FALSE(same(closed->first, open->first));
}

// A pack in a fresh folder with its Gemma folder beside it.
struct PackRun {
    PackRun() { fixtures::writeLtxPack(dir / "ltx", dir / "gemma"); }
    fixtures::TempDir dir;
    // Kept as a member so the pointer handed to the switches stays valid for the whole test; it
    // must be declared after dir, which its initialiser uses.
    std::string gemma = (dir / "gemma").string();
};

TEST(LtxSamplerEndToEnd, ThePacksEngineSamplesFromPromptContextsWithProgressAndPreviews) {
    PackRun pack;
    // The switches stay in force until the test ends, so they cover both the load and the text
    // encoding.
    const base::ScopedSwitches scoped(fixtures::switchesWith({{"LTX_GEMMA_DIR", pack.gemma.c_str()}}));
    auto engine = gen::LtxVideoEngine::load((pack.dir / "ltx").string());
    ASSERT_TRUE(engine) << engine.error().text();
    gen::LtxVideoEngine& e = **engine;
    const std::vector<std::uint32_t> ids = gen::ltxTokenizePadded(e.tokenizer, "a red fox");
    auto contexts = ltx_video::encodeTextLtx(e.connector, false, e.gemmaDir, ids);
    ASSERT_TRUE(contexts) << contexts.error().text();
    const std::vector<float> vpos = ltx_video::computeVideoPositions(2, 2, 3, 25.0f);
    const std::vector<float> apos = ltx_video::computeAudioPositions(5);
    const ltx_video::SampleInputs in{contexts->video, contexts->audio, vpos, apos};
    const std::vector<float> sigmas{1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    ltx_video::LtxConfig c = e.config;
    c.preview_every = 3;
    // The preview has to unfold a flat token list, so these three sizes must multiply to the 12
    // video tokens: 2 · 2 · 3.
    c.preview_latent_frames = 2;
    c.preview_latent_height = 2;
    c.preview_latent_width = 3;
    auto sample = [&](std::uint64_t seed, const ltx_video::LtxConfig& config, Recorder* hooks) {
        // The seed reaches the run through the starting noise: video takes the seed and audio the
        // next one, while the config's own seed stays the same.
        auto noiseV = ltx_video::mlxRandomNormal({1, 12, 128}, seed);
        auto noiseA = ltx_video::mlxRandomNormal({1, 5, 128}, seed + 1);
        EXPECT_TRUE(noiseV && noiseA);
        auto out = ltx_video::ditSampleCfg(e.transformer, config, *noiseV, *noiseA, sigmas, in, hooks, {});
        EXPECT_TRUE(out) << out.error().text();
        return std::move(*out);
    };
    Recorder hooks;
    const auto first = sample(42, c, &hooks);
    ASSERT_EQ(hooks.steps.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(hooks.steps[i].stage, "Generating");
        EXPECT_EQ(hooks.steps[i].step, i + 1);
        EXPECT_EQ(hooks.steps[i].total, 4u);
    }
    // With a preview every 3 steps, four steps give one at step 3 and one at step 4, since the
    // last step gets a preview even off the interval.
    ASSERT_EQ(hooks.previews.size(), 2u);
    EXPECT_EQ(hooks.previews[0].step, 3u);
    EXPECT_EQ(hooks.previews[1].step, 4u);
    EXPECT_EQ(hooks.previews[1].frames, 2u);
    // The two latent frames sit side by side in one row.
    EXPECT_EQ(hooks.previews[1].columns, 2u);
    EXPECT_EQ(hooks.previews[1].rows, 1u);
    EXPECT_EQ(hooks.previews[1].width, 48u);
    EXPECT_EQ(hooks.previews[1].height, 32u);
    // FF D8 is the marker that opens a JPEG stream.
    EXPECT_TRUE(hooks.lastJpeg.starts_with("\xFF\xD8"));

    // This run has no hooks, so equal bits also show that reporting and previews leave the
    // sampling untouched.
    const auto again = sample(42, c, nullptr);
    EXPECT_TRUE(same(first.first, again.first) && same(first.second, again.second));
    EXPECT_FALSE(same(first.first, sample(43, c, nullptr).first));
    ltx_video::LtxConfig streamed = c;
    // Reads the transformer from the pack's file during the run; the result must match the weights
    // held in memory bit for bit.
    streamed.stream_path = (pack.dir / "ltx/transformer-distilled.safetensors").string();
    const auto fromFile = sample(42, streamed, nullptr);
    EXPECT_TRUE(same(first.first, fromFile.first) && same(first.second, fromFile.second));
}

}  // namespace ltx_sampler_test
