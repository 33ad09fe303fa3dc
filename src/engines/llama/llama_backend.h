#pragma once
// The llama.cpp engine of the scheduler: GGUF model files served through the
// llama adapter. A loaded model keeps its engine and a small cache of
// sessions; a slot takes the cached session that shares the longest prompt
// prefix with it (or a fresh or least recently used one), and one slot at a
// time runs on a model. It accepts every GGUF file and stands after keel in
// the program's engine list, so it serves the GGUF files keel does not take.
//
//   auto engine = std::make_shared<engines::llama::LlamaBackend>(settingsOf(base::settings::get()));
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"

#include "constrained/json_grammar.h"
#include "engines/llama/arch_llama.h"
#include "scheduler/engine.h"

namespace engines::llama {

using arch::llama::LlamaEngine;
using arch::llama::LlamaSession;

struct LlamaSettings {
    std::uint32_t sessionCapacity = 4;  // --llama-cache-entries (at least 1 is kept)
    std::uint32_t kType = 0;            // KV element type codes (kvQuantTypeCode)
    std::uint32_t vType = 0;
    std::uint32_t threads = 0;          // threads per context (0: llama.cpp's default)
};

// One cached session and its last-use stamp.
struct CachedSession {
    std::shared_ptr<LlamaSession> session;
    std::uint64_t lastUse = 0;
};

// What a loaded GGUF model keeps resident. The sessions are freed before the
// engine they run on.
struct LlamaRecord : model_registry::EngineRecord {
    std::shared_ptr<LlamaEngine> engine;
    std::shared_ptr<const constrained::TokenTable> tokenTable;  // token bytes for schema-constrained requests
    std::vector<CachedSession> sessions;
    std::uint32_t maxSessions = 1;
    std::uint32_t kType = 0;
    std::uint32_t vType = 0;
};

// The engine's settings from the command line (--llama-cache-entries, --llama-kv-quant).
LlamaSettings settingsOf(const base::settings::Settings& values);

// The llama engine of an entry served by llama.cpp, or null.
LlamaEngine* engineOf(const model_registry::LoadedModel& entry);

// The engine's lines of the version report: the ggml library it runs on and the llama.cpp release.
std::string versionLines();

class LlamaBackend : public scheduler::Engine {
public:
    explicit LlamaBackend(LlamaSettings settings);

    // GGUF files and folders holding one.
    bool accepts(const std::string& path) const override;
    scheduler::EngineFacts facts() const override {
        return {.name = "llama", .title = "llama.cpp", .ggufFiles = true};
    }
    // ctxSize, or 8,192 when 0.
    std::uint32_t sessionContext(std::uint32_t ctxSize) const override;
    // The resolved file and a placeholder configuration for the load's memory
    // estimate. Errors: those of resolving the file.
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    // llama.cpp's sessions hold memory of their own, which the server does
    // not count: contextBytes stays 0.
    bool plansOwnMemory() const override { return true; }
    // Opens the file and takes its shapes, end token and built-in chat
    // template, and gives the entry the file's text codec; the resident byte
    // count is the size on disk. A failed load is tried again by the next
    // request. Errors: those of LlamaEngine::open.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    bool oneSlotAtATime() const override { return true; }
    base::Result<void> checkTokens(const model_registry::LoadedModel& entry,
                                   std::span<const std::uint32_t> tokens) const override;
    // Syncs a cached session with the prompt. Errors: InvalidTokenId,
    // ContextFull, SessionSyncFailed, SessionCreateFailed.
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel& entry, const scheduler::StreamRequest& request) override;
    // The prompt (which the ask must carry) answered by llama_one_shot.h's run.
    base::Result<int> answerOnce(const scheduler::OneShotAsk& ask) override;

private:
    LlamaSettings settings_;
};

}  // namespace engines::llama
