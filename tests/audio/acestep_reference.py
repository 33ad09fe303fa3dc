#!/usr/bin/python3
"""A float32 torch reference of the ACE-Step networks, written from the model
description over the same pack files the server reads. Activations are
[1, T, C] as in the files; convolution weights are [out, kernel, in].

usage: acestep_reference.py <stage> <pack folder> <inputs.safetensors> <outputs.safetensors> '<json settings>'

settings: heads, kv_heads, head_dim, window, eps, theta (and layers, prefix for "encoder").
stages and their tensors (inputs -> outputs):
  qwen     ids (int32 [n])                         -> h [1, n, hidden]  the causal text encoder
  encoder  x [1, L, C]                             -> y [1, L, C]       the bidirectional stack of prefix
  dit      xt [1, T, 64], context [1, T, 128],
           cond [1, S, C], t [1]                   -> v [1, T, 64]      one transformer forward
  vae      z [1, L, 64]                            -> audio [1, 1920 L, 2]
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402


def dequantize(packed, scales, biases, cols):
    """Affine codes of a [rows, cols] weight packed from the least significant bit, groups along each row."""
    rows, words = packed.shape
    bits = words * 32 // cols
    shifts = np.arange(32 // bits, dtype=np.uint32) * bits
    codes = ((packed[:, :, None] >> shifts[None, None, :]) & ((1 << bits) - 1)).reshape(rows, cols)
    group = cols // scales.shape[1]
    return codes.astype(np.float32) * np.repeat(scales, group, axis=1) + np.repeat(biases, group, axis=1)


class Weights:
    def __init__(self, path):
        self.raw = read_safetensors(path)

    def has(self, name):
        return name in self.raw

    def get(self, name):
        return torch.from_numpy(np.array(self.raw[name], dtype=np.float32))

    def lin(self, prefix, x):
        if self.has(prefix + ".scales"):
            w = torch.from_numpy(dequantize(self.raw[prefix + ".weight"], self.raw[prefix + ".scales"],
                                            self.raw[prefix + ".biases"], x.shape[-1]))
        else:
            w = self.get(prefix + ".weight")
        y = x @ w.T
        return y + self.get(prefix + ".bias") if self.has(prefix + ".bias") else y


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, theta):
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float32)
    freqs = theta ** (-torch.arange(0, d // 2, dtype=torch.float32) * 2 / d)
    angles = pos[:, None] * freqs[None, :]
    cos, sin = torch.cos(angles), torch.sin(angles)
    x1, x2 = x[..., : d // 2], x[..., d // 2 :]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


def heads(x, n, d):
    return x.reshape(1, x.shape[1], n, d).transpose(1, 2)


def merge(x):
    return x.transpose(1, 2).reshape(1, x.shape[2], -1)


def attend(q, k, v, mask=None, causal=False):
    group = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(group, 1)
    v = v.repeat_interleave(group, 1)
    s = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if causal:
        n = s.shape[-1]
        s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
    if mask is not None:
        s = s + mask
    return torch.softmax(s, -1) @ v


def band(n, window):
    i = torch.arange(n, dtype=torch.float32)
    d = (i[:, None] - i[None, :]).abs()
    return torch.where(d <= window, 0.0, -1e9)


def block(w, p, h, s, mask=None, causal=False):
    a = rms(h, w.get(p + ".input_layernorm.weight"), s["eps"])
    q = rms(heads(w.lin(p + ".self_attn.q_proj", a), s["heads"], s["head_dim"]), w.get(p + ".self_attn.q_norm.weight"), s["eps"])
    k = rms(heads(w.lin(p + ".self_attn.k_proj", a), s["kv_heads"], s["head_dim"]), w.get(p + ".self_attn.k_norm.weight"), s["eps"])
    v = heads(w.lin(p + ".self_attn.v_proj", a), s["kv_heads"], s["head_dim"])
    o = attend(rope(q, s["theta"]), rope(k, s["theta"]), v, mask, causal)
    h = h + w.lin(p + ".self_attn.o_proj", merge(o))
    b = rms(h, w.get(p + ".post_attention_layernorm.weight"), s["eps"])
    return h + w.lin(p + ".mlp.down_proj", F.silu(w.lin(p + ".mlp.gate_proj", b)) * w.lin(p + ".mlp.up_proj", b))


def qwen(w, ids, s):
    h = w.get("embed_tokens.weight")[ids.long()][None]
    layer = 0
    while w.has("layers.%d.input_layernorm.weight" % layer):
        h = block(w, "layers.%d" % layer, h, s, causal=True)
        layer += 1
    return rms(h, w.get("norm.weight"), s["eps"])


def encoder(w, x, s):
    mask = band(x.shape[1], s["window"])
    h = x
    for i in range(s["layers"]):
        h = block(w, "%s.layers.%d" % (s["prefix"], i), h, s, mask if i % 2 == 0 else None)
    return rms(h, w.get(s["prefix"] + ".norm.weight"), s["eps"])


def bf16(x):
    return x.to(torch.bfloat16).to(torch.float32)


def time_embed(w, name, t, hidden):
    k = torch.arange(128, dtype=torch.float32)
    a = 1000.0 * t * torch.exp(-9.2103405 * k * 0.0078125)
    feats = bf16(torch.cat([torch.cos(a), torch.sin(a)])[None])
    p = "decoder." + name
    temb = w.lin(p + ".linear_2", F.silu(w.lin(p + ".linear_1", feats)))
    return temb, w.lin(p + ".time_proj", F.silu(temb)).reshape(1, 6, hidden)


def dit(w, xt, context, cond, t, s):
    hidden = w.get("decoder.norm_out.weight").shape[0]
    te, tp = time_embed(w, "time_embed", t, hidden)
    re, rp = time_embed(w, "time_embed_r", 0.0, hidden)
    temb, tproj = te + re, tp + rp
    frames = xt.shape[1]
    x = bf16(torch.cat([context, xt], 2))
    if frames % 2:
        x = F.pad(x, (0, 0, 0, 1))
    # proj_in: [H, 2, 192] -> torch [H, 192, 2]
    h = F.conv1d(x.transpose(1, 2), w.get("decoder.proj_in.weight").permute(0, 2, 1), stride=2).transpose(1, 2)
    h = h + w.get("decoder.proj_in.bias")
    patches = h.shape[1]
    mask = band(patches, s["window"])
    ce = w.lin("decoder.condition_embedder", cond)
    nh, kvh, hd, eps = s["heads"], s["kv_heads"], s["head_dim"], s["eps"]
    i = 0
    while w.has("decoder.layers.%d.scale_shift_table" % i):
        p = "decoder.layers.%d" % i
        m = w.get(p + ".scale_shift_table") + tproj
        r = [m[:, j : j + 1] for j in range(6)]
        a = rms(h, w.get(p + ".self_attn_norm.weight"), eps) * (1 + r[1]) + r[0]
        q = rms(heads(w.lin(p + ".self_attn.q_proj", a), nh, hd), w.get(p + ".self_attn.q_norm.weight"), eps)
        k = rms(heads(w.lin(p + ".self_attn.k_proj", a), kvh, hd), w.get(p + ".self_attn.k_norm.weight"), eps)
        v = heads(w.lin(p + ".self_attn.v_proj", a), kvh, hd)
        o = attend(rope(q, s["theta"]), rope(k, s["theta"]), v, mask if i % 2 == 0 else None)
        h = h + w.lin(p + ".self_attn.o_proj", merge(o)) * r[2]
        c = rms(h, w.get(p + ".cross_attn_norm.weight"), eps)
        cq = rms(heads(w.lin(p + ".cross_attn.q_proj", c), nh, hd), w.get(p + ".cross_attn.q_norm.weight"), eps)
        ck = rms(heads(w.lin(p + ".cross_attn.k_proj", ce), kvh, hd), w.get(p + ".cross_attn.k_norm.weight"), eps)
        cv = heads(w.lin(p + ".cross_attn.v_proj", ce), kvh, hd)
        h = h + w.lin(p + ".cross_attn.o_proj", merge(attend(cq, ck, cv)))
        f = rms(h, w.get(p + ".mlp_norm.weight"), eps) * (1 + r[4]) + r[3]
        g = F.silu(w.lin(p + ".mlp.gate_proj", f)) * w.lin(p + ".mlp.up_proj", f)
        h = h + w.lin(p + ".mlp.down_proj", g) * r[5]
        i += 1
    m = w.get("decoder.scale_shift_table") + temb.reshape(1, 1, hidden)
    y = rms(h, w.get("decoder.norm_out.weight"), eps) * (1 + m[:, 1:2]) + m[:, 0:1]
    # proj_out: [64, 2, H] as a transposed convolution: torch wants [in, out, kernel]
    out = F.conv_transpose1d(y.transpose(1, 2), w.get("decoder.proj_out.weight").permute(2, 0, 1), stride=2)
    out = out.transpose(1, 2) + w.get("decoder.proj_out.bias")
    return out[:, :frames]


def conv(w, name, x, padding=0, dilation=1):
    y = F.conv1d(x.transpose(1, 2), w.get(name + ".weight").permute(0, 2, 1), padding=padding, dilation=dilation)
    y = y.transpose(1, 2)
    return y + w.get(name + ".bias") if w.has(name + ".bias") else y


def snake(w, name, x):
    alpha = torch.exp(w.get(name + ".alpha").reshape(-1))
    beta = torch.exp(w.get(name + ".beta").reshape(-1))
    return x + torch.sin(x * alpha) ** 2 / (beta + 1e-9)


def vae(w, z):
    h = conv(w, "decoder.conv1", z, 3)
    for i, stride in enumerate([10, 6, 4, 4, 2]):
        p = "decoder.block.%d" % i
        h = snake(w, p + ".snake1", h)
        weight = w.get(p + ".conv_t1.weight").permute(2, 0, 1)
        h = F.conv_transpose1d(h.transpose(1, 2), weight, stride=stride, padding=(stride + 1) // 2).transpose(1, 2)
        if w.has(p + ".conv_t1.bias"):
            h = h + w.get(p + ".conv_t1.bias")
        for r, d in ((1, 1), (2, 3), (3, 9)):
            u = "%s.res_unit%d" % (p, r)
            y = conv(w, u + ".conv1", snake(w, u + ".snake1", h), 3 * d, d)
            h = h + conv(w, u + ".conv2", snake(w, u + ".snake2", y))
    return conv(w, "decoder.conv2", snake(w, "decoder.snake1", h), 3)


def main():
    stage, folder, inputs, outputs = sys.argv[1:5]
    s = json.loads(sys.argv[5]) if len(sys.argv) > 5 else {}
    ins = {k: torch.from_numpy(np.array(v)) for k, v in read_safetensors(inputs).items()}
    with torch.no_grad():
        if stage == "qwen":
            out = {"h": qwen(Weights(os.path.join(folder, "text_encoder", "model.safetensors")), ins["ids"], s)}
        elif stage == "encoder":
            out = {"y": encoder(Weights(os.path.join(folder, "model.safetensors")), ins["x"].float(), s)}
        elif stage == "dit":
            w = Weights(os.path.join(folder, "model.safetensors"))
            out = {"v": dit(w, ins["xt"].float(), ins["context"].float(), ins["cond"].float(), float(ins["t"][0]), s)}
        elif stage == "vae":
            out = {"audio": vae(Weights(os.path.join(folder, "vae.safetensors")), ins["z"].float())}
        else:
            raise SystemExit("unknown stage " + stage)
    write_safetensors(outputs, out)


if __name__ == "__main__":
    main()
