#include "keel/keel_tokenizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_pretokenizer.h"
#include "keel/keel_variant.h"

namespace {

using u8 = unsigned char;

// GPT-2's byte-to-character table: printable bytes stand for themselves, the
// other 68 take U+0100.. in byte order. utf8 holds each character's UTF-8.
struct ByteLevel {
    char utf8[256][2];
    std::uint8_t length[256];
    std::int16_t byte_of[0x144];  // code point -> byte, -1 for none
};

bool stands_for_itself(unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; }

ByteLevel make_byte_level() {
    ByteLevel table{};
    std::fill(std::begin(table.byte_of), std::end(table.byte_of), std::int16_t{-1});
    unsigned next = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned cp = stands_for_itself(b) ? b : next++;
        table.byte_of[cp] = static_cast<std::int16_t>(b);
        if (cp < 0x80) {
            table.utf8[b][0] = static_cast<char>(cp);
            table.length[b] = 1;
        } else {
            table.utf8[b][0] = static_cast<char>(0xC0 | (cp >> 6));
            table.utf8[b][1] = static_cast<char>(0x80 | (cp & 0x3F));
            table.length[b] = 2;
        }
    }
    return table;
}

const ByteLevel kByteLevel = make_byte_level();

// The UTF-8 length of the lead byte at i; 1 when the sequence would run past the end.
std::size_t utf8_length(const u8* s, std::size_t n, std::size_t i) {
    const u8 lead = s[i];
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    return i + length > n ? 1 : length;
}

// The code point of a character of that length; continuation bytes are not checked.
std::uint32_t decode(const u8* s, std::size_t i, std::size_t length) {
    static constexpr u8 kLeadMask[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = s[i] & kLeadMask[length];
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return cp;
}

void split_and_emit(const keel_vocab* vocab, const char* text, std::size_t length, keel_tokens* tokens) {
    for (std::size_t i = 0; i < length;) {
        const std::size_t end = bpe_piece_end(vocab->arch, text, length, i);
        bpe_emit_piece(vocab, text + i, end - i, tokens);
        i = end;
    }
}

// A symbol of a piece being merged: bytes of the mapped piece, and the merge
// rank of it with the next symbol (INT32_MAX: no merge).
struct Symbol {
    std::uint32_t start;
    std::uint32_t length;
    std::int32_t rank;
};

// A buffer on the stack that moves to the heap when it must grow.
template <class T, std::size_t N>
class Scratch {
public:
    explicit Scratch(std::size_t count) : data_(count <= N ? stack_ : static_cast<T*>(xmalloc(count * sizeof(T)))) {}
    ~Scratch() {
        if (data_ != stack_) std::free(data_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() { return data_; }

private:
    T stack_[N];
    T* data_;
};

std::int32_t pair_rank(const keel_vocab* vocab, const char* mapped, const Symbol& left, const Symbol& right) {
    const std::size_t length = std::size_t{left.length} + 1 + right.length;
    Scratch<char, 512> text(length);
    std::memcpy(text.get(), mapped + left.start, left.length);
    text.get()[left.length] = ' ';
    std::memcpy(text.get() + left.length + 1, mapped + right.start, right.length);
    const std::int32_t rank = vocab_merge_rank(vocab, text.get(), length);
    return rank < 0 ? INT32_MAX : rank;
}

}  // namespace

void bpe_tokenize_text(const keel_vocab* vocab, const char* text, keel_tokens* tokens) {
    split_and_emit(vocab, text, std::strlen(text), tokens);
}

void bpe_emit_piece(const keel_vocab* vocab, const char* bytes, std::size_t length, keel_tokens* tokens) {
    if (length == 0) return;
    Scratch<char, 1024> mapped(2 * length);
    Scratch<Symbol, 64> symbols(length);
    Symbol* sym = symbols.get();
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const u8 b = static_cast<u8>(bytes[i]);
        std::memcpy(mapped.get() + at, kByteLevel.utf8[b], kByteLevel.length[b]);
        sym[i] = {at, kByteLevel.length[b], INT32_MAX};
        at += kByteLevel.length[b];
    }
    std::size_t count = length;
    for (std::size_t i = 0; i + 1 < count; ++i) sym[i].rank = pair_rank(vocab, mapped.get(), sym[i], sym[i + 1]);
    while (count >= 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < count; ++i)
            if (sym[i].rank < sym[best].rank) best = i;
        if (sym[best].rank == INT32_MAX) break;
        sym[best].length += sym[best + 1].length;
        std::memmove(sym + best + 1, sym + best + 2, (count - best - 2) * sizeof(Symbol));
        --count;
        sym[best].rank = best + 1 < count ? pair_rank(vocab, mapped.get(), sym[best], sym[best + 1]) : INT32_MAX;
        if (best > 0) sym[best - 1].rank = pair_rank(vocab, mapped.get(), sym[best - 1], sym[best]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* text = mapped.get() + sym[i].start;
        const std::int32_t id = vocab_find(vocab, text, sym[i].length);
        if (id >= 0) {
            keel_tokens_push(tokens, id);
            continue;
        }
        for (std::uint32_t k = 0; k < sym[i].length; ++k) {
            const std::int32_t byte_id = vocab_find(vocab, text + k, 1);
            if (byte_id >= 0) keel_tokens_push(tokens, byte_id);
        }
    }
}

void tokenize_span(const keel_vocab* vocab, const char* bytes, std::size_t length, keel_tokens* tokens) {
    split_and_emit(vocab, bytes, length, tokens);
}

void tokenize_rendered_chat_vocab(const keel_vocab* vocab, const char* text, keel_tokens* tokens) {
    struct Marker {
        const char* text;
        std::int32_t keel_vocab::*id;
    };
    static constexpr Marker kMarkers[] = {
        {"<｜begin▁of▁sentence｜>", &keel_vocab::bos},
        {"<｜end▁of▁sentence｜>", &keel_vocab::eos},
        {"[gMASK]", &keel_vocab::bos},
        {"<sop>", &keel_vocab::start_of_prompt},
        {"<|system|>", &keel_vocab::system},
        {"<｜User｜>", &keel_vocab::user},
        {"<｜Assistant｜>", &keel_vocab::assistant},
        {"<|user|>", &keel_vocab::user},
        {"<|assistant|>", &keel_vocab::assistant},
        {"<|observation|>", &keel_vocab::observation},
        {"<think>", &keel_vocab::think_open},
        {"</think>", &keel_vocab::think_close},
        {"<tool_call>", &keel_vocab::tool_call_open},
        {"</tool_call>", &keel_vocab::tool_call_close},
        {"<tool_response>", &keel_vocab::tool_response_open},
        {"</tool_response>", &keel_vocab::tool_response_close},
        {"<arg_key>", &keel_vocab::arg_key_open},
        {"</arg_key>", &keel_vocab::arg_key_close},
        {"<arg_value>", &keel_vocab::arg_value_open},
        {"</arg_value>", &keel_vocab::arg_value_close},
        {"｜DSML｜", &keel_vocab::dsml},
    };
    if (text == nullptr) return;
    const std::size_t length = std::strlen(text);
    std::size_t span = 0;
    for (std::size_t i = 0; i < length;) {
        // Every marker begins with '<', '[' or the first byte of "｜".
        const u8 c = static_cast<u8>(text[i]);
        const Marker* found = nullptr;
        if (c == '<' || c == '[' || c == 0xEF) {
            for (const Marker& m : kMarkers) {
                const std::size_t marker_length = std::strlen(m.text);
                if (vocab->*m.id >= 0 && length - i >= marker_length &&
                    std::memcmp(text + i, m.text, marker_length) == 0) {
                    found = &m;
                    break;
                }
            }
        }
        if (found == nullptr) {
            ++i;
            continue;
        }
        tokenize_span(vocab, text + span, i - span, tokens);
        keel_tokens_push(tokens, vocab->*found->id);
        i += std::strlen(found->text);
        span = i;
    }
    tokenize_span(vocab, text + span, length - span, tokens);
}

char* vocab_token_text(const keel_vocab* vocab, std::int32_t id, std::size_t* out_length) {
    std::size_t length = 0;
    const char* text = "";
    if (id >= 0 && id < vocab->n_tokens) {
        text = vocab->tokens[id].text;
        length = vocab->tokens[id].length;
    }
    char* out = static_cast<char*>(xmalloc(length + 1));
    std::size_t written = 0;
    if (std::string_view(text, length).find("\xEF\xBD\x9C") != std::string_view::npos) {
        std::memcpy(out, text, length);
        written = length;
    } else {
        const auto* s = reinterpret_cast<const u8*>(text);
        for (std::size_t i = 0; i < length;) {
            // An invalid lead byte, or one whose character would run past the
            // text, is a one-byte character.
            const std::size_t n = utf8_length(s, length, i);
            const std::uint32_t cp = decode(s, i, n);
            if (cp < std::size(kByteLevel.byte_of) && kByteLevel.byte_of[cp] >= 0)
                out[written++] = static_cast<char>(kByteLevel.byte_of[cp]);
            i += n;
        }
    }
    out[written] = '\0';
    if (out_length != nullptr) *out_length = written;
    return out;
}

void keel_tokenize_text(const keel_engine* engine, const char* text, keel_tokens* tokens) {
    bpe_tokenize_text(&engine->vocab, text != nullptr ? text : "", tokens);
}

char* keel_token_text(const keel_engine* engine, std::int32_t id, std::size_t* out_length) {
    return vocab_token_text(&engine->vocab, id, out_length);
}

std::int32_t keel_token_eos(const keel_engine* engine) { return engine->vocab.eos; }
