/*
 * Multiplies activations by packed or dense weights and picks the route for each product.
 * qmatmulBits sends dense, float-packed and bias-free weights straight to mx, offers affine ones
 * to verifyQmm, and otherwise uses a dequantized or ordinary quantized product. verifyQmm handles
 * 2 to 16 rows: it asks vqmmLaneFor for a lane and runs a custom kernel, whose function here
 * computes the result from raw buffers. An empty optional means declined and an error means
 * failed, and callers must keep the two apart. Kernels and scalar inputs are cached per thread.
 */
#include "transformer/quantized_products.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/switches.h"
#include "base/text.h"
#include "mx/custom_kernel.h"
#include "mx/device.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/kernel_support.h"

namespace transformer {
namespace {

// ---------------------------------------------------------------- switches

std::optional<long> parseLong(const char* value) {
    // The whole string must be a decimal number: "12x" and an empty value both give nothing, so
    // callers fall back to their defaults.
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end == value || *end != '\0') return std::nullopt;
    return v;
}

int forcedBn() {
    return parseForcedBn(base::textOf(base::switches().vqmm_bn));
}

int forcedKParts() {
    return parseForcedKParts(base::textOf(base::switches().vqmm_kparts));
}

// ---------------------------------------------------------------- element access

// Reads element i of a float16, bfloat16 or float32 buffer as float.
float readFloat(const void* base, mx::Dtype t, std::size_t i) {
    // A type other than float32 or bfloat16 is decoded as float16, so callers must pass one of the
    // three.
    if (t == mx::float32) return static_cast<const float*>(base)[i];
    std::uint16_t bits = static_cast<const std::uint16_t*>(base)[i];
    return t == mx::bfloat16 ? mx::bf16_bits_to_float(bits) : mx::f16_bits_to_float(bits);
}

using kernel_support::roundTo;

void storeFloat(void* base, mx::Dtype t, std::size_t i, float v) {
    if (t == mx::float32) {
        static_cast<float*>(base)[i] = v;
        return;
    }
    static_cast<std::uint16_t*>(base)[i] = t == mx::bfloat16 ? mx::float_to_bf16_bits(v) : mx::float_to_f16_bits(v);
}

// Only the element size picks the accessor. The result is an untyped address, which readFloat and
// storeFloat interpret by the dtype passed beside it.
const void* rawData(const mx::array& a) {
    switch (mx::size_of(a.dtype())) {
        case 1: return a.data<std::uint8_t>();
        case 2: return a.data<std::uint16_t>();
        case 4: return a.data<std::uint32_t>();
        default: return a.data<std::uint64_t>();
    }
}
void* rawData(mx::array& a) { return const_cast<void*>(rawData(static_cast<const mx::array&>(a))); }

// Reads the buffer in flat order, which equals row order only for a row-contiguous array.
// buildKernel asks for such inputs.
std::vector<float> rowsAsFloat(const mx::array& x) {
    std::vector<float> out(x.size());
    const void* base = rawData(x);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = readFloat(base, x.dtype(), i);
    return out;
}

// std::get throws when the argument was stored with another type, which is why the callers cast
// bits and group to int before adding them.
int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// The 4-bit lanes (ks, msg): inputs x, w_q, scales, biases, K_size, N_size;
// output y [M, N] in the runtime's lane order over k_parts parts, whose sums
// every instruction set and thread count give alike. The shapes were
// checked when the lane was chosen.
void runVerify4(const std::vector<mx::array>& in, std::vector<mx::array>& out, int M, int k_parts, int group) {
    // The indexes follow the order of kVerifyInputs, with K and N arriving as scalar arrays in
    // places 4 and 5. This copies no data; it only describes the buffers to the product routine.
    mx::cpu::LaneOrderProduct p;
    p.x = rawData(in[0]);
    p.x_type = in[0].dtype();
    p.m = M;
    p.k = in[4].item<int>();
    p.n = in[5].item<int>();
    p.w = in[1].data<std::uint32_t>();
    p.scales = rawData(in[2]);
    p.scales_type = in[2].dtype();
    p.biases = rawData(in[3]);
    p.biases_type = in[3].dtype();
    p.group = group;
    p.parts = k_parts;
    p.y = rawData(out[0]);
    p.y_type = out[0].dtype();
    mx::cpu::lane_order_qmv(p);
}

// Code i of a row packed as one little-endian bit stream.
std::uint32_t unpackCode(const std::uint8_t* row, std::size_t row_bytes, int bits, std::int64_t i) {
    // Code 3 at 5 bits starts at bit 15, so it is read from byte 1 with a shift of 7 and runs into
    // byte 2. Two bytes are enough, as a shift of at most 7 plus 6 bits fits in 16.
    std::int64_t bit = i * bits;
    std::size_t byte = static_cast<std::size_t>(bit / 8);
    std::uint32_t v = row[byte];
    // A row's last code can end in its last byte, and this test stops the read from running into
    // the next row or past the buffer.
    if (byte + 1 < row_bytes) v |= static_cast<std::uint32_t>(row[byte + 1]) << 8;
    return (v >> (bit % 8)) & ((1u << bits) - 1u);
}

// Tensor-op lane: 16 rows; weights dequantized and rounded to T, eight
// K-chunk partials combined in a fixed pairwise order.
void runVerifyNax(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const int bits = intArg(c, "BITS");
    const int group = intArg(c, "GS");
    // K is a template argument here and not an input, so N sits at place 4, unlike in the 4-bit
    // kernels.
    const int K = intArg(c, "KCONST");
    const int N = in[4].item<int>();
    const mx::Dtype t = std::get<mx::Dtype>(c.template_arg("T"));
    std::vector<float> x = rowsAsFloat(in[0]);
    const auto* packed = reinterpret_cast<const std::uint8_t*>(in[1].data<std::uint32_t>());
    // 256 codes of 5 bits take 160 bytes. The division is exact because this lane requires K to be
    // a multiple of 256.
    const std::size_t row_bytes = static_cast<std::size_t>(K) * bits / 8;
    const void* scales = rawData(in[2]);
    const void* biases = rawData(in[3]);
    const mx::Dtype st = in[2].dtype();
    const int groups = K / group;
    // K must be a multiple of 8, or the last few columns would be left out of the sums. The lane's
    // rule on K covers this.
    const int chunk = K / 8;
    void* y = rawData(out[0]);
    // Workers split the output columns, each with its own wcol, so no two of them write the same
    // element of y.
    mx::parallel_for(N, 8, [&](std::int64_t jb, std::int64_t je) {
        std::vector<float> wcol(static_cast<std::size_t>(K));
        for (std::int64_t j = jb; j < je; ++j) {
            const std::uint8_t* row = packed + j * row_bytes;
            // One weight row is unpacked once and then reused for the 16 rows of x.
            for (int k = 0; k < K; ++k) {
                // Flat index into the [N, groups] tables: with K = 256, group 64, j = 2 and k =
                // 130 it is 2 * 4 + 2 = 10.
                std::size_t g = static_cast<std::size_t>(j) * groups + k / group;
                float v = static_cast<float>(unpackCode(row, row_bytes, bits, k)) * readFloat(scales, st, g) +
                          readFloat(biases, st, g);
                // The weight is rounded to T before it is multiplied. Using the unrounded float
                // would change the products.
                wcol[k] = roundTo(v, t);
            }
            for (int r = 0; r < 16; ++r) {
                float p[8];
                for (int g = 0; g < 8; ++g) {
                    float acc = 0.0f;
                    for (int k = g * chunk; k < (g + 1) * chunk; ++k)
                        acc += x[static_cast<std::size_t>(r) * K + k] * wcol[k];
                    p[g] = acc;
                }
                // Float addition is not associative, so another grouping of these partials could
                // change the low bits of the result.
                float sum = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
                storeFloat(y, t, static_cast<std::size_t>(r) * N + j, sum);
            }
        }
    });
}

// The kernel functions read their inputs by position, so this order must match the indexes in
// runVerify4 and the lists given to applySingle.
const std::vector<std::string> kVerifyInputs = {"x", "w_q", "scales", "biases", "K_size", "N_size"};

base::Result<mx::CustomKernel> buildKernel(const std::string& name, std::vector<std::string> inputs,
                                           mx::KernelFunction fn, std::string header = {}) {
    // A name is registered once and a later function under the same name is dropped. The name must
    // therefore spell out whatever the function captures, such as the row count M.
    if (!mx::has_kernel(name)) mx::register_kernel(name, std::move(fn));
    // The true flag asks mx for row-contiguous inputs, which the functions need because they index
    // raw buffers.
    auto k = mx::CustomKernel::create(name, std::move(inputs), {"y"}, {}, std::move(header), true, false);
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    return std::move(*k);
}

base::Result<const mx::CustomKernel*> msgKernel(int M) {
    if (M < 2 || M > 7) return base::fail("UnsupportedShape", "verify kernel rows outside 2..7");
    // Six slots for M = 2 to 7, built on first use in each thread. The returned pointer refers to
    // this thread's storage, so it must not outlive the thread.
    thread_local std::array<std::optional<mx::CustomKernel>, 6> slots;
    auto& slot = slots[M - 2];
    if (!slot) {
        auto k = buildKernel("vantor_vqmm_msg_m" + std::to_string(M), kVerifyInputs,
                             [M](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                 const mx::KernelConfig& c) { runVerify4(in, out, M, 1, intArg(c, "GS")); });
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<const mx::CustomKernel*> naxKernel() {
    // One slot is enough: the row count is fixed at 16, and type, bits, group and K arrive as
    // template arguments.
    thread_local std::optional<mx::CustomKernel> slot;
    if (!slot) {
        auto k = buildKernel("vantor_vqmm_nax_m16", {"x", "w_q", "scales", "biases", "N_size"}, runVerifyNax,
                             "#include <MetalPerformancePrimitives/MetalPerformancePrimitives.h>\n");
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<mx::array> applySingle(const mx::CustomKernel& kernel, const std::vector<mx::array>& inputs,
                                    const mx::KernelConfig& config) {
    // Turns an mx exception into an error and insists on exactly one output before taking the
    // first.
    auto outs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outs) return std::unexpected(outs.error());
    if (outs->size() != 1) return base::fail("MetalKernelBadOutputCount", kernel.name());
    return (*outs)[0];
}

base::Result<mx::array> runSplitK(const mx::array& x, const mx::array& w, const mx::array& scales,
                                  const mx::array& biases, int M, int K, int N, std::uint32_t group) {
    int kp = vqmmKParts(N);
    int bn = vqmmBnFor(M, N);
    // This lookup refuses a block width of 0, so it has to come before the division N / bn below.
    auto kernel = getVerifyQmmKernel(M, bn);
    if (!kernel) return std::unexpected(kernel.error());
    mx::KernelConfig config;
    config.add_output_arg({M, N}, x.dtype());
    // One thread group per block of bn outputs, with 32 threads for each K part. With no forced
    // settings, M = 4 and N = 2048 give kp = 4 and bn = 4, so 512 groups of 128 threads.
    config.set_grid(kp * 32, N / bn, 1);
    config.set_thread_group(kp * 32, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("K_PARTS", kp);
    return applySingle(**kernel, {x, w, scales, biases, cachedScalarInt(K), cachedScalarInt(N)}, config);
}

bool isHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }

const char* modeName(std::uint8_t mode) {
    switch (mode) {
        case 1: return "nvfp4";
        case 2: return "mxfp4";
        case 3: return "mxfp8";
        default: return "affine";
    }
}

std::string osProductVersion() {
    // No macOS product version exists on this platform.
    return {};
}

}  // namespace

// ---------------------------------------------------------------- switches

std::int32_t parseNaxMinM(const char* value) {
    // Missing or malformed text gives 8, while a number out of range is clamped: "1" becomes 2 and
    // "40" becomes 16.
    auto v = parseLong(value);
    if (!v) return 8;
    return static_cast<std::int32_t>(std::clamp<long>(*v, 2, 16));
}

int parseForcedBn(const char* value) {
    auto v = parseLong(value);
    // Zero means no override. Unlike parseNaxMinM, an unsupported number is ignored and not
    // clamped.
    return v && (*v == 2 || *v == 4 || *v == 8) ? static_cast<int>(*v) : 0;
}

int parseForcedKParts(const char* value) {
    auto v = parseLong(value);
    // Zero again means no override, as vqmmKParts expects.
    return v && *v >= 1 && *v <= 8 ? static_cast<int>(*v) : 0;
}

bool verifyQmmEnabled() { return base::switches().verify_qmm; }
bool naxLaneEnvEnabled() { return base::switches().verify_qmm_nax; }
bool naxMixedBitsEnvEnabled() { return base::switches().verify_qmm_nax_mixed; }
std::int32_t naxMinM() { return parseNaxMinM(base::textOf(base::switches().verify_qmm_nax_min_m)); }
bool prefillDqGemmEnabled() { return base::switches().prefill_dq_gemm; }

// ---------------------------------------------------------------- tensor-op availability

std::string_view gpuArchitecture(std::span<char, 128> buffer) {
    const auto& info = mx::device_info();
    auto it = info.find("architecture");
    if (it == info.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    // A name longer than the buffer gives an empty view and not a truncated one, so a cut-off name
    // cannot match a prefix by accident.
    if (s == nullptr || s->empty() || s->size() > buffer.size()) return {};
    std::memcpy(buffer.data(), s->data(), s->size());
    // The view points into the caller's buffer and is valid only as long as that buffer.
    return {buffer.data(), s->size()};
}

bool naxArchIsG17(std::string_view name) { return base::startsWithIgnoringCase(name, "applegpu_g17"); }

// Despite the general name, the limit is fixed at 26.2: "26.2", "26.10" and "27" pass, while
// "26.1.3" and "25.9" do not.
bool macosVersionAtLeast(std::string_view version) {
    auto parseUnsigned = [](std::string_view s) -> std::optional<unsigned long> {
        if (s.empty()) return std::nullopt;
        unsigned long v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned long>(c - '0');
            // The cap rejects very long digit runs before the multiplication can overflow.
            if (v > 1'000'000) return std::nullopt;
        }
        return v;
    };
    std::size_t dot = version.find('.');
    if (dot == std::string_view::npos) {
        // With no dot there is no minor number to compare, so a bare "26" is refused and a bare
        // "27" accepted.
        auto major = parseUnsigned(version);
        return major.value_or(0) >= 27;
    }
    unsigned long major = parseUnsigned(version.substr(0, dot)).value_or(0);
    if (major >= 27) return true;
    if (major != 26) return false;
    std::string_view rest = version.substr(dot + 1);
    // Only the second component counts; a patch number after another dot is cut off.
    auto minor = parseUnsigned(rest.substr(0, rest.find('.')));
    return minor && *minor >= 2;
}

bool verifyQmmNaxAvailable() {
    // Worked out once per process, so changing the switch after the first call has no effect.
    static const bool v = [] {
        if (base::switches().force_gpu_family_fallback) return false;
        char buffer[128];
        if (!naxArchIsG17(gpuArchitecture(buffer))) return false;
        return macosVersionAtLeast(osProductVersion());
    }();
    return v;
}

// ---------------------------------------------------------------- lane choice

VqmmLane vqmmLaneFor(int M, int K, int N, bool nax_ok, int min_m) {
    // The tensor-op lane is tried first and the others take what it leaves. With K = 4096, N =
    // 32000 and min_m = 8, eight rows go to nax when it is available and to none otherwise,
    // because the 4-bit kernels stop at 7 rows. Four rows go to ks, and N = 151936 moves them to
    // msg.
    if (M < 2 || M > 16 || N < 512) return VqmmLane::none;
    if (nax_ok && M >= min_m && K % 256 == 0 && N % 32 == 0) return VqmmLane::nax;
    if (M > 7 || K % 64 != 0 || N % 4 != 0) return VqmmLane::none;
    return N < 100'000 ? VqmmLane::ks : VqmmLane::msg;
}

int vqmmBnFor(int M, int N, int forced_bn) {
    // A forced width is ignored when it does not fit: 8 is taken for M = 5, since 8 * 5 = 40, but
    // for M = 6 the default of 4 applies.
    if (forced_bn != 0 && N % forced_bn == 0 && forced_bn * M <= 40) return forced_bn;
    int bn = M <= 6 ? 4 : 2;
    // Zero tells the caller that no block width divides N.
    return N % bn == 0 ? bn : 0;
}
int vqmmBnFor(int M, int N) { return vqmmBnFor(M, N, forcedBn()); }

// A forced count wins; otherwise outputs below 4096 are split into 4 parts and wider ones into 2.
int vqmmKParts(int N, int forced) { return forced != 0 ? forced : (N < 4096 ? 4 : 2); }
int vqmmKParts(int N) { return vqmmKParts(N, forcedKParts()); }

mx::array ScalarIntCache::get(std::int32_t value) {
    // The stamp is a use counter. A hit refreshes its entry, so the lowest stamp marks the least
    // recently used one.
    ++stamp_;
    for (Entry& e : entries_)
        if (e.value == value) {
            e.stamp = stamp_;
            return e.scalar;
        }
    Entry fresh{value, mx::array(value, mx::int32), stamp_};
    // At 16 entries the cache stops growing and overwrites the oldest, which also keeps the linear
    // search short.
    if (entries_.size() < 16) {
        entries_.push_back(fresh);
    } else {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
        *oldest = fresh;
    }
    return fresh.scalar;
}

mx::array cachedScalarInt(std::int32_t value) {
    // One cache per thread, so get needs no lock.
    thread_local ScalarIntCache cache;
    return cache.get(value);
}

// ---------------------------------------------------------------- kernels

base::Result<const mx::CustomKernel*> getVerifyQmmKernel(int M, int BN) {
    if (M < 2 || M > 7) return base::fail("UnsupportedShape", "verify kernel rows outside 2..7");
    // Maps the width to a column, so M = 5 with BN = 4 uses slot 3 * 3 + 1 = 10 of the 18.
    int bn_index = BN == 2 ? 0 : BN == 4 ? 1 : BN == 8 ? 2 : -1;
    if (bn_index < 0) return base::fail("UnsupportedShape", "verify kernel block width not 2, 4 or 8");
    thread_local std::array<std::optional<mx::CustomKernel>, 18> slots;
    auto& slot = slots[(M - 2) * 3 + bn_index];
    if (!slot) {
        // BN enters the name but not the function, which captures only M. The width shapes the
        // dispatch grid in runSplitK and does not alter the computed values.
        auto k = buildKernel("vantor_vqmm_ks_m" + std::to_string(M) + "_n" + std::to_string(BN), kVerifyInputs,
                             [M](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                 const mx::KernelConfig& c) {
                                 runVerify4(in, out, M, intArg(c, "K_PARTS"), intArg(c, "GS"));
                             });
        if (!k) return std::unexpected(k.error());
        slot = std::move(*k);
    }
    return &*slot;
}

base::Result<mx::array> runVerifyQmmMsg(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t group) {
    auto kernel = msgKernel(M);
    if (!kernel) return std::unexpected(kernel.error());
    int bn = M <= 6 ? 32 : 16;
    mx::KernelConfig config;
    config.add_output_arg({M, N}, x.dtype());
    // Rounds up, because N need not be a multiple of bn here: N = 100004 with blocks of 32 needs
    // 3126 groups, the last one partly filled.
    config.set_grid(256, (N + bn - 1) / bn, 1);
    config.set_thread_group(256, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("NSG", 8);
    return applySingle(**kernel, {x, w, scales, biases, cachedScalarInt(K), cachedScalarInt(N)}, config);
}

base::Result<mx::array> runVerifyQmmNax(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t bits,
                                        std::uint32_t group) {
    if (M < 1 || M > 16) return base::fail("UnsupportedShape", "tensor-op verify rows outside 1..16");
    auto kernel = naxKernel();
    if (!kernel) return std::unexpected(kernel.error());
    auto rows = mx::capture([&] {
        mx::array x2 = mx::reshape(x, {M, K});
        // The kernel works on exactly 16 rows, so 10 rows get 6 rows of zeros, in x's dtype to
        // avoid a promotion.
        if (M < 16) x2 = mx::pad(x2, {{0, 16 - M}, {0, 0}}, mx::array(0.0f, x.dtype()));
        return x2;
    });
    if (!rows) return std::unexpected(rows.error());
    mx::KernelConfig config;
    config.add_output_arg({16, N}, x.dtype());
    // The division must be exact. vqmmLaneFor picks this lane only for N % 32 == 0, and a direct
    // caller has to keep to that as well as to K % 256 == 0.
    config.set_grid(256, N / 32, 1);
    config.set_thread_group(256, 1, 1);
    config.add_template_arg("T", x.dtype());
    config.add_template_arg("BITS", static_cast<int>(bits));
    config.add_template_arg("GS", static_cast<int>(group));
    config.add_template_arg("KCONST", K);
    auto y = applySingle(**kernel, {*rows, w, scales, biases, cachedScalarInt(N)}, config);
    // Errors and full batches go back as they are; otherwise the padded rows are cut off again
    // below.
    if (!y || M == 16) return y;
    return mx::capture([&] { return mx::slice(*y, {0, 0}, {M, N}); });
}

// ---------------------------------------------------------------- products

base::Result<std::optional<mx::array>> verifyQmm(const mx::array& x, const mx::array& w, const mx::array& scales,
                                                 const mx::array& biases, std::uint32_t bits, std::uint32_t group) {
    using Declined = std::optional<mx::array>;
    // The checks from here on return an empty optional, which sends qmatmulBits on to its general
    // product. They come before the lane choice because the kernels index raw buffers and do not
    // check shapes themselves.
    if (!verifyQmmEnabled()) return Declined{};
    if (bits != 4 && bits != 5 && bits != 6) return Declined{};
    if (group != 32 && group != 64 && group != 128) return Declined{};
    if (!scales.valid() || !biases.valid() || !x.valid() || !w.valid()) return Declined{};
    if (!isHalf(x.dtype()) || x.ndim() < 2) return Declined{};
    const int K = x.shape(-1);
    // M is the product of the dimensions before the last: [1, 4, 4096] counts as 4 rows. The K > 0
    // test avoids a division by zero.
    std::int64_t m64 = K > 0 ? static_cast<std::int64_t>(x.size()) / K : 0;
    if (m64 < 2 || m64 > 16) return Declined{};
    const int M = static_cast<int>(m64);
    // The packed row must hold exactly K codes in 32-bit words: 4096 codes of 4 bits are 512
    // words. The product is taken in 64 bits so that a large K cannot overflow.
    if (w.ndim() != 2 || w.dtype() != mx::uint32 || static_cast<std::int64_t>(K) * bits != std::int64_t{w.shape(1)} * 32)
        return Declined{};
    const int N = w.shape(0);
    // The kernels index scales and biases as [N, K / group].
    if (K % static_cast<int>(group) != 0) return Declined{};
    const mx::Shape group_shape{N, K / static_cast<int>(group)};
    if (scales.shape() != group_shape || biases.shape() != group_shape || scales.dtype() != biases.dtype() ||
        !mx::is_floating(scales.dtype()) || scales.dtype() == mx::float64)
        return Declined{};
    // This is an error and not a decline, so the caller returns it and does not try another
    // product.
    if (x.ndim() > 8) return base::fail("UnsupportedShape", "verify product input has more than 8 dimensions");

    // Both the switch and the hardware test must agree before the tensor-op lane is offered.
    VqmmLane lane = vqmmLaneFor(M, K, N, naxLaneEnvEnabled() && verifyQmmNaxAvailable(), naxMinM());
    base::Result<mx::array> y = base::fail("UnsupportedShape");
    if (bits == 4) {
        switch (lane) {
            case VqmmLane::none: return Declined{};
            case VqmmLane::ks:
                if (vqmmBnFor(M, N) == 0) return Declined{};
                y = runSplitK(x, w, scales, biases, M, K, N, group);
                break;
            case VqmmLane::msg: y = runVerifyQmmMsg(x, w, scales, biases, M, K, N, group); break;
            case VqmmLane::nax: y = runVerifyQmmNax(x, w, scales, biases, M, K, N, bits, group); break;
        }
    } else {
        // For 5 and 6 bits the tensor-op lane is the only one. The limits on group and N repeat
        // those in mtpNaxAffineProjectionMatchesQuant, so keep the two in step.
        if (lane != VqmmLane::nax || !naxMixedBitsEnvEnabled() || group != 64 || N < 5120) return Declined{};
        y = runVerifyQmmNax(x, w, scales, biases, M, K, N, bits, group);
    }
    if (!y) return std::unexpected(y.error());
    // Puts the leading dimensions back: an input of [1, 4, K] gives [1, 4, N].
    mx::Shape shape = x.shape();
    shape.back() = N;
    auto out = mx::capture([&] { return mx::reshape(*y, shape); });
    if (!out) return std::unexpected(out.error());
    return Declined{std::move(*out)};
}

base::Result<mx::array> qmatmulBits(const mx::array& x, const mx::array& w, const mx::array& scales,
                                    const mx::array& biases, std::uint32_t bits, std::uint32_t group,
                                    std::uint8_t mode, bool rows_apart) {
    // Without scales the weight is dense and must already be transposed to [in, out], as
    // maybeTransposeForBf16 leaves it.
    if (!scales.valid()) return mx::capture([&] { return mx::matmul(x, w); });
    // These modes take no biases, so whatever the caller passed there is ignored.
    if (mode >= 1 && mode <= 3)
        return mx::capture([&] {
            return mx::quantized_matmul(x, w, scales, std::nullopt, true, static_cast<int>(group),
                                        static_cast<int>(bits), modeName(mode));
        });
    // A weight with scales but no biases is run as 8-bit mxfp8, whatever bits and group say.
    if (!biases.valid()) {
        int g = 32;
        if (w.ndim() >= 2 && scales.ndim() >= 2 && scales.shape(-1) != 0)
            g = (w.shape(-1) * 32) / (scales.shape(-1) * 8);
        return mx::capture([&] { return mx::quantized_matmul(x, w, scales, std::nullopt, true, g, 8, "mxfp8"); });
    }
    // With rows_apart set the verify kernels are skipped. When verifyQmm declines, control falls
    // through to the products below.
    if (!rows_apart) {
        auto verified = verifyQmm(x, w, scales, biases, bits, group);
        if (!verified) return std::unexpected(verified.error());
        if (*verified) return std::move(**verified);
    }
    const bool dq_bits = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
    // From 2048 rows on, the weight is unpacked once into a dense matrix and multiplied normally.
    // Rows are counted over the leading dimensions, so [2, 1024, K] qualifies too.
    if (prefillDqGemmEnabled() && dq_bits && x.ndim() >= 1 && x.shape(-1) > 0 && isHalf(x.dtype()) &&
        x.size() / static_cast<std::size_t>(x.shape(-1)) >= 2048) {
        return mx::capture([&] {
            mx::array dense = mx::dequantize(w, scales, biases, static_cast<int>(group), static_cast<int>(bits),
                                             "affine", x.dtype());
            // The dequantized weight is [out, in], so it is transposed to line up with x's last
            // dimension.
            return mx::matmul(x, mx::transpose(dense));
        });
    }
    return mx::capture([&] {
        // The true flag makes mx multiply by the transpose, since packed weights are stored with
        // one row per output.
        return mx::quantized_matmul(x, w, scales, biases, true, static_cast<int>(group), static_cast<int>(bits),
                                    "affine");
    });
}

}  // namespace transformer
