#include "core/replacing_write.h"

#include <fstream>
#include <system_error>

namespace replacing_write {

base::Result<void> writeReplacing(const std::filesystem::path& path,
                                  const std::function<base::Result<void>(const std::string&)>& write) {
    const std::filesystem::path partial = path.string() + ".partial";
    std::error_code ignored;
    if (auto written = write(partial.string()); !written) {
        std::filesystem::remove(partial, ignored);
        return written;
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::filesystem::remove(partial, ignored);
        return base::fail("fileWriteError", "cannot replace " + path.string() + ": " + ec.message());
    }
    return {};
}

base::Result<void> writeTextReplacing(const std::filesystem::path& path, const std::string& text) {
    return writeReplacing(path, [&](const std::string& partial) -> base::Result<void> {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) return base::fail("fileWriteError", "cannot write " + partial);
        return {};
    });
}

}  // namespace replacing_write
