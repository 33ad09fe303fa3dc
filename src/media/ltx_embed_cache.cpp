/*
 * Maps a digest key to a safetensors path and moves embedding tensors between memory and that
 * file. Loading and saving both get their path from embedCachePath, so a pair too long for the
 * buffer gives a miss on load and a return without a log line on save. The tensors travel under
 * four fixed names, which the two sides must keep in step.
 */
#include "media/ltx_embed_cache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace gen {

namespace {

constexpr std::size_t kPathBuffer = 1024;  // the path and its terminating zero byte

}  // namespace

std::string embedCacheKeyHex(std::span<const std::uint32_t> ids, bool negatives, bool modelV25) {
    std::vector<unsigned char> message;
    message.reserve(ids.size() * 4 + 3);
    // The shifts 0, 8, 16 and 24 emit the low byte first whatever the machine's byte order: id 258
    // becomes 2, 1, 0, 0.
    for (std::uint32_t id : ids)
        for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<unsigned char>(id >> shift));
    // Changing these three closing bytes changes each key, so files already stored would no longer
    // be found.
    message.push_back(negatives ? 1 : 0);
    message.push_back(modelV25 ? 5 : 3);
    message.push_back(1);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_md5(), nullptr);
    constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned int i = 0; i < length; ++i) {
        key += kHex[digest[i] >> 4];
        key += kHex[digest[i] & 0xF];
    }
    return key;
}

std::optional<std::string> embedCachePath(std::string_view folder, std::string_view key) {
    std::string path = std::string(folder) + "/" + std::string(key) + ".safetensors";
    // A 32-digit key takes 45 bytes with the slash and extension, which leaves 978 for the folder.
    if (path.size() + 1 > kPathBuffer) return std::nullopt;
    return path;
}

std::optional<CachedEmbeds> tryLoadCachedEmbeds(std::string_view folder, std::string_view key, bool negatives) {
    auto path = embedCachePath(folder, key);
    if (!path || ::access(path->c_str(), F_OK) != 0) return std::nullopt;
    auto file = mx::load_safetensors(*path);
    if (!file) return std::nullopt;
    const mx::array* posV = file->find("pos_v");
    const mx::array* posA = file->find("pos_a");
    if (posV == nullptr || posA == nullptr) return std::nullopt;
    CachedEmbeds embeds{mx::copy(*posV), mx::copy(*posA), std::nullopt, std::nullopt};
    if (negatives) {
        const mx::array* negV = file->find("neg_v");
        const mx::array* negA = file->find("neg_a");
        if (negV == nullptr || negA == nullptr) return std::nullopt;
        embeds.negativeVideo = mx::copy(*negV);
        embeds.negativeAudio = mx::copy(*negA);
    }
    // Copies evaluated now own their bytes: the file's mapping goes with `file`.
    std::vector<mx::array> taken{embeds.positiveVideo, embeds.positiveAudio};
    if (negatives) taken.insert(taken.end(), {*embeds.negativeVideo, *embeds.negativeAudio});
    // MLX arrays are lazy, so the copies must be evaluated here, while the file is still open.
    mx::eval(taken);
    return embeds;
}

void saveCachedEmbeds(std::string_view folder, std::string_view key, const CachedEmbeds& embeds) {
    auto path = embedCachePath(folder, key);
    if (!path) return;
    std::vector<std::pair<std::string, mx::array>> tensors{{"pos_v", embeds.positiveVideo},
                                                           {"pos_a", embeds.positiveAudio}};
    // A lone negative is not written, since a load that needs negatives asks for both.
    if (embeds.negativeVideo && embeds.negativeAudio) {
        tensors.emplace_back("neg_v", *embeds.negativeVideo);
        tensors.emplace_back("neg_a", *embeds.negativeAudio);
    }
    if (auto saved = mx::save_safetensors(*path, tensors); saved)
        base::logging::info("[video][staged] embeds cached: {}", *path);
    else
        base::logging::warn("[video][staged] embed cache write failed (dir missing?): {}", *path);
}

}  // namespace gen
