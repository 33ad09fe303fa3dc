#include "cli/yaml_document.h"

#include <yaml.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <map>

#include "base/text.h"

namespace yaml_document {
namespace {

// Deeper nesting, or more nodes once aliases are expanded, than any
// configuration needs is refused while the text is read, before the reader
// builds what it describes.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

std::string problemOf(const yaml_parser_t& parser) {
    std::string text = parser.problem != nullptr ? parser.problem : "malformed YAML";
    if (parser.context != nullptr) text = std::string(parser.context) + ": " + text;
    return text + " at line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
           std::to_string(parser.problem_mark.column + 1);
}

// One parser event, released when it goes out of scope.
struct Event {
    yaml_event_t event{};
    bool held = false;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (held) yaml_event_delete(&event);
    }
    yaml_event_type_t type() const { return event.type; }
};

// A node and the nodes it holds, itself included.
struct Counted {
    Node node;
    std::size_t nodes = 1;
};

// Builds the tree from the parser's events, one node at a time, counting
// depth and nodes as it goes: an alias copies its anchor's node, so a few
// lines of aliases can describe millions of nodes, and the count refuses
// them before they are copied.
class Builder {
public:
    explicit Builder(yaml_parser_t& parser) : parser_(parser) {}

    base::Result<void> next(Event& event) {
        if (yaml_parser_parse(&parser_, &event.event) == 0) return base::fail("parseError", problemOf(parser_));
        event.held = true;
        return {};
    }

    // The node that `first` opens; the events up to its end are read.
    base::Result<Counted> node(const Event& first, int depth) {
        if (depth > kMaxDepth) return base::fail("parseError", "nesting deeper than " + std::to_string(kMaxDepth));
        base::Result<Counted> built = base::fail("parseError", "unreadable node");
        const unsigned char* anchor = nullptr;
        switch (first.type()) {
            case YAML_ALIAS_EVENT:
                return alias(reinterpret_cast<const char*>(first.event.data.alias.anchor));
            case YAML_SCALAR_EVENT:
                anchor = first.event.data.scalar.anchor;
                built = scalar(first);
                break;
            case YAML_SEQUENCE_START_EVENT:
                anchor = first.event.data.sequence_start.anchor;
                built = sequence(depth);
                break;
            case YAML_MAPPING_START_EVENT:
                anchor = first.event.data.mapping_start.anchor;
                built = mapping(depth);
                break;
            default:
                return built;
        }
        if (built && anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = *built;
        return built;
    }

private:
    base::Result<void> add(std::size_t nodes) {
        total_ += nodes;
        if (total_ > kMaxNodes)
            return base::fail("parseError", "more than " + std::to_string(kMaxNodes) + " nodes (aliases expanded)");
        return {};
    }

    base::Result<Counted> alias(const std::string& name) {
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) return base::fail("parseError", "undefined alias '" + name + "'");
        if (auto added = add(found->second.nodes); !added) return std::unexpected(added.error());
        return found->second;
    }

    base::Result<Counted> scalar(const Event& event) {
        if (auto added = add(1); !added) return std::unexpected(added.error());
        Counted counted;
        const auto& data = event.event.data.scalar;
        counted.node.text.assign(reinterpret_cast<const char*>(data.value), data.length);
        counted.node.plain = data.style == YAML_PLAIN_SCALAR_STYLE;
        return counted;
    }

    base::Result<Counted> sequence(int depth) {
        if (auto added = add(1); !added) return std::unexpected(added.error());
        Counted counted;
        counted.node.kind = Node::Kind::sequence;
        for (;;) {
            Event event;
            if (auto read = next(event); !read) return std::unexpected(read.error());
            if (event.type() == YAML_SEQUENCE_END_EVENT) return counted;
            auto item = node(event, depth + 1);
            if (!item) return item;
            counted.nodes += item->nodes;
            counted.node.items.push_back(std::move(item->node));
        }
    }

    base::Result<Counted> mapping(int depth) {
        if (auto added = add(1); !added) return std::unexpected(added.error());
        Counted counted;
        counted.node.kind = Node::Kind::mapping;
        for (;;) {
            Event key_event;
            if (auto read = next(key_event); !read) return std::unexpected(read.error());
            if (key_event.type() == YAML_MAPPING_END_EVENT) return counted;
            auto key = node(key_event, depth + 1);
            if (!key) return key;
            Event value_event;
            if (auto read = next(value_event); !read) return std::unexpected(read.error());
            auto value = node(value_event, depth + 1);
            if (!value) return value;
            // Keys that are not scalars can name no field; they are skipped.
            if (key->node.kind != Node::Kind::scalar) continue;
            counted.nodes += key->nodes + value->nodes;
            counted.node.entries.emplace_back(std::move(key->node.text), std::move(value->node));
        }
    }

    yaml_parser_t& parser_;
    std::map<std::string, Counted> anchors_;
    std::size_t total_ = 0;
};

// Reads events up to one of `type`; fails on anything else.
base::Result<void> expect(Builder& builder, yaml_event_type_t type) {
    Event event;
    if (auto read = builder.next(event); !read) return read;
    if (event.type() != type) return base::fail("parseError", "malformed YAML");
    return {};
}

// The single document of the stream.
base::Result<Node> readStream(Builder& builder) {
    if (auto started = expect(builder, YAML_STREAM_START_EVENT); !started) return std::unexpected(started.error());
    Event event;
    if (auto read = builder.next(event); !read) return std::unexpected(read.error());
    if (event.type() == YAML_STREAM_END_EVENT) return base::fail("parseError", "the file holds no YAML document");
    if (event.type() != YAML_DOCUMENT_START_EVENT) return base::fail("parseError", "malformed YAML");
    Event root_event;
    if (auto read = builder.next(root_event); !read) return std::unexpected(read.error());
    auto root = builder.node(root_event, 0);
    if (!root) return std::unexpected(root.error());
    if (auto ended = expect(builder, YAML_DOCUMENT_END_EVENT); !ended) return std::unexpected(ended.error());
    Event after;
    if (auto read = builder.next(after); !read) return std::unexpected(read.error());
    if (after.type() != YAML_STREAM_END_EVENT)
        return base::fail("parseError", "the file holds more than one YAML document");
    return std::move(root->node);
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
    base::Result<Node> outcome;
    {
        Builder builder(parser);
        outcome = readStream(builder);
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
