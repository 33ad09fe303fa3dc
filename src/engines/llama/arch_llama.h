#pragma once
// The server's view of llama.cpp-served GGUF models: an engine over one
// model file and sessions over its contexts, on the flat shim. A session
// keeps the tokens its context holds, so a new prompt reuses their longest
// common prefix. Every shim failure becomes one error value and one log line.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/settings.h"

struct vantor_llama_engine;
struct vantor_llama_session;

namespace arch::llama {

// The element type code of a KV-cache type (--llama-kv-quant) handed to the
// shim: 0 (library default), 8 (Q8_0) or 2 (Q4_0).
std::uint32_t kvQuantTypeCode(base::settings::LlamaKvQuant quant);

struct LlamaSession;

// The model's shape as its file declares it (0 where the file does not say).
struct LlamaGeometry {
    std::uint32_t vocab = 0;
    std::uint32_t hidden = 0;
    std::uint32_t layers = 0;
    std::uint32_t heads = 0;
    std::uint32_t kvHeads = 0;
    std::uint32_t feedForward = 0;
    std::uint32_t trainedContext = 0;
    std::uint32_t quantBits = 0;
};

struct LlamaEngine : std::enable_shared_from_this<LlamaEngine> {
    // Checks the file for what llama.cpp takes on trust before it opens it.
    // Errors: EngineOpenFailed (for a refused file, the detail names the
    // file and what is wrong with it).
    static base::Result<std::shared_ptr<LlamaEngine>> open(const std::string& path);
    ~LlamaEngine();
    LlamaEngine(const LlamaEngine&) = delete;
    LlamaEngine& operator=(const LlamaEngine&) = delete;

    // Errors: TokenizeFailed.
    base::Result<std::vector<std::int32_t>> tokenizeText(std::string_view text, bool addSpecial) const;
    // The bytes of one token (special tokens give none).
    std::string detokenizeOne(std::int32_t token) const;
    // Errors: SessionCreateFailed.
    base::Result<std::unique_ptr<LlamaSession>> createSessionWithKvQuant(std::uint32_t contextSize, std::uint32_t kType,
                                                                         std::uint32_t vType);

    std::int32_t eosToken() const;
    std::int32_t nVocab() const;
    // The longest token text in bytes, special tokens included.
    std::size_t maxTokenBytes() const;
    bool isEog(std::int32_t token) const;
    // The file's built-in chat template; empty when it has none.
    std::string chatTemplate() const;
    // One user message rendered with the file's own template and the
    // assistant prefix; none when the file has no usable template.
    std::optional<std::string> renderUserTurn(const std::string& content) const;
    LlamaGeometry geometry() const;

    vantor_llama_engine* handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    LlamaEngine(vantor_llama_engine* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    vantor_llama_engine* handle_;
    std::string path_;
};

struct LlamaSession {
    ~LlamaSession();
    LlamaSession(const LlamaSession&) = delete;
    LlamaSession& operator=(const LlamaSession&) = delete;

    // Makes the context hold exactly the prompt, reusing of the common prefix
    // of the history what a cold prefill of the prompt would compute the
    // same way (whole micro-batches of earlier prefills, never the prompt's
    // last token), so a greedy reply is the cold one whatever the session
    // held. Returns the reused length. Errors: InvalidTokenId, ContextFull,
    // SessionSyncFailed.
    base::Result<std::uint32_t> sync(std::span<const std::uint32_t> prompt);
    // Decodes one token. Errors: InvalidTokenId, ContextFull, SessionEvalFailed.
    base::Result<void> eval(std::uint32_t token);
    // Forgets everything the context holds.
    void reset();

    // Greedy choice, or seeded sampling (temperature 0: greedy) among the
    // tokens `allowed` marks, one byte per id (empty: every token); negative
    // on failure.
    std::int32_t argmax();
    std::int32_t sample(float temperature, std::int32_t topK, float topP, float minP, std::uint64_t* rngState,
                        std::span<const std::uint8_t> allowed = {});
    // The logits of the last decoded position (valid until the next decode); empty when there are none.
    std::span<const float> logits() const;

    const std::vector<std::int32_t>& history() const { return history_; }
    std::uint32_t contextSize() const { return contextSize_; }
    bool full() const { return history_.size() >= contextSize_; }
    vantor_llama_session* handle() const { return handle_; }

private:
    friend struct LlamaEngine;
    LlamaSession(std::shared_ptr<LlamaEngine> engine, vantor_llama_session* handle, std::uint32_t contextSize)
        : engine_(std::move(engine)), handle_(handle), contextSize_(contextSize) {}
    base::Result<void> checkIds(std::span<const std::uint32_t> tokens) const;

    std::shared_ptr<LlamaEngine> engine_;
    vantor_llama_session* handle_;
    std::vector<std::int32_t> history_;
    std::size_t prefilled_ = 0;  // leading history tokens that prompt prefills laid down
    std::uint32_t contextSize_;
};

}  // namespace arch::llama
