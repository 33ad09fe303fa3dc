#include "platform/interruption.h"

#include <atomic>
#include <csignal>

namespace interruption {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_signal{0};
struct sigaction g_former[std::size(kSignals)];
bool g_taken[std::size(kSignals)] = {};

void onSignal(int signal) {
    int none = 0;
    if (g_signal.compare_exchange_strong(none, signal)) return;
    // Asked twice: stop now.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

Scope::Scope() {
    g_signal = 0;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], nullptr, &g_former[i]);
        g_taken[i] = g_former[i].sa_handler != SIG_IGN;
        if (g_taken[i]) ::sigaction(kSignals[i], &action, nullptr);
    }
}

Scope::~Scope() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (g_taken[i]) ::sigaction(kSignals[i], &g_former[i], nullptr);
    }
    if (const int signal = g_signal.exchange(0); signal != 0) std::raise(signal);
}

bool requested() { return g_signal.load() != 0; }

}  // namespace interruption
