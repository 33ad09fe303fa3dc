/*
 * Estimates memory from file sizes alone, without opening a weight file. A general walk adds up
 * the safetensors of a folder and its direct sub-folders; two model types adjust the figure for
 * weights that are not counted together or that lie elsewhere. Failures are not reported: a folder
 * that cannot be read gives 0, and a file or sub-folder that cannot be read adds nothing. Callers
 * therefore have to take 0 as "no estimate".
 */
#include "media/memory_estimate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/switches.h"

namespace gen {

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
// Folder paths of this length or longer are answered with 0 by sumSafetensorsAt.
constexpr std::size_t kPathLimit = 1024;

bool isSafetensorsName(std::string_view name) { return name.size() >= 12 && name.ends_with(".safetensors"); }

// The size of a regular file (links followed) named in the folder.
std::optional<std::uint64_t> fileSizeAt(int folderFd, const char* name) {
    struct stat st {};
    // A linked weight file counts with the size of its target, and a broken link gives none.
    if (::fstatat(folderFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Walks one folder, entering its sub-folders only when asked (one level).
std::uint64_t sumIn(int folderFd, bool enterSubfolders) {
    // closedir also closes the descriptor it was given, so the walk works on a duplicate and the
    // caller's stays open.
    int own = ::dup(folderFd);
    if (own < 0) return 0;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return 0;
    }
    std::uint64_t sum = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems leave the type unknown. Links are not followed here, so a link is
        // still seen as a link and a linked folder is not entered.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if ((type == DT_REG || type == DT_LNK) && isSafetensorsName(name)) {
            sum += fileSizeAt(folderFd, entry->d_name).value_or(0);
        } else if (type == DT_DIR && enterSubfolders) {
            int sub = ::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0) continue;
            sum += sumIn(sub, false);
            ::close(sub);
        }
    }
    ::closedir(dir);
    return sum;
}

// The encoder and the later stage are compared, not added. With a 40 GiB transformer, a 1 GiB
// lora, 3 GiB of VAEs and a 20 GiB encoder: 40 becomes 26, the stage is max(27, 3) = 27, plus 6 is
// 33, and max(20, 33) gives 33 GiB.
std::uint64_t minimaxPeak(int folderFd) {
    auto size = [&](const char* name) { return fileSizeAt(folderFd, name).value_or(0); };
    std::uint64_t transformer = size("transformer.safetensors");
    const auto& precompute = base::switches().minimax_h3_adaln_precompute;
    // Multiplied before dividing, since 65 / 100 alone is 0 in integers.
    if (!precompute || *precompute != "0") transformer = transformer * 65 / 100;
    const std::uint64_t lora = size("turbo_lora.safetensors");
    const std::uint64_t encoder = size("text_encoder.safetensors");
    const std::uint64_t vaes = size("video_vae.safetensors") + size("audio_vae.safetensors");
    const std::uint64_t staged = std::max(lora + transformer, vaes);
    // Without this a folder with none of these files would report 6 GiB instead of 0.
    if (encoder == 0 && staged == 0) return 0;
    return std::max(encoder, staged + 6 * kGiB);
}

// The text encoder of an LTX pack lives outside it.
std::uint64_t ltxTextEncoderBytes() {
    const auto& dir = base::switches().ltx_gemma_dir;
    // An absolute folder from the switch is final, even when it sums to 0; an empty or relative
    // one falls back to the home folders, where the first non-zero sum wins.
    if (dir && !dir->empty() && dir->front() == '/') return sumSafetensorsAt(*dir);
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 0;
    for (const char* sub : {"mlx-community/gemma-3-12b-it-4bit", "gemma-3-12b-it-4bit"}) {
        if (std::uint64_t sum = sumSafetensorsAt(std::string(home) + "/.vantor/models/" + sub); sum != 0) return sum;
    }
    return 0;
}

std::uint64_t ltxPeak(int folderFd) {
    std::uint64_t base = sumSafetensorsIn(folderFd);
    auto dev = fileSizeAt(folderFd, "transformer-dev.safetensors");
    auto distilled = fileSizeAt(folderFd, "transformer-distilled.safetensors");
    // With both variants present only the larger counts: files of 20 and 18 in a total of 45 leave
    // 27. The outer min keeps the unsigned subtraction from wrapping.
    if (dev && distilled) base -= std::min(base, std::min(*dev, *distilled));
    // No weights in the pack means 0, not the size of the text encoder alone.
    if (base == 0) return 0;
    return base + ltxTextEncoderBytes();
}

}  // namespace

std::uint64_t sumSafetensorsIn(int folderFd) { return sumIn(folderFd, true); }

std::uint64_t sumSafetensorsAt(const std::string& folder) {
    if (folder.empty() || folder.front() != '/' || folder.size() >= kPathLimit) return 0;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t sum = sumSafetensorsIn(fd);
    ::close(fd);
    return sum;
}

std::uint64_t estimatePeakResidentBytes(const std::string& folder, std::string_view modelType) {
    if (folder.empty() || folder.front() != '/') return 0;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // The word must match exactly; any other type gets the plain folder sum.
    std::uint64_t peak = modelType == "minimax_h3"   ? minimaxPeak(fd)
                         : modelType == "AudioVideo" ? ltxPeak(fd)
                                                     : sumSafetensorsIn(fd);
    ::close(fd);
    return peak;
}

}  // namespace gen
