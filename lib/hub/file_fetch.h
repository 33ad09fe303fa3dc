#pragma once
// The resumable transfer of one repository file, over either transport: the
// file arrives in a partial file beside its name, continued with a byte range
// when one is there, and is moved to its name once whole. This is where it is
// decided what a partial proves (a 416 whose total is its size: it is whole
// already; a 416 of another size, or a 206 from elsewhere: it is no prefix of
// the file), that a transfer past the listed size is stopped, that an answer
// ending short of it, or whose SHA-256 is not the listed one, is never moved
// into place, and when a
// partial is kept for a later run, removed, or fetched again from the start.
//
//   curl_transport::CurlTransport curl(false);
//   const auto fetched = file_fetch::fetchFile(
//       curl, {url, token, dest + ".partial", dest, listed_size, file_fetch::Resume::continueOnly, {}});
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "hub/hub_transport.h"

namespace file_fetch {

// What is done with a partial file that proves no prefix of the file, and
// with what a failed transfer left.
enum class Resume {
    // The partial is only ever continued: one that proves no prefix fails the
    // file and stays as it is, for the user to delete, and a failure keeps
    // whatever arrived (the server's pulls).
    continueOnly,
    // One that proves no prefix is removed and the file fetched again from
    // the start, once; after a failure the partial is kept only when a later
    // run can continue it: it holds bytes, and they did not come from a
    // server that answered 200 without taking ranges (the image program's
    // downloads).
    restartOnce,
};

struct FileRequest {
    std::string url;
    std::optional<std::string> token;
    std::filesystem::path partial;
    std::filesystem::path destination;
    // The size the listing gives (0: none): a transfer that passes it is
    // stopped and its partial removed, one that ends short of it is kept as
    // a partial, and a partial is whole only at it.
    std::uint64_t listed_size = 0;
    Resume resume = Resume::continueOnly;
    hub_transport::TransferWatch watch;  // may be empty
    // The SHA-256 the listing gives, lower-case hexadecimal (empty: none): a
    // whole file of another digest is removed (and, under restartOnce,
    // fetched again once) instead of taking its name.
    std::string listed_sha256;
};

enum class Outcome {
    fetched,     // the file lies at its destination
    notStarted,  // the transfer could not begin (`error`)
    brokeOff,    // the transfer broke off (`error`: the record's failure)
    refused,     // the answer held no body of the file (the record's status)
    tooLarge,    // more than the listed size came; the partial is removed
    tooShort,    // the answer ended short of the listed size; the partial is kept
    corrupt,     // the whole file's SHA-256 is not the listed one; the partial is removed
    notMoved,    // the whole partial could not be renamed (`move_error`)
};

struct FileFetch {
    Outcome outcome = Outcome::fetched;
    hub_transport::FileTransfer transfer;  // the last request's record
    std::optional<base::Error> error;
    std::error_code move_error;
    bool partial_kept = false;  // after a failure: the partial holds bytes a later run continues
};

FileFetch fetchFile(hub_transport::FileTransport& transport, const FileRequest& request);

}  // namespace file_fetch
