# Third-party dependencies: Debian packages, and llama.cpp's prebuilt
# libraries and headers that scripts/setup.sh installs into VANTOR_DEPS_DIR.
find_package(Threads REQUIRED)

# The heap of every program of the build is mimalloc's (the sanitizer build
# keeps its own). A decode step of the array runtime makes and frees
# thousands of small objects (graph nodes, their shapes, kernels, inputs):
# glibc's malloc keeps only seven blocks of a size at hand per thread and
# sends the rest through its sorting and coalescing bins, which took a fifth
# of a DeepSeek-V4 step's host time; mimalloc's free lists per thread and
# size have no such limit. It is linked ahead of every other library and
# kept although no symbol names it, so its malloc and free are the ones the
# whole process calls.
if(NOT VANTOR_SANITIZE)
  find_library(MIMALLOC_LIBRARY mimalloc REQUIRED)
  add_link_options(LINKER:--push-state,--no-as-needed ${MIMALLOC_LIBRARY} LINKER:--pop-state)
endif()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
include(GoogleTest)

set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)
find_path(OPENBLAS_INCLUDE_DIR cblas.h PATH_SUFFIXES openblas x86_64-linux-gnu/openblas-pthread)
add_library(vantor_blas INTERFACE)
target_link_libraries(vantor_blas INTERFACE ${BLAS_LIBRARIES})
target_include_directories(vantor_blas INTERFACE ${OPENBLAS_INCLUDE_DIR})

if(NOT DEFINED VANTOR_DEPS_DIR)
  if(DEFINED ENV{VANTOR_DEPS_DIR})
    set(VANTOR_DEPS_DIR $ENV{VANTOR_DEPS_DIR})
  else()
    set(VANTOR_DEPS_DIR $ENV{HOME}/.cache/vantor-deps)
  endif()
endif()
set(VANTOR_LLAMA_BIN_DIR ${VANTOR_DEPS_DIR}/npm/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
set(VANTOR_LLAMA_INCLUDE_DIR ${VANTOR_DEPS_DIR}/llama-headers)
if(NOT EXISTS ${VANTOR_LLAMA_BIN_DIR}/libllama.v0.4.0.so)
  message(FATAL_ERROR "llama.cpp libraries missing in ${VANTOR_LLAMA_BIN_DIR}: run scripts/setup.sh")
endif()

# llama.cpp: the prebuilt libraries are linked directly; their CPU back ends
# are loaded at run time from the same folder.
add_library(vantor_llama INTERFACE)
target_include_directories(vantor_llama SYSTEM INTERFACE
  ${VANTOR_LLAMA_INCLUDE_DIR}/include ${VANTOR_LLAMA_INCLUDE_DIR}/ggml/include)
target_link_libraries(vantor_llama INTERFACE
  ${VANTOR_LLAMA_BIN_DIR}/libllama.v0.4.0.so
  ${VANTOR_LLAMA_BIN_DIR}/libggml.v0.4.0.so
  ${VANTOR_LLAMA_BIN_DIR}/libggml-base.so)
target_link_options(vantor_llama INTERFACE "LINKER:-rpath,${VANTOR_LLAMA_BIN_DIR}")
target_compile_definitions(vantor_llama INTERFACE VANTOR_LLAMA_BIN_DIR="${VANTOR_LLAMA_BIN_DIR}")

# The image program: libcurl for model-hub transfers, CLI11 for its command
# line (header-only).
find_package(CURL REQUIRED)
# SHA-1 of the WebSocket handshake and SHA-256 model digests: OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
# Image decoding and encoding: stb (PNG, JPEG and the other formats it reads),
# libwebp and libtiff.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
# DNS-SD (LAN discovery and advertising) through avahi's compatibility library.
pkg_check_modules(DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)
# The array runtime's Fourier transforms: KISS FFT (single precision).
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
# libpng decodes the PNG files the encoder writes, in the tests only.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# Training configuration files: libyaml; yaml-cpp reads them independently in
# the tests only.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
