#!/usr/bin/python3
"""The Pixtral vision tower and the multimodal projector in torch, float64,
written from their definitions and independent of the array runtime.

Usage: pixtral_reference.py <stage> <unused> <inputs.safetensors> <outputs.safetensors> <numbers>
  tower      inputs "pixels" [1, H, W, C] and the tower's parameters under
             their module paths ("patch_conv.weight", "transformer.layers.0.
             attention.q_proj.weight", ...); numbers "heads,headDim,patch,
             maxPatchesPerSide,ropeTheta,eps"; output "features" [1, L, hidden].
  projector  inputs "features" [1, L, D] and the projector's parameters;
             numbers "patchesH,patchesW,mergeSize,eps"; output "tokens".
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402


def rms_norm(x, weight, eps):
    return weight * x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps)


def rotary_table(head_dim, theta, m):
    """Row r * m + c: the row turns the even frequencies, the column the odd
    ones, and the half is repeated."""
    k = torch.arange(head_dim // 2, dtype=torch.float64)
    f = 1.0 / theta ** (2 * k / head_dim)
    fh, fw = f[0::2], f[1::2]
    rows = torch.arange(m, dtype=torch.float64)
    table = torch.zeros(m, m, head_dim // 2, dtype=torch.float64)
    table[:, :, : head_dim // 4] = rows[:, None, None] * fh
    table[:, :, head_dim // 4:] = rows[None, :, None] * fw
    table = table.reshape(m * m, head_dim // 2)
    return torch.cat([table, table], -1)


def rotate_half(x):
    x1, x2 = x.chunk(2, -1)
    return torch.cat([-x2, x1], -1)


def tower(t, numbers):
    heads, head_dim, patch, m = (int(v) for v in numbers[:4])
    theta, eps = numbers[4], numbers[5]
    x = t["pixels"].permute(0, 3, 1, 2)
    w = t["patch_conv.weight"].permute(0, 3, 1, 2)
    x = torch.nn.functional.conv2d(x, w, stride=patch)  # [B, D, h, w]
    b, d, h, wd = x.shape
    x = x.permute(0, 2, 3, 1).reshape(b, h * wd, d)
    x = rms_norm(x, t["ln_pre.weight"], eps)
    ids = torch.tensor([r * m + c for r in range(h) for c in range(wd)])
    angles = rotary_table(head_dim, theta, m)[ids]
    cos, sin = angles.cos()[None], angles.sin()[None]
    n = 0
    while f"transformer.layers.{n}.attention_norm.weight" in t:
        p = f"transformer.layers.{n}."
        y = rms_norm(x, t[p + "attention_norm.weight"], eps)

        def proj(name, v):
            return v @ t[p + name + ".weight"].T

        def split(v):
            return v.reshape(b, -1, heads, head_dim).transpose(1, 2)

        q = split(proj("attention.q_proj", y))
        k = split(proj("attention.k_proj", y))
        v = split(proj("attention.v_proj", y))
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(head_dim)
        out = scores.softmax(-1) @ v
        out = out.transpose(1, 2).reshape(b, -1, heads * head_dim)
        x = x + proj("attention.o_proj", out)
        y = rms_norm(x, t[p + "ffn_norm.weight"], eps)
        gate = torch.nn.functional.silu(proj("feed_forward.gate_proj", y))
        x = x + proj("feed_forward.down_proj", gate * proj("feed_forward.up_proj", y))
        n += 1
    return {"features": x}


def projector(t, numbers):
    ph, pw, s = (int(v) for v in numbers[:3])
    eps = numbers[3]
    x = rms_norm(t["features"], t["norm.weight"], eps)
    b, _, d = x.shape
    grid = x.reshape(b, ph, pw, d)[:, : ph // s * s, : pw // s * s]
    hm, wm = ph // s, pw // s
    merged = torch.zeros(b, hm * wm, d * s * s, dtype=torch.float64)
    for a in range(hm):
        for c in range(wm):
            block = grid[:, a * s:(a + 1) * s, c * s:(c + 1) * s]  # [B, s, s, D]
            merged[:, a * wm + c] = block.permute(0, 3, 1, 2).reshape(b, -1)
    x = merged @ t["patch_merger.merging_layer.weight"].T
    x = x @ t["linear_1.weight"].T
    x = x * (1 + torch.erf(x / math.sqrt(2))) / 2
    return {"tokens": x @ t["linear_2.weight"].T}


def main():
    stage, _, inputs, outputs, numbers = sys.argv[1:6]
    t = {k: torch.from_numpy(np.asarray(v, np.float64)) for k, v in read_safetensors(inputs).items()}
    values = [float(v) for v in numbers.split(",")]
    result = {"tower": tower, "projector": projector}[stage](t, values)
    write_safetensors(outputs, {k: v.numpy().astype(np.float32) for k, v in result.items()})


if __name__ == "__main__":
    main()
