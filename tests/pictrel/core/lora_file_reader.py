#!/usr/bin/python3
"""Reads a LoRA adapter file with nothing but its JSON header and numpy, to
check what the trainer writes independently of the array runtime.

Usage: lora_file_reader.py read <adapter file> <unused> <outputs>

Writes every tensor widened to float32 under its own name, and as metadata
the file's metadata entries plus "dtypes" (the stored dtypes, sorted, comma
separated) and "data_end" ("yes" when the last tensor ends at the file's end).
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from safetensors_io import read_safetensors  # noqa: E402


def main():
    _, adapter, _, outputs = sys.argv[1:5]
    with open(adapter, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    metadata = dict(header.pop("__metadata__", {}))
    metadata["dtypes"] = ",".join(sorted({info["dtype"] for info in header.values()}))
    end = max(info["data_offsets"][1] for info in header.values())
    metadata["data_end"] = "yes" if 8 + n + end == len(data) else "no"

    tensors = read_safetensors(adapter)
    out_header, blobs, offset = {"__metadata__": metadata}, [], 0
    for name in sorted(tensors):
        b = np.ascontiguousarray(tensors[name].astype(np.float32)).tobytes()
        out_header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(b)]}
        blobs.append(b)
        offset += len(b)
    h = json.dumps(out_header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(outputs, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


if __name__ == "__main__":
    main()
