/*
 * Opens a GGUF model by mapping it read-only and indexing its metadata and tensors in two tables.
 * A bounds-checked cursor walks the header, the metadata and the tensor descriptors in file order,
 * since each part starts where the one before it ends. Names and values are not copied: the tables
 * hold pointers and offsets into the mapping, so they and the views the getters return end with
 * model_close. A malformed file ends the process during opening, while the model_get functions
 * report an absent key by returning false.
 */
#include "keel/keel_gguf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "keel/keel_conventions.h"

namespace {

constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::uint32_t kMaxDims = 8;
// skip_value calls itself for nested arrays, so this bounds its stack use. Depths 0 to 8 are
// accepted, 0 being the value stored directly under a key.
constexpr std::uint32_t kMaxNesting = 9;

// Block layouts by type code; a null name marks a code the engine does not know.
constexpr keel_type_info kTypes[] = {
    {"f32", 1, 4},        {"f16", 1, 2},      {"q4_0", 32, 18},   {"q4_1", 32, 20},     {nullptr, 0, 0},
    {nullptr, 0, 0},      {"q5_0", 32, 22},   {"q5_1", 32, 24},   {"q8_0", 32, 34},     {"q8_1", 32, 36},
    {"q2_k", 256, 84},    {"q3_k", 256, 110}, {"q4_k", 256, 144}, {"q5_k", 256, 176},   {"q6_k", 256, 210},
    {"q8_k", 256, 292},   {"iq2_xxs", 256, 66}, {"iq2_xs", 256, 74}, {"iq3_xxs", 256, 98}, {"iq1_s", 256, 50},
    {"iq4_nl", 32, 18},   {"iq3_s", 256, 110}, {"iq2_s", 256, 82}, {"iq4_xs", 256, 136}, {"i8", 1, 1},
    {"i16", 1, 2},        {"i32", 1, 4},      {"i64", 1, 8},      {"f64", 1, 8},        {"iq1_m", 256, 56},
    {"bf16", 1, 2},
};

// The parse position and the first error met, "<text> at byte <position>".
struct Cursor {
    const std::uint8_t* base;
    std::uint64_t size;
    std::uint64_t pos;
    char error[256];
};

void cursor_error(Cursor* cursor, const char* text) {
    if (cursor->error[0] != '\0') return;
    std::snprintf(cursor->error, sizeof cursor->error, "%s at byte %llu", text,
                  static_cast<unsigned long long>(cursor->pos));
}

bool cursor_skip(Cursor* cursor, std::uint64_t n) {
    // Written as a subtraction because pos + n could wrap for a huge length read from the file;
    // size - pos cannot, as pos stays within size. On failure the position does not move.
    if (n > cursor->size - cursor->pos) {
        cursor_error(cursor, "truncated GGUF file");
        return false;
    }
    cursor->pos += n;
    return true;
}

// Strings of arbitrary length precede many fields, so values may be unaligned in the mapping;
// memcpy copes where a pointer cast would not. The bytes are taken in host order.
template <class T>
bool cursor_read(Cursor* cursor, T* out) {
    const std::uint64_t at = cursor->pos;
    if (!cursor_skip(cursor, sizeof(T))) return false;
    std::memcpy(out, cursor->base + at, sizeof(T));
    return true;
}

// Reads a field the format requires; a field past the end ends the process.
template <class T>
T read_field(Cursor* cursor) {
    T value{};
    if (!cursor_read(cursor, &value)) keel_die(cursor->error);
    return value;
}

// Moves past one value without decoding it, which is also how each value gets bounds-checked: the
// getters later read at value_offset and add no check of their own. A false return leaves the
// reason in the cursor.
bool skip_value(Cursor* cursor, std::uint32_t type, std::uint32_t depth) {
    if (depth >= kMaxNesting) {
        cursor_error(cursor, "metadata array nesting is too deep");
        return false;
    }
    if (const std::uint64_t size = scalar_value_size(type); size != 0) return cursor_skip(cursor, size);
    if (type == KEEL_GGUF_STRING) {
        std::uint64_t length = 0;
        return cursor_read(cursor, &length) && cursor_skip(cursor, length);
    }
    if (type != KEEL_GGUF_ARRAY) {
        cursor_error(cursor, "unknown GGUF metadata type");
        return false;
    }
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!cursor_read(cursor, &element_type) || !cursor_read(cursor, &count)) return false;
    if (const std::uint64_t size = scalar_value_size(element_type); size != 0) {
        // Fixed-size elements are passed in one step: 1000 u32 values move 4000 bytes. The
        // division test keeps count * size from wrapping to a small number that would pass the
        // bounds check.
        if (count > UINT64_MAX / size) {
            cursor_error(cursor, "metadata array is too large");
            return false;
        }
        return cursor_skip(cursor, count * size);
    }
    // Strings and nested arrays vary in length and are walked one by one. Each consumes at least
    // its 8-byte length or 12-byte array header, so an inflated count stops at the end of the
    // file.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!skip_value(cursor, element_type, depth + 1)) return false;
    }
    return true;
}

bool names_equal(const char* stored, std::uint64_t stored_len, const char* wanted) {
    const std::size_t wanted_len = std::strlen(wanted);
    // Stored names have no terminator, so the lengths are compared first and memcmp then stays
    // inside the stored name.
    return stored_len == wanted_len && std::memcmp(stored, wanted, wanted_len) == 0;
}

bool starts_with(const char* text, std::uint64_t len, const char* prefix) {
    const std::size_t prefix_len = std::strlen(prefix);
    return len >= prefix_len && std::memcmp(text, prefix, prefix_len) == 0;
}

const keel_kv* find_kv(const keel_model* model, const char* key) {
    for (std::uint64_t i = 0; i < model->n_kv; ++i) {
        if (names_equal(model->kv[i].key, model->kv[i].key_len, key)) return &model->kv[i];
    }
    return nullptr;
}

const keel_kv* find_typed(const keel_model* model, const char* key, std::uint32_t type) {
    const keel_kv* kv = find_kv(model, key);
    return kv != nullptr && kv->type == type ? kv : nullptr;
}

// The descriptor and the mapping go into the record as soon as they exist, so
// model_close releases them whatever fault follows.
void map_file(keel_model* model, const char* path, int shared) {
    model->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (model->fd < 0) keel_die_errno("cannot open model", path);
    struct stat info {};
    if (fstat(model->fd, &info) != 0) keel_die_errno("cannot stat model", path);
    // 32 bytes cover the magic, the version and the two counts, 24 in all, so model_open can
    // compare the magic without a check of its own.
    if (info.st_size < 32) keel_die("model file is too small to be GGUF");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    void* base = mmap(nullptr, size, PROT_READ, shared ? MAP_SHARED : MAP_PRIVATE, model->fd, 0);
    if (base == MAP_FAILED) keel_die_errno("cannot mmap model", path);
    model->base = static_cast<const std::uint8_t*>(base);
    model->size = size;
}

void read_metadata(keel_model* model, Cursor* cursor) {
    // calloc may return null for zero entries, which would look like exhausted memory; asking for
    // one entry avoids that.
    model->kv = static_cast<keel_kv*>(std::calloc(model->n_kv == 0 ? 1 : model->n_kv, sizeof(keel_kv)));
    if (model->kv == nullptr) keel_die("out of memory while allocating metadata table");
    model->alignment = kDefaultAlignment;
    for (std::uint64_t i = 0; i < model->n_kv; ++i) {
        keel_kv& kv = model->kv[i];
        kv.key_len = read_field<std::uint64_t>(cursor);
        kv.key = reinterpret_cast<const char*>(cursor->base + cursor->pos);
        if (!cursor_skip(cursor, kv.key_len)) keel_die(cursor->error);
        kv.type = read_field<std::uint32_t>(cursor);
        kv.value_offset = cursor->pos;
        // Picked up in passing because read_tensors needs it to find the data. The value has not
        // been bounds-checked yet, hence the test for 4 bytes, and 0 is ignored since the
        // alignment is used as a divisor.
        if (kv.type == KEEL_GGUF_U32 && names_equal(kv.key, kv.key_len, "general.alignment") &&
            cursor->size - cursor->pos >= 4) {
            const std::uint32_t alignment = model_read<std::uint32_t>(model, cursor->pos);
            if (alignment != 0) model->alignment = alignment;
        }
        if (!skip_value(cursor, kv.type, 0)) keel_die(cursor->error);
    }
}

// The byte size of a tensor's data; 0 with a warning for a type the engine
// does not know or a size that does not fit 64 bits.
std::uint64_t tensor_bytes(const keel_tensor& tensor) {
    const keel_type_info* info = tensor_type_info(tensor.type);
    if (info != nullptr) {
        // Rounds up to whole blocks: 1000 q4_k elements fill 3 blocks of 256 and part of a fourth,
        // so 4 * 144 = 576 bytes.
        const std::uint64_t blocks =
            tensor.n_elements / info->block_elements + (tensor.n_elements % info->block_elements != 0 ? 1 : 0);
        if (blocks <= UINT64_MAX / info->block_bytes) return blocks * info->block_bytes;
    }
    keel_log(stderr, KEEL_LOG_WARNING, "keel: warning: tensor %.*s has unsupported GGUF type %u\n",
             static_cast<int>(tensor.name_len), tensor.name, tensor.type);
    return 0;
}

void read_tensor_info(keel_tensor* tensor, Cursor* cursor) {
    tensor->name_len = read_field<std::uint64_t>(cursor);
    tensor->name = reinterpret_cast<const char*>(cursor->base + cursor->pos);
    if (!cursor_skip(cursor, tensor->name_len)) keel_die(cursor->error);
    tensor->n_dims = read_field<std::uint32_t>(cursor);
    if (tensor->n_dims < 1 || tensor->n_dims > kMaxDims) keel_die("tensor has an unsupported number of dimensions");
    tensor->n_elements = 1;
    for (std::uint32_t d = 0; d < tensor->n_dims; ++d) {
        tensor->dims[d] = read_field<std::uint64_t>(cursor);
        // A zero dimension makes the count 0 and skips the division; otherwise a product beyond 64
        // bits is refused before it is formed.
        if (tensor->dims[d] != 0 && tensor->n_elements > UINT64_MAX / tensor->dims[d])
            keel_die("tensor element count overflow");
        tensor->n_elements *= tensor->dims[d];
    }
    tensor->type = read_field<std::uint32_t>(cursor);
    tensor->rel_offset = read_field<std::uint64_t>(cursor);
    tensor->n_bytes = tensor_bytes(*tensor);
}

void read_tensors(keel_model* model, Cursor* cursor) {
    model->tensors =
        static_cast<keel_tensor*>(std::calloc(model->n_tensors == 0 ? 1 : model->n_tensors, sizeof(keel_tensor)));
    if (model->tensors == nullptr) keel_die("out of memory while allocating tensor table");
    for (std::uint64_t i = 0; i < model->n_tensors; ++i) read_tensor_info(&model->tensors[i], cursor);

    // Data begins at the next multiple of the alignment after the last descriptor, so offsets can
    // only be resolved in a second pass. With alignment 32, position 1000 leaves remainder 8 and
    // gives 1024.
    const std::uint64_t remainder = cursor->pos % model->alignment;
    model->data_offset = remainder == 0 ? cursor->pos : cursor->pos + (model->alignment - remainder);
    for (std::uint64_t i = 0; i < model->n_tensors; ++i) {
        keel_tensor& tensor = model->tensors[i];
        if (tensor.rel_offset > UINT64_MAX - model->data_offset) keel_die("tensor offset overflow");
        tensor.offset = model->data_offset + tensor.rel_offset;
        // Tensors of size 0, including those of unknown type, skip the range check and stay in the
        // table. Testing the offset against the file size first keeps the subtraction from
        // wrapping.
        if (tensor.n_bytes != 0 && (tensor.offset > model->size || tensor.n_bytes > model->size - tensor.offset))
            keel_fatal("keel: tensor '%.*s' points outside the file (%llu bytes at byte %llu of %llu)\n",
                       static_cast<int>(std::min<std::uint64_t>(tensor.name_len, 256)), tensor.name,
                       static_cast<unsigned long long>(tensor.n_bytes),
                       static_cast<unsigned long long>(tensor.offset), static_cast<unsigned long long>(model->size));
        if (tensor.n_bytes > model->max_tensor_bytes) model->max_tensor_bytes = tensor.n_bytes;
    }
}

}  // namespace

std::uint64_t scalar_value_size(std::uint32_t type) {
    switch (type) {
        case KEEL_GGUF_U8:
        case KEEL_GGUF_I8:
        case KEEL_GGUF_BOOL: return 1;
        case KEEL_GGUF_U16:
        case KEEL_GGUF_I16: return 2;
        case KEEL_GGUF_U32:
        case KEEL_GGUF_I32:
        case KEEL_GGUF_F32: return 4;
        case KEEL_GGUF_U64:
        case KEEL_GGUF_I64:
        case KEEL_GGUF_F64: return 8;
        default: return 0;
    }
}

const keel_type_info* tensor_type_info(std::uint32_t type) {
    if (type >= std::size(kTypes) || kTypes[type].name == nullptr) return nullptr;
    return &kTypes[type];
}

const char* tensor_type_name(std::uint32_t type) {
    const keel_type_info* info = tensor_type_info(type);
    return info != nullptr ? info->name : "unknown";
}

void model_open(keel_model* model, const char* path, int shared, int advise) {
    std::memset(model, 0, sizeof *model);
    // 0 is a valid descriptor, so the cleared record needs -1 to read as closed; model_close tests
    // for exactly this.
    model->fd = -1;
    map_file(model, path, shared);

    Cursor cursor{model->base, model->size, 0, {}};
    if (std::memcmp(model->base, "GGUF", 4) != 0) keel_die("model is not a GGUF file");
    cursor.pos = 4;
    model->version = read_field<std::uint32_t>(&cursor);
    model->n_tensors = read_field<std::uint64_t>(&cursor);
    model->n_kv = read_field<std::uint64_t>(&cursor);
    if (model->version != 3) keel_die("only GGUF v3 is supported");

    read_metadata(model, &cursor);
    read_tensors(model, &cursor);

    // Only a private mapping gets the read-ahead hint, and a refusal just warns because the
    // mapping works without it. posix_madvise returns the error number instead of setting errno.
    if (advise && !shared) {
        const int error = posix_madvise(const_cast<std::uint8_t*>(model->base), model->size, POSIX_MADV_WILLNEED);
        if (error != 0)
            keel_log(stderr, KEEL_LOG_WARNING, "keel: warning: POSIX_MADV_WILLNEED failed for CPU model mapping: %s\n",
                     std::strerror(error));
    }
}

// Also handles a record abandoned partway, where the tables and the mapping may still be null.
// Resetting fd makes a second call return 0 without doing anything; otherwise the result is that
// of close.
int model_close(keel_model* model) {
    if (model == nullptr || model->fd < 0) return 0;
    std::free(model->kv);
    std::free(model->tensors);
    if (model->base != nullptr) munmap(const_cast<std::uint8_t*>(model->base), model->size);
    const int result = close(model->fd);
    std::memset(model, 0, sizeof *model);
    model->fd = -1;
    return result;
}

bool model_get_string(const keel_model* model, const char* key, keel_text* out) {
    const keel_kv* kv = find_typed(model, key, KEEL_GGUF_STRING);
    if (kv == nullptr) return false;
    // A string value is an 8-byte length followed by its text. The result is a view without a
    // terminator, valid until model_close.
    out->len = model_read<std::uint64_t>(model, kv->value_offset);
    out->data = reinterpret_cast<const char*>(model->base + kv->value_offset + 8);
    return true;
}

std::uint32_t required_u32(const keel_model* model, const char* key) {
    std::uint32_t value = 0;
    if (!model_get_u32(model, key, &value)) {
        keel_fatal("keel: required metadata key is missing: %s\n", key);
    }
    return value;
}

bool model_get_u32(const keel_model* model, const char* key, std::uint32_t* out) {
    const keel_kv* kv = find_typed(model, key, KEEL_GGUF_U32);
    if (kv == nullptr) return false;
    *out = model_read<std::uint32_t>(model, kv->value_offset);
    return true;
}

bool required_bool(const keel_model* model, const char* key) {
    const keel_kv* kv = find_typed(model, key, KEEL_GGUF_BOOL);
    if (kv == nullptr) {
        keel_fatal("keel: required metadata key is missing: %s\n", key);
    }
    return model_read<std::uint8_t>(model, kv->value_offset) != 0;
}

// Accepts the narrower u32 encoding as well and widens it; other types, signed ones included,
// return false and leave out untouched.
bool model_get_u64_compat(const keel_model* model, const char* key, std::uint64_t* out) {
    const keel_kv* kv = find_kv(model, key);
    if (kv == nullptr) return false;
    if (kv->type == KEEL_GGUF_U32) {
        *out = model_read<std::uint32_t>(model, kv->value_offset);
        return true;
    }
    if (kv->type == KEEL_GGUF_U64) {
        *out = model_read<std::uint64_t>(model, kv->value_offset);
        return true;
    }
    return false;
}

// Integers beyond 2^24 = 16777216 in size may be rounded, as may f64 values. Bools, strings,
// arrays and integers of other widths are refused.
bool model_get_f32_compat(const keel_model* model, const char* key, float* out) {
    const keel_kv* kv = find_kv(model, key);
    if (kv == nullptr) return false;
    switch (kv->type) {
        case KEEL_GGUF_U32: *out = static_cast<float>(model_read<std::uint32_t>(model, kv->value_offset)); return true;
        case KEEL_GGUF_I32: *out = static_cast<float>(model_read<std::int32_t>(model, kv->value_offset)); return true;
        case KEEL_GGUF_F32: *out = model_read<float>(model, kv->value_offset); return true;
        case KEEL_GGUF_F64: *out = static_cast<float>(model_read<double>(model, kv->value_offset)); return true;
        default: return false;
    }
}

bool model_get_array(const keel_model* model, const char* key, keel_array* out) {
    const keel_kv* kv = find_typed(model, key, KEEL_GGUF_ARRAY);
    if (kv == nullptr) return false;
    // An array value is a 4-byte element type, an 8-byte count, then the elements: with
    // value_offset 100 the two are read at 100 and 104, and the elements start at 112. Any element
    // type is accepted, so the caller has to look at type before reading them.
    out->type = model_read<std::uint32_t>(model, kv->value_offset);
    out->count = model_read<std::uint64_t>(model, kv->value_offset + 4);
    out->offset = kv->value_offset + 12;
    return true;
}

bool model_get_u32_any(const keel_model* model, const char* const keys[3], std::uint32_t* out) {
    for (int i = 0; i < 3; ++i) {
        if (model_get_u32(model, keys[i], out)) return true;
    }
    return false;
}

const keel_tensor* model_find_tensor(const keel_model* model, const char* name) {
    for (std::uint64_t i = 0; i < model->n_tensors; ++i) {
        if (names_equal(model->tensors[i].name, model->tensors[i].name_len, name)) return &model->tensors[i];
    }
    return nullptr;
}

// Maps a tensor name to its placement entry: blk.12.x gives 13 when n_layer exceeds 12. A number
// at or past n_layer, no digits, five digits or no dot after them falls back to entry 0, the one
// for tensors of no layer.
std::uint32_t tensor_to_entry(const char* name, std::uint64_t name_len, std::uint32_t n_layer) {
    if (starts_with(name, name_len, "blk.")) {
        std::uint64_t i = 4;
        // The digit scan below takes at most five characters, so this stays at or below 99999 and
        // cannot overflow however long the number in the name is.
        std::uint32_t layer = 0;
        while (i < name_len && i < 9 && name[i] >= '0' && name[i] <= '9') layer = layer * 10 + (name[i++] - '0');
        const std::uint64_t digits = i - 4;
        const bool dotted = i < name_len && name[i] == '.';
        return digits >= 1 && digits <= 4 && dotted && layer < n_layer ? layer + 1 : 0;
    }
    if (names_equal(name, name_len, "output_norm.weight") || names_equal(name, name_len, "output.weight") ||
        starts_with(name, name_len, "output_hc_") || starts_with(name, name_len, "mtp."))
        return n_layer + 1;
    return 0;
}
