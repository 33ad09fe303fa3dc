// Opening and closing an engine, and what an open engine answers.
#include "keel/keel_engine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/switches.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_pool.h"
#include "keel/gpu/keel_engine_gpu.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_placement.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/keel_conventions.h"
#include "keel/keel_lock.h"
#include "keel/keel_memory.h"
#include "keel/keel_ssd.h"
#include "keel/keel_variant.h"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Null and empty text both count as not given, so callers can pass optional paths straight
// through.
bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

bool is_glm() { return keel_active_variant.arch == KEEL_ARCH_GLM; }

// Step 1: the record with the options' clamps and defaults.
keel_engine* engine_alloc(const keel_engine_options* o) {
    // The record starts zeroed, so whatever is not set below stays null, zero or false. Closing a
    // half-opened engine and freeing its record both rely on that.
    auto* e = static_cast<keel_engine*>(xcalloc(1, sizeof(keel_engine)));
    // Zero is a valid file descriptor, so -1 marks a model that is not open;
    // keel_engine_mapped_file_bytes tests the support model this way.
    e->model.fd = -1;
    e->support.fd = -1;
    e->backend = o->backend;
    e->mtp_draft_tokens = std::clamp(o->mtp_draft_tokens, 1, 16);
    // Only a negative margin selects the default of 3.0; an explicit 0 is kept.
    e->mtp_min_margin = o->mtp_min_margin < 0.0f ? 3.0f : o->mtp_min_margin;
    // The separate flag lets a caller ask for a confidence of 0, which could not be told from an
    // unset field otherwise.
    e->dspark_confidence = o->dspark_confidence_set ? o->dspark_confidence : 0.9f;
    // A value outside 1 to 100 means full power rather than the nearest bound, so both 0 and 250
    // become 100. open_glm relies on this when it reads anything below 100 as a limit.
    e->power = o->power < 1 || o->power > 100 ? 100 : o->power;
    e->prefill_chunk = o->prefill_chunk;
    e->ssd_streaming = o->ssd_streaming != 0;
    e->quality = o->quality != 0;
    e->no_hotlist_seed = o->no_hotlist_seed != 0;
    e->hotlist_preload = o->hotlist_preload;
    e->ssd_full_layers_explicit = o->ssd_full_layers_mode != 0;
    e->expert_cache_experts = o->expert_cache_experts;
    e->ssd_cache_bytes = o->ssd_cache_budget;
    e->ssd_full_layers = o->ssd_full_layers;
    e->glm_mtp = o->glm_mtp != 0;
    e->glm_cycle_timing = o->glm_cycle_timing != 0;
    e->dspark_enabled = o->dspark != 0;
    // The unsigned hint is cut to INT32_MAX before the cast so that it cannot turn negative:
    // 3000000000 becomes 2147483647.
    e->ctx_hint = static_cast<int>(std::min<std::uint32_t>(o->ctx_hint, INT32_MAX));
    e->machine = keel_machine_read();
    return e;
}

void engine_free_record(keel_engine* e) {
    std::free(const_cast<char*>(e->dir_steering_file));
    std::free(e->dir_steering);
    std::free(e);
}

// Steps 2-4: refusals before anything is built, the options this build's
// backends cannot run among them; true after the refusal's line. Tensor
// parallelism needs a multi-GPU configuration, which the public open never has.
bool early_refusal(const keel_engine_options* o) {
    // A scale of 0 counts as unset. A steering file with both scales at 0 passes here, while a
    // nonzero scale without a file is refused.
    const bool steering = o->steering_attn_scale != 0.0f || o->steering_ffn_scale != 0.0f;
    if (o->cuda_tensor_parallel)
        keel_refuse("keel: tensor parallelism requires an even multi-GPU CUDA placement\n");
    else if (o->dspark && !given(o->support_path))
        keel_refuse("keel: DSpark needs a support model beside the model file\n");
    else if (o->ssd_streaming && o->backend != KEEL_BACKEND_METAL)
        keel_refuse("keel: --ssd-streaming runs only on the GPU backend; the %s backend cannot stream experts\n",
                    keel_backend_name(o->backend));
    else if (steering && !given(o->steering_file))
        keel_refuse("keel: directional steering needs a steering file\n");
    else
        return false;
    return true;
}

// The steering file and scales into the record.
void take_steering(keel_engine* e, const keel_engine_options* o) {
    if (!given(o->steering_file)) return;
    // The record keeps its own copy, which engine_free_record frees, so the caller's string need
    // not outlive the open.
    e->dir_steering_file = keel_strdup(o->steering_file);
    e->dir_steering_attn = o->steering_attn_scale;
    e->dir_steering_ffn = o->steering_ffn_scale;
}

// Step 10, once every check has passed: one byte of every page of the
// tensor data, so the first request does not fault the file in.
void warm_pages(const keel_model* m) {
    // With no tensor data there is nothing to read; the test also keeps the unsigned subtraction
    // below from wrapping.
    if (m->size <= m->data_offset) return;
    const std::uint64_t bytes = m->size - m->data_offset;
    std::fprintf(stderr, "keel: warming mapped tensor pages: %.2f GiB\n", static_cast<double>(bytes) / kGiB);
    const double start = now_sec();
    const long reported = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, in which case a page of 4096 bytes is assumed.
    const std::uint64_t page = reported > 0 ? static_cast<std::uint64_t>(reported) : 4096;
    // posix_madvise wants a page-aligned start, so the offset is rounded down: with 4096-byte
    // pages, 10000 becomes 8192. The advised length grows by the same 1808 bytes and still ends at
    // the end of the file.
    const std::uint64_t aligned = m->data_offset / page * page;
    // The advice is only a hint to start reading ahead; the loop below is what makes the pages
    // resident.
    posix_madvise(const_cast<std::uint8_t*>(m->base) + aligned, m->size - aligned, POSIX_MADV_WILLNEED);
    // The sum has no meaning of its own. Printing it makes the reads count, so the optimizer
    // cannot drop the loop.
    std::uint64_t checksum = 0;
    for (std::uint64_t at = m->data_offset; at < m->size; at += page) checksum += m->base[at];
    // The loop steps from an unaligned offset and can miss the last page. With offset 10000, size
    // 20481 and 4096-byte pages it reads bytes 10000, 14096 and 18192, but the page starting at
    // 20480 is touched only here.
    checksum += m->base[m->size - 1];
    std::fprintf(stderr, "keel: warmed tensor pages in %.3fs (checksum=%llu)\n", now_sec() - start,
                 static_cast<unsigned long long>(checksum));
}

// Step 13: the profiler runs on Metal only.
void start_expert_profiler(keel_engine* e, const keel_engine_options* o) {
    const base::Switches& s = base::switches();
    // An option path that is not null wins over the switch even when it is empty, so an empty path
    // turns off a profile set by the switch. The hotlist comes from its switch alone.
    const char* profile =
        o->expert_profile_path != nullptr ? o->expert_profile_path : base::textOf(s.keel_expert_profile);
    const char* hotlist = base::textOf(s.keel_expert_hotlist);
    if (!given(profile) && !given(hotlist)) return;
    // Another backend gets a warning, not a refusal: the open goes on with the profiler inactive,
    // and closing then writes no profile.
    if (e->backend != KEEL_BACKEND_METAL) {
        std::fprintf(stderr, "keel: expert profile/hotlist is Metal-only for now; ignoring for %s backend\n",
                     keel_backend_name(e->backend));
        return;
    }
    keel_expert_profiler_start(&e->profiler, profile, hotlist);
}

// Step 16 for GLM: the refusals before its graph, the memory guard, the
// vocabulary. Returns 0 to go on, 1 to refuse.
int open_glm(keel_engine* e, const keel_engine_options* o, std::uint32_t first, std::uint32_t last, bool with_output) {
    // The first matching case supplies the message, and the refusal is made in one place below.
    // The last two cases tie the backend to the mode: the first-token test needs the CPU,
    // everything else needs a GPU.
    const char* refusal = nullptr;
    // Unlike early_refusal, this rejects a steering file even when both scales are 0.
    if (given(o->steering_file) || o->steering_attn_scale != 0.0f || o->steering_ffn_scale != 0.0f)
        refusal = "keel: directional steering is not supported for GLM 5.2 yet\n";
    else if (e->power < 100)
        refusal = "keel: a power limit is not supported for GLM 5.2 yet\n";
    else if (o->prefill_chunk != 0)
        refusal = "keel: a fixed prefill chunk is not supported for GLM 5.2; GLM uses graph-selected prefill chunks\n";
    else if (given(o->support_path))
        refusal = "keel: a speculative-decoding support model is not supported for GLM 5.2 yet; --no-keel-mtp "
                  "opens the model without it\n";
    else if (o->glm_first_token_test && e->backend != KEEL_BACKEND_CPU)
        refusal = "keel: the GLM first-token test runs on the CPU backend only\n";
    else if (!o->glm_first_token_test && e->backend == KEEL_BACKEND_CPU)
        refusal = "keel: GLM 5.2 runs only on a GPU graph backend and keel runs on the CPU here, so it cannot serve "
                  "this file; --engine auto serves GLM files with llama.cpp\n";
    if (refusal != nullptr) {
        keel_refuse("%s", refusal);
        return 1;
    }
    // The memory guard needs a context size, so a size of 0 skips it, as does the first-token
    // test, which builds no GPU graph.
    if (!o->glm_first_token_test && o->ctx_size > 0) {
        std::uint32_t cap = 0;
        if (!glm_graph_context_request(static_cast<int>(std::min<std::uint32_t>(o->ctx_size, INT32_MAX)), &cap))
            return 1;
        const bool sliced = o->layer_slice != 0;
        if (!glm_graph_memory_guard_for_compact_cap(e, &e->weights, e->ssd_streaming, sliced, first, last,
                                                    !sliced || first == 0, with_output, o->ctx_size, cap, 0,
                                                    "before GLM graph allocation"))
            return 1;
    }
    // The vocabulary is loaded after all the refusals above, and also for the first-token test,
    // which ends the open right after this function.
    vocab_load(&e->vocab, &e->model);
    return 0;
}

// Step 17: an explicit streaming budget is held below the graph's working-set pressure.
void cap_manual_cache_budget(keel_engine* e, const keel_engine_options* o) {
    // A budget of 0 means none was set explicitly, and it is left for later steps.
    if (!e->ssd_streaming || e->ssd_cache_bytes == 0) return;
    // This is stored before the next call because that call receives the whole engine, machine
    // record included.
    e->machine.working_set_bytes = keel_gpu_recommended_working_set_size();
    const std::uint64_t safe = keel_streaming_manual_cache_safe_bytes(
        e, static_cast<int>(std::min<std::uint32_t>(o->ctx_size, INT32_MAX)), o->prefill_chunk);
    // The budget is only ever lowered. With a safe size of 32 GiB, a request for 40 becomes 32 and
    // a request for 20 stays 20.
    if (safe >= e->ssd_cache_bytes) return;
    std::fprintf(stderr,
                 "keel: %s SSD streaming cache budget %.2f GiB capped to %.2f GiB to stay below the graph working-set "
                 "pressure budget\n",
                 keel_backend_name(e->backend), static_cast<double>(e->ssd_cache_bytes) / kGiB,
                 static_cast<double>(safe) / kGiB);
    e->ssd_cache_bytes = safe;
}

// Steps 18 and 21: the support model of speculative decoding. Returns 0 to
// go on, 1 to refuse.
int open_support(keel_engine* e, const keel_engine_options* o) {
    if (!given(o->support_path)) return 0;
    const bool inspect = o->inspect != 0;
    // Inspection runs no decoding, so it may combine the two options. A real open is refused
    // before the support file is touched.
    if (!inspect && e->ssd_streaming) {
        keel_refuse("keel: --ssd-streaming cannot be combined with a speculative-decoding support model yet\n");
        return 1;
    }
    model_open(&e->support, o->support_path, !inspect && e->backend != KEEL_BACKEND_CPU, !inspect);
    dspark_summary summary{};
    e->support_kind = support_model_detect(&e->support, &e->support_stages, &summary);
    if (e->support_kind == KEEL_SUPPORT_DSPARK) {
        // Missing or invalid tensors do not refuse the open here; they are counted in the record
        // and reported in the line below. has_mtp stays false for this kind, so
        // keel_engine_mtp_draft_tokens takes its separate DSpark branch.
        dspark_weights_bind_optional(&e->dspark, &e->support, &summary);
        if (inspect) return 0;
        std::fprintf(stderr,
                     "keel: DSpark support model detected: %s (stages=%u block=%u markov_rank=%u tensors=%u "
                     "missing=%u invalid=%u metadata_errors=%u); use --dspark to enable experimental runtime decode\n",
                     o->support_path, e->support_stages, summary.block_size, summary.markov_rank, e->dspark.tensors,
                     e->dspark.missing, e->dspark.invalid, e->dspark.metadata_errors);
        return 0;
    }
    // Inspection stops before MTP binding and before the refusal below, so it accepts a support
    // file of unknown kind.
    if (inspect) return 0;
    if (e->support_kind == KEEL_SUPPORT_MTP) {
        mtp_weights_bind(&e->mtp, &e->support);
        // This is set only after the binding returns, so a fault while binding never leaves the
        // engine claiming MTP.
        e->has_mtp = true;
        std::fprintf(stderr, "keel: MTP support model loaded: %s (draft=%d)\n", o->support_path, e->mtp_draft_tokens);
        return 0;
    }
    keel_refuse("keel: unsupported support model %s (detected=%s); expected legacy MTP or DSpark tensors; "
                "--no-keel-mtp opens the model without it\n",
                o->support_path, "none");
    return 1;
}

// Carries the arguments and the result through the single untyped pointer that the recoverable
// runner hands to its callback.
struct OpenRun {
    keel_engine* engine;
    const keel_engine_options* options;
    int status;  // 0 open, 1 refused
};

// Steps 7-9 and 11-21 after the lock: the file read, validated and bound,
// the backend's refusals and the support model; everything that can refuse
// the open before the GPU runtime, so a refused file is never read in full.
// 0 to go on (*done when nothing more is built: inspection, the GLM
// first-token test), 1 after the refusal's line.
int check_locked(keel_engine* e, const keel_engine_options* o, keel_load_range* range, bool* done) {
    const bool inspect = o->inspect != 0;
    if (o->ssd_memory_lock_bytes != 0 && !keel_ssd_memory_lock_acquire(&e->ssd_memory_lock, o->ssd_memory_lock_bytes))
        return 1;
    model_open(&e->model, o->model_path, e->backend != KEEL_BACKEND_CPU, !inspect);
    config_validate_model(&e->model);
    start_expert_profiler(e, o);

    const std::uint32_t main_layers = weights_main_layer_count();
    range->sliced = o->layer_slice != 0;
    range->first = range->sliced ? o->first_layer : 0;
    // The range is inclusive, and UINT32_MAX stands for the last main layer. With 61 layers, a
    // slice from 30 to UINT32_MAX covers 30 to 60; without a slice the range is 0 to 60 and the
    // caller's layer fields are ignored.
    range->last = !range->sliced || o->last_layer == UINT32_MAX ? main_layers - 1 : o->last_layer;
    range->with_output = !range->sliced || o->output_head != 0;
    weights_bind(&e->weights, &e->model, range->first, range->last, range->with_output);

    if (!is_glm()) {
        if (!inspect) vocab_load(&e->vocab, &e->model);
        // The CPU decoder's limits are checked against the bound weights now, before the support
        // model is opened or any page is warmed. Inspection skips this because it decodes nothing.
        if (!inspect && e->backend == KEEL_BACKEND_CPU) {
            if (!cpu_decode_takes_output_groups()) return 1;
            // A null reason means the first step can run. The tensor name is printed with its
            // stored length, so it need not end in a null byte.
            if (cpu_decode_refusal refusal = cpu_decode_first_step_refusal(&e->weights); refusal.reason != nullptr) {
                keel_refuse("keel: tensor %.*s: %s\n", static_cast<int>(refusal.tensor->name_len),
                            refusal.tensor->name, refusal.reason);
                return 1;
            }
        }
    } else {
        *done = inspect;
        // GLM inspection ends here, ahead of the option refusals in open_glm and without opening a
        // support file.
        if (inspect) return 0;
        if (open_glm(e, o, range->first, range->last, range->with_output) != 0) return 1;
        *done = o->glm_first_token_test != 0;
        if (*done) return 0;
    }
    // This also runs for inspection, so the capped budget is in the record before the early return
    // below.
    cap_manual_cache_budget(e, o);
    *done = inspect;
    if (inspect) return open_support(e, o);
    if (e->backend == KEEL_BACKEND_CPU && !cpu_load_directional_steering(e)) return 1;
    // The public open has no multi-GPU configuration: one device.
    engine_classify_multi_tier(e, nullptr);
    if (open_support(e, o) != 0) return 1;
    if (e->backend == KEEL_BACKEND_CUDA) {
        keel_refuse("keel: CUDA backend requested but this build is linked with Metal, not CUDA\n");
        return 1;
    }
    return 0;
}

// Steps 7-34, after the lock: 0 for an open engine, 1 after the refusal's line.
int open_locked(keel_engine* e, const keel_engine_options* o) {
    keel_load_range range{};
    bool done = false;
    if (check_locked(e, o, &range, &done) != 0) return 1;
    // Warming waits until every check has passed but comes before the early exit, so inspection
    // and the GLM first-token test warm too when asked. Only the value 1 turns it on.
    if (o->warm_pages == 1) warm_pages(&e->model);
    if (done) return 0;
    if (e->backend != KEEL_BACKEND_CPU) {
        // The result is kept in the record as well as tested. On failure nothing is undone here;
        // keel_engine_open closes the whole engine.
        e->gpu_ready = keel_gpu_init();
        if (!e->gpu_ready) {
            keel_refuse("keel: %s backend unavailable; aborting startup\n", keel_backend_name(e->backend));
            return 1;
        }
        if (keel_engine_open_gpu(e, o, range) != 0) return 1;
    }
    keel_engine_print_startup_memory(e, static_cast<int>(std::min<std::uint32_t>(o->ctx_size, INT32_MAX)));
    return 0;
}

void open_locked_run(void* context) {
    auto* run = static_cast<OpenRun*>(context);
    // The status is written only if open_locked returns. A fault that leaves it midway keeps the
    // initial 1, which reads as a refusal.
    run->status = open_locked(run->engine, run->options);
}

// The refusal of an open: the caller's copy of the refusal's line, then 1.
int refuse_open(const keel_engine_options* o) {
    if (o->refusal != nullptr && o->refusal_size > 0) {
        // One byte is reserved for the terminator, so a buffer of 8 receives at most 7 bytes of a
        // longer line. The size test above keeps the subtraction from wrapping at 0.
        const std::size_t length = std::min<std::size_t>(std::strlen(keel_last_refusal()), o->refusal_size - 1);
        std::memcpy(o->refusal, keel_last_refusal(), length);
        o->refusal[length] = '\0';
    }
    return 1;
}

}  // namespace

// The open runs from cheap option checks, through the record and the instance lock, to the
// recoverable run that reads the model and starts the GPU. The caller's pointer is null until
// everything has succeeded, so no failure exposes a partial engine.
int keel_engine_open(keel_engine** out, const keel_engine_options* options) {
    *out = nullptr;
    // Cleared first so that a failure cannot hand the caller the line of an earlier open.
    keel_clear_refusal();
    if (early_refusal(options)) return refuse_open(options);
    keel_engine* engine = engine_alloc(options);
    take_steering(engine, options);
    if (options->n_threads >= 1) keel_threads_set_option(options->n_threads);
    if (keel_acquire_instance_lock(given(options->model_path) ? options->model_path : "") != 0) {
        // The lock was not obtained, so only the record is freed. keel_engine_close would also
        // release the instance lock and clean up the GPU, neither of which this open holds.
        engine_free_record(engine);
        return refuse_open(options);
    }
    // A fault of the reader, validation, binding or vocabulary prints its
    // line and refuses this open; the process stays up.
    OpenRun run{engine, options, 1};
    if (!keel_run_recoverable(open_locked_run, &run) || run.status != 0) {
        // The engine may be built to any point, and the close copes because unset fields are still
        // zero. The refusal's line is copied after the close, so nothing called by the close may
        // clear it.
        keel_engine_close(engine);
        return refuse_open(options);
    }
    *out = engine;
    return 0;
}

// Serves both a finished engine and one whose open failed after the lock. Users of the model go
// before the model files, and the instance lock goes near the end, so another open cannot get in
// while resources are still held.
void keel_engine_close(keel_engine* engine) {
    if (engine == nullptr) return;
    keel_expert_profiler& profiler = engine->profiler;
    if (profiler.active) {
        if (profiler.profile_path != nullptr) keel_expert_profile_write(&profiler, profiler.profile_path);
        if (profiler.hotlist_path != nullptr) keel_expert_hotlist_write(&profiler, profiler.hotlist_path);
        keel_expert_profiler_free(&profiler);
    }
    // The weights were bound from the model, so they are cleared before the model is closed.
    std::memset(&engine->weights, 0, sizeof engine->weights);
    vocab_free(&engine->vocab);
    // The worker threads stop before the files are closed, so none can still be reading model
    // data.
    keel_threads_shutdown();
    model_close(&engine->support);
    model_close(&engine->model);
    // The graph goes before the GPU cleanup. Its contents and the holder's own memory are released
    // separately.
    if (engine->prefill_holder != nullptr) {
        keel_gpu_graph_free(engine->prefill_holder);
        std::free(engine->prefill_holder);
    }
    keel_gpu_cleanup();
    keel_ssd_memory_lock_release(&engine->ssd_memory_lock);
    keel_release_instance_lock();
    // Last, because the memory lock released above lives inside the record.
    engine_free_record(engine);
}

std::uint32_t keel_engine_vocab_size(const keel_engine* engine) {
    return engine != nullptr ? static_cast<std::uint32_t>(engine->vocab.n_tokens) : 0;
}

// This and the next few answers read process-wide state of the active variant, so they take no
// engine and describe the model validated last.
const char* keel_engine_model_name() { return keel_active_variant.name; }

std::uint32_t keel_engine_model_id() { return keel_active_variant.variant; }

std::uint32_t keel_engine_layer_count() { return weights_main_layer_count(); }

std::uint64_t keel_engine_hidden_f32_values() {
    const keel_model_variant& v = keel_active_variant;
    // Outside GLM a hidden row holds n_hc vectors of n_embd values: 4096 and 4 would give 16384.
    // One factor is widened first so that the product is computed in 64 bits.
    return is_glm() ? v.n_embd : std::uint64_t{v.n_embd} * v.n_hc;
}

keel_model_shape keel_engine_shape() {
    const keel_model_variant& v = keel_active_variant;
    return {weights_main_layer_count(), v.n_embd, v.n_head, v.n_head_kv, v.head_dim, v.n_expert, v.n_ff_exp};
}

std::uint64_t keel_engine_mapped_file_bytes(const keel_engine* engine) {
    if (engine == nullptr) return 0;
    // The support file counts only while its descriptor is open; without one the descriptor stays
    // at -1.
    return engine->model.size + (engine->support.fd >= 0 ? engine->support.size : 0);
}

bool keel_engine_has_mtp(const keel_engine* engine) {
    // A loaded MTP model is not enough: on the CPU backend the answer is still false.
    return engine != nullptr && engine->backend != KEEL_BACKEND_CPU && engine->has_mtp;
}

std::uint32_t keel_engine_mtp_draft_tokens(const keel_engine* engine) {
    if (engine == nullptr) return 0;
    // GLM drafts from its own layers, so it needs the option and at least one such layer, and then
    // the count is fixed at 2. The support model fields below play no part.
    if (is_glm()) return engine->glm_mtp && keel_active_variant.n_nextn_layer > 0 ? 2 : 0;
    if (engine->backend == KEEL_BACKEND_CPU) return 0;
    if (engine->has_mtp) return static_cast<std::uint32_t>(engine->mtp_draft_tokens);
    // A block size of 1 or less yields 0, meaning no drafting, and so does a detected DSpark model
    // without its option. A loaded MTP model has already answered above with the clamped count of
    // 1 to 16.
    if (engine->support_kind == KEEL_SUPPORT_DSPARK && engine->dspark_enabled && engine->dspark.block_size > 1)
        return engine->dspark.block_size;
    return 0;
}
