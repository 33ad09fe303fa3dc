#pragma once
// The keel engine of the scheduler: DeepSeek-V4 GGUF files carrying keel's
// low-rank attention key, opened on the inference thread. It plans its own
// memory and serves one slot at a time; each slot gets a session of the
// model's context, synced with the prompt, stepped once per token and freed
// with the slot. It stands before llama.cpp in the program's engine list, so
// the GGUF files it accepts are its own and llama.cpp takes every other.
//
//   auto engine = std::make_shared<engines::keel::KeelBackend>(settings);  // engines/engine_list.cpp
#include <cstdint>
#include <memory>
#include <string>

#include "engines/keel/arch_keel.h"
#include "engines/keel/keel_open_options.h"
#include "scheduler/engine.h"

namespace engines::keel {

// What a loaded keel model keeps resident.
struct KeelRecord : model_registry::EngineRecord {
    std::shared_ptr<arch::keel::KeelEngine> engine;
};

// The context of a keel model's sessions: ctxSize raised to 2,048, or 32,768 when 0.
std::uint32_t keelContextLength(std::uint32_t ctxSize);

// The engine's line of the version report.
std::string versionLine();

class KeelBackend : public scheduler::Engine {
public:
    explicit KeelBackend(KeelSettings settings) : settings_(settings) {}

    // GGUF files (or folders holding one) whose metadata names architecture
    // "deepseek4" with the low-rank attention key.
    bool accepts(const std::string& path) const override;
    scheduler::EngineFacts facts() const override { return {.name = "keel", .title = "keel", .ggufFiles = true}; }
    std::uint32_t sessionContext(std::uint32_t ctxSize) const override { return keelContextLength(ctxSize); }
    // The resolved file and a placeholder configuration. Errors: those of resolving the file.
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    bool plansOwnMemory() const override { return true; }
    // keel's estimate of a context's memory on the backend its sessions run on.
    std::uint64_t contextBytes(const model_registry::LoadedModel& entry, std::uint32_t contextTokens) const override;
    // Opens the engine (with the MTP support file beside the model when
    // asked) and gives the entry its codec. Errors: those of KeelEngine::open.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    bool oneSlotAtATime() const override { return true; }
    base::Result<void> checkTokens(const model_registry::LoadedModel& entry,
                                   std::span<const std::uint32_t> tokens) const override;
    // A session synced with the prompt. Errors: SessionCreateFailed, SessionSyncFailed.
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel& entry, const scheduler::StreamRequest& request) override;
    // The prompt (which the ask must carry) answered by keel_one_shot.h's run
    // with the engine's settings, in a session of sessionContext(ask.ctxSize).
    base::Result<int> answerOnce(const scheduler::OneShotAsk& ask) override;

private:
    KeelSettings settings_;
};

}  // namespace engines::keel
