#include "http/multipart.h"

#include <algorithm>

#include "base/text.h"

namespace multipart {

namespace {

// Fills the part's fields from its header block, line by line.
void readHeaders(std::string_view headers, Part& part) {
    constexpr std::string_view kDisposition = "content-disposition:";
    constexpr std::string_view kType = "content-type:";
    while (true) {
        std::size_t end = headers.find("\r\n");
        std::string_view line = headers.substr(0, end);
        if (line.size() >= 20 && base::startsWithIgnoringCase(line, kDisposition)) {
            part.name = paramValue(line, "name=").value_or(std::string_view{});
            part.filename = paramValue(line, "filename=");
        } else if (line.size() >= 13 && base::startsWithIgnoringCase(line, kType)) {
            part.contentType = base::trim(line.substr(kType.size()), base::kSpaceTab);
        }
        if (end == std::string_view::npos) return;
        headers.remove_prefix(end + 2);
    }
}

}  // namespace

std::optional<std::string_view> boundaryFromContentType(std::string_view value) {
    if (value.size() < 19 || !base::containsIgnoringCase(value, "multipart/form-data")) return std::nullopt;
    std::size_t at = base::findIgnoringCase(value, "boundary=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t i = value.find_first_not_of(base::kSpaceTab, at + 9);
    if (i == std::string_view::npos) return std::nullopt;
    if (value[i] == '"') {
        std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1) return std::nullopt;
        return value.substr(i + 1, close - i - 1);
    }
    std::size_t end = value.find_first_of("\n\r ;", i);
    std::string_view boundary = value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (boundary.empty() || boundary.size() > kMaxBoundary) return std::nullopt;
    return boundary;
}

std::optional<std::string_view> paramValue(std::string_view line, std::string_view key) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = base::findIgnoringCase(line, key, from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t before = base::trimRight(line.substr(0, at), base::kSpaceTab).size();
        if (at == 0 || (before > 0 && line[before - 1] == ';')) {
            std::string_view rest = line.substr(at + key.size());
            if (rest.empty()) return std::nullopt;
            if (rest.front() == '"') {
                std::size_t close = rest.find('"', 1);
                if (close == std::string_view::npos) return std::nullopt;
                return rest.substr(1, close - 1);
            }
            std::string_view value = rest.substr(0, rest.find_first_of(" ;"));
            if (value.empty()) return std::nullopt;
            return value;
        }
        from = at + 1;
    }
}

Iterator::Iterator(std::string_view body, std::string_view boundary) : body_(body) {
    const std::size_t n = std::min(boundary.size(), kMaxBoundary);
    delimiter_[0] = '-';
    delimiter_[1] = '-';
    std::copy_n(boundary.data(), n, delimiter_.data() + 2);
    delimiterLength_ = n + 2;
}

std::optional<Part> Iterator::next() {
    if (done_) return std::nullopt;
    auto stop = [this] {
        done_ = true;
        return std::nullopt;
    };
    std::size_t at = body_.find(delimiter(), position_);
    if (at == std::string_view::npos) return stop();
    std::size_t headerStart = at + delimiterLength_;
    std::string_view behind = body_.substr(headerStart);
    if (behind.starts_with("\r\n")) headerStart += 2;
    else if (behind.starts_with("--")) return stop();
    else if (behind.starts_with("\n")) headerStart += 1;
    else return stop();

    std::size_t headerEnd = body_.find("\r\n\r\n", headerStart);
    if (headerEnd == std::string_view::npos) return stop();
    const std::size_t dataStart = headerEnd + 4;

    Part part;
    std::size_t following = body_.find(delimiter(), dataStart);
    if (following != std::string_view::npos) {
        std::size_t dataEnd = following;
        if (dataEnd >= dataStart + 2 && body_.substr(dataEnd - 2, 2) == "\r\n") dataEnd -= 2;
        part.data = body_.substr(dataStart, dataEnd - dataStart);
        position_ = following;
    } else {
        part.data = body_.substr(dataStart);
        position_ = body_.size();
        done_ = true;
    }
    readHeaders(body_.substr(headerStart, headerEnd - headerStart), part);
    return part;
}

}  // namespace multipart
