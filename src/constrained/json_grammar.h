#pragma once
// A byte-at-a-time pushdown recogniser for JSON text constrained by a compiled
// schema (json_schema.h). The generator asks, before each decoding step, which
// tokens keep the output a valid prefix of an acceptable JSON text:
//
//   constrained::TokenTable table = constrained::TokenTable::build(bytesById, eosIds);  // once per model
//   constrained::Grammar grammar(root);                                                // once per request
//   constrained::TokenMask mask;
//   grammar.allowedTokens(table, mask);            // per step; the state is unchanged
//   for (char c : table.bytes(chosen)) grammar.tryAdvance(c);
//
// or, token by token, with save() / restoreFrom() around tryAdvance().
//
// Enforced: the JSON syntax (strings must be valid UTF-8 with well-formed
// escapes and surrogate pairs), types, enum values in canonical text, union
// alternatives (see Node::by_first_byte), declared keys spelt
// exactly, required keys, additionalProperties, minLength/maxLength (in
// characters), minItems/maxItems. Not enforced: pattern and numeric bounds.
//
// Whitespace between tokens comes in bounded runs: at most one line break
// ("\n" or "\r\n") and kIndentPerLevel spaces or tabs for each open level
// (the root counts as one), so that compact and pretty-printed JSON (indents
// of up to four spaces, or tabs) pass while a sampled reply cannot run on in
// whitespace: every run ends in a token that moves the value on or closes it.
//
// Limits: 64 frames of nesting (the 65th sets overflow()), object keys of at
// most 256 bytes (a character begun there is finished), 64 tracked
// properties per object and 64 values per enum.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "constrained/json_schema.h"

namespace tokenizer {
class Tokenizer;
}

namespace constrained {

inline constexpr std::uint32_t kMaxFrames = 64;
inline constexpr std::uint32_t kMaxKeyBytes = 256;
inline constexpr std::uint32_t kTracked = 64;
inline constexpr int kMaxPasses = 8;
inline constexpr std::uint32_t kIndentPerLevel = 4;

enum class FrameState : std::uint8_t { value, string, number, object, array, enum_, literal, complete };

// Where a string (or an object key) stands within an escape.
enum class Escape : std::uint8_t {
    none,
    backslash,     // after "\"
    unicode,       // reading the 4 hex digits of "\uXXXX"
    lowBackslash,  // after a high surrogate: "\" of the low one expected
    lowU,          // "u" of the low surrogate expected
    lowUnicode,    // reading the low surrogate's hex digits
};

struct Frame {
    const Node* node = nullptr;
    FrameState state = FrameState::value;
    std::uint8_t step = 0;       // number, object, array: position in the value
    Escape escape = Escape::none;
    std::uint8_t hex_left = 0;   // hex digits still expected in a unicode escape
    std::uint8_t utf8_left = 0;  // UTF-8 continuation bytes still expected
    std::uint8_t utf8_min = 0x80, utf8_max = 0xBF;  // range of the next continuation byte
    std::uint16_t code = 0;      // value of the unicode escape being read
    std::uint32_t length = 0;    // string: characters; array: elements; enum, literal: bytes matched; key: bytes
    std::uint64_t mask = 0;      // object: properties seen; enum: remaining candidates
    std::uint64_t keys = 0;      // object key: properties whose names begin with the key so far
    std::int32_t match = -1;     // object: property of the member being read
    const char* literal = nullptr;
    std::uint8_t literal_len = 0;
    // The whitespace run read since this frame's last token (while it is on top).
    std::uint16_t run_spaces = 0;  // spaces and tabs
    std::uint8_t run_break = 0;    // 0: no line break yet; 1: after "\r"; 2: after the line break
};

// A copy of a grammar's state.
struct Saved {
    std::vector<Frame> frames;
    bool overflow = false;
};

// Token ids with their bytes, sorted so that tokens sharing a prefix are
// checked once for that prefix. Tokens with no bytes (special and unused ids)
// are never allowed; the end-of-sequence ids are allowed when the value may end.
class TokenTable {
public:
    static TokenTable build(std::vector<std::string> bytesById, std::vector<std::int32_t> eosIds);
    // The table of a model's tokenizer: each id's decoded bytes, with special
    // tokens left empty (never allowed); the tokenizer's end-of-sequence id and
    // `endIds` (other stop tokens of the model) end the output.
    static TokenTable fromTokenizer(const tokenizer::Tokenizer& tok, std::vector<std::int32_t> endIds = {});

    std::size_t size() const { return bytes_.size(); }
    std::string_view bytes(std::int32_t id) const { return bytes_[static_cast<std::size_t>(id)]; }

private:
    friend class Grammar;
    std::vector<std::string> bytes_;
    std::vector<std::int32_t> order_;   // non-empty tokens by byte order
    std::vector<std::uint32_t> lcp_;    // common prefix length with the previous token in order_
    std::vector<std::int32_t> eos_;
    std::size_t longest_ = 0;
    // Characters of each token in order_ that is plain string content (complete
    // UTF-8, no quote, backslash or control byte); kNotPlain otherwise.
    static constexpr std::uint32_t kNotPlain = 0xFFFFFFFF;
    std::vector<std::uint32_t> plain_chars_;
};

// One bit per token id.
struct TokenMask {
    std::vector<std::uint64_t> bits;
    bool allowed(std::int32_t id) const { return (bits[static_cast<std::size_t>(id) >> 6] >> (id & 63)) & 1; }
    std::size_t count() const;
};

class Grammar {
public:
    // Starts with one frame expecting a value of `root`.
    explicit Grammar(const Node* root);

    // Feeds one byte: true when it is allowed (the state has advanced); false
    // when not (the state may be partly changed: restore it before going on).
    bool tryAdvance(std::uint8_t byte);
    bool tryAdvance(char byte) { return tryAdvance(static_cast<std::uint8_t>(byte)); }

    // Whether the output may end here: the root value is complete (a number or
    // a number-like enum value ends at the end of the output).
    bool canFinish() const;
    bool overflow() const { return overflow_; }
    std::size_t depth() const { return count_; }
    const Frame& top() const { return frames_[count_ - 1]; }

    Saved save() const;
    void restoreFrom(const Saved& saved);

    // Sets `mask` to the tokens whose bytes are all allowed from the current
    // state, plus the end-of-sequence ids when canFinish(). Leaves the state as it was.
    void allowedTokens(const TokenTable& table, TokenMask& mask);

private:
    enum class Verdict : std::uint8_t { accept, reject, again };

    struct UndoEntry {
        std::uint32_t count;
        std::uint32_t index;
        bool overflow;
        Frame frame;
    };

    std::array<Frame, kMaxFrames + 2> frames_{};
    std::uint32_t count_ = 0;
    bool overflow_ = false;
    std::vector<UndoEntry> journal_;  // written while allowedTokens() explores
    bool journaling_ = false;

    void record(std::uint32_t index);
    Frame& edit();
    void push(const Frame& frame);
    void finishTop();
    void undoTo(std::size_t mark);
    bool extendRun(std::uint8_t b);

    Verdict dispatch(std::uint8_t b);
    Verdict startValue(Frame& f, std::uint8_t b);
    Verdict startAnyValue(Frame& f, std::uint8_t b);
    Verdict onString(Frame& f, std::uint8_t b);
    Verdict onNumber(Frame& f, std::uint8_t b);
    Verdict onArray(Frame& f, std::uint8_t b);
    Verdict onObject(Frame& f, std::uint8_t b);
    Verdict onKeyByte(Frame& f, std::uint8_t b);
    Verdict onEnum(Frame& f, std::uint8_t b);
    Verdict onLiteral(Frame& f, std::uint8_t b);
};

}  // namespace constrained
