#pragma once
// The keel engine's public interface: GGUF files of DeepSeek V4 Flash and Pro
// and of GLM 5.2. Public calls return an integer status or a value record;
// an unrecoverable condition prints one "keel: " line to standard error and
// ends the process with status 1.
#include <cstddef>
#include <cstdint>

// Backend kinds; any other value prints as "unknown".
enum : std::uint32_t { KEEL_BACKEND_METAL = 0, KEEL_BACKEND_CUDA = 1, KEEL_BACKEND_CPU = 2 };

// What a session of a context size costs, in bytes and rows.
struct keel_memory_estimate {
    std::uint64_t total;          // raw KV + compressed KV + scratch
    std::uint64_t raw_kv;         // raw sliding-window caches of all layers (0 for GLM)
    std::uint64_t compressed_kv;  // compressed rows and indexer keys; for GLM the compact latent cache
    std::uint64_t scratch;        // working buffers of the graph or the CPU decoder
    std::uint32_t prefill_chunk;  // tokens per prefill chunk (0 on the CPU); for GLM the batch row cap
    std::uint32_t raw_rows;       // rows of each raw window cache (0 for GLM)
    std::uint32_t compressed_rows;  // rows of each compressed cache; for GLM the compact cache length

    bool operator==(const keel_memory_estimate&) const = default;
};

// The estimate for the active model, with the prefill chunk chosen and
// prefill mode off. A context below 2 counts as 1.
keel_memory_estimate keel_context_memory_estimate(std::uint32_t backend, int context);
// A prefill chunk of 0 means "choose"; prefill mode picks the GLM batch cap.
keel_memory_estimate keel_context_memory_estimate_with_prefill_mode(std::uint32_t backend, int context,
                                                                    std::uint32_t prefill_chunk, bool prefill_mode);

// A multi-GPU configuration, owned by the caller and copied at open.
struct keel_gpu_config {
    std::int32_t device_ids[16];    // used in messages
    std::uint64_t vram_bytes[16];   // per-device budgets
    std::int32_t n_gpus;            // 1..16
    std::uint32_t peer_settings;    // tensor-parallel peer settings, not read by the placement
    std::uint64_t reserve_bytes;    // kept free on every device
};

typedef struct keel_engine keel_engine;

// What the caller asks of an engine, read only during keel_engine_open.
struct keel_engine_options {
    const char* model_path;
    const char* support_path;       // support model for speculative decoding, or null
    std::uint32_t backend;          // KEEL_BACKEND_*
    std::int32_t n_threads;         // CPU workers when 1 or more; otherwise the pool's default
    std::uint32_t ctx_size;         // context to plan for at open (GLM guard, startup report); 0 skips
    std::uint32_t prefill_chunk;    // tokens per prefill chunk; 0 chooses
    std::int32_t mtp_draft_tokens;  // draft tokens per speculative step, held to 1..16
    float mtp_min_margin;           // the MTP verifier's logit margin; negative means 3.0
    float dspark_confidence;        // DSpark draft confidence, when dspark_confidence_set; else 0.9
    const char* steering_file;      // n_layer x n_embd f32 directional-steering vectors, or null
    const char* expert_profile_path;  // expert locality profile written at close; null reads KEEL_EXPERT_PROFILE
    float steering_attn_scale;
    float steering_ffn_scale;
    std::int32_t power;                     // power limit in percent; outside 1..100 means 100
    std::uint32_t expert_cache_experts;     // streaming expert cache in experts, 0 automatic
    std::uint64_t ssd_cache_budget;         // streaming expert cache in bytes, 0 automatic
    std::uint32_t ssd_full_layers;          // GLM layers kept fully resident under streaming
    std::uint64_t ssd_memory_lock_bytes;    // memory locked before loading, 0 none
    std::uint8_t warm_pages;                // touch every mapped tensor page at open
    std::uint8_t glm_mtp;                   // GLM speculative decoding with its next-n block
    std::uint8_t glm_cycle_timing;          // each GLM next-token verification prints its times
    std::uint8_t dspark;                    // DSpark speculative decoding; needs support_path
    std::uint8_t dspark_confidence_set;
    std::uint8_t cuda_tensor_parallel;      // split over two CUDA devices
    std::uint8_t ssd_streaming;             // stream routed experts from the file (Metal only)
    std::uint8_t no_hotlist_seed;           // sessions never seed the streaming expert cache from a hotlist
    std::uint32_t hotlist_preload;          // experts hotlist seeding preloads, 0 chosen from the cache budget
    std::uint8_t ssd_full_layers_mode;      // ssd_full_layers was given explicitly
    std::uint8_t inspect;                   // inspection only: no read-ahead, no backend
    std::uint32_t ctx_hint;                 // context hint for memory planning
    std::uint8_t glm_first_token_test;      // GLM CPU diagnostic mode
    std::uint8_t layer_slice;               // load only first_layer..last_layer
    std::uint32_t first_layer;
    std::uint32_t last_layer;               // 0xFFFFFFFF: the last main block
    std::uint8_t output_head;               // the slice includes the output head
    std::uint8_t quality;                   // the GPU runtime avoids its fast kernel variants
    char* refusal;                          // when not null, a refused open's line is copied here
    std::uint32_t refusal_size;             // bytes at refusal, the NUL included
};

// 0 and an engine, or 1 and null after one line on standard error, which
// also goes to options->refusal without its "keel: " prefix and newline
// (truncated to fit, NUL-terminated; "" for a refusal that printed none).
// At most one engine is open on a machine: a second open, in this process
// or another, is refused while the instance lock file is held.
int keel_engine_open(keel_engine** out, const keel_engine_options* options);
// Releases everything and writes the expert profile when one was asked for;
// null is ignored. Every session must be freed first.
void keel_engine_close(keel_engine* engine);
void keel_release_instance_lock();

std::uint32_t keel_engine_vocab_size(const keel_engine* engine);
// The active variant: its name ("DeepSeek V4 Flash", "DeepSeek V4 Pro",
// "GLM 5.2"), number, main block count and f32 values of one token's hidden state.
const char* keel_engine_model_name();
std::uint32_t keel_engine_model_id();
std::uint32_t keel_engine_layer_count();
std::uint64_t keel_engine_hidden_f32_values();
bool keel_engine_has_mtp(const keel_engine* engine);
std::uint32_t keel_engine_mtp_draft_tokens(const keel_engine* engine);

// The open model's shape as its file's metadata gives it (the open held the
// metadata to the variant): main blocks, width, attention and key-value
// heads, head width, routed experts and the width of one.
struct keel_model_shape {
    std::uint32_t layers;
    std::uint32_t embd;
    std::uint32_t heads;
    std::uint32_t kv_heads;
    std::uint32_t head_dim;
    std::uint32_t experts;
    std::uint32_t expert_ff;
};
keel_model_shape keel_engine_shape();
// Bytes of the files the engine maps, the model's and its support model's
// (every page warmed at an open that asked for it); 0 for null.
std::uint64_t keel_engine_mapped_file_bytes(const keel_engine* engine);

// A growable vector of token ids; all zero is the empty vector. The first
// growth takes 64 slots, later ones double.
struct keel_tokens {
    std::int32_t* items;
    std::int32_t length;
    std::int32_t capacity;
};
void keel_tokens_push(keel_tokens* tokens, std::int32_t id);
// Frees the ids and zeroes the vector.
void keel_tokens_free(keel_tokens* tokens);
// Replaces the destination's ids with the source's.
void keel_tokens_copy(keel_tokens* destination, const keel_tokens* source);
// 1 when the vector begins with every id of the prefix (an empty prefix always).
int keel_tokens_starts_with(const keel_tokens* tokens, const keel_tokens* prefix);

// Appends the tokens of a UTF-8 text (null is empty); marker texts are plain text here.
void keel_tokenize_text(const keel_engine* engine, const char* text, keel_tokens* tokens);
// A new NUL-terminated text (freed by the caller) with the bytes the token
// stands for; the empty text for an id outside the vocabulary.
char* keel_token_text(const keel_engine* engine, std::int32_t id, std::size_t* out_length);
// The end-of-sequence id; -1 for a GLM file without one.
std::int32_t keel_token_eos(const keel_engine* engine);

// Chat turns straight to the family's marker and text tokens, appended to the
// caller's vector. Reasoning modes: 1 high effort, 2 maximum, anything else none.
void keel_chat_begin(const keel_engine* engine, keel_tokens* tokens);
// Roles: "system" = "developer", "assistant", "tool" = "function", and any
// other (or null) a user turn; null content is empty.
void keel_chat_append_message(const keel_engine* engine, keel_tokens* tokens, const char* role, const char* content);
void keel_chat_append_assistant_prefix(const keel_engine* engine, keel_tokens* tokens, int mode);
// A whole prompt: optional system text, the user text and the assistant opening.
void keel_encode_chat_prompt(const keel_engine* engine, const char* system, const char* user, int mode,
                             keel_tokens* tokens);

typedef struct keel_session keel_session;

// One conversation's state for a fixed context. 0 and *out on success; 1
// otherwise with *out untouched (a context below 1 prints nothing).
int keel_session_create(keel_session** out, keel_engine* engine, int ctx);
// Makes the session hold exactly the prompt, evaluating only what extends
// the held tokens (a prompt that diverges or is shorter starts again from
// position 0). 0, or 1 with one line in error (cut to error_size; nothing
// written for 0). A prompt must leave one position of the context free.
int keel_session_sync(keel_session* session, const keel_tokens* prompt, char* error, std::size_t error_size);
// Appends one token at the held count; the logits then describe the next
// position. 0, or 1 with one line in error; an id outside the vocabulary or
// a full context leaves the timeline as it was.
int keel_session_eval(keel_session* session, std::int32_t token, char* error, std::size_t error_size);
// One greedy step that may commit several tokens: `token` (the caller's
// argmax of the current logits) is committed and, with an MTP support
// model, drafted tokens the target itself picks greedily after it, at most
// max_tokens in all and out_cap entries of `out` (out[0] = token). Returns
// how many were written (the session holds them all, its logits those
// after the last), 0 for invalid arguments, or -1 with the reason in error
// and the timeline dropped.
int keel_session_eval_speculative_argmax(keel_session* session, std::int32_t token, int max_tokens, std::int32_t eos,
                                         std::int32_t* out, int out_cap, char* error, std::size_t error_size);
// The greedy next token: the largest logit, the lowest index among equals.
std::int32_t keel_session_argmax(const keel_session* session);
// A token drawn from the logits (greedy for a temperature <= 0) with the
// caller's generator state.
std::int32_t keel_session_sample(keel_session* session, std::int32_t top_k, std::uint64_t* state, float temperature,
                                 float top_p, float min_p);
// Drops the timeline (the next sync prefills from 0); returns the session.
keel_session* keel_session_invalidate(keel_session* session);
// The tokens the session holds (its prompt and what it generated since);
// null for null. The caller must not change them.
const keel_tokens* keel_session_tokens(const keel_session* session);
// Tokens one prefill pass evaluates; 0 for null.
std::uint32_t keel_session_prefill_cap(const keel_session* session);
// Frees everything; null is ignored.
void keel_session_free(keel_session* session);

// Whether the engine's model has its output head bound (false for null).
bool keel_engine_has_output_head(const keel_engine* engine);

// Prints the planned memory of a session of `context` tokens; nothing for a
// null engine or a context <= 0.
void keel_engine_print_startup_memory(const keel_engine* engine, int context);
