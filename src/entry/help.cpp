// The help text and the version report, both written to standard output.
#include <fmt/format.h>

#include "engines/engine_list.h"
#include "entry/main.h"
#include "mx/device.h"

namespace entry {
namespace {

// The raw string takes quotes, backslashes and line breaks literally, and its HELP delimiter means
// that only a closing bracket followed by HELP and a quote ends it. It opens with a line break so
// that the first line stands flush with the others, and helpText cuts that break off. The text is
// written out as bytes and never used as a format string: brace groups such as {auto|dense|fused}
// and the percent sign in 80% would otherwise need escaping. Nothing computes its defaults, so a
// change to the folders chosen in modelFolders or the words openLogFile accepts has to be repeated
// here by hand.
constexpr std::string_view kHelp = R"HELP(
vantor — MLX inference server for Apple Silicon

Usage: vantor <command> [options]
       vantor [options]

Commands:
  run <model>         Download if needed, serve it, and chat right here
                      <model> is a short name (gemma4, qwen3.6:27b)
                      or a HuggingFace repo (org/repo)
  pull <model>        Download a model into ~/.vantor/models
  list                Show downloaded models
  serve               Start the server over ~/.vantor/models
                      (every pulled model loads on demand by name)

Options:
  --model <dir>       Model to load. One of:
                        an MLX model folder (config.json + safetensors)
                        a .gguf file, or a folder holding one
                        a media model folder (image, speech, music,
                          video or 3D), served with --serve
                      Without --serve the model answers --prompt once and
                      the program exits. Examples:
                        --model ~/.vantor/models/org/repo
                        --model ./Qwen3-8B-Q4_K_M.gguf
                      A GGUF model without --serve needs --prompt.
  --serve             Serve over HTTP instead of answering one prompt.
                      Endpoints include:
                        OpenAI     /v1/chat/completions, /v1/completions,
                                   /v1/embeddings, /v1/responses, /v1/models
                        Anthropic  /v1/messages
                        Ollama     /api/chat, /api/generate, /api/tags
                                   /api/embed, /api/show, /api/ps, /api/pull
                        vantor     /health, /v1/load-model, /metrics
                                   /v1/unload-model, /v1/models/rescan
                        images     /v1/images/generations, /v1/images/edits
                        audio      /v1/audio/speech, /v1/audio/music-generations
                        video, 3D  /v1/video/generations, /v1/3d/generations
                        llama.cpp  /props, /tokenize, /detokenize
                      Without --model the server starts headless and loads
                      models on demand by name.
                      A second server on the same port refuses to start.
                      Ctrl-C or SIGTERM cancels open requests and stops it.
  --host <ip>         Bind address (default: 127.0.0.1, this machine only;
                      0.0.0.0, every interface, with --lan-share).
                      An address other machines can reach is warned about
                      at start-up. From other machines, pull, unload and
                      rescan need --api-key; pages of other sites and
                      requests naming another host cannot change models.
  --port <n>          Bind port (default: 11234)
  --ctx-size <n>      Maximum context length in tokens (default: 0, the
                      model's own maximum; 8192 for GGUF models served by
                      llama.cpp). A request whose prompt does not fit is
                      refused with an error that names the limit.
  --embedding-max-length <n>
                      Longest input of an embeddings request in tokens, or
                      'auto' (default) for the model's own limit.
                      Applies to /v1/embeddings, /api/embed and /api/embeddings.
  --prompt <text>     Answer this prompt once and exit (without --serve):
                        vantor --model <dir> --prompt "Why is the sky blue?"
                      Add --stream to see the tokens as they come.
  --stream            With --prompt, print tokens as they are generated;
                      without it the whole answer is printed at the end.
  --max-tokens <n>    Max tokens to generate (default: 100)
  --temp <f>          Sampling temperature of --prompt (default: 0, greedy);
                      with --serve, of requests that set none (without it:
                      the model's default, else 1). Higher: more varied.
  --top-p <f>         With --serve, default top_p for requests that omit it.
                      Between 0 and 1; 1 keeps every token.
  --top-k <n>         With --serve, default top_k for requests that omit it.
                      A request's own sampling values always take precedence.
  --timeout <n>       Seconds a request may go without producing a token
                      before it is cancelled (default: 300; 0 = no limit).
                      The clock restarts with every token, so a long
                      answer that keeps coming is never cut by it.
  --reasoning-budget <n>  Max thinking tokens per request (default: unlimited)
  --no-vision         Disable vision encoder (saves memory)
  --no-safety         Turn off the safety classifier that screens generated
                      images (image generation and editing only).
  --skip-mem-preflight
                      Load a model even when the memory check before the
                      load says it looks too big for the free memory. Such
                      a load may fail or slow the whole machine down.
  --pld               Enable Prompt Lookup Decoding (default: on): draft
                      tokens are copied from earlier text that matches the
                      latest tokens, then verified in one step. It pays
                      off when answers repeat their input (code edits,
                      summaries, extraction).
  --no-pld            Force-disable Prompt Lookup Decoding.
  --pld-draft-len <n> Max draft tokens per PLD step (default: 5).
  --pld-key-len <n>   N-gram match key length for PLD (default: 3).
  --drafter <dir>     Drafter checkpoint folder for speculative decoding: a
                      small model matched to the served one proposes blocks
                      of tokens that the served model verifies at once.
                      The answer is the same as without it, only faster.
  --draft-block-size <n>
                      Tokens the drafter proposes per step (default: 4,
                      adjusted to the drafter and the machine). Larger
                      blocks gain more when most drafts are accepted.
  --no-drafter        Never load a drafter, even one shipped with the model.
  --no-mtp            Disable multi-token prediction (MTP): a model's MTP
                      head is not used to draft tokens.
                      (MTP heads ship beside some models as a sidecar.)
  --mtp               Force MTP drafting on every request, even where the
                      adaptive policy would skip it.
  --dspark            Arm the DSpark draft stages of DeepSeek-V4 models
                      (sets VANTOR_DSV4_DSPARK=1 for this process).
                      Other models are not affected.
  --decode-attn-quant / --no-decode-attn-quant
                      Use (or never use) quantized copies of the dense
                      attention projections while decoding. Default: on,
                      unless VANTOR_DECODE_ATTN_QUANT says otherwise.
                      It saves memory bandwidth on every decoded token.
  --mtp-depth <n>     Tokens drafted per MTP step, 1 to 8 (default: 0,
                      adaptive). 0 counts as 1 and values above 8 as 8.
                      Deeper drafts gain when most drafted tokens are accepted.
  --mtp-history-window <n>
                      Tokens of history the MTP head looks back on
                      (default: 0, the whole sequence).
                      A smaller window makes drafting cheaper on long contexts.
  --kv-quant <mode>   Quantize the KV cache to save memory on long contexts:
                        off      no quantization (default; 0 also works)
                        4        affine 4-bit, group 64
                        8        affine 8-bit, group 64
                        turbo2   TurboQuant 2-bit, group 64, with a
                                 Hadamard rotation
                        turbo4   TurboQuant 4-bit, group 64, with a
                                 Hadamard rotation
                      Requests may override it with "kv_quant".
                      At 4 bits the cache takes about a quarter of its memory.
  --kv-attn-mode {auto|dense|fused}
                      Attention over a quantized KV cache:
                        dense    dequantize the cache, then attend
                        fused    attend over the quantized cache directly
                        auto     fused for prompts of 8192 tokens or more
                                 under affine quantization (default)
                      Requests may override it with "kv_attn_mode".
  --prefill-chunk <n> Prompt tokens processed per prefill step (default:
                      8192). Smaller chunks lower the peak memory of long
                      prompts; larger ones finish prefill sooner.
  --prefix-cache-entries <n>
                      Prompt prefixes kept in memory, so a later request
                      that starts the same way skips their prefill
                      (default: 32; 0 disables the prefix cache).
                      A chat that grows turn by turn reuses its own past.
  --prefix-cache-mem <n>{KB,MB,GB}
                      Memory budget of the prefix cache (default: 2GB).
                      0 or off removes the byte budget and leaves only the
                      entry count. Examples: 512MB, 4GB.
                      Sizes count in powers of 1024 (1GB = 1024MB); a plain
                      number or a trailing B means bytes.
  --prefix-cache-disk <n>{KB,MB,GB}
                      Persist prefixes evicted from memory under
                      ~/.vantor/kv-cache, up to this many bytes, so they
                      also survive a restart (default: off; 0 or off).
                      The folder is trimmed to stay within the budget.
  --ssm-checkpoint-stride <n>
                      Hybrid state-space models: capture a state checkpoint
                      every <n> prompt tokens during prefill, so a shared
                      prefix can resume mid-prompt (default: 256;
                      0 disables capture).
                      Smaller strides use more memory and resume closer to
                      where a shared prefix ends.
  --ssm-checkpoint-max <n>
                      Most state checkpoints kept per sequence (default: 32).
  --tokenize-cache-entries <n>
                      Rendered and tokenized prompts remembered per model,
                      so a conversation that grows by one turn is not
                      tokenized again from the start (default: 4).
  --llama-cache-entries <n>
                      llama.cpp sessions kept per GGUF model, each with its
                      own context and history (default: 4). A request that
                      continues a kept session skips its shared prefix.
                      Ignored for MLX and keel models.
  --engine {auto|keel|llama}
                      Engine for GGUF models:
                        auto     keel for the DeepSeek-V4 files it takes,
                                 llama.cpp for every other file (default)
                        keel     always the built-in keel engine
                        llama    always llama.cpp
                      The choice is logged at start-up as "[gguf] engine: ...".
  --ssd-streaming     keel engine: stream expert weights from the SSD
                      instead of keeping them in memory. Only keel's GPU
                      backend streams; this build runs keel on the CPU, so
                      keel models are refused at load while this is given.
  --ssd-streaming-cache-experts <n>
                      keel engine, with --ssd-streaming: hold at most n
                      streamed experts in memory (default 0: sized from
                      the machine's working set).
  --no-keel-mtp       keel engine: do not load the multi-token-prediction
                      support model found beside the GGUF file.
                      Drafting is then off for keel models.
  --model-dir <dir>   Folder to scan for models at start-up; every model in
                      it can be requested by name and loads on demand.
                      REPEATABLE (up to 8). Default with `serve`, `run`, or
                      --serve without --model: ~/.vantor/models.
                      A model folder stands in the folder itself or one
                      level down (org/repo). Example:
                        --model-dir ~/models --model-dir /Volumes/ext/models
                      A running server rescans them on POST /v1/models/rescan.
  --max-resident-models <n>
                      Most models kept loaded at once (default: 3; 0 counts
                      as 1). Loading another one evicts the least recently
                      used model that no request is using.
                      Each loaded model keeps its own weights and caches.
  --max-resident-mem <n>{KB,MB,GB}|auto
                      Memory budget of the loaded models; models are
                      evicted, least recently used first, to stay within
                      it.
                        auto     80% of the MLX wired limit at start-up
                                 (default)
                        48GB     an explicit budget
                        0        no budget at all
                      Same size syntax as --prefix-cache-mem.
  --idle-evict-secs <n>
                      Unload a model that nobody has used for <n> seconds
                      (default: off; 0 also means off). It loads again on
                      its next request.
  --metrics           Collect request metrics and serve them at /metrics
                      (Prometheus text format) and /metrics.json:
                      requests, latency and token-count histograms, tokens
                      per second, memory and GPU use.
                      Latency buckets run from 10 ms to 10 s, token-count
                      buckets from 32 to 8192 tokens.
  --no-tool-autocorrect
                      Pass tool-call arguments on exactly as the model
                      wrote them; by default small slips are repaired so
                      that the arguments match the tool's parameters.
  --api-key <token>   Require this key as a bearer token on API requests
                      (/health stays open). Default: no key.
                        curl -H "Authorization: Bearer <token>" ...
                      Keep it out of shell history: --api-key "$VANTOR_KEY".
  --lan-share <all|id,...>
                      Share models with other vantor servers on the local
                      network: all of them, or a comma-separated list of
                      model ids. The server is advertised by DNS-SD
                      (_vantor._tcp) and peers reach a shared model as
                      <id>@<peer>. Without --host it listens on every
                      interface.
                        --lan-share all
                        --lan-share qwen3-8b,gemma-4-e4b-it-4bit
                      Peers see them when they run with --lan-discover.
  --lan-discover      Browse the local network for other vantor servers and
                      offer their shared models beside the local ones.
                      Requests for <id>@<peer> are forwarded to that peer.
  --lan-name <name>   Name this server shows to its LAN peers (default: the
                      host name).
  --log-level <lvl>   Log level: error, warn, info, debug (default: info)
  --log-file <path>   Also write the log to this file. Default when serving
                      or chatting: ~/.vantor/logs/vantor-<port>.log.
                      off or none: standard error only. The file rotates at
                      32 MB into a single .1 backup.
                        --log-file /tmp/vantor.log
                        --log-file off
                      The folders of the path are created when missing.
  --version           Print version and exit
  --help              Show this help
)HELP";

}  // namespace

// Skips exactly one character, the line break that follows the opening bracket of the raw string.
// If the text ever began directly on that first line, the same call would eat a letter and print
// "antor" for "vantor". The result is a view into constant storage that lasts as long as the
// process, so callers may keep it without copying. The text ends with its own line break, which
// matters because the caller in main writes it as it is and adds none.
std::string_view helpText() { return kHelp.substr(1); }

// Builds the whole report as one string, with the product version first, then the libraries, then
// whatever lines the engine list supplies. Only three parts are filled in at run time; the mlx-c
// and nax lines are fixed text inside the format string, so they change only when this source is
// edited. The engine lines come last and nothing is appended after them, so the report ends
// exactly as they end, with or without a line break. main prints it before any setting, cache
// limit or log file is applied, so the report must not depend on them.
std::string versionReport() {
    // Kept in a variable because the value is used twice below, once to test whether it is empty
    // and once to print it; the library is asked a single time.
    const std::string mlx = mx::version();
    // The placeholders are filled by position: the first takes kVersion, the second the MLX
    // version and the third, alone on its line, the engine lines. A new line with a placeholder
    // therefore needs its argument at the same place in the list. An empty MLX version gives "mlx
    // unknown" rather than a line that stops after the name. Since this is a format string, a
    // literal brace added here would have to be doubled, unlike in the help text.
    return fmt::format(
        "vantor {}\n"
        "mlx {}\n"
        "mlx-c fba4470b8907\n"
        // No GPU of the M5 class exists on this platform, so the neural accelerators are always off.
        "nax off (requires M5-class GPU)\n"
        "{}",
        kVersion, mlx.empty() ? std::string("unknown") : mlx, engines::versionLines());
}

}  // namespace entry
