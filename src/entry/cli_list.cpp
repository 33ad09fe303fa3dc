// The installed models: what makes a folder a model, when a download is
// complete, and the `list` table.
#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>

#include "base/error_names.h"
#include "entry/cli.h"
#include "models/files.h"
#include "models/model_discovery.h"

namespace cli {

namespace {

constexpr std::uint64_t kKiB = 1ull << 10, kMiB = 1ull << 20, kGiB = 1ull << 30;
constexpr std::size_t kMaxRowName = 512;

bool isFolderOrLink(files::EntryKind kind) {
    return kind == files::EntryKind::directory || kind == files::EntryKind::symlink;
}

// A .gguf entry that is a regular file, or a link to one.
bool isGgufFileEntry(const std::string& folder, const files::DirEntry& entry) {
    if (entry.name.size() < 5 || !entry.name.ends_with(".gguf")) return false;
    if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) return false;
    return files::regularFileSize(files::join(folder, entry.name)).has_value();
}

// The regular files of a folder, links followed, added up.
std::uint64_t filesSize(const std::string& folder, const std::vector<files::DirEntry>& entries) {
    std::uint64_t total = 0;
    for (const files::DirEntry& entry : entries) {
        if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) continue;
        total += files::regularFileSize(files::join(folder, entry.name)).value_or(0);
    }
    return total;
}

// The files of the folder and of its direct subfolders.
std::uint64_t modelSize(const std::string& folder) {
    auto entries = files::listDir(folder);
    if (!entries) return 0;
    std::uint64_t total = filesSize(folder, *entries);
    for (const files::DirEntry& entry : *entries) {
        if (entry.kind != files::EntryKind::directory) continue;
        const std::string sub = files::join(folder, entry.name);
        if (auto inner = files::listDir(sub)) total += filesSize(sub, *inner);
    }
    return total;
}

std::string_view typeWord(std::optional<model_discovery::ModelKind> kind) {
    using model_discovery::ModelKind;
    if (!kind) return "?";
    switch (*kind) {
        case ModelKind::chat: return "chat";
        case ModelKind::image: return "image";
        case ModelKind::audio: return "audio";
        case ModelKind::video: return "video";
        case ModelKind::three_d: return "3d";
        case ModelKind::embedding: return "embed";
        case ModelKind::drafter: return "drafter";
        case ModelKind::unsupported: break;
    }
    return "unsupported";
}

bool listable(const files::DirEntry& entry) {
    return isFolderOrLink(entry.kind) && !entry.name.empty() && entry.name.front() != '.';
}

// The rows of the models inside one organisation folder; counts what it wrote.
base::Result<void> printOrganisation(std::ostream& out, const std::string& root, const std::string& org,
                                     std::size_t& rows) {
    auto entries = files::listDir(files::join(root, org));
    if (!entries) return {};
    for (const files::DirEntry& entry : *entries) {
        if (!isFolderOrLink(entry.kind)) continue;
        const std::string name = org + "/" + entry.name;
        if (name.size() >= kMaxRowName) continue;
        const std::string folder = files::join(root, name);
        if (!files::isDirectory(folder) || !isModelDir(folder)) continue;
        if (auto written = printModelRow(out, root, name); !written) return written;
        ++rows;
    }
    return {};
}

base::Result<void> flushed(std::ostream& out) {
    out.flush();
    if (!out) return base::fail(base::errors::kWriteFailed);
    return {};
}

}  // namespace

bool isModelDir(const std::string& folder) {
    struct stat status {};
    if (::lstat(files::join(folder, "config.json").c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
    if (auto entries = files::listDir(folder)) {
        for (const files::DirEntry& entry : *entries) {
            if (isGgufFileEntry(folder, entry)) return true;
        }
    }
    return model_discovery::peekRiroZaduIndex(folder) || model_discovery::peekMfluxZedu2(folder);
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes >= kGiB) return fmt::format("{}.{} GB", bytes / kGiB, (bytes % kGiB) * 10 / kGiB);
    if (bytes >= kMiB) return fmt::format("{} MB", bytes / kMiB);
    return fmt::format("{} KB", bytes / kKiB);
}

base::Result<void> printModelRow(std::ostream& out, std::string_view root, std::string_view name) {
    const std::string folder = files::join(root, name);
    const std::string_view type = typeWord(model_discovery::classifyModelPath(folder));
    out << fmt::format("{:<56} {:<12} {:>10}\n", name, type, sizeText(modelSize(folder)));
    if (!out) return base::fail(base::errors::kWriteFailed);
    return {};
}

base::Result<void> listModels(std::ostream& out, const std::string& root) {
    auto entries = files::listDir(root);
    if (!entries) {
        out << "no models yet (looked in " << root << ")\ntry: vantor pull gemma4\n";
        return flushed(out);
    }
    out << fmt::format("{:<56} {:<12} {:>10}\n", "NAME", "TYPE", "SIZE");
    std::size_t rows = 0;
    for (const files::DirEntry& entry : *entries) {
        if (!listable(entry)) continue;
        const std::string folder = files::join(root, entry.name);
        if (!files::isDirectory(folder)) continue;
        if (isModelDir(folder)) {
            if (auto written = printModelRow(out, root, entry.name); !written) return written;
            ++rows;
        } else if (auto written = printOrganisation(out, root, entry.name, rows); !written) {
            return written;
        }
    }
    if (rows == 0) out << "(none) \u2014 try: vantor pull gemma4\n";
    return flushed(out);
}

}  // namespace cli
