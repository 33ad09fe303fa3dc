#!/usr/bin/python3
"""The Qwen3.5 vision tower in torch, float64, written from its definition
and independent of the array runtime: patches counted row-major and put into
merge-window order by an explicit permutation, positions resampled with
torch's own bilinear interpolation (align_corners) from the square table.

Usage: qwen35_vision_reference.py tower <unused> <inputs.safetensors> <outputs.safetensors> heads,patch,merge
Inputs: "pixels" [1, H, W, C], "pos_embed" [n * n, D] and the tower's
parameters under their module paths. Output: "tokens" [1, N / m^2, O].
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402


def window_order(gh, gw, m):
    """Row-major patch indices in merge-window order."""
    order = []
    for a in range(gh // m):
        for b in range(gw // m):
            for j in range(m):
                for k in range(m):
                    order.append((a * m + j) * gw + b * m + k)
    return torch.tensor(order)


def tower(t, heads, patch, m):
    pixels = t["pixels"]
    b, h, w, c = pixels.shape
    gh, gw = h // patch, w // patch
    video = pixels.permute(0, 3, 1, 2)[:, :, None].repeat(1, 1, 2, 1, 1)  # [B, C, 2, H, W]
    weight = t["patch_embed.proj.weight"].permute(0, 4, 1, 2, 3)  # [D, C, T, p, p]
    x = F.conv3d(video, weight, t["patch_embed.proj.bias"], stride=(2, patch, patch))
    d = x.shape[1]
    x = x.reshape(b, d, gh * gw).transpose(1, 2)  # row-major patches
    table = t["pos_embed"]
    n = int(math.isqrt(table.shape[0]))
    grid = table.reshape(1, n, n, d).permute(0, 3, 1, 2)
    pos = F.interpolate(grid, size=(gh, gw), mode="bilinear", align_corners=True)
    x = x + pos[0].permute(1, 2, 0).reshape(gh * gw, d)
    order = window_order(gh, gw, m)
    x = x[:, order]

    head_dim = d // heads
    half = head_dim // 2
    inv = 1.0 / 10000 ** (torch.arange(0, half, 2, dtype=torch.float64) / half)
    rows = (order // gw).double()
    cols = (order % gw).double()
    angles = torch.cat([rows[:, None] * inv, cols[:, None] * inv], -1)  # [N, half]
    cos, sin = angles.cos()[None, :, None], angles.sin()[None, :, None]

    def ln(v, p):
        return F.layer_norm(v, (d,), t[p + ".weight"], t[p + ".bias"], 1e-6)

    def lin(v, p):
        return v @ t[p + ".weight"].T + t[p + ".bias"]

    def gelu(v):
        return v * (1 + torch.erf(v / math.sqrt(2))) / 2

    def rotate(v):
        x1, x2 = v[..., :half], v[..., half:]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)

    i = 0
    while f"blocks.{i}.norm1.weight" in t:
        p = f"blocks.{i}."
        y = ln(x, p + "norm1")
        qkv = lin(y, p + "attn.qkv").reshape(b, -1, 3, heads, head_dim)
        q, k, v = rotate(qkv[:, :, 0]), rotate(qkv[:, :, 1]), qkv[:, :, 2]
        q, k, v = (z.transpose(1, 2) for z in (q, k, v))
        att = ((q @ k.transpose(-1, -2)) / math.sqrt(head_dim)).softmax(-1) @ v
        x = x + lin(att.transpose(1, 2).reshape(b, -1, d), p + "attn.proj")
        x = x + lin(gelu(lin(ln(x, p + "norm2"), p + "mlp.linear_fc1")), p + "mlp.linear_fc2")
        i += 1
    y = ln(x, "merger.norm").reshape(b, -1, d * m * m)
    return {"tokens": lin(gelu(lin(y, "merger.linear_fc1")), "merger.linear_fc2")}


def main():
    _, _, inputs, outputs, numbers = sys.argv[1:6]
    t = {k: torch.from_numpy(np.asarray(v, np.float64)) for k, v in read_safetensors(inputs).items()}
    heads, patch, m = (int(v) for v in numbers.split(","))
    result = tower(t, heads, patch, m)
    write_safetensors(outputs, {k: v.numpy().astype(np.float32) for k, v in result.items()})


if __name__ == "__main__":
    main()
