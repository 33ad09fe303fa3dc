#pragma once
// The keel engine of the scheduler: DeepSeek-V4 GGUF files carrying keel's
// low-rank attention key, opened on the inference thread. It plans its own
// memory and serves one slot at a time; each slot gets a session of the
// model's context, synced with the prompt, stepped once per token and freed
// with the slot.
//
//   config.engines.push_back(std::make_shared<engines::keel::KeelBackend>(settings));
#include <cstdint>
#include <memory>

#include "engines/keel/arch_keel.h"
#include "scheduler/engine.h"

namespace engines::keel {

struct KeelSettings {
    bool mtp = true;  // look for an MTP support file beside the model (--no-keel-mtp clears)
    bool ssdStreaming = false;
    bool dspark = false;
};

// What a loaded keel model keeps resident.
struct KeelRecord : model_registry::EngineRecord {
    std::shared_ptr<arch::keel::KeelEngine> engine;
};

// Whether a GGUF file's metadata names a model for the keel engine (no log line).
bool isKeelFile(const std::string& file);
// The context of a keel model's sessions: ctxSize raised to 2,048, or 32,768 when 0.
std::uint32_t keelContextLength(std::uint32_t ctxSize);

class KeelBackend : public scheduler::Engine {
public:
    explicit KeelBackend(KeelSettings settings) : settings_(settings) {}

    // GGUF files (or folders holding one) for the keel engine.
    bool accepts(const std::string& path) const override;
    std::string_view name() const override { return "keel"; }
    // The resolved file and a placeholder configuration. Errors: those of resolving the file.
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    bool plansOwnMemory() const override { return true; }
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

private:
    KeelSettings settings_;
};

}  // namespace engines::keel
