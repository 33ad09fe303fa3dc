/*
 * Decides whether DSpark statistics are kept, sorts lengths into histogram buckets and renders a
 * session's counters as one text line. The formatter only reads the struct and works out the rates
 * and the net saving from the raw sums at that moment. Nothing is printed here, as the text goes
 * to the caller's buffer.
 */
#include "keel/gpu/keel_gpu_dspark_stats.h"

#include <cstdio>
#include <string>

#include "base/switches.h"

namespace {

using u64 = std::uint64_t;
using ull = unsigned long long;

// The nonzero entries as "index:count" joined by commas, within 192 bytes,
// or "none".
std::string histogram(const u64* hist) {
    std::string text;
    for (std::uint32_t i = 0; i < KEEL_DSPARK_HIST; ++i) {
        if (hist[i] == 0) continue;
        // Room for the longest entry: a comma, two index digits, a colon and a 20-digit count make
        // 24 characters.
        char entry[48];
        std::snprintf(entry, sizeof entry, "%s%u:%llu", text.empty() ? "" : ",", i, static_cast<ull>(hist[i]));
        // An entry that does not fit ends the list, so entries are lost whole and from the high
        // end, never cut inside a number.
        if (text.size() + std::string(entry).size() > 191) break;
        text += entry;
    }
    return text.empty() ? "none" : text;
}

}  // namespace

bool keel_dspark_stats_enabled() {
    const std::optional<std::string>& v = base::switches().keel_dspark_stats;
    return v && !v->empty() && *v != "0";
}

// The clamp keeps the write inside the array, so a length of 20 lands in the last bucket together
// with 16.
void keel_dspark_stats_hist(u64* hist, u64 length) { ++hist[length < KEEL_DSPARK_HIST - 1 ? length : KEEL_DSPARK_HIST - 1]; }

bool keel_dspark_stats_format(const keel_dspark_stats* st, u64 scheduler_skips, char* text, std::size_t size) {
    if (st->cycles == 0 && st->propose == 0.0) return false;
    // A zero denominator gives 0.0 instead of NaN. With 30 tokens accepted of 40 proposed over 10
    // cycles, the rate is 75.00% and the average 3.000.
    const double rate = st->proposed != 0 ? static_cast<double>(st->accepted_draft) * 100.0 / static_cast<double>(st->proposed) : 0.0;
    const double avg = st->cycles != 0 ? static_cast<double>(st->accepted_draft) / static_cast<double>(st->cycles) : 0.0;
    // The step total already spans snapshot, verification and replay, so only the preparation is
    // added to it: 120 ms saved, 30 proposing and 70 stepping leave 20. A negative result means
    // drafting cost more than it saved.
    const double net = st->saved - (st->propose + st->spec_total);
    std::snprintf(text, size,
                  "keel: DSpark stats cycles=%llu first_tokens=%llu proposed=%llu accepted_draft=%llu accept_rate=%.2f%% avg_accept=%.3f "
                  "full=%llu partial=%llu miss_first=%llu no_draft=%llu no_room=%llu invalid=%llu scheduler_skips=%llu tail_skips=%llu "
                  "verifier_unavailable=%llu errors=%llu time_ms propose=%.3f prop_stage0=%.3f prop_setup=%.3f prop_cache=%.3f "
                  "prop_chain=%.3f prop_hidden=%.3f prop_conf0=%.3f prop_logits=%.3f prop_markov=%.3f prop_confidence=%.3f "
                  "snapshot=%.3f verify=%.3f verify_upload=%.3f verify_layer=%.3f verify_head=%.3f verify_read=%.3f "
                  "verify_fused_head=%llu replay=%.3f spec_total=%.3f target=%.3f saved=%.3f net_saved=%.3f draft_len_hist=%s "
                  "accepted_len_hist=%s\n",
                  static_cast<ull>(st->cycles), static_cast<ull>(st->first_tokens), static_cast<ull>(st->proposed),
                  static_cast<ull>(st->accepted_draft), rate, avg, static_cast<ull>(st->full), static_cast<ull>(st->partial),
                  static_cast<ull>(st->miss_first), static_cast<ull>(st->no_draft), static_cast<ull>(st->no_room),
                  static_cast<ull>(st->invalid), static_cast<ull>(scheduler_skips), static_cast<ull>(st->tail_skips),
                  static_cast<ull>(st->verifier_unavailable), static_cast<ull>(st->errors), st->propose, st->prop_stage0, st->prop_setup,
                  st->prop_cache, st->prop_chain, st->prop_hidden, st->prop_conf0, st->prop_logits, st->prop_markov, st->prop_confidence,
                  st->snapshot, st->verify, st->verify_upload, st->verify_layer, st->verify_head, st->verify_read,
                  static_cast<ull>(st->verify_fused_head), st->replay, st->spec_total, st->target, st->saved, net,
                  histogram(st->draft_len_hist).c_str(), histogram(st->accepted_len_hist).c_str());
    return true;
}
