/*
 * Stages the kernel texts in a folder named by a digest of their content, then exports each path
 * through the environment. keel_stage_kernel_sources works out the folder, returns early if
 * still_staged accepts it, and otherwise creates the folders and runs stage_one on the sources in
 * table order. The folder is remembered in staged_folder only after all of them succeed, so a
 * failed attempt is redone in full by the next call.
 */
#include "keel/gpu/keel_kernel_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/logger.h"
#include "keel/gpu/keel_kernel_sources.h"

namespace {

std::string staged_folder;  // where the last staging of this process wrote
constexpr std::size_t max_prefix_bytes = 4095;

// mkdir 0755 of every prefix ending before a '/' and of the whole path,
// ignoring errors (the folder may exist); a prefix too long for a path fails.
bool make_folders(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a" at index 2 and "/a/b" at the end.
    // Parents have to come first because mkdir creates a single level.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        if (at > max_prefix_bytes) return false;
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    return true;
}

bool write_whole(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        // write may accept only part of the text, so the loop continues from where it stopped.
        const ssize_t wrote = ::write(fd, text, size);
        if (wrote <= 0) return false;
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool stage_one(const std::string& folder, const keel_kernel_source& source) {
    const std::string path = folder + "/" + source.file_name;
    // O_TRUNC clears whatever an earlier attempt left. The mode given here is cut by the umask and
    // ignored for an existing file, which is why chmod follows.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        base::logging::err("[keel] creat() failed: {}", path);
        return false;
    }
    if (!write_whole(fd, source.text, std::strlen(source.text))) {
        ::close(fd);
        base::logging::err("[keel] short write: {}", path);
        return false;
    }
    ::close(fd);
    ::chmod(path.c_str(), 0644);
    // Set only after the file is completely written, so this call does not point the variable at a
    // partial one.
    if (::setenv(source.variable, path.c_str(), 1) != 0) {
        base::logging::err("[keel] setenv {} failed", source.variable);
        return false;
    }
    return true;
}

// Every source staged in `folder` by this process is still there.
bool still_staged(const std::string& folder) {
    // Matches only after this process has completed a staging, so files left by an earlier process
    // are written again.
    if (folder != staged_folder) return false;
    for (const keel_kernel_source& source : keel_kernel_sources)
        if (::access((folder + "/" + source.file_name).c_str(), R_OK) != 0) return false;
    return true;
}

}  // namespace

std::string keel_kernel_staging_digest() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    // Changing a variable name or a text gives another folder; a change of file name alone does
    // not.
    for (const keel_kernel_source& source : keel_kernel_sources) {
        EVP_DigestUpdate(context, source.variable, std::strlen(source.variable));
        EVP_DigestUpdate(context, source.text, std::strlen(source.text));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return base::hexOf({digest, size});
}

bool keel_stage_kernel_sources() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        base::logging::err("[keel] HOME not set; cannot stage Metal kernels");
        return false;
    }
    const std::string folder = std::string(home) + "/.vantor/keel-metal/" + keel_kernel_staging_digest();
    if (still_staged(folder)) return true;
    if (!make_folders(folder)) return false;
    for (const keel_kernel_source& source : keel_kernel_sources) {
        // Stops at the first failure; variables set for earlier sources stay set.
        if (!stage_one(folder, source)) return false;
    }
    base::logging::info("[keel] staged {} Metal kernel sources at {}", keel_kernel_source_count, folder);
    staged_folder = folder;
    return true;
}
