#pragma once
// The stages of one MiniMax-H3 window, each in its own file: preparation
// (conditioning rows, text rows, layout), transformer setup (noise, LoRA
// stacks, the model, refined text, rotary tables, switches) and decoding.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/lora.h"
#include "video/minimax_h3_window.h"

namespace minimax_h3 {

using Clock = std::chrono::steady_clock;

// The pack's config.json text (empty when it has none).
std::string packConfig(const std::string& folder);

// Whole milliseconds between two clock readings.
std::int64_t millisBetween(Clock::time_point from, Clock::time_point to);

// What the preparation leaves for the rest of the window.
struct Prepared {
    FrameGeometry frames;
    std::uint32_t gridH = 0, gridW = 0;
    std::vector<std::uint8_t> textFlags;  // the layout borrows them
    mx::array prompt;                     // the text encoder's rows
    std::optional<mx::array> visualCond, audioCond;
    PackedLayout layout;
    Clock::time_point textEnd;
};

// Tokens, conditioning rows and text rows of the window, each model loaded
// and released in turn, then the layout.
base::Result<Prepared> prepare(const gen::H3PackPaths& paths, const GenOptions& options,
                               const FrameGeometry& frames, gen::ProgressHooks& hooks);

// The loaded transformer and everything the loop reads.
struct Setup {
    Model model;
    lora::Stack trunk, refiner;
    mx::array text;  // refined prompt rows
    RopeTables rope;
    LoopInput loop;
    Latents noise;
    Clock::time_point refined;
};

base::Result<Setup> setUp(const gen::H3PackPaths& paths, const GenOptions& options, const Prepared& prepared);

// The transformer seam over a loaded model.
Transformer transformerOf(Setup& setup);

}  // namespace minimax_h3
