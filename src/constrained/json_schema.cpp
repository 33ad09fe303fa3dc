/*
 * Turns a parsed JSON Schema into constraint nodes stored in the caller's Arena. parseNode starts
 * parseAt, which lets one keyword decide and comes back to itself through parseAnyOf,
 * parseSingleType and parseProperties, with a depth count that stops runaway nesting. Schemas with
 * alternatives end in makeUnion, which works out in advance which node applies for each possible
 * first byte of a value. The first error ends the compilation. Nodes refer to one another by raw
 * pointer, so the arena must outlive the returned root.
 */
#include "constrained/json_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "base/error_names.h"
#include "base/json_value.h"

namespace constrained {

// The reference stays valid while more nodes are added, because a deque does not move its elements
// on emplace_back. parseSingleType relies on this: it holds an array or object node while the
// child schemas are compiled into the same arena.
Node& Arena::newNode(NodeKind kind) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    // An object node starts with undeclared keys refused; parseSingleType changes that only when
    // the schema has "additionalProperties".
    node.additional_allowed = kind == NodeKind::any;
    return node;
}

// node.pattern keeps the address of the stored element, which later additions to the deque leave
// in place.
const Pattern& Arena::keepPattern(Pattern pattern) { return patterns_.emplace_back(std::move(pattern)); }

const Node& anyNode() {
    // One shared node, built on first use and owned by no arena, so releasing an arena leaves
    // pointers to it valid.
    static const Node node = [] {
        Node n;
        n.kind = NodeKind::any;
        n.additional_allowed = true;
        return n;
    }();
    return node;
}

namespace {

constexpr std::size_t kMaxMergedEnumValues = 64;

base::Result<const Node*> parseAt(Arena& arena, const Json& schema, int depth);

// std::unexpected converts to a base::Result of whatever value type, so functions with different
// results can return this directly.
std::unexpected<base::Error> invalidSchema(std::string detail) { return base::fail("InvalidSchema", std::move(detail)); }

// Whether a value of this (non-union) node can begin with byte b.
bool startsWith(const Node& node, std::uint8_t b) {
    const bool numeric = b == '-' || (b >= '0' && b <= '9');
    switch (node.kind) {
        case NodeKind::any:
            return b == '"' || numeric || b == '[' || b == '{' || b == 'f' || b == 'n' || b == 't';
        case NodeKind::null: return b == 'n';
        case NodeKind::boolean: return b == 't' || b == 'f';
        case NodeKind::integer:
        case NodeKind::number: return numeric;
        case NodeKind::string: return b == '"';
        case NodeKind::array: return b == '[';
        case NodeKind::object: return b == '{';
        case NodeKind::enum_:
            // The canonical text of a string includes its quotes, so the enum value "red" is found
            // under '"' and not under 'r'.
            return std::any_of(node.enum_values.begin(), node.enum_values.end(),
                               [&](const std::string& v) { return !v.empty() && static_cast<std::uint8_t>(v[0]) == b; });
        case NodeKind::union_: return node.by_first_byte[b] != nullptr;
    }
    return false;
}

bool enumLike(NodeKind kind) { return kind == NodeKind::enum_ || kind == NodeKind::null || kind == NodeKind::boolean; }
bool numericKind(NodeKind kind) { return kind == NodeKind::integer || kind == NodeKind::number; }

// One node for several alternatives that all accept values beginning with byte b.
const Node* mergeCandidates(Arena& arena, const std::vector<const Node*>& candidates, std::uint8_t b) {
    auto all = [&](auto predicate) {
        return std::all_of(candidates.begin(), candidates.end(), [&](const Node* n) { return predicate(n->kind); });
    };
    if (all(numericKind)) {
        // Every integer is also a number, so a number node covers both kinds: for the types
        // integer and number, the byte '5' leads to the number node. With integers alone the first
        // candidate stands for all of them, bounds included.
        auto number = std::find_if(candidates.begin(), candidates.end(),
                                   [](const Node* n) { return n->kind == NodeKind::number; });
        return number != candidates.end() ? *number : candidates.front();
    }
    if (all(enumLike)) {
        std::vector<std::string> values;
        // Keeps only texts that begin with b, once each. For a boolean beside the enum [true, 7]
        // and b = 't', the list ends up as just "true": "false" and "7" fail the first-byte test
        // and the second "true" is a duplicate.
        auto addValue = [&](const std::string& v) {
            if (!v.empty() && static_cast<std::uint8_t>(v[0]) == b && std::find(values.begin(), values.end(), v) == values.end())
                values.push_back(v);
        };
        for (const Node* n : candidates) {
            if (n->kind == NodeKind::null) addValue("null");
            if (n->kind == NodeKind::boolean) {
                addValue("true");
                addValue("false");
            }
            for (const std::string& v : n->enum_values) addValue(v);
        }
        // The grammar keeps the remaining enum candidates in a 64-bit mask, so a longer list is
        // not turned into an enum and falls through to the any-value node.
        if (values.size() <= kMaxMergedEnumValues) {
            Node& merged = arena.newNode(NodeKind::enum_);
            merged.enum_values = std::move(values);
            return &merged;
        }
    }
    // Candidates with no common node end here. Two object alternatives both begin with '{', for
    // example, so neither one's properties constrain the value.
    return &anyNode();
}

Node& makeUnion(Arena& arena, std::vector<const Node*> alternatives) {
    Node& node = arena.newNode(NodeKind::union_);
    node.alternatives = std::move(alternatives);
    node.by_first_byte.assign(256, nullptr);
    // For the types string and null, the entry for '"' becomes the string node, the entry for 'n'
    // the null node, and the other 254 stay null.
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        std::vector<const Node*> candidates;
        bool anyValue = false;
        for (const Node* alt : node.alternatives) {
            // A nested union's entries are already resolved to non-union nodes. Taking them
            // directly flattens the nesting, so by_first_byte never points at another union.
            const Node* candidate = alt->kind == NodeKind::union_ ? alt->by_first_byte[b] : (startsWith(*alt, byte) ? alt : nullptr);
            if (!candidate) continue;
            anyValue = anyValue || candidate->kind == NodeKind::any;
            candidates.push_back(candidate);
        }
        if (candidates.empty()) continue;
        // An alternative that takes any value absorbs the others, so there is nothing to merge.
        if (anyValue) node.by_first_byte[b] = &anyNode();
        else if (candidates.size() == 1) node.by_first_byte[b] = candidates.front();
        else node.by_first_byte[b] = mergeCandidates(arena, candidates, byte);
    }
    return node;
}

base::Result<std::vector<Property>> parseProperties(Arena& arena, const Json& properties, const Json* required,
                                                    int depth) {
    if (!properties.is_object()) return invalidSchema("\"properties\" is not an object");
    std::set<std::string> requiredNames;
    if (required) {
        if (!required->is_array()) return invalidSchema("\"required\" is not an array of strings");
        for (const Json& name : *required) {
            if (!name.is_string()) return invalidSchema("\"required\" is not an array of strings");
            requiredNames.insert(name.get<std::string>());
        }
    }
    std::vector<Property> list;
    for (const auto& [name, schema] : properties.items()) {
        auto node = parseAt(arena, schema, depth + 1);
        if (!node) return std::unexpected(node.error());
        list.push_back(Property{name, *node, requiredNames.count(name) > 0});
    }
    // ordered_json iterates in document order, while Node::properties must be sorted by name.
    // std::string compares bytes as unsigned, so "Z" comes before "a" and both come before names
    // that start with a non-ASCII character.
    std::stable_sort(list.begin(), list.end(), [](const Property& a, const Property& b) { return a.name < b.name; });
    return list;
}

// For a list of types this runs once per name with the same schema, and each run reads only the
// keywords of its own type. With the types string and array, maxLength 5 and maxItems 2, the
// string node gets the 5 and the array node the 2.
base::Result<const Node*> parseSingleType(Arena& arena, const Json& schema, const std::string& type, int depth) {
    if (type == "null") return &arena.newNode(NodeKind::null);
    if (type == "boolean") return &arena.newNode(NodeKind::boolean);
    if (type == "integer" || type == "number") {
        Node& node = arena.newNode(type == "integer" ? NodeKind::integer : NodeKind::number);
        node.minimum = readF64(schema, "minimum");
        node.maximum = readF64(schema, "maximum");
        node.exclusiveMinimum = readF64(schema, "exclusiveMinimum");
        node.exclusiveMaximum = readF64(schema, "exclusiveMaximum");
        return &node;
    }
    if (type == "string") {
        Node& node = arena.newNode(NodeKind::string);
        if (auto it = schema.find("pattern"); it != schema.end()) {
            if (!it->is_string()) return invalidSchema("\"pattern\" is not a string");
            auto compiled = compilePattern(it->get_ref<const std::string&>());
            if (!compiled) return base::fail("InvalidPattern", compiled.error().detail);
            node.pattern = &arena.keepPattern(std::move(*compiled));
        }
        node.minLength = readU32(schema, "minLength");
        node.maxLength = readU32(schema, "maxLength");
        return &node;
    }
    if (type == "array") {
        Node& node = arena.newNode(NodeKind::array);
        if (auto it = schema.find("items"); it != schema.end()) {
            if (it->is_array()) return base::fail("UnsupportedConstruct", "\"items\" given as an array (tuple form)");
            auto items = parseAt(arena, *it, depth + 1);
            if (!items) return items;
            node.items = *items;
        }
        node.minItems = readU32(schema, "minItems");
        node.maxItems = readU32(schema, "maxItems");
        return &node;
    }
    if (type == "object") {
        Node& node = arena.newNode(NodeKind::object);
        // A value that is not a boolean, such as a schema object, counts as permission and is not
        // compiled itself.
        if (auto it = schema.find("additionalProperties"); it != schema.end())
            node.additional_allowed = !it->is_boolean() || it->get<bool>();
        if (auto it = schema.find("properties"); it != schema.end()) {
            auto req = schema.find("required");
            auto list = parseProperties(arena, *it, req != schema.end() ? &*req : nullptr, depth);
            if (!list) return std::unexpected(list.error());
            node.properties = std::move(*list);
        }
        return &node;
    }
    return base::fail("UnsupportedConstruct", fmt::format("type \"{}\"", type));
}

base::Result<const Node*> parseAnyOf(Arena& arena, const Json& value, int depth) {
    // An empty list would give a union whose table has no entry, so that no value could ever
    // begin.
    if (!value.is_array() || value.empty()) return invalidSchema("\"anyOf\"/\"oneOf\" is not a non-empty array");
    std::vector<const Node*> alternatives;
    for (const Json& element : value) {
        auto node = parseAt(arena, element, depth + 1);
        if (!node) return node;
        alternatives.push_back(*node);
    }
    return &makeUnion(arena, std::move(alternatives));
}

base::Result<const Node*> parseAt(Arena& arena, const Json& schema, int depth) {
    // The root is at depth 0, so depth 128 still passes and 129 fails. Each step into a property,
    // "items" or an alternative adds one.
    if (depth > kMaxDepth) return invalidSchema(fmt::format("schema nests deeper than {} levels", kMaxDepth));
    if (schema.is_boolean()) return &arena.newNode(NodeKind::any);
    if (!schema.is_object()) return invalidSchema("a schema must be an object or a boolean");

    // The order of these lookups is the precedence between keywords: a schema with both "type":
    // "string" and "enum": ["a"] becomes an enum node, and its type is not read.
    if (auto it = schema.find("anyOf"); it != schema.end()) return parseAnyOf(arena, *it, depth);
    if (auto it = schema.find("oneOf"); it != schema.end()) return parseAnyOf(arena, *it, depth);
    if (auto it = schema.find("const"); it != schema.end()) {
        Node& node = arena.newNode(NodeKind::enum_);
        node.enum_values.emplace_back();
        writeCanonical(node.enum_values.back(), *it);
        return &node;
    }
    if (auto it = schema.find("enum"); it != schema.end()) {
        if (!it->is_array()) return invalidSchema("\"enum\" is not an array");
        Node& node = arena.newNode(NodeKind::enum_);
        node.enum_values = makeEnumValues(*it);
        return &node;
    }
    if (auto it = schema.find("type"); it != schema.end()) {
        if (it->is_string()) return parseSingleType(arena, schema, it->get_ref<const std::string&>(), depth);
        if (!it->is_array()) return invalidSchema("\"type\" is neither a string nor an array of strings");
        std::vector<const Node*> alternatives;
        for (const Json& name : *it) {
            if (!name.is_string()) return invalidSchema("\"type\" is neither a string nor an array of strings");
            auto node = parseSingleType(arena, schema, name.get_ref<const std::string&>(), depth);
            if (!node) return node;
            alternatives.push_back(*node);
        }
        if (alternatives.empty()) return invalidSchema("\"type\" is an empty array");
        // A list with a single name also becomes a union, whose table then points straight at that
        // one node.
        return &makeUnion(arena, std::move(alternatives));
    }
    return &arena.newNode(NodeKind::any);
}

}  // namespace

base::Result<const Node*> parseNode(Arena& arena, const Json& schema) {
    // Only a failed allocation is turned into an error result; other exceptions pass through to
    // the caller.
    try {
        return parseAt(arena, schema, 0);
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "compiling a schema");
    }
}

// Enum values are matched against the output as text, so member order has to be fixed:
// {"b":1,"a":2} is written as {"a":2,"b":1}.
void writeCanonical(std::string& out, const Json& value) { base::appendJsonValue(out, value, {.sortedKeys = true}); }

std::vector<std::string> makeEnumValues(const Json& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    // Order and duplicates are kept here; only mergeCandidates drops repeated texts.
    for (const Json& value : values) {
        std::string text;
        writeCanonical(text, value);
        text.shrink_to_fit();
        texts.push_back(std::move(text));
    }
    return texts;
}

std::optional<std::uint32_t> readU32(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // is_number_integer is true for unsigned values as well, so this test comes first. Values
    // above the signed 64-bit range would otherwise be read through int64_t.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Clamping avoids wrap-around: 5000000000 becomes 4294967295, where a bare cast would give
        // 705032704.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        // A negative limit is treated as if it had not been given.
        if (v < 0) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    }
    // Floats end here too, so 3.0 is not taken as 3.
    return std::nullopt;
}

std::optional<double> readF64(const Json& object, const char* key) {
    auto it = object.find(key);
    // Integers pass this test as well and are converted, so "minimum": 3 yields 3.0.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace constrained
