#pragma once
// Bytes written as lower-case hexadecimal, two digits a byte (digests, ids).
#include <span>
#include <string>

namespace base {

std::string hexOf(std::span<const unsigned char> bytes);

}  // namespace base
