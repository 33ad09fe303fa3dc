#pragma once
// A JSON value written back as compact text (no white space between tokens):
// how the server echoes a value a client sent (a tool's input schema, a
// response's metadata) and how a schema's constant is compared. Integers are
// written as they are, strings through base/json_string.h, an object's
// members in the order they were read unless the style sorts them.
//
//   base::appendJsonValue(out, schema);                                   // plain numbers, \n \r \t escapes
//   base::appendJsonValue(out, value, {.escapes = base::JsonEscapes::every_short_form,
//                                      .numbers = base::JsonNumbers::compact});
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_string.h"

namespace base {

// How a floating-point number is written: always the shortest digits that read
// back as the same value, without a trailing ".0".
enum class JsonNumbers {
    plain,    // never an exponent: 1e-7 is "0.0000001", 2.5e20 is "250000000000000000000"
    compact,  // the plain form up to 32 characters, beyond that the exponent form: 1e40 is "1e+40"
};

struct JsonValueStyle {
    JsonEscapes escapes = JsonEscapes::newline_return_tab;  // the strings' control bytes, keys included
    JsonNumbers numbers = JsonNumbers::plain;
    bool sortedKeys = false;  // every object's members in byte order of their keys (a canonical text)
};

// A finite number's text in the form asked; a float's digits are those of the float.
std::string jsonNumber(double value, JsonNumbers form);
std::string jsonNumber(float value, JsonNumbers form);

// Appends `value` as compact JSON. A number that is not finite, which the JSON
// reader never yields, is written null, as are binary and discarded values.
void appendJsonValue(std::string& out, const nlohmann::ordered_json& value, const JsonValueStyle& style = {});
std::string jsonValue(const nlohmann::ordered_json& value, const JsonValueStyle& style = {});

}  // namespace base
