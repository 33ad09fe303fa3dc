#pragma once
// The model backend of a serving process: the scheduler (loads, unloads and
// slots on the inference thread) and the model registry behind it.
//
//   scheduler::Scheduler sched(config);
//   entry::SchedulerBackend backend(sched, *registry, loadOptions, prefixCacheMem, ctxSize);
//   serveConfig.backend = &backend;
#include <cstdint>

#include "http/server_backend.h"
#include "scheduler/scheduler.h"

namespace model_registry {
class ModelRegistry;
}

namespace entry {

class SchedulerBackend : public http::ModelBackend {
public:
    // The scheduler must not be started yet; start() starts it with `startup`.
    // ctxSize is --ctx-size (0: automatic, computed and cached per model: for the
    // start-up model once it is loaded, for the others at their first request).
    SchedulerBackend(scheduler::Scheduler& scheduler, model_registry::ModelRegistry& registry,
                     scheduler::LoadOptions startup, std::uint64_t prefixCacheMem, std::uint32_t ctxSize);

    base::Result<void> start() override;
    void cancelAll() override;
    void stop() override;
    std::optional<std::string> defaultModel() override;
    std::optional<http::ModelSummary> peek(std::string_view id) override;
    std::optional<std::string> skipReason(std::string_view id) override;
    std::vector<http::ModelSummary> listModels() override;
    base::Result<http::ModelLease> ensureLoaded(std::string_view id) override;
    void release(http::ModelLease& lease) override;
    http::ModelSummary summaryOf(const http::ModelLease& lease) override;
    base::Result<std::string> registerByPath(std::string_view path) override;
    base::Result<void> setDefault(std::string_view name) override;
    base::Result<void> unload(std::string_view id) override;
    base::Result<std::uint32_t> rescan() override;
    http::RuntimeFigures figures() override;
    bool startModelKeepsPrefixCache() override;
    http::ContextPlan contextPlan(const http::ConfigSummary& config) override;
    std::uint64_t contextBytes(const http::ModelLease& lease, std::uint32_t contextTokens) override;

private:
    // Computes and keeps a text model's automatic context size once, when no
    // --ctx-size and no size of the model's own apply: at start-up for the
    // primary model, at the first request for the others.
    void pinAutoContext(model_registry::LoadedModel& entry);

    scheduler::Scheduler& scheduler_;
    model_registry::ModelRegistry& registry_;
    scheduler::LoadOptions startup_;
    model_registry::LoadedModel* primary_ = nullptr;  // the start-up model, once loaded
    std::uint64_t prefixCacheMem_;
    std::uint32_t ctxSize_;
};

// The context plan of a model configuration under a memory ceiling with
// `usedBytes` already taken.
http::ContextPlan planContext(const http::ConfigSummary& config, std::uint64_t ceilingBytes, std::uint64_t usedBytes);
// The same with the memory figures of now (the active bytes and the prefix
// cache budget count as used).
http::ContextPlan planContextNow(const http::ConfigSummary& config, std::uint64_t prefixCacheMem);

// The summary of a registry entry (the registry mutex must be held).
http::ModelSummary summarizeEntryLocked(const model_registry::LoadedModel& entry);

}  // namespace entry
