/*
 * Answers every backend query from one fixed model summary, so a server can run without loading
 * weights. The constructor fills the summary and the other methods only read or copy it, so
 * concurrent calls need no lock. A lookup goes through peek, which knows one name, while
 * ensureLoaded hands out a lease without looking at the name it is given. Starting, stopping and
 * releasing do nothing because no resource is held.
 */
#pragma once
// A model backend for benches: one ready chat model named "bench", nothing else.
#include "http/server_backend.h"

namespace benchsupport {

// One ready chat model, nothing else.
class OneModelBackend : public http::ModelBackend {
public:
    OneModelBackend() {
        model_.name = "bench";
        model_.path = "/models/bench";
        model_.state = http::EntryState::ready;
        model_.languageModel = true;
        http::ConfigSummary c;
        c.modelType = "llama";
        c.vocabSize = 256;
        // 1,048,576 positions, the same figure contextPlan returns, so the two limits agree.
        c.maxPositionEmbeddings = 1u << 20;
        model_.config = c;
        model_.chatTemplate = "{{ messages }}";
    }
    base::Result<void> start() override { return {}; }
    void cancelAll() override {}
    void stop() override {}
    std::optional<std::string> defaultModel() override { return model_.name; }
    // The one method that compares the requested name: anything but "bench" gives an empty
    // optional.
    std::optional<http::ModelSummary> peek(std::string_view id) override {
        if (id != model_.name) return std::nullopt;
        return model_;
    }
    std::vector<http::ModelSummary> listModels() override { return {model_}; }
    // The lease carries a null pointer and the name, so release has nothing to give back.
    base::Result<http::ModelLease> ensureLoaded(std::string_view) override {
        return http::ModelLease{nullptr, model_.name};
    }
    void release(http::ModelLease&) override {}
    http::ModelSummary summaryOf(const http::ModelLease&) override { return model_; }
    base::Result<std::string> registerByPath(std::string_view) override { return base::fail("ModelDirNotFound"); }
    base::Result<void> setDefault(std::string_view) override { return {}; }
    base::Result<void> unload(std::string_view) override { return {}; }
    base::Result<std::uint32_t> rescan() override { return 0u; }
    http::RuntimeFigures figures() override { return {}; }
    http::ContextPlan contextPlan(const http::ConfigSummary&) override {
        return {1u << 20, 1u << 20, 1u << 20, 1u << 20};
    }
    std::uint64_t keelContextBytes(const http::ModelLease&, std::uint32_t) override { return 0; }

private:
    http::ModelSummary model_;
};

}  // namespace benchsupport
