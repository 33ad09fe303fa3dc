#include "generate/forward_ubench.h"

#include <charconv>
#include <chrono>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/ops.h"

namespace generate {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Timing {
    double build_ms = 0, eval_ms = 0;
    std::uint64_t ops = 0;
};

// n one-token forwards on the model's own cache, each evaluated; none when one fails.
std::optional<Timing> timedForwards(transformer::Transformer& model, std::uint32_t n) {
    const mx::array token = mx::zeros({1, 1}, mx::int32);
    Timing t;
    const std::uint64_t calls = mlx_helpers::callCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        transformer::ForwardCtx ctx;
        ctx.cache = &model.kv_cache;
        const auto start = Clock::now();
        auto out = model.forwardWith(ctx, token);
        t.build_ms += msSince(start);
        if (!out) {
            base::logging::warn("[fwd-ubench] forward failed ({})", out.error().name);
            return std::nullopt;
        }
        const auto evaluated = Clock::now();
        if (!mx::capture([&] { mx::eval(*out); })) return std::nullopt;
        t.eval_ms += msSince(evaluated);
    }
    t.ops = mlx_helpers::callCount() - calls;
    return t;
}

}  // namespace

std::optional<std::uint32_t> forwardUbenchCount(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint32_t n = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, n);
    if (ec != std::errc() || at != end || n == 0) return std::nullopt;
    return n;
}

void runForwardUbench(transformer::Transformer& model, std::uint32_t n) {
    if (timedForwards(model, 3)) {
        if (auto with_head = timedForwards(model, n)) {
            const double per = (with_head->build_ms + with_head->eval_ms) / n;
            base::logging::info(
                "[fwd-ubench] {} decode forwards, eval-per-step: {:.3f} ms/forward (build {:.3f} ms CPU + eval {:.3f} "
                "ms GPU, {} ops/forward)",
                n, per, with_head->build_ms / n, with_head->eval_ms / n, with_head->ops / n);
            const bool hidden = model.return_hidden_states;
            model.return_hidden_states = true;
            const auto without = timedForwards(model, n);
            model.return_hidden_states = hidden;
            if (without) {
                const double bare = (without->build_ms + without->eval_ms) / n;
                base::logging::info("[fwd-ubench] without lm_head: {:.3f} ms/forward  => lm_head = {:.3f} ms", bare,
                                    per - bare);
            }
        }
    }
    transformer::ForwardCtx ctx;
    ctx.cache = &model.kv_cache;
    model.diagProjBench(ctx);
    base::logging::info("[fwd-ubench] done");
    if (auto reset = model.resetCache(); !reset) base::logging::warn("[fwd-ubench] cache reset failed ({})", reset.error().name);
}

}  // namespace generate
