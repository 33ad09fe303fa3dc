#pragma once
// The engine's GGUF version 3 reader. model_open maps the whole file
// read-only, walks the header, the metadata and the tensor information once,
// checks every length and offset against the file size and builds two tables
// that point into the mapping; nothing is copied. Any format fault ends the
// process with one "keel: " line. After a successful open every value lies
// inside the file, so the accessors never fail on truncation; a key of another
// type counts as absent.
#include <cstdint>
#include <cstring>

// Metadata value types as stored in the file.
enum keel_gguf_type : std::uint32_t {
    KEEL_GGUF_U8 = 0, KEEL_GGUF_I8 = 1, KEEL_GGUF_U16 = 2, KEEL_GGUF_I16 = 3, KEEL_GGUF_U32 = 4,
    KEEL_GGUF_I32 = 5, KEEL_GGUF_F32 = 6, KEEL_GGUF_BOOL = 7, KEEL_GGUF_STRING = 8, KEEL_GGUF_ARRAY = 9,
    KEEL_GGUF_U64 = 10, KEEL_GGUF_I64 = 11, KEEL_GGUF_F64 = 12,
};

// Tensor type codes the engine names in its checks.
enum keel_tensor_type : std::uint32_t {
    KEEL_TYPE_F32 = 0, KEEL_TYPE_F16 = 1, KEEL_TYPE_Q4_0 = 2, KEEL_TYPE_Q8_0 = 8, KEEL_TYPE_Q2_K = 10,
    KEEL_TYPE_Q4_K = 12, KEEL_TYPE_Q5_K = 13, KEEL_TYPE_Q6_K = 14, KEEL_TYPE_Q8_K = 15,
    KEEL_TYPE_IQ2_XXS = 16, KEEL_TYPE_I32 = 26,
};

// One metadata entry: the key inside the mapping (not terminated) and the
// file offset of its value (for an array, of its element-type field).
struct keel_kv {
    const char* key;
    std::uint64_t key_len;
    std::uint32_t type;
    std::uint64_t value_offset;
};

// One tensor of the file. dims are innermost first; those past n_dims are 0.
// n_bytes is 0 for a type the engine does not know.
struct keel_tensor {
    const char* name;
    std::uint64_t name_len;
    std::uint32_t n_dims;
    std::uint64_t dims[8];
    std::uint32_t type;
    std::uint64_t rel_offset;
    std::uint64_t offset;
    std::uint64_t n_elements;
    std::uint64_t n_bytes;
};

// An opened file; empty (fd -1, everything zero) before model_open and after
// model_close.
struct keel_model {
    int fd;
    const std::uint8_t* base;
    std::uint64_t size;
    std::uint32_t version;
    std::uint64_t n_kv;
    std::uint64_t n_tensors;
    std::uint64_t alignment;
    std::uint64_t data_offset;
    std::uint64_t max_tensor_bytes;
    keel_kv* kv;
    keel_tensor* tensors;
};

// Text inside the mapping, not terminated.
struct keel_text {
    const char* data;
    std::uint64_t len;
};

// An array value: element type, count and the file offset of the first element.
struct keel_array {
    std::uint32_t type;
    std::uint64_t count;
    std::uint64_t offset;
};

// Elements per block and bytes per block of a tensor type.
struct keel_type_info {
    const char* name;
    std::uint32_t block_elements;
    std::uint32_t block_bytes;
};

// shared: a shared mapping (else private); advise: read-ahead advice for a
// private mapping.
void model_open(keel_model* model, const char* path, int shared, int advise);
int model_close(keel_model* model);

bool model_get_string(const keel_model* model, const char* key, keel_text* out);
std::uint32_t required_u32(const keel_model* model, const char* key);
// A key of type u32; out untouched when absent.
bool model_get_u32(const keel_model* model, const char* key, std::uint32_t* out);
bool required_bool(const keel_model* model, const char* key);
// u32 (widened) or u64; out untouched when absent.
bool model_get_u64_compat(const keel_model* model, const char* key, std::uint64_t* out);
// u32, i32, f32 or f64 (narrowed); out untouched when absent.
bool model_get_f32_compat(const keel_model* model, const char* key, float* out);
bool model_get_array(const keel_model* model, const char* key, keel_array* out);
// The first of the three keys present with type u32.
bool model_get_u32_any(const keel_model* model, const char* const keys[3], std::uint32_t* out);

// The tensor of exactly that name, or null.
const keel_tensor* model_find_tensor(const keel_model* model, const char* name);

// Fixed size of one value of a metadata type; 0 for strings, arrays and unknown codes.
std::uint64_t scalar_value_size(std::uint32_t type);
// The block layout of a tensor type, or null for codes 4, 5 and above 30.
const keel_type_info* tensor_type_info(std::uint32_t type);
// The type's name, or "unknown".
const char* tensor_type_name(std::uint32_t type);

// The byte-accounting slot of a tensor name: layer + 1 for "blk.<layer>.",
// n_layer + 1 for the output head and "mtp." tensors, else 0.
std::uint32_t tensor_to_entry(const char* name, std::uint64_t name_len, std::uint32_t n_layer);

// A little-endian scalar at a file offset the open has verified.
template <class T>
T model_read(const keel_model* model, std::uint64_t offset) {
    T value;
    std::memcpy(&value, model->base + offset, sizeof value);
    return value;
}
