#pragma once
// LAN discovery and advertising over DNS-SD: the service "_vantor._tcp" is
// registered with a TXT record carrying the instance token; the LAN thread
// browses for the same type, resolves each service it hears of, fetches the
// peer's model list over HTTP and keeps it in the peer table of LanState.
//
//   lan::startAdvertise(state);        // when sharing
//   lan::threadBody(state);            // on the LAN thread, until state.stop
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server_lan.h"

namespace http::lan {

inline constexpr const char* kServiceType = "_vantor._tcp";
// Largest model list read from a peer.
inline constexpr std::size_t kMaxPeerList = 8 * 1024 * 1024;

// The advertisement's TXT record: "v=1" and "t=<token>", length-prefixed.
std::string txtRecord(std::string_view token);
// The token of a TXT record: the value of the first string longer than one
// byte that starts with "t=", cut at 17 bytes; empty when there is none.
std::string tokenOfTxt(std::string_view txt);

// Up to four IPv4 addresses of one host (network order), loopback first.
struct AddrOut {
    std::vector<std::uint32_t> addresses;  // arrival order
    bool done = false;
    void add(std::uint32_t address);
    std::vector<std::uint32_t> ordered() const;
};

// "a.b.c.d" of an address in network order.
std::string dottedQuad(std::uint32_t address);

// Registers the service; logs the outcome.
void startAdvertise(LanState& lan);
// Releases the registration, if any.
void withdrawAdvertise(LanState& lan);
// The LAN thread: browse, attempts, sweeps, re-registration; returns when lan.stop is set.
void threadBody(LanState& lan);
// One resolve-and-fetch attempt for a known service.
void attemptKnown(LanState& lan, const std::string& serviceName);

// A connected IPv4 socket, or PeerUnreachable.
base::Result<int> connectTimeout(std::uint32_t address, std::uint16_t port, int timeoutMs);

// The models a peer shares, each with its entry rewritten for this server's
// list. Errors: PeerUnreachable, SelfFetch (the peer is this process), BadPeerJson.
base::Result<std::vector<LanPeerModel>> fetchPeerModels(std::uint32_t address, std::uint16_t port,
                                                        std::string_view peerName, std::string_view ownToken,
                                                        const LanTimings& timings);

// Replaces the peer's entry; true when it is new or its model count changed.
bool installPeer(LanState& lan, LanPeer peer);
void removePeer(LanState& lan, std::string_view name);
void forgetKnown(LanState& lan, const std::string& serviceName);

}  // namespace http::lan
