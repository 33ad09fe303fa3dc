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
  hy3d-volume  the shape volume of tests/mesh/hunyuan3d_reference.py's
               decoder (<folder>/vae.safetensors and config.json): the latent
               transformer over "latents", then the geometry decoder on the
               points "points"; geometry "<count>" scales the decoder's time
               on those points to <count> points (weights widened once)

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
sys.path.insert(0, os.path.join(TESTS, "mesh"))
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


def hy3d_volume(folder, a, count):
    import hunyuan3d_reference as hy

    torch.set_num_threads(os.cpu_count())  # the reference keeps its tests to two
    config = json.load(open(os.path.join(folder, "config.json")))
    w = hy.Weights(os.path.join(folder, "vae.safetensors"))
    matrices, vectors, matrix, vector = {}, {}, w.weight, w.t
    w.weight = lambda p, n: matrices[p] if p in matrices else matrices.setdefault(p, matrix(p, n))
    w.t = lambda name: vectors[name] if name in vectors else vectors.setdefault(name, vector(name))
    heads, points, scale = config["vae_heads"], a["points"], float(count) / a["points"].shape[1]

    def tokens():
        x = w.linear(a["latents"], "post_kl")
        for i in range(config["vae_decoder_layers"]):
            b = "blocks.%d" % i
            h = hy.layer_norm(x, w, b + ".ln1")
            x = x + hy.vae_attention(w, b + ".attn", h, h, heads)
            x = x + hy.mlp(w, b + ".mlp", hy.layer_norm(x, w, b + ".ln2"))
        return x

    def logits(x):
        freqs = 2.0 ** torch.arange(config["num_freqs"], dtype=torch.float32)
        products = (points[..., None] * freqs).reshape(points.shape[0], points.shape[1], -1)
        q0 = w.linear(torch.cat([points, torch.sin(products), torch.cos(products)], -1), "geo.query_proj")
        kv = hy.layer_norm(x, w, "geo.ln2")
        y = q0 + hy.vae_attention(w, "geo.attn", hy.layer_norm(q0, w, "geo.ln1"), kv, heads)
        y = y + hy.mlp(w, "geo.mlp", hy.layer_norm(y, w, "geo.ln3"))
        return w.linear(hy.layer_norm(y, w, "geo.ln_post"), "geo.out_proj")

    def run():
        start = time.perf_counter()
        x = tokens()
        decoded = time.perf_counter()
        logits(x)
        return decoded - start + (time.perf_counter() - decoded) * scale

    return run


FIGURES = {"flux2-step": flux2_step, "vae-decode": vae_decode, "acestep-dit": acestep_dit, "hy3d-volume": hy3d_volume}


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
            seconds = run()
            if not isinstance(seconds, float):  # a figure that times itself returns its seconds
                seconds = time.perf_counter() - start
            print("%.6f" % seconds, flush=True)


if __name__ == "__main__":
    main()
