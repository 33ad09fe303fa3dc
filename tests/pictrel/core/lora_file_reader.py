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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402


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
    write_safetensors(outputs, {name: tensors[name] for name in sorted(tensors)}, metadata)


if __name__ == "__main__":
    main()
