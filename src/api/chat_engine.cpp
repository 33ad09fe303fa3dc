#include "api/chat_engine.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "api/tokenize_cache.h"
#include "base/error_names.h"
#include "models/model.h"
#include "chat/chat.h"
#include "base/logger.h"
#include "models/model_registry.h"
#include "scheduler/scheduler_jobs.h"

namespace api {
namespace {

class SlotSource : public TokenSource {
public:
    SlotSource(scheduler::Scheduler& scheduler, scheduler::Slot* slot) : scheduler_(scheduler), slot_(slot) {}
    ~SlotSource() override { scheduler_.complete(slot_); }

    scheduler::WaitResult next(std::chrono::nanoseconds slice) override { return slot_->waitNextTimeout(slice); }
    void cancel() override { slot_->cancel(); }
    scheduler::SlotOutcome outcome() const override { return slot_->outcome(); }
    std::vector<scheduler::LogprobEntry> takeLogprobs() override { return slot_->takeLogprobs(); }

private:
    scheduler::Scheduler& scheduler_;
    scheduler::Slot* slot_;
};

class SchedulerEngine : public ChatEngine {
public:
    SchedulerEngine(scheduler::Scheduler& scheduler, model_registry::LoadedModel& entry, std::uint32_t contextSize)
        : scheduler_(scheduler), entry_(entry), contextSize_(contextSize) {}

    base::Result<std::vector<std::uint32_t>> renderPrompt(const ChatRequest& r) override {
        if (entry_.codec) {
            if (auto own = entry_.codec->encodeConversation(r.messages, r.thinking,
                                                            {r.messages.size(), r.toolsJson.has_value()}))
                return std::move(*own);
        }
        if (!entry_.templates) return base::fail("NoChatTemplate");
        auto tools = r.toolsJson ? std::optional<std::string_view>(*r.toolsJson) : std::nullopt;
        auto choice = r.toolChoice ? std::optional<std::string_view>(*r.toolChoice) : std::nullopt;
        auto effort = r.reasoningEffort ? std::optional<std::string_view>(*r.reasoningEffort) : std::nullopt;
        if (!entry_.codec) return base::fail("NoTokenizer");
        auto text = chat::renderChatTemplate(r.messages, *entry_.templates, tools, choice, r.thinking, effort);
        if (!text) return std::unexpected(text.error());
        if (auto fits = checkTextFits(text->size(), contextSize_, maxTokenBytesOf(entry_)); !fits)
            return std::unexpected(fits.error());
        return entry_.codec->encodePrompt(*text, {r.messages.size(), r.toolsJson.has_value()});
    }

    std::string tokenText(std::uint32_t token) const override {
        return entry_.codec ? entry_.codec->tokenText(token) : std::string();
    }

    std::vector<std::uint32_t> encodeText(std::string_view text) const override {
        if (!entry_.codec) return {};
        return entry_.codec->encode(text, false).value_or(std::vector<std::uint32_t>());
    }

    std::uint32_t contextSize() const override { return contextSize_; }

    speculation::Plan planSpeculation(const speculation::Ask& ask, std::span<const std::uint32_t> prompt) const override {
        if (entry_.engine == nullptr) return {};
        return entry_.engine->planSpeculation(entry_, ask, prompt);
    }

    base::Result<void> checkPrefill(std::uint64_t promptTokens, const scheduler::KvOverride& kv) const override {
        if (entry_.engine == nullptr) return {};
        return entry_.engine->checkPrefill(entry_, promptTokens, kv);
    }

    base::Result<void> checkKv(const scheduler::KvOverride& kv) const override {
        if (entry_.engine == nullptr) return {};
        return entry_.engine->checkKv(entry_, kv);
    }

    const model::ModelConfig* visionConfig() const override {
        const bool encodes = entry_.engine != nullptr && entry_.engine->mediaEncoder(entry_).images;
        return encodes && entry_.config ? entry_.config.get() : nullptr;
    }

    base::Result<vision::MediaFeatures> encodeMedia(std::span<const chat::ImageData> images,
                                                    std::span<const chat::AudioData> audio) override {
        scheduler::VisionJob job;
        job.entry = &entry_;
        job.images = images;
        job.audio = audio;
        scheduler_.runVisionJob(job);
        if (job.errorText) return base::fail(*job.errorText);
        return vision::MediaFeatures{job.features, job.imageTokens, job.audioTokens};
    }

    TokenizeCache* tokenizeCache() override {
        // The cache is created on the first request to the loaded entry, with the capacity its load set.
        static std::mutex createMutex;
        std::lock_guard lock(createMutex);
        if (!entry_.tokenize_cache)
            entry_.tokenize_cache = std::make_shared<TokenizeCache>(entry_.tokenize_cache_entries);
        return entry_.tokenize_cache.get();
    }

    base::Result<std::unique_ptr<TokenSource>> submit(const scheduler::SubmitRequest& request) override {
        scheduler::SubmitRequest forEntry = request;
        forEntry.entry = &entry_;
        auto slot = scheduler_.submit(forEntry);
        if (!slot) return std::unexpected(slot.error());
        return std::unique_ptr<TokenSource>(new SlotSource(scheduler_, *slot));
    }

private:
    scheduler::Scheduler& scheduler_;
    model_registry::LoadedModel& entry_;
    std::uint32_t contextSize_;
};

}  // namespace

std::size_t maxTokenBytesOf(const model_registry::LoadedModel& entry) {
    return entry.codec ? entry.codec->maxTokenBytes() : 0;
}

base::Result<void> checkTextFits(std::size_t textBytes, std::uint32_t contextSize, std::size_t maxTokenBytes) {
    if (contextSize == 0 || maxTokenBytes == 0) return {};
    if (textBytes <= std::uint64_t{contextSize} * maxTokenBytes) return {};
    return base::fail(base::errors::kPromptTooLong,
                      fmt::format("Prompt exceeds maximum context length: {} bytes cannot fit in {} tokens", textBytes,
                                  contextSize));
}

std::unique_ptr<ChatEngine> schedulerEngine(scheduler::Scheduler& scheduler, model_registry::LoadedModel& entry,
                                            std::uint32_t contextSize) {
    return std::make_unique<SchedulerEngine>(scheduler, entry, contextSize);
}

}  // namespace api
