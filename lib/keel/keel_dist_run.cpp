/*
 * Runs a token span or a whole prompt through the coordinator's own layers and then through the
 * workers of a route, ending in logits. A sync picks the tokens still missing and sends them as
 * sequential spans or as a pipelined prefill; a decode step sends one token. In the pipelined path
 * the calling thread evaluates local layers while an encoder, a wire and a reader thread work on
 * neighbouring chunks, tied together by counters under two locks. Rolling prefix hashes let each
 * result be checked against the tokens it should cover. When a step fails, the transcript is
 * replayed once from position 0, over a new route or the same one depending on the return code.
 */
#include "keel/keel_dist_run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/switches.h"
#include "keel/keel_tp.h"

namespace {

// Spans must stay strictly below this many floats. At 4 bytes each that keeps the byte count under
// 2^32, which is what lets prefill_slot::hidden_bytes be a 32-bit field.
constexpr std::uint64_t kMaxChunkFloats = 1ull << 30;
constexpr char kProgressLabel[] = "prefill_chunk";

// Views the token array in place without copying, so the pointer holds only while the items stay
// allocated and unmoved.
const std::uint32_t* ids_of(const keel_tokens* tokens) { return reinterpret_cast<const std::uint32_t*>(tokens->items); }

// The progress callback gets 32-bit signed counts, so larger values stick at 2147483647 instead of
// turning negative.
std::int32_t capped(std::uint64_t value) { return static_cast<std::int32_t>(std::min<std::uint64_t>(value, 2147483647)); }

// Progress is optional: without a session or a callback this does nothing. The prefill paths call
// it on the thread that asked for the prefill, not on a helper thread.
void report(const keel_dist_session* c, keel_session* session, std::uint64_t done, std::uint64_t total) {
    if (session != nullptr && c->slice.progress != nullptr)
        c->slice.progress(session, kProgressLabel, capped(done), capped(total));
}

// A whole base-10 number in 1..4294967295.
bool parse_count(const std::string& text, std::uint32_t* value) {
    if (text.empty()) return false;
    // strtoull reports overflow through errno alone and leaves it untouched on success, so a stale
    // value from an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // The minus test is needed because strtoull accepts a sign and wraps the value:
    // "-18446744073709551615" would otherwise come back as 1. Zero is refused too, so callers can
    // keep 0 to mean "not set". *value is written only on success.
    if (*end != '\0' || errno != 0 || text[0] == '-' || parsed < 1 || parsed > 0xFFFFFFFFull) return false;
    *value = static_cast<std::uint32_t>(parsed);
    return true;
}

// Upper bounds handed to the receive call before a result is allocated: one for the payload, one
// for telemetry that grows with the number of hops.
dist_result_limits limits_for(const keel_dist_session* c, const dist_route_plan* plan, std::uint32_t n_tokens) {
    // The reply may be one row of vocabulary floats or one hidden row per token, so the larger of
    // the two is allowed. With a vocabulary of 1000 and 2 tokens of 4096 floats, that is max(4000,
    // 32768) = 32768 bytes.
    const std::uint64_t hidden = std::uint64_t{n_tokens} * keel_engine_hidden_f32_values() * 4;
    return {std::max<std::uint64_t>(std::uint64_t{c->vocab} * 4, hidden),
            std::uint64_t{DIST_TELEMETRY_HOP_BYTES} * plan->entry_count};
}

// True if the last hop can finish the computation: it has the output head itself, or it stops at
// the model's final layer and the coordinator has a head to apply to the returned rows. The plan
// must have at least one entry, since the last one is read without a check.
bool route_ends_in_output(const keel_dist_session* c, const dist_route_plan* plan) {
    const dist_route_entry& last = plan->entries[plan->entry_count - 1];
    return last.output_head != 0 || (last.layer_last + 1 == c->layer_count && c->has_output_head);
}

// The coordinator's k-th span rows, at least `floats` long; they only grow.
float* span_rows(keel_dist_session* c, std::uint32_t k, std::uint64_t floats) {
    // Growing the outer vector moves the inner ones but not their heap buffers, so pointers
    // already handed out for other values of k stay valid. The pipelined prefill depends on this
    // when it collects one pointer per slot.
    if (c->span_rows.size() <= k) c->span_rows.resize(k + 1);
    std::vector<float>& rows = c->span_rows[k];
    // A larger request for the same k may reallocate, which ends any pointer returned earlier for
    // that k. No thread may still be using those rows at that point.
    if (rows.size() < floats) rows.resize(floats);
    return rows.data();
}

// Turns a final result into logits: copied, or through the output head.
int finish_result(keel_dist_session* c, keel_session* session, std::uint32_t kind, const void* payload,
                  std::uint32_t bytes, std::uint32_t rows, float* logits, const char* missing, char* error,
                  std::size_t error_size) {
    const std::uint64_t hidden_bytes = std::uint64_t{rows} * keel_engine_hidden_f32_values() * 4;
    // Both kinds are matched on exact size as well as on kind, so a short or oversized payload
    // falls through to the caller's message instead of being copied. The payload stays owned by
    // the caller.
    if (kind == DIST_RESULT_LOGITS && bytes == std::uint64_t{c->vocab} * 4) {
        std::memcpy(logits, payload, bytes);
        return 0;
    }
    // Hidden rows come back when the route ended without an output head; the local head then turns
    // them into logits. Its return value is folded to 0 or 1 so that it can't be mistaken for code
    // 2, which recover treats differently.
    if (kind == DIST_RESULT_HIDDEN && bytes == hidden_bytes)
        return c->slice.output_head(session, static_cast<const float*>(payload), rows, logits, error, error_size) != 0
                   ? 1
                   : 0;
    tp_set_err(error, error_size, "%s", missing);
    return 1;
}

// A chunk's rows as the local layers left them, with what its work record says.
struct prefill_slot {
    std::uint32_t pos;
    std::uint32_t n_tokens;
    // Fits 32 bits because the prefill refuses chunks of kMaxChunkFloats floats or more.
    std::uint32_t hidden_bytes;
    std::uint64_t request_id;
    // Prefix hashes of the prompt up to the chunk's first token and past its last one. One chunk's
    // hash_after is the next one's hash_before.
    std::uint64_t hash_before;
    std::uint64_t hash_after;
    std::uint8_t reset;
    // Set on chunks before the last, unless a switch turns it off: the reply then need only
    // confirm the hash, without rows or logits.
    std::uint8_t ack_only;
    float* hidden;  // the coordinator's span rows
};

// The shared state of a pipelined prefill's sender: chunk j goes from slot
// j % depth (filled by the prefill loop) through frame j % DIST_PREFILL_FRAMES
// (built by the encoder thread) onto the wire (the wire thread), so the rows
// of one chunk are encoded while the one before is sent. The encoder
// publishes a frame once its head is built and then its activations piece by
// piece; the wire sends each piece as it comes, while it is still in the
// cache. A slot is
// free again once its frame no longer reads its floats: when built, or at
// 32 bits (sent in place) when sent. The counts only grow.
//
// Encoded activations go by reference (dist_send_by_reference): the socket
// holds their pages, not a copy, until the bytes have left for good, so a
// frame is built again only once the result of the chunk it last carried
// is back. That is enough: no hop can answer a chunk before the first hop
// has read the whole of its frame (the route payload, last in the frame,
// goes on with the rows), and the result comes on the same connection, its
// segments acknowledging every byte of the frame; on loopback the receiver
// copied the bytes out of the pages when it read them, and over a network
// the acknowledgement, taken in before the result's bytes are handed to the
// reader, drops the pages from the retransmission queue, so nothing reads
// them again. (After a failure the connection is shut down and bytes of an
// abandoned chunk may still be in flight; nobody trusts that connection.)
constexpr std::uint64_t kEncodePiece = 262144;  // activations

// Fields down to by_reference are set before the threads start and are then left alone, apart from
// the contents of the slots and frames. The counters, ready, the two flags and error change under
// lock, and changed is signalled after each such change.
struct prefill_sender {
    const keel_dist_session* coordinator = nullptr;
    const dist_route_plan* plan = nullptr;
    const keel_tokens* prompt = nullptr;
    std::uint64_t nonce = 0;
    int fd = -1;
    std::uint32_t chunks = 0;
    std::vector<prefill_slot> slots;
    dist_work_frame* frames = nullptr;  // DIST_PREFILL_FRAMES of the coordinator's
    bool in_place = false;  // frames send the slots' floats themselves
    dist_splice_pipe pipe;  // closed: every part goes by plain send
    bool by_reference = false;  // encoded activations go through the pipe
    // Chunks the prefill loop has handed over. While nothing has stopped, begun and built follow
    // behind this count, and sent follows built.
    std::uint32_t filled = 0;
    std::uint32_t begun = 0;  // frames whose head is built
    std::uint32_t built = 0;
    std::uint32_t sent = 0;
    std::uint32_t answered = 0;  // chunks whose result is back
    // Indexed by frame, not by chunk, so an entry is reset when its frame is taken for a new
    // chunk.
    std::uint64_t ready[DIST_PREFILL_FRAMES] = {};  // activation bytes encoded in each begun frame
    // Stopped tells the threads to leave; failed says the sender itself went wrong and error has
    // the text. A cancel sets stopped alone, so the prefill can tell the two apart.
    bool stopped = false;
    bool failed = false;
    double send_seconds = 0;
    std::uint64_t bytes_sent = 0;
    std::string error;
    std::mutex lock;
    std::condition_variable changed;
};

// How many chunks no longer need their slot's floats. Encoded frames have their own copy once
// built; in-place frames point at the slot until the bytes are sent.
std::uint32_t slots_released(const prefill_sender* s) { return s->in_place ? s->sent : s->built; }

// Frames the encoder may build again: those sent, or by reference those answered.
std::uint32_t frames_released(const prefill_sender* s) { return s->by_reference ? s->answered : s->sent; }

// Ends the sender with `text` (under its lock).
void sender_fail(prefill_sender* s, const char* text) {
    // The caller must hold the lock. The socket is not touched here, so the calling thread shuts
    // it down afterwards to wake whoever is blocked in a read or write.
    s->failed = true;
    s->error = text;
    s->stopped = true;
    s->changed.notify_all();
}

// Builds frames in chunk order. The lock is dropped around the building and encoding, so the other
// threads can move on, and is held whenever a counter is read or written.
void encoder_main(prefill_sender* s) {
    std::unique_lock<std::mutex> hold(s->lock);
    for (std::uint32_t j = 0; j < s->chunks; ++j) {
        // Chunk j needs its slot filled and its frame free. That frame last carried chunk j -
        // DIST_PREFILL_FRAMES, so at least j - DIST_PREFILL_FRAMES + 1 frames must have been
        // released.
        s->changed.wait(hold, [&] {
            return s->stopped || (j < s->filled && j < frames_released(s) + DIST_PREFILL_FRAMES);
        });
        if (s->stopped) return;
        // Slot and frame can be used without the lock: the loop won't refill the slot until it is
        // released, and the wire leaves the frame alone until begun covers chunk j.
        prefill_slot& slot = s->slots[j % s->slots.size()];
        dist_work_frame& frame = s->frames[j % DIST_PREFILL_FRAMES];
        hold.unlock();
        char error[256] = {};
        const int rc = dist_coordinator_begin_remote_work(
            s->coordinator, s->plan, ids_of(s->prompt) + slot.pos, slot.n_tokens, slot.pos, s->nonce,
            slot.request_id, slot.hash_before, slot.hash_after, slot.reset, slot.ack_only, slot.hidden,
            slot.hidden_bytes, &frame, error, sizeof error);
        hold.lock();
        if (rc != 0) {
            sender_fail(s, error);
            hold.unlock();
            // Wakes the wire thread and the reader if they are blocked on the socket. Setting
            // stopped reaches only threads that wait on the condition variable.
            shutdown(s->fd, SHUT_RDWR);
            return;
        }
        const std::uint64_t values = frame.activation_bytes / frame.value_bytes;
        // Must be set before begun goes up, under the same lock. The entry still has the byte
        // count of the frame's previous chunk, and the wire would take those bytes as ready.
        // In-place frames need no encoding, so their activations are ready at once.
        s->ready[j % DIST_PREFILL_FRAMES] = s->in_place ? frame.activation_bytes : 0;
        s->begun = j + 1;
        s->changed.notify_all();
        // Encodes piece by piece so the wire can send the start of a frame while the rest is still
        // being encoded. 600000 values go as 262144, 262144 and 75712; with 2-byte values, ready
        // climbs through 524288 and 1048576 to 1200000.
        for (std::uint64_t first = 0; !s->in_place && first < values && !s->stopped; first += kEncodePiece) {
            const std::uint64_t n = std::min(kEncodePiece, values - first);
            hold.unlock();
            dist_encode_frame_rows(&frame, first, n);
            hold.lock();
            s->ready[j % DIST_PREFILL_FRAMES] = (first + n) * frame.value_bytes;
            s->changed.notify_all();
        }
        // From here the slot's floats are free again for an encoded frame. The lock has been held
        // since the last piece was published, so the wire can't count the frame as sent before it
        // counts as built.
        s->built = j + 1;
        s->changed.notify_all();
    }
}

// Sends frame j's head, its activations as the encoder readies them, then its route.
int send_streamed(prefill_sender* s, std::uint32_t j, std::unique_lock<std::mutex>& hold) {
    const dist_work_frame& frame = s->frames[j % DIST_PREFILL_FRAMES];
    // A reference, not a copy: the wait below has to see the value grow as the encoder publishes
    // more. It is read only with the lock held.
    const std::uint64_t& ready = s->ready[j % DIST_PREFILL_FRAMES];
    // The function is entered with the lock held and returns with it held on each path; it lets go
    // just around the socket calls, which may block for long.
    hold.unlock();
    const int head = dist_write_full(s->fd, frame.head.data(), frame.head.size());
    hold.lock();
    if (head != 0) return -1;
    const auto* activations = static_cast<const std::uint8_t*>(frame.activations);
    for (std::uint64_t done = 0; done < frame.activation_bytes;) {
        // Sleeps until there are bytes beyond those already sent. A stop has to end the wait as
        // well, since an encoder that has quit will never raise ready again.
        s->changed.wait(hold, [&] { return s->stopped || ready > done; });
        if (s->stopped) return -1;
        // Fixed while the lock is held, because ready may grow during the send. Whatever is added
        // meanwhile goes out in the next round.
        const std::uint64_t until = ready;
        hold.unlock();
        const int rc = s->by_reference ? dist_send_by_reference(s->fd, &s->pipe, activations + done, until - done)
                                       : dist_write_full(s->fd, activations + done, until - done);
        hold.lock();
        if (rc != 0) return -1;
        done = until;
    }
    hold.unlock();
    // The route goes last, which the by-reference scheme relies on: a hop can't pass the chunk on
    // before it has read the activations ahead of it.
    const int route = dist_write_full(s->fd, frame.route, frame.route_bytes);
    hold.lock();
    return route;
}

void wire_main(prefill_sender* s) {
    // A closed peer fails a splice with EPIPE; the signal it raises stays
    // pending on this thread and ends with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::unique_lock<std::mutex> hold(s->lock);
    for (std::uint32_t j = 0; j < s->chunks; ++j) {
        // Waits for begun rather than built, so that sending a chunk overlaps with encoding it.
        s->changed.wait(hold, [&] { return s->stopped || j < s->begun; });
        if (s->stopped) return;
        // The measured time covers the whole of send_streamed, so waiting for the encoder's next
        // piece counts towards send_seconds and lowers the reported rate.
        const double started = dist_now_sec();
        const int rc = send_streamed(s, j, hold);
        const double took = dist_now_sec() - started;
        if (rc != 0) {
            // Stopped already (a cancel or the encoder's failure): nothing of its own to report.
            if (!s->stopped) sender_fail(s, "failed to send distributed work");
            hold.unlock();
            shutdown(s->fd, SHUT_RDWR);
            return;
        }
        const dist_work_frame& frame = s->frames[j % DIST_PREFILL_FRAMES];
        s->send_seconds += took;
        s->bytes_sent += frame.head.size() + frame.activation_bytes + frame.route_bytes;
        s->sent = j + 1;
        s->changed.notify_all();
    }
}

// Ends the sender from outside without marking it failed. The flag wakes threads waiting on the
// condition, the shutdown those blocked on the socket; both are needed. Calling it again does no
// harm.
void sender_cancel(prefill_sender* s) {
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stopped = true;
        s->changed.notify_all();
    }
    shutdown(s->fd, SHUT_RDWR);
}

// State shared between the prefill loop and the thread that collects results. It has a lock of its
// own, and no thread holds it together with the sender's lock, so there is no locking order to
// keep.
struct prefill_reader {
    const keel_dist_session* coordinator = nullptr;
    prefill_sender* sender = nullptr;  // told of each result and of the end
    const dist_route_plan* plan = nullptr;
    int fd = -1;
    std::uint64_t first_request = 0;
    // Filled before the threads start and only read afterwards, so both the reader and the prefill
    // loop use it without the lock. Its size is also the number of results to expect.
    std::vector<std::uint64_t> hashes;  // the expected prefix hash after each chunk
    std::uint32_t chunk = 0;
    std::uint32_t span_tokens = 0;
    // True if the last hop has no output head, in which case hidden rows are a valid answer.
    bool final_hidden = false;
    std::uint32_t completed = 0;
    // Set when the last result is in, or on the first failure. While the prefill loop still has
    // chunks to hand over, it can only mean a failure.
    bool done = false;
    std::uint32_t final_kind = 0;
    // The last chunk's payload, allocated by the receive call and freed by the prefill after the
    // reader is joined. It stays null when the reader fails.
    void* final_payload = nullptr;
    std::uint32_t final_bytes = 0;
    int rc = 0;
    char error[256] = {};
    std::mutex lock;
    std::condition_variable changed;
};

bool acceptable(const prefill_reader* r, std::uint32_t i, std::uint32_t kind, std::uint32_t bytes) {
    const bool last = i + 1 == r->hashes.size();
    // A bare acknowledgement is fine for a chunk in the middle but not for the last one, whose
    // payload must yield the logits.
    if (kind == DIST_RESULT_ACK && bytes == 0 && !last) return true;
    if (kind == DIST_RESULT_LOGITS && bytes == std::uint64_t{r->coordinator->vocab} * 4) return true;
    // The last chunk may be shorter: with 10 tokens in chunks of 4, chunk 2 has min(10 - 8, 4) = 2
    // rows, and hidden rows for it must have exactly that size.
    const std::uint64_t rows = std::min<std::uint64_t>(r->span_tokens - std::uint64_t{r->chunk} * i, r->chunk);
    return r->final_hidden && kind == DIST_RESULT_HIDDEN && bytes == rows * keel_engine_hidden_f32_values() * 4;
}

// Takes one result per chunk in request order, checks it, and reports it twice: to the sender,
// which may then reuse frames, and to the prefill loop, which may then start more chunks.
void reader_main(prefill_reader* r) {
    const auto count = static_cast<std::uint32_t>(r->hashes.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t kind = 0;
        std::uint64_t hash = 0;
        void* payload = nullptr;
        std::uint32_t bytes = 0;
        const std::uint32_t rows = std::min(r->chunk, r->span_tokens - r->chunk * i);
        int rc = dist_recv_result_alloc(r->fd, r->coordinator, r->first_request + i,
                                        limits_for(r->coordinator, r->plan, rows), &kind, &hash, &payload, &bytes,
                                        r->error, sizeof r->error);
        // The route must have reached the same token prefix as the coordinator. The hash is
        // checked before kind and size, so a result for other tokens is refused whatever its
        // shape.
        if (rc == 0 && hash != r->hashes[i]) {
            tp_set_err(r->error, sizeof r->error, "distributed pipelined prefill prefix hash mismatch");
            rc = 1;
        } else if (rc == 0 && !acceptable(r, i, kind, bytes)) {
            tp_set_err(r->error, sizeof r->error, "distributed pipelined prefill returned invalid result");
            rc = 1;
        }
        if (rc != 0) {
            std::free(payload);
            // Stops the sender before done is announced, so that the prefill loop and both sender
            // threads come to an end too. The receive call's own code is kept in rc, since recover
            // decides by it whether to keep the route.
            sender_cancel(r->sender);
            std::lock_guard<std::mutex> hold(r->lock);
            r->rc = rc;
            r->completed = std::max(r->completed, i);
            r->done = true;
            r->changed.notify_all();
            return;
        }
        if (i + 1 == count) {
            r->final_kind = kind;
            r->final_payload = payload;
            r->final_bytes = bytes;
        } else {
            std::free(payload);
        }
        {
            // Scoped so the sender's lock is released before the reader's is taken. By-reference
            // frames are held back by this count, so skipping the update would stall the encoder.
            std::lock_guard<std::mutex> hold(r->sender->lock);
            r->sender->answered = i + 1;
            r->sender->changed.notify_all();
        }
        std::lock_guard<std::mutex> hold(r->lock);
        r->completed = i + 1;
        r->done = i + 1 == count;
        r->changed.notify_all();
    }
    // Also marks the end for an empty hash list, where the loop body never runs.
    std::lock_guard<std::mutex> hold(r->lock);
    r->done = true;
    r->changed.notify_all();
}

// Reports the chunks completed since *reported (under the reader's lock).
void emit_progress(const keel_dist_session* c, keel_session* session, const prefill_reader* r, std::uint32_t start,
                   std::uint32_t prompt_length, std::uint32_t* reported) {
    // Runs inside wait predicates, so each wake-up catches up on the chunks finished since the
    // last one, and no chunk is reported twice.
    for (; *reported < r->completed; ++*reported) {
        // The end of the chunk, cut at the span. With start 100, chunk 512 and 1200 tokens, the
        // reports are 612, 1124 and then 100 + 1200 = 1300.
        const std::uint64_t done = std::min<std::uint64_t>(std::uint64_t{*reported + 1} * r->chunk, r->span_tokens);
        report(c, session, std::min<std::uint64_t>(start + done, prompt_length), prompt_length);
    }
}

// Sequential spans of at most `chunk` tokens of the prompt from `from`.
int prefill_sequential(keel_dist_session* c, keel_session* session, dist_route_plan* plan, const keel_tokens* prompt,
                       std::uint32_t from, bool reset, std::uint32_t chunk, std::uint64_t nonce,
                       std::uint64_t* request_counter, float* logits, char* error, std::size_t error_size) {
    const auto length = static_cast<std::uint32_t>(prompt->length);
    for (std::uint32_t pos = from; pos < length; pos += chunk) {
        const std::uint32_t n = std::min(chunk, length - pos);
        // A request id is used up even if the span fails, so it isn't issued again. Only the first
        // span may carry the reset, as it would discard the spans before it. Logits are rewritten
        // by each span, which leaves those of the last one for the caller.
        const int rc = dist_coordinator_eval_span(c, session, plan, ids_of(prompt) + pos, n, pos, nonce,
                                                  (*request_counter)++, reset && pos == from, logits, error,
                                                  error_size);
        // Passed on unchanged, because recover tells code 2 from the others.
        if (rc != 0) return rc;
        report(c, session, pos + n, length);
    }
    return 0;
}

// Drops the registered workers that match the plan's entries, so that the next plan isn't built
// from the same ones. At most one worker is removed for each entry.
void forget_route_workers(keel_dist_session* c, const dist_route_plan* plan) {
    bool forgot = false;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        for (std::uint32_t i = 0; i < plan->entry_count; ++i) {
            const dist_route_entry& e = plan->entries[i];
            // Walks the links rather than the nodes, so that the head of the list and a later node
            // are unlinked by the same assignment.
            for (dist_worker** at = &c->workers; *at != nullptr; at = &(*at)->next) {
                dist_worker* w = *at;
                const dist_hello& h = w->hello;
                // A worker counts as the route's if host, port, layer range and output head agree.
                // The heads are compared as yes or no, since any nonzero value means one is
                // present.
                if (h.data_port != e.data_port || std::strcmp(w->host, e.host) != 0 || h.layer_first != e.layer_first ||
                    h.layer_last != e.layer_last || (h.output_head != 0) != (e.output_head != 0))
                    continue;
                // Its connection thread sees the shutdown, closes the socket and finds nothing to remove.
                shutdown(w->control, SHUT_RDWR);
                if (c->verbose)
                    std::fprintf(stderr, "keel: distributed coordinator: forgot failed route worker %s:%u layers=%u:%u%s\n",
                                 e.host, e.data_port, h.layer_first, h.layer_last, h.output_head ? "+output" : "");
                *at = w->next;
                delete w;
                forgot = true;
                break;
            }
        }
        // Raised once however many workers went, and under the same lock as the removal, so the
        // list and its generation change together.
        if (forgot) ++c->generation;
    }
    // Called after the lock is released, and only if something was removed.
    if (forgot) dist_coordinator_report_plan(c);
}

// Equal length plus a shared prefix means the two token lists are identical.
bool holds_exactly(const keel_dist_session* c, const keel_session* session, const keel_tokens* tokens) {
    const keel_tokens* held = c->slice.held_tokens(session);
    return held->length == tokens->length && keel_tokens_starts_with(held, tokens);
}

// Replays the whole transcript once and records whether the route came out usable. There is no
// second attempt: if the replay fails too, the route is marked invalid and the error goes to the
// caller.
int recover(keel_dist_session* c, keel_session* session, const keel_tokens* transcript, int code, float* logits,
            char* error, std::size_t error_size) {
    std::uint64_t generation = 0;
    // Code 2 keeps the workers and replays over the present route; any other code forgets them and
    // plans anew.
    if (dist_coordinator_rebuild_from_transcript(c, session, &c->route, transcript, c->nonce, &c->next_request_id,
                                                 logits, &generation, code != 2, error, error_size) == 0) {
        c->route_valid = 1;
        c->route_generation = generation;
        return 0;
    }
    c->route_valid = 0;
    c->route_generation = 0;
    return 1;
}

}  // namespace

// Seconds on a steady clock, which clock adjustments don't move. The starting point is arbitrary,
// so only differences between two calls mean anything.
double dist_now_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Evaluates one span from start to finish: local layers, then one work frame to the first hop and
// a blocking wait for its result. It uses the session's span_rows and span_frames, the same
// buffers as the pipelined prefill, so the two must not run at once on one coordinator. The
// receive call's code is returned as it is, for recover to act on.
int dist_coordinator_eval_span(keel_dist_session* c, keel_session* session, dist_route_plan* plan,
                               const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                               std::uint64_t nonce, std::uint64_t request_id, std::uint8_t reset, float* logits,
                               char* error, std::size_t error_size) {
    // Timing lines are meant for decode steps, so spans of more than one token stay silent.
    const bool profile = n_tokens == 1 && base::switches().keel_dist_decode_profile;
    const double began = dist_now_sec();
    const std::uint64_t floats = keel_engine_hidden_f32_values() * n_tokens;
    if (floats >= kMaxChunkFloats) {
        tp_set_err(error, error_size, "distributed coordinator hidden-state chunk is too large");
        return 1;
    }
    // A reset span has no tokens before it, so its hash chain begins at the start constant.
    std::uint64_t hash_before = DIST_HASH_START;
    if (reset) {
        if (pos != 0) {
            tp_set_err(error, error_size, "distributed reset span must start at position 0");
            return 1;
        }
    } else {
        const keel_tokens* held = c->slice.held_tokens(session);
        // The session may hold more than pos tokens, but not fewer: the span has to continue a
        // prefix that is really there. With 5 tokens held, pos 3 is accepted and pos 6 refused.
        if (held->length < 0 || static_cast<std::uint32_t>(held->length) < pos) {
            tp_set_err(error, error_size, "distributed session has no %u-token prefix", pos);
            return 1;
        }
        // Only the first pos tokens count, even if more are held. It is taken before the local
        // evaluation, which works on that same session.
        hash_before = dist_token_hash_prefix(ids_of(held), pos);
    }
    const std::uint64_t hash_after = dist_token_hash_extend(hash_before, tokens, n_tokens);
    const bool remote = plan->entry_count > 0;
    float* hidden = remote ? span_rows(c, 0, floats) : nullptr;
    if (reset && c->slice.reset(session, error, error_size) != 0) return 1;
    if (remote && plan->entries[0].connection < 0) {
        tp_set_err(error, error_size, "distributed route has no live first-hop connection");
        return 1;
    }
    const double local_began = dist_now_sec();
    // With workers behind it, the local part gives hidden rows and no logits. Without them it must
    // finish the job itself, so it gets the logits buffer and no hidden one.
    if (c->slice.eval_span(session, tokens, n_tokens, pos, c->local_first, c->local_last, nullptr,
                           hidden, remote ? 0 : 1, remote ? nullptr : logits, error,
                           error_size) != 0)
        return 1;
    if (!remote) return 0;
    const double sent_at = dist_now_sec();
    const int fd = plan->entries[0].connection;
    dist_work_frame& frame = c->span_frames[0];
    if (dist_coordinator_begin_remote_work(c, plan, tokens, n_tokens, pos, nonce, request_id, hash_before, hash_after,
                                           reset, 0, hidden, floats * 4, &frame, error, error_size) != 0)
        return 1;
    // Encodes the whole span in one go. Nothing is sent in parallel here, so cutting it into
    // pieces would gain nothing.
    dist_encode_frame_rows(&frame, 0, floats);
    if (dist_send_built_frame(fd, frame) != 0) {
        tp_set_err(error, error_size, "failed to send distributed work");
        return 1;
    }
    const double waited_from = dist_now_sec();
    std::uint32_t kind = 0;
    std::uint64_t hash = 0;
    void* payload = nullptr;
    std::uint32_t bytes = 0;
    int rc = dist_recv_result_alloc(fd, c, request_id, limits_for(c, plan, n_tokens), &kind, &hash, &payload, &bytes,
                                    error, error_size);
    if (profile)
        std::fprintf(stderr,
                     "keel: dist decode profile: remote request=%llu pos=%u send=%.3fms wait_result=%.3fms kind=%u "
                     "payload=%.2fMiB\n",
                     static_cast<unsigned long long>(request_id), pos, (waited_from - sent_at) * 1e3,
                     (dist_now_sec() - waited_from) * 1e3, kind, bytes / 1048576.0);
    // The route answered for another token prefix than the one evaluated here. This gives code 1,
    // so recovery drops the route's workers rather than replaying over them.
    if (rc == 0 && hash != hash_after) {
        tp_set_err(error, error_size, "distributed result prefix hash mismatch");
        rc = 1;
    }
    if (rc == 0) {
        // Chosen up front for the failure case. If the kind is hidden rows, the message can only
        // be needed because their size was wrong.
        const char* missing = kind == DIST_RESULT_HIDDEN ? "distributed route returned invalid hidden-state size"
                                                         : "distributed route did not return logits or hidden-state";
        const double finish_began = dist_now_sec();
        rc = finish_result(c, session, kind, payload, bytes, n_tokens, logits, missing, error, error_size);
        const double finish_ms = (dist_now_sec() - finish_began) * 1e3;
        const double total_ms = (dist_now_sec() - sent_at) * 1e3;
        if (profile && kind == DIST_RESULT_LOGITS && rc == 0)
            std::fprintf(stderr, "keel: dist decode profile: remote request=%llu copy_logits=%.3fms total=%.3fms\n",
                         static_cast<unsigned long long>(request_id), finish_ms, total_ms);
        if (profile && kind == DIST_RESULT_HIDDEN)
            std::fprintf(stderr,
                         "keel: dist decode profile: remote request=%llu output_head=%.3fms total=%.3fms rc=%d\n",
                         static_cast<unsigned long long>(request_id), finish_ms, total_ms, rc);
    }
    // Reached on success and on failure alike once the receive has been tried; the payload is
    // still null if nothing was allocated.
    std::free(payload);
    if (profile)
        std::fprintf(stderr,
                     "keel: dist decode profile: span request=%llu pos=%u layers=%u:%u local=%.3fms remote=%.3fms "
                     "total=%.3fms hidden=%.2fMiB rc=%d\n",
                     static_cast<unsigned long long>(request_id), pos, c->local_first, c->local_last,
                     (sent_at - local_began) * 1e3, (dist_now_sec() - sent_at) * 1e3, (dist_now_sec() - began) * 1e3,
                     floats * 4 / 1048576.0, rc);
    return rc;
}

// Picks the chunk size: the coordinator's own setting first, then the switch, then the session's
// cap. A size above the cap is an error, not trimmed: with a cap of 2048, "4096" fails and an
// unset switch gives 2048.
int dist_coordinator_prefill_chunk_cap(const keel_dist_session* c, const keel_session* session, std::uint32_t* chunk,
                                       char* error, std::size_t error_size) {
    const std::uint32_t cap = c->slice.prefill_cap(session);
    if (cap == 0) {
        tp_set_err(error, error_size, "distributed coordinator has no prefill capacity");
        return 1;
    }
    std::uint32_t candidate = cap;
    const auto& text = base::switches().keel_dist_prefill_chunk;
    // A setting on the coordinator wins outright; the switch's text isn't even parsed then.
    if (c->prefill_chunk != 0) {
        candidate = c->prefill_chunk;
    } else if (text && !text->empty() && !parse_count(*text, &candidate)) {
        tp_set_err(error, error_size, "invalid value for %s: %s", "KEEL_DIST_PREFILL_CHUNK", text->c_str());
        return 1;
    }
    if (candidate > cap) {
        tp_set_err(error, error_size, "distributed prefill chunk %u exceeds session prefill cap %u", candidate, cap);
        return 1;
    }
    *chunk = candidate;
    return 0;
}

bool dist_coordinator_can_pipeline_prefill(const keel_dist_session* c, const dist_route_plan* plan,
                                           std::uint32_t span_tokens, std::uint32_t chunk) {
    // A span that fits in one chunk has nothing to overlap, so it goes the sequential way.
    if (base::switches().keel_dist_disable_prefill_pipeline || chunk == 0 || span_tokens <= chunk) return false;
    // The empty plan is ruled out first, because both the connection test and route_ends_in_output
    // read entries.
    if (plan->entry_count == 0 || plan->entries[0].connection < 0) return false;
    return route_ends_in_output(c, plan);
}

// Chooses how many chunks may be started without their result being back. An explicit "0" in the
// switch is refused by parse_count, so 0 can only mean that nothing was set.
int dist_prefill_flow_window(const keel_dist_session* c, std::uint32_t entries, std::uint32_t chunks,
                             std::uint32_t* window, char* error, std::size_t error_size) {
    std::uint32_t w = c->prefill_window;
    const auto& text = base::switches().keel_dist_prefill_window;
    if (w == 0 && text && !text->empty() && !parse_count(*text, &w)) {
        tp_set_err(error, error_size, "invalid value for %s: %s", "KEEL_DIST_PREFILL_WINDOW", text->c_str());
        return 1;
    }
    if (w > 64) {
        tp_set_err(error, error_size, "distributed prefill window %u exceeds limit 64", w);
        return 1;
    }
    // The default grows with the route, so that each hop can be busy: 1 worker gives 3, 7 workers
    // give 9, cut to 8. It is then limited to the number of chunks there are.
    if (w == 0) w = std::clamp<std::uint32_t>(entries + 2, 2, 8);
    *window = std::min(w, chunks);
    return 0;
}

std::uint32_t dist_prefill_send_depth(std::uint32_t chunks) {
    std::uint32_t depth = 2;
    const auto& text = base::switches().keel_dist_prefill_send_depth;
    std::uint32_t parsed = 0;
    // Unlike the window, a malformed or too large value is ignored here and the depth stays 2. A
    // parsed value is at least 1, so with at least one chunk the depth never becomes 0, which
    // matters because it is used as a divisor.
    if (text && parse_count(*text, &parsed) && parsed <= 8) depth = parsed;
    return std::min(depth, chunks);
}

int dist_coordinator_prefill_prompt(keel_dist_session* c, keel_session* session, dist_route_plan* plan,
                                    const keel_tokens* prompt, std::uint64_t nonce, std::uint64_t* request_counter,
                                    float* logits, char* error, std::size_t error_size) {
    std::uint32_t chunk = 0;
    if (dist_coordinator_prefill_chunk_cap(c, session, &chunk, error, error_size) != 0) return 1;
    const auto length = static_cast<std::uint32_t>(prompt->length);
    // Both ways start at position 0 with a reset and give the same kind of result; they differ in
    // whether chunks overlap.
    if (dist_coordinator_can_pipeline_prefill(c, plan, length, chunk))
        return dist_coordinator_prefill_prompt_pipelined(c, session, plan, prompt, 0, length, true, chunk, nonce,
                                                         request_counter, logits, error, error_size);
    return prefill_sequential(c, session, plan, prompt, 0, true, chunk, nonce, request_counter, logits, error,
                              error_size);
}

// Runs the calling thread as the producer of local rows, with three helper threads behind it. The
// plan must have an entry with a live connection, which dist_coordinator_can_pipeline_prefill
// establishes. Sender and reader live on this stack frame, so every path after the threads start
// has to reach the joins.
int dist_coordinator_prefill_prompt_pipelined(keel_dist_session* c, keel_session* session, dist_route_plan* plan,
                                              const keel_tokens* prompt, std::uint32_t start,
                                              std::uint32_t span_tokens, bool reset, std::uint32_t chunk,
                                              std::uint64_t nonce, std::uint64_t* request_counter, float* logits,
                                              char* error, std::size_t error_size) {
    const std::uint64_t per_token = keel_engine_hidden_f32_values();
    if (span_tokens == 0 || chunk == 0 || static_cast<std::uint64_t>(prompt->length) < std::uint64_t{start} + span_tokens) {
        tp_set_err(error, error_size, "invalid distributed pipelined prefill span");
        return 1;
    }
    if (std::uint64_t{chunk} * per_token >= kMaxChunkFloats) {
        tp_set_err(error, error_size, "distributed coordinator hidden-state chunk is too large");
        return 1;
    }
    // Rounds up: 1200 tokens in chunks of 512 give (1200 + 511) / 512 = 3 chunks, the last with
    // 176 tokens.
    const std::uint32_t chunks = (span_tokens + chunk - 1) / chunk;
    std::uint32_t window = 0;
    if (dist_prefill_flow_window(c, plan->entry_count, chunks, &window, error, error_size) != 0) return 1;
    const std::uint32_t depth = dist_prefill_send_depth(chunks);
    const int fd = plan->entries[0].connection;
    const auto length = static_cast<std::uint32_t>(prompt->length);

    prefill_sender sender;
    sender.coordinator = c;
    sender.plan = plan;
    sender.prompt = prompt;
    sender.nonce = nonce;
    sender.fd = fd;
    sender.chunks = chunks;
    sender.in_place = c->activation_bits == 0 || c->activation_bits == 32;
    // If the pipe can't be opened, by_reference stays false and encoded frames go by plain writes,
    // which also lets frames be reused as soon as they are sent.
    sender.by_reference = !sender.in_place && dist_splice_open(&sender.pipe);
    sender.slots.resize(depth);
    // All slots get room for a full chunk before any thread starts, so no buffer moves while it is
    // in use.
    for (std::uint32_t k = 0; k < depth; ++k) sender.slots[k].hidden = span_rows(c, k, std::uint64_t{chunk} * per_token);
    sender.frames = c->span_frames;
    prefill_reader reader;
    reader.coordinator = c;
    reader.sender = &sender;
    reader.plan = plan;
    reader.fd = fd;
    reader.first_request = *request_counter;
    reader.chunk = chunk;
    reader.span_tokens = span_tokens;
    reader.final_hidden = plan->entries[plan->entry_count - 1].output_head == 0;
    // Hashes are worked out from the prompt ahead of time, so the reader can check results without
    // looking at the session, which the prefill loop is changing meanwhile.
    std::uint64_t hash = dist_token_hash_prefix(ids_of(prompt), start);
    const std::uint64_t start_hash = hash;
    for (std::uint32_t j = 0; j < chunks; ++j) {
        const std::uint32_t p = start + j * chunk;
        hash = dist_token_hash_extend(hash, ids_of(prompt) + p, std::min(chunk, start + span_tokens - p));
        reader.hashes.push_back(hash);
    }
    std::thread reader_thread(reader_main, &reader);
    std::thread encoder_thread(encoder_main, &sender);
    std::thread wire_thread(wire_main, &sender);
    if (c->verbose)
        std::fprintf(stderr,
                     "keel: distributed coordinator: pipelined prefill %u chunks of up to %u tokens through %u "
                     "worker%s, first hop %s:%u, send depth %u, flow window %u\n",
                     chunks, chunk, plan->entry_count, plan->entry_count == 1 ? "" : "s", plan->entries[0].host,
                     plan->entries[0].data_port, depth, window);

    const double began = dist_now_sec();
    double local_seconds = 0;
    std::uint32_t reported = 0;
    std::string loop_error;
    for (std::uint32_t j = 0; j < chunks && loop_error.empty(); ++j) {
        const std::uint32_t p = start + j * chunk;
        const std::uint32_t m = std::min(chunk, start + span_tokens - p);
        {
            // Flow control: chunk j may start while fewer than `window` chunks before it are
            // unanswered. With a window of 3 and 2 completed, chunks up to index 4 may start.
            // Progress is reported from the predicate, hence on this thread.
            std::unique_lock<std::mutex> hold(reader.lock);
            reader.changed.wait(hold, [&] {
                emit_progress(c, session, &reader, start, length, &reported);
                return reader.done || j < reader.completed + window;
            });
            if (reader.done || j >= reader.completed + window) {
                loop_error = "distributed prefill result reader stopped";
                break;
            }
        }
        prefill_slot* slot = nullptr;
        {
            // Slot j % depth last held chunk j - depth and must be released first. With depth 2,
            // chunk 4 takes slot 0 from chunk 2 and waits until 3 slots are released.
            std::unique_lock<std::mutex> hold(sender.lock);
            sender.changed.wait(hold, [&] { return sender.stopped || j < slots_released(&sender) + depth; });
            if (sender.stopped || sender.failed) {
                loop_error = sender.error.empty() ? "distributed prefill sender stopped" : sender.error;
                break;
            }
            // The pointer is used after the lock is dropped. That works because the encoder
            // doesn't look at the slot until filled covers chunk j.
            slot = &sender.slots[j % depth];
        }
        const bool first_reset = reset && j == 0;
        char text[256] = {};
        if (first_reset && c->slice.reset(session, text, sizeof text) != 0) {
            loop_error = text;
            break;
        }
        const double local_began = dist_now_sec();
        if (c->slice.eval_span(session, ids_of(prompt) + p, m, p, c->local_first, c->local_last, nullptr,
                               slot->hidden, 0, nullptr, text, sizeof text) != 0) {
            loop_error = text;
            break;
        }
        local_seconds += dist_now_sec() - local_began;
        slot->pos = p;
        slot->n_tokens = m;
        slot->hidden_bytes = static_cast<std::uint32_t>(std::uint64_t{m} * per_token * 4);
        slot->request_id = *request_counter;
        slot->hash_before = j == 0 ? start_hash : reader.hashes[j - 1];
        slot->hash_after = reader.hashes[j];
        slot->reset = first_reset ? 1 : 0;
        // The last chunk must bring back a payload for the logits. With the switch set, earlier
        // chunks ask for one too, and the reader frees it after the check.
        slot->ack_only = j + 1 < chunks && !base::switches().keel_dist_disable_prefill_ack_only ? 1 : 0;
        {
            // Raising filled under the lock is what hands the slot over: the fields written above
            // are visible to the encoder from then on, and this thread must not touch them until
            // the slot is released.
            std::lock_guard<std::mutex> hold(sender.lock);
            if (sender.stopped || sender.failed) {
                loop_error = sender.error.empty() ? "distributed prefill sender stopped" : sender.error;
                break;
            }
            sender.filled = j + 1;
            sender.changed.notify_all();
        }
        // Advances once per chunk handed over, in step with the reader, which expects
        // first_request + i for chunk i.
        ++*request_counter;
    }
    // Without an error the encoder and the wire end after the last chunk.
    if (!loop_error.empty()) sender_cancel(&sender);
    // After both joins, failed, error and the send totals are final and can be read without the
    // lock. The reader may still be running, but it changes only stopped and answered.
    encoder_thread.join();
    wire_thread.join();
    const bool send_failed = sender.failed;
    if (send_failed || !loop_error.empty()) {
        // The reader may be blocked waiting for results that won't come. Without the shutdown, the
        // join below could hang.
        shutdown(fd, SHUT_RDWR);
    } else {
        // Waits here rather than going straight to the join, so that progress keeps being reported
        // while the last results arrive.
        std::unique_lock<std::mutex> hold(reader.lock);
        reader.changed.wait(hold, [&] {
            emit_progress(c, session, &reader, start, length, &reported);
            return reader.done;
        });
    }
    reader_thread.join();
    dist_splice_close(&sender.pipe);
    int rc = 0;
    // The reader's code goes first, since it may be the one that tells recover to keep the route.
    // A reader failure also stops the sender and the loop, so their messages may be mere
    // consequences of it.
    if (reader.rc != 0) {
        rc = reader.rc;
        tp_set_err(error, error_size, "%s", reader.error[0] != '\0' ? reader.error : "distributed pipelined prefill failed");
    } else if (send_failed) {
        rc = 1;
        tp_set_err(error, error_size, "%s", sender.error.empty() ? "distributed prefill sender failed" : sender.error.c_str());
    } else if (!loop_error.empty()) {
        rc = 1;
        tp_set_err(error, error_size, "%s", loop_error.c_str());
    } else {
        if (c->verbose) {
            const double elapsed = dist_now_sec() - began;
            std::fprintf(stderr,
                         "keel: distributed coordinator: pipelined prefill done tokens=%u chunks=%u total=%.3fs "
                         "%.2f t/s local=%.3fs send=%.3fs %.2f MiB/s\n",
                         span_tokens, chunks, elapsed, elapsed > 0 ? span_tokens / elapsed : 0.0, local_seconds,
                         sender.send_seconds,
                         sender.send_seconds > 0 ? sender.bytes_sent / 1048576.0 / sender.send_seconds : 0.0);
        }
        // The rows of the last chunk alone: 1200 - 512 * 2 = 176 in the example above.
        rc = finish_result(c, session, reader.final_kind, reader.final_payload, reader.final_bytes,
                           span_tokens - chunk * (chunks - 1), logits,
                           "distributed pipelined prefill did not return a final result", error, error_size);
    }
    std::free(reader.final_payload);
    return rc;
}

// Replays the transcript from position 0 with a reset. With forget set, the route's workers are
// dropped and a new plan is made; otherwise the present plan is kept unless it has no entries.
int dist_coordinator_rebuild_from_transcript(keel_dist_session* c, keel_session* session, dist_route_plan* plan,
                                             const keel_tokens* transcript, std::uint64_t nonce,
                                             std::uint64_t* request_counter, float* logits,
                                             std::uint64_t* out_generation, std::uint8_t forget, char* error,
                                             std::size_t error_size) {
    if (c->verbose)
        std::fprintf(stderr, "keel: distributed coordinator: replaying %d tokens after distributed %s\n",
                     transcript->length, forget ? "route failure" : "KV mismatch");
    if (forget) {
        forget_route_workers(c, plan);
        // This call signals failure with 0, the reverse of most functions here, so the test must
        // not be turned round to match them.
        if (dist_coordinator_build_route_plan(c, plan, out_generation, error, error_size) == 0) return 1;
    } else if (plan->entry_count == 0) {
        if (dist_coordinator_build_route_plan(c, plan, out_generation, error, error_size) == 0) return 1;
    } else if (out_generation != nullptr) {
        *out_generation = c->route_generation;
    }
    return dist_coordinator_prefill_prompt(c, session, plan, transcript, nonce, request_counter, logits, error,
                                           error_size) != 0
               ? 1
               : 0;
}

// Brings the session to the prompt. If the checkpoint is a prefix of it, just the remaining tokens
// are evaluated; otherwise the whole prompt is, after a reset. A failure of either goes to recover
// with the full prompt.
int keel_dist_session_sync(keel_dist_session* c, keel_session* session, const keel_tokens* checkpoint,
                           const keel_tokens* prompt, float* logits, char* error, std::size_t error_size) {
    if (c == nullptr || session == nullptr || prompt == nullptr || logits == nullptr || prompt->length <= 0) {
        tp_set_err(error, error_size, "invalid distributed sync request");
        return 1;
    }
    if (dist_session_ensure_route(c, error, error_size) != 0) return 1;
    int rc = 0;
    if (checkpoint != nullptr && checkpoint->length <= prompt->length && keel_tokens_starts_with(prompt, checkpoint)) {
        // Nothing left to evaluate, so logits keep whatever the caller had in them.
        if (checkpoint->length == prompt->length) return 0;
        std::uint32_t chunk = 0;
        rc = dist_coordinator_prefill_chunk_cap(c, session, &chunk, error, error_size);
        const auto from = static_cast<std::uint32_t>(checkpoint->length);
        const std::uint32_t suffix = static_cast<std::uint32_t>(prompt->length) - from;
        // The same choice as for a whole prompt, but made on the suffix: 3000 tokens with 2900
        // already held and a chunk of 512 leave 100, which go sequentially.
        if (rc == 0 && dist_coordinator_can_pipeline_prefill(c, &c->route, suffix, chunk))
            rc = dist_coordinator_prefill_prompt_pipelined(c, session, &c->route, prompt, from, suffix, false, chunk,
                                                           c->nonce, &c->next_request_id, logits, error, error_size);
        else if (rc == 0)
            rc = prefill_sequential(c, session, &c->route, prompt, from, false, chunk, c->nonce, &c->next_request_id,
                                    logits, error, error_size);
    } else {
        rc = dist_coordinator_prefill_prompt(c, session, &c->route, prompt, c->nonce, &c->next_request_id, logits,
                                             error, error_size);
    }
    return rc == 0 ? 0 : recover(c, session, prompt, rc, logits, error, error_size);
}

int keel_dist_session_eval(keel_dist_session* c, keel_session* session, const keel_tokens* checkpoint,
                           std::int32_t token, float* logits, char* error, std::size_t error_size) {
    if (c == nullptr || session == nullptr || checkpoint == nullptr || logits == nullptr || checkpoint->length < 0) {
        tp_set_err(error, error_size, "invalid distributed decode request");
        return 1;
    }
    if (dist_session_ensure_route(c, error, error_size) != 0) return 1;
    keel_tokens transcript{};
    // The checkpoint plus the new token is what recovery would have to replay, so it is put
    // together before the step is tried. The returns above come before this copy and have nothing
    // to free.
    keel_tokens_copy(&transcript, checkpoint);
    keel_tokens_push(&transcript, token);
    // A session that holds other tokens than the checkpoint (a replay cut
    // short) replays the conversation over the route as it is.
    int rc = 2;
    // If the contents differ, the step is skipped and rc stays 2, which makes recover replay over
    // the present workers instead of forgetting them.
    if (holds_exactly(c, session, checkpoint)) {
        const auto id = static_cast<std::uint32_t>(token);
        rc = dist_coordinator_eval_span(c, session, &c->route, &id, 1, static_cast<std::uint32_t>(checkpoint->length),
                                        c->nonce, c->next_request_id++, 0, logits, error, error_size);
    }
    if (rc != 0) rc = recover(c, session, &transcript, rc, logits, error, error_size);
    // A failed step leaves the session no further than the checkpoint.
    const keel_tokens* held = c->slice.held_tokens(session);
    // Truncates only if the session really extends the checkpoint. If it holds fewer tokens or
    // different ones, it is left as it is, and the next step's comparison leads to a replay.
    if (rc != 0 && held->length > checkpoint->length && keel_tokens_starts_with(held, checkpoint))
        c->slice.truncate(session, static_cast<std::uint32_t>(checkpoint->length));
    keel_tokens_free(&transcript);
    return rc;
}
