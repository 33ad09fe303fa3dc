#include "diffusion/krea_engine.h"

#include "base/logger.h"
#include "diffusion/krea_lora.h"
#include "diffusion/krea_sampler.h"
#include "diffusion/variation.h"
#include "models/model.h"

namespace krea {
namespace {

constexpr std::string_view kTemplate =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
    "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kSuffix = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

PromptTokens promptTokens(const tokenizer::Tokenizer& tokenizer, std::string_view prompt) {
    std::string first(kTemplate);
    first.append(prompt);
    const std::vector<std::uint32_t> head = tokenizer.encode(first);
    const std::vector<std::uint32_t> tail = tokenizer.encode(kSuffix);
    PromptTokens t;
    t.ids.assign(kPromptPositions, kPadToken);
    t.mask.assign(kPromptPositions, 0);
    for (std::size_t i = 0; i < head.size() && i < kFirstTextPositions; ++i) {
        t.ids[i] = static_cast<std::int32_t>(head[i]);
        t.mask[i] = 1;
    }
    for (std::size_t i = kFirstTextPositions; i < kPromptPositions; ++i) {
        const std::size_t j = i - kFirstTextPositions;
        if (j < tail.size()) t.ids[i] = static_cast<std::int32_t>(tail[j]);
        t.mask[i] = 1;
    }
    return t;
}

base::Result<std::unique_ptr<KreaBackend>> KreaBackend::load(const std::string& folder) {
    std::unique_ptr<KreaBackend> backend(new KreaBackend());
    {
        auto textMap = model::loadWeightsOpt(folder + "/text_encoder", false);
        if (!textMap) return std::unexpected(textMap.error());
        auto map = model::loadWeightsOpt(folder, false);
        if (!map) return std::unexpected(map.error());
        const Geometry geometry = packGeometry(*textMap, *map);
        auto conditioner = loadConditioner(*textMap, geometry.conditioner);
        if (!conditioner) return std::unexpected(conditioner.error());
        backend->conditioner_ = std::move(*conditioner);
        auto dit = loadDit(*map, geometry.dit);
        if (!dit) return std::unexpected(dit.error());
        backend->dit_ = std::move(*dit);
    }
    {
        auto map = model::loadWeightsOpt(folder + "/vae", false);
        if (!map) return std::unexpected(map.error());
        auto vae = loadVae(*map);
        if (!vae) return std::unexpected(vae.error());
        backend->vae_ = std::move(*vae);
    }
    {
        auto map = model::loadWeightsOpt(folder + "/vae", false);
        auto encoder = map ? loadVaeEncoder(*map) : std::unexpected(map.error());
        if (encoder)
            backend->encoder_ = std::move(*encoder);
        else
            base::logging::warn("[image] krea VAE encoder load failed ({}) — image-to-image disabled",
                                encoder.error().name);
    }
    auto tokenizer = tokenizer::loadTokenizerAny(folder + "/tokenizer");
    if (!tokenizer) return std::unexpected(tokenizer.error());
    backend->tokenizer_ = std::move(*tokenizer);
    base::logging::info("[image] Krea-2 models + tokenizer ready");
    return backend;
}

const gen::BackendRules& KreaBackend::rules() const { return kBackendRules; }

base::Result<mx::array> KreaBackend::generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) {
    if (!request.references.empty() || !request.rawImages.empty()) return base::fail("EditUnsupported");
    GenerateOpts opts;
    opts.initImage = request.initImage;
    if (request.initImage) opts.startStep = diffusion::variationStartStep(request.strength, request.steps);
    opts.condWeights = request.condWeights;
    opts.condGain = request.condGain;
    const PromptTokens tokens = promptTokens(tokenizer_, request.prompt);
    const Models models{conditioner_, dit_, vae_, encoder_ ? &*encoder_ : nullptr};
    return generateWithOpts(models, tokens.ids, tokens.mask, request.seed, request.steps, request.width, request.height,
                            opts, hooks);
}

base::Result<std::uint32_t> KreaBackend::attachLoras(const lora::Stack& stack) { return attachLora(dit_, stack); }

void KreaBackend::detachLoras() { detachLora(dit_); }

}  // namespace krea
