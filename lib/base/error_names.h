#pragma once
// Names of the errors that a caller tells apart from other errors (it compares
// error.name with one of these). The code that fails with such an error and
// the code that checks for it both use the constant, so a misspelt name does
// not compile. Errors only ever logged or passed on keep their literal names.
namespace base::errors {

// Reading and writing files and connections.
inline constexpr const char* kFileNotFound = "FileNotFound";
inline constexpr const char* kReadFailed = "ReadFailed";
inline constexpr const char* kWriteFailed = "WriteFailed";
inline constexpr const char* kStreamTooLong = "StreamTooLong";
inline constexpr const char* kOutOfMemory = "OutOfMemory";

// Model discovery, the registry and loading.
inline constexpr const char* kNoGgufFile = "NoGgufFile";
inline constexpr const char* kOnlyMmprojGgufFile = "OnlyMmprojGgufFile";
inline constexpr const char* kNoDefaultModel = "NoDefaultModel";
inline constexpr const char* kUnknownModelId = "UnknownModelId";
inline constexpr const char* kDuplicateId = "DuplicateId";
inline constexpr const char* kNotLoaded = "NotLoaded";
inline constexpr const char* kLoadFailed = "LoadFailed";
inline constexpr const char* kInsufficientMemory = "InsufficientMemory";
inline constexpr const char* kNotEnoughMemory = "NotEnoughMemory";
inline constexpr const char* kMissingVisionWeights = "MissingVisionWeights";
inline constexpr const char* kWeightShapeMismatch = "WeightShapeMismatch";

// Requests and generation.
inline constexpr const char* kShutdown = "Shutdown";
inline constexpr const char* kMediaJobFailed = "MediaJobFailed";
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kPromptTooLong = "PromptTooLong";
inline constexpr const char* kInvalidTokenId = "InvalidTokenId";
inline constexpr const char* kContextFull = "ContextFull";
inline constexpr const char* kRemoteImageUrl = "RemoteImageUrl";
inline constexpr const char* kNotDataUrl = "NotDataUrl";
inline constexpr const char* kNotImageDataUrl = "NotImageDataUrl";
inline constexpr const char* kWrongModality = "WrongModality";

// LoRA adapters asked for by image and video requests.
inline constexpr const char* kTooManyLoras = "TooManyLoras";
inline constexpr const char* kTooManyLoraPaths = "TooManyLoraPaths";
inline constexpr const char* kBadLoraPath = "BadLoraPath";
inline constexpr const char* kBadLoraPathsJson = "BadLoraPathsJson";
inline constexpr const char* kBadLoraScalesJson = "BadLoraScalesJson";
inline constexpr const char* kLoraNoMatch = "LoraNoMatch";
inline constexpr const char* kLoraShapeMismatch = "LoraShapeMismatch";
inline constexpr const char* kTurboLoraIncomplete = "TurboLoraIncomplete";

// Transfers from the model hub.
inline constexpr const char* kTransferCancelled = "cancelled";
inline constexpr const char* kUnexpectedRange = "unexpectedRange";

// Peers on the local network.
inline constexpr const char* kPeerUnreachable = "PeerUnreachable";
inline constexpr const char* kSelfFetch = "SelfFetch";

// The image program's own errors, named as its callers show them.
inline constexpr const char* kDecodingError = "decodingError";
inline constexpr const char* kInterrupted = "interrupted";

}  // namespace base::errors
