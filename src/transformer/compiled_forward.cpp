// The whole forward as one compiled closure over the model's own cache, and
// the asynchronous-evaluation ladder of one-token decode steps.
#include <stdexcept>

#include "base/logger.h"
#include "mx/compile.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace transformer {

int Transformer::forwardClosureCallback(std::vector<mx::array>& outputs, const std::vector<mx::array>& inputs,
                                        Transformer& model) {
    if (inputs.empty() || !inputs[0].valid()) return 2;
    // The model's own sequence state: its cache, recurrent table and count.
    ForwardCtx ctx;
    ctx.cache = &model.kv_cache;
    auto logits = model.forwardWith(ctx, inputs[0]);
    if (!logits) return -1;
    outputs = {std::move(*logits)};
    return 0;
}

void Transformer::compileForward() {
    mx::Closure body = [this](const std::vector<mx::array>& inputs) {
        std::vector<mx::array> outputs;
        if (forwardClosureCallback(outputs, inputs, *this) != 0) throw std::runtime_error("forward failed");
        return outputs;
    };
    auto compiled = mx::capture([&] { return mx::compile(std::move(body), false); });
    if (!compiled || !*compiled) {
        base::logging::warn("Forward compilation failed, using uncompiled path");
        return;
    }
    compiled_closures.decode_forward = std::move(*compiled);
    base::logging::info("Forward pass compiled (Metal kernel fusion enabled)");
}

void Transformer::ladderStep(const mx::array& h, std::uint32_t i, int L) const {
    const std::uint32_t n = decode_async_ladder;
    if (L != 1 || n == 0 || (i + 1) % n != 0) return;
    mx::async_eval({h});
    static bool logged = false;
    if (!logged) {
        logged = true;
        base::logging::info("[decode] async-eval ladder engaged: stride={}", n);
    }
}

}  // namespace transformer
