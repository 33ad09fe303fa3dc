#pragma once
// A reader of multipart/form-data bodies that only slices: every value it
// returns points into the caller's body or header line; nothing is decoded,
// copied or allocated, and transfer encodings inside parts are left alone.
// Malformed input simply ends the iteration.
//
//   auto boundary = multipart::boundaryFromContentType(contentType);
//   multipart::Iterator it(body, *boundary);   // boundary of 1 to 70 bytes
//   while (auto part = it.next()) { ... part->name, part->data ... }
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace multipart {

inline constexpr std::size_t kMaxBoundary = 70;

// The boundary parameter of a multipart/form-data Content-Type value (case-insensitive).
std::optional<std::string_view> boundaryFromContentType(std::string_view contentType);

// The value of `key` ("name=", "filename=") in a header line; the key counts
// only at the line's start or after a semicolon (blanks between).
std::optional<std::string_view> paramValue(std::string_view line, std::string_view key);

struct Part {
    std::string_view name;  // empty when the Content-Disposition names none
    std::optional<std::string_view> filename;
    std::optional<std::string_view> contentType;
    std::string_view data;
};

class Iterator {
public:
    // The boundary must be 1 to 70 bytes long (callers refuse others first).
    Iterator(std::string_view body, std::string_view boundary);

    // The next part, or none after the last one or at malformed input.
    std::optional<Part> next();

private:
    std::string_view delimiter() const { return {delimiter_.data(), delimiterLength_}; }

    std::string_view body_;
    std::size_t delimiterLength_ = 0;
    std::size_t position_ = 0;
    std::array<char, kMaxBoundary + 2> delimiter_{};
    bool done_ = false;
};

}  // namespace multipart
