#pragma once
// The server's view of the keel engine: an engine over one GGUF file and
// sessions over its contexts. Opening stages the engine's GPU kernel
// sources first; every failure of the C interface becomes one error value
// and one "[keel] ..." log line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct keel_engine;
struct keel_session;

namespace arch::keel {

// What the loader asks of an open.
struct KeelOpenOptions {
    std::optional<std::string> supportPath;  // MTP or DSpark model beside the main file
    std::uint32_t mtpDraftTokens = 0;
    float mtpMinMargin = 3.0f;
    bool dspark = false;
    bool ssdStreaming = false;
    std::uint32_t expertCacheExperts = 0;  // the streaming expert cache's budget, 0 = sized by the engine
};

// What the backend choice asks of the machine: the type
// (VkPhysicalDeviceType) of the device the GPU runtime would pick for a
// selector, none when it would pick none; and starting that runtime.
struct KeelGpuProbe {
    std::function<std::optional<int>(const std::string& selector)> deviceType;
    std::function<bool()> start;
};

// The backend kind sessions run on: the GPU when the selector
// (KEEL_GPU_DEVICE) names a device, or the device picked without one is no
// CPU implementation, and the GPU runtime starts on it; the CPU otherwise.
// A machine whose only device is a CPU implementation keeps keel's faster
// CPU path, and its runtime is not started.
std::uint32_t keelBackendKind(const std::string& selector, const KeelGpuProbe& probe);
// The choice on this machine for the current KEEL_GPU_DEVICE, made once per selector.
std::uint32_t keelBackendKind();

struct KeelSession;

class KeelEngine {
public:
    // Errors: KernelExtractionFailed (staging), EngineOpenFailed.
    static base::Result<std::unique_ptr<KeelEngine>> open(const std::string& modelPath, const KeelOpenOptions& options);
    ~KeelEngine();
    KeelEngine(const KeelEngine&) = delete;
    KeelEngine& operator=(const KeelEngine&) = delete;

    // Errors: SessionCreateFailed.
    base::Result<std::unique_ptr<KeelSession>> createSession(std::uint32_t contextSize);
    std::vector<std::uint32_t> tokenizeText(std::string_view text) const;
    // The bytes a token stands for (empty outside the vocabulary).
    std::string tokenText(std::uint32_t token) const;
    std::uint32_t vocabSize() const;
    std::int32_t eosToken() const;
    bool hasMtp() const;
    std::uint32_t mtpDraftTokens() const;
    keel_engine* handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    KeelEngine(keel_engine* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    keel_engine* handle_;
    std::string path_;
};

struct KeelSession {
    explicit KeelSession(keel_session* handle, std::uint32_t contextSize) : handle_(handle), contextSize_(contextSize) {}
    ~KeelSession();
    KeelSession(const KeelSession&) = delete;
    KeelSession& operator=(const KeelSession&) = delete;

    // Makes the session hold exactly the prompt. Errors: SessionSyncFailed.
    base::Result<void> sync(std::span<const std::uint32_t> prompt);
    // Errors: SessionEvalFailed.
    base::Result<void> eval(std::uint32_t token);
    // One greedy step from `token` that may commit drafted tokens after it:
    // the committed tokens, `token` first, at most maxTokens of them. Errors:
    // SpeculativeEvalFailed (after "[keel] eval_speculative rc=... err=...").
    base::Result<std::vector<std::uint32_t>> evalSpeculative(std::uint32_t token, std::uint32_t maxTokens, std::int32_t eos);
    std::int32_t argmax() const;
    std::int32_t sample(float temperature, std::int32_t topK, float topP, float minP, std::uint64_t* state);
    std::uint32_t contextSize() const { return contextSize_; }

private:
    keel_session* handle_;
    std::uint32_t contextSize_;
};

}  // namespace arch::keel
