/*
 * Builds the tokenizer's lookup tables from the string arrays of an opened model file and answers
 * text-to-id and text-to-rank queries from them. vocab_load fills one open-addressing hash with
 * token texts and another with merge texts, then resolves the marker ids through the token hash,
 * so the hashes have to be filled first. Which markers are resolved depends on the active
 * variant's arch, which has to be installed before loading. Token texts and hash keys point into
 * the model's bytes and are not copied, so the model must stay open as long as the vocabulary is
 * used.
 */
#include "keel/keel_vocab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

// 64-bit FNV-1a, where the multiplication wraps modulo 2^64. The cast to unsigned char keeps bytes
// of 0x80 and above, common in UTF-8 tokens, from being sign-extended into the upper bits of the
// hash.
std::uint64_t fnv1a(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The smallest power of two of at least 2 x entries + 16.
void hash_init(keel_text_hash* hash, std::uint64_t entries) {
    // 100 entries need 216 slots and get 256; no entries still get 16. The table thus stays at
    // most half full, which hash_slot relies on to stop, and the power of two lets it wrap with a
    // mask.
    std::uint64_t capacity = 1;
    while (capacity < 2 * entries + 16) capacity <<= 1;
    hash->entries = static_cast<keel_text_hash_entry*>(xcalloc(capacity, sizeof(keel_text_hash_entry)));
    hash->capacity = capacity;
    hash->used = 0;
}

// Linear probing: returns the slot holding the text, or the first free slot where it would go, so
// hash_put and hash_get share the same walk. It ends only because a free slot exists, and the
// capacity must not be zero. Entries are never removed singly, so a free slot proves the text is
// absent.
keel_text_hash_entry* hash_slot(const keel_text_hash* hash, const char* text, std::size_t length) {
    std::uint64_t i = fnv1a(text, length) & (hash->capacity - 1);
    for (;; i = (i + 1) & (hash->capacity - 1)) {
        keel_text_hash_entry* entry = &hash->entries[i];
        if (!entry->used) return entry;
        if (entry->length == length && std::memcmp(entry->text, text, length) == 0) return entry;
    }
}

// A repeated text takes the later value.
void hash_put(keel_text_hash* hash, const char* text, std::uint64_t length, std::int32_t value) {
    keel_text_hash_entry* entry = hash_slot(hash, text, length);
    if (!entry->used) {
        *entry = {text, length, value, 1};
        ++hash->used;
    }
    entry->value = value;
}

std::int32_t hash_get(const keel_text_hash* hash, const char* text, std::size_t length) {
    // A zeroed vocabulary has no slots: without this check the mask would wrap to all ones and the
    // probe would read through a null entries pointer.
    if (hash->capacity == 0) return -1;
    const keel_text_hash_entry* entry = hash_slot(hash, text, length);
    return entry->used ? entry->value : -1;
}

// A string array of the tokenizer, or null when it is missing or not strings.
bool string_array(const keel_model* model, const char* key, keel_array* out) {
    return model_get_array(model, key, out) && out->type == KEEL_GGUF_STRING;
}

// Calls visit(index, text, length) for each string of the array; the reader
// has checked that every one lies inside the file.
template <class Visit>
void for_each_string(const keel_model* model, const keel_array& array, Visit visit) {
    std::uint64_t at = array.offset;
    for (std::uint64_t i = 0; i < array.count; ++i) {
        // Each string is an 8-byte length followed by its bytes, with no terminator. A 5-byte
        // string at offset 100 has its text at 108, and the next string starts at 113.
        const std::uint64_t length = model_read<std::uint64_t>(model, at);
        visit(i, reinterpret_cast<const char*>(model->base + at + 8), length);
        at += 8 + length;
    }
}

std::int32_t find_text(const keel_vocab* vocab, const char* text) { return vocab_find(vocab, text, std::strlen(text)); }

// These markers are required, so they go through vocab_lookup, which reports a missing one as
// fatal. The fields not set here keep the -1 from vocab_load.
void resolve_dsv4_markers(keel_vocab* v) {
    v->bos = vocab_lookup(v, "<｜begin▁of▁sentence｜>");
    v->eos = vocab_lookup(v, "<｜end▁of▁sentence｜>");
    v->user = vocab_lookup(v, "<｜User｜>");
    v->assistant = vocab_lookup(v, "<｜Assistant｜>");
    v->think_open = vocab_lookup(v, "<think>");
    v->think_close = vocab_lookup(v, "</think>");
    v->dsml = vocab_lookup(v, "｜DSML｜");
}

// An id given by the file's own key wins for bos and eos; the text search is the fallback. A
// marker missing from the token table is left at -1 and is not an error.
void resolve_glm_markers(keel_vocab* v, const keel_model* model) {
    if (!model_get_token_id(model, "tokenizer.ggml.bos_token_id", &v->bos)) v->bos = find_text(v, "<sop>");
    if (!model_get_token_id(model, "tokenizer.ggml.eos_token_id", &v->eos)) v->eos = find_text(v, "<|endoftext|>");
    v->system = find_text(v, "<|system|>");
    v->user = find_text(v, "<|user|>");
    v->assistant = find_text(v, "<|assistant|>");
    v->observation = find_text(v, "<|observation|>");
    v->start_of_prompt = find_text(v, "<sop>");
    v->think_open = find_text(v, "<think>");
    v->think_close = find_text(v, "</think>");
    v->tool_call_open = find_text(v, "<tool_call>");
    v->tool_call_close = find_text(v, "</tool_call>");
    v->tool_response_open = find_text(v, "<tool_response>");
    v->tool_response_close = find_text(v, "</tool_response>");
    v->arg_key_open = find_text(v, "<arg_key>");
    v->arg_key_close = find_text(v, "</arg_key>");
    v->arg_value_open = find_text(v, "<arg_value>");
    v->arg_value_close = find_text(v, "</arg_value>");
}

}  // namespace

void vocab_load(keel_vocab* vocab, const keel_model* model) {
    std::memset(vocab, 0, sizeof *vocab);
    vocab->arch = keel_active_variant.arch;
    std::int32_t* markers[] = {&vocab->bos,
                               &vocab->eos,
                               &vocab->system,
                               &vocab->user,
                               &vocab->assistant,
                               &vocab->observation,
                               &vocab->start_of_prompt,
                               &vocab->think_open,
                               &vocab->think_close,
                               &vocab->tool_call_open,
                               &vocab->tool_call_close,
                               &vocab->tool_response_open,
                               &vocab->tool_response_close,
                               &vocab->arg_key_open,
                               &vocab->arg_key_close,
                               &vocab->arg_value_open,
                               &vocab->arg_value_close,
                               &vocab->dsml};
    // 0 is a valid token id, so the zeroes left by memset could not mean "no such marker".
    for (std::int32_t* marker : markers) *marker = -1;

    keel_array tokens{};
    // Ids are stored as int32, so a count below 2^31 lets the count and every index be cast
    // without loss.
    if (!string_array(model, "tokenizer.ggml.tokens", &tokens) || tokens.count >= (std::uint64_t{1} << 31))
        keel_die("GGUF tokenizer token table is missing or invalid");
    keel_array merges{};
    if (!string_array(model, "tokenizer.ggml.merges", &merges))
        keel_die("GGUF tokenizer merge table is missing or invalid");

    vocab->tokens = static_cast<keel_vocab_token*>(xcalloc(tokens.count, sizeof(keel_vocab_token)));
    vocab->n_tokens = static_cast<std::int32_t>(tokens.count);
    hash_init(&vocab->token_hash, tokens.count);
    for_each_string(model, tokens, [&](std::uint64_t id, const char* text, std::uint64_t length) {
        vocab->tokens[id] = {text, length};
        hash_put(&vocab->token_hash, text, length, static_cast<std::int32_t>(id));
    });
    hash_init(&vocab->merge_hash, merges.count);
    for_each_string(model, merges, [&](std::uint64_t rank, const char* text, std::uint64_t length) {
        // The rank is the position in the merge array, held at INT32_MAX so that a huge index
        // cannot turn negative and look like the -1 of a missing merge.
        hash_put(&vocab->merge_hash, text, length, rank > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(rank));
    });

    if (vocab->arch == KEEL_ARCH_GLM)
        resolve_glm_markers(vocab, model);
    else
        resolve_dsv4_markers(vocab);
}

// Only the tables are freed, since the texts belong to the model. Zeroing afterwards makes a
// second call harmless and lookups return -1.
void vocab_free(keel_vocab* vocab) {
    std::free(vocab->tokens);
    std::free(vocab->token_hash.entries);
    std::free(vocab->merge_hash.entries);
    std::memset(vocab, 0, sizeof *vocab);
}

// Returns 1 and writes the id, or returns 0 and leaves *out untouched. The first entry with the
// key decides, even when its value is unusable.
int model_get_token_id(const keel_model* model, const char* key, std::int32_t* out) {
    const std::size_t key_length = std::strlen(key);
    for (std::uint64_t i = 0; i < model->n_kv; ++i) {
        const keel_kv& kv = model->kv[i];
        if (kv.key_len != key_length || std::memcmp(kv.key, key, key_length) != 0) continue;
        // Stays -1, and is rejected below, for any other value type. A 32-bit 0xFFFFFFFF also
        // reads as -1. A 64-bit value is read unsigned and capped at 2^32, so a stored -1 becomes
        // 2^32 and fails the upper bound.
        std::int64_t value = -1;
        if (kv.type == KEEL_GGUF_U32 || kv.type == KEEL_GGUF_I32)
            value = model_read<std::int32_t>(model, kv.value_offset);
        else if (kv.type == KEEL_GGUF_U64 || kv.type == KEEL_GGUF_I64)
            value = static_cast<std::int64_t>(
                std::min<std::uint64_t>(model_read<std::uint64_t>(model, kv.value_offset), std::uint64_t{1} << 32));
        if (value < 0 || value > INT32_MAX) return 0;
        *out = static_cast<std::int32_t>(value);
        return 1;
    }
    return 0;
}

std::int32_t vocab_find(const keel_vocab* vocab, const char* text, std::size_t length) {
    return hash_get(&vocab->token_hash, text, length);
}

// For tokens the caller cannot do without; vocab_find is the variant that reports absence as -1.
std::int32_t vocab_lookup(const keel_vocab* vocab, const char* text) {
    const std::int32_t id = find_text(vocab, text);
    if (id < 0) {
        keel_fatal("keel: required tokenizer token is missing: %s\n", text);
    }
    return id;
}

// The text must match a merge string byte for byte as the file stores it; -1 means there is no
// such merge.
std::int32_t vocab_merge_rank(const keel_vocab* vocab, const char* text, std::size_t length) {
    return hash_get(&vocab->merge_hash, text, length);
}
