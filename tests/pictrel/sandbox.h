#pragma once
// A private world for one image-program test: temporary home and caches
// folders, a hub tree served by the hub stand-in, HF_ENDPOINT pointing at it,
// no token in the environment, the default models roots (and a text-encoder
// hub client made for them), and installed memory read from the machine
// again. Restores nothing global on purpose: every test makes its own.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/model_registry.h"
#include "encoders/text_encoder_model_downloader.h"
#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"
#include "platform/system_memory.h"

namespace pictrel_test {

using fixtures::seededBytes;

// The hidden names in a folder: what an unfinished download leaves there.
inline std::map<std::string, std::uintmax_t> hiddenFiles(const std::filesystem::path& folder) {
    std::map<std::string, std::uintmax_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) found[name] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
}

// One progress report of a download: a fraction and a message.
struct Report {
    double fraction;
    std::string message;
    bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& r, std::ostream* os) { *os << "(" << r.fraction << ", \"" << r.message << "\")"; }

// Collects the reports of a download.
struct Reports {
    std::vector<Report> seen;
    std::function<void(double, const std::string&)> callback() {
        return [this](double fraction, const std::string& message) { seen.push_back({fraction, message}); };
    }
};

// Files of one byte, "x", under the names: enough for the checks that read names alone.
inline void writeNamedFiles(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::filesystem::create_directories(folder);
    for (const std::string& name : names) fixtures::writeFile(folder / name, "x");
}

class Sandbox {
public:
    Sandbox() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(caches());
        std::filesystem::create_directories(hubRoot());
        hub_ = std::make_unique<fixtures::HubServer>(hubRoot());
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", caches().c_str(), 1);
        ::setenv("HF_ENDPOINT", hub_->endpoint().c_str(), 1);
        ::unsetenv("HF_TOKEN");
        model_registry::ModelRegistry::setCustomModelsDirectory(std::nullopt);
        text_encoder_model_downloader::TextEncoderModelDownloader::setCustomModelsDirectory(std::nullopt);
        text_encoder_model_downloader::TextEncoderModelDownloader::reconfigureHubApi();
        system_memory::overrideInstalledBytes(std::nullopt);
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path caches() const { return dir_ / "caches"; }
    std::filesystem::path hubRoot() const { return dir_ / "hub"; }
    // The default models root under the caches folder.
    std::filesystem::path modelsRoot() const { return caches() / "models"; }
    fixtures::HubServer& hub() const { return *hub_; }

    // The environment of a child process living in this sandbox.
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home().string()}, {"XDG_CACHE_HOME", caches().string()}, {"HF_ENDPOINT", hub_->endpoint()},
                {"PATH", "/usr/bin:/bin"}};
    }

private:
    fixtures::TempDir dir_;
    std::unique_ptr<fixtures::HubServer> hub_;
};

}  // namespace pictrel_test
