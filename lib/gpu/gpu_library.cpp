/*
 * Turns one GLSL text into a map of SPIR-V kernels, using several threads and a cache on disk.
 * compile_library lists the sections, then its workers take them one at a time, trying the cache
 * file first and calling shaderc on a miss. Results are gathered by section index, so neither the
 * map nor the error reported depends on which thread finishes first.
 */
#include "gpu/gpu_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <shaderc/shaderc.h>

#include "base/text.h"
#include "gpu/gpu_cache_file.h"

namespace gpu {
namespace {

std::atomic<int> compiled{0};

// Passing an earlier result as `hash` continues it over more text, which is how cache_path folds
// several strings into one value. The unsigned char matters: a negative char would be
// sign-extended and change the high bits too.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 1469598103934665603ull) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// A section's file in the cache: named by the text, the macros and the
// section's own macro.
std::string cache_path(const std::string& folder, const std::string& text, const Macros& macros, const std::string& section) {
    std::uint64_t hash = fnv1a(text);
    // Keys and values are folded in list order, so the same macros in another order name another
    // file.
    for (const auto& [key, value] : macros) hash = fnv1a(value, fnv1a(key, hash));
    hash = fnv1a(section, hash);
    char file[32];
    std::snprintf(file, sizeof file, "%016llx.spv", static_cast<unsigned long long>(hash));
    return folder + "/" + file;
}

// A cached section is its SPIR-V words then their FNV-1a hash (two words),
// so a cut or foreign file is told from a whole one.
constexpr std::uint32_t spirv_magic = 0x07230203u;

// The cached section's words; empty when the file is missing, cut or not a cached section.
std::vector<std::uint32_t> read_cached(const std::string& path) {
    const std::string bytes = read_cache_file(path);
    constexpr std::size_t header_bytes = 5 * 4;
    // The smallest file accepted is 28 bytes: the five-word SPIR-V header and the 8-byte hash. A
    // file of 100 bytes splits into a body of 92 bytes, or 23 words, and the hash.
    if (bytes.size() % 4 != 0 || bytes.size() < header_bytes + 8) return {};
    const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - 8);
    std::uint64_t stored = 0;
    // Copied and not read through a cast pointer, because the hash need not lie on an 8-byte
    // boundary; in a 100-byte file it starts at byte 92.
    std::memcpy(&stored, bytes.data() + body.size(), 8);
    std::uint32_t magic = 0;
    std::memcpy(&magic, body.data(), 4);
    if (magic != spirv_magic || stored != fnv1a(body)) return {};
    std::vector<std::uint32_t> words(body.size() / 4);
    std::memcpy(words.data(), body.data(), body.size());
    return words;
}

void write_cached(const std::string& path, const std::vector<std::uint32_t>& words) {
    std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    const std::uint64_t hash = fnv1a(bytes);
    // The hash covers the words alone, so it is computed before being appended. Both are in the
    // machine's byte order, as read_cached expects.
    bytes.append(reinterpret_cast<const char*>(&hash), 8);
    write_cache_file(path, bytes);
}

// Compiles the section `name` of `text`, its macro `section` defined.
base::Result<std::vector<std::uint32_t>> compile_section(shaderc_compiler_t compiler, const std::string& text, const Macros& macros,
                                                         const std::string& name, const std::string& section) {
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    for (const auto& [key, value] : macros) shaderc_compile_options_add_macro_definition(options, key.data(), key.size(), value.data(), value.size());
    // Defining the section's macro as 1 switches on its #ifdef block; the other sections stay out
    // unless `macros` names them.
    shaderc_compile_options_add_macro_definition(options, section.data(), section.size(), "1", 1);
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_performance);
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, text.data(), text.size(), shaderc_compute_shader, name.c_str(), "main", options);
    shaderc_compile_options_release(options);
    base::Result<std::vector<std::uint32_t>> out;
    if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
        const auto* words = reinterpret_cast<const std::uint32_t*>(shaderc_result_get_bytes(result));
        // The words belong to the shaderc result, so they are copied out before it is released.
        // The length is in bytes, hence the division by 4.
        out = std::vector<std::uint32_t>(words, words + shaderc_result_get_length(result) / 4);
        ++compiled;
    } else {
        out = base::fail("ShaderCompilationFailed", shaderc_result_get_error_message(result));
    }
    shaderc_result_release(result);
    return out;
}

}  // namespace

std::vector<std::string> section_names(const std::string& text, const std::string& section_prefix) {
    const std::string marker = "#ifdef " + section_prefix;
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The marker must start the line, so an indented #ifdef is not a section.
        if (!line.starts_with(marker)) continue;
        const std::string name(base::trimRight(std::string_view(line).substr(marker.size()), " \r\t"));
        // A name that occurs in several blocks is listed once, since one compilation with its
        // macro defined takes in all of them.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

base::Result<Library> compile_library(const std::string& text, const std::string& section_prefix, const Macros& macros,
                                      const std::string& cache_folder) {
    const std::vector<std::string> names = section_names(text, section_prefix);
    std::vector<base::Result<std::vector<std::uint32_t>>> results(names.size());
    std::atomic<std::size_t> next{0};
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    auto work = [&] {
        // The atomic increment hands each index to exactly one worker, and each worker writes only
        // results[i], so the vector needs no lock. It is sized beforehand and does not move.
        for (std::size_t i = next++; i < names.size(); i = next++) {
            const std::string section = section_prefix + names[i];
            const std::string path = cache_folder.empty() ? "" : cache_path(cache_folder, text, macros, section);
            std::vector<std::uint32_t> cached = path.empty() ? std::vector<std::uint32_t>{} : read_cached(path);
            if (!cached.empty()) {
                results[i] = std::move(cached);
                continue;
            }
            results[i] = compile_section(compiler, text, macros, names[i], section);
            if (results[i] && !path.empty()) write_cached(path, *results[i]);
        }
    };
    // hardware_concurrency may return 0, hence the floor of 1. The calling thread works too: 10
    // sections on 4 hardware threads start 3 extra threads.
    const std::size_t threads = std::min<std::size_t>(names.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // Destroying a jthread joins it. This has to come before the compiler is released and the
    // results are read, as the workers use both.
    pool.clear();
    shaderc_compiler_release(compiler);
    Library library;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first failed section in text order is reported. Sections that did compile are
        // already in the cache, so the next attempt can reuse them.
        if (!results[i]) return std::unexpected(results[i].error());
        library.kernels.emplace(names[i], std::move(*results[i]));
    }
    return library;
}

int sections_compiled() { return compiled.load(); }

}  // namespace gpu
