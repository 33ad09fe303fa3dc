// The facade's text generation (each entry checks its slot and hands over
// to the generator the load made), the system prompts of the image
// description and comparison services, and the parsing of a comparison
// answer into scores and reasons.
#include <charconv>

#include <nlohmann/json.hpp>

#include "encoders/duri_varu_rozirizi.h"
#include "encoders/flux_encoder_error.h"
#include "encoders/text_patterns.h"

namespace duri_varu_rozirizi {
namespace {

// What a structured answer may carry; a member of another type spoils it.
struct StructuredAnswer {
    // Empty means the member was absent or null, which keeps a real score of 0 or an empty reason
    // distinct from no answer.
    std::optional<std::int64_t> sceneScore, styleScore;
    std::optional<std::string> sceneReason, styleReason;
};

// Reads one optional member into its field. False means the member is there with an unusable
// value; the caller then gives up the whole object.
template <class T>
bool readMember(const nlohmann::json& object, const char* key, std::optional<T>& into) {
    const auto found = object.find(key);
    // Absent and null both succeed and leave the field empty, so an object holding only
    // "scene_score" still decodes.
    if (found == object.end() || found->is_null()) return true;
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // 8 passes, while 8.0 and "8" are refused. The library stores non-negative integers as
        // unsigned, so the second test stops a value such as 9223372036854775808, which would turn
        // negative in the conversion to 64 signed bits.
        if (!found->is_number_integer() || (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX))
            return false;
        into = found->get<std::int64_t>();
    } else {
        if (!found->is_string()) return false;
        into = found->get<std::string>();
    }
    return true;
}

// The text from the first "{" through the last "}" as a JSON object, when
// there is such a span and it decodes.
std::optional<StructuredAnswer> structuredAnswer(std::string_view answer) {
    // Taking the outermost braces drops any prose or code fence around the object: from 'Result:
    // {"scene_score": 8} done' only the braced part is parsed.
    const std::size_t open = answer.find('{'), close = answer.rfind('}');
    // In "} {" the last closing brace precedes the first opening one; the unsigned length computed
    // below would then wrap round.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // The final false turns exceptions off, so malformed text comes back as a discarded value,
    // tested on the next line.
    const nlohmann::json object = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    StructuredAnswer parsed;
    // All or nothing: with a "scene_score" of 8 and a "style_score" of 7.5 the object is rejected,
    // good score included, and the caller turns to the text patterns.
    if (!readMember(object, "scene_score", parsed.sceneScore) ||
        !readMember(object, "style_score", parsed.styleScore) ||
        !readMember(object, "scene_reason", parsed.sceneReason) ||
        !readMember(object, "style_reason", parsed.styleReason))
        return std::nullopt;
    return parsed;
}

// The first of the keyword's score patterns that matches, its number; -1
// when none matches or the number does not fit 64 bits.
std::int64_t extractScore(std::string_view answer, const std::string& keyword) {
    const std::string lower = text_patterns::lowercased(answer);
    // The order matters, as the first match wins: "scene: 8/10", then the JSON-like "scene_score":
    // 8 without a scale, then "scene: 8 / 10" with spaces. The gap after the keyword may hold
    // anything but digits, so the number taken is the first one following that occurrence of the
    // keyword.
    for (const std::string& pattern :
         {keyword + R"([^0-9]*?(\d+)/10)", keyword + R"(_score[^0-9]*?(\d+))", keyword + R"([^0-9]*?(\d+)\s*/\s*10)"}) {
        const auto digits = text_patterns::firstGroup(lower, pattern, text_patterns::caseInsensitive);
        if (!digits) continue;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
        // A number too large for 64 bits ends the search with -1 instead of trying the next
        // pattern. The group holds digits without a sign, so a number that was read cannot be
        // mistaken for -1. Nothing is clamped: "scene: 85/10" gives 85.
        return error == std::errc() && end == digits->data() + digits->size() ? value : -1;
    }
    return -1;
}

// The first of the keyword's reason patterns that matches, trimmed; empty
// when none does.
std::string extractReason(std::string_view answer, const std::string& keyword) {
    // The answer is searched in its own case here, unlike in extractScore, so the reason keeps its
    // capitals and the flag has to make "Scene" match. Letting the dot cross line breaks allows
    // the score and its reason to stand on different lines.
    constexpr unsigned kFlags = text_patterns::caseInsensitive | text_patterns::dotMatchesLineBreaks;
    // The first pattern serves broken JSON: after scene_reason it skips quotes, colons and spaces,
    // then captures up to the next quote, comma or closing brace. The second serves prose: in
    // "Scene: 8/10. Same pose." it passes the score and the full stop after it, then captures
    // "Same pose." up to the line break or the end.
    for (const std::string& pattern :
         {keyword + R"(_reason[":\s]+(.*?)[",}])", keyword + R"(.*?/10[^.]*\.\s*(.*?)(?:\n|$))"}) {
        if (const auto reason = text_patterns::firstGroup(answer, pattern, kFlags))
            return text_patterns::trimmed(*reason);
    }
    return {};
}

}  // namespace

base::Result<GenerationResult> DuriVaruRozirizi::generate(std::string_view prompt, const GenerateParameters& parameters,
                                                          const TokenCallback& onToken) const {
    // Loading the vision-language model also puts a generator on its language model, so this entry
    // works after either kind of Mistral load.
    if (!generator_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return generator_->generate(prompt, parameters, onToken);
}

base::Result<GenerationResult> DuriVaruRozirizi::chat(const std::vector<tekken_tokenizer::Message>& messages,
                                                      const GenerateParameters& parameters, bool stream,
                                                      const TokenCallback& onToken) const {
    if (!generator_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return generator_->chat(messages, parameters, stream, onToken);
}

base::Result<text_stream::TextStream> DuriVaruRozirizi::generateStream(
    std::string_view prompt, const GenerateParameters& parameters) const {
    if (!generator_) return std::unexpected(flux_encoder_error::modelNotLoaded());
    return generator_->generateStream(prompt, parameters);
}

base::Result<GenerationResult> DuriVaruRozirizi::generateQwen3(std::string_view prompt,
                                                               const GenerateParameters& parameters,
                                                               const TokenCallback& onToken) const {
    // unloadModel keeps this generator while dropping the klein extractor, so generation can still
    // work when extractKleinEmbeddings already reports kleinNotLoaded.
    if (!qwen3Generator_) return std::unexpected(flux_encoder_error::kleinNotLoaded());
    return qwen3Generator_->generate(prompt, parameters, false, onToken);
}

base::Result<GenerationResult> DuriVaruRozirizi::chatQwen3(const std::vector<qwen3_generator::Message>& messages,
                                                           const GenerateParameters& parameters, bool stream,
                                                           const TokenCallback& onToken) const {
    if (!qwen3Generator_) return std::unexpected(flux_encoder_error::kleinNotLoaded());
    // The literal false is the thinking switch and stands before stream; both are bools, so
    // swapping them would still compile.
    return qwen3Generator_->chat(messages, parameters, false, stream, onToken);
}

base::Result<GenerationResult> DuriVaruRozirizi::generateQwen3VL(std::string_view prompt,
                                                                 const GenerateParameters& parameters,
                                                                 const TokenCallback& onToken) const {
    if (!qwen3VLGenerator_) return std::unexpected(kleinVLNotLoaded());
    return qwen3VLGenerator_->generate(prompt, parameters, onToken);
}

// The pieces are joined by the compiler with nothing between them, so each needs its own closing
// space or line feed.
const std::string_view DuriVaruRozirizi::fluxImageDescriptionSystemPrompt =
    "You are an expert image analyst for FLUX.2 by Black Forest Labs. Describe the provided image so that FLUX.2 "
    "can recreate it faithfully. You MUST describe both WHAT is depicted AND HOW it looks.\n\n"
    "SCENE (what is depicted):\n"
    "1. Action and narrative: what is happening, what are people/characters doing, interactions\n"
    "2. People/characters: number, identity, gender, age, pose, expression, clothing, position relative to each "
    "other\n"
    "3. Objects: what objects are present, their state, spatial relationships\n"
    "4. Setting: location, indoor/outdoor, time of day, environment details\n\n"
    "STYLE (how it looks):\n"
    "5. Art style: photographic, illustrated, 3D render, vector art, sketch, painting, etc.\n"
    "6. Composition: framing, perspective, camera angle, depth of field\n"
    "7. Colors and lighting: palette, contrast, light direction, shadows, color temperature\n"
    "8. Textures and materials: surfaces, fabrics, skin quality, line work\n"
    "9. Text in image: reproduce ALL visible text in quotation marks\n\n"
    "Write a single flowing paragraph, scene first then style. Be concrete and specific.\n"
    "Output only the description, nothing else.";

// The four key names are a contract with structuredAnswer and the fallback patterns, so rename
// them in all these places together. The image order must likewise match the order in which the
// comparison passes its pictures, reference first. The 0 to 10 range is only requested here; the
// parser does not enforce it.
const std::string_view DuriVaruRozirizi::fluxImageComparisonSystemPrompt =
    "You compare two images for FLUX.2 by Black Forest Labs. Image 1 is the REFERENCE (original). Image 2 is the "
    "GENERATED image.\n\n"
    "Score each criterion from 0 to 10:\n\n"
    "SCENE (content fidelity):\n"
    "- Same subjects, people, characters present?\n"
    "- Same actions, interactions, poses?\n"
    "- Same objects and spatial relationships?\n"
    "- Same setting and environment?\n\n"
    "STYLE (visual fidelity):\n"
    "- Same art style (photographic, illustrated, 3D, vector, etc.)?\n"
    "- Same composition, framing, perspective?\n"
    "- Same color palette, lighting, contrast, color temperature?\n"
    "- Same textures, materials, line work?\n\n"
    "Respond ONLY with this exact JSON format, no other text:\n"
    "{\"scene_score\": N, \"scene_reason\": \"brief explanation\", \"style_score\": N, \"style_reason\": \"brief "
    "explanation\"}";

// Tries the JSON reading first and the text patterns second. "Scene: 8/10. Same pose." followed on
// a new line by "Style: 6/10. Softer light." has no braces, so the patterns give 8 and 6 with the
// reasons "Same pose." and "Softer light.".
FluxImageComparison DuriVaruRozirizi::parseComparisonForEvaluation(std::string_view answer) {
    FluxImageComparison comparison;
    comparison.rawResponse = std::string(answer);
    const auto structured = structuredAnswer(answer);
    // The scene score alone decides the route. An object with only a "style_score" of 6 goes on to
    // the patterns, which leave the scene at -1 and still find the 6.
    if (structured && structured->sceneScore) {
        comparison.sceneScore = *structured->sceneScore;
        // A gap in an accepted object is filled with the "none found" value; the patterns are not
        // asked to complete it.
        comparison.styleScore = structured->styleScore.value_or(-1);
        comparison.sceneReason = structured->sceneReason.value_or("");
        comparison.styleReason = structured->styleReason.value_or("");
        return comparison;
    }
    // The four searches are independent, so a score may be found without its reason, or one
    // criterion without the other.
    comparison.sceneScore = extractScore(answer, "scene");
    comparison.styleScore = extractScore(answer, "style");
    comparison.sceneReason = extractReason(answer, "scene");
    comparison.styleReason = extractReason(answer, "style");
    return comparison;
}

}  // namespace duri_varu_rozirizi
