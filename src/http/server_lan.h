#pragma once
// The LAN state the listener creates when --lan-share or --lan-discover is
// given: the instance token, the advertised name, the shared model ids, and
// the peer table that discovery fills.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct LanPeerModel {
    std::string id;         // the model id on the peer
    std::string entryText;  // the JSON object listed for it (id rewritten to <id>@<peer>)
};

struct LanPeer {
    std::string name;
    std::vector<LanPeerModel> models;
};

struct LanState {
    std::uint16_t port = 0;
    bool discovery = false;
    bool sharing = false;
    bool shareAll = false;
    std::vector<std::string> sharedIds;
    std::string token;       // 16 lower-case hexadecimal digits
    std::string advertised;  // the cleaned advertised name

    std::mutex mutex;  // guards peers
    std::vector<LanPeer> peers;

    // Whether LAN clients may use this model.
    bool sharedAllows(std::string_view modelId) const;
};

// Parses a --lan-share value into the state's share flags and ids.
void applyLanShare(LanState& lan, std::string_view value);
// The advertised name from the configured name or the host name: ".local" removed,
// runs of other characters turned into one "-", cut at 64 bytes; "mac" when empty.
std::string cleanAdvertisedName(std::string_view raw);
// 16 lower-case hexadecimal digits of 8 random bytes.
std::string newInstanceToken();

// Removes every backslash directly followed by a slash (JSON slash escapes), for ids of at most 512 bytes.
std::string unescapeJsonSlashes(std::string_view id);
// True when the last "@" of the id is neither its first nor its last character.
bool looksRemote(std::string_view id);

}  // namespace http
