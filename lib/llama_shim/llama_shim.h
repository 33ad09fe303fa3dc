#pragma once
// A flat C interface over llama.cpp: the only code linked against it. Two
// opaque records (an engine over one model file, a session over one context),
// errors reported into a caller's text buffer, prompts prefilled in chunks of
// at most 512 tokens, and a fresh seeded sampler chain for every sampled token.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vantor_llama_engine vantor_llama_engine;
typedef struct vantor_llama_session vantor_llama_session;

// The largest prompt chunk handed to one decode call, unless the context
// options say otherwise.
#define VANTOR_LLAMA_PREFILL_CHUNK 512

vantor_llama_engine* vantor_llama_open(const char* path, int32_t gpu_layers, char* err, size_t err_cap);
// Opens only the vocabulary of a model file (no weights are read; a
// vocabulary-only file will do): enough to tokenize, not to create sessions.
vantor_llama_engine* vantor_llama_open_vocab(const char* path, char* err, size_t err_cap);
void vantor_llama_close(vantor_llama_engine* engine);

int32_t vantor_llama_eos_token(const vantor_llama_engine* engine);
bool vantor_llama_is_eog(const vantor_llama_engine* engine, int32_t token);
int32_t vantor_llama_n_vocab(const vantor_llama_engine* engine);

// Count of ids written, or the negated required capacity; INT32_MIN when a
// long text's tokenizing thread cannot be started or llama.cpp fails on the
// text. Any length is safe: long texts run on a thread whose stack is sized
// for llama.cpp's regexes.
int32_t vantor_llama_tokenize(const vantor_llama_engine* engine, const char* text, int32_t text_len, bool add_special,
                              bool parse_special, int32_t* tokens, int32_t capacity);
// The longest token text in bytes, special tokens included: no token stands
// for more bytes of a text than this.
int32_t vantor_llama_max_token_bytes(const vantor_llama_engine* engine);
// Length written, or the negated required length. Special tokens are not rendered.
int32_t vantor_llama_token_to_piece(const vantor_llama_engine* engine, int32_t token, char* buf, int32_t capacity);

// The model's built-in chat template, or NULL.
const char* vantor_llama_chat_template(const vantor_llama_engine* engine);
// Renders messages with the model's template; the needed length, or -1 (also
// when the model has no template).
int32_t vantor_llama_apply_chat_template(const vantor_llama_engine* engine, const char* const* roles,
                                         const char* const* contents, int32_t count, bool add_assistant, char* buf,
                                         int32_t capacity);

// K and V types are ggml type codes; 0 keeps the library's default type.
vantor_llama_session* vantor_llama_session_create_kv_quant(vantor_llama_engine* engine, uint32_t n_ctx,
                                                           uint32_t type_k, uint32_t type_v, char* err,
                                                           size_t err_cap);
void vantor_llama_session_free(vantor_llama_session* session);

// The longest chunk of a prompt one decode call of a sync takes: a sync
// decodes its tokens in chunks that end at multiples of this length (the
// last one where the tokens end), so a prompt's chunks fall where they fall
// in a cold prefill whatever position the sync starts from.
int32_t vantor_llama_session_prefill_chunk(const vantor_llama_session* session);
// The last position at or before `position` where a cold prefill starts a
// micro-batch (the library computes a micro-batch's rows together): the
// state of the tokens before it is bit for bit a cold prefill's whatever
// prompt followed them.
int32_t vantor_llama_session_micro_batch_start(const vantor_llama_session* session, int32_t position);
// Decodes the tokens after the current position: 0, or -1 with the message.
int32_t vantor_llama_session_sync(vantor_llama_session* session, const int32_t* tokens, int32_t count, char* err,
                                  size_t err_cap);
int32_t vantor_llama_session_trim(vantor_llama_session* session, int32_t keep);
void vantor_llama_session_reset(vantor_llama_session* session);
int32_t vantor_llama_session_eval(vantor_llama_session* session, int32_t token, char* err, size_t err_cap);

// Greedy choice over the last logits row, or -1 when there is none.
int32_t vantor_llama_session_argmax(vantor_llama_session* session);
// The last logits row (n_vocab floats, valid until the next decode), or NULL.
const float* vantor_llama_session_logits(vantor_llama_session* session);
// Seeded sampling (top-k, top-p, min-p, temperature); temperature <= 0 is greedy.
// The state (may be NULL) is advanced with xorshift64 after each call.
int32_t vantor_llama_session_sample(vantor_llama_session* session, float temperature, int32_t top_k, float top_p,
                                    float min_p, uint64_t* rng_state);
// The same over the tokens `allowed` marks (one byte per id of the
// vocabulary, non-zero: allowed; NULL: every token); -1 when none is allowed.
int32_t vantor_llama_session_sample_allowed(vantor_llama_session* session, float temperature, int32_t top_k,
                                            float top_p, float min_p, const uint8_t* allowed, uint64_t* rng_state);

// Positions evaluated in the session's context.
int32_t vantor_llama_session_n_past(const vantor_llama_session* session);
// The chunk lengths decoded by the last sync (at most cap written); the chunk count.
int32_t vantor_llama_session_last_chunks(const vantor_llama_session* session, int32_t* out, int32_t cap);

// The model's shape as its file declares it.
typedef struct vantor_llama_geometry {
    int32_t n_vocab;
    int32_t n_embd;
    int32_t n_layer;
    int32_t n_head;
    int32_t n_head_kv;
    int32_t n_ff;           // feed-forward width; 0 when the file does not say
    int32_t n_ctx_train;    // the context length the model was trained for
    int32_t quant_bits;     // bits per weight of the file's main type; 0 when unknown
} vantor_llama_geometry;

vantor_llama_geometry vantor_llama_geometry_of(const vantor_llama_engine* engine);

// How the sessions created from now on are set up.
typedef struct vantor_llama_context_options {
    int32_t n_threads;   // threads for decode and for batches; 0: every physical core the machine leaves free, looked at again before decodes
    bool threadpool;     // a persistent ggml thread pool attached to each session's context
    int32_t flash_attn;  // -1 the library's choice (off when the thread count follows the load), 0 off, 1 on (a quantized KV type turns it on); on, the thread count does not follow the load
    int32_t n_batch;     // the largest prompt chunk handed to one decode call; 0: VANTOR_LLAMA_PREFILL_CHUNK
    int32_t n_ubatch;    // tokens per micro-batch; 0: the library's default
    int32_t poll;        // how long the pool's idle threads poll for work, 0 (sleep at once) to 100
} vantor_llama_context_options;

// Every physical core, a thread pool, the library's flash attention choice,
// chunks of VANTOR_LLAMA_PREFILL_CHUNK and its default micro-batch.
vantor_llama_context_options vantor_llama_default_context_options(void);
void vantor_llama_set_context_options(const vantor_llama_context_options* options);
// Only the thread count of the options (0: every physical core).
void vantor_llama_set_threads(int32_t n_threads);
// The machine's physical cores (hardware threads of one core count once).
int32_t vantor_llama_physical_cores(void);

// The session's thread counts for decode and for batches, and the thread
// count of its attached pool (0 when it has none).
typedef struct vantor_llama_session_threads {
    int32_t decode;
    int32_t batch;
    int32_t pool;
} vantor_llama_session_threads;
vantor_llama_session_threads vantor_llama_session_threads_of(const vantor_llama_session* session);
// Runs the session's next decodes on n threads (at least 1); a session with a
// pool gets one of n threads and frees the one it replaces after its next
// decode. A session that follows the load sets its own count before a decode.
void vantor_llama_session_set_threads(vantor_llama_session* session, int32_t n_threads);

// Several sequences in one context, decoded side by side as llama.cpp's own
// batched tools run them: each step appends one token to every sequence in
// one batch. Created with the current context options; `unified` puts the
// sequences' keys and values in one buffer (off suits unrelated prompts).
typedef struct vantor_llama_parallel vantor_llama_parallel;
vantor_llama_parallel* vantor_llama_parallel_create(vantor_llama_engine* engine, uint32_t n_ctx, int32_t n_seq,
                                                    bool unified, char* err, size_t err_cap);
void vantor_llama_parallel_free(vantor_llama_parallel* parallel);
// Decodes the tokens after sequence `seq`'s current position and writes the
// greedy choice after the last one to *next: 0, or -1 with the message.
int32_t vantor_llama_parallel_prefill(vantor_llama_parallel* parallel, int32_t seq, const int32_t* tokens,
                                      int32_t count, int32_t* next, char* err, size_t err_cap);
// One step: tokens[i] appended to sequence i for every sequence, in one
// batch; the greedy choice of each sequence's row written to next[i]. 0, or
// -1 with the message.
int32_t vantor_llama_parallel_step(vantor_llama_parallel* parallel, const int32_t* tokens, int32_t* next, char* err,
                                   size_t err_cap);
// Empties every sequence.
void vantor_llama_parallel_reset(vantor_llama_parallel* parallel);
// The ggml library's version text and its commit; NULL when it does not say.
const char* vantor_llama_ggml_version(void);
const char* vantor_llama_ggml_commit(void);

#ifdef __cplusplus
}
#endif
