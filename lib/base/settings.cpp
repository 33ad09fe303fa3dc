/*
 * Holds the one process-wide settings record, handed out by reference and replaced by plain
 * assignment, and maps the KV quantization words to their type by exact comparison.
 */
#include "base/settings.h"

namespace base::settings {
namespace {

Settings g_settings;

}  // namespace

const Settings& get() { return g_settings; }

// Assigns into the same object, so references from get() stay valid and show the new values.
void install(const Settings& value) { g_settings = value; }

std::optional<LlamaKvQuant> llamaKvQuantFromWord(std::string_view word) {
    if (word == "off" || word == "f16" || word == "F16") return LlamaKvQuant::library_default;
    if (word == "8" || word == "q8" || word == "Q8_0" || word == "q8_0") return LlamaKvQuant::q8_0;
    if (word == "4" || word == "q4" || word == "Q4_0" || word == "q4_0") return LlamaKvQuant::q4_0;
    return std::nullopt;
}

}  // namespace base::settings
