#include "audio/tts_chain.h"

#include "audio/tts_codes.h"
#include "base/logger.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace tts {

mx::array predictorLogits(const TtsModel& m, const std::vector<mx::array>& inputs, std::uint32_t g,
                          const StackConfig& config) {
    mx::array x = mx::concatenate(inputs, 1);
    if (m.widthProjection) x = linearForward(*m.widthProjection, x);
    mx::array h = qwenStackForward(x, m.predictorLayers, m.predictorNorm, config);
    const int t = h.shape(1);
    mx::array last = mx::slice(h, {0, t - 1, 0}, {1, t, h.shape(2)});
    return linearForward(m.predictorHeads[g], last);
}

FrameCodes cpChainBody(const TtsModel& m, const mx::array& hidden, const mx::array& code0,
                       std::span<const mx::array> keys, bool plainOps, std::uint32_t stride) {
    StackConfig config = predictorStack(m);
    config.plainOps = plainOps;
    std::vector<mx::array> codes{code0};
    std::vector<mx::array> inputs{hidden, embedIdArr(m.codecEmbedding, code0)};
    for (std::uint32_t g = 0; g + 1 < kCodeGroups; ++g) {
        mx::array logits = predictorLogits(m, inputs, g, config);
        codes.push_back(g < keys.size() ? sampleTokenWithKeyLazy(logits, m.config.temperature, m.config.top_k, keys[g])
                                        : argmaxLastLazy(logits));
        if (stride != 0 && (g + 1) % stride == 0) mx::async_eval({codes.back()});
        if (g + 2 < kCodeGroups) inputs.push_back(embedIdArr(m.predictorEmbeddings[g], codes.back()));
    }
    return FrameCodes{mx::concatenate(codes, 0), sumCodecEmbedsLazy(m, codes)};
}

std::vector<mx::array> cpChainClosureCallback(const TtsModel& m, const std::vector<mx::array>& inputs) {
    if (inputs.size() < 2 || inputs.size() > kCodeGroups + 1) return {};
    auto frame = transformer::guarded([&] {
        return cpChainBody(m, inputs[0], inputs[1], std::span(inputs).subspan(2), true);
    });
    if (!frame) return {};
    return {std::move(frame->codes), std::move(frame->codecSum)};
}

void prepareCompiledChain(TtsModel& m) {
    if (m.cpChain && (m.cpChainTemperature != m.config.temperature || m.cpChainTopK != m.config.top_k))
        m.cpChain.reset();
    if (m.cpChain || m.cpChainFailed) return;
    std::optional<mx::Closure> compiled =
        m.compiler([&m](const std::vector<mx::array>& inputs) { return cpChainClosureCallback(m, inputs); });
    if (!compiled) {
        m.cpChainFailed = true;
        base::logging::warn("[tts] predictor-chain compile failed \u2014 lazy chain fallback");
        return;
    }
    m.cpChain = std::move(*compiled);
    m.cpChainTemperature = m.config.temperature;
    m.cpChainTopK = m.config.top_k;
    base::logging::info("[tts] compiled predictor chain engaged (temp={:.2f} top_k={})", m.cpChainTemperature,
                        m.cpChainTopK);
}

}  // namespace tts
