// The second stage of a MiniMax-H3 window: the seeded noise, the schedule,
// the switches read once, the LoRA stacks, the transformer with its adapters
// bound and its modulation precomputed, the refined prompt rows, the rotary
// tables and the speed recipe.
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/logger.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_attention.h"
#include "video/minimax_h3_window_parts.h"

namespace minimax_h3 {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b/" has lost its slash by now and gives "b"; a name without a slash is returned whole.
    // The view points into the caller's string.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends at stack.count without testing the bound, which loadStacks checks ahead of the user's
// list. A file that fails to load leaves the stack as it was.
base::Result<void> push(lora::Stack& stack, const std::string& path, float scale) {
    auto adapter = lora::loadFile(path, lora::KeyFamily::minimax_h3);
    if (!adapter) return std::unexpected(adapter.error());
    stack.adapters[stack.count] = std::move(*adapter);
    stack.paths[stack.count] = path;
    stack.scales[stack.count] = scale;
    ++stack.count;
    return {};
}

// The turbo adapter first, then the user's; the refiner's alone.
base::Result<void> loadStacks(const gen::H3PackPaths& paths, const GenOptions& options, Setup& s) {
    if (options.turbo) {
        if (paths.turboLora.empty()) return base::fail("TurboLoraMissing", "the pack has no turbo_lora.safetensors");
        // Must stay the first push: bindTrunk recognises the turbo adapter by index 0.
        if (auto r = push(s.trunk, paths.turboLora, 1.0f); !r) return r;
    }
    if (options.refinerSteps > 0) {
        if (paths.refinerLora.empty())
            return base::fail("RefinerLoraMissing", "the pack has no refiner_lora.safetensors");
        if (auto r = push(s.refiner, paths.refinerLora, 1.0f); !r) return r;
    }
    // The turbo adapter takes one of the slots, so with it on the user may bring one fewer.
    if (options.loraPaths.size() + s.trunk.count > lora::kMaxAdapters)
        return base::fail("TooManyLoras",
                          fmt::format("{} adapters; at most {}", options.loraPaths.size() + s.trunk.count,
                                      lora::kMaxAdapters));
    for (std::size_t i = 0; i < options.loraPaths.size(); ++i) {
        // A scale list shorter than the path list is accepted; the remaining adapters run at 1.0.
        const float scale = i < options.loraScales.size() ? options.loraScales[i] : 1.0f;
        if (auto r = push(s.trunk, options.loraPaths[i], scale); !r) return r;
    }
    return {};
}

// Attaches the whole stack at once, then judges each adapter by how many modules it matched. The
// log line comes before the checks, so a refused adapter's count still shows.
base::Result<void> bindTrunk(const GenOptions& options, Setup& s) {
    if (s.trunk.count == 0) return {};
    auto counts = s.model.attachLoras(s.trunk);
    if (!counts) return std::unexpected(counts.error());
    const auto keys = static_cast<std::size_t>(s.model.config.loraKeyCount());
    for (std::size_t i = 0; i < s.trunk.count; ++i) {
        const bool turbo = options.turbo && i == 0;
        base::logging::info("[minimax-h3] lora {}/{}: {}/{} modules, scale {:.2f}{} \u2014 {}", i + 1, s.trunk.count,
                            (*counts)[i], keys, s.trunk.scales[i], turbo ? " (turbo)" : "",
                            baseName(s.trunk.paths[i]));
        // The turbo adapter has to cover every module, while a user's adapter passes with a single
        // match and is refused at zero.
        if (turbo && (*counts)[i] < keys)
            return base::fail("TurboLoraIncomplete", fmt::format("{} of {} modules", (*counts)[i], keys));
        if ((*counts)[i] == 0) return base::fail("LoraNoMatch", std::string(baseName(s.trunk.paths[i])));
    }
    return {};
}

std::optional<double> parsedDouble(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must use up the whole text: "0.05" parses, "0.05x" counts as not set, and the
    // caller keeps its default.
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parsedCount(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 10);
    // A sign, trailing characters or a value past 32 bits, such as "-1" or "4294967296", also
    // counts as not set.
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

SpeedRecipe speedRecipe(std::optional<bool> fast, bool turbo, const base::Switches& switches) {
    // An absent fast means on, and turbo turns both savings off even when fast is true.
    const bool on = !turbo && fast.value_or(true);
    SpeedRecipe recipe{.threshold = on ? 0.05 : 0.0, .interval = on ? 2u : 0u};
    // The switches are applied last and win over both options: a threshold of 0.1 enables the step
    // cache in a turbo run too, and an interval of 0 disables the broadcast in a fast one.
    if (auto threshold = parsedDouble(switches.minimax_h3_step_cache)) recipe.threshold = *threshold;
    if (auto interval = parsedCount(switches.minimax_h3_attn_bcast)) recipe.interval = *interval;
    return recipe;
}

base::Result<Setup> setUp(const gen::H3PackPaths& paths, const GenOptions& options, const Prepared& prepared) {
    const base::Switches& switches = base::switches();
    Setup s;
    // One row per grid cell and latent frame; the width of 96 below is the 24 × 2 × 2 that
    // unpatchifyVideo takes apart. Audio has two rows per frame, one for each channel.
    const std::uint32_t videoRows = prepared.frames.latentFrames * prepared.gridH * prepared.gridW;
    const std::uint32_t audioRows = 2 * prepared.frames.audioFrames;
    auto noise = mx::capture([&] {
        return Latents{randomNormal({static_cast<int>(videoRows), 96}, options.seed),
                       randomNormal({static_cast<int>(audioRows), 32}, options.seed + 1)};
    });
    if (!noise) return std::unexpected(noise.error());
    s.noise = std::move(*noise);
    LoopInput& loop = s.loop;
    // A pointer into prepared, which must therefore outlive the Setup and the sampling run.
    loop.layout = &prepared.layout;
    loop.schedule = noiseSchedule(options.steps, options.refinerSteps, options.videoShift);
    loop.steps = options.steps;
    loop.refinerSteps = options.refinerSteps;
    loop.videoShift = options.videoShift;
    loop.audioShift = options.audioShift;
    loop.turbo = options.turbo;
    loop.ablation = ablationOf(switches.minimax_h3_ablate);
    loop.visualCond = prepared.visualCond;
    loop.audioCond = prepared.audioCond;

    // Comes before the transformer is read, so a missing or unreadable adapter ends the set-up
    // early.
    if (auto stacks = loadStacks(paths, options, s); !stacks) return std::unexpected(stacks.error());
    {
        // The map is local to this block and is gone before the weights are evaluated further
        // down.
        auto map = weight_map::loadFile(paths.transformer);
        if (!map) return std::unexpected(map.error());
        auto model = loadDit(*map, ditConfig(*map), mx::bfloat16);
        if (!model) return std::unexpected(model.error());
        s.model = std::move(*model);
    }
    // Adapters go on before the modulation is precomputed and the weights are evaluated, so both
    // steps work on the adapted model.
    if (auto bound = bindTrunk(options, s); !bound) return std::unexpected(bound.error());
    const std::size_t total = options.steps + options.refinerSteps;
    // On unless the switch is exactly "0"; an unset switch compares unequal and leaves it on.
    if (switches.minimax_h3_adaln_precompute != "0") {
        // Covers the main and the refiner steps alike. The same list goes to the loop, where
        // evaluate rebases each step's plan onto it, so both must come from one schedule and one
        // pair of shifts.
        const auto times = collectScheduleTs(prepared.layout, loop.schedule, total, options.videoShift,
                                             options.audioShift);
        if (auto done = s.model.precomputeAdaln(times); !done) return std::unexpected(done.error());
        base::logging::info("[minimax-h3] adaln precomputed for {} timesteps; 13B modulation weights released",
                            times.size());
        loop.precomputedTimes = times;
    }
    // MLX arrays are lazy; evaluating them here brings load failures out as an error now and makes
    // the load time and memory figure below meaningful.
    if (auto done = mx::capture([&] { mx::eval(s.model.weightsToEvaluate()); }); !done)
        return std::unexpected(done.error());
    const Clock::time_point loaded = Clock::now();
    base::logging::info("[minimax-h3] dit resident: {:.2f} GB mlx-active",
                        static_cast<double>(mx::get_active_memory()) / kGiB);

    // Done once per window: the refined rows and the rotary tables are kept in the Setup and
    // passed to every forward call.
    auto text = s.model.refineText(prepared.prompt);
    if (!text) return std::unexpected(text.error());
    s.text = std::move(*text);
    auto rope = ropeTables(prepared.layout.positions, s.model.ropeInvFreq, s.model.dtype);
    if (!rope) return std::unexpected(rope.error());
    s.rope = std::move(*rope);
    s.refined = Clock::now();
    base::logging::info("[minimax-h3] dit loaded in {} ms, text refined in {} ms",
                        millisBetween(prepared.textEnd, loaded), millisBetween(loaded, s.refined));

    // Set after the text was refined, so that pass ran under the mode the model was loaded with.
    s.model.sparseMode = sparseModeOf(switches.minimax_h3_sparse_attn);
    loop.recipe = speedRecipe(options.fast, options.turbo, switches);
    base::logging::info("[minimax-h3] speed recipe: step-cache {:.3f}, attn-broadcast k={} (fast={}, turbo={})",
                        loop.recipe.threshold, loop.recipe.interval,
                        options.fast ? (*options.fast ? "true" : "false") : "null", options.turbo);
    // Zero blocks means sample creates no broadcast store. At interval 0 or 1 every step
    // recomputes attention, so nothing would be read from one.
    loop.blocks = loop.recipe.interval > 1 ? s.model.blocks.size() : 0;
    return s;
}

Transformer transformerOf(Setup& setup) {
    // The callbacks hold this address, so the Setup must outlive the Transformer and must not be
    // moved while it is in use.
    Setup* s = &setup;
    return {
        .forward = [s](const StepInput& step, const mx::array& video, const mx::array& audio, AttnBroadcast* cache,
                       bool refresh, const Sigmas& sigmas) {
            return s->model.forward(*s->loop.layout, step, s->text, video, audio, s->rope, cache, refresh, sigmas);
        },
        .rebindRefiner = [s]() { return s->model.rebindTrunkLoras(s->refiner); },
        .setArm = [s](std::uint8_t arm) { s->model.arm = arm; },
    };
}

}  // namespace minimax_h3
