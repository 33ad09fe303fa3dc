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

It prints "ready" once set up; then for every line "run" on its input it
runs once and prints the seconds the run took, and it ends at end of input.
Torch runs on every core (torch.set_num_threads(os.cpu_count())).
"""
import os
import sys
import time

import torch

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "flux2"))
sys.path.insert(0, os.path.join(TESTS, "fixtures"))
from safetensors_io import read_safetensors  # noqa: E402


def inputs(path):
    return {k: torch.from_numpy(v.astype("float32")) for k, v in read_safetensors(path).items()}


def flux2_step(folder, a, geometry):
    from flux2_reference import Model

    model = Model(folder, geometry)
    ids = torch.cat([a["txtIds"], a["imgIds"]])
    return lambda: model.run(a["hiddenStates"], a["encoderHiddenStates"], a["timestep"], None, ids)[0]


def vae_decode(folder, a, geometry):
    from vae_reference import Autoencoder

    model = Autoencoder(folder, geometry)
    return lambda: model.decode(a["z"])


FIGURES = {"flux2-step": flux2_step, "vae-decode": vae_decode}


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
