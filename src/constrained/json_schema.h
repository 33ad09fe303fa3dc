#pragma once
// Compiles the subset of JSON Schema that structured output supports into a
// tree of constraint nodes, which the JSON grammar (json_grammar.h) walks
// while the model generates.
//
// Per schema object the first of "anyOf", "oneOf", "const", "enum", "type"
// decides and every other keyword is ignored; none of them (or a boolean
// schema) means any value. Types: null, boolean, integer, number (with
// minimum/maximum/exclusive bounds, kept but not enforced), string (minLength,
// maxLength, pattern: compiled but not enforced), array (items, minItems,
// maxItems) and object (properties, required, additionalProperties).
//
// Schemas come from requests: nesting deeper than kMaxDepth fails with
// InvalidSchema instead of exhausting the stack.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "constrained/regex.h"

namespace constrained {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

enum class NodeKind : std::uint8_t {
    any = 0,
    null = 1,
    boolean = 2,
    integer = 3,
    number = 4,
    string = 5,
    array = 6,
    object = 7,
    enum_ = 8,   // exactly one of enum_values
    union_ = 9,  // one of alternatives
};

struct Node;

struct Property {
    std::string name;
    const Node* node = nullptr;
    bool required = false;
};

struct Node {
    NodeKind kind = NodeKind::any;
    const Pattern* pattern = nullptr;  // string: compiled "pattern"
    std::optional<double> minimum, maximum, exclusiveMinimum, exclusiveMaximum;
    const Node* items = nullptr;         // array: element schema (null: any value)
    std::vector<Property> properties;    // object: sorted by name, byte order
    bool additional_allowed = false;     // object: undeclared keys allowed (always set on `any`)
    std::vector<std::string> enum_values;  // enum: canonical JSON text of each value
    std::vector<const Node*> alternatives;  // union
    std::optional<std::uint32_t> minLength, maxLength, minItems, maxItems;

    // union (256 entries, empty for other kinds): the node that a value
    // beginning with each byte must satisfy (null: no alternative starts with
    // that byte). One alternative is used as it is; enum-like alternatives
    // (enum, null, boolean) sharing a byte are merged into one enum, numeric
    // ones into the widest numeric node; any other overlap allows any value of
    // the JSON kind the byte begins.
    std::vector<const Node*> by_first_byte;
};

// Owns every node and compiled pattern of one compilation; released as a whole.
class Arena {
public:
    Node& newNode(NodeKind kind);
    const Pattern& keepPattern(Pattern pattern);

private:
    std::deque<Node> nodes_;
    std::deque<Pattern> patterns_;
};

// The constant "any value" node (additional_allowed set).
const Node& anyNode();

// Compiles a schema. Errors: InvalidSchema, UnsupportedConstruct,
// InvalidPattern, OutOfMemory. On failure the arena keeps what was made.
base::Result<const Node*> parseNode(Arena& arena, const Json& schema);

// Appends the canonical JSON text of a value: no whitespace, object members
// sorted by key (stable), floats in plain decimal with the shortest digits.
void writeCanonical(std::string& out, const Json& value);

// The canonical text of each value, in order.
std::vector<std::string> makeEnumValues(const Json& values);

// A non-negative integer member (clamped to 32 bits); anything else is absent.
std::optional<std::uint32_t> readU32(const Json& object, const char* key);
// An integer or float member; anything else is absent.
std::optional<double> readF64(const Json& object, const char* key);

}  // namespace constrained
