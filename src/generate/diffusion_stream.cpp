/*
 * Adapts the canvas runner to the scheduler's token stream, handing out a block per step instead
 * of a single token. startDiffusionStream maps the request to runner settings, builds the stream
 * around the cache it is given and encodes the prompt. Each nextBlock call then takes one canvas
 * and cuts it at a stop id or the token limit. The stream owns the cache, the position and the
 * context that the runner points into, so it has to stay at one address.
 */
#include "generate/diffusion_stream.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "generate/diffusion.h"
#include "scheduler/scheduler.h"

namespace generate {
namespace {

class DiffusionStream : public scheduler::TokenStream {
public:
    DiffusionStream(kv::KVCache cache, std::span<const std::uint32_t> stops, std::uint32_t maxTokens)
        : cache_(std::move(cache)), stops_(stops.begin(), stops.end()), maxTokens_(maxTokens) {
        // Read from the member, because the parameter has been moved from by now. A cache that
        // already holds tokens makes the stream continue behind them.
        position_ = cache_.offset;
        ctx_.cache = &cache_;
        ctx_.hybrid_states = &states_;
        ctx_.position = &position_;
    }
    // ctx_ points at this object's members and the runner points at ctx_, so a copy would refer to
    // the old object. Deleting the copies also rules out implicit moves.
    DiffusionStream(const DiffusionStream&) = delete;
    DiffusionStream& operator=(const DiffusionStream&) = delete;

    base::Result<void> start(transformer::Transformer& model, std::span<const std::uint32_t> prompt,
                             const diffusion::Settings& settings) {
        auto runner = diffusion::Runner::init(model, ctx_, settings);
        if (!runner) return std::unexpected(runner.error());
        runner_.emplace(std::move(*runner));
        prefilled_ = static_cast<std::uint32_t>(prompt.size());
        return runner_->encodeTokens(prompt);
    }

    bool stepsInBlocks() const override { return true; }
    base::Result<std::optional<std::vector<std::uint32_t>>> nextBlock() override {
        auto canvas = runner_->nextCanvas();
        if (!canvas) return std::unexpected(canvas.error());
        // Also the path for a limit of 0 tokens: the runner returns no canvas on the first call.
        if (!*canvas) {
            end("length");
            return std::nullopt;
        }
        std::vector<std::uint32_t> block;
        for (std::uint32_t token : (*canvas)->tokens) {
            // The stop id goes into neither the block nor out_, and the rest of the canvas is
            // dropped. If it comes first, the result is an empty block, which differs from the
            // nullopt for a used-up budget.
            if (std::find(stops_.begin(), stops_.end(), token) != stops_.end()) {
                end("stop");
                break;
            }
            block.push_back(token);
            out_.push_back(token);
            // Tested after the push, so the token that reaches the limit is still delivered. With
            // a limit of 40 and a 64-position canvas, 40 tokens go out.
            if (out_.size() >= maxTokens_) {
                end("length");
                break;
            }
        }
        return block;
    }
    base::Result<std::optional<std::uint32_t>> next() override {
        return base::fail("UnsupportedStep", "a diffusion stream hands out whole canvases");
    }
    bool ended() const override { return ended_; }
    std::string finishReason() const override { return reason_; }
    // The span views out_, so a later nextBlock call may invalidate it.
    std::span<const std::uint32_t> generatedTokens() const override { return out_; }
    bool watchesRepetition() const override { return false; }
    std::uint32_t prefilledLength() const override { return prefilled_; }

private:
    void end(const char* reason) {
        reason_ = reason;
        ended_ = true;
    }

    kv::KVCache cache_;
    std::vector<kv::HybridState> states_;
    std::uint64_t position_ = 0;
    transformer::ForwardCtx ctx_;
    // Declared after ctx_ and cache_, so it is destroyed before what it points to.
    std::optional<diffusion::Runner> runner_;
    std::vector<std::uint32_t> stops_;
    std::uint32_t maxTokens_ = 0;
    std::vector<std::uint32_t> out_;
    std::uint32_t prefilled_ = 0;
    std::string reason_ = "length";
    bool ended_ = false;
};

}  // namespace

base::Result<std::unique_ptr<scheduler::TokenStream>> startDiffusionStream(transformer::Transformer& model,
                                                                           kv::KVCache cache,
                                                                           std::span<const std::uint32_t> prompt,
                                                                           std::span<const std::uint32_t> stops,
                                                                           const scheduler::StreamRequest& request) {
    diffusion::Settings settings;
    settings.budget = request.maxTokens;
    settings.cancel = request.cancel;
    // Without sampling options the defaults stay: temperature 0 and no seed, which makes the
    // request greedy.
    if (request.sampling) {
        settings.temperature = request.sampling->temperature;
        settings.seed = request.sampling->seed;
    }
    auto stream = std::make_unique<DiffusionStream>(std::move(cache), stops, request.maxTokens);
    if (auto ok = stream->start(model, prompt, settings); !ok) return std::unexpected(ok.error());
    return stream;
}

}  // namespace generate
