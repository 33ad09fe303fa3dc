#pragma once
// One YAML document read with libyaml into a plain tree, and the YAML 1.1
// scalar rules the training configuration uses: null, booleans, 64-bit
// integers and single-precision numbers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace yaml_document {

struct Node {
    enum class Kind { scalar, mapping, sequence };
    Kind kind = Kind::scalar;
    std::string text;    // a scalar's text
    bool plain = false;  // a scalar written without quotes or block style
    std::vector<std::pair<std::string, Node>> entries;  // a mapping, in file order
    std::vector<Node> items;                             // a sequence

    // An unquoted "~", "null", "Null", "NULL" or nothing.
    bool isNull() const;
    // The value of the first entry with this key; none for a missing key.
    const Node* find(std::string_view key) const;
};

// The single document of the text. Fails with "parseError" (a one-line
// description) for malformed YAML, no document, or more than one.
base::Result<Node> parse(std::string_view text);

// The scalar conversions; none when the text is not of that form.
// Booleans: true/yes/on, false/no/off in any letter case.
std::optional<bool> toBool(std::string_view text);
// Decimal with an optional sign, 0x hexadecimal, 0b binary, 0 octal, with
// "_" separators.
std::optional<std::int64_t> toInt(std::string_view text);
std::optional<std::uint64_t> toUInt(std::string_view text);
// Decimal or exponent notation, an integer form, or .inf/.nan.
std::optional<float> toFloat(std::string_view text);

}  // namespace yaml_document
