#include "api/vision_inputs.h"

#include <algorithm>
#include <array>

#include "api/chat_engine.h"
#include "base/logger.h"

namespace api {
namespace {

const chat::Message* lastUserMessage(const std::vector<chat::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == "user") return &*it;
    return nullptr;
}

// Where the block goes: right after the last user-turn marker, else five tokens before the end.
std::size_t insertionPoint(std::span<const std::uint32_t> prompt, const model::ModelConfig& config) {
    const std::size_t n = prompt.size(), k = config.user_turn_count;
    if (k >= 1 && k <= n) {
        const std::span<const std::uint32_t> marker(config.user_turn_ids.data(), k);
        for (std::size_t i = n - k + 1; i-- > 0;)
            if (std::equal(marker.begin(), marker.end(), prompt.begin() + static_cast<std::ptrdiff_t>(i)))
                return i + k;
    }
    return n > 4 ? n - 5 : 0;
}

struct Grid {
    std::uint32_t t = 1, h = 0, w = 0;
};

// The rotary ids of a prompt with image runs, in three rows of n.
class RopeIndex {
public:
    explicit RopeIndex(std::size_t n) : n_(n), ids_(3 * n, 0) {}

    // Tokens [from, from + count) numbered as text after the last position.
    void text(std::size_t from, std::size_t count) {
        for (std::size_t i = 0; i < count && from + i < n_; ++i) set(from + i, last_ + 1 + std::int64_t(i), {0, 0, 0});
        last_ += std::int64_t(count);
    }
    // One image's tokens from `from` on, laid over its merged grid (width fastest); the count it covers.
    std::size_t image(std::size_t from, const Grid& g, std::uint32_t merge) {
        const std::uint32_t gh = merge == 0 ? 0 : g.h / merge, gw = merge == 0 ? 0 : g.w / merge;
        const std::int64_t base = last_ + 1;
        if (g.t > 0 && merge <= g.h && merge <= g.w) {
            std::size_t at = from;
            for (std::uint32_t ti = 0; ti < g.t; ++ti)
                for (std::uint32_t hi = 0; hi < gh; ++hi)
                    for (std::uint32_t wi = 0; wi < gw; ++wi, ++at)
                        if (at < n_) set(at, base, {ti, hi, wi});
        }
        last_ += std::max<std::int64_t>({g.t, gh, gw});
        return std::size_t{g.t} * gh * gw;
    }

    transformer::MropePositions result() && {
        transformer::MropePositions out;
        out.n = static_cast<int>(n_);
        out.text_offset = static_cast<std::int32_t>(last_ + 1 - std::int64_t(n_));
        out.ids = std::move(ids_);
        return out;
    }

private:
    void set(std::size_t at, std::int64_t base, std::array<std::uint32_t, 3> step) {
        for (std::size_t axis = 0; axis < 3; ++axis) ids_[axis * n_ + at] = static_cast<std::int32_t>(base + step[axis]);
    }

    std::size_t n_;
    std::vector<std::int32_t> ids_;
    std::int64_t last_ = -1;
};

base::Result<transformer::MropePositions> ropeIndex(std::span<const std::uint32_t> prompt, const std::vector<Grid>& grids,
                                                    const model::ModelConfig& c) {
    const std::size_t n = prompt.size();
    std::size_t runs = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (prompt[i] != c.vision_start_token_id) continue;
        if (prompt[i + 1] == c.image_token_id) ++runs;
        else if (c.video_token_id != 0 && prompt[i + 1] == c.video_token_id) return base::fail("VideoUnsupported");
    }
    RopeIndex index(n);
    std::size_t s = 0, next_grid = 0;
    for (std::size_t run = 0; run < runs; ++run) {
        const auto found = std::find(prompt.begin() + static_cast<std::ptrdiff_t>(std::min(s, n)), prompt.end(), c.image_token_id);
        if (found == prompt.end()) return base::fail("MalformedVisionSequence");
        if (next_grid >= grids.size()) return base::fail("MissingImageGrid");
        const std::size_t e = static_cast<std::size_t>(found - prompt.begin());
        index.text(s, e - s);
        s = e;
        // All images of a request share one block: each takes its own grid in turn.
        do {
            s += index.image(s, grids[next_grid++], c.tower_spatial_merge_size);
        } while (next_grid < grids.size() && s < n && prompt[s] == c.image_token_id);
    }
    if (s < n) index.text(s, n - s);
    return std::move(index).result();
}

}  // namespace

base::Result<std::optional<vision::MediaFeatures>> processVisionImages(ChatEngine& engine,
                                                                        const std::vector<chat::Message>& messages) {
    const chat::Message* user = lastUserMessage(messages);
    if (user == nullptr || (user->images.empty() && user->audio.empty())) return std::nullopt;
    base::logging::info("Multimodal: processing {} image(s), {} audio clip(s)", user->images.size(), user->audio.size());
    auto media = engine.encodeMedia(user->images, user->audio);
    if (!media) {
        base::logging::err("Vision encode (via scheduler) failed: {}", media.error().name);
        return base::fail("VisionEncodeFailed", media.error().name);
    }
    if (!media->features.valid()) return base::fail("VisionEncodeFailed", "no features");
    const mx::array& f = media->features;
    if (f.ndim() > 2)
        base::logging::info("  Multimodal: \u2192 [{},{},{}] tokens ({} vision + {} audio)", f.shape(0), f.shape(1),
                            f.shape(2), media->image_tokens, media->audio_tokens);
    return std::optional<vision::MediaFeatures>(std::move(*media));
}

std::vector<std::uint32_t> insertMultimodalTokens(std::span<const std::uint32_t> prompt, std::uint32_t imageTokenId,
                                                  std::uint64_t imageCount, std::uint32_t audioTokenId,
                                                  std::uint64_t audioCount, const model::ModelConfig& config) {
    const bool images = imageTokenId != 0 && imageCount != 0, audio = audioTokenId != 0 && audioCount != 0;
    if (!images && !audio) return {prompt.begin(), prompt.end()};
    std::vector<std::uint32_t> block;
    auto marker = [&](std::uint32_t id) {
        if (id != 0) block.push_back(id);
    };
    if (images) {
        const vision::ImageMarkers markers = vision::imageMarkers(config);
        marker(markers.begin);
        block.insert(block.end(), imageCount, imageTokenId);
        marker(markers.end);
    }
    if (audio) {
        marker(config.boa_token_id);
        block.insert(block.end(), audioCount, audioTokenId);
        marker(config.eoa_token_id);
    }
    const std::size_t point = insertionPoint(prompt, config);
    std::vector<std::uint32_t> out(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(point));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), prompt.begin() + static_cast<std::ptrdiff_t>(point), prompt.end());
    base::logging::info("  Inserted {} image + {} audio soft tokens at position {} (prompt: {} -> {} tokens)",
                        images ? imageCount : 0, audio ? audioCount : 0, point, prompt.size(), out.size());
    return out;
}

std::optional<transformer::MropePositions> computeQwenMrope(std::span<const std::uint32_t> prompt,
                                                            const std::vector<chat::Message>& messages,
                                                            const model::ModelConfig& config) {
    if (!config.qwen_vision) return std::nullopt;
    const chat::Message* user = lastUserMessage(messages);
    if (user == nullptr) return std::nullopt;
    std::vector<Grid> grids;
    for (const chat::ImageData& image : user->images)
        if (image.grid_h != 0) grids.push_back({1, image.grid_h, image.grid_w});
    if (grids.empty()) return std::nullopt;
    auto index = ropeIndex(prompt, grids, config);
    if (!index) {
        base::logging::warn("M-RoPE get_rope_index failed ({}); falling back to scalar RoPE", index.error().name);
        return std::nullopt;
    }
    base::logging::info("  M-RoPE: {} images, position ids over {} tokens, decode delta {}", grids.size(), index->n,
                        index->text_offset);
    return std::move(*index);
}

MultimodalInputs prepareMultimodal(ChatEngine& engine, const std::vector<chat::Message>& messages,
                                   std::vector<std::uint32_t>& prompt) {
    MultimodalInputs inputs;
    const model::ModelConfig* config = engine.visionConfig();
    if (config == nullptr) return inputs;
    auto media = processVisionImages(engine, messages);
    if (!media) {
        base::logging::warn("Vision encoding failed: {}", media.error().name);
    } else if (*media) {
        const std::size_t before = prompt.size();
        prompt = insertMultimodalTokens(prompt, config->image_token_id, (*media)->image_tokens, config->audio_token_id,
                                        (*media)->audio_tokens, *config);
        // Features no placeholder takes (a model without the token ids) stay behind.
        if (prompt.size() != before) inputs.features = (*media)->features;
    }
    if (auto positions = computeQwenMrope(prompt, messages, *config))
        inputs.mrope = std::make_shared<const transformer::MropePositions>(std::move(*positions));
    return inputs;
}

}  // namespace api
