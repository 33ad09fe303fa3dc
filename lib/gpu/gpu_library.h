#pragma once
// A kernel library: one GLSL text whose kernels are sections
// "#ifdef <prefix><name>" ... "#endif", the prefix the caller's (as
// "NAME_KERNEL_"). Compiling it compiles every section to SPIR-V with
// libshaderc, in parallel, with <prefix><name> defined; a kernel exists when
// its section compiled. Compiled sections are kept in a cache folder and
// reused by later processes while the text and macros are unchanged.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gpu {

struct Library {
    std::map<std::string, std::vector<std::uint32_t>> kernels;  // section name -> SPIR-V
};

using Macros = std::vector<std::pair<std::string, std::string>>;

// The names of the sections the text holds (lines "#ifdef <prefix><name>"), in text order.
std::vector<std::string> section_names(const std::string& text, const std::string& section_prefix);
// Compiles every section of `text` with `macros` defined; a failed section
// fails the library with the compiler's messages. An empty cache folder
// keeps nothing.
base::Result<Library> compile_library(const std::string& text, const std::string& section_prefix, const Macros& macros,
                                      const std::string& cache_folder);
// Sections this process has compiled (cache hits excluded).
int sections_compiled();

}  // namespace gpu
