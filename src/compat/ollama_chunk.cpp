#include "compat/ollama_chunk.h"

#include <charconv>
#include <initializer_list>
#include <vector>

namespace ollama {

namespace {

constexpr std::size_t kMaxDepth = 256;

// One step of a path: a member name, or an array index when the name is empty.
struct Step {
    Step(const char* k) : key(k) {}
    Step(int i) : index(static_cast<std::size_t>(i)) {}
    std::string_view key;
    std::size_t index = 0;
};

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    Reader(std::string_view text, Chunk& chunk) : s_(text), chunk_(chunk) { stack_.reserve(8); }

    bool read() {
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '{') return false;
        if (!value()) return false;
        skipBlanks();
        return pos_ == s_.size();
    }

private:
    struct Frame {
        bool object;
        std::string key;          // the member being read (objects)
        std::size_t current = 0;  // the element being read (arrays)
    };

    // Whether the value being read sits at the path (`inner` levels further in).
    bool at(std::initializer_list<Step> path, std::size_t inner = 0) const {
        if (stack_.size() != path.size() + inner) return false;
        std::size_t i = 0;
        for (const Step& step : path) {
            const Frame& frame = stack_[i++];
            const bool same = frame.object ? !step.key.empty() && frame.key == step.key
                                           : step.key.empty() && frame.current == step.index;
            if (!same) return false;
        }
        return true;
    }

    void skipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    // What a value starting here means for the chunk, before it is read.
    void note(char first) {
        if (stack_.size() > 5) return;  // deeper than any place read
        const bool object = first == '{';
        if (at({"choices", 0})) chunk_.choiceIsObject = object;
        else if (at({"choices", 0, "delta"})) chunk_.delta = object ? Chunk::Delta::object : Chunk::Delta::other;
        else if (at({"error"})) chunk_.errorObject = object;
        else if (at({"choices", 0, "delta", "tool_calls"}, 1) && !stack_.back().object) chunk_.toolCalls = true;
    }

    // Where a string at the current position is kept; null when it is skipped.
    std::string* stringTarget() {
        if (stack_.size() > 4) return nullptr;
        if (at({"choices", 0, "finish_reason"})) return &chunk_.finishReason.emplace();
        if (at({"choices", 0, "delta", "content"})) return &chunk_.content;
        if (at({"choices", 0, "delta", "reasoning_content"})) return &chunk_.reasoning;
        if (at({"choices", 0, "text"})) return &chunk_.text;
        if (at({"error"}) || at({"error", "message"})) return &chunk_.error.emplace();
        return nullptr;
    }

    bool value() {
        skipBlanks();
        if (pos_ >= s_.size()) return false;
        const char first = s_[pos_];
        note(first);
        switch (first) {
            case '{': return object();
            case '[': return array();
            case '"': {
                std::string* target = stringTarget();
                if (target) target->clear();
                return string(target);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool object() {
        if (stack_.size() >= kMaxDepth) return false;
        ++pos_;
        stack_.push_back({true, {}, 0});
        if (!take('}')) {
            do {
                skipBlanks();
                Frame& frame = stack_.back();
                frame.key.clear();
                if (pos_ >= s_.size() || s_[pos_] != '"' || !string(&frame.key)) return false;
                if (!take(':') || !value()) return false;
            } while (take(','));
            if (!take('}')) return false;
        }
        stack_.pop_back();
        return true;
    }

    bool array() {
        if (stack_.size() >= kMaxDepth) return false;
        ++pos_;
        stack_.push_back({false, {}, 0});
        if (!take(']')) {
            do {
                if (!value()) return false;
                ++stack_.back().current;
            } while (take(','));
            if (!take(']')) return false;
        }
        stack_.pop_back();
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (s_.size() - pos_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // A string from its opening quote; its decoded bytes go to `out` when given.
    bool string(std::string* out) {
        ++pos_;
        while (pos_ < s_.size()) {
            // A run of plain bytes is copied at once.
            const std::size_t run = pos_;
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20)
                ++pos_;
            if (out) out->append(s_.data() + run, pos_ - run);
            if (pos_ >= s_.size()) return false;
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (c != '\\' || pos_ >= s_.size()) return false;
            if (!escape(out)) return false;
        }
        return false;
    }

    // The escape after a backslash.
    bool escape(std::string* out) {
        const char e = s_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (s_.substr(pos_, 2) != "\\u") return false;
                    pos_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) appendUtf8(*out, cp);
                return true;
            }
            default: return false;
        }
        if (out) *out += plain;
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > from;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; an integer that fits is kept where it counts.
    bool number() {
        const std::size_t from = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;
        else if (!digits()) return false;
        bool integer = true;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
            integer = false;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
            integer = false;
        }
        std::int64_t v = 0;
        const auto parsed = std::from_chars(s_.data() + from, s_.data() + pos_, v);
        if (integer && parsed.ec == std::errc() && v >= 0) {
            if (at({"usage", "prompt_tokens"})) chunk_.promptTokens = v;
            else if (at({"usage", "completion_tokens"})) chunk_.completionTokens = v;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    Chunk& chunk_;
    std::vector<Frame> stack_;
};

}  // namespace

std::optional<Chunk> readChunk(std::string_view json) {
    Chunk chunk;
    Reader reader(json, chunk);
    if (!reader.read()) return std::nullopt;
    return chunk;
}

}  // namespace ollama
