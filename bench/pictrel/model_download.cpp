// Model download speed against the `curl` program fetching the same file.
//
//   bench_model_download [MiB=1024]
//
// Serves a one-file checkpoint of the given size from the hub stand-in on
// 127.0.0.1 and times, best of three, alternating:
//   anchor: `curl -s -o <file> <address of the file>`;
//   downloader: Zedu2ModelDownloader::download of the klein 4B checkpoint
//   (the listing, the weights and model_index.json).
// Prints both rates and the downloader's share of curl's rate.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/model_downloader.h"
#include "fixtures/child_process.h"
#include "fixtures/hub_server.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_debug.h"

namespace {

namespace fs = std::filesystem;

const std::string kRepo = "black-forest-labs/FLUX.2-klein-4B";
const std::string kWeights = "flux-2-klein-4b.safetensors";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeLargeFile(const fs::path& path, std::uint64_t mebibytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 0; i < mebibytes; ++i) {
        for (std::size_t j = 0; j < block.size(); j += 8) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::memcpy(block.data() + j, &state, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    fixtures::TempDir dir;
    const fs::path hub_root = dir / "hub";
    writeLargeFile(hub_root / kRepo / kWeights, mebibytes);
    std::ofstream(hub_root / kRepo / "model_index.json") << R"({"_class_name": "Flux2KleinPipeline"})";
    fixtures::HubServer hub(hub_root);

    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "caches").c_str(), 1);
    zedu2_debug::Zedu2Debug::setEnabled(false);
    const auto component = model_registry::ModelComponent::transformer(model_registry::TransformerVariant::klein4B_bf16);
    const fs::path folder = model_registry::ModelRegistry::localPath(component);
    const fs::path curl_output = dir / "curl.out";
    const std::string address = hub.endpoint() + "/" + kRepo + "/resolve/main/" + kWeights;

    double best_curl = 1e30, best_downloader = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        const auto curl = fixtures::runProcess("/usr/bin/curl", {"-s", "-o", curl_output.string(), address},
                                               {{"PATH", "/usr/bin:/bin"}});
        const double curl_seconds = secondsSince(start);
        if (curl.status != 0 || fs::file_size(curl_output) != mebibytes << 20) {
            std::fprintf(stderr, "curl failed: %s\n", curl.err.c_str());
            return 1;
        }
        fs::remove(curl_output);

        start = std::chrono::steady_clock::now();
        model_downloader::Zedu2ModelDownloader downloader;
        const auto fetched = downloader.download(component);
        const double downloader_seconds = secondsSince(start);
        if (!fetched || fs::file_size(folder / kWeights) != mebibytes << 20) {
            std::fprintf(stderr, "download failed: %s\n", fetched ? "wrong size" : fetched.error().detail.c_str());
            return 1;
        }
        fs::remove_all(folder);

        best_curl = std::min(best_curl, curl_seconds);
        best_downloader = std::min(best_downloader, downloader_seconds);
        std::printf("round %d: curl %.3f s, downloader %.3f s\n", round + 1, curl_seconds, downloader_seconds);
    }
    const double size_mb = static_cast<double>(mebibytes << 20) / 1e6;
    std::printf("curl:       %8.1f MB/s (anchor)\n", size_mb / best_curl);
    std::printf("downloader: %8.1f MB/s\n", size_mb / best_downloader);
    std::printf("downloader / curl: %.1f %%\n", 100.0 * best_curl / best_downloader);
    return 0;
}
