#pragma once
// The LAN state the listener creates when --lan-share or --lan-discover is
// given: the instance token, the advertised name, the shared model ids, the
// peer table that discovery fills, and what the LAN thread keeps between its
// rounds (lan.h runs it).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _DNSServiceRef_t;

namespace http {

// The waits of discovery and of the proxy, in milliseconds.
struct LanTimings {
    int tickMs = 5'000;          // browse and registration retries
    int sweepMs = 10'001;        // attempts for every known service
    int dnsWaitMs = 3'000;       // one resolve or address query
    int connectMs = 3'000;       // connecting to a peer
    int readMs = 5'000;          // receive time-out of a peer's model list
    int proxyWaitMs = 15'000;    // a proxied request waiting for its peer
    int proxyRetryMs = 250;      // between two looks at the peer table
};

struct LanPeerModel {
    std::string id;         // the model id on the peer
    std::string entryText;  // the JSON object listed for it (id rewritten to <id>@<peer>)
};

struct LanPeer {
    std::string name;
    std::vector<LanPeerModel> models;
    std::uint16_t port = 0;
    std::uint32_t address = 0;  // IPv4, network order
};

// A browsed service kept for resolve attempts.
struct LanKnown {
    std::string domain;          // "local." when the browse reply gave none
    std::uint8_t failures = 0;   // saturates at 255
};

struct LanState {
    std::uint16_t port = 0;
    bool discovery = false;
    bool sharing = false;
    bool shareAll = false;
    std::vector<std::string> sharedIds;
    std::string token;       // 16 lower-case hexadecimal digits
    std::string advertised;  // the cleaned advertised name

    LanTimings timings;

    std::mutex mutex;  // guards peers
    std::vector<LanPeer> peers;

    // The LAN thread's own: the advertisement, browse replies not yet handled
    // (service name, domain), and the services it attempts.
    _DNSServiceRef_t* registration = nullptr;
    std::vector<std::pair<std::string, std::string>> pending;
    std::map<std::string, LanKnown> known;

    std::atomic<bool> stop{false};
    std::atomic<bool> rescan{false};  // set by the proxy: sweep the known services now

    // Whether LAN clients may use this model.
    bool sharedAllows(std::string_view modelId) const;
};

// Parses a --lan-share value into the state's share flags and ids.
void applyLanShare(LanState& lan, std::string_view value);
// The advertised name from the configured name or the host name: ".local" removed,
// runs of other characters turned into one "-", cut at 64 bytes; "mac" when empty.
std::string cleanAdvertisedName(std::string_view raw);
// A browsed service name as a peer name: letters, digits, "-", "." and "_"
// kept, runs of other characters between kept ones turned into one "-", cut at
// 64 bytes; "mac" when empty.
std::string cleanPeerName(std::string_view raw);
// 16 lower-case hexadecimal digits of 8 random bytes.
std::string newInstanceToken();

// Removes every backslash directly followed by a slash (JSON slash escapes), for ids of at most 512 bytes.
std::string unescapeJsonSlashes(std::string_view id);
// True when the last "@" of the id is neither its first nor its last character.
bool looksRemote(std::string_view id);

}  // namespace http
