/*
 * Turns an image request into a sampler run: it encodes reference or start images, encodes the
 * prompt into conditioning, and passes both to the sampler with the loaded transformer and
 * decoder. Loading decides once whether memory is scarce; if so, the text encoder is left out,
 * loaded when a prompt needs it and freed before sampling. Adapters can be attached to the
 * transformer's layers between loading and generating, and detached again.
 */
#include "diffusion/flux_backend.h"

#include <algorithm>
#include <variant>

#include "base/logger.h"
#include "base/switches.h"
#include "diffusion/flux_sampler.h"
#include "diffusion/variation.h"
#include "models/model.h"
#include "mx/device.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace flux {
namespace {

constexpr std::uint64_t kLowMemoryCeiling = 18'253'611'008;  // 17 GiB

}  // namespace

// An explicit "1" or "0" wins; any other value falls through to the memory size. A size of 0 means
// unknown and counts as enough memory. Without a setting, 16 GiB gives true and 24 GiB gives
// false.
bool lowMemDecision(const std::optional<std::string>& setting, std::uint64_t physicalBytes) {
    if (setting == "1") return true;
    if (setting == "0") return false;
    return physicalBytes >= 1 && physicalBytes <= kLowMemoryCeiling;
}

bool lowMemDefault() {
    const auto& info = mx::device_info();
    const auto found = info.find("memory_size");
    // get_if gives null when the entry holds another type, so a missing and an unexpected entry
    // both end as 0 bytes, the unknown size.
    const std::size_t* bytes = found == info.end() ? nullptr : std::get_if<std::size_t>(&found->second);
    return lowMemDecision(base::switches().lowmem, bytes ? *bytes : 0);
}

PromptTokens promptTokens(const tokenizer::Tokenizer& tokenizer, std::string_view prompt, std::uint32_t length) {
    std::string text = "<|im_start|>user\n";
    text.append(prompt);
    text.append("<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    const std::vector<std::uint32_t> encoded = tokenizer.encode(text);
    PromptTokens tokens;
    tokens.ids.assign(length, kPadToken);
    tokens.mask.assign(length, 0);
    // The output has exactly length entries. A shorter encoding leaves padding with mask 0 behind
    // it: 20 tokens at length 512 leave 492 masked entries. A longer one is cut at length, closing
    // markers included.
    for (std::size_t i = 0; i < encoded.size() && i < length; ++i) {
        tokens.ids[i] = static_cast<std::int32_t>(encoded[i]);
        tokens.mask[i] = 1;
    }
    return tokens;
}

base::Result<mx::array> encodeConditioning(const TextEncoder& encoder, const PromptTokens& tokens,
                                           std::span<const std::uint32_t, 3> layers) {
    const std::uint32_t deepest = *std::max_element(layers.begin(), layers.end());
    const auto count = static_cast<std::uint32_t>(encoder.tower->layerCount());
    // Checked before the run, since the loop below goes through every layer up to the deepest one
    // wanted and would otherwise index past the tower.
    if (deepest >= count)
        return base::fail("MlxError", "the text encoder has " + std::to_string(count) +
                                          " layers; the conditioning reads layer " + std::to_string(deepest));
    return mx::capture([&] {
        const int l = static_cast<int>(tokens.ids.size()), hidden = static_cast<int>(encoder.geometry.hidden);
        mx::array x = encoder.tower->embedTokens()(mx::array(tokens.ids.data(), {1, l}));
        const auto mask = qwen_layers::causalMask(l, 0, mx::array(tokens.mask.data(), {1, l}));
        std::vector<mx::array> kept(layers.size());
        // Layers after the deepest one wanted are not run, as nothing reads their output.
        for (std::uint32_t i = 0; i <= deepest; ++i) {
            x = encoder.tower->layerForward(static_cast<int>(i), x, mask);
            // Outputs are stored by their place in layers, not by depth, so the caller's order is
            // kept and a layer named twice fills both places. The depth check above ensures that
            // no place stays empty for the concatenation.
            for (std::size_t j = 0; j < layers.size(); ++j)
                if (layers[j] == i) kept[j] = x;
        }
        // The stack [3, l, hidden] becomes [l, 3, hidden] before it is flattened, so the three
        // layer outputs of one token lie side by side. Flattening without the transpose would mix
        // tokens. With hidden 2560 a token gets 7680 values, and rebalance relies on this layout.
        mx::array joined = mx::transpose(mx::concatenate(kept, 0), {1, 0, 2});
        return mx::astype(mx::reshape(joined, {1, l, static_cast<int>(layers.size()) * hidden}), mx::bfloat16);
    });
}

base::Result<mx::array> rebalance(const mx::array& cond, std::span<const float> weights, float gain) {
    // Neutral settings return the input itself, without adding operations or rounding.
    if (gain == 1.0f && weights.empty()) return cond;
    if (!weights.empty() && weights.size() != 3) return base::fail("InvalidCondWeights");
    return mx::capture([&] {
        const mx::Shape s = cond.shape();
        mx::array c = cond;
        if (!weights.empty()) {
            mx::array w(weights.data(), {1, 1, 3, 1});
            // Splits the last axis back into its three layer blocks, for example 7680 into 3 ×
            // 2560, so that weight j scales the output of the j-th conditioning layer.
            c = mx::reshape(mx::multiply(mx::reshape(c, {s[0], s[1], 3, s[2] / 3}), w), s);
        }
        if (gain != 1.0f) c = mx::multiply(c, mx::array(gain, mx::float32));
        // Multiplying by float32 values can widen a bfloat16 input, so the result is cast back and
        // the sampler sees the same type with or without weights.
        return c.dtype() == cond.dtype() ? c : mx::astype(c, cond.dtype());
    });
}

base::Result<std::unique_ptr<FluxBackend>> FluxBackend::load(const std::string& folder, const PackGeometry& geometry) {
    std::unique_ptr<FluxBackend> backend(new FluxBackend());
    backend->geometry_ = geometry;
    backend->folder_ = folder;
    backend->lowMemory_ = lowMemDefault();
    // With textEncoder_ left empty, condition loads it on demand. Problems in the encoder's files
    // then show up at the first request and not here.
    if (backend->lowMemory_) {
        base::logging::info("[image] FLUX low-mem mode: text encoder loads per request");
    } else {
        auto encoder = loadTextEncoder(folder, geometry.textEncoder);
        if (!encoder) return std::unexpected(encoder.error());
        backend->textEncoder_ = std::move(*encoder);
    }
    auto dit = loadDit(folder, geometry.dit);
    if (!dit) return std::unexpected(dit.error());
    backend->dit_ = std::move(*dit);
    {
        auto map = model::loadWeightsOpt(folder + "/vae", false);
        if (!map) return std::unexpected(map.error());
        // The map lives only in this block, so its hold on the folder's tensors ends once the
        // decoder has been built.
        auto vae = loadVae(*map, geometry.vae);
        if (!vae) return std::unexpected(vae.error());
        backend->vae_ = std::move(*vae);
    }
    {
        auto map = model::loadWeightsOpt(folder + "/vae", false);
        auto encoder = map ? loadVaeEncoder(*map, geometry.vae) : std::unexpected(map.error());
        // The image encoder is optional: a failure is logged and encoder_ stays empty, so
        // text-to-image still works while requests with images fail with NoVaeEncoder.
        if (encoder) backend->encoder_ = std::move(*encoder);
        else
            base::logging::warn("[image] FLUX VAE encoder load failed ({}) — image-to-image disabled",
                                encoder.error().describe());
    }
    auto tokenizer = tokenizer::loadTokenizerAny(folder + "/tokenizer");
    if (!tokenizer) return std::unexpected(tokenizer.error());
    backend->tokenizer_ = std::move(*tokenizer);
    base::logging::info("[image] FLUX models + tokenizer ready");
    return backend;
}

const gen::BackendRules& FluxBackend::rules() const { return kBackendRules; }

base::Result<std::vector<mx::array>> FluxBackend::encodeImages(std::span<const mx::array> images) {
    if (!encoder_) return base::fail("NoVaeEncoder");
    std::vector<mx::array> latents;
    for (const mx::array& image : images) {
        auto latent = encoder_->encode(image);
        if (!latent) return std::unexpected(latent.error());
        latents.push_back(std::move(*latent));
    }
    return latents;
}

base::Result<mx::array> FluxBackend::condition(std::string_view prompt) {
    const PromptTokens tokens = promptTokens(tokenizer_, prompt, geometry_.textLength);
    // Empty here means low-memory mode. A direct call leaves the encoder loaded afterwards;
    // generate is what frees it.
    if (!textEncoder_) {
        auto encoder = loadTextEncoder(folder_, geometry_.textEncoder);
        if (!encoder) return std::unexpected(encoder.error());
        textEncoder_ = std::move(*encoder);
    }
    return encodeConditioning(*textEncoder_, tokens, geometry_.conditioningLayers);
}

base::Result<mx::array> FluxBackend::generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) {
    GenOpts opts;
    std::vector<mx::array> latents;
    // References take precedence: when a request has both, initImage is ignored.
    if (!request.references.empty()) {
        if (!encoder_) return base::fail("NoVaeEncoder");
        if (request.references.size() > geometry_.maxReferences) return base::fail("TooManyEditImages");
        auto encoded = encodeImages(request.references);
        if (!encoded) return std::unexpected(encoded.error());
        latents = std::move(*encoded);
        // latents is declared at function level, so the encoded references stay alive through the
        // sampler call below.
        opts.references = latents;
    } else if (request.initImage) {
        auto encoded = encodeImages(std::span(&*request.initImage, 1));
        if (!encoded) return std::unexpected(encoded.error());
        opts.init = std::move(encoded->front());
        opts.startStep = diffusion::variationStartStep(request.strength, request.steps);
    }
    opts.condWeights = request.condWeights;
    opts.condGain = request.condGain;

    auto cond = condition(request.prompt);
    if (cond) cond = rebalance(*cond, request.condWeights, request.condGain);
    if (cond) {
        // Arrays are lazy, so an unevaluated result would still refer to the text encoder's
        // weights, and resetting the encoder below would not release them. Evaluating here also
        // brings out a failure before sampling starts.
        auto evaluated = mx::capture([&] { cond->eval(); });
        if (!evaluated) cond = std::unexpected(evaluated.error());
    }
    // Runs before the error check below, so a failed prompt frees the encoder as well. Clearing
    // the cache matters because released buffers would otherwise stay with the allocator while the
    // sampler needs the memory.
    if (lowMemory_ && textEncoder_) {
        textEncoder_.reset();
        mx::clear_cache();
        if (cond) base::logging::info("[image] low-mem: text encoder freed after encode");
    }
    if (!cond) return std::unexpected(cond.error());
    return generateFromCondWithOpts(dit_, vae_, std::move(*cond), geometry_.textLength, request.seed, request.steps,
                                    request.height, request.width, opts, hooks);
}

base::Result<std::uint32_t> FluxBackend::attachLoras(const lora::Stack& stack) {
    for (auto& [name, layer] : dit_.loraModules) {
        // Quantized weights are packed into 32-bit words, so the input width is computed back: 384
        // words at 4 bits give 384 × 32 / 4 = 3072 inputs.
        const mx::Shape packed = layer->weight().shape();  // [out, in · bits / 32]
        // All layers are checked in a pass of their own before any is changed, so a misfit leaves
        // the attached adapters as they were.
        if (auto fit = stack.fitAll(name, packed[1] * 32 / layer->bits(), packed[0]); !fit)
            return std::unexpected(fit.error());
    }
    std::uint32_t total = 0;
    std::array<lora::ActivePart, lora::kMaxAdapters> found{};
    for (auto& [name, layer] : dit_.loraModules) {
        // found is one buffer that is overwritten for each layer, and just its first n entries
        // belong to the current one.
        const std::size_t n = stack.findAll(name, found);
        layer->attach(std::span(found.data(), n));
        // Counts attached parts, not layers: a layer matched by two adapters adds 2.
        total += static_cast<std::uint32_t>(n);
    }
    return total;
}

void FluxBackend::detachLoras() {
    for (auto& [name, layer] : dit_.loraModules) layer->detach();
}

}  // namespace flux
