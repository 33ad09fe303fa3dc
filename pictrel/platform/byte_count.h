#pragma once
// Byte counts as users read them.
#include <cstdint>
#include <string>

namespace byte_count {

// Decimal megabytes or gigabytes (multiples of 1000), as a file-size
// formatter limited to those two units writes them: "12.3 MB", "1.23 GB",
// "1,000 MB"; trailing fractional zeros are dropped.
std::string formatSize(std::int64_t bytes);

// The unit that suits the count, in decimal units: "512 B", "245.0 kB",
// "12.0 MB", "1.23 GB".
std::string readableSize(double bytes);

}  // namespace byte_count
