#pragma once
// A small byte-level regular-expression compiler for the "pattern" keyword of
// JSON schemas. A pattern becomes a nondeterministic automaton (Thompson
// construction) over bytes: a multi-byte UTF-8 character is a sequence of
// literal bytes, and inside a bracket class each of its bytes is a member.
//
// Supported: literals, ".", bracket classes with ranges and negation, the
// escapes \d \D \s \S \w \W \n \r \t (any other escaped byte is that byte),
// groups "(...)" and "(?:...)", alternation, "*", "+", "?", counted repetition
// "{n}", "{n,}", "{n,m}" (a following "?" or "+" is accepted and ignored),
// and "^" / "$" (which match the empty string).
//
// Patterns come from requests, so the automaton is bounded: counts above
// kMaxRepeat, groups nested deeper than kMaxGroupDepth and automata larger
// than kMaxStates fail with InvalidPattern.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace constrained {

inline constexpr std::uint32_t kMaxRepeat = 10'000;
inline constexpr std::uint32_t kMaxStates = 100'000;
inline constexpr std::uint32_t kMaxGroupDepth = 256;

// A set of byte values.
struct ByteClass {
    std::array<std::uint64_t, 4> bits{};

    void add(std::uint8_t b) { bits[b >> 6] |= std::uint64_t{1} << (b & 63); }
    bool has(std::uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
    void addRange(std::uint8_t lo, std::uint8_t hi);
    void addAll(const ByteClass& other);
    void invert();
};

enum class EdgeKind : std::uint8_t { byte, byteClass, epsilon };

struct Edge {
    std::uint32_t target = 0;
    EdgeKind kind = EdgeKind::epsilon;
    std::uint8_t byte = 0;    // for EdgeKind::byte
    ByteClass byteClass;      // for EdgeKind::byteClass
};

struct State {
    std::vector<Edge> edges;  // in the order they were added
    bool accept = false;
};

// The compiled automaton; exactly one state (the end of the expression) accepts.
struct Pattern {
    std::vector<State> states;
    std::uint32_t start = 0;
};

// Errors: InvalidPattern (malformed, or over one of the limits above),
// UnsupportedConstruct ("(?" not followed by ":": look-around, flags, names).
base::Result<Pattern> compilePattern(std::string_view pattern);

}  // namespace constrained
