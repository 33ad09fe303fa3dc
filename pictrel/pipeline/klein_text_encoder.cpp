/*
 * Connects the shared encoder facade to the klein variants: one part chooses and loads a
 * checkpoint, the other wraps facade calls as callbacks for the prompt_encoding steps. A klein
 * model must be in the facade before prompts can be encoded; otherwise those calls return the
 * not-loaded error. Both encode paths run through encodeWithPrompt, which builds a fresh model()
 * and hands it over. The object keeps just the variant and quantization, so two encoders share
 * whatever the facade holds, and unload on one affects both.
 */
#include "pipeline/klein_text_encoder.h"

#include <array>

#include "encoders/duri_varu_rozirizi.h"
#include "encoders/text_encoder_model_downloader.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/ops.h"
#include "pipeline/encoder_log_text.h"

namespace klein_text_encoder {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using zedu2_debug::Zedu2Debug;

DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

bool isFourB(KleinVariant variant) { return variant == KleinVariant::klein4B; }

// Splits four precisions between two checkpoints when nothing is on disk yet: bf16 and 8-bit
// requests map to the 8-bit one, 6-bit and 4-bit requests to the 4-bit one.
bool isEightBitOrMore(MistralQuantization q) {
    return q == MistralQuantization::bf16 || q == MistralQuantization::mlx8bit;
}

}  // namespace

bool KleinTextEncoder::isLoaded() const { return facade().isKleinLoaded(); }

std::optional<Qwen3Variant> KleinTextEncoder::findDownloadedQwen3Variant() const {
    const std::array<Qwen3Variant, 2> candidates =
        isFourB(variant_) ? std::array{Qwen3Variant::qwen3_4B_8bit, Qwen3Variant::qwen3_4B_4bit}
                          : std::array{Qwen3Variant::qwen3_8B_8bit, Qwen3Variant::qwen3_8B_4bit};
    // The order decides the winner: with klein4B and a 4-bit request, an 8-bit copy on disk is
    // found first and gets loaded, even if the 4-bit one is there too.
    for (Qwen3Variant candidate : candidates)
        if (text_encoder_model_downloader::TextEncoderModelDownloader::isQwen3ModelDownloaded(candidate))
            return candidate;
    return std::nullopt;
}

base::Result<void> KleinTextEncoder::load(const std::optional<std::filesystem::path>& folder) {
    Zedu2Debug::info("Loading Klein text encoder (" + std::string(klein_embeddings::displayName(variant_)) + ", " +
                     std::string(quantization_.displayName()) + ")...");
    base::Result<void> loaded;
    if (folder) {
        loaded = facade().loadKleinModel(variant_, *folder);
    } else {
        std::optional<Qwen3Variant> chosen = findDownloadedQwen3Variant();
        if (chosen) {
            Zedu2Debug::info("Found existing Qwen3 model: " +
                             std::string(text_encoder_model_registry::facts(*chosen).displayName));
        } else if (isFourB(variant_)) {
            chosen = isEightBitOrMore(quantization_) ? Qwen3Variant::qwen3_4B_8bit : Qwen3Variant::qwen3_4B_4bit;
        } else {
            chosen = isEightBitOrMore(quantization_) ? Qwen3Variant::qwen3_8B_8bit : Qwen3Variant::qwen3_8B_4bit;
        }
        // chosen holds a value on each path that reaches this call, so the facade is told exactly
        // which checkpoint to use.
        loaded = facade().loadKleinModel(variant_, chosen, std::nullopt, [](double fraction, const std::string& message) {
            Zedu2Debug::info(encoder_log_text::downloadLine("Download: ", fraction, message));
        });
    }
    if (!loaded) return std::unexpected(loaded.error());
    Zedu2Debug::info("Klein text encoder loaded successfully");
    return {};
}

prompt_encoding::EncoderModel KleinTextEncoder::model() const {
    // The loaded flag is a snapshot taken now, so the struct is built anew for each call and not
    // stored. The second callback captures this and must not outlive the encoder.
    return {isLoaded(), zedu2_error::modelNotLoaded("Klein text encoder not loaded"),
            [](std::string_view prompt) {
                return facade().chatQwen3(klein_embeddings::klein_config::buildMessages(
                                              prompt, klein_embeddings::klein_config::Mode::upsamplingT2I),
                                          generate_parameters::GenerateParameters::balanced, false);
            },
            [this](std::string_view prompt) { return facade().extractKleinEmbeddings(prompt, maxSequenceLength()); }};
}

base::Result<std::string> KleinTextEncoder::upsamplePrompt(std::string_view prompt) const {
    return prompt_encoding::upsamplePrompt(model(), prompt);
}

base::Result<Encoding> KleinTextEncoder::encodeWithPrompt(std::string_view prompt, bool upsample) const {
    return prompt_encoding::encodeWithPrompt(model(), prompt, upsample);
}

base::Result<mx::array> KleinTextEncoder::encode(std::string_view prompt, bool upsample) const {
    auto encoded = encodeWithPrompt(prompt, upsample);
    if (!encoded) return std::unexpected(encoded.error());
    return std::move(encoded->embeddings);
}

void KleinTextEncoder::unload() {
    facade().unloadKleinModel();
    mx::eval(std::vector<mx::array>{});
    Zedu2Debug::info("Klein text encoder unloaded");
}

int KleinTextEncoder::estimatedMemoryGB() const {
    // bf16, 8-bit, 6-bit, 4-bit.
    static constexpr std::array<int, 4> kFourB = {10, 5, 3, 3}, kNineB = {18, 10, 6, 6};
    // The enumerator value is the index, so MistralQuantization must keep the values 0 to 3 in the
    // order of the tables: a variant other than klein4B at 6-bit reads index 2 of kNineB and gives
    // 6.
    return (isFourB(variant_) ? kFourB : kNineB)[static_cast<std::size_t>(quantization_)];
}

std::string KleinTextEncoder::modelInfo() const {
    if (!isLoaded()) return "Model not loaded";
    return "Klein Text Encoder:\n  Variant: " + std::string(klein_embeddings::displayName(variant_)) +
           "\n  Quantization: " + std::string(quantization_.displayName()) + "\n  Memory: ~" +
           std::to_string(estimatedMemoryGB()) + "GB\n  Output dimension: " +
           std::to_string(klein_embeddings::outputDimension(variant_));
}

}  // namespace klein_text_encoder
