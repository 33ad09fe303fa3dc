/*
 * Decides whether a request may be served, from its Host and Origin, its API key, the client's
 * address and the sharing rules for the local network. isOwnHost and isOwnOrigin strip what
 * surrounds the name and both end in isOwnName, which compares it with this machine's names and
 * addresses. The key check and the network gate are separate questions: the gate applies only
 * where no key is configured. Nothing is sent from here; callers get a yes or no, or the reason
 * for a denial.
 */
#include "http/server_gates.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "http/route_table.h"
#include "http/server_request.h"
#include "http/server_routing.h"

namespace http {

namespace {

// An IPv4 or IPv6 literal in network byte order (4 or 16 bytes used).
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

// inet_pton takes the bare literal only, so brackets and port must be gone before. A host name
// fails both attempts and gives none.
std::optional<Address> parseAddress(const std::string& text) {
    Address a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// Goes through isLoopback so that names and client addresses follow one definition of loopback.
bool isLoopbackAddress(const Address& a) {
    PeerAddress peer;
    peer.v6 = a.v6;
    peer.bytes = a.bytes;
    return isLoopback(peer);
}

// Asks the system on each call, so an address gained or lost while the server runs counts at once.
// If the list cannot be read, the address is taken as foreign.
bool isInterfaceAddress(const Address& a) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // The loop has to stop at the first match, since the next entry would overwrite found.
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface without an address has a null pointer here.
        if (!i->ifa_addr) continue;
        if (!a.v6 && i->ifa_addr->sa_family == AF_INET)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, a.bytes.data(), 4) == 0;
        else if (a.v6 && i->ifa_addr->sa_family == AF_INET6)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, a.bytes.data(), 16) == 0;
    }
    ::freeifaddrs(list);
    return found;
}

std::string machineHostName() {
    // The zeroed array and the size less one keep the name terminated even if it was cut short. A
    // failure gives an empty name, which matchesName rejects.
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// The first argument must already be lower case. A machine named "Studio" matches "studio" and
// "studio.local"; without the check for empty, an unset name would match a bare ".local".
bool matchesName(const std::string& lowered, std::string_view name) {
    if (name.empty()) return false;
    const std::string own = base::asciiLower(name);
    return lowered == own || lowered == own + ".local";
}

}  // namespace

bool isOwnName(std::string_view name, const OwnNames& own) {
    std::string lowered = base::asciiLower(name);
    if (lowered == "localhost") return true;
    const bool bracketed = lowered.size() > 2 && lowered.front() == '[' && lowered.back() == ']';
    if (auto address = parseAddress(bracketed ? lowered.substr(1, lowered.size() - 2) : lowered))
        if (address->v6 == bracketed) return isLoopbackAddress(*address) || isInterfaceAddress(*address);
    if (own.host != "0.0.0.0" && lowered == base::asciiLower(own.host)) return true;
    return matchesName(lowered, own.lanName) || matchesName(lowered, machineHostName());
}

bool isOwnHost(std::optional<std::string_view> host, const OwnNames& own) {
    // A request without a Host header passes; only a name that is present can be foreign.
    if (!host) return true;
    std::string_view name = *host;
    const std::size_t close = name.starts_with('[') ? name.find(']') : std::string_view::npos;
    // The search starts at the closing bracket so that colons inside an IPv6 literal do not count:
    // "[::1]:8080" splits into "[::1]" and "8080". The port must be digits but is not compared
    // with the server's.
    const std::size_t colon = name.find(':', close == std::string_view::npos ? 0 : close);
    if (colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        name = name.substr(0, colon);
    }
    return !name.empty() && isOwnName(name, own);
}

bool isOwnOrigin(std::optional<std::string_view> origin, const OwnNames& own, std::uint16_t port) {
    // A missing Origin passes. One that is present must be http with this very port, so "null" and
    // https origins fail.
    if (!origin) return true;
    constexpr std::string_view kScheme = "http://";
    if (!origin->starts_with(kScheme)) return false;
    std::string_view authority = origin->substr(kScheme.size());
    // The last colon is the port's, even behind a bracketed IPv6 address.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
    return isOwnName(authority.substr(0, colon), own);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length without an early exit, so the time taken does
    // not show where the first mismatch lies. Only unequal lengths return early.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> decodeBase64(std::string_view text) { return base::decodeBase64(text, 1024); }

// With no key configured every request is authorized. Otherwise each place a key may stand in is
// tried in turn, and a wrong value in one does not stop the next from being accepted.
bool apiKeyAuthorized(const std::optional<std::string>& key, std::string_view head, std::string_view target) {
    if (!key) return true;
    if (auto auth = findHeaderValueCI(head, "authorization")) {
        if (auth->size() > 6 && auth->substr(0, 7) == "Bearer ") {
            if (constantTimeEquals(base::trim(auth->substr(7), base::kSpaceTab), *key)) return true;
        } else if (auth->size() >= 6 && auth->substr(0, 6) == "Basic ") {
            if (auto decoded = decodeBase64(base::trim(auth->substr(6), base::kSpaceTab))) {
                std::string_view credential(*decoded);
                // The user name is ignored and the split is at the first colon, so "me:a:b" gives
                // the password "a:b". Without a colon the whole text is the password.
                auto colon = credential.find(':');
                std::string_view password = colon == std::string_view::npos ? credential : credential.substr(colon + 1);
                if (constantTimeEquals(password, *key)) return true;
            }
        }
    }
    if (auto header = findHeaderValueCI(head, "x-api-key"); header && constantTimeEquals(*header, *key)) return true;
    if (auto q = queryParamValue(target, "api_key"); q && constantTimeEquals(*q, *key)) return true;
    if (auto q = queryParamValue(target, "key"); q && constantTimeEquals(*q, *key)) return true;
    return false;
}

bool isLoopback(const PeerAddress& peer) {
    const auto& b = peer.bytes;
    if (!peer.v6) return b[0] == 127;
    bool tenZero = true;
    for (int i = 0; i < 10; ++i) tenZero = tenZero && b[i] == 0;
    if (!tenZero) return false;
    if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
    return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

// Asks only whether a key is configured, not whether this request carried it; that is
// apiKeyAuthorized's part.
bool localOrKeyed(const std::optional<std::string>& key, const PeerAddress& peer) {
    return isLoopback(peer) || key.has_value();
}

bool lanGateApplies(const LanState* lan, const std::optional<std::string>& key, const PeerAddress& peer) {
    return lan && lan->sharing && !key && !isLoopback(peer);
}

// An empty result means the request may go on; otherwise the value is the denial. Routes not
// marked for the network are refused whatever the model.
std::optional<std::string_view> lanShareDenial(const LanState& lan, ModelBackend& backend, std::string_view method,
                                               std::string_view path, std::string_view body,
                                               std::string_view contentType, bool fromPeer) {
    if (method == "OPTIONS") return std::nullopt;
    const Route* route = findRoute(method, path);
    bool open = route && route->lan;
    if (method == "GET") return open ? std::nullopt : std::optional(kLanHostLocal);
    if (method != "POST" || !open) return kLanHostLocal;

    std::string id = unescapeJsonSlashes(parseModelFromRequest(body, contentType).value_or(std::string_view{}));
    bool known = !id.empty() && backend.peek(id).has_value();
    // A model of another machine is not subject to this one's sharing list. A request that itself
    // came from a peer is refused, so it is not passed from machine to machine.
    if (looksRemote(id) && !known) {
        if (fromPeer) return kLanRemoteOnward;
        return std::nullopt;
    }
    std::string judged = id;
    // A missing or unknown name is judged as the default model, so a made-up name does not get
    // around a default that is not shared.
    if (id.empty() || id == "vantor" || !known) judged = backend.defaultModel().value_or(std::string{});
    if (lan.sharedAllows(judged)) return std::nullopt;
    return kLanNotShared;
}

}  // namespace http
