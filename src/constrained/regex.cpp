/*
 * Compiles a regular expression into a nondeterministic automaton over bytes, in the manner of
 * Thompson's construction. Parser reads the text by recursive descent and asks Builder for states.
 * Each parsing step yields a Fragment, a piece of automaton with one entry and one exit, which is
 * joined to its neighbours by epsilon edges. Only Parser::run marks an accepting state, once the
 * whole text has been read. Limits on states, group depth and repetition counts bound the work
 * that one pattern can cause.
 */
#include "constrained/regex.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/error_names.h"

namespace constrained {

void ByteClass::addRange(std::uint8_t lo, std::uint8_t hi) {
    // The counter is wider than a byte so that the loop ends when hi is 255; a std::uint8_t would
    // wrap to 0 and run on.
    for (unsigned b = lo; b <= hi; ++b) add(static_cast<std::uint8_t>(b));
}

void ByteClass::addAll(const ByteClass& other) {
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] |= other.bits[i];
}

void ByteClass::invert() {
    // Every bit is flipped, so a complement also takes control bytes and the bytes from 0x80 up,
    // which occur inside multi-byte UTF-8 characters.
    for (auto& word : bits) word = ~word;
}

namespace {

// Both members are indexes into Builder::states. Joining a fragment adds edges to its own states,
// so a fragment may be used in one place only; a second occurrence needs fresh states.
struct Fragment {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// The built-in class of \d, \s, \w or their complements; none for another letter.
std::optional<ByteClass> builtinClass(char letter) {
    ByteClass cls;
    switch (letter) {
        case 'd': case 'D': cls.addRange('0', '9'); break;
        case 's': case 'S':
            for (std::uint8_t b : {' ', '\t', '\n', '\x0b', '\x0c', '\r'}) cls.add(b);
            break;
        case 'w': case 'W':
            cls.addRange('A', 'Z');
            cls.addRange('a', 'z');
            cls.addRange('0', '9');
            cls.add('_');
            break;
        default: return std::nullopt;
    }
    // Only the six letters handled above get this far, and the capital ones mean the complement:
    // \D is every byte except '0' to '9'.
    if (letter >= 'A' && letter <= 'Z') cls.invert();
    return cls;
}

// The byte an escape letter stands for outside the built-in classes.
std::uint8_t escapedByte(char letter) {
    switch (letter) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        // Other letters stand for themselves, which is how "\." gives a plain dot.
        default: return static_cast<std::uint8_t>(letter);
    }
}

class Builder {
public:
    std::vector<State> states;

    // Returns an index and not a reference, because adding a state may move the vector's storage.
    // The limit is checked before growing, so the failure leaves the states as they were.
    base::Result<std::uint32_t> newState() {
        if (states.size() >= kMaxStates)
            return base::fail("InvalidPattern", fmt::format("pattern needs more than {} automaton states", kMaxStates));
        states.emplace_back();
        return static_cast<std::uint32_t>(states.size() - 1);
    }

    void epsilon(std::uint32_t from, std::uint32_t to) { states[from].edges.push_back(Edge{to, EdgeKind::epsilon, 0, {}}); }

    // Two new states joined by one consuming edge.
    base::Result<Fragment> consuming(Edge edge) {
        auto s = newState();
        if (!s) return std::unexpected(s.error());
        auto e = newState();
        if (!e) return std::unexpected(e.error());
        // Callers pass 0 as the target, since the exit state does not exist until now.
        edge.target = *e;
        states[*s].edges.push_back(edge);
        return Fragment{*s, *e};
    }

    base::Result<Fragment> empty() {
        auto s = newState();
        if (!s) return std::unexpected(s.error());
        // Entry and exit are the same state, so the fragment matches the empty text and can still
        // be joined or wrapped like any other.
        return Fragment{*s, *s};
    }

    // Wraps f with two new states: `skip` allows passing by, `loop` allows repeating.
    base::Result<Fragment> wrap(Fragment f, bool skip, bool loop) {
        auto s = newState();
        if (!s) return std::unexpected(s.error());
        auto e = newState();
        if (!e) return std::unexpected(e.error());
        // For a star the edges are s to f.start, s to e, f.end back to f.start, and f.end to e;
        // plus leaves out s to e, opt leaves out the way back. Nested stars such as "(a*)*"
        // produce cycles made of epsilon edges alone, so code that follows them must remember the
        // states it has visited.
        epsilon(*s, f.start);
        if (skip) epsilon(*s, *e);
        if (loop) epsilon(f.end, f.start);
        epsilon(f.end, *e);
        return Fragment{*s, *e};
    }

    base::Result<Fragment> opt(Fragment f) { return wrap(f, true, false); }
    base::Result<Fragment> star(Fragment f) { return wrap(f, true, true); }
    base::Result<Fragment> plus(Fragment f) { return wrap(f, false, true); }

    Fragment concat(Fragment a, Fragment b) {
        epsilon(a.end, b.start);
        return Fragment{a.start, b.end};
    }
};

class Parser {
public:
    explicit Parser(std::string_view pattern) : text_(pattern) {}

    base::Result<Pattern> run() {
        auto frag = parseExpr();
        if (!frag) return std::unexpected(frag.error());
        // parseExpr stops only at the end of the text or at a ')' that no open group claims, so
        // leftover text always means a stray ')'.
        if (pos_ != text_.size())
            return base::fail("InvalidPattern", fmt::format("unexpected ')' at byte {}", pos_));
        // Joining moves the exit outwards, so only the exit of the finished fragment can accept.
        // The states are then moved out, which makes run usable once per Parser.
        builder_.states[frag->end].accept = true;
        builder_.states.shrink_to_fit();
        return Pattern{std::move(builder_.states), frag->start};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t depth_ = 0;
    Builder builder_;

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Alternatives nest to the left: ((A|B)|C).
    base::Result<Fragment> parseExpr() {
        auto left = parseConcat();
        if (!left) return left;
        while (!atEnd() && peek() == '|') {
            ++pos_;
            auto right = parseConcat();
            if (!right) return right;
            // Each '|' costs two states: a new entry leading to both sides and a new exit reached
            // from both. For "a|b|c" the fragment for "a|b" becomes the left side of the second
            // round.
            auto s = builder_.newState();
            if (!s) return std::unexpected(s.error());
            auto e = builder_.newState();
            if (!e) return std::unexpected(e.error());
            builder_.epsilon(*s, left->start);
            builder_.epsilon(*s, right->start);
            builder_.epsilon(left->end, *e);
            builder_.epsilon(right->end, *e);
            left = Fragment{*s, *e};
        }
        return left;
    }

    base::Result<Fragment> parseConcat() {
        std::optional<Fragment> result;
        while (!atEnd() && peek() != ')' && peek() != '|') {
            // Remembered so that a counted repetition can go back and parse the same atom again.
            const std::size_t atomStart = pos_;
            auto atom = parseAtom();
            if (!atom) return atom;
            auto quantified = parseQuantifier(*atom, atomStart);
            if (!quantified) return quantified;
            result = result ? builder_.concat(*result, *quantified) : *quantified;
        }
        if (result) return *result;
        // Reached for an empty pattern, for "()" and for an empty alternative as in "a|", all of
        // which match the empty text.
        return builder_.empty();
    }

    // Applies the quantifier after an atom, if any; counted repetition re-parses the atom's text.
    base::Result<Fragment> parseQuantifier(Fragment atom, std::size_t atomStart) {
        if (atEnd()) return atom;
        base::Result<Fragment> result = atom;
        switch (peek()) {
            case '*': ++pos_; result = builder_.star(atom); break;
            case '+': ++pos_; result = builder_.plus(atom); break;
            case '?': ++pos_; result = builder_.opt(atom); break;
            case '{': result = parseCounted(atom, atomStart); break;
            default: return atom;
        }
        // A '?' or '+' straight after a quantifier is skipped and leaves the automaton unchanged,
        // so "a*?" compiles like "a*". Another '*', as in "a**", is left for parseAtom, which
        // rejects it.
        if (result && !atEnd() && (peek() == '?' || peek() == '+')) ++pos_;
        return result;
    }

    base::Result<std::uint32_t> parseCount() {
        const std::size_t begin = pos_;
        std::uint64_t value = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(peek() - '0');
            // Checking after every digit keeps value within 32 bits before the next multiplication
            // by ten, so the 64-bit arithmetic cannot overflow however many digits follow.
            if (value > 0xFFFFFFFFull)
                return base::fail("InvalidPattern", fmt::format("repetition count at byte {} does not fit 32 bits", begin));
            ++pos_;
        }
        // At least one digit is required, so "{,3}" is an error and not a range starting at zero.
        if (pos_ == begin) return base::fail("InvalidPattern", fmt::format("repetition count missing at byte {}", begin));
        if (value > kMaxRepeat)
            return base::fail("InvalidPattern",
                              fmt::format("repetition count {} is over the limit of {}", value, kMaxRepeat));
        return static_cast<std::uint32_t>(value);
    }

    base::Result<Fragment> parseCounted(Fragment first, std::size_t atomStart) {
        // pos_ is on the '{' here, which is exactly where the atom's text ended; copy uses this to
        // check each re-parse.
        const std::size_t atomEnd = pos_;
        ++pos_;  // "{"
        auto n = parseCount();
        if (!n) return std::unexpected(n.error());
        // Without a comma the upper bound equals the lower, so "a{3}" adds no optional copies.
        std::uint32_t m = *n;
        bool open = false;  // "{n,}"
        if (!atEnd() && peek() == ',') {
            ++pos_;
            if (!atEnd() && peek() == '}') {
                open = true;
            } else {
                auto upper = parseCount();
                if (!upper) return std::unexpected(upper.error());
                m = *upper;
            }
        }
        if (atEnd() || peek() != '}') return base::fail("InvalidPattern", "repetition without closing '}'");
        ++pos_;
        if (m < *n) return base::fail("InvalidPattern", fmt::format("repetition {{{},{}}} is reversed", *n, m));
        const std::size_t resume = pos_;

        // Builds a new set of states for the atom by parsing its text again. Every successful
        // parse adds at least one state, so nested counts, which multiply, run into kMaxStates and
        // cannot grow without end.
        auto copy = [&]() -> base::Result<Fragment> {
            pos_ = atomStart;
            auto again = parseAtom();
            if (again && pos_ != atomEnd) return base::fail("InvalidPattern", "atom re-parse mismatch");
            return again;
        };

        // "a{2,4}" becomes a, a, a?, a?: the first atom, one copy from the next loop and two
        // optional copies from the last. "a{2,}" becomes a, a, a*. With a lower bound of 0 the
        // first atom stays unconnected, though its states still count towards the limit.
        base::Result<Fragment> result = *n == 0 ? builder_.empty() : base::Result<Fragment>(first);
        for (std::uint32_t i = 1; result && i < *n; ++i) {
            auto next = copy();
            if (!next) return next;
            result = builder_.concat(*result, *next);
        }
        if (result && open) {
            auto next = copy();
            if (!next) return next;
            auto looped = builder_.star(*next);
            if (!looped) return looped;
            result = builder_.concat(*result, *looped);
        }
        for (std::uint32_t i = *n; result && !open && i < m; ++i) {
            auto next = copy();
            if (!next) return next;
            auto optional = builder_.opt(*next);
            if (!optional) return optional;
            result = builder_.concat(*result, *optional);
        }
        // The copies moved pos_ back into the atom, so reading has to go on after the '}'.
        pos_ = resume;
        return result;
    }

    base::Result<Fragment> parseGroup() {
        ++pos_;  // "("
        if (!atEnd() && peek() == '?') {
            // "(?:" is accepted and treated like a plain group, since no captures are recorded.
            // Other forms, such as lookahead or named groups, are refused.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
                pos_ += 2;
            } else {
                return base::fail("UnsupportedConstruct", fmt::format("group form \"(?\" at byte {}", pos_ - 1));
            }
        }
        // Groups recurse through parseExpr, so this limit bounds the use of the stack. The count
        // drops again on leaving a group, and a re-parsed group therefore starts at the same depth
        // as the first time.
        if (++depth_ > kMaxGroupDepth)
            return base::fail("InvalidPattern", fmt::format("groups nest deeper than {}", kMaxGroupDepth));
        auto inner = parseExpr();
        --depth_;
        if (!inner) return inner;
        if (atEnd() || peek() != ')') return base::fail("InvalidPattern", "unterminated group");
        ++pos_;
        return inner;
    }

    base::Result<Fragment> parseAtom() {
        const char c = peek();
        switch (c) {
            case '(': return parseGroup();
            // Anchors consume nothing and put no condition on the position; they become an empty
            // fragment.
            case '^': case '$': ++pos_; return builder_.empty();
            case '.': {
                ++pos_;
                ByteClass all;
                // '.' takes one byte, whichever it is except a line feed: the class starts with
                // only that byte and is then inverted.
                all.add('\n');
                all.invert();
                return builder_.consuming(Edge{0, EdgeKind::byteClass, 0, all});
            }
            case '[': return parseClass();
            case '\\': {
                if (pos_ + 1 >= text_.size()) return base::fail("InvalidPattern", "pattern ends with '\\'");
                const char letter = text_[pos_ + 1];
                pos_ += 2;
                ByteClass cls;
                if (auto builtin = builtinClass(letter)) {
                    cls = *builtin;
                } else {
                    cls.add(escapedByte(letter));
                }
                return builder_.consuming(Edge{0, EdgeKind::byteClass, 0, cls});
            }
            // An unpaired ']' is not in this list and falls to the default as an ordinary byte.
            case ')': case '*': case '+': case '?': case '{': case '|': case '}':
                return base::fail("InvalidPattern", fmt::format("'{}' at byte {} where an atom is expected", c, pos_));
            default:
                // A non-ASCII character in the pattern is read as several atoms, one for each of
                // its UTF-8 bytes.
                ++pos_;
                return builder_.consuming(Edge{0, EdgeKind::byte, static_cast<std::uint8_t>(c), {}});
        }
    }

    // One member of a bracket class: a byte, or an escape (possibly a built-in class).
    struct ClassMember {
        std::uint8_t byte = 0;
        std::optional<ByteClass> builtin;
    };

    base::Result<ClassMember> parseClassChar() {
        // The caller must have checked that text remains. For a built-in class the byte is left at
        // 0 and has no meaning.
        if (peek() != '\\') return ClassMember{static_cast<std::uint8_t>(text_[pos_++]), std::nullopt};
        if (pos_ + 1 >= text_.size()) return base::fail("InvalidPattern", "unterminated class");
        const char letter = text_[pos_ + 1];
        pos_ += 2;
        if (auto builtin = builtinClass(letter)) return ClassMember{0, builtin};
        return ClassMember{escapedByte(letter), std::nullopt};
    }

    base::Result<Fragment> parseClass() {
        ++pos_;  // "["
        bool negate = false;
        if (!atEnd() && peek() == '^') {
            negate = true;
            ++pos_;
        }
        ByteClass cls;
        bool first = true;
        while (true) {
            if (atEnd()) return base::fail("InvalidPattern", "unterminated class");
            // A ']' in first place is a member and does not close the class, so "[]a]" takes ']'
            // or 'a'; the same holds after "[^".
            if (peek() == ']' && !first) break;
            first = false;
            auto low = parseClassChar();
            if (!low) return std::unexpected(low.error());
            // A '-' makes a range only when another member follows it. In "[a-]" it is followed by
            // the closing bracket, so the next round adds it as a plain byte.
            const bool range = pos_ + 1 < text_.size() && peek() == '-' && text_[pos_ + 1] != ']';
            if (!range) {
                if (low->builtin) cls.addAll(*low->builtin);
                else cls.add(low->byte);
                continue;
            }
            ++pos_;  // "-"
            auto high = parseClassChar();
            if (!high) return std::unexpected(high.error());
            // A class such as \d has no single byte that could serve as a bound, so "[\d-z]" is an
            // error.
            if (low->builtin || high->builtin) return base::fail("InvalidPattern", "built-in class used as a range end");
            if (high->byte < low->byte) return base::fail("InvalidPattern", "reversed class range");
            cls.addRange(low->byte, high->byte);
        }
        ++pos_;  // "]"
        // Inversion waits until every member is gathered, so "[^a-c_]" excludes all four bytes;
        // done earlier, later members would be added back to the class.
        if (negate) cls.invert();
        return builder_.consuming(Edge{0, EdgeKind::byteClass, 0, cls});
    }
};

}  // namespace

base::Result<Pattern> compilePattern(std::string_view pattern) {
    try {
        // The result holds no view of the text, so the pattern string only has to live until this
        // call returns.
        return Parser(pattern).run();
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "compiling a pattern");
    }
}

}  // namespace constrained
