#include "cli/yaml_document.h"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "base/text.h"

namespace yaml_document {
namespace {

// Deeper nesting than any configuration needs is refused rather than followed.
constexpr int kMaxDepth = 64;

std::string problemOf(const yaml_parser_t& parser) {
    std::string text = parser.problem != nullptr ? parser.problem : "malformed YAML";
    if (parser.context != nullptr) text = std::string(parser.context) + ": " + text;
    return text + " at line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
           std::to_string(parser.problem_mark.column + 1);
}

base::Result<Node> convert(yaml_document_t& document, yaml_node_t* source, int depth) {
    if (depth > kMaxDepth) return base::fail("parseError", "nesting deeper than " + std::to_string(kMaxDepth));
    Node node;
    switch (source->type) {
        case YAML_SCALAR_NODE:
            node.text.assign(reinterpret_cast<const char*>(source->data.scalar.value), source->data.scalar.length);
            node.plain = source->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            return node;
        case YAML_SEQUENCE_NODE:
            node.kind = Node::Kind::sequence;
            for (yaml_node_item_t* item = source->data.sequence.items.start; item < source->data.sequence.items.top;
                 ++item) {
                auto child = convert(document, yaml_document_get_node(&document, *item), depth + 1);
                if (!child) return child;
                node.items.push_back(std::move(*child));
            }
            return node;
        case YAML_MAPPING_NODE:
            node.kind = Node::Kind::mapping;
            for (yaml_node_pair_t* pair = source->data.mapping.pairs.start; pair < source->data.mapping.pairs.top;
                 ++pair) {
                yaml_node_t* key = yaml_document_get_node(&document, pair->key);
                // Keys that are not scalars can name no field; they are skipped.
                if (key->type != YAML_SCALAR_NODE) continue;
                auto value = convert(document, yaml_document_get_node(&document, pair->value), depth + 1);
                if (!value) return value;
                node.entries.emplace_back(
                    std::string(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length),
                    std::move(*value));
            }
            return node;
        case YAML_NO_NODE:
            break;
    }
    return base::fail("parseError", "unreadable node");
}

// Loads the next document of the stream; none at the end of the stream.
base::Result<std::optional<Node>> nextDocument(yaml_parser_t& parser) {
    yaml_document_t document;
    if (yaml_parser_load(&parser, &document) == 0) return base::fail("parseError", problemOf(parser));
    std::optional<Node> result;
    yaml_node_t* root = yaml_document_get_root_node(&document);
    base::Result<std::optional<Node>> outcome = result;
    if (root != nullptr) {
        auto node = convert(document, root, 0);
        outcome = node ? base::Result<std::optional<Node>>(std::move(*node))
                       : base::Result<std::optional<Node>>(std::unexpected(node.error()));
    }
    yaml_document_delete(&document);
    return outcome;
}

bool isDigitIn(char c, int base) {
    if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    return c >= '0' && c < static_cast<char>('0' + base);
}

// The magnitude and sign of an integer form.
std::optional<std::pair<std::uint64_t, bool>> magnitudeOf(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0b")) {
        base = 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text.front() == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '_') return std::nullopt;
    std::string digits;
    for (char c : text) {
        if (c == '_') continue;
        if (!isDigitIn(c, base)) return std::nullopt;
        digits.push_back(c);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::pair{value, negative};
}

// Decimal or exponent notation without a sign, "_" separators dropped.
std::optional<float> decimalFloat(std::string_view body) {
    std::string digits;
    bool has_digit = false;
    for (char c : body) {
        if (c == '_') continue;
        const bool digit = c >= '0' && c <= '9';
        has_digit = has_digit || digit;
        if (!digit && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return std::nullopt;
        digits.push_back(c);
    }
    float value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!has_digit || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

bool Node::isNull() const {
    if (kind != Kind::scalar || !plain) return false;
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

const Node* Node::find(std::string_view key) const {
    for (const auto& [name, value] : entries) {
        if (name == key) return &value;
    }
    return nullptr;
}

base::Result<Node> parse(std::string_view text) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return base::fail("parseError", "the YAML reader could not start");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    auto first = nextDocument(parser);
    base::Result<Node> outcome = base::fail("parseError", "the file holds no YAML document");
    if (!first) {
        outcome = std::unexpected(first.error());
    } else if (first->has_value()) {
        auto second = nextDocument(parser);
        if (!second) {
            outcome = std::unexpected(second.error());
        } else if (second->has_value()) {
            outcome = base::fail("parseError", "the file holds more than one YAML document");
        } else {
            outcome = std::move(**first);
        }
    }
    yaml_parser_delete(&parser);
    return outcome;
}

std::optional<bool> toBool(std::string_view text) {
    const std::string word = base::asciiLower(text);
    if (word == "true" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "no" || word == "off") return false;
    return std::nullopt;
}

std::optional<std::int64_t> toInt(std::string_view text) {
    const auto magnitude = magnitudeOf(text);
    if (!magnitude) return std::nullopt;
    const auto [value, negative] = *magnitude;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (value > kMax) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (value > kMax + 1) return std::nullopt;
    return value == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> toUInt(std::string_view text) {
    const auto magnitude = magnitudeOf(text);
    if (!magnitude) return std::nullopt;
    const auto [value, negative] = *magnitude;
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::optional<float> toFloat(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<float>::quiet_NaN();
    if (auto value = decimalFloat(body)) return negative ? -*value : *value;
    // Hexadecimal, binary and octal integers are numbers too.
    const auto integer = toInt(text);
    if (integer) return static_cast<float>(*integer);
    return std::nullopt;
}

}  // namespace yaml_document
