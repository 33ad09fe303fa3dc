#include "hub/file_fetch.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "base/error_names.h"
#include "base/hex.h"

namespace file_fetch {

namespace fs = std::filesystem;

namespace {

using hub_transport::FileTransfer;

std::uint64_t fileSize(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return 0;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

void removeFile(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

// The SHA-256 of a file's bytes in lower-case hexadecimal; empty when it cannot be read.
std::string sha256Hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
            return {};
    }
    if (in.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
    return base::hexOf({digest, size});
}

// A failed transfer's partial after the request's rule; the fetch says whether it stays.
FileFetch failed(const FileRequest& request, Outcome outcome, const FileTransfer& transfer) {
    if (request.resume == Resume::restartOnce) {
        const bool continuable = transfer.bytes > 0 && !(transfer.status == 200 && !transfer.rangesAccepted);
        if (!continuable) removeFile(request.partial);
    }
    return {outcome, transfer, transfer.failure, {}, fileSize(request.partial) > 0};
}

// One request; none when the partial proved no prefix of the file.
std::optional<FileFetch> attempt(hub_transport::FileTransport& transport, const FileRequest& request) {
    const std::uint64_t limit = request.listed_size;
    const std::uint64_t initial = fileSize(request.partial);
    const auto grewPast = [&](std::uint64_t bytes) { return limit != 0 && bytes > limit && bytes > initial; };
    bool overran = false;
    hub_transport::TransferWatch watch;
    if (limit != 0 || request.watch) {
        watch = [&](const FileTransfer& transfer) {
            if (grewPast(transfer.bytes)) {
                overran = true;
                return false;
            }
            return !request.watch || request.watch(transfer);
        };
    }
    auto transfer = transport.continueFile(request.url, request.token, request.partial, limit, watch);
    if (!transfer) return FileFetch{Outcome::notStarted, {}, transfer.error(), {}, fileSize(request.partial) > 0};
    const auto& failure = transfer->failure;
    if (overran || (failure && failure->name == "fileTooLarge") || grewPast(transfer->bytes)) {
        removeFile(request.partial);
        return FileFetch{Outcome::tooLarge, *transfer, failure, {}, false};
    }
    const bool whole = transfer->status == 416 && transfer->total == transfer->bytes &&
                       (limit == 0 || transfer->bytes == limit);
    const bool no_prefix = (transfer->status == 416 && !whole) || (failure && failure->name == base::errors::kUnexpectedRange);
    if (no_prefix && request.resume == Resume::restartOnce) return std::nullopt;
    if (failure) return failed(request, Outcome::brokeOff, *transfer);
    if (!whole && transfer->status != 200 && transfer->status != 206) return failed(request, Outcome::refused, *transfer);
    if (limit != 0 && transfer->bytes < limit) {
        return FileFetch{Outcome::tooShort, *transfer, std::nullopt, {}, fileSize(request.partial) > 0};
    }
    if (!request.listed_sha256.empty() && sha256Hex(request.partial) != request.listed_sha256) {
        removeFile(request.partial);
        return FileFetch{Outcome::corrupt, *transfer, std::nullopt, {}, false};
    }
    std::error_code error;
    fs::rename(request.partial, request.destination, error);
    if (error) return FileFetch{Outcome::notMoved, *transfer, std::nullopt, error, fileSize(request.partial) > 0};
    return FileFetch{Outcome::fetched, *transfer, std::nullopt, {}, false};
}

}  // namespace

FileFetch fetchFile(hub_transport::FileTransport& transport, const FileRequest& request) {
    const int attempts = request.resume == Resume::restartOnce ? 2 : 1;
    for (int i = 0; i < attempts; ++i) {
        auto fetched = attempt(transport, request);
        if (fetched && (fetched->outcome != Outcome::corrupt || i + 1 == attempts)) return *fetched;
        removeFile(request.partial);
    }
    return {Outcome::refused, {}, std::nullopt, {}, false};
}

}  // namespace file_fetch
