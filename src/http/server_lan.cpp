#include "http/server_lan.h"

#include "base/random_hex.h"
#include "base/text.h"

namespace http {

namespace {

std::string_view lastSegment(std::string_view id) {
    auto slash = id.rfind('/');
    return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

bool keptNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool LanState::sharedAllows(std::string_view modelId) const {
    if (!sharing) return false;
    if (shareAll) return true;
    if (modelId.empty()) return false;
    for (const auto& shared : sharedIds) {
        if (shared == modelId || shared == lastSegment(modelId) || lastSegment(shared) == modelId) return true;
    }
    return false;
}

void applyLanShare(LanState& lan, std::string_view value) {
    value = base::trim(value, base::kSpaceTab);
    if (base::equalsIgnoringCase(value, "all")) lan.shareAll = true;
    if (!lan.shareAll) {
        while (true) {
            auto comma = value.find(',');
            std::string_view part = base::trim(value.substr(0, comma), base::kSpaceTab);
            if (!part.empty()) lan.sharedIds.emplace_back(part);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    lan.sharing = lan.shareAll || !lan.sharedIds.empty();
}

std::string cleanAdvertisedName(std::string_view raw) {
    constexpr std::string_view kLocal = ".local";
    if (raw.size() >= kLocal.size() && raw.substr(raw.size() - kLocal.size()) == kLocal)
        raw.remove_suffix(kLocal.size());
    return cleanPeerName(raw);
}

std::string cleanPeerName(std::string_view raw) {
    std::string out;
    bool pendingDash = false;
    for (char c : raw) {
        if (keptNameChar(c)) {
            if (pendingDash && !out.empty()) out += '-';
            pendingDash = false;
            out += c;
        } else {
            pendingDash = true;
        }
    }
    if (out.size() > 64) out.resize(64);
    return out.empty() ? std::string("mac") : out;
}

std::string newInstanceToken() { return base::randomHex(8); }

std::string unescapeJsonSlashes(std::string_view id) {
    if (id.size() <= 1 || id.size() > 512 || id.find("\\/") == std::string_view::npos) return std::string(id);
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (id[i] == '\\' && i + 1 < id.size() && id[i + 1] == '/') continue;
        out += id[i];
    }
    return out;
}

bool looksRemote(std::string_view id) {
    auto at = id.rfind('@');
    return at != std::string_view::npos && at != 0 && at != id.size() - 1;
}

}  // namespace http
