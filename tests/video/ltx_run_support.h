#pragma once
// The tiny LTX pack loaded by the shipped engine loader once per test
// program, requests of a few latent cells on it, pixel clips built in the
// test, a progress recorder, and the captured log of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ltx_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_engine.h"
#include "video/ltx_generate.h"

namespace ltxrun {

// The pack folder, its Gemma folder and the engine loaded from them.
struct PackEngine {
    PackEngine() {
        fixtures::writeLtxPack(dir.path() / "ltx", dir.path() / "gemma");
        const std::string gemma = (dir.path() / "gemma").string();
        const base::ScopedSwitches scoped(fixtures::switchesWith({{"LTX_GEMMA_DIR", gemma.c_str()}}));
        auto loaded = gen::LtxVideoEngine::load((dir.path() / "ltx").string());
        EXPECT_TRUE(loaded) << loaded.error().text();
        if (loaded) engine = std::move(*loaded);
    }
    std::filesystem::path pack() const { return dir.path() / "ltx"; }
    // The models with both upsamplers loaded.
    ltx_video::LtxModels models() {
        EXPECT_TRUE(engine->ensureUpsampler() && engine->ensureTemporalUpsampler());
        return gen::ltxModels(*engine);
    }
    fixtures::TempDir dir;
    std::unique_ptr<gen::LtxVideoEngine> engine;
};

inline PackEngine& pack() {
    static PackEngine shared;
    return shared;
}

// 17 frames of 64 × 96 at 24 fps down a 4-step ladder, unguided.
inline ltx_video::OneStageRequest request(std::uint32_t frames = 17) {
    ltx_video::OneStageRequest r;
    r.config = pack().engine->config;
    r.config.seed = 42;
    r.prompt = "a red fox in the snow";
    r.negative_prompt = "blurry";
    r.frames = frames;
    r.height = 64;
    r.width = 96;
    r.steps = 4;
    r.sigmas = std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    return r;
}

// A clip [1, 3, frames, h, w] in [−1, 1]: a bright square on a dark ground,
// its left edge at shift(frame) pixels.
template <class Shift>
mx::array clip(int frames, int height, int width, Shift shift) {
    std::vector<float> v(static_cast<std::size_t>(3) * frames * height * width);
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < frames; ++f)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const int left = shift(f);
                    const bool inside = x >= left && x < left + width / 3 && y >= height / 4 && y < 3 * height / 4;
                    v[((static_cast<std::size_t>(c) * frames + f) * height + y) * width + x] =
                        inside ? 0.8f - 0.2f * c : -0.6f + 0.1f * c;
                }
    return mx::array(v.data(), {1, 3, frames, height, width}, mx::float32);
}
inline mx::array still(int frames, int height = 64, int width = 96) {
    return clip(frames, height, width, [](int) { return 8; });
}

// Seeded audio tokens [1, n, 128] and a latent [1, 128, f, h, w].
inline mx::array seededAudio(int tokens) {
    return mx::array(fixtures::seededFloats(500 + tokens, static_cast<std::size_t>(tokens) * 128).data(), {1, tokens, 128},
                     mx::float32);
}
inline mx::array seededLatent(int frames, int height, int width) {
    const std::size_t n = static_cast<std::size_t>(128) * frames * height * width;
    return mx::array(fixtures::seededFloats(700, n).data(), {1, 128, frames, height, width}, mx::float32);
}

struct Recorder final : gen::ProgressHooks {
    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override {
        labels.push_back(std::string(stage) + " " + std::to_string(step) + "/" + std::to_string(total));
    }
    void preview(const Preview&) override {}
    bool cancelled() override { return cancelAfter != 0 && ++polls >= cancelAfter; }
    std::vector<std::string> labels;
    std::size_t cancelAfter = 0, polls = 0;
};

// A run with its captured log and the transformer passes it made.
struct Run {
    base::Result<ltx_video::VideoFrames> frames;
    std::string log;
    std::uint64_t passes = 0;
};

inline Run generate(ltx_video::OneStageRequest r, gen::ProgressHooks* hooks = nullptr,
                    const ltx_video::LtxModels* models = nullptr) {
    const ltx_video::LtxModels m = models ? *models : pack().models();
    fixtures::OutputCapture capture(2);
    const std::uint64_t before = ltx_video::ditForwardCount();
    auto frames = ltx_video::generateVideoFrames(m, std::move(r), hooks);
    const std::uint64_t passes = ltx_video::ditForwardCount() - before;
    return {std::move(frames), capture.finish(), passes};
}

inline std::string errorName(const Run& run) { return run.frames ? "" : run.frames.error().name; }

}  // namespace ltxrun
