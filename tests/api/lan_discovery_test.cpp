// LAN discovery end to end: two servers in a network namespace of their own,
// with a D-Bus and an avahi daemon started there, find each other over DNS-SD
// and a chat for "<id>@<peer>" is proxied from one to the other. The only
// multicast interface of the namespace is a veth pair with a private
// address, so mDNS never leaves the machine.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "chat_test_support.h"
#include "clients_support.h"
#include "fixtures/child_process.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_for.h"
#include "http/lan.h"

using nlohmann::json;

namespace lan_discovery_test {

constexpr const char* kAvahiConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lanv0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

http::LanTimings quickTimings() {
    http::LanTimings t;
    t.tickMs = 300;
    t.sweepMs = 150;
    t.dnsWaitMs = 200;
    t.connectMs = 500;
    t.readMs = 1'000;
    t.proxyWaitMs = 3'000;
    t.proxyRetryMs = 50;
    return t;
}

// This test process moves into a new network and mount namespace, brings up
// a veth pair at 10.77.0.1 and runs dbus-daemon and avahi-daemon there, each
// with a private /run folder of its own.
class DnssdNamespace : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    std::vector<pid_t> daemons;
    std::string skipReason;

    void SetUp() override {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            skipReason = std::string("cannot create a network namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipReason = std::string("cannot make mounts private: ") + std::strerror(errno);
            return;
        }
        for (const char* run : {"/run/dbus", "/run/avahi-daemon"}) {
            std::filesystem::create_directories(run);
            if (::mount("tmpfs", run, "tmpfs", 0, nullptr) != 0) {
                skipReason = std::string("cannot mount a private ") + run;
                return;
            }
        }
        if (!(sh("ip link set lo up") && sh("ip link add lanv0 type veth peer name lanv1") &&
              sh("ip addr add 10.77.0.1/24 dev lanv0") && sh("ip link set lanv0 multicast on up") &&
              sh("ip link set lanv1 up") && sh("ip route add 224.0.0.0/4 dev lanv0"))) {
            skipReason = "cannot create a veth pair in the namespace (iproute2)";
            return;
        }
        for (const char* program : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"})
            if (!std::filesystem::exists(program)) {
                skipReason = std::string(program) + " is not installed: run scripts/setup.sh";
                return;
            }
        std::ofstream(dir / "avahi.conf") << kAvahiConfig;
        const std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        daemons.push_back(fixtures::startProcess("/usr/bin/dbus-daemon", {"--system", "--nofork", "--nopidfile"}, env,
                                                 dir / "dbus.out", dir / "dbus.err"));
        if (!fixtures::waitFor([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, std::chrono::seconds(3))) {
            skipReason = "dbus-daemon did not start";
            return;
        }
        daemons.push_back(fixtures::startProcess(
            "/usr/sbin/avahi-daemon",
            {"--no-chroot", "--no-drop-root", "--no-rlimits", "-f", (dir / "avahi.conf").string()}, env,
            dir / "avahi.out", dir / "avahi.err"));
        if (!fixtures::waitFor([] { return std::filesystem::exists("/run/avahi-daemon/socket"); }, std::chrono::seconds(5)))
            skipReason = "avahi-daemon did not start";
    }

    void TearDown() override {
        for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
    }
};

// The answer an mDNS responder on the namespace's link gives to a TXT query
// for the service (unicast response asked for), as raw packet bytes.
std::string mdnsTxtAnswer(const std::string& serviceName) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr local{};
    ::inet_pton(AF_INET, "10.77.0.1", &local);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr = local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    std::string query("\0\0\0\0\0\x01\0\0\0\0\0\0", 12);
    for (const std::string& label : {serviceName, std::string("_vantor"), std::string("_tcp"), std::string("local")}) {
        query += static_cast<char>(label.size());
        query += label;
    }
    query += std::string("\0\0\x10\x80\x01", 5);  // end of name, type TXT, class IN with the unicast bit
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> listedIds(std::uint16_t port) {
    std::vector<std::string> ids;
    auto r = httptest::call(port, "GET", "/v1/models");
    auto doc = json::parse(r.body, nullptr, false);
    if (doc.is_discarded()) return ids;
    for (const auto& m : doc["data"]) ids.push_back(m["id"]);
    return ids;
}

bool lists(std::uint16_t port, const std::string& id) {
    auto ids = listedIds(port);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(DnssdNamespace, PeersShareModelsAndChatsAreProxied) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    fixtures::OutputCapture log(2);

    apitest::Script script;
    script.vocab = {{1, "Hel"}, {2, "lo"}, {3, " from studio"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3)};
    http::LanState* lanA = nullptr;
    std::string tokenA;
    // A shares and also browses, so it hears its own advertisement.
    auto a = std::make_unique<apitest::ChatServer>(script, 5'000, [&](http::ServeConfig& cfg) {
        cfg.host = "0.0.0.0";
        cfg.lanShare = "all";
        cfg.lanName = "studio";
        cfg.lanDiscover = true;
        cfg.lanTimings = quickTimings();
        cfg.onLanState = [&](http::LanState& lan) {
            lanA = &lan;
            tokenA = lan.token;
        };
    });
    httptest::FakeBackend backendB;
    backendB.entries["local"] = httptest::readyChatModel("local");
    backendB.defaultName = "local";
    http::ServeConfig cfgB;
    cfgB.backend = &backendB;
    cfgB.host = "0.0.0.0";
    cfgB.lanDiscover = true;
    cfgB.lanTimings = quickTimings();
    httptest::TestServer b(cfgB);
    ASSERT_NE(a->port(), 0);
    ASSERT_NE(b.port(), 0);

    ASSERT_TRUE(fixtures::waitFor([&] { return lists(b.port(), "tiny@studio"); }, std::chrono::seconds(10)))
        << "B lists: " << json(listedIds(b.port())).dump();
    auto listed = json::parse(httptest::call(b.port(), "GET", "/v1/models").body)["data"];
    EXPECT_EQ(listed.back()["lan_peer"], "studio");
    EXPECT_EQ(listed.back()["object"], "model");

    // The TXT data is exactly "v=1" then "t=<token>": 23 bytes of record data.
    EXPECT_NE(mdnsTxtAnswer("studio").find(std::string("\0\x17\x03v=1\x12t=", 9) + tokenA), std::string::npos);

    // A took its own advertisement for itself: no peer, no borrowed model.
    {
        std::lock_guard lock(lanA->mutex);
        EXPECT_TRUE(lanA->peers.empty());
    }
    for (const auto& id : listedIds(a->port())) EXPECT_EQ(id.find('@'), std::string::npos) << id;

    // A streamed chat for the borrowed id reaches the client whole, from A.
    if (clientstest::clientsInstalled()) {
        json requests = json::array({{{"call", "stream"},
                                      {"body", {{"model", "tiny@studio"},
                                                {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}}});
        auto run = clientstest::runClient("openai_chat.mjs",
                                          {"http://127.0.0.1:" + std::to_string(b.port()) + "/v1", requests.dump()});
        ASSERT_TRUE(run.ok()) << run.err << run.out;
        std::string content;
        for (const auto& chunk : run.json[0]["chunks"])
            if (!chunk["choices"].empty()) content += chunk["choices"][0]["delta"].value("content", "");
        EXPECT_EQ(content, "Hello from studio");
        EXPECT_EQ(run.json[0]["chunks"][0]["model"], "tiny");
    }

    // Once A is gone its models leave B's list (three failed attempts).
    const std::uint16_t portA = a->port();
    a.reset();
    EXPECT_TRUE(fixtures::waitFor([&] { return !lists(b.port(), "tiny@studio"); }, std::chrono::seconds(5)));

    b.stop();
    const std::string text = log.finish();
    EXPECT_NE(text.find("[lan] sharing all models as \"studio\" (_vantor._tcp port " + std::to_string(portA) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[lan] discovering peers (_vantor._tcp)"), std::string::npos) << text;
    EXPECT_NE(text.find("[lan] peer \"studio\" at 10.77.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" shares 1 models"), std::string::npos) << text;
    // The proxied chat above runs only where the npm clients are installed.
    if (clientstest::clientsInstalled()) {
        EXPECT_NE(text.find("[lan] proxy POST /v1/chat/completions -> \"studio\" @ 10.77.0.1:"), std::string::npos) << text;
    }
}

}  // namespace lan_discovery_test
