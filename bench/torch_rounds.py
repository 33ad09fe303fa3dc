#!/usr/bin/python3
"""The python3-torch side of the media benches: one of the tests' float32
torch references, set up once on the files the bench wrote, run once per
request so that the bench can alternate it with its own engine round by
round on the same weights.

usage: torch_rounds.py <figure> <folder> <inputs.safetensors> [geometry]

figures:
  flux2-step   one forward of tests/flux2/flux2_reference.py's transformer
               (<folder>/model.safetensors, geometry heads:theta:axes) on
               hiddenStates, encoderHiddenStates, timestep, imgIds, txtIds
  vae-decode   one decode of tests/flux2/vae_reference.py's autoencoder
               (<folder>/diffusion_pytorch_model.safetensors, geometry
               levels:layers:groups) of the latents "z"
  acestep-dit  one forward of tests/audio/acestep_reference.py's diffusion
               transformer (<folder>/model.safetensors, geometry its JSON
               settings) on xt, context, cond and t; each weight is widened
               to float32 once, on its first use

It prints "ready" once set up; then for every line "run" on its input it
runs once and prints the seconds the run took, and it ends at end of input.
Torch runs on every core (torch.set_num_threads(os.cpu_count())).
"""
import json
import os
import struct
import sys
import time

import torch

sys.dont_write_bytecode = True  # nothing cached into the source tree
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "flux2"))
sys.path.insert(0, os.path.join(TESTS, "audio"))
sys.path.insert(0, os.path.join(TESTS, "fixtures"))
import numpy as np  # noqa: E402
from safetensors_io import DTYPES, read_safetensors  # noqa: E402


def inputs(path):
    return {k: torch.from_numpy(v.astype("float32")) for k, v in read_safetensors(path).items()}


def mapped_tensors(path):
    """The file's tensors as float32 torch tensors, widened one by one from a
    mapping of the file, so that its bytes are never held whole beside them
    (bfloat16 and the types of tests/fixtures/safetensors_io.py)."""
    raw = np.memmap(path, np.uint8, "r")
    (n,) = struct.unpack("<Q", raw[:8].tobytes())
    header = json.loads(raw[8 : 8 + n].tobytes())
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = (8 + n + o for o in info["data_offsets"])
        if info["dtype"] == "BF16":
            a = (raw[start:end].view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        else:
            a = raw[start:end].view(DTYPES[info["dtype"]]).astype(np.float32)
        out[name] = torch.from_numpy(a.reshape(info["shape"]))
    return out


def flux2_step(folder, a, geometry):
    import flux2_reference
    from flux2_reference import Model

    flux2_reference.tensors = mapped_tensors
    model = Model(folder, geometry)
    ids = torch.cat([a["txtIds"], a["imgIds"]])
    return lambda: model.run(a["hiddenStates"], a["encoderHiddenStates"], a["timestep"], None, ids)[0]


def vae_decode(folder, a, geometry):
    from vae_reference import Autoencoder

    model = Autoencoder(folder, geometry)
    return lambda: model.decode(a["z"])


def acestep_dit(folder, a, settings):
    import acestep_reference as ace

    weights = ace.Weights(os.path.join(folder, "model.safetensors"))
    widened, widen = {}, weights.get
    weights.get = lambda name: widened[name] if name in widened else widened.setdefault(name, widen(name))
    s, t = json.loads(settings), float(a["t"][0])
    return lambda: ace.dit(weights, a["xt"], a["context"], a["cond"], t, s)


FIGURES = {"flux2-step": flux2_step, "vae-decode": vae_decode, "acestep-dit": acestep_dit}


def main():
    figure, folder, path = sys.argv[1:4]
    geometry = sys.argv[4] if len(sys.argv) > 4 else ""
    torch.set_num_threads(os.cpu_count())
    with torch.no_grad():
        run = FIGURES[figure](folder, inputs(path), geometry)
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() != "run":
                continue
            start = time.perf_counter()
            run()
            print("%.6f" % (time.perf_counter() - start), flush=True)


if __name__ == "__main__":
    main()
