#pragma once
// The engine's byte-level BPE tokenizer over its vocabulary. Text is cut
// into pieces as the family's own tokenizer cuts it (keel_pretokenizer.h),
// each piece's bytes are mapped to GPT-2's byte characters and merged pair
// by pair, lowest merge rank first. Rendered chat text may also carry
// marker texts, which become their single ids.
#include <cstddef>
#include <cstdint>

#include "keel/keel.h"
#include "keel/keel_vocab.h"

// Appends the tokens of a NUL-terminated text, markers treated as text.
void bpe_tokenize_text(const keel_vocab* vocab, const char* text, keel_tokens* tokens);
// Appends the tokens of one piece.
void bpe_emit_piece(const keel_vocab* vocab, const char* bytes, std::size_t length, keel_tokens* tokens);
// bpe_tokenize_text over `length` bytes; nothing for 0.
void tokenize_span(const keel_vocab* vocab, const char* bytes, std::size_t length, keel_tokens* tokens);
// Like bpe_tokenize_text, but the family's marker texts become their ids; null is the empty text.
void tokenize_rendered_chat_vocab(const keel_vocab* vocab, const char* text, keel_tokens* tokens);

// A new NUL-terminated text for a token id (freed by the caller) and its
// length: the bytes the token stands for, a text holding "｜" verbatim, and
// the empty text for an id outside the vocabulary.
char* vocab_token_text(const keel_vocab* vocab, std::int32_t id, std::size_t* out_length);
