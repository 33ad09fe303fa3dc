#include "llama_shim/llama_shim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <new>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include "llama_shim/free_cores.h"

struct vantor_llama_engine {
    llama_model* model = nullptr;
    const llama_vocab* vocab = nullptr;
    int32_t max_token_bytes = 0;
};

namespace {

// The threads a context runs on: its attached pool, if any, and the
// follower of the machine's load when the thread count is the shim's choice.
// A pool's threads left out of a graph still poll for work and take cores
// from the ones in it, so a new thread count gets a pool of its own. The CPU
// back end pauses the pool of its last graph when the next graph comes with
// another one: the pool replaced is freed after that next decode, so a
// context holds at most two pools, and only one after each decode.
struct ContextThreads {
    ggml_threadpool* pool = nullptr;     // attached to the context for decode and batches
    ggml_threadpool* retired = nullptr;  // the pool of the last graph, until a graph has run on `pool`
    int32_t pool_threads = 0;
    int32_t poll = 0;  // the pools' polling level
    std::optional<llama_shim::LoadFollower> load;
};

}  // namespace

struct vantor_llama_session {
    llama_context* ctx = nullptr;
    ContextThreads threads;
    vantor_llama_engine* engine = nullptr;
    int32_t n_past = 0;
    int32_t chunk = VANTOR_LLAMA_PREFILL_CHUNK;
    std::vector<int32_t> last_chunks;
};

namespace {

constexpr uint64_t kDefaultRngState = 0x106689D45497FDB5ull;

std::mutex g_options_mutex;
vantor_llama_context_options g_options = vantor_llama_default_context_options();

vantor_llama_context_options currentOptions() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

// One line of a small text file as an integer, or -1.
long readNumber(const std::string& path) {
    std::ifstream in(path);
    long value = -1;
    return (in >> value) ? value : -1;
}

int32_t countPhysicalCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const long package = readNumber(dir + "physical_package_id"), core = readNumber(dir + "core_id");
        // Without topology every allowed processor counts as a core.
        cores.emplace(core < 0 ? -1 : package, core < 0 ? cpu : core);
    }
    return static_cast<int32_t>(cores.size());
}

// The thread-pool functions live in the CPU back end, which is loaded at run
// time: they are looked up through its registry.
struct ThreadpoolApi {
    decltype(&ggml_threadpool_new) create = nullptr;
    decltype(&ggml_threadpool_free) destroy = nullptr;
};

const ThreadpoolApi& threadpoolApi() {
    static const ThreadpoolApi api = [] {
        ThreadpoolApi a;
        ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
        if (cpu == nullptr) return a;
        a.create = reinterpret_cast<decltype(a.create)>(ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_new"));
        a.destroy =
            reinterpret_cast<decltype(a.destroy)>(ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_free"));
        if (!a.create || !a.destroy) a = {};
        return a;
    }();
    return api;
}

// A pool of n threads polling at the given level, or null when the back end
// offers none.
ggml_threadpool* newThreadpool(int32_t n, int32_t poll) {
    const ThreadpoolApi& api = threadpoolApi();
    if (api.create == nullptr) return nullptr;
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    params.poll = static_cast<uint32_t>(std::clamp(poll, 0, 100));
    return api.create(&params);
}

void freeThreadpool(ggml_threadpool* pool) {
    if (pool != nullptr) threadpoolApi().destroy(pool);
}

void setError(char* err, size_t cap, const char* message) {
    if (err == nullptr || cap == 0) return;
    size_t n = std::min(std::strlen(message), cap - 1);
    std::memcpy(err, message, n);
    err[n] = '\0';
}

// llama.cpp's own log lines: errors go to standard error, the rest is dropped.
void quietLog(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void initBackendOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(quietLog, nullptr);
        ggml_backend_load_all_from_path(VANTOR_LLAMA_BIN_DIR);
        llama_backend_init();
    });
}

// Whether the tokens are ids of the vocabulary.
bool inVocabulary(const vantor_llama_engine* engine, const int32_t* tokens, int32_t count) {
    const int32_t n_vocab = llama_vocab_n_tokens(engine->vocab);
    return std::all_of(tokens, tokens + count, [&](int32_t t) { return t >= 0 && t < n_vocab; });
}

// Tokens and positions are checked before they reach llama.cpp, which
// aborts the process on some malformed batches.
const char* checkBatch(const vantor_llama_session* session, const int32_t* tokens, int32_t count) {
    if (!inVocabulary(session->engine, tokens, count)) return "token id out of range";
    if (static_cast<int64_t>(session->n_past) + count > static_cast<int64_t>(llama_n_ctx(session->ctx))) {
        return "context full";
    }
    return nullptr;
}

// The longest text of any token, special tokens included (a special token's
// text in a prompt is read as that one token).
int32_t longestTokenBytes(const llama_vocab* vocab) {
    int32_t longest = 0;
    char buf[256];
    const int32_t n = llama_vocab_n_tokens(vocab);
    for (int32_t id = 0; id < n; ++id) {
        int32_t len = llama_token_to_piece(vocab, id, buf, sizeof buf, 0, true);
        longest = std::max(longest, len < 0 ? -len : len);
    }
    return longest;
}

// llama.cpp's pre-tokenizer regexes recurse once for each byte of a run they
// match: about 352 bytes of stack per byte, measured over its pre-tokenizer
// kinds, so 60 KB of one punctuation mark overflows a 16 MiB stack. Texts
// longer than kInlineBytes are tokenized on a thread of their own whose stack
// is sized from the text.
constexpr size_t kStackPerTextByte = 512;
constexpr size_t kStackBase = size_t(1) << 20;
constexpr int32_t kInlineBytes = 4096;

struct TokenizeCall {
    const llama_vocab* vocab;
    const char* text;
    int32_t text_len;
    int32_t* tokens;
    int32_t capacity;
    bool add_special;
    bool parse_special;
    int32_t result;
};

// llama.cpp throws on a text that a damaged vocabulary has no tokens for (a
// byte without its byte token): the call then fails with INT32_MIN.
int32_t tokenizeCaught(const TokenizeCall& call) noexcept {
    try {
        return llama_tokenize(call.vocab, call.text, call.text_len, call.tokens, call.capacity, call.add_special,
                              call.parse_special);
    } catch (const std::exception&) {
        return INT32_MIN;
    }
}

void* tokenizeBody(void* raw) {
    auto* call = static_cast<TokenizeCall*>(raw);
    call->result = tokenizeCaught(*call);
    return nullptr;
}

// INT32_MIN when the thread cannot be started.
int32_t tokenizeOnLargeStack(TokenizeCall& call) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return INT32_MIN;
    const size_t stack = kStackBase + static_cast<size_t>(call.text_len) * kStackPerTextByte;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                         pthread_create(&thread, &attr, tokenizeBody, &call) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return INT32_MIN;
    pthread_join(thread, nullptr);
    return call.result;
}

// The greedy choice of output row i (-1 the last) of a context, or -1 without one.
int32_t argmaxRow(llama_context* ctx, const vantor_llama_engine* engine, int32_t i) {
    const float* row = llama_get_logits_ith(ctx, i);
    const int32_t n_vocab = llama_vocab_n_tokens(engine->vocab);
    return row == nullptr ? -1 : static_cast<int32_t>(std::max_element(row, row + n_vocab) - row);
}

int32_t greedy(vantor_llama_session* session) { return argmaxRow(session->ctx, session->engine, -1); }

// The tokens of the last logits row that `allowed` marks (NULL: all), in id order.
std::vector<llama_token_data> allowedCandidates(vantor_llama_session* session, const uint8_t* allowed) {
    std::vector<llama_token_data> candidates;
    const float* row = llama_get_logits_ith(session->ctx, -1);
    if (row == nullptr) return candidates;
    const int32_t n_vocab = llama_vocab_n_tokens(session->engine->vocab);
    candidates.reserve(static_cast<size_t>(n_vocab));
    for (int32_t id = 0; id < n_vocab; ++id)
        if (allowed == nullptr || allowed[id] != 0) candidates.push_back({id, row[id], 0.0f});
    return candidates;
}

// The candidate of the greatest logit (the lowest id among equals).
int32_t greatestLogit(const std::vector<llama_token_data>& candidates) {
    auto best = std::max_element(candidates.begin(), candidates.end(),
                                 [](const llama_token_data& a, const llama_token_data& b) { return a.logit < b.logit; });
    return best->id;
}

// Bits per weight of a file type's main tensor type.
int32_t fileTypeBits(llama_ftype type) {
    switch (static_cast<int>(type) & ~LLAMA_FTYPE_GUESSED) {
        case LLAMA_FTYPE_ALL_F32: return 32;
        case LLAMA_FTYPE_MOSTLY_F16:
        case LLAMA_FTYPE_MOSTLY_BF16: return 16;
        case LLAMA_FTYPE_MOSTLY_Q8_0: return 8;
        case LLAMA_FTYPE_MOSTLY_Q6_K: return 6;
        case LLAMA_FTYPE_MOSTLY_Q5_0:
        case LLAMA_FTYPE_MOSTLY_Q5_1:
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_FTYPE_MOSTLY_Q5_K_M: return 5;
        case LLAMA_FTYPE_MOSTLY_Q4_0:
        case LLAMA_FTYPE_MOSTLY_Q4_1:
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:
        case LLAMA_FTYPE_MOSTLY_IQ4_NL:
        case LLAMA_FTYPE_MOSTLY_IQ4_XS:
        case LLAMA_FTYPE_MOSTLY_MXFP4_MOE:
        case LLAMA_FTYPE_MOSTLY_NVFP4: return 4;
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:
        case LLAMA_FTYPE_MOSTLY_IQ3_XS:
        case LLAMA_FTYPE_MOSTLY_IQ3_XXS:
        case LLAMA_FTYPE_MOSTLY_IQ3_S:
        case LLAMA_FTYPE_MOSTLY_IQ3_M: return 3;
        case LLAMA_FTYPE_MOSTLY_Q2_K:
        case LLAMA_FTYPE_MOSTLY_Q2_K_S:
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS:
        case LLAMA_FTYPE_MOSTLY_IQ2_XS:
        case LLAMA_FTYPE_MOSTLY_IQ2_S:
        case LLAMA_FTYPE_MOSTLY_IQ2_M:
        case LLAMA_FTYPE_MOSTLY_TQ2_0:
        case LLAMA_FTYPE_MOSTLY_Q2_0: return 2;
        case LLAMA_FTYPE_MOSTLY_IQ1_S:
        case LLAMA_FTYPE_MOSTLY_IQ1_M:
        case LLAMA_FTYPE_MOSTLY_TQ1_0:
        case LLAMA_FTYPE_MOSTLY_Q1_0: return 1;
        default: return 0;
    }
}

// "{architecture}.feed_forward_length" of the file's metadata, or 0.
int32_t feedForwardLength(const llama_model* model) {
    char arch[64] = {};
    if (llama_model_meta_val_str(model, "general.architecture", arch, sizeof arch) <= 0) return 0;
    char value[32] = {};
    const std::string key = std::string(arch) + ".feed_forward_length";
    if (llama_model_meta_val_str(model, key.c_str(), value, sizeof value) <= 0) return 0;
    return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}

// The architecture a GGUF file names in its metadata, or "" when it names
// none or cannot be read (the load then reports the file).
std::string fileArchitecture(const char* path) {
    gguf_context* file = gguf_init_from_file(path, gguf_init_params{true, nullptr});
    if (file == nullptr) return "";
    std::string arch;
    const int64_t key = gguf_find_key(file, "general.architecture");
    if (key >= 0 && gguf_get_kv_type(file, key) == GGUF_TYPE_STRING) arch = gguf_get_val_str(file, key);
    gguf_free(file);
    return arch;
}

// Whether llama.cpp's CPU backend offers its AMX weight layout (its build
// for processors with AMX does, and puts every weight it can there).
bool amxLayoutOffered() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) return false;
    auto extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
    if (extra == nullptr) return false;
    for (ggml_backend_buffer_type_t* buft = extra(cpu); buft != nullptr && *buft != nullptr; ++buft)
        if (std::strcmp(ggml_backend_buft_name(*buft), "AMX") == 0) return true;
    return false;
}

// llama.cpp's graphs of DeepSeek-V4 and GLM-DSA use some weights in ways its
// AMX layout does not serve, and its scheduler then aborts the process when
// a context is made over the file. On processors where that layout is
// offered those files open with plain CPU buffers (no repacked layouts);
// every other file, and every file elsewhere, keeps llama.cpp's defaults.
bool needsPlainBuffers(const char* path) {
    if (!amxLayoutOffered()) return false;
    const std::string arch = fileArchitecture(path);
    return arch == "deepseek4" || arch == "glm-dsa";
}

vantor_llama_engine* openModel(const char* path, const llama_model_params& params, char* err, size_t err_cap) {
    initBackendOnce();
    llama_model* model = llama_model_load_from_file(path, params);
    if (model == nullptr) {
        setError(err, err_cap, "llama_model_load_from_file failed");
        return nullptr;
    }
    auto* engine = new (std::nothrow) vantor_llama_engine;
    if (engine == nullptr) {
        llama_model_free(model);
        setError(err, err_cap, "out of memory allocating engine");
        return nullptr;
    }
    engine->model = model;
    engine->vocab = llama_model_get_vocab(model);
    engine->max_token_bytes = longestTokenBytes(engine->vocab);
    return engine;
}

}  // namespace

extern "C" {

vantor_llama_engine* vantor_llama_open(const char* path, int32_t gpu_layers, char* err, size_t err_cap) {
    initBackendOnce();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = gpu_layers;
    if (needsPlainBuffers(path)) params.use_extra_bufts = false;
    return openModel(path, params, err, err_cap);
}

vantor_llama_engine* vantor_llama_open_vocab(const char* path, char* err, size_t err_cap) {
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    return openModel(path, params, err, err_cap);
}

void vantor_llama_close(vantor_llama_engine* engine) {
    if (engine == nullptr) return;
    if (engine->model != nullptr) llama_model_free(engine->model);
    delete engine;
}

int32_t vantor_llama_eos_token(const vantor_llama_engine* engine) { return llama_vocab_eos(engine->vocab); }

bool vantor_llama_is_eog(const vantor_llama_engine* engine, int32_t token) {
    return llama_vocab_is_eog(engine->vocab, token);
}

int32_t vantor_llama_n_vocab(const vantor_llama_engine* engine) { return llama_vocab_n_tokens(engine->vocab); }

int32_t vantor_llama_tokenize(const vantor_llama_engine* engine, const char* text, int32_t text_len, bool add_special,
                              bool parse_special, int32_t* tokens, int32_t capacity) {
    TokenizeCall call{engine->vocab, text, text_len, tokens, capacity, add_special, parse_special, 0};
    if (text_len <= kInlineBytes) return tokenizeCaught(call);
    return tokenizeOnLargeStack(call);
}

int32_t vantor_llama_max_token_bytes(const vantor_llama_engine* engine) { return engine->max_token_bytes; }

int32_t vantor_llama_token_to_piece(const vantor_llama_engine* engine, int32_t token, char* buf, int32_t capacity) {
    return llama_token_to_piece(engine->vocab, token, buf, capacity, 0, false);
}

const char* vantor_llama_chat_template(const vantor_llama_engine* engine) {
    return llama_model_chat_template(engine->model, nullptr);
}

int32_t vantor_llama_apply_chat_template(const vantor_llama_engine* engine, const char* const* roles,
                                         const char* const* contents, int32_t count, bool add_assistant, char* buf,
                                         int32_t capacity) {
    // Without a template of its own llama.cpp would fall back to one of its choosing.
    const char* tmpl = llama_model_chat_template(engine->model, nullptr);
    if (tmpl == nullptr) return -1;
    size_t n = static_cast<size_t>(std::max(count, 0));
    auto* messages = new (std::nothrow) llama_chat_message[std::max<size_t>(n, 1)];
    if (messages == nullptr) return -1;
    for (size_t i = 0; i < n; ++i) messages[i] = {roles[i], contents[i]};
    int32_t needed = llama_chat_apply_template(tmpl, messages, n, add_assistant, buf, capacity);
    delete[] messages;
    return needed;
}

namespace {

int32_t threadsOf(const vantor_llama_context_options& options) {
    return options.n_threads > 0 ? options.n_threads : vantor_llama_physical_cores();
}

int32_t chunkOf(const vantor_llama_context_options& options) {
    return options.n_batch > 0 ? options.n_batch : VANTOR_LLAMA_PREFILL_CHUNK;
}

// The context parameters the options give (thread counts, flash attention,
// batch and micro-batch sizes).
llama_context_params contextParams(const vantor_llama_context_options& options, uint32_t n_ctx) {
    llama_context_params params = llama_context_default_params();
    if (n_ctx > 0) params.n_ctx = n_ctx;
    if (options.flash_attn >= 0) params.flash_attn_type = static_cast<llama_flash_attn_type>(options.flash_attn);
    else if (options.n_threads == 0) params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;  // see followsLoad
    params.no_perf = true;
    params.n_threads = threadsOf(options);
    params.n_threads_batch = params.n_threads;
    params.n_batch = std::max<uint32_t>(params.n_batch, static_cast<uint32_t>(chunkOf(options)));
    if (options.n_ubatch > 0) params.n_ubatch = static_cast<uint32_t>(options.n_ubatch);
    return params;
}

// Without a pool of its own ggml starts and joins threads for every graph:
// when the options ask for one, a pool of the context's threads is attached
// (none when the back end offers none). With `followLoad` the thread count
// follows the machine's load.
ContextThreads attachThreads(llama_context* ctx, const vantor_llama_context_options& options, bool followLoad) {
    ContextThreads t;
    t.poll = options.poll;
    if (options.threadpool) t.pool = newThreadpool(threadsOf(options), t.poll);
    if (t.pool != nullptr) {
        llama_attach_threadpool(ctx, t.pool, t.pool);
        t.pool_threads = threadsOf(options);
    }
    if (followLoad) t.load.emplace(vantor_llama_physical_cores());
    return t;
}

// Sets the context on `n` threads (at least one), its pool replaced by one of
// n threads. A pool no graph has run on yet is freed at once.
void setThreads(llama_context* ctx, ContextThreads& t, int32_t n) {
    n = std::max(n, 1);
    if (t.pool != nullptr && n != t.pool_threads) {
        ggml_threadpool* pool = newThreadpool(n, t.poll);
        if (pool == nullptr) return;
        llama_attach_threadpool(ctx, pool, pool);
        if (t.retired == nullptr) t.retired = t.pool;
        else freeThreadpool(t.pool);
        t.pool = pool;
        t.pool_threads = n;
    }
    llama_set_n_threads(ctx, n, n);
}

// Frees the pools once their context is freed.
void freeThreads(ContextThreads& t) {
    freeThreadpool(t.pool);
    freeThreadpool(t.retired);
    t.pool = t.retired = nullptr;
}

// llama_decode on as many threads as the machine leaves free, when the
// context follows the load; the pool a new count replaced is freed after it.
int32_t decodeOnThreads(llama_context* ctx, ContextThreads& t, llama_batch batch) {
    if (t.load) {
        const int32_t n = t.load->threads();
        if (n != llama_n_threads(ctx)) setThreads(ctx, t, n);
    }
    const int32_t rc = llama_decode(ctx, batch);
    freeThreadpool(t.retired);
    t.retired = nullptr;
    return rc;
}

// Whether a context's thread count follows the load. llama.cpp's CPU flash
// attention splits its sums by thread, so its logits, and greedy replies,
// change with the count: a context following the load runs without it
// unless asked, and a context with it keeps the count it was made with.
bool followsLoad(const vantor_llama_context_options& options, const llama_context_params& params) {
    return options.n_threads == 0 && params.flash_attn_type != LLAMA_FLASH_ATTN_TYPE_ENABLED;
}

}  // namespace

vantor_llama_session* vantor_llama_session_create_kv_quant(vantor_llama_engine* engine, uint32_t n_ctx,
                                                           uint32_t type_k, uint32_t type_v, char* err,
                                                           size_t err_cap) {
    const vantor_llama_context_options options = currentOptions();
    llama_context_params params = contextParams(options, n_ctx);
    if (type_k != 0) params.type_k = static_cast<ggml_type>(type_k);
    if (type_v != 0) params.type_v = static_cast<ggml_type>(type_v);
    if (type_k != 0 || type_v != 0) params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    llama_context* ctx = llama_init_from_model(engine->model, params);
    if (ctx == nullptr) {
        setError(err, err_cap, "llama_init_from_model failed");
        return nullptr;
    }
    auto* session = new (std::nothrow) vantor_llama_session;
    if (session == nullptr) {
        llama_free(ctx);
        setError(err, err_cap, "out of memory allocating session");
        return nullptr;
    }
    session->ctx = ctx;
    session->engine = engine;
    session->chunk = chunkOf(options);
    session->threads = attachThreads(ctx, options, followsLoad(options, params));
    return session;
}

void vantor_llama_session_free(vantor_llama_session* session) {
    if (session == nullptr) return;
    if (session->ctx != nullptr) llama_free(session->ctx);
    freeThreads(session->threads);
    delete session;
}

vantor_llama_session_threads vantor_llama_session_threads_of(const vantor_llama_session* session) {
    vantor_llama_session_threads t{};
    t.decode = llama_n_threads(session->ctx);
    t.batch = llama_n_threads_batch(session->ctx);
    t.pool = session->threads.pool_threads;
    return t;
}

void vantor_llama_session_set_threads(vantor_llama_session* session, int32_t n_threads) {
    setThreads(session->ctx, session->threads, n_threads);
}

int32_t vantor_llama_session_prefill_chunk(const vantor_llama_session* session) {
    return static_cast<int32_t>(
        std::min<uint32_t>(static_cast<uint32_t>(session->chunk), std::max<uint32_t>(llama_n_batch(session->ctx), 1)));
}

int32_t vantor_llama_session_micro_batch_start(const vantor_llama_session* session, int32_t position) {
    const int32_t chunk = vantor_llama_session_prefill_chunk(session);
    const int32_t micro = std::max<int32_t>(std::min<int32_t>(static_cast<int32_t>(llama_n_ubatch(session->ctx)), chunk), 1);
    const int32_t chunk_start = position / chunk * chunk;
    return chunk_start + (position - chunk_start) / micro * micro;
}

int32_t vantor_llama_session_sync(vantor_llama_session* session, const int32_t* tokens, int32_t count, char* err,
                                  size_t err_cap) {
    session->last_chunks.clear();
    if (count < 1) return 0;
    if (const char* bad = checkBatch(session, tokens, count)) {
        setError(err, err_cap, bad);
        return -1;
    }
    const int32_t max_chunk = vantor_llama_session_prefill_chunk(session);
    int32_t done = 0;
    while (done < count) {
        int32_t chunk = std::min(count - done, max_chunk - session->n_past % max_chunk);
        llama_batch batch = llama_batch_get_one(const_cast<int32_t*>(tokens + done), chunk);
        if (decodeOnThreads(session->ctx, session->threads, batch) != 0) {
            setError(err, err_cap, "llama_decode failed during prefill");
            return -1;
        }
        session->n_past += chunk;
        session->last_chunks.push_back(chunk);
        done += chunk;
    }
    return 0;
}

int32_t vantor_llama_session_trim(vantor_llama_session* session, int32_t keep) {
    keep = std::max(keep, 0);
    if (keep < session->n_past) {
        llama_memory_seq_rm(llama_get_memory(session->ctx), 0, keep, -1);
        session->n_past = keep;
    }
    return 0;
}

void vantor_llama_session_reset(vantor_llama_session* session) {
    llama_memory_clear(llama_get_memory(session->ctx), true);
    session->n_past = 0;
}

int32_t vantor_llama_session_eval(vantor_llama_session* session, int32_t token, char* err, size_t err_cap) {
    if (const char* bad = checkBatch(session, &token, 1)) {
        setError(err, err_cap, bad);
        return -1;
    }
    llama_batch batch = llama_batch_get_one(&token, 1);
    if (decodeOnThreads(session->ctx, session->threads, batch) != 0) {
        setError(err, err_cap, "llama_decode failed");
        return -1;
    }
    session->n_past += 1;
    return 0;
}

int32_t vantor_llama_session_argmax(vantor_llama_session* session) { return greedy(session); }

const float* vantor_llama_session_logits(vantor_llama_session* session) {
    return llama_get_logits_ith(session->ctx, -1);
}

int32_t vantor_llama_session_sample(vantor_llama_session* session, float temperature, int32_t top_k, float top_p,
                                    float min_p, uint64_t* rng_state) {
    return vantor_llama_session_sample_allowed(session, temperature, top_k, top_p, min_p, nullptr, rng_state);
}

int32_t vantor_llama_session_sample_allowed(vantor_llama_session* session, float temperature, int32_t top_k,
                                            float top_p, float min_p, const uint8_t* allowed, uint64_t* rng_state) {
    std::vector<llama_token_data> candidates = allowedCandidates(session, allowed);
    if (candidates.empty()) return -1;
    if (temperature <= 0.0f) return greatestLogit(candidates);
    llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
    chain_params.no_perf = true;
    llama_sampler* chain = llama_sampler_chain_init(chain_params);
    if (top_k > 0) llama_sampler_chain_add(chain, llama_sampler_init_top_k(top_k));
    if (top_p > 0.0f && top_p < 1.0f) llama_sampler_chain_add(chain, llama_sampler_init_top_p(top_p, 1));
    if (min_p > 0.0f) llama_sampler_chain_add(chain, llama_sampler_init_min_p(min_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(temperature));
    uint64_t state = (rng_state != nullptr && *rng_state != 0) ? *rng_state : kDefaultRngState;
    uint32_t seed = (static_cast<uint32_t>(session->n_past) * 2135587861u) ^ static_cast<uint32_t>(state);
    llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(chain, &array);
    const int32_t token = array.selected < 0 ? -1 : array.data[array.selected].id;
    llama_sampler_free(chain);
    if (rng_state != nullptr) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        *rng_state = state;
    }
    return token;
}

int32_t vantor_llama_session_n_past(const vantor_llama_session* session) { return session->n_past; }

int32_t vantor_llama_session_last_chunks(const vantor_llama_session* session, int32_t* out, int32_t cap) {
    int32_t n = static_cast<int32_t>(session->last_chunks.size());
    for (int32_t i = 0; i < n && i < cap; ++i) out[i] = session->last_chunks[i];
    return n;
}

vantor_llama_geometry vantor_llama_geometry_of(const vantor_llama_engine* engine) {
    vantor_llama_geometry g{};
    g.n_vocab = llama_vocab_n_tokens(engine->vocab);
    g.n_embd = llama_model_n_embd(engine->model);
    g.n_layer = llama_model_n_layer(engine->model);
    g.n_head = llama_model_n_head(engine->model);
    g.n_head_kv = llama_model_n_head_kv(engine->model);
    g.n_ctx_train = llama_model_n_ctx_train(engine->model);
    g.n_ff = feedForwardLength(engine->model);
    g.quant_bits = fileTypeBits(llama_model_ftype(engine->model));
    return g;
}

vantor_llama_context_options vantor_llama_default_context_options(void) {
    vantor_llama_context_options o{};
    o.threadpool = true;
    o.flash_attn = -1;
    o.poll = 50;
    return o;
}

void vantor_llama_set_context_options(const vantor_llama_context_options* options) {
    std::lock_guard lock(g_options_mutex);
    g_options = *options;
    g_options.n_threads = std::max(g_options.n_threads, 0);
}

void vantor_llama_set_threads(int32_t n_threads) {
    std::lock_guard lock(g_options_mutex);
    g_options.n_threads = std::max(n_threads, 0);
}

int32_t vantor_llama_physical_cores(void) {
    static const int32_t cores = [] {
        const int32_t counted = countPhysicalCores();
        return counted > 0 ? counted : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return cores;
}

const char* vantor_llama_ggml_version(void) { return ggml_version(); }

const char* vantor_llama_ggml_commit(void) { return ggml_commit(); }

}  // extern "C"

struct vantor_llama_parallel {
    llama_context* ctx = nullptr;
    ContextThreads threads;
    vantor_llama_engine* engine = nullptr;
    int32_t chunk = VANTOR_LLAMA_PREFILL_CHUNK;
    std::vector<int32_t> past;  // positions decoded per sequence
    llama_batch step{};         // one token per sequence
};

vantor_llama_parallel* vantor_llama_parallel_create(vantor_llama_engine* engine, uint32_t n_ctx, int32_t n_seq,
                                                    bool unified, char* err, size_t err_cap) {
    if (n_seq < 1) {
        setError(err, err_cap, "no sequences");
        return nullptr;
    }
    const vantor_llama_context_options options = currentOptions();
    llama_context_params params = contextParams(options, n_ctx);
    params.n_seq_max = static_cast<uint32_t>(n_seq);
    params.kv_unified = unified;
    llama_context* ctx = llama_init_from_model(engine->model, params);
    if (ctx == nullptr) {
        setError(err, err_cap, "llama_init_from_model failed");
        return nullptr;
    }
    auto* parallel = new vantor_llama_parallel;
    parallel->ctx = ctx;
    parallel->engine = engine;
    parallel->chunk = chunkOf(options);
    parallel->past.assign(static_cast<std::size_t>(n_seq), 0);
    parallel->threads = attachThreads(ctx, options, followsLoad(options, params));
    parallel->step = llama_batch_init(n_seq, 0, 1);
    return parallel;
}

void vantor_llama_parallel_free(vantor_llama_parallel* parallel) {
    if (parallel == nullptr) return;
    llama_batch_free(parallel->step);
    llama_free(parallel->ctx);
    freeThreads(parallel->threads);
    delete parallel;
}

namespace {

// Entry i of a batch: `token` of sequence `seq` at `pos`, its logits kept or not.
void setEntry(llama_batch& batch, int32_t i, int32_t token, int32_t seq, int32_t pos, bool logits) {
    batch.token[i] = token;
    batch.pos[i] = pos;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = seq;
    batch.logits[i] = logits;
}

// A batch of `count` tokens of sequence `seq` from position `pos`, only the
// last one's logits kept.
void fillBatch(llama_batch& batch, const int32_t* tokens, int32_t count, int32_t seq, int32_t pos) {
    batch.n_tokens = count;
    for (int32_t i = 0; i < count; ++i) setEntry(batch, i, tokens[i], seq, pos + i, i == count - 1);
}

}  // namespace

int32_t vantor_llama_parallel_prefill(vantor_llama_parallel* parallel, int32_t seq, const int32_t* tokens,
                                      int32_t count, int32_t* next, char* err, size_t err_cap) {
    if (seq < 0 || seq >= static_cast<int32_t>(parallel->past.size()) || count < 1 ||
        !inVocabulary(parallel->engine, tokens, count)) {
        setError(err, err_cap, "sequence or token id out of range");
        return -1;
    }
    llama_batch batch = llama_batch_init(parallel->chunk, 0, 1);
    int32_t result = 0;
    for (int32_t done = 0; done < count;) {
        const int32_t chunk = std::min(count - done, parallel->chunk);
        fillBatch(batch, tokens + done, chunk, seq, parallel->past[seq]);
        if (decodeOnThreads(parallel->ctx, parallel->threads, batch) != 0) {
            setError(err, err_cap, "llama_decode failed during prefill");
            result = -1;
            break;
        }
        parallel->past[seq] += chunk;
        done += chunk;
    }
    llama_batch_free(batch);
    if (result == 0) *next = argmaxRow(parallel->ctx, parallel->engine, -1);
    return result;
}

int32_t vantor_llama_parallel_step(vantor_llama_parallel* parallel, const int32_t* tokens, int32_t* next, char* err,
                                   size_t err_cap) {
    const int32_t n = static_cast<int32_t>(parallel->past.size());
    if (!inVocabulary(parallel->engine, tokens, n)) {
        setError(err, err_cap, "token id out of range");
        return -1;
    }
    llama_batch& batch = parallel->step;
    batch.n_tokens = n;
    for (int32_t s = 0; s < n; ++s) setEntry(batch, s, tokens[s], s, parallel->past[s], true);
    if (decodeOnThreads(parallel->ctx, parallel->threads, batch) != 0) {
        setError(err, err_cap, "llama_decode failed");
        return -1;
    }
    for (int32_t s = 0; s < n; ++s) {
        parallel->past[s] += 1;
        next[s] = argmaxRow(parallel->ctx, parallel->engine, s);
    }
    return 0;
}

void vantor_llama_parallel_reset(vantor_llama_parallel* parallel) {
    llama_memory_clear(llama_get_memory(parallel->ctx), true);
    std::fill(parallel->past.begin(), parallel->past.end(), 0);
}
