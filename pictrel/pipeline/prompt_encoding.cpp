/*
 * Runs the shared prompt steps over an adapter's callbacks, with each failure returned at once and
 * the later steps skipped.
 */
#include "pipeline/prompt_encoding.h"

#include "encoders/klein_embeddings.h"
#include "encoders/text_patterns.h"
#include "flux2/zedu2_debug.h"
#include "pipeline/encoder_log_text.h"

namespace prompt_encoding {

using zedu2_debug::Zedu2Debug;

base::Result<std::string> upsamplePrompt(const EncoderModel& model, std::string_view prompt) {
    if (!model.loaded) return std::unexpected(model.notLoaded);
    Zedu2Debug::info("Upsampling prompt: " + encoder_log_text::quotedPreview(prompt));
    auto answer = model.rewrite(prompt);
    if (!answer) return std::unexpected(answer.error());
    std::string rewritten = text_patterns::trimmed(answer->text);
    Zedu2Debug::info("Enhanced prompt: " + encoder_log_text::quotedPreview(rewritten, 100));
    return rewritten;
}

base::Result<Encoding> encodeWithPrompt(const EncoderModel& model, std::string_view prompt, bool upsample) {
    // Checked here as well as in upsamplePrompt, because without rewriting that function is not
    // called and extract would run with no model.
    if (!model.loaded) return std::unexpected(model.notLoaded);
    // An owned copy, since it may be replaced by the rewritten text and is finally moved into the
    // result.
    std::string used(prompt);
    if (upsample) {
        auto rewritten = upsamplePrompt(model, prompt);
        if (!rewritten) return std::unexpected(rewritten.error());
        used = std::move(*rewritten);
    }
    Zedu2Debug::info("Encoding prompt: " + encoder_log_text::quotedPreview(used));
    auto embeddings = model.extract(used);
    if (!embeddings) return std::unexpected(embeddings.error());
    Zedu2Debug::info("Embeddings shape: " + klein_embeddings::shapeText(embeddings->shape()));
    // used is moved only now, after extract and the log line have read it.
    return Encoding{std::move(*embeddings), std::move(used)};
}

}  // namespace prompt_encoding
