#include "keel/keel_dist_coordinator.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include <x86intrin.h>

#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_tp.h"

namespace {

const keel_tokens* session_tokens(const keel_session* session) { return &session->tokens; }

const char* role_name(std::uint32_t role) {
    return role == 1 ? "coordinator" : role == 2 ? "worker" : "unknown";
}

const char* engine_name() {
    const char* name = keel_engine_model_name();
    return name != nullptr ? name : "unknown";
}

void release(keel_dist_session* c) {
    if (c->holders.fetch_sub(1) != 1) return;
    while (c->workers != nullptr) {
        dist_worker* next = c->workers->next;
        delete c->workers;
        c->workers = next;
    }
    delete c;
}

// The last layer of a slice as the log shows it.
std::string slice_end(std::uint32_t last, bool output) { return output ? "output" : std::to_string(last); }

std::vector<dist_worker*> sorted_workers(keel_dist_session* c) {
    std::vector<dist_worker*> workers;
    for (dist_worker* w = c->workers; w != nullptr; w = w->next) workers.push_back(w);
    std::stable_sort(workers.begin(), workers.end(), dist_worker_route_before);
    return workers;
}

// Depth first from layer `need` to `last`; the first chain found is the route.
bool search_workers(const keel_dist_session* c, const std::vector<dist_worker*>& workers, std::uint32_t need,
                    std::uint32_t last, std::vector<dist_worker*>& chain, std::uint32_t& deepest) {
    bool started = false;
    for (dist_worker* w : workers) {
        const dist_hello& h = w->hello;
        if (h.layer_first < need) continue;
        if (h.layer_first > need) break;
        started = true;
        const bool eligible = h.layer_last < last ? h.hidden_state != 0
                                                  : h.output_head != 0 || (h.hidden_state != 0 && c->has_output_head);
        if (!eligible) continue;
        chain.push_back(w);
        if (h.layer_last >= last) return true;
        std::uint32_t local_deepest = h.layer_last + 1;
        if (search_workers(c, workers, h.layer_last + 1, last, chain, local_deepest)) return true;
        deepest = std::max(deepest, local_deepest);
        chain.pop_back();
    }
    if (!started) deepest = std::max(deepest, need);
    return false;
}

bool local_completes_model(const keel_dist_session* c) {
    return c->local_last == c->layer_count - 1 && (c->local_end_is_output || c->has_output_head);
}

int fail_build(dist_route_plan* plan, char* error, std::size_t error_size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int fail_build(dist_route_plan* plan, char* error, std::size_t error_size, const char* format, ...) {
    dist_route_plan_free(plan);
    if (error != nullptr && error_size > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(error, error_size, format, args);
        va_end(args);
    }
    return 0;
}

bool append_payload(dist_route_plan* plan, const std::uint8_t* bytes, std::uint32_t count) {
    if (std::uint64_t{plan->payload_length} + count > 0xFFFFFFFFu) return false;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(plan->payload, plan->payload_length + count));
    if (grown == nullptr) return false;
    std::memcpy(grown + plan->payload_length, bytes, count);
    plan->payload = grown;
    plan->payload_length += count;
    return true;
}

// Adds a chain worker's entry and its route record; 0 with a message.
int add_entry(dist_route_plan* plan, const dist_worker* w, bool first, char* error, std::size_t error_size) {
    const std::size_t host_length = std::strlen(w->host);
    if (host_length < 1 || host_length > DIST_ROUTE_MAX_HOST) return fail_build(plan, error, error_size, "invalid route host");
    auto* grown = static_cast<dist_route_entry*>(
        std::realloc(plan->entries, sizeof(dist_route_entry) * (plan->entry_count + 1)));
    if (grown == nullptr) return fail_build(plan, error, error_size, "out of memory building route entries");
    plan->entries = grown;
    dist_route_entry& e = plan->entries[plan->entry_count++];
    std::memcpy(e.host, w->host, host_length + 1);
    e.data_port = w->hello.data_port;
    e.layer_first = w->hello.layer_first;
    e.layer_last = w->hello.layer_last;
    e.output_head = w->hello.output_head != 0 ? 1 : 0;
    e.connection = -1;
    if (first) {
        e.connection = dup(w->control);
        if (e.connection < 0)
            return fail_build(plan, error, error_size, "failed to duplicate first-hop worker connection: %s",
                              std::strerror(errno));
        dist_set_socket_low_latency(e.connection);
        dist_set_result_deadline(e.connection);
    }
    std::vector<std::uint8_t> record(DIST_ROUTE_ENTRY_FIXED_BYTES + host_length);
    dist_put_u32(record.data(), static_cast<std::uint32_t>(host_length));
    dist_put_u32(record.data() + 4, e.data_port);
    dist_put_u32(record.data() + 8, e.layer_first);
    dist_put_u32(record.data() + 12, e.layer_last);
    dist_put_u32(record.data() + 16, e.output_head);
    std::memcpy(record.data() + DIST_ROUTE_ENTRY_FIXED_BYTES, w->host, host_length);
    if (std::uint64_t{plan->payload_length} + record.size() > 0xFFFFFFFFu)
        return fail_build(plan, error, error_size, "route payload is too large");
    if (!append_payload(plan, record.data(), static_cast<std::uint32_t>(record.size())))
        return fail_build(plan, error, error_size, "out of memory building route payload");
    return 1;
}

// The HELLO's acceptance checks in their order; null when accepted.
std::string refusal(const keel_dist_session* c, const dist_hello& h, const char* name) {
    char text[512];
    if (h.model_id != c->model_id) {
        std::snprintf(text, sizeof text, "model id mismatch: worker=%u coordinator=%u", h.model_id, c->model_id);
    } else if (std::strcmp(name, engine_name()) != 0) {
        std::snprintf(text, sizeof text, "model family mismatch: worker=%s coordinator=%s", name, engine_name());
    } else if (h.layer_count != c->layer_count) {
        std::snprintf(text, sizeof text, "layer count mismatch: worker=%u coordinator=%u", h.layer_count,
                      c->layer_count);
    } else if (h.quant_profile != 2 && h.quant_profile != 4) {
        std::snprintf(text, sizeof text, "unsupported worker quant profile Q%u", h.quant_profile);
    } else if (h.output_head > 1) {
        std::snprintf(text, sizeof text, "invalid worker output-head flag %u", h.output_head);
    } else if (h.hidden_state > 1) {
        std::snprintf(text, sizeof text, "invalid worker hidden-state flag %u", h.hidden_state);
    } else if (h.layer_first >= c->layer_count || h.layer_last >= c->layer_count || h.layer_last < h.layer_first) {
        std::snprintf(text, sizeof text, "invalid worker layer range %u:%u for %u layers", h.layer_first,
                      h.layer_last, c->layer_count);
    } else if (h.output_head && h.layer_last + 1 != c->layer_count) {
        std::snprintf(text, sizeof text, "worker output head requires final layer: range=%u:%u layers=%u",
                      h.layer_first, h.layer_last, c->layer_count);
    } else if (c->ctx != 0 && h.ctx < c->ctx) {
        std::snprintf(text, sizeof text, "worker context too small: worker=%u coordinator=%u", h.ctx, c->ctx);
    } else if (h.data_port < 1 || h.data_port > 65535) {
        std::snprintf(text, sizeof text, "invalid worker data listen port %u", h.data_port);
    } else {
        return {};
    }
    return text;
}

// False when the coordinator is closing and the worker was not registered.
bool add_worker(keel_dist_session* c, int fd, const char* host, const char* service, const dist_hello& h,
                const char* name) {
    auto* w = new dist_worker{};
    w->control = fd;
    std::snprintf(w->host, sizeof w->host, "%s", host);
    std::snprintf(w->service, sizeof w->service, "%s", service);
    std::snprintf(w->model_name, sizeof w->model_name, "%s", name);
    w->hello = h;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        if (c->closing) {
            delete w;
            return false;
        }
        for (dist_worker** at = &c->workers; *at != nullptr;) {
            dist_worker* old = *at;
            const dist_hello& o = old->hello;
            if (std::strcmp(old->host, host) == 0 && o.model_id == h.model_id && o.layer_first == h.layer_first &&
                o.layer_last == h.layer_last && o.output_head == h.output_head) {
                if (c->verbose)
                    std::fprintf(stderr, "keel: distributed coordinator: dropped stale worker %s:%s layers=%u:%u%s\n",
                                 host, old->service, o.layer_first, o.layer_last, o.output_head ? "+output" : "");
                *at = old->next;
                delete old;
            } else {
                at = &old->next;
            }
        }
        w->next = c->workers;
        c->workers = w;
        ++c->generation;
    }
    if (c->verbose) {
        std::fprintf(stderr,
                     "keel: distributed coordinator: registered worker %s:%s data_port=%u model_id=%u quant=Q%u "
                     "layers=%u:%s hidden=%u ctx=%u\n",
                     host, service, h.data_port, h.model_id, h.quant_profile, h.layer_first,
                     slice_end(h.layer_last, h.output_head != 0).c_str(), h.hidden_state, h.ctx);
        dist_coordinator_report_plan(c);
    }
    return true;
}

void remove_worker(keel_dist_session* c, int fd) {
    dist_worker* found = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        for (dist_worker** at = &c->workers; *at != nullptr; at = &(*at)->next) {
            if ((*at)->control != fd) continue;
            found = *at;
            *at = found->next;
            ++c->generation;
            if (c->verbose)
                std::fprintf(stderr, "keel: distributed coordinator: removed worker %s:%s layers=%u:%u%s\n",
                             found->host, found->service, found->hello.layer_first, found->hello.layer_last,
                             found->hello.output_head ? "+output" : "");
            break;
        }
    }
    if (found == nullptr) return;
    delete found;
    if (c->verbose) dist_coordinator_report_plan(c);
}

void monitor_worker(const keel_dist_session* c, int fd, const char* host, const char* service) {
    for (;;) {
        pollfd p{fd, 0, 0};
        const int n = poll(&p, 1, 1000);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n > 0) return;
        if (c->verbose)
            std::fprintf(stderr, "keel: distributed coordinator: worker %s:%s poll failed: %s\n", host, service,
                         std::strerror(errno));
        return;
    }
}

void bad_hello(const keel_dist_session* c, const char* host, const char* service, const std::string& text) {
    if (c->verbose)
        std::fprintf(stderr, "keel: distributed coordinator: bad HELLO from %s:%s: %s\n", host, service, text.c_str());
}

// Reads the HELLO; true with its record and name, false after the connection
// was judged (the caller closes it).
bool read_hello(const keel_dist_session* c, int fd, const char* host, const char* service, dist_hello* h,
                char* name) {
    char error[256] = {};
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    const int header = dist_read_frame_header(fd, &type, &length, error, sizeof error);
    if (header == 0) return false;
    if (header < 0) {
        bad_hello(c, host, service, error);
        return false;
    }
    if (type != DIST_MSG_HELLO) {
        dist_discard_bytes(fd, length);
        bad_hello(c, host, service, "expected HELLO frame, got type " + std::to_string(type));
        return false;
    }
    if (length < DIST_HELLO_FIXED_BYTES || length > DIST_HELLO_FIXED_BYTES + DIST_HELLO_MAX_NAME) {
        dist_discard_bytes(fd, length);
        bad_hello(c, host, service, "invalid HELLO payload length " + std::to_string(length));
        return false;
    }
    std::uint8_t fixed[DIST_HELLO_FIXED_BYTES];
    int got = dist_read_full(fd, fixed, sizeof fixed);
    if (got <= 0) {
        if (got < 0) bad_hello(c, host, service, "failed to read HELLO");
        return false;
    }
    *h = {dist_get_u32(fixed),      dist_get_u32(fixed + 4),  dist_get_u32(fixed + 8),  dist_get_u32(fixed + 12),
          dist_get_u32(fixed + 16), dist_get_u32(fixed + 20), dist_get_u32(fixed + 24), dist_get_u32(fixed + 28),
          dist_get_u32(fixed + 32), dist_get_u32(fixed + 36)};
    if (h->name_length > DIST_HELLO_MAX_NAME || h->name_length != length - DIST_HELLO_FIXED_BYTES) {
        dist_discard_bytes(fd, length - DIST_HELLO_FIXED_BYTES);
        bad_hello(c, host, service, "invalid HELLO model name length " + std::to_string(h->name_length));
        return false;
    }
    got = dist_read_full(fd, name, h->name_length);
    if (got <= 0) {
        if (got < 0) bad_hello(c, host, service, "failed to read HELLO model name");
        return false;
    }
    name[h->name_length] = '\0';
    if (std::memchr(name, '\0', h->name_length) != nullptr) {
        bad_hello(c, host, service, "HELLO model family contains NUL bytes");
        return false;
    }
    return true;
}

void client_main(keel_dist_session* c, int fd, std::string host, std::string service) {
    dist_hello h{};
    char name[DIST_HELLO_MAX_NAME + 1] = {};
    if (read_hello(c, fd, host.c_str(), service.c_str(), &h, name)) {
        const std::string refused = refusal(c, h, name);
        if (!refused.empty()) {
            if (c->verbose)
                std::fprintf(stderr, "keel: distributed coordinator: rejecting %s:%s: %s\n", host.c_str(),
                             service.c_str(), refused.c_str());
            dist_send_error(fd, refused.c_str());
        } else if (add_worker(c, fd, host.c_str(), service.c_str(), h, name)) {
            monitor_worker(c, fd, host.c_str(), service.c_str());
            remove_worker(c, fd);
        }
    }
    close(fd);
    release(c);
}

void accept_main(keel_dist_session* c) {
    for (;;) {
        const int listener = c->listener.load();
        if (listener < 0) break;
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(&address), &size);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF || errno == EINVAL) break;
            if (c->verbose)
                std::fprintf(stderr, "keel: distributed coordinator: accept failed: %s\n", std::strerror(errno));
            continue;
        }
        dist_set_socket_low_latency(fd);
        char host[1025] = "unknown";
        char service[32] = "0";
        if (getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            std::snprintf(host, sizeof host, "unknown");
            std::snprintf(service, sizeof service, "0");
        }
        c->holders.fetch_add(1);
        try {
            std::thread(client_main, c, fd, std::string(host), std::string(service)).detach();
        } catch (const std::system_error&) {
            if (c->verbose) std::fputs("keel: distributed coordinator: pthread_create failed\n", stderr);
            close(fd);
            c->holders.fetch_sub(1);
        }
    }
    release(c);
}

std::uint64_t make_nonce(const keel_dist_session* c) {
    const auto address = reinterpret_cast<std::uintptr_t>(c);
    std::uint64_t nonce = (std::uint64_t{address} << 17) ^ (static_cast<std::uint64_t>(std::time(nullptr)) << 32) ^
                          static_cast<std::uint64_t>(getpid()) ^ address;
    nonce ^= __rdtsc();
    return nonce == 0 ? 1 : nonce;
}

}  // namespace

keel_dist_slice_services keel_dist_default_slice_services() {
    return {keel_session_eval_layer_slice, keel_session_layer_slice_reset, keel_session_eval_output_head_from_hc,
            keel_session_prefill_cap,      session_tokens,                keel_session_slice_truncate_timeline,
            nullptr};
}

int dist_validate_options(const keel_dist_options* o, char* error, std::size_t error_size) {
    const char* text = nullptr;
    if (o == nullptr) {
        text = "missing distributed options";
    } else if (o->role == 0) {
        const bool any = o->layers_given || o->listen_host != nullptr || o->listen_port != 0 ||
                         o->coordinator_host != nullptr || o->coordinator_port != 0 || o->prefill_chunk != 0 ||
                         o->prefill_window != 0 || o->activation_bits != 0;
        if (any) text = "distributed options require --role coordinator or --role worker";
    } else if (!o->layers_given) {
        tp_set_err(error, error_size, "--role %s requires --layers", role_name(o->role));
        return 1;
    } else if (o->prefill_window > 64) {
        text = "--dist-prefill-window must be <= 64";
    } else if (o->activation_bits != 0 && o->activation_bits != 8 && o->activation_bits != 16 &&
               o->activation_bits != 32) {
        text = "--dist-activation-bits must be 32, 16, or 8";
    } else if (o->role == 2) {
        if (o->coordinator_host == nullptr || o->coordinator_port <= 0)
            text = "--role worker requires --coordinator HOST PORT";
        else if (o->prefill_chunk != 0)
            text = "--dist-prefill-chunk requires --role coordinator";
        else if (o->prefill_window != 0)
            text = "--dist-prefill-window requires --role coordinator";
        else if (o->activation_bits != 0)
            text = "--dist-activation-bits requires --role coordinator";
    } else if (o->role == 1) {
        if (o->listen_host == nullptr || o->listen_port <= 0)
            text = "--role coordinator requires --listen HOST PORT";
        else if (o->coordinator_host != nullptr || o->coordinator_port != 0)
            text = "--role coordinator must not use --coordinator";
    } else {
        text = "invalid distributed role";
    }
    if (text == nullptr) return 0;
    tp_set_err(error, error_size, "%s", text);
    return 1;
}

int dist_open_listener(const char* host, std::int32_t port, char* error, std::size_t error_size) {
    const std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, port_text.c_str(), &hints, &found);
    if (rc != 0) {
        tp_set_err(error, error_size, "getaddrinfo(%s:%s): %s", host != nullptr ? host : "*", port_text.c_str(),
                   gai_strerror(rc));
        return -1;
    }
    int listener = -1;
    int last_error = 0;
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        dist_set_socket_low_latency(fd);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
            listener = fd;
        } else {
            last_error = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener < 0)
        tp_set_err(error, error_size, "unable to listen on %s:%d: %s", host != nullptr ? host : "*", port,
                   std::strerror(last_error));
    return listener;
}

int keel_dist_session_create(keel_dist_session** out, keel_engine* engine, const keel_dist_options* options,
                             std::int32_t ctx, char* error, std::size_t error_size) {
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || engine == nullptr || options == nullptr) {
        tp_set_err(error, error_size, "missing distributed session parameters");
        return 1;
    }
    if (options->role != 1) {
        tp_set_err(error, error_size, "distributed session requires coordinator role");
        return 1;
    }
    if (dist_validate_options(options, error, error_size) != 0) return 1;
    const int listener = dist_open_listener(options->listen_host, options->listen_port, error, error_size);
    if (listener < 0) return 1;
    auto* c = new keel_dist_session{};
    c->engine = engine;
    c->model_id = keel_engine_model_id();
    c->layer_count = keel_engine_layer_count();
    c->local_first = options->layer_start;
    c->local_last = options->layer_end_is_output ? c->layer_count - 1 : options->layer_end;
    c->ctx = ctx > 0 ? static_cast<std::uint32_t>(ctx) : 0;
    c->local_end_is_output = options->layer_end_is_output;
    c->has_output_head = keel_engine_has_output_head(engine) ? 1 : 0;
    c->verbose = options->verbose;
    c->prefill_chunk = options->prefill_chunk;
    c->prefill_window = options->prefill_window;
    c->activation_bits = options->activation_bits == 0 ? 32 : options->activation_bits;
    c->vocab = keel_engine_vocab_size(engine);
    c->slice = keel_dist_default_slice_services();
    c->listener = listener;
    c->holders = 2;  // free's hold and the accept thread's
    c->nonce = make_nonce(c);
    c->next_request_id = 1;
    if (c->verbose)
        std::fprintf(stderr,
                     "keel: distributed coordinator API: listening on %s:%d model_id=%u layers=%u local=%u:%s "
                     "activation_bits=%u\n",
                     options->listen_host, options->listen_port, c->model_id, c->layer_count, options->layer_start,
                     slice_end(options->layer_end, options->layer_end_is_output != 0).c_str(), c->activation_bits);
    try {
        std::thread(accept_main, c).detach();
    } catch (const std::system_error&) {
        close(listener);
        delete c;
        tp_set_err(error, error_size, "failed to start distributed coordinator accept loop");
        return 1;
    }
    *out = c;
    return 0;
}

void keel_dist_session_free(keel_dist_session* c) {
    if (c == nullptr) return;
    const int listener = c->listener.exchange(-1);
    if (listener >= 0) {
        shutdown(listener, SHUT_RDWR);
        close(listener);
    }
    dist_route_plan_free(&c->route);
    c->route_valid = 0;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->closing = 1;
        for (dist_worker* w = c->workers; w != nullptr; w = w->next) shutdown(w->control, SHUT_RDWR);
    }
    release(c);
}

bool dist_worker_route_before(const dist_worker* a, const dist_worker* b) {
    const dist_hello& x = a->hello;
    const dist_hello& y = b->hello;
    if (x.layer_first != y.layer_first) return x.layer_first < y.layer_first;
    if ((x.output_head != 0) != (y.output_head != 0)) return x.output_head != 0;
    return x.layer_last > y.layer_last;
}

int dist_coordinator_build_route_plan(keel_dist_session* c, dist_route_plan* plan, std::uint64_t* out_generation,
                                      char* error, std::size_t error_size) {
    dist_route_plan_free(plan);
    if (out_generation != nullptr) *out_generation = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        generation = c->generation;
        if (c->local_first != 0) return fail_build(plan, error, error_size, "coordinator route does not start at layer 0");
        if (!local_completes_model(c)) {
            const std::vector<dist_worker*> workers = sorted_workers(c);
            std::vector<dist_worker*> chain;
            std::uint32_t deepest = c->local_last + 1;
            if (!search_workers(c, workers, c->local_last + 1, c->layer_count - 1, chain, deepest))
                return fail_build(plan, error, error_size, "distributed route incomplete: missing layer %u", deepest);
            for (std::size_t i = 0; i < chain.size(); ++i)
                if (add_entry(plan, chain[i], i == 0, error, error_size) == 0) return 0;
        }
    }
    if (out_generation != nullptr) *out_generation = generation;
    if (plan->entry_count > 0) {
        if (plan->payload_length > 0xFFFFFFF3u) return fail_build(plan, error, error_size, "route payload is too large");
        std::uint8_t upstream[DIST_ROUTE_UPSTREAM_BYTES];
        dist_put_u32(upstream, 1);
        dist_put_u32(upstream + 4, 0);
        dist_put_u32(upstream + 8, 0);
        if (!append_payload(plan, upstream, sizeof upstream))
            return fail_build(plan, error, error_size, "out of memory building route payload");
    }
    return 1;
}

void dist_route_plan_free(dist_route_plan* plan) {
    for (std::uint32_t i = 0; i < plan->entry_count; ++i)
        if (plan->entries[i].connection >= 0) close(plan->entries[i].connection);
    std::free(plan->entries);
    std::free(plan->payload);
    *plan = {};
}

int dist_session_ensure_route(keel_dist_session* c, char* error, std::size_t error_size) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        generation = c->generation;
    }
    if (c->route_valid && c->route_generation == generation) return 0;
    std::uint64_t built = 0;
    if (dist_coordinator_build_route_plan(c, &c->route, &built, error, error_size) == 0) {
        c->route_valid = 0;
        c->route_generation = 0;
        return 1;
    }
    c->route_valid = 1;
    c->route_generation = built;
    return 0;
}

void dist_coordinator_report_plan(keel_dist_session* c) {
    if (!c->verbose) return;
    std::lock_guard<std::mutex> hold(c->lock);
    const std::vector<dist_worker*> workers = sorted_workers(c);
    const std::uint32_t last = c->layer_count - 1;
    std::uint32_t next = c->local_last >= last ? c->layer_count : c->local_last + 1;
    const bool local_complete = local_completes_model(c);
    std::vector<dist_worker*> chain;
    std::uint32_t deepest = next;
    bool found = false;
    if (c->local_first == 0 && !local_complete) {
        found = search_workers(c, workers, next, last, chain, deepest);
        if (found) next = c->layer_count;
    }
    std::string text = "local " + std::to_string(c->local_first) + ":" +
                       slice_end(c->local_last, c->local_end_is_output != 0);
    for (const dist_worker* w : chain) {
        if (text.size() >= 1024) break;
        text += " -> " + std::string(w->host) + ":" + std::to_string(w->hello.data_port) + " Q" +
                std::to_string(w->hello.quant_profile) + " " + std::to_string(w->hello.layer_first) + ":" +
                slice_end(w->hello.layer_last, w->hello.output_head != 0);
    }
    const bool local_output = found ? chain.back()->hello.output_head == 0 && c->has_output_head
                                    : c->local_first == 0 && c->local_last == last && c->has_output_head &&
                                          !c->local_end_is_output;
    if (local_output && text.size() < 1024) text += " -> local output";
    if (c->local_first == 0 && (local_complete || found) && next == c->layer_count)
        std::fprintf(stderr, "keel: distributed coordinator: complete route ready: %s\n", text.c_str());
    else
        std::fprintf(stderr, "keel: distributed coordinator: route incomplete; next needed layer %u\n",
                     std::max(next, deepest));
}
