#include "engines/keel/arch_keel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log_escape.h"
#include "base/logger.h"
#include "base/switches.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"

namespace arch::keel {
namespace {

// The engine's error text: the buffer up to its first NUL, at most its size.
std::string errorText(const char (&buffer)[256]) { return std::string(buffer, strnlen(buffer, sizeof buffer)); }

}  // namespace

std::uint32_t keelBackendKind(const std::string& selector, const KeelGpuProbe& probe) {
    const std::optional<int> type = probe.deviceType(selector);
    if (!type) return KEEL_BACKEND_CPU;
    if (selector.empty() && *type == VK_PHYSICAL_DEVICE_TYPE_CPU) return KEEL_BACKEND_CPU;
    return probe.start() ? KEEL_BACKEND_METAL : KEEL_BACKEND_CPU;
}

std::uint32_t keelBackendKind() {
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> chosen;
    const std::string selector = base::switches().keel_gpu_device.value_or("");
    std::lock_guard lock(mutex);
    if (const auto hit = chosen.find(selector); hit != chosen.end()) return hit->second;
    const KeelGpuProbe machine{
        [](const std::string& s) -> std::optional<int> {
            auto type = gpu::selected_device_type(s.empty() ? nullptr : s.c_str());
            return type ? std::optional<int>(*type) : std::nullopt;
        },
        // The runtime compiles the staged sources: a choice asked for before
        // the first open (a memory estimate) stages them itself.
        [] { return keel_stage_kernel_sources() && keel_gpu_init() != 0; }};
    return chosen[selector] = keelBackendKind(selector, machine);
}

base::Result<std::unique_ptr<KeelEngine>> KeelEngine::open(const std::string& modelPath, const KeelOpenOptions& o) {
    if (!keel_stage_kernel_sources()) return base::fail("KernelExtractionFailed");
    bool dspark = o.dspark;
    if (dspark && !o.supportPath) {
        base::logging::warn("[keel] DSpark requested but no support GGUF found beside the model \u2014 serving without it");
        dspark = false;
    } else if (dspark) {
        base::logging::info("[keel] DSpark runtime armed (support GGUF: {})", *o.supportPath);
    }
    keel_engine_options options{};
    options.model_path = modelPath.c_str();
    options.support_path = o.supportPath ? o.supportPath->c_str() : nullptr;
    options.backend = keelBackendKind();
    options.mtp_draft_tokens = static_cast<std::int32_t>(o.mtpDraftTokens);
    options.mtp_min_margin = o.mtpMinMargin;
    options.warm_pages = 1;
    options.dspark = dspark ? 1 : 0;
    options.ssd_streaming = o.ssdStreaming ? 1 : 0;
    options.expert_cache_experts = o.expertCacheExperts;
    char refusal[256] = {};
    options.refusal = refusal;
    options.refusal_size = sizeof refusal;
    keel_engine* handle = nullptr;
    const int rc = keel_engine_open(&handle, &options);
    if (rc != 0 || handle == nullptr) {
        const std::string reason = errorText(refusal);
        base::logging::err("[keel] keel_engine_open rc={} model={}: {}", rc, modelPath, base::logging::escaped(reason));
        return base::fail("EngineOpenFailed", reason.empty() ? modelPath : modelPath + ": " + reason);
    }
    return std::unique_ptr<KeelEngine>(new KeelEngine(handle, modelPath));
}

KeelEngine::~KeelEngine() { keel_engine_close(handle_); }

base::Result<std::unique_ptr<KeelSession>> KeelEngine::createSession(std::uint32_t contextSize) {
    keel_session* session = nullptr;
    const int rc = keel_session_create(&session, handle_, static_cast<int>(contextSize));
    if (rc != 0 || session == nullptr) {
        base::logging::err("[keel] keel_session_create rc={} ctx={}", rc, contextSize);
        return base::fail("SessionCreateFailed");
    }
    return std::make_unique<KeelSession>(session, contextSize);
}

std::vector<std::uint32_t> KeelEngine::tokenizeText(std::string_view text) const {
    const std::string copy(text);
    keel_tokens tokens{};
    keel_tokenize_text(handle_, copy.c_str(), &tokens);
    std::vector<std::uint32_t> ids(tokens.items, tokens.items + tokens.length);
    keel_tokens_free(&tokens);
    return ids;
}

std::string KeelEngine::tokenText(std::uint32_t token) const {
    std::size_t length = 0;
    char* text = keel_token_text(handle_, static_cast<std::int32_t>(token), &length);
    std::string bytes(text, length);
    std::free(text);
    return bytes;
}

std::uint32_t KeelEngine::vocabSize() const { return keel_engine_vocab_size(handle_); }
std::int32_t KeelEngine::eosToken() const { return keel_token_eos(handle_); }
bool KeelEngine::hasMtp() const { return keel_engine_has_mtp(handle_); }
std::uint32_t KeelEngine::mtpDraftTokens() const { return keel_engine_mtp_draft_tokens(handle_); }

KeelSession::~KeelSession() { keel_session_free(handle_); }

base::Result<void> KeelSession::sync(std::span<const std::uint32_t> prompt) {
    std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    const auto count = static_cast<std::int32_t>(ids.size());
    const keel_tokens tokens{ids.empty() ? nullptr : ids.data(), count, count};
    char error[256] = {};
    const int rc = keel_session_sync(handle_, &tokens, error, sizeof error);
    if (rc != 0) {
        base::logging::err("[keel] session_sync rc={} err={}", rc, errorText(error));
        return base::fail("SessionSyncFailed", errorText(error));
    }
    return {};
}

base::Result<void> KeelSession::eval(std::uint32_t token) {
    char error[256] = {};
    const int rc = keel_session_eval(handle_, static_cast<std::int32_t>(token), error, sizeof error);
    if (rc != 0) {
        base::logging::err("[keel] session_eval rc={} err={}", rc, errorText(error));
        return base::fail("SessionEvalFailed", errorText(error));
    }
    return {};
}

base::Result<std::vector<std::uint32_t>> KeelSession::evalSpeculative(std::uint32_t token, std::uint32_t maxTokens, std::int32_t eos) {
    std::int32_t out[17] = {};
    char error[256] = {};
    const int limit = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(maxTokens, 1), INT32_MAX));
    const int rc = keel_session_eval_speculative_argmax(handle_, static_cast<std::int32_t>(token), limit, eos, out, 17, error, sizeof error);
    if (rc < 0) {
        base::logging::err("[keel] eval_speculative rc={} err={}", rc, errorText(error));
        return base::fail("SpeculativeEvalFailed", errorText(error));
    }
    return std::vector<std::uint32_t>(out, out + rc);
}

std::int32_t KeelSession::argmax() const { return keel_session_argmax(handle_); }

std::int32_t KeelSession::sample(float temperature, std::int32_t topK, float topP, float minP, std::uint64_t* state) {
    return keel_session_sample(handle_, topK, state, temperature, topP, minP);
}

}  // namespace arch::keel
