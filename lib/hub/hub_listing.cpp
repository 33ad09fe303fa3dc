/*
 * Turns the hub's JSON listing into file records and judges whether a path may be stored below a
 * local folder. parseListing keeps an entry even if its sizes or digest are unusable and leaves
 * just those fields empty. It does not apply isSafeRepoPath, so paths come out as the hub listed
 * them and the check is a separate step.
 */
#include "hub/hub_listing.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace hub_listing {

namespace {

std::optional<std::uint64_t> listedSize(const nlohmann::json& item) {
    const auto size = item.find("size");
    // The parser stores whole numbers from 0 up as unsigned, so -1, 3.0 and "3" all give none,
    // while 0 is kept.
    if (size == item.end() || !size->is_number_unsigned()) return std::nullopt;
    return size->get<std::uint64_t>();
}

std::optional<std::uint64_t> lfsSize(const nlohmann::json& item) {
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object()) return std::nullopt;
    const auto size = lfs->find("size");
    // Zero and negative sizes give none. So does a number above the signed 64-bit maximum, which
    // turns negative in this conversion.
    if (size == lfs->end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0) return std::nullopt;
    return size->get<std::uint64_t>();
}

std::optional<std::string> lfsSha256(const nlohmann::json& item) {
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object()) return std::nullopt;
    const auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
    std::string digest = oid->get<std::string>();
    // A digest with a prefix such as "sha256:" is too long and gives none.
    if (digest.size() != 64) return std::nullopt;
    for (char& c : digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // Lower case gives each digest one spelling, so plain string comparison works.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digest;
}

}  // namespace

std::optional<Listing> parseListing(const std::string& body) {
    // With exceptions switched off, broken JSON comes back as a discarded value, tested next. An
    // empty array is valid and gives a listing without files, which differs from none.
    const nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
    if (listing.is_discarded() || !listing.is_array()) return std::nullopt;
    Listing kept;
    for (const nlohmann::json& item : listing) {
        if (!item.is_object()) {
            ++kept.not_objects;
            continue;
        }
        const auto type = item.find("type"), path = item.find("path");
        // Folders and objects without a usable type or path are skipped uncounted; not_objects
        // counts only entries such as numbers or strings.
        if (type == item.end() || !type->is_string() || *type != "file") continue;
        if (path == item.end() || !path->is_string()) continue;
        kept.files.push_back({path->get<std::string>(), listedSize(item), lfsSize(item), lfsSha256(item)});
    }
    return kept;
}

bool isSafeRepoPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    std::size_t start = 0;
    // The "<=" matters for a trailing slash: for "a/" the second round starts at 2, the path's
    // size, finds an empty segment and refuses it. Without a slash left, end is the path's size
    // and the next start lies past it, which ends the loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace hub_listing
