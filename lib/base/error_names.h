#pragma once
// Names of the errors that a caller tells apart from other errors (it compares
// error.name with one of these). The code that fails with such an error and
// the code that checks for it both use the constant, so a misspelt name does
// not compile. Errors only ever logged or passed on keep their literal names.
namespace base::errors {

// Reading files.
inline constexpr const char* kFileNotFound = "FileNotFound";
inline constexpr const char* kReadFailed = "ReadFailed";
inline constexpr const char* kStreamTooLong = "StreamTooLong";

// Model discovery, the registry and loading.
inline constexpr const char* kNoGgufFile = "NoGgufFile";
inline constexpr const char* kOnlyMmprojGgufFile = "OnlyMmprojGgufFile";
inline constexpr const char* kNoDefaultModel = "NoDefaultModel";
inline constexpr const char* kDuplicateId = "DuplicateId";
inline constexpr const char* kNotLoaded = "NotLoaded";
inline constexpr const char* kLoadFailed = "LoadFailed";
inline constexpr const char* kInsufficientMemory = "InsufficientMemory";
inline constexpr const char* kMissingVisionWeights = "MissingVisionWeights";

// Requests and generation.
inline constexpr const char* kShutdown = "Shutdown";
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kPromptTooLong = "PromptTooLong";
inline constexpr const char* kInvalidTokenId = "InvalidTokenId";
inline constexpr const char* kContextFull = "ContextFull";

}  // namespace base::errors
