// The LTX runs' own overhead, on the tiny pack's reduced widths (transformer
// 2 layers, video 2 heads of 32, a 6-layer Gemma 64 wide): a one-stage
// render of 17 frames of 256 x 384 (3 x 8 x 12 latent cells), 4 steps under
// CFG 2 (8 transformer passes), timed whole and set against its parts timed
// alone in the same run on the same inputs: the two prompt encodes, the 8
// clean estimates and the decode. Target: render / parts <= 1.1.
// Then a two-stage render of the same final size (3 stage-1 steps at
// 128 x 192, 3 stage-2 steps), printed.
//
//   bench_ltx_pipeline [rounds]   (default 3, after one warm-up)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fastest.h"
#include "fixtures/ltx_pack.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_engine.h"
#include "video/ltx_generate.h"
#include "video/ltx_text.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_decoder.h"

namespace {

constexpr std::uint32_t kFrames = 17, kHeight = 256, kWidth = 384, kSteps = 4;
const char* const kPrompt = "a red fox running through deep snow at dusk";
const char* const kNegative = "blurry, low quality";

void must(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

ltx_video::OneStageRequest oneStage(const gen::LtxVideoEngine& e) {
    ltx_video::OneStageRequest r;
    r.config = e.config;
    r.config.seed = 42;
    r.prompt = kPrompt;
    r.negative_prompt = kNegative;
    r.frames = kFrames;
    r.height = kHeight;
    r.width = kWidth;
    r.steps = kSteps;
    r.video_guider.cfg_scale = 2.0f;
    return r;
}

// The render's parts on its inputs: both prompt encodes, a conditional and an
// unconditional estimate a step down the render's schedule, the decode.
struct Parts {
    explicit Parts(const gen::LtxVideoEngine& engine) : e(engine) {
        const ltx_video::LatentGeometry g = ltx_video::latentGeometry(kFrames, kHeight, kWidth, 24.0f);
        sigmas = ltx_video::oneStageSigmas(false, kSteps, g.video_tokens);
        vpos = ltx_video::computeVideoPositions(g.frames, g.height, g.width, 24.0f);
        apos = ltx_video::computeAudioPositions(g.audio_tokens);
        auto v = ltx_video::mlxRandomNormal({1, static_cast<int>(g.video_tokens), 128}, 42);
        auto a = ltx_video::mlxRandomNormal({1, static_cast<int>(g.audio_tokens), 128}, 43);
        must(v && a, "noise");
        video = *v;
        audio = *a;
        auto l = ltx_video::unpatchifyVideo(video, g.frames, g.height, g.width);
        must(l.has_value(), "unpatchify");
        latent = *l;
    }
    ltx_video::TextContexts encode(const char* text) const {
        auto c = ltx_video::encodeTextLtx(e.connector, false, e.gemmaDir, gen::ltxTokenizePadded(e.tokenizer, text));
        must(c.has_value(), "prompt encode");
        mx::eval({c->video, c->audio});
        return std::move(*c);
    }
    // Seconds of each part, run once.
    void run(double& text, double& dit, double& decode) const {
        auto start = benchsupport::BenchClock::now();
        const ltx_video::TextContexts positive = encode(kPrompt), negative = encode(kNegative);
        text = benchsupport::secondsSince(start);
        start = benchsupport::BenchClock::now();
        for (std::uint32_t i = 0; i < kSteps; ++i)
            for (const ltx_video::TextContexts* c : {&positive, &negative}) {
                const ltx_video::DitInputs in{.video_tokens = video, .audio_tokens = audio, .video_context = c->video,
                                                  .audio_context = c->audio, .sigma = sigmas[i],
                                                  .video_positions = vpos, .audio_positions = apos};
                auto x0 = ltx_video::ditX0(e.transformer, e.config, in);
                must(x0.has_value(), "transformer pass");
                mx::eval({x0->first, x0->second});
            }
        dit = benchsupport::secondsSince(start);
        start = benchsupport::BenchClock::now();
        auto frames = ltx_video::vaeDecode(e.vaeDecoder, latent);
        must(frames.has_value(), "decode");
        must(ltx_video::framesToU8(*frames).has_value(), "bytes");
        decode = benchsupport::secondsSince(start);
    }
    const gen::LtxVideoEngine& e;
    std::vector<float> sigmas, vpos, apos;
    mx::array video = mx::array(0.0f), audio = mx::array(0.0f), latent = mx::array(0.0f);
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    fixtures::TempDir dir;
    fixtures::writeLtxPack(dir.path() / "ltx", dir.path() / "gemma");
    const std::string gemma = (dir.path() / "gemma").string();
    const base::ScopedSwitches scoped(fixtures::switchesWith({{"LTX_GEMMA_DIR", gemma.c_str()}}));
    auto loaded = gen::LtxVideoEngine::load((dir.path() / "ltx").string());
    must(loaded.has_value(), "pack load");
    gen::LtxVideoEngine& e = **loaded;
    must(e.ensureUpsampler().has_value(), "spatial upsampler");

    std::printf("LTX one-stage render, tiny pack, %u frames of %ux%u, %u steps, CFG 2\n", kFrames, kHeight, kWidth, kSteps);
    // Each round times the render, then its parts: the fastest round of each
    // is kept, so that a busy machine weighs on both alike.
    const Parts parts(e);
    const auto render = [&] {
        auto clip = ltx_video::generateVideoFrames(gen::ltxModels(e), oneStage(e), nullptr);
        must(clip.has_value(), "one-stage render");
    };
    double text = 0, dit = 0, decode = 0;
    render();
    parts.run(text, dit, decode);
    double bestRender = 1e30, bestParts = 1e30, bestText = 0, bestDit = 0, bestDecode = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = benchsupport::BenchClock::now();
        render();
        bestRender = std::min(bestRender, benchsupport::secondsSince(start));
        parts.run(text, dit, decode);
        if (text + dit + decode < bestParts) {
            bestParts = text + dit + decode;
            bestText = text;
            bestDit = dit;
            bestDecode = decode;
        }
    }
    std::printf("parts alone: prompt encodes %.3f s, 8 transformer passes %.3f s, decode %.3f s\n", bestText, bestDit,
                bestDecode);
    std::printf("one-stage render %.3f s, its parts %.3f s: render / parts %.2f (target <= 1.1)\n", bestRender,
                bestParts, bestRender / bestParts);

    const double twoStage = benchsupport::fastest(
        rounds,
        [&] {
            must(e.ensureTransformer(false).has_value(), "dev transformer");
            ltx_video::TwoStageRequest r;
            r.config = e.config;
            r.config.seed = 42;
            r.prompt_ids = gen::ltxTokenizePadded(e.tokenizer, kPrompt);
            r.negative_ids = gen::ltxTokenizePadded(e.tokenizer, kNegative);
            r.frames = kFrames;
            r.height = kHeight;
            r.width = kWidth;
            r.video_guider.cfg_scale = 2.0f;
            r.plan = {&*e.spatialUpsampler, [&e] { return gen::Stage2Swap{&e}.swap(); }, 3, 3, false};
            auto clip = ltx_video::generateVideoFramesTwoStage(gen::ltxModels(e), std::move(r), nullptr);
            must(clip.has_value(), "two-stage render");
        },
        benchsupport::WarmUp::once);
    std::printf("two-stage render of the same size (with its swaps) %.3f s: %.2f of the one-stage render\n", twoStage,
                twoStage / bestRender);
    return 0;
}
