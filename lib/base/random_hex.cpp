#include "base/random_hex.h"

#include "base/hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace base {

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
        else if (errno != EINTR) break;  // cannot happen on Linux 3.17 and later
    }
    return hexOf(raw);
}

}  // namespace base
