#pragma once
// Shared pieces of the keel tests: exact-line expectations for death tests,
// an opened model that closes itself, and standard error captured through a
// pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/keel_home.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_engine.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_vocab.h"
#include "keel/keel_weights.h"

namespace keel_test {

// A regular expression that matches exactly `text` (the whole of standard error).
inline std::string exactly(const std::string& text) {
    std::string pattern = "^";
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// model_open without read-ahead on a private mapping, closed at the end of the scope.
class OpenedModel {
public:
    explicit OpenedModel(const std::filesystem::path& path) { model_open(&model_, path.c_str(), 0, 0); }
    ~OpenedModel() { model_close(&model_); }
    OpenedModel(const OpenedModel&) = delete;
    OpenedModel& operator=(const OpenedModel&) = delete;
    const keel_model* operator->() const { return &model_; }
    const keel_model* get() const { return &model_; }

private:
    keel_model model_{};
};

// What `body` writes to standard error, read through a pipe (not a terminal).
inline std::string stderrOf(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
}

inline std::unique_ptr<keel_weights> bindAll(const keel_model* model) {
    auto weights = std::make_unique<keel_weights>();
    weights_bind(weights.get(), model, 0, weights_main_layer_count() - 1, true);
    return weights;
}

// The vocabulary of a file loaded as the family `arch` would load it, in an
// engine record of its own (so the engine's text calls reach it); the active
// variant is restored at the end of the scope.
class LoadedVocab {
public:
    LoadedVocab(const std::filesystem::path& path, std::uint32_t arch)
        : saved_(keel_active_variant), model_(path), engine_(std::make_unique<keel_engine>()) {
        keel_active_variant.arch = arch;
        vocab_load(&engine_->vocab, model_.get());
    }
    ~LoadedVocab() {
        vocab_free(&engine_->vocab);
        keel_active_variant = saved_;
    }
    LoadedVocab(const LoadedVocab&) = delete;
    LoadedVocab& operator=(const LoadedVocab&) = delete;
    const keel_vocab* operator->() const { return &engine_->vocab; }
    const keel_vocab* get() const { return &engine_->vocab; }
    const keel_engine* engine() const { return engine_.get(); }

private:
    keel_model_variant saved_;
    OpenedModel model_;
    std::unique_ptr<keel_engine> engine_;
};

// The ids of a token vector, which it frees.
inline std::vector<std::int32_t> idsOf(keel_tokens& tokens) {
    std::vector<std::int32_t> ids(tokens.items, tokens.items + tokens.length);
    keel_tokens_free(&tokens);
    return ids;
}

// The process's locked memory, from /proc/self/status.
inline std::uint64_t lockedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmLck:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

inline std::string tensorName(const keel_tensor* t) { return t == nullptr ? "" : std::string(t->name, t->name_len); }

// The process's rchar: bytes its read calls returned.
inline std::uint64_t rchar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

}  // namespace keel_test

namespace keel_test {

// HOME and KEEL_LOCK_FILE in a folder of the test's own for its lifetime.
using ScopedKeelHome = fixtures::ScopedKeelHome;

// A tiny DeepSeek-V4 file written, validated (its own shape becomes the
// active variant) and bound into an engine record (no backend, no lock).
class TinyEngine {
public:
    explicit TinyEngine(const fixtures::KeelDsv4Geometry& g)
        : path_(write(home_.dir() / "tiny.gguf", g)), model_(path_) {
        config_validate_model(model_.get());
        engine_->model = *model_.get();
        weights_bind(&engine_->weights, model_.get(), 0, g.layers - 1, true);
    }
    const keel_engine* engine() const { return engine_.get(); }
    const keel_layer_weights* layer(std::uint32_t l) const { return &engine_->weights.layers[l]; }
    const keel_model* model() const { return model_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    static std::filesystem::path write(const std::filesystem::path& path, const fixtures::KeelDsv4Geometry& g) {
        fixtures::writeKeelDsv4(path, g, fixtures::KeelData::seeded, true);
        return path;
    }
    ScopedKeelHome home_;
    std::filesystem::path path_;
    OpenedModel model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
};

// Seeded DeepSeek-V4 fixture files written once for the whole run, in a
// folder that lives as long as the process: the tiny file (window 8, top-k
// 4, ratios 0, 0, 4, 128, 4, 128) and its top-k 64 forms (mixed expert
// types, the Q4_K copy, or its echo form).
inline std::string writeDsv4Once(const char* name, const fixtures::KeelDsv4Geometry& g) {
    static fixtures::TempDir* folder = new fixtures::TempDir();
    const std::filesystem::path p = folder->path() / name;
    fixtures::writeKeelDsv4(p, g, fixtures::KeelData::seeded, true);
    return p.string();
}
inline const std::string& tinyDsv4File() {
    static const std::string path = writeDsv4Once("dsv4.gguf", fixtures::keelTinyDsv4Geometry());
    return path;
}
inline const std::string& tinyDsv4K64File() {
    static const std::string path = writeDsv4Once("dsv4-k64.gguf", fixtures::keelTinyDsv4K64Geometry(false));
    return path;
}
// The 128-expert streaming file (Flash's expert types, Q4_K on the last layer).
inline const std::string& stream128File() {
    static const std::string path = writeDsv4Once("stream128.gguf", fixtures::keelTinyStream128Dsv4Geometry());
    return path;
}
inline const std::string& tinyDsv4K64Q4kFile() {
    static const std::string path = writeDsv4Once("dsv4-k64-q4k.gguf", fixtures::keelTinyDsv4K64Geometry(true));
    return path;
}
// The Q4_K copy with zero block outputs: each token's successor is the next id.
inline const std::string& tinyDsv4EchoFile() {
    static const std::string path = writeDsv4Once("dsv4-echo.gguf", fixtures::keelTinyDsv4EchoGeometry());
    return path;
}
// Copies for the GPU runtime's tests that do not rest on Flash's attention
// widths: the tiny file with a narrow attention output
// (fixtures::withNarrowAttentionOutput), and the tiny file, its echo form
// and the Q4_K copy with 8 heads too (fixtures::withNarrowAttention).
inline const std::string& narrowDsv4File() {
    static const std::string path = writeDsv4Once("dsv4-narrow.gguf", fixtures::withNarrowAttentionOutput(fixtures::keelTinyDsv4Geometry()));
    return path;
}
inline const std::string& narrowHeadsDsv4File() {
    static const std::string path = writeDsv4Once("dsv4-narrow-heads.gguf", fixtures::withNarrowAttention(fixtures::keelTinyDsv4Geometry()));
    return path;
}
inline const std::string& narrowHeadsDsv4EchoFile() {
    static const std::string path =
        writeDsv4Once("dsv4-echo-narrow-heads.gguf", fixtures::withNarrowAttention(fixtures::keelTinyDsv4EchoGeometry()));
    return path;
}
inline const std::string& narrowDsv4K64Q4kFile() {
    static const std::string path =
        writeDsv4Once("dsv4-k64-q4k-narrow.gguf", fixtures::withNarrowAttention(fixtures::keelTinyDsv4K64Geometry(true)));
    return path;
}
// The 128-expert streaming file with 8 heads and a narrow attention output,
// for the streaming tests about experts rather than the attention.
inline const std::string& narrowStream128File() {
    static const std::string path = writeDsv4Once("stream128-narrow.gguf", fixtures::withNarrowAttention(fixtures::keelTinyStream128Dsv4Geometry()));
    return path;
}

}  // namespace keel_test
