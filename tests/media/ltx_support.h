#pragma once
// The LTX video tests' common ground: the tiny pack in a temporary root with
// its Gemma folder named by LTX_GEMMA_DIR (plus any further switches), and a
// scripted pipeline run that stands where the one- and two-stage runs go:
// frames that are a pure function of the seed and geometry, a silent
// audio latent of the clip's length when the pack has sound, progress per
// step, and the cancel probe polled.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "fixtures/ltx_pack.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "media/ltx_video_job.h"
#include "mx/ops.h"
#include "video/ltx_engine.h"

namespace ltxtest {

// Switches a test sets beside the Gemma folder.
struct LtxSwitches {
    bool staged = false;
    std::optional<std::string> embedCache;
    bool debugGeneratedAudio = false;
};

struct PackRoot {
    explicit PackRoot(const fixtures::LtxPackSpec& shape = {}, const LtxSwitches& more = {})
        : pack(root / "models" / "ltx"), gemma(root / "gemma") {
        fixtures::writeLtxPack(pack, gemma, shape);
        base::Switches s = fixtures::switchesWith("LTX_GEMMA_DIR", gemma.c_str());
        s.ltx_staged = more.staged;
        s.ltx_embed_cache = more.embedCache;
        s.ltx_debug_genaudio = more.debugGeneratedAudio;
        switches.emplace(std::move(s));
    }

    fixtures::TempDir root;
    std::filesystem::path pack, gemma;
    std::optional<base::ScopedSwitches> switches;
};

// What the scripted run saw of the calls it served.
struct RunLog {
    int calls = 0;
    bool hadEmbeds = false;
    std::uint64_t seed = 0;
};

// The frames of a request: byte i of the clip is (seed + i) mod 251.
inline ltx_video::VideoFrames scriptedFrames(const gen::LtxVideoEngine& engine, const gen::LtxRun& run) {
    const gen::LtxVideoRequest& r = run.request;
    ltx_video::VideoFrames out;
    out.frames = r.numFrames * (r.temporal ? 2 : 1);
    out.height = r.height;
    out.width = r.width;
    out.rgb.resize(std::size_t{out.frames} * out.height * out.width * 3);
    for (std::size_t i = 0; i < out.rgb.size(); ++i) out.rgb[i] = static_cast<std::uint8_t>((r.seed + i) % 251);
    if (engine.audio) {
        const int steps =
            static_cast<int>(ltx_video::latentGeometry(r.numFrames, r.height, r.width, r.frameRate).audio_tokens);
        out.audio = mx::zeros({1, steps, 128}, mx::bfloat16);
    }
    return out;
}

inline gen::LtxPipelineRun scriptedRun(RunLog& log) {
    return [&log](gen::LtxVideoEngine& engine, const gen::LtxRun& run,
                  gen::ProgressHooks& hooks) -> base::Result<ltx_video::VideoFrames> {
        ++log.calls;
        log.hadEmbeds = run.embeds != nullptr;
        log.seed = run.options.seed;
        for (std::uint32_t step = 1; step <= run.request.steps; ++step) {
            if (hooks.cancelled()) return base::fail("Cancelled");
            hooks.progress("Generating", step, run.request.steps);
        }
        return scriptedFrames(engine, run);
    };
}

}  // namespace ltxtest
