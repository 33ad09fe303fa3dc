#include "constrained/json_grammar.h"

#include <algorithm>
#include <bit>

#include "tokenizer/tokenizer.h"

namespace constrained {

namespace {

bool isWhitespace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool isDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }

int hexValue(std::uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// A mask with the lowest n bits set (n at most 64).
std::uint64_t lowBits(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

std::size_t trackedProperties(const Node& node) { return std::min<std::size_t>(node.properties.size(), kTracked); }
std::size_t trackedValues(const Node& node) { return std::min<std::size_t>(node.enum_values.size(), kTracked); }

// What one byte of string (or key) text is.
enum class TextStep : std::uint8_t {
    character,  // begins a new character (counted against maxLength)
    partial,    // continues a character or an escape
    quote,      // the closing quote
    reject,
};

// Reads one byte of JSON string text: escapes (with surrogate pairs) and UTF-8 sequences.
TextStep textByte(Frame& f, std::uint8_t b) {
    switch (f.escape) {
        case Escape::backslash:
            if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
                f.escape = Escape::none;
                return TextStep::partial;
            }
            if (b != 'u') return TextStep::reject;
            f.escape = Escape::unicode;
            f.hex_left = 4;
            f.code = 0;
            return TextStep::partial;
        case Escape::unicode:
        case Escape::lowUnicode: {
            const int h = hexValue(b);
            if (h < 0) return TextStep::reject;
            f.code = static_cast<std::uint16_t>(f.code * 16 + h);
            // Refuse a surrogate that cannot be completed as soon as its digits show it:
            // a low surrogate alone, or anything but a low surrogate after a high one.
            const int digits = 5 - f.hex_left;
            if (f.escape == Escape::lowUnicode) {
                if ((digits == 1 && f.code != 0xD) || (digits == 2 && f.code < 0xDC)) return TextStep::reject;
            } else if (digits == 2 && f.code >= 0xDC && f.code <= 0xDF) {
                return TextStep::reject;
            }
            if (--f.hex_left > 0) return TextStep::partial;
            const bool high = f.code >= 0xD800 && f.code <= 0xDBFF;
            const bool low = f.code >= 0xDC00 && f.code <= 0xDFFF;
            if (f.escape == Escape::lowUnicode) {
                if (!low) return TextStep::reject;
                f.escape = Escape::none;
            } else if (low) {
                return TextStep::reject;  // a low surrogate without its high one
            } else {
                f.escape = high ? Escape::lowBackslash : Escape::none;
            }
            return TextStep::partial;
        }
        case Escape::lowBackslash:
            if (b != '\\') return TextStep::reject;
            f.escape = Escape::lowU;
            return TextStep::partial;
        case Escape::lowU:
            if (b != 'u') return TextStep::reject;
            f.escape = Escape::lowUnicode;
            f.hex_left = 4;
            f.code = 0;
            return TextStep::partial;
        case Escape::none: break;
    }
    if (f.utf8_left > 0) {
        if (b < f.utf8_min || b > f.utf8_max) return TextStep::reject;
        --f.utf8_left;
        f.utf8_min = 0x80;
        f.utf8_max = 0xBF;
        return TextStep::partial;
    }
    if (b == '"') return TextStep::quote;
    if (b == '\\') {
        f.escape = Escape::backslash;
        return TextStep::character;
    }
    if (b < 0x20) return TextStep::reject;
    if (b < 0x80) return TextStep::character;
    // A UTF-8 lead byte: the continuation count and the range of the next byte
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    if (b >= 0xC2 && b <= 0xDF) f.utf8_left = 1;
    else if (b >= 0xE0 && b <= 0xEF) f.utf8_left = 2;
    else if (b >= 0xF0 && b <= 0xF4) f.utf8_left = 3;
    else return TextStep::reject;
    if (b == 0xE0) f.utf8_min = 0xA0;
    if (b == 0xED) f.utf8_max = 0x9F;
    if (b == 0xF0) f.utf8_min = 0x90;
    if (b == 0xF4) f.utf8_max = 0x8F;
    return TextStep::character;
}

// The characters of a token that is plain string content, or TokenTable::kNotPlain.
std::uint32_t plainCharacters(std::string_view bytes, std::uint32_t notPlain) {
    Frame probe;
    std::uint32_t chars = 0;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b == '\\') return notPlain;
        const TextStep step = textByte(probe, b);
        if (step == TextStep::character) ++chars;
        else if (step != TextStep::partial) return notPlain;
    }
    return probe.utf8_left == 0 ? chars : notPlain;
}

void startText(Frame& f) {
    f.escape = Escape::none;
    f.utf8_left = 0;
    f.utf8_min = 0x80;
    f.utf8_max = 0xBF;
    f.length = 0;
}

}  // namespace

std::size_t TokenMask::count() const {
    std::size_t n = 0;
    for (std::uint64_t word : bits) n += static_cast<std::size_t>(std::popcount(word));
    return n;
}

TokenTable TokenTable::build(std::vector<std::string> bytesById, std::vector<std::int32_t> eosIds) {
    TokenTable table;
    table.bytes_ = std::move(bytesById);
    for (std::size_t id = 0; id < table.bytes_.size(); ++id) {
        if (table.bytes_[id].empty()) continue;
        table.order_.push_back(static_cast<std::int32_t>(id));
        table.longest_ = std::max(table.longest_, table.bytes_[id].size());
    }
    std::sort(table.order_.begin(), table.order_.end(),
              [&](std::int32_t a, std::int32_t b) { return table.bytes(a) < table.bytes(b); });
    table.lcp_.assign(table.order_.size(), 0);
    for (std::size_t k = 1; k < table.order_.size(); ++k) {
        const std::string_view prev = table.bytes(table.order_[k - 1]);
        const std::string_view cur = table.bytes(table.order_[k]);
        const std::size_t limit = std::min(prev.size(), cur.size());
        std::size_t n = 0;
        while (n < limit && prev[n] == cur[n]) ++n;
        table.lcp_[k] = static_cast<std::uint32_t>(n);
    }
    table.plain_chars_.reserve(table.order_.size());
    for (std::int32_t id : table.order_) table.plain_chars_.push_back(plainCharacters(table.bytes(id), kNotPlain));
    for (std::int32_t id : eosIds)
        if (id >= 0 && static_cast<std::size_t>(id) < table.bytes_.size()) table.eos_.push_back(id);
    return table;
}

TokenTable TokenTable::fromTokenizer(const tokenizer::Tokenizer& tok, std::vector<std::int32_t> endIds) {
    std::vector<std::string> bytes(tok.vocabSize());
    for (std::uint32_t id = 0; id < bytes.size(); ++id) bytes[id] = tok.tokenBytes(id);
    for (const tokenizer::SpecialToken& special : tok.special_tokens)
        if (special.id < bytes.size()) bytes[special.id].clear();
    if (tok.eos_id) endIds.push_back(static_cast<std::int32_t>(*tok.eos_id));
    return build(std::move(bytes), std::move(endIds));
}

Grammar::Grammar(const Node* root) {
    frames_[0] = Frame{};
    frames_[0].node = root ? root : &anyNode();
    count_ = 1;
}

Saved Grammar::save() const { return Saved{std::vector<Frame>(frames_.begin(), frames_.begin() + count_), overflow_}; }

void Grammar::restoreFrom(const Saved& saved) {
    count_ = static_cast<std::uint32_t>(std::min<std::size_t>(saved.frames.size(), frames_.size()));
    std::copy_n(saved.frames.begin(), count_, frames_.begin());
    overflow_ = saved.overflow;
}

bool Grammar::canFinish() const {
    if (overflow_ || count_ != 1) return false;
    const Frame& f = frames_[0];
    switch (f.state) {
        case FrameState::complete: return true;
        case FrameState::number: return f.step == 1 || f.step == 2 || f.step == 4 || f.step == 7;
        case FrameState::enum_:
            for (std::size_t i = 0; i < trackedValues(*f.node); ++i)
                if (((f.mask >> i) & 1) && f.node->enum_values[i].size() == f.length) return true;
            return false;
        default: return false;
    }
}

void Grammar::record(std::uint32_t index) {
    if (journaling_) journal_.push_back(UndoEntry{count_, index, overflow_, frames_[index]});
}

Frame& Grammar::edit() {
    record(count_ - 1);
    return frames_[count_ - 1];
}

void Grammar::push(const Frame& frame) {
    record(count_);
    frames_[count_++] = frame;
}

// A finished value: the root stays as `complete`, any other frame is removed.
void Grammar::finishTop() {
    if (count_ == 1) {
        edit().state = FrameState::complete;
        return;
    }
    record(count_ - 1);
    --count_;
}

void Grammar::undoTo(std::size_t mark) {
    while (journal_.size() > mark) {
        const UndoEntry& e = journal_.back();
        frames_[e.index] = e.frame;
        count_ = e.count;
        overflow_ = e.overflow;
        journal_.pop_back();
    }
}

// Whitespace between tokens, counted on the top frame: one line break and
// kIndentPerLevel spaces or tabs per open level at most.
bool Grammar::extendRun(std::uint8_t b) {
    Frame& f = edit();
    if (f.run_break == 1) {
        if (b != '\n') return false;
        f.run_break = 2;
        return true;
    }
    if (b == '\n' || b == '\r') {
        if (f.run_break != 0) return false;
        f.run_break = b == '\r' ? 1 : 2;
        return true;
    }
    if (f.run_spaces >= kIndentPerLevel * count_) return false;
    ++f.run_spaces;
    return true;
}

bool Grammar::tryAdvance(std::uint8_t b) {
    if (overflow_) return false;
    const bool space = isWhitespace(b);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (count_ == 0) return space;
        const Frame& t = frames_[count_ - 1];
        if (count_ == 1 && t.state == FrameState::complete) return space && extendRun(b);
        if (space && (t.state == FrameState::value || t.state == FrameState::array ||
                      (t.state == FrameState::object && t.step != 2)))
            return extendRun(b);
        // Any other byte reaches the top frame first: the run before it ends there.
        if (pass == 0 && !space && (t.run_spaces != 0 || t.run_break != 0)) {
            Frame& f = edit();
            f.run_spaces = 0;
            f.run_break = 0;
        }
        if (count_ > kMaxFrames) {
            record(count_ - 1);
            overflow_ = true;
            return false;
        }
        switch (dispatch(b)) {
            case Verdict::accept: return true;
            case Verdict::reject: return false;
            case Verdict::again: break;
        }
    }
    return false;
}

Grammar::Verdict Grammar::dispatch(std::uint8_t b) {
    Frame& f = edit();
    switch (f.state) {
        case FrameState::value: return startValue(f, b);
        case FrameState::string: return onString(f, b);
        case FrameState::number: return onNumber(f, b);
        case FrameState::object: return onObject(f, b);
        case FrameState::array: return onArray(f, b);
        case FrameState::enum_: return onEnum(f, b);
        case FrameState::literal: return onLiteral(f, b);
        case FrameState::complete: return Verdict::reject;
    }
    return Verdict::reject;
}

Grammar::Verdict Grammar::startValue(Frame& f, std::uint8_t b) {
    const Node& node = *f.node;
    switch (node.kind) {
        case NodeKind::null:
            return b == 'n' ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::boolean:
            return b == 't' || b == 'f' ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::integer:
        case NodeKind::number:
            return b == '-' || isDigit(b) ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::string:
            return b == '"' ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::array:
            return b == '[' ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::object:
            return b == '{' ? startAnyValue(f, b) : Verdict::reject;
        case NodeKind::enum_: {
            std::uint64_t candidates = 0;
            for (std::size_t i = 0; i < trackedValues(node); ++i) {
                const std::string& v = node.enum_values[i];
                if (!v.empty() && static_cast<std::uint8_t>(v[0]) == b) candidates |= std::uint64_t{1} << i;
            }
            if (!candidates) return Verdict::reject;
            f.state = FrameState::enum_;
            f.mask = candidates;
            f.length = 1;
            // Complete at once only when no longer candidate could still follow.
            bool full = false, longer = false;
            for (std::size_t i = 0; i < trackedValues(node); ++i) {
                if (!((candidates >> i) & 1)) continue;
                (node.enum_values[i].size() == 1 ? full : longer) = true;
            }
            if (full && !longer) finishTop();
            return Verdict::accept;
        }
        case NodeKind::union_: {
            const Node* chosen = node.by_first_byte[b];
            if (!chosen) return Verdict::reject;
            f.node = chosen;
            return Verdict::again;
        }
        case NodeKind::any: return startAnyValue(f, b);
    }
    return Verdict::reject;
}

Grammar::Verdict Grammar::startAnyValue(Frame& f, std::uint8_t b) {
    if (b == '"') {
        f.state = FrameState::string;
        startText(f);
        return Verdict::accept;
    }
    if (b == '-' || isDigit(b)) {
        f.state = FrameState::number;
        f.step = b == '-' ? 0 : b == '0' ? 1 : 2;
        return Verdict::accept;
    }
    if (b == '[') {
        f.state = FrameState::array;
        f.step = 0;
        f.length = 0;
        return Verdict::accept;
    }
    if (b == '{') {
        f.state = FrameState::object;
        f.step = 0;
        f.mask = 0;
        f.match = -1;
        return Verdict::accept;
    }
    const char* literal = b == 'f' ? "false" : b == 'n' ? "null" : b == 't' ? "true" : nullptr;
    if (!literal) return Verdict::reject;
    f.state = FrameState::literal;
    f.literal = literal;
    f.literal_len = static_cast<std::uint8_t>(b == 'f' ? 5 : 4);
    f.length = 1;
    return Verdict::accept;
}

Grammar::Verdict Grammar::onString(Frame& f, std::uint8_t b) {
    switch (textByte(f, b)) {
        case TextStep::reject: return Verdict::reject;
        case TextStep::partial: return Verdict::accept;
        case TextStep::character:
            if (f.node->maxLength && f.length >= *f.node->maxLength) return Verdict::reject;
            ++f.length;
            return Verdict::accept;
        case TextStep::quote:
            if (f.node->minLength && f.length < *f.node->minLength) return Verdict::reject;
            finishTop();
            return Verdict::accept;
    }
    return Verdict::reject;
}

Grammar::Verdict Grammar::onNumber(Frame& f, std::uint8_t b) {
    const bool integer = f.node->kind == NodeKind::integer;
    auto end = [&] {
        finishTop();
        return Verdict::again;  // the byte belongs to the enclosing value
    };
    auto fractionOrExponent = [&] {
        if (integer) return end();
        f.step = b == '.' ? 3 : 5;
        return Verdict::accept;
    };
    switch (f.step) {
        case 0:
            if (!isDigit(b)) return Verdict::reject;
            f.step = b == '0' ? 1 : 2;
            return Verdict::accept;
        case 1:
        case 2:
            if (f.step == 2 && isDigit(b)) return Verdict::accept;
            if (b == '.' || b == 'e' || b == 'E') return fractionOrExponent();
            return end();
        case 3:
            if (!isDigit(b)) return Verdict::reject;
            f.step = 4;
            return Verdict::accept;
        case 4:
            if (isDigit(b)) return Verdict::accept;
            if (b == 'e' || b == 'E') {
                f.step = 5;
                return Verdict::accept;
            }
            return end();
        case 5:
            if (b == '+' || b == '-') {
                f.step = 6;
                return Verdict::accept;
            }
            if (!isDigit(b)) return Verdict::reject;
            f.step = 7;
            return Verdict::accept;
        case 6:
            if (!isDigit(b)) return Verdict::reject;
            f.step = 7;
            return Verdict::accept;
        default:
            if (isDigit(b)) return Verdict::accept;
            return end();
    }
}

Grammar::Verdict Grammar::onArray(Frame& f, std::uint8_t b) {
    const Node& node = *f.node;
    auto close = [&] {
        if (node.minItems && f.length < *node.minItems) return Verdict::reject;
        finishTop();
        return Verdict::accept;
    };
    if (f.step == 2) {
        if (b == ',') {
            // No comma once the array is full: nothing could follow it.
            if (node.maxItems && f.length >= *node.maxItems) return Verdict::reject;
            f.step = 1;
            return Verdict::accept;
        }
        return b == ']' ? close() : Verdict::reject;
    }
    if (f.step == 0 && b == ']') return close();
    if (node.maxItems && f.length >= *node.maxItems) return Verdict::reject;
    ++f.length;
    f.step = 2;
    Frame element;
    element.node = node.items ? node.items : &anyNode();
    push(element);
    return Verdict::again;
}

Grammar::Verdict Grammar::onObject(Frame& f, std::uint8_t b) {
    const Node& node = *f.node;
    const std::uint64_t tracked = lowBits(trackedProperties(node));
    auto close = [&] {
        for (std::size_t i = 0; i < trackedProperties(node); ++i)
            if (node.properties[i].required && !((f.mask >> i) & 1)) return Verdict::reject;
        finishTop();
        return Verdict::accept;
    };
    auto beginKey = [&] {
        f.step = 2;
        startText(f);
        f.keys = tracked;
        f.match = -1;
        return Verdict::accept;
    };
    switch (f.step) {
        case 0:
            if (b == '"') return beginKey();
            return b == '}' ? close() : Verdict::reject;
        case 1:
            return b == '"' ? beginKey() : Verdict::reject;
        case 2:
            return onKeyByte(f, b);
        case 3:
            if (b != ':') return Verdict::reject;
            f.step = 4;
            return Verdict::accept;
        case 4: {
            Frame member;
            if (f.match >= 0) {
                f.mask |= std::uint64_t{1} << f.match;
                member.node = node.properties[static_cast<std::size_t>(f.match)].node;
            } else {
                member.node = &anyNode();
            }
            f.step = 5;
            push(member);
            return Verdict::again;
        }
        default:
            if (b == ',') {
                if (!node.additional_allowed && (tracked & ~f.mask) == 0) return Verdict::reject;
                f.step = 1;
                return Verdict::accept;
            }
            return b == '}' ? close() : Verdict::reject;
    }
}

Grammar::Verdict Grammar::onKeyByte(Frame& f, std::uint8_t b) {
    const Node& node = *f.node;
    const bool escaped = f.escape != Escape::none || b == '\\';
    const TextStep step = textByte(f, b);
    if (step == TextStep::reject) return Verdict::reject;
    if (step == TextStep::quote) {
        // The first unseen property spelt exactly like the key; a key naming a
        // property already given is a duplicate and is refused.
        bool duplicate = false;
        for (std::size_t i = 0; i < trackedProperties(node); ++i) {
            if (!((f.keys >> i) & 1) || node.properties[i].name.size() != f.length) continue;
            if ((f.mask >> i) & 1) {
                duplicate = true;
                continue;
            }
            f.match = static_cast<std::int32_t>(i);
            f.step = 3;
            return Verdict::accept;
        }
        if (duplicate || !node.additional_allowed) return Verdict::reject;
        f.match = -1;
        f.step = 3;
        return Verdict::accept;
    }
    // The limit applies where a character begins, so that one begun can always be finished.
    if (step == TextStep::character && f.length >= kMaxKeyBytes) return Verdict::reject;
    if (escaped) {
        f.keys = 0;  // declared names are matched as written, never through escapes
    } else {
        std::uint64_t keys = 0;
        for (std::size_t i = 0; i < trackedProperties(node); ++i) {
            if (!((f.keys >> i) & 1)) continue;
            const std::string& name = node.properties[i].name;
            if (name.size() > f.length && static_cast<std::uint8_t>(name[f.length]) == b) keys |= std::uint64_t{1} << i;
        }
        f.keys = keys;
    }
    ++f.length;
    if ((f.keys & ~f.mask) == 0 && !node.additional_allowed) return Verdict::reject;
    return Verdict::accept;
}

Grammar::Verdict Grammar::onEnum(Frame& f, std::uint8_t b) {
    const Node& node = *f.node;
    std::uint64_t next = 0;
    bool full = false;
    for (std::size_t i = 0; i < trackedValues(node); ++i) {
        if (!((f.mask >> i) & 1)) continue;
        const std::string& v = node.enum_values[i];
        if (v.size() == f.length) full = true;
        else if (static_cast<std::uint8_t>(v[f.length]) == b) next |= std::uint64_t{1} << i;
    }
    if (!next) {
        if (!full) return Verdict::reject;
        // A shorter value was matched in full: it ends here and the byte belongs to the enclosing value.
        finishTop();
        return Verdict::again;
    }
    f.mask = next;
    ++f.length;
    bool nowFull = false, longer = false;
    for (std::size_t i = 0; i < trackedValues(node); ++i) {
        if (!((next >> i) & 1)) continue;
        (node.enum_values[i].size() == f.length ? nowFull : longer) = true;
    }
    if (nowFull && !longer) finishTop();
    return Verdict::accept;
}

Grammar::Verdict Grammar::onLiteral(Frame& f, std::uint8_t b) {
    if (static_cast<std::uint8_t>(f.literal[f.length]) != b) return Verdict::reject;
    if (++f.length == f.literal_len) finishTop();
    return Verdict::accept;
}

void Grammar::allowedTokens(const TokenTable& table, TokenMask& mask) {
    mask.bits.assign((table.size() + 63) / 64, 0);
    auto allow = [&](std::int32_t id) { mask.bits[static_cast<std::size_t>(id) >> 6] |= std::uint64_t{1} << (id & 63); };
    if (canFinish())
        for (std::int32_t id : table.eos_) allow(id);

    // Inside a string, between characters, plain tokens only lengthen the
    // string: they are decided by their character count alone.
    const Frame& t = top();
    const bool plainFast = !overflow_ && t.state == FrameState::string && t.escape == Escape::none && t.utf8_left == 0;
    const std::uint64_t room = plainFast && t.node->maxLength ? std::uint64_t{*t.node->maxLength} - std::min(t.length, *t.node->maxLength)
                                                              : ~std::uint64_t{0};

    // Walk the tokens in byte order: the state after a common prefix is kept
    // (as a mark in the undo journal), and a rejected prefix skips every token
    // that shares it.
    journal_.clear();
    journaling_ = true;
    std::vector<std::size_t> marks(table.longest_ + 1, 0);
    std::size_t depth = 0;  // bytes of the previous token consumed by the current state
    const std::size_t n = table.order_.size();
    std::size_t k = 0;
    while (k < n) {
        const std::int32_t id = table.order_[k];
        depth = std::min<std::size_t>(depth, table.lcp_[k]);
        if (plainFast && table.plain_chars_[k] != TokenTable::kNotPlain) {
            if (table.plain_chars_[k] <= room) allow(id);
            ++k;
            continue;
        }
        const std::string_view bytes = table.bytes(id);
        undoTo(marks[depth]);
        bool ok = true;
        while (depth < bytes.size()) {
            if (!tryAdvance(static_cast<std::uint8_t>(bytes[depth]))) {
                ok = false;
                break;
            }
            ++depth;
            marks[depth] = journal_.size();
        }
        ++k;
        if (ok) {
            allow(id);
            continue;
        }
        undoTo(marks[depth]);
        while (k < n && table.lcp_[k] > depth) ++k;
    }
    undoTo(0);
    journaling_ = false;
}

}  // namespace constrained
