#pragma once
// Process-wide settings: the values of the command-line options that other
// parts of the server read where they are used (HTTP server, request
// handlers, scheduler, generator, engines). Each field is named after its
// option word.
//
// The entry fills one record while it parses the command line and installs it
// with base::settings::install() before any other thread starts; afterwards every
// thread reads it through base::settings::get() without locking and nothing writes it.
//
//   if (base::settings::get().api_key) checkBearer(*base::settings::get().api_key);
//
// The log level is held by the logger itself (base::logging::setLevel).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::settings {

// The llama.cpp KV cache type chosen by --llama-kv-quant.
enum class LlamaKvQuant : std::uint8_t { library_default = 0, q8_0 = 1, q4_0 = 2 };

// The type a --llama-kv-quant word names: "off"/"f16"/"F16", "8"/"q8"/"Q8_0"/"q8_0",
// "4"/"q4"/"Q4_0"/"q4_0"; no others.
std::optional<LlamaKvQuant> llamaKvQuantFromWord(std::string_view word);

struct Settings {
    bool safety_on = true;                        // --no-safety clears it (image handler)
    bool tool_autocorrect = true;                 // --no-tool-autocorrect clears it (tool-call parsing)
    bool no_vision = false;                       // --no-vision (scheduler model loading)
    bool skip_mem_preflight = false;              // --skip-mem-preflight (model-load memory pre-flight)
    std::uint32_t embedding_max_length = 0;       // --embedding-max-length, 0 = auto
    std::optional<std::string> api_key;           // --api-key (request gate); a secret: never log it
    std::optional<std::string> lan_share;         // --lan-share: "all" or a comma list of model ids
    std::optional<std::string> lan_name;          // --lan-name
    bool lan_discover = false;                    // --lan-discover
    bool dspark = false;                          // --dspark (also exports VANTOR_DSV4_DSPARK=1)
    std::optional<bool> decode_attn_quant;        // --decode-attn-quant / --no-decode-attn-quant
    std::uint64_t mtp_history_window = 0;         // --mtp-history-window, tokens, 0 = full
    std::uint64_t prefill_chunk = 8192;           // --prefill-chunk, tokens
    bool prefill_trace = false;                   // --prefill-trace
    std::uint32_t prefix_cache_entries = 32;      // --prefix-cache-entries, 0 disables the prefix cache
    std::uint64_t prefix_cache_mem = 2147483648;  // --prefix-cache-mem, bytes, 0 = no byte budget
    std::uint64_t prefix_cache_disk = 0;          // --prefix-cache-disk, bytes, 0 = disk tier off
    std::uint32_t tokenize_cache_entries = 4;     // --tokenize-cache-entries
    std::uint32_t llama_cache_entries = 4;        // --llama-cache-entries
    std::uint32_t ssm_checkpoint_stride = 256;    // --ssm-checkpoint-stride, tokens
    std::uint32_t ssm_checkpoint_max = 32;        // --ssm-checkpoint-max
    LlamaKvQuant llama_kv_quant = LlamaKvQuant::library_default;  // --llama-kv-quant
    std::uint32_t max_concurrent = 1;             // --max-concurrent, slots (below 1 counts as 1)
    bool ssd_streaming = false;                   // --ssd-streaming
    std::uint32_t ssd_streaming_cache_experts = 0;  // --ssd-streaming-cache-experts, 0 = sized from the machine
    bool keel_mtp = true;                         // --no-keel-mtp clears it
};

// The installed record (the defaults above until the entry installs its own).
const Settings& get();

// Replaces the process-wide record. Only the entry calls it, before other threads exist
// (tests may call it between cases).
void install(const Settings& value);

}  // namespace base::settings
