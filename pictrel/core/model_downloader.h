#pragma once
// Finds the image program's checkpoints on disk and fetches missing ones from
// the model hub, one file after another, with progress reports. A file in
// transfer lies beside its final name as ".<name>.partial"; a later download
// continues it with a byte range, so an interrupted or broken transfer
// costs only what had not arrived. It takes its final name only at the size
// the listing gives: a short answer stays a partial for the next run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/model_registry.h"
#include "flux2/quantization_config.h"
#include "hub/http_session.h"
#include "platform/hub_api.h"

namespace model_downloader {

using model_registry::ModelComponent;

// The downloader's errors; the detail is the description users see.
namespace download_error {
base::Error modelNotFound(const std::string& text);
base::Error downloadFailed(const std::string& text);
base::Error verificationFailed(const std::vector<std::string>& missing);
base::Error insufficientSpace(std::int64_t required, std::int64_t available);
// A SIGINT or SIGTERM stopped the download; the text says what was kept.
base::Error interrupted(const std::string& text);
}  // namespace download_error

// A fraction from 0.0 to 1.0 and a message. May be empty.
using Progress = std::function<void(double fraction, const std::string& message)>;

// The bytes of the file being fetched, reported as they arrive.
struct FileProgress {
    // Of the whole component: the files before this one, and this one's
    // share by its bytes.
    double fraction = 0;
    std::string fileName;
    std::uint64_t bytes = 0;             // on disk, bytes kept from an earlier run included
    std::optional<std::uint64_t> total;  // the whole file, when the hub says
    std::uint64_t received = 0;          // arrived in this transfer
    double seconds = 0;                  // since this transfer began
};
using FileProgressCallback = std::function<void(const FileProgress&)>;

struct Verification {
    bool complete = false;
    std::vector<std::string> missing;
};

class Zedu2ModelDownloader {
public:
    // A given token is sent with every request and exported as HF_TOKEN.
    explicit Zedu2ModelDownloader(std::optional<std::string> hf_token = std::nullopt);

    // The folder of a complete local copy: the registry's folder, then the
    // repository's folder under the models root, then the newest snapshot in
    // the hub's own cache. A folder qualifies when it holds config.json or
    // model_index.json and its safetensors files are complete.
    static std::optional<std::filesystem::path> findModelPath(const ModelComponent& component);
    static bool isDownloaded(const ModelComponent& component) { return findModelPath(component).has_value(); }

    // Whether the safetensors files of a folder form a complete checkpoint.
    static Verification verifyModel(const std::filesystem::path& folder);

    // Returns the folder holding the component, fetching it into the
    // registry's folder when no complete copy is found. Partial files of an
    // earlier run are continued; those no run can continue are removed. A
    // SIGINT or SIGTERM (see interruption::Scope) stops it with
    // "interrupted", keeping a partial file only when the hub can continue it.
    base::Result<std::filesystem::path> download(const ModelComponent& component, const Progress& progress = {},
                                                 const FileProgressCallback& file_progress = {});

    // The dev transformer of the preset's precision (bf16 for int4) and the
    // autoencoder.
    base::Result<void> downloadAll(const quantization_config::Zedu2QuantizationConfig& config,
                                   const Progress& progress = {});

    // Removes the copy findModelPath finds when it lies under the models
    // root; a copy in the hub's own cache is never touched.
    static base::Result<void> deleteModel(const ModelComponent& component);

    // Bytes used by the qint8 and bf16 dev transformers and the autoencoder.
    static std::int64_t downloadedSize();

    // Decimal megabytes or gigabytes: "12.3 MB", "1.23 GB".
    static std::string formatSize(std::int64_t bytes);

private:
    base::Result<std::vector<hub_api::RepoFile>> fetchFileList(const std::string& repo_id,
                                                               const std::optional<std::string>& subfolder);
    base::Result<void> downloadFile(const std::string& repo_id, const hub_api::RepoFile& file,
                                    const std::filesystem::path& destination, const hub_transport::TransferWatch& watch);

    std::optional<std::string> hf_token_;
    http_session::HttpSession session_;
};

}  // namespace model_downloader
