#pragma once
// ggml as the keel kernels' independent reference: its block decoders and
// reference quantizers (libggml-base) and the CPU back end's dot products,
// taken from the CPU back end the loader picked for this processor.
#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace keel_test {

// ggml has no decoder of Q8_K (a float scale times int8 quants) and F32
// needs none; the others decode through ggml.
inline std::vector<float> ggmlToFloat(std::uint32_t type, const void* data, std::int64_t n) {
    std::vector<float> out(static_cast<std::size_t>(n));
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), data, out.size() * sizeof(float));
        return out;
    }
    const auto to_float = ggml_get_type_traits(static_cast<ggml_type>(type))->to_float;
    if (to_float != nullptr) {
        to_float(data, out.data(), n);
        return out;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::int64_t b = 0; b < n / 256; ++b, bytes += 292) {
        float d;
        std::memcpy(&d, bytes, 4);
        for (int i = 0; i < 256; ++i) out[b * 256 + i] = d * static_cast<std::int8_t>(bytes[4 + i]);
    }
    return out;
}

inline const ggml_type_traits_cpu* ggmlCpuTraits(std::uint32_t type);

// ggml's reference quantizer; for Q8_K, which the base library leaves to
// the CPU back end, the back end's quantizer.
inline std::string ggmlFromFloatRef(std::uint32_t type, const float* x, std::int64_t n) {
    std::string out(ggml_row_size(static_cast<ggml_type>(type), n), '\0');
    const auto ref = ggml_get_type_traits(static_cast<ggml_type>(type))->from_float_ref;
    if (ref != nullptr)
        ref(x, out.data(), n);
    else
        ggmlCpuTraits(type)->from_float(x, out.data(), n);
    return out;
}

// ggml_get_type_traits_cpu of the loaded CPU back end, or null.
inline const ggml_type_traits_cpu* ggmlCpuTraits(std::uint32_t type) {
    using Fn = const ggml_type_traits_cpu* (*)(ggml_type);
    static const Fn fn = [] {
        ggml_backend_load_all_from_path(VANTOR_LLAMA_BIN_DIR);
        std::string path;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* found) {
                if (std::strstr(info->dlpi_name, "libggml-cpu") != nullptr)
                    *static_cast<std::string*>(found) = info->dlpi_name;
                return 0;
            },
            &path);
        void* lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        return lib == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(lib, "ggml_get_type_traits_cpu"));
    }();
    return fn == nullptr ? nullptr : fn(static_cast<ggml_type>(type));
}

}  // namespace keel_test
