/*
 * Advertises this server over DNS-SD, finds other servers of the same service type and keeps their
 * model lists in a shared LanState. threadBody drives the work: browse replies queue names in
 * `pending`, these move into `known`, and attemptKnown resolves a name, looks up its IPv4
 * addresses, fetches the model list over HTTP and installs the peer. `peers` is changed under the
 * mutex, whereas `pending`, `known` and the registration are used without it and so belong to the
 * thread running threadBody. Tokens in the TXT record and the response head let a server recognise
 * itself.
 */
#include "http/lan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/text.h"
#include "http/server_conn.h"

namespace http::lan {

namespace {

// The compatibility library prints a notice on its first use unless told not to.
void quietCompatLibrary() { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); }

// Written by onResolve; the other fields mean something only once `done` is set, which is the flag
// pumpUntil watches.
struct ResolveOut {
    std::string host;
    std::string token;
    std::uint16_t port = 0;  // host order
    bool done = false;
};

void DNSSD_API onRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*,
                          void*) {}

// Only queues the name, because the lookups that follow block; threadBody makes them after the
// reply is processed. The flags are logged but not consulted, so an event for a vanished service
// is queued too and the resolve attempt decides what becomes of it.
void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error,
                        const char* serviceName, const char*, const char* replyDomain, void* context) {
    if (error != kDNSServiceErr_NoError || !serviceName || !context) return;
    auto& lan = *static_cast<LanState*>(context);
    base::logging::debug("[lan] browse event: \"{}\" (flags 0x{:x})", base::logging::escaped(serviceName), flags);
    lan.pending.emplace_back(serviceName, replyDomain && *replyDomain ? replyDomain : "local.");
}

void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, std::uint32_t, DNSServiceErrorType error, const char*,
                         const char* hostTarget, std::uint16_t port, std::uint16_t txtLen, const unsigned char* txt,
                         void* context) {
    // An unusable reply leaves `done` unset, so resolve() keeps waiting for a better one until its
    // time is up.
    if (error != kDNSServiceErr_NoError || !hostTarget || std::strlen(hostTarget) >= 256) return;
    auto& out = *static_cast<ResolveOut*>(context);
    out.host = hostTarget;
    out.port = ntohs(port);
    out.token = tokenOfTxt(std::string_view(reinterpret_cast<const char*>(txt), txt ? txtLen : 0));
    out.done = true;
}

// Collects A records, one per call. The four bytes are copied with memcpy since rdata need not be
// aligned, and they stay in network order throughout. `done` waits until no further reply is
// queued, so that a host with several addresses is gathered as a whole.
void DNSSD_API onAddr(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error, const char*,
                      std::uint16_t rrtype, std::uint16_t, std::uint16_t rdlen, const void* rdata, std::uint32_t,
                      void* context) {
    if (error != kDNSServiceErr_NoError || rrtype != kDNSServiceType_A || rdlen != 4 || !rdata) return;
    auto& out = *static_cast<AddrOut*>(context);
    std::uint32_t address;
    std::memcpy(&address, rdata, 4);
    out.add(address);
    if (!(flags & kDNSServiceFlagsMoreComing) && !out.addresses.empty()) out.done = true;
}

// Processes the reference's replies until `done` is set or the wait is over.
bool pumpUntil(DNSServiceRef ref, const bool& done, int waitMs) {
    // The deadline is fixed once, so replies that do not set `done` cannot prolong the wait.
    const std::int64_t deadline = monotonicMs() + waitMs;
    const int fd = DNSServiceRefSockFD(ref);
    while (!done) {
        std::int64_t remaining = deadline - monotonicMs();
        if (remaining <= 0 || fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(remaining, 1000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) return false;
    }
    return true;
}

std::optional<ResolveOut> resolve(const std::string& serviceName, const std::string& domain, int waitMs) {
    ResolveOut out;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, 0, serviceName.c_str(), kServiceType, domain.c_str(), onResolve, &out) !=
        kDNSServiceErr_NoError)
        return std::nullopt;
    bool ok = pumpUntil(ref, out.done, waitMs);
    // Releasing the reference ends its callbacks, which hold a pointer to the local `out`; this
    // has to happen before the function returns.
    DNSServiceRefDeallocate(ref);
    if (!ok) return std::nullopt;
    return out;
}

// Returns whatever was gathered, even when the wait runs out; an empty list stands for failure.
AddrOut queryAddresses(const std::string& host, int waitMs) {
    AddrOut out;
    DNSServiceRef ref = nullptr;
    if (DNSServiceQueryRecord(&ref, 0, 0, host.c_str(), kDNSServiceType_A, kDNSServiceClass_IN, onAddr, &out) !=
        kDNSServiceErr_NoError)
        return out;
    pumpUntil(ref, out.done, waitMs);
    DNSServiceRefDeallocate(ref);
    return out;
}

// Tolerates short outages in two stages. The first two failures in a row change nothing visible,
// the third takes the peer off the list while its name stays known and is still tried by sweeps,
// and the 24th drops the name as well. A success in between starts the count again through
// resetFailures.
void countFailure(LanState& lan, const std::string& serviceName, std::string_view peerName) {
    auto it = lan.known.find(serviceName);
    if (it == lan.known.end()) return;
    if (it->second.failures < 255) ++it->second.failures;
    if (it->second.failures >= 3) removePeer(lan, peerName);
    if (it->second.failures >= 24) forgetKnown(lan, serviceName);
}

void resetFailures(LanState& lan, const std::string& serviceName) {
    if (auto it = lan.known.find(serviceName); it != lan.known.end()) it->second.failures = 0;
}

// True when a header line of the head carries this process's token.
bool carriesOwnToken(std::string_view head, std::string_view ownToken) {
    constexpr std::string_view kName = "x-vantor-lan-token:";
    while (!head.empty()) {
        // The last line may lack a newline; `eol` is then npos, substr takes the rest, and the
        // loop ends after checking it.
        auto eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        if (base::startsWithIgnoringCase(line, kName)) {
            // Spaces and tabs before the value; after it a CR as well, left by the line's CRLF.
            std::string_view value = base::trimRight(base::trimLeft(line.substr(kName.size()), base::kSpaceTab), " \t\r");
            if (value == ownToken) return true;
        }
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 1);
    }
    return false;
}

// Sends the request and reads until the peer closes, a receive fails or times out, or kMaxPeerList
// bytes have arrived. Only a failed send is an error here; a cut-off answer is returned as it is
// and left to fetchPeerModels to judge. The descriptor stays the caller's.
base::Result<std::string> readPeerAnswer(int fd) {
    constexpr std::string_view kRequest =
        "GET /v1/models HTTP/1.1\r\nHost: vantor\r\nConnection: close\r\nX-VANTOR-LAN: 1\r\n\r\n";
    std::string_view rest = kRequest;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE, which would by default end the process.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::fail(base::errors::kPeerUnreachable);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    char buffer[16 * 1024];
    while (answer.size() < kMaxPeerList) {
        std::size_t want = std::min(sizeof buffer, kMaxPeerList - answer.size());
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

}  // namespace

// A TXT record is a run of strings, each preceded by one length byte. Token "abcd" gives 3, "v=1",
// 6, "t=abcd", eleven bytes in all.
std::string txtRecord(std::string_view token) {
    std::string txt;
    txt += '\x03';
    txt += "v=1";
    std::string t = "t=" + std::string(token);
    txt += static_cast<char>(t.size());
    txt += t;
    return txt;
}

// Steps from length byte to length byte. For 3, "v=1", 6, "t=abcd" it skips four bytes, then
// returns "abcd"; a value is cut after 17 characters. A length that runs past the end stops the
// search, and the result is empty when no token is found.
std::string tokenOfTxt(std::string_view txt) {
    while (!txt.empty()) {
        std::size_t len = static_cast<unsigned char>(txt[0]);
        if (1 + len > txt.size()) break;
        std::string_view item = txt.substr(1, len);
        if (item.size() > 1 && item.starts_with("t=")) return std::string(item.substr(2, 17));
        txt.remove_prefix(1 + len);
    }
    return {};
}

// Keeps the first four distinct addresses, which bounds how many connections attemptKnown tries
// per peer.
void AddrOut::add(std::uint32_t address) {
    if (addresses.size() >= 4) return;
    for (auto a : addresses)
        if (a == address) return;
    addresses.push_back(address);
}

// Puts loopback addresses first and otherwise keeps the order of arrival: [A, loopback, B] becomes
// [loopback, A, B]. The first byte in memory is the leading octet on any host, because the value
// is in network order.
std::vector<std::uint32_t> AddrOut::ordered() const {
    std::vector<std::uint32_t> out;
    auto loopback = [](std::uint32_t a) { return (reinterpret_cast<const std::uint8_t*>(&a))[0] == 127; };
    for (auto a : addresses)
        if (loopback(a)) out.push_back(a);
    for (auto a : addresses)
        if (!loopback(a)) out.push_back(a);
    return out;
}

std::string dottedQuad(std::uint32_t address) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

void startAdvertise(LanState& lan) {
    quietCompatLibrary();
    const std::string txt = txtRecord(lan.token);
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType rc = DNSServiceRegister(&ref, 0, 0, lan.advertised.c_str(), kServiceType, nullptr, nullptr,
                                                htons(lan.port), static_cast<std::uint16_t>(txt.size()), txt.data(),
                                                onRegister, nullptr);
    if (rc != kDNSServiceErr_NoError) {
        base::logging::warn("[lan] Bonjour registration failed ({}); sharing not advertised", rc);
        return;
    }
    // Set only on success; while it is null and sharing is on, threadBody tries again at its next
    // tick.
    lan.registration = ref;
    base::logging::info("[lan] sharing {} as \"{}\" ({} port {})", lan.shareAll ? "all models" : "selected models",
                        lan.advertised, kServiceType, lan.port);
}

// Clearing the pointer makes a second call harmless. threadBody does not withdraw the registration
// when it ends, so that is left to this call.
void withdrawAdvertise(LanState& lan) {
    if (lan.registration) DNSServiceRefDeallocate(lan.registration);
    lan.registration = nullptr;
}

void threadBody(LanState& lan) {
    quietCompatLibrary();
    const LanTimings& t = lan.timings;
    DNSServiceRef browse = nullptr;
    std::int64_t nextTick = 0;
    // The first tick is due at once, whereas the first timed sweep comes a full sweepMs later;
    // names found by browsing are tried without waiting for it.
    std::int64_t lastSweep = monotonicMs();
    while (!lan.stop.load(std::memory_order_acquire)) {
        if (monotonicMs() >= nextTick) {
            if (lan.discovery && !browse) {
                if (DNSServiceBrowse(&browse, 0, 0, kServiceType, nullptr, onBrowse, &lan) == kDNSServiceErr_NoError) {
                    base::logging::info("[lan] discovering peers ({})", kServiceType);
                } else {
                    browse = nullptr;
                    base::logging::warn("[lan] Bonjour browse failed to start; retrying in {} s", t.tickMs / 1000);
                }
            }
            if (lan.sharing && !lan.registration) startAdvertise(lan);
            nextTick = monotonicMs() + t.tickMs;
        }

        DNSServiceRef* refs[2];
        pollfd fds[2];
        int count = 0;
        // The poll set is rebuilt each round because either reference may have been started or
        // dropped since. `refs` points at the variables themselves, so a lost connection can be
        // nulled in place below.
        for (DNSServiceRef* ref : {&lan.registration, &browse}) {
            if (!*ref) continue;
            refs[count] = ref;
            fds[count++] = {DNSServiceRefSockFD(*ref), POLLIN, 0};
        }
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else {
            // The one-second limit lets an idle loop notice the stop flag, a due tick or a
            // requested rescan.
            int rc = ::poll(fds, static_cast<nfds_t>(count), 1000);
            if (rc < 0 && errno != EINTR) break;
            for (int i = 0; rc > 0 && i < count; ++i) {
                if (fds[i].revents == 0) continue;
                // Anything besides plain readability, such as a hang-up reported along with it,
                // counts as a lost connection. The reference is dropped and the next tick creates
                // a new one.
                bool ok = fds[i].revents == POLLIN && DNSServiceProcessResult(*refs[i]) == kDNSServiceErr_NoError;
                if (ok) continue;
                base::logging::warn("{}", refs[i] == &browse
                                              ? "[lan] dns_sd browse connection lost; will re-browse"
                                              : "[lan] dns_sd advertise connection lost; will re-register");
                DNSServiceRefDeallocate(*refs[i]);
                *refs[i] = nullptr;
            }
        }

        while (!lan.pending.empty()) {
            auto [name, domain] = std::move(lan.pending.back());
            lan.pending.pop_back();
            // A name already known keeps its domain and failure count, so repeated browse events
            // do not restart the count.
            lan.known.try_emplace(name, LanKnown{domain, 0});
            attemptKnown(lan, name);
        }

        // Reading and clearing in one step means a request that arrives during the sweep is kept
        // for the next round.
        bool asked = lan.rescan.exchange(false, std::memory_order_acq_rel);
        if (lan.discovery && (asked || monotonicMs() - lastSweep >= t.sweepMs)) {
            std::vector<std::string> names;
            // The names are copied first, because attemptKnown may erase entries from `known` and
            // would invalidate an iterator over it.
            for (const auto& [name, _] : lan.known) names.push_back(name);
            for (const auto& name : names) {
                if (lan.stop.load(std::memory_order_acquire)) break;
                attemptKnown(lan, name);
            }
            lastSweep = monotonicMs();
        }
    }
    if (browse) DNSServiceRefDeallocate(browse);
}

// Makes one full attempt at a known service and ends in one of three ways: the peer is installed
// and its failures are reset, a failure is counted, or the name is forgotten because it is this
// server. The raw service name is the key in `known` and what DNS-SD resolves, while the cleaned
// one is used for the peer list and the log.
void attemptKnown(LanState& lan, const std::string& serviceName) {
    auto it = lan.known.find(serviceName);
    if (it == lan.known.end()) return;
    const std::string peerName = cleanPeerName(serviceName);
    const LanTimings& t = lan.timings;

    auto resolved = resolve(serviceName, it->second.domain, t.dnsWaitMs);
    if (!resolved) {
        base::logging::debug("[lan] resolve timed out for \"{}\"", peerName);
        return countFailure(lan, serviceName, peerName);
    }
    // Browsing also reports this server's own advertisement; its token reveals that before any
    // connection is made.
    if (resolved->token == lan.token) return forgetKnown(lan, serviceName);

    AddrOut addresses = queryAddresses(resolved->host, t.dnsWaitMs);
    if (addresses.addresses.empty()) {
        base::logging::debug("[lan] no IPv4 for \"{}\" host \"{}\"", peerName, base::logging::escaped(resolved->host));
        return countFailure(lan, serviceName, peerName);
    }
    for (std::uint32_t address : addresses.ordered()) {
        const std::string where = fmt::format("{}:{}", dottedQuad(address), resolved->port);
        auto models = fetchPeerModels(address, resolved->port, peerName, lan.token, t);
        // Only an unreachable address leads on to the next one; any other outcome settles the
        // attempt.
        if (!models && models.error().name == base::errors::kPeerUnreachable) {
            base::logging::debug("[lan] \"{}\" unreachable at {}", peerName, where);
            continue;
        }
        if (!models && models.error().name == base::errors::kSelfFetch) return forgetKnown(lan, serviceName);
        if (!models) base::logging::debug("[lan] model fetch from \"{}\" failed: {}", peerName, models.error().name);
        // A peer that was reached but gave no usable list is installed with an empty one,
        // replacing its earlier models at once, and does not count as a failure.
        std::vector<LanPeerModel> list = models ? std::move(*models) : std::vector<LanPeerModel>{};
        const std::size_t count = list.size();
        bool changed = installPeer(lan, LanPeer{peerName, std::move(list), resolved->port, address});
        if (changed && count > 0)
            base::logging::info("[lan] peer \"{}\" at {} shares {} models", peerName, where, count);
        return resetFailures(lan, serviceName);
    }
    countFailure(lan, serviceName, peerName);
}

// Bounds the connect by making the socket non-blocking and polling for it. On success the caller
// owns the returned descriptor, which is back in its earlier mode so that later sends and receives
// block as usual.
base::Result<int> connectTimeout(std::uint32_t address, std::uint16_t port, int timeoutMs) {
    const std::string where = fmt::format("{}:{}", dottedQuad(address), port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::errors::kPeerUnreachable);
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            base::logging::debug("[lan] connect({}) errno={}", where, errno);
            ::close(fd);
            return base::fail(base::errors::kPeerUnreachable);
        }
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do rc = ::poll(&p, 1, timeoutMs);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            base::logging::debug("[lan] connect({}) poll timeout", where);
            ::close(fd);
            return base::fail(base::errors::kPeerUnreachable);
        }
        // Writability only says that the attempt has finished; SO_ERROR tells whether it
        // succeeded.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            base::logging::debug("[lan] connect({}) SO_ERROR={}", where, soError);
            ::close(fd);
            return base::fail(base::errors::kPeerUnreachable);
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

base::Result<std::vector<LanPeerModel>> fetchPeerModels(std::uint32_t address, std::uint16_t port,
                                                        std::string_view peerName, std::string_view ownToken,
                                                        const LanTimings& timings) {
    auto fd = connectTimeout(address, port, timings.connectMs);
    if (!fd) return std::unexpected(fd.error());
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000. The limit
    // applies to each receive, not to the answer as a whole.
    timeval tv{timings.readMs / 1000, (timings.readMs % 1000) * 1000};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto answer = readPeerAnswer(*fd);
    ::close(*fd);
    if (!answer) return std::unexpected(answer.error());

    const std::string_view text = *answer;
    const auto firstBreak = text.find('\n');
    if (text.size() < 2 || firstBreak == std::string_view::npos ||
        text.substr(0, firstBreak).find(" 200") == std::string_view::npos)
        return base::fail("BadPeerJson");
    const auto headEnd = text.find("\r\n\r\n");
    const std::string_view head = text.substr(0, headEnd);
    // Checked before the head is known to be complete, so a cut-off answer from this server is
    // still recognised as its own.
    if (carriesOwnToken(head, ownToken)) return base::fail(base::errors::kSelfFetch);
    if (headEnd == std::string_view::npos) return base::fail("BadPeerJson");

    auto doc = nlohmann::ordered_json::parse(text.substr(headEnd + 4), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("data")) return base::fail("BadPeerJson");
    std::vector<LanPeerModel> models;
    // A `data` member that is no array counts as an empty list, not as an error.
    if (!doc["data"].is_array()) return models;
    for (auto& entry : doc["data"]) {
        // Entries already marked `lan_peer`, the mark set below, are skipped, so models a peer
        // lists on behalf of another are not taken over.
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() || entry.contains("lan_peer"))
            continue;
        std::string id = entry["id"].get<std::string>();
        entry["id"] = id + "@" + std::string(peerName);
        entry["lan_peer"] = peerName;
        // Stores the plain id beside the rewritten entry: "m" from peer "p" is kept as "m", with
        // "m@p" in the JSON. The replace handler substitutes invalid UTF-8, where the default one
        // would throw.
        models.push_back({std::move(id), entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
    }
    return models;
}

// Replaces the peer of the same name or adds a new one. The result is true for a new peer or a
// different number of models; a list of equal length is still replaced but reported as unchanged,
// and attemptKnown uses this only to decide on logging.
bool installPeer(LanState& lan, LanPeer peer) {
    std::lock_guard lock(lan.mutex);
    for (auto& existing : lan.peers) {
        if (existing.name != peer.name) continue;
        bool changed = existing.models.size() != peer.models.size();
        existing = std::move(peer);
        return changed;
    }
    lan.peers.push_back(std::move(peer));
    return true;
}

void removePeer(LanState& lan, std::string_view name) {
    std::lock_guard lock(lan.mutex);
    std::erase_if(lan.peers, [&](const LanPeer& p) { return p.name == name; });
}

void forgetKnown(LanState& lan, const std::string& serviceName) { lan.known.erase(serviceName); }

}  // namespace http::lan
