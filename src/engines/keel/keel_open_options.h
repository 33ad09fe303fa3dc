#pragma once
// How the keel engine opens a model file: its settings from the command line
// and the open options they give for one file, with the multi-token-prediction
// support file beside the model when drafting is on and experts are not
// streamed from the SSD.
//
//   auto engine = arch::keel::KeelEngine::open(file, openOptions(file, settings));
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "engines/keel/arch_keel.h"

namespace engines::keel {

struct KeelSettings {
    bool mtp = true;  // look for an MTP support file beside the model (--no-keel-mtp clears)
    bool ssdStreaming = false;
    bool dspark = false;
    std::uint32_t ssdCacheExperts = 0;  // 0: the engine sizes the expert cache
};

// The engine's settings from the command line (--no-keel-mtp, --ssd-streaming, --dspark,
// --ssd-streaming-cache-experts).
KeelSettings settingsOf(const base::settings::Settings& values);

// The multi-token-prediction support model beside a GGUF model file (an
// absolute path), if any: the first regular file of its folder with an MTP
// file name.
std::optional<std::string> findKeelMtpSidecar(std::string_view modelPath);

// The open options of `file`; logs "[keel] MTP draft head: <file>" when a
// support file is taken.
arch::keel::KeelOpenOptions openOptions(const std::string& file, const KeelSettings& settings);

}  // namespace engines::keel
