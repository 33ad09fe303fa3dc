#pragma once
// The OpenAI image options this server answers one way only, with one rule
// for every image route (generations, variations, edits, whether the option
// comes as a JSON field or a form field): "n" must be 1, "response_format"
// "b64_json" and "output_format" "png"; an empty or null value means the
// default. Anything else is refused with a 400 naming the option.
#include <optional>
#include <string>
#include <string_view>

namespace gen {

// The error name of an option value the server cannot honour
// (MultipleChoicesUnsupported, UrlResponseUnsupported,
// OutputFormatUnsupported); none for the values it honours and for every
// other field name. `value` is the text sent, without a string's quotes.
std::optional<std::string_view> refusedImageOption(std::string_view name, std::string_view value);

// The client-facing text of one of those errors; none for other names.
std::optional<std::string_view> imageOptionMessage(std::string_view errorName);

// The 400 text of the first refused option of a JSON image request, in the
// order "n", "response_format", "output_format".
std::optional<std::string> refusedImageOptions(std::string_view body);

}  // namespace gen
