#pragma once
// What llama.cpp takes on trust in a GGUF model file, checked before it is
// handed the file: llama.cpp ends the process on some damaged files (one
// token text twice, a layer count of 0 or past 512, a negative or NaN norm
// epsilon, a norm scale not in F32, integer weights, an alignment under 32)
// instead of refusing them. On top of the reader's checks of every size,
// type and offset (gguf_file.h) this checks the vocabulary (a tokenizer kind
// that has one, token texts unique as llama.cpp reads them, scores and token
// types one per token, merges two words each, the embedding and output
// tensors one row per token, byte tokens for a SentencePiece-style
// vocabulary), the special token ids, and the architecture's
// hyper-parameters, tensor types and, for the llama layout, tensor shapes.
//
//   if (auto ok = gguf_check::checkModelFile(fd); !ok) refuse(path + ": " + ok.error().detail);
#include "base/error.h"
#include "models/gguf_file.h"

namespace gguf_check {

// The most layers llama.cpp takes.
inline constexpr std::int64_t kMaxLayers = 512;

// Errors: InvalidGguf, its detail "<check>: <what is wrong>" (the reader's
// parts, vocabulary, special tokens, or the architecture's name); ReadFailed.
base::Result<void> checkModelFile(int fd);
// The checks after the reader's, on a file already read.
base::Result<void> checkModel(const gguf_file::File& file);

}  // namespace gguf_check
