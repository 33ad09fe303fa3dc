#!/usr/bin/python3
"""A float32 torch reference of MiniMax-H3's video and audio autoencoders,
written from the model description over the same pack files the server
reads (video_vae.safetensors, audio_vae.safetensors, config.json's
"video_vae" counts). Layouts here are torch's own: channels first, padded
conv3d, grouped conv_transpose1d.

usage: minimax_h3_reference.py <stage> <pack folder> <inputs.safetensors> <outputs.safetensors>

stages and their tensors (inputs -> outputs):
  vae_encode    video [1, 3, F, H, W] in [-1, 1]      -> latent [1, 24, Tl, H/16, W/16]
  vae_moments   chunk [1, 3, T, H, W] (normalised)   -> moments [1, C, T', H/16, W/16], the network alone
  vae_decode    latent [1, 24, Tl, h, w]             -> video [1, 3, F, 16h, 16w]
  vae_pixels    piece [1, 24, T, h, w]               -> pixels [1, 3, 4T, 16h, 16w], one piece alone
  audio_encode  samples [C, N]                        -> latent [1, 32, C, ceil(N / 800)]
  audio_decode  latent [1, 32, C, T]                  -> wave [C, 800 T]
  dit_refine    rows [N, C]                           -> refined [N, hidden]
  dit_forward   text [Nt, hidden], video [Nv, 96], audio [Na, 32], positions [L, 3],
                segments [S, 3] (start, end, kind), groups [G, 3] (start, end, row),
                times [n], settings [C, 5] (per case: sigma, video shift, audio shift, sparse mode, arm),
                grid [2] (latent frames T, rows a frame P of the generated video),
                optional "delta.<module>" [out, in] added to that layer's weight
                                                      -> per case c: video<c> [Nv_gen, 96], audio<c> [Na_gen, 32]
  text_encoder  sequence [L] (token ids, -1 on a picture's token rows), image [n, C] and deep0..2 [n, C]
                (the vision tower's outputs for those rows in order), spans [k, 5] (start, n, t, h, w),
                settings [2] (three-axis positions, deep stack)  -> hidden [L, C]
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True  # nothing cached into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

torch.set_num_threads(2)

MEAN = torch.tensor([0.485, 0.456, 0.406])
STD = torch.tensor([0.229, 0.224, 0.225])


class Weights:
    def __init__(self, path):
        self.w = read_safetensors(path)

    def has(self, name):
        return name in self.w

    def t(self, name):
        return torch.from_numpy(np.array(self.w[name], dtype=np.float32))

    def opt(self, name):
        return self.t(name) if self.has(name) else None


def attention(q, k, v, scale, causal=False):
    s = (q @ k.transpose(-1, -2)) * scale
    if causal:
        t = s.shape[-1]
        s = s.masked_fill(~torch.ones(t, t, dtype=torch.bool).tril(), float("-inf"))
    return torch.softmax(s, -1) @ v


# ---- diffusion transformer --------------------------------------------------------------------

class Dit:
    def __init__(self, w, deltas):
        self.w, self.deltas = w, deltas
        self.hidden = w.t("video_patch_proj.weight").shape[0]
        self.head_dim = w.t("blocks.0.attn.q_norm.weight").shape[0]
        self.heads = self.lw("blocks.0.attn.qkv_proj").shape[0] // 3 // self.head_dim
        self.freqs = w.t("rope.inv_freq")
        self.depth = 1 + max(int(k.split(".")[1]) for k in w.w if k.startswith("blocks."))

    def lw(self, p):  # a linear layer's weight [out, in], 4-bit codes dequantized
        if not self.w.has(p + ".scales"):
            wt = self.w.t(p + ".weight")
        else:
            packed = np.array(self.w.w[p + ".weight"], dtype=np.uint32)
            codes = np.stack([(packed >> (4 * i)) & 15 for i in range(8)], -1).reshape(packed.shape[0], -1)
            scales, biases = self.w.t(p + ".scales"), self.w.t(p + ".biases")
            q = torch.from_numpy(codes.astype(np.float32)).reshape(codes.shape[0], scales.shape[1], -1)
            wt = (q * scales[..., None] + biases[..., None]).reshape(codes.shape[0], -1)
        if p in self.deltas:
            wt = wt + self.deltas[p]
        return wt

    def lin(self, p, x, bias=False):
        y = x @ self.lw(p).T
        return y + self.w.t(p + ".bias") if bias else y

    @staticmethod
    def rms(x, weight, eps=1e-5):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight

    def rope(self, x, cos, sin):  # x [L, H, D]; cos, sin [L, 1, h]
        h = cos.shape[-1]
        x1, x2, rest = x[..., :h], x[..., h:2 * h], x[..., 2 * h:]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos, rest], -1)

    def attn(self, p, x, tables, mask, arm):
        L = x.shape[0]
        q, k, v = self.lin(p + ".qkv_proj", x).chunk(3, -1)
        q = self.rms(q.reshape(L, self.heads, -1), self.w.t(p + ".q_norm.weight"))
        k = self.rms(k.reshape(L, self.heads, -1), self.w.t(p + ".k_norm.weight"))
        v = v.reshape(L, self.heads, -1)
        if tables is not None:
            q, k = self.rope(q, *tables), self.rope(k, *tables)
        q, k, v = (t.transpose(0, 1) for t in (q, k, v))
        if arm == 1:
            o = v
        elif arm == 2:
            o = (q + k + v) / 3
        else:
            s = (q @ k.transpose(-1, -2)) / math.sqrt(self.head_dim)
            if mask is not None:
                s = s.masked_fill(~mask, float("-inf"))
            o = torch.softmax(s, -1) @ v
        return self.lin(p + ".out_proj", o.transpose(0, 1).reshape(L, -1))

    def mlp(self, p, x):
        a, b = self.lin(p + ".fc1", x).chunk(2, -1)
        return self.lin(p + ".fc2", F.silu(a) * b)

    def refine(self, rows):
        if rows.shape[1] == self.hidden:
            return rows
        x = self.lin("condition_proj", rows, True)
        i = 0
        while self.w.has(f"token_refiner.blocks.{i}.norm1.weight"):
            p = f"token_refiner.blocks.{i}"
            x = x + self.attn(p + ".attn", self.rms(x, self.w.t(p + ".norm1.weight")), None, None, 0)
            x = x + self.mlp(p + ".mlp", self.rms(x, self.w.t(p + ".norm2.weight")))
            i += 1
        return self.rms(x, self.w.t("token_refiner.final_norm.weight"))

    def time_embed(self, times):
        half = self.w.t("time_embedder.proj_in.weight").shape[1] // 2
        freqs = torch.exp(-9.210340371976184 * torch.arange(half, dtype=torch.float64) / half)
        ang = times.double()[:, None] * freqs[None]
        s = torch.cat([torch.cos(ang), torch.sin(ang)], -1).float()
        h = F.silu(s @ self.w.t("time_embedder.proj_in.weight").T + self.w.t("time_embedder.proj_in.bias"))
        return h @ self.w.t("time_embedder.proj_out.weight").T + self.w.t("time_embedder.proj_out.bias")

    def adaln(self, p, t, chunks, groups):
        y = self.lin(p + ".linear", F.silu(t), True)
        return y.reshape(t.shape[0] * groups, chunks * self.hidden).chunk(chunks, -1)

    @staticmethod
    def per_group(x, groups, fn):
        return torch.cat([fn(x[s:e], r) for s, e, r in groups], 0)

    def sparse_mask(self, mode, b, L, S, T, P):
        if mode == 1:
            dense = b < 2 or b + 2 >= self.depth or b in (self.depth // 2, self.depth // 2 + 1)
            pattern = 0 if dense else (1 if b % 2 == 0 else 2)
        else:
            pattern = {0: 0, 2: 1, 3: 2}[mode]
        if pattern == 0:
            return None
        r = torch.arange(L)
        own = torch.where(r >= S, (r - S) // P if pattern == 1 else (r - S) % P, -1)
        m = (r[:, None] < S) | (r[None, :] < S) | (own[:, None] == own[None, :])
        return m

    def forward(self, t, settings):
        segs = [tuple(int(v) for v in row) for row in t["segments"]]
        groups = [tuple(int(v) for v in row) for row in t["groups"]]
        sigma, sv, sa, mode, arm = (float(v) for v in settings)
        mode, arm = int(mode), int(arm)
        vrows = t["video"] @ self.w.t("video_patch_proj.weight").T + self.w.t("video_patch_proj.bias")
        arows = t["audio"] @ self.w.t("audio_patch_proj.weight").T + self.w.t("audio_patch_proj.bias")
        parts, vi, ai = [], 0, 0
        for s, e, kind in segs:
            if kind in (1, 2, 5):
                parts.append(vrows[vi:vi + e - s]); vi += e - s
            elif kind in (3, 4):
                parts.append(arows[ai:ai + e - s]); ai += e - s
            else:
                parts.append(t["text"])
        x = torch.cat(parts, 0)
        L = x.shape[0]
        f = self.freqs.shape[0]
        ang = (t["positions"][:, :, None] * self.freqs.reshape(1, 1, f)).reshape(L, 1, 3 * f)
        tables = (torch.cos(ang), torch.sin(ang))
        temb = self.time_embed(t["times"])
        S = segs[-1][0]
        T, P = int(t["grid"][0]), int(t["grid"][1])
        for b in range(self.depth):
            p = f"blocks.{b}"
            m = self.adaln(p + ".adaln_proj", temb, 6, 3)
            if arm == 5:
                m = [torch.zeros_like(c) for c in m]
            h = self.per_group(self.rms(x, self.w.t(p + ".norm1.weight")), groups,
                               lambda r, row: r * (1 + m[1][row]) + m[0][row])
            if arm == 3:
                a = h
            else:
                mask = self.sparse_mask(mode, b, L, S, T, P) if arm == 0 else None
                a = self.attn(p + ".attn", h, tables, mask, arm)
            x = torch.cat([x[s:e] + a[s:e] * m[2][r] for s, e, r in groups], 0)
            h = self.per_group(self.rms(x, self.w.t(p + ".norm2.weight")), groups,
                               lambda r, row: r * (1 + m[4][row]) + m[3][row])
            y = h if arm == 4 else self.mlp(p + ".mlp", h)
            x = torch.cat([x[s:e] + y[s:e] * m[5][r] for s, e, r in groups], 0)
        shift, scale = self.adaln("final_layer.adaln_proj", temb, 2, 1)

        def head(seg, group, name):
            n = self.rms(x[seg[0]:seg[1]], self.w.t("final_layer.norm.weight"))
            row = group[2] // 3
            return self.lin(name, n * (1 + scale[row]) + shift[row], True)

        r = sigma / (sv + sigma * (1 - sv))
        a_, b_ = 1 + (sv - 1) * r, 1 + (sa - 1) * r
        k = -(sa * a_ * a_) / (sv * b_ * b_)
        return {"video": -head(segs[-1], groups[-1], "final_layer.video_out"),
                "audio": k * head(segs[-2], groups[-2], "final_layer.audio_out")}


# ---- text encoder ------------------------------------------------------------------------------

class TextEncoder:
    def __init__(self, w):
        self.w = w
        self.head_dim = w.t("model.layers.0.self_attn.q_norm.weight").shape[0]
        self.heads = w.t("model.layers.0.self_attn.q_proj.weight").shape[0] // self.head_dim
        self.kv_heads = w.t("model.layers.0.self_attn.k_proj.weight").shape[0] // self.head_dim
        self.layers = 1 + max(int(k.split(".")[2]) for k in w.w if k.startswith("model.layers."))

    @staticmethod
    def rms(x, weight, eps=1e-6):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight

    @staticmethod
    def positions(L, spans, three_axis):
        pos = torch.arange(L, dtype=torch.float64)[:, None].repeat(1, 3)
        if not three_axis or not spans:
            return pos
        o = 0
        for start, n, gt, gh, gw in spans:
            m, base = max(gt, gh, gw), start + o
            rest = torch.arange(start + n, L, dtype=torch.float64)
            pos[start + n:] = (base + m // 2 + (rest - start - n))[:, None]
            for k in range(n):
                pos[start + k] = torch.tensor([base, base + k // -(-n // (gh // 2)), base + k % (gw // 2)], dtype=torch.float64)
            o += m // 2 - n
        return pos

    def tables(self, pos, limit=59, theta=5000000.0):
        half = self.head_dim // 2
        j = torch.arange(half, dtype=torch.float64)
        inv = 1.0 / theta ** (2 * j / self.head_dim)
        axis = [(jj % 3 if jj <= limit and jj % 3 != 0 else 0) for jj in range(half)]
        ang = torch.stack([pos[:, axis[jj]] * inv[jj] for jj in range(half)], -1).float()
        return torch.cos(ang), torch.sin(ang)

    def rope(self, x, cos, sin):  # x [H, L, D]
        h = x.shape[-1] // 2
        x1, x2 = x[..., :h], x[..., h:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)

    def encode(self, t):
        seq = t["sequence"].long()
        L = seq.shape[0]
        spans = [tuple(int(v) for v in row) for row in t["spans"]] if "spans" in t else []
        three_axis, deep = (bool(v) for v in t["settings"])
        table = self.w.t("model.embed_tokens.weight")
        x = table[seq.clamp(min=0)]
        image_rows = (seq < 0).nonzero().flatten()
        if len(image_rows):
            x[image_rows] = t["image"]
        cos, sin = self.tables(self.positions(L, spans, three_axis))
        causal = torch.ones(L, L, dtype=torch.bool).tril()
        for i in range(self.layers):
            p = f"model.layers.{i}"
            a = self.rms(x, self.w.t(p + ".input_layernorm.weight"))
            q = (a @ self.w.t(p + ".self_attn.q_proj.weight").T).reshape(L, self.heads, -1)
            k = (a @ self.w.t(p + ".self_attn.k_proj.weight").T).reshape(L, self.kv_heads, -1)
            v = (a @ self.w.t(p + ".self_attn.v_proj.weight").T).reshape(L, self.kv_heads, -1)
            q = self.rope(self.rms(q, self.w.t(p + ".self_attn.q_norm.weight")).transpose(0, 1), cos, sin)
            k = self.rope(self.rms(k, self.w.t(p + ".self_attn.k_norm.weight")).transpose(0, 1), cos, sin)
            rep = self.heads // self.kv_heads
            k, v = k.repeat_interleave(rep, 0), v.transpose(0, 1).repeat_interleave(rep, 0)
            s = (q @ k.transpose(-1, -2)) / math.sqrt(self.head_dim)
            o = torch.softmax(s.masked_fill(~causal, float("-inf")), -1) @ v
            x = x + o.transpose(0, 1).reshape(L, -1) @ self.w.t(p + ".self_attn.o_proj.weight").T
            b = self.rms(x, self.w.t(p + ".post_attention_layernorm.weight"))
            g = b @ self.w.t(p + ".mlp.gate_proj.weight").T
            u = b @ self.w.t(p + ".mlp.up_proj.weight").T
            x = x + (F.silu(g) * u) @ self.w.t(p + ".mlp.down_proj.weight").T
            if deep and i < 3 and len(image_rows):
                x[image_rows] = x[image_rows] + t[f"deep{i}"]
        return x


# ---- tiles -------------------------------------------------------------------------------------


def split_tiles(n):
    if n <= 256:
        return [0], [], n
    k = -(-n // 256)
    while 256 * k - n - 64 * (k - 1) < 0:
        k += 1
    e = 256 * k - n - 64 * (k - 1)
    overlaps = [64] * (k - 1)
    for i in range(e // 16):
        overlaps[i % (k - 1)] += 16
    starts = [0]
    for o in overlaps:
        starts.append(starts[-1] + 256 - o)
    return starts, overlaps, 256


def blend(prev, nxt, overlap, dim):
    w = min(prev.shape[dim], nxt.shape[dim], overlap)
    if w == 0:
        return nxt
    shape = [1] * nxt.dim()
    shape[dim] = w
    r = (torch.arange(w, dtype=torch.float32) / w).reshape(shape)
    out = prev.narrow(dim, prev.shape[dim] - w, w) * (1 - r) + nxt.narrow(dim, 0, w) * r
    if nxt.shape[dim] == w:
        return out
    return torch.cat([out, nxt.narrow(dim, w, nxt.shape[dim] - w)], dim)


# ---- video encoder -----------------------------------------------------------------------------

TIME_STRIDE = [1, 2, 2, 1, 1, 1]
SPACE_STRIDE = [2, 2, 2, 2, 1, 1]


class VideoEncoder:
    def __init__(self, w, groups):
        self.w, self.groups = w, groups

    def group_norm(self, x, p):
        b, c, t, h, wd = x.shape
        g = x.reshape(b, self.groups, c // self.groups, t, h, wd)
        mean = g.mean(dim=(2, 4, 5), keepdim=True)
        var = ((g - mean) ** 2).mean(dim=(2, 4, 5), keepdim=True)
        n = ((g - mean) / torch.sqrt(var + 1e-6)).reshape(x.shape)
        return n * self.w.t(p + ".weight").reshape(1, -1, 1, 1, 1) + self.w.t(p + ".bias").reshape(1, -1, 1, 1, 1)

    @staticmethod
    def zero_frames(x):
        return torch.cat([torch.zeros(x.shape[0], x.shape[1], 2, x.shape[3], x.shape[4]), x], 2)

    def causal_conv(self, x, p):
        h, wd = x.shape[3], x.shape[4]
        x = torch.cat([x[:, :, :, 1:2], x, x[:, :, :, h - 2 : h - 1]], 3)
        x = torch.cat([x[..., 1:2], x, x[..., wd - 2 : wd - 1]], 4)
        return F.conv3d(self.zero_frames(x), self.w.t(p + ".weight"), self.w.t(p + ".bias"))

    def res_block(self, x, p):
        a = self.causal_conv(F.silu(self.group_norm(x, p + ".norm1")), p + ".conv1")
        a = self.causal_conv(F.silu(self.group_norm(a, p + ".norm2")), p + ".conv2")
        if self.w.has(p + ".nin_shortcut.weight"):
            x = F.conv3d(x, self.w.t(p + ".nin_shortcut.weight"), self.w.t(p + ".nin_shortcut.bias"))
        return a + x

    def moments(self, x):
        x = self.causal_conv(x, "encoder.conv_in")
        for level in range(6):
            x = self.res_block(x, f"encoder.down.{level}.block.0")
            x = self.res_block(x, f"encoder.down.{level}.block.1")
            p = f"encoder.down.{level}.downsample.conv"
            if self.w.has(p + ".weight"):
                h, wd = x.shape[3], x.shape[4]
                x = torch.cat([x, x[:, :, :, h - 2 : h - 1]], 3)
                x = torch.cat([x, x[..., wd - 2 : wd - 1]], 4)
                stride = (TIME_STRIDE[level], SPACE_STRIDE[level], SPACE_STRIDE[level])
                x = F.conv3d(self.zero_frames(x), self.w.t(p + ".weight"), self.w.t(p + ".bias"), stride=stride)
        x = self.causal_conv(F.silu(self.group_norm(x, "encoder.norm_out")), "encoder.conv_out")
        return F.conv3d(x, self.w.t("quant_conv.weight"), self.w.t("quant_conv.bias"))

    def adaptive(self, x):
        h, wd = x.shape[3], x.shape[4]
        if h <= 256 and wd <= 256:
            return self.moments(x)
        rs, ro, rl = split_tiles(h)
        cs, co, cl = split_tiles(wd)
        tiles = [[self.moments(x[:, :, :, r : r + rl, c : c + cl]) for c in cs] for r in rs]
        rows = []
        for i in range(len(rs)):
            pieces = []
            for j in range(len(cs)):
                t = tiles[i][j]
                if i > 0:
                    t = blend(tiles[i - 1][j], t, ro[i - 1] // 16, 3)
                if j > 0:
                    t = blend(tiles[i][j - 1], t, co[j - 1] // 16, 4)
                if i + 1 < len(rs):
                    t = t[:, :, :, : t.shape[3] - ro[i] // 16]
                if j + 1 < len(cs):
                    t = t[..., : t.shape[4] - co[j] // 16]
                pieces.append(t)
            rows.append(torch.cat(pieces, 4))
        return torch.cat(rows, 3)

    def encode(self, video):
        x = (video * 0.5 + 0.5 - MEAN.reshape(1, 3, 1, 1, 1)) / STD.reshape(1, 3, 1, 1, 1)
        f = x.shape[2]
        if f == 1:
            m = self.adaptive(x)
        else:
            if f % 17:
                x = torch.cat([x] + [x[:, :, -1:]] * (17 - f % 17), 2)
            m = torch.cat([self.adaptive(x[:, :, i : i + 17]) for i in range(0, x.shape[2], 17)], 2)[:, :, :-3]
        z = m[:, :24]
        return (z - self.w.t("latents_mean").reshape(1, 24, 1, 1, 1)) / self.w.t("latents_std").reshape(1, 24, 1, 1, 1)


# ---- video decoder -----------------------------------------------------------------------------


class VideoDecoder:
    def __init__(self, w, heads, layers):
        self.w, self.heads, self.layers = w, heads, layers
        self.width = w.t("decoder.x_embedder.weight").shape[0]
        self.hd = self.width // heads
        self.pairs = (math.floor(0.75 * self.hd) + 5) // 6

    def lin(self, p, x):
        return F.linear(x, self.w.t(p + ".weight"), self.w.t(p + ".bias"))

    def tables(self, t, h, wd):
        n = t * h * wd
        grid = torch.stack(
            torch.meshgrid(
                (torch.arange(t, dtype=torch.float64) + 0.5) * 2 / t - 1,
                (torch.arange(h, dtype=torch.float64) + 0.5) * 2 / h - 1,
                (torch.arange(wd, dtype=torch.float64) + 0.5) * 2 / wd - 1,
                indexing="ij",
            ),
            -1,
        ).reshape(n, 3)
        freq = 2 * math.pi / 100.0 ** (torch.arange(self.pairs, dtype=torch.float64) / self.pairs)
        angles = (grid[:, :, None] * freq[None, None, :]).reshape(n, 3 * self.pairs).float()
        angles = torch.cat([angles, torch.zeros(5, 3 * self.pairs)], 0)
        return torch.cos(angles)[None, :, None, :], torch.sin(angles)[None, :, None, :]

    def rope(self, x, cos, sin):
        h = 3 * self.pairs
        x1, x2 = x[..., :h], x[..., h : 2 * h]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos, x[..., 2 * h :]], -1)

    @staticmethod
    def rms(x, weight=None):
        y = x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5)
        return y if weight is None else y * weight

    def block(self, i, x, cos, sin):
        p = f"decoder.transformer_blocks.{i}"
        s = x.shape[1]
        qkv = self.lin(p + ".attn.to_qkv", self.rms(x, self.w.t(p + ".norm1.weight"))).reshape(1, s, self.heads, 3 * self.hd)
        q, k, v = qkv.split(self.hd, -1)
        q = self.rope(self.rms(q), cos, sin).transpose(1, 2)
        k = self.rope(self.rms(k), cos, sin).transpose(1, 2)
        att = attention(q, k, v.transpose(1, 2), 1 / math.sqrt(self.hd))
        att = att.transpose(1, 2).reshape(1, s, self.width)
        x = x + self.lin(p + ".attn.to_out", att) * self.w.t(p + ".scale1")
        u = self.lin(p + ".ff.w1", self.rms(x, self.w.t(p + ".norm2.weight")))
        a, b = u.chunk(2, -1)
        return x + self.lin(p + ".ff.w2", F.silu(a) * b) * self.w.t(p + ".scale2")

    def pixels(self, piece):
        _, _, t, h, wd = piece.shape
        n = t * h * wd
        x = self.lin("decoder.x_embedder", piece.reshape(1, 24, n).transpose(1, 2))
        x = torch.cat([x, self.w.t("decoder.register_tokens"), torch.zeros(1, 1, self.width)], 1)
        cos, sin = self.tables(t, h, wd)
        for i in range(self.layers):
            x = self.block(i, x, cos, sin)
        x = F.layer_norm(x, (self.width,), self.w.t("decoder.norm_out.weight"), self.w.t("decoder.norm_out.bias"), 1e-5)
        x = self.lin("decoder.proj_out", x)[:, :n]
        x = x.reshape(1, t, h, wd, 3, 4, 16, 16).permute(0, 4, 1, 5, 2, 6, 3, 7)
        return x.reshape(1, 3, 4 * t, 16 * h, 16 * wd)

    def window(self, z):
        h, wd = z.shape[3], z.shape[4]
        if h <= 16 and wd <= 16:
            return self.pixels(z)
        rs, ro, rl = split_tiles(16 * h)
        cs, co, cl = split_tiles(16 * wd)
        tiles = [[self.pixels(z[:, :, :, r // 16 : (r + rl) // 16, c // 16 : (c + cl) // 16]) for c in cs] for r in rs]
        rows = []
        for i in range(len(rs)):
            pieces = []
            for j in range(len(cs)):
                t = tiles[i][j]
                if i > 0:
                    above = tiles[i - 1][j]
                    t = blend(above[:, :, :, above.shape[3] - ro[i - 1] :], t, ro[i - 1], 3)
                if j > 0:
                    left = tiles[i][j - 1]
                    t = blend(left[..., left.shape[4] - co[j - 1] :], t, co[j - 1], 4)
                if i + 1 < len(rs):
                    t = t[:, :, :, : t.shape[3] - ro[i]]
                if j + 1 < len(cs):
                    t = t[..., : t.shape[4] - co[j]]
                pieces.append(t)
            rows.append(torch.cat(pieces, 4))
        return torch.cat(rows, 3)

    def decode(self, latent):
        z = latent * self.w.t("latents_std").reshape(1, 24, 1, 1, 1) + self.w.t("latents_mean").reshape(1, 24, 1, 1, 1)
        w = self.w.t("post_quant_conv.weight").reshape(24, 24)
        z = (torch.einsum("oc,bcthw->bothw", w, z) + self.w.t("post_quant_conv.bias").reshape(1, 24, 1, 1, 1))
        tl = z.shape[2]
        r = (tl + 3) % 5
        pad = 0 if r == 0 else 5 - r
        q = (tl + 3 + pad) // 5
        windows = q - 1
        if q == 1:
            windows, pad = 1, pad + 5
        z = torch.cat([z] + [z[:, :, -1:]] * pad, 2)
        padding = sum(1 if p % 5 == 0 else 4 for p in range(tl, tl + pad))
        parts, tail = [], None
        for i in range(windows):
            frames = self.window(z[:, :, 5 * i : 5 * i + 7])
            head = frames[:, :, 3:20]
            if tail is not None:
                head = blend(tail, head, 5, 2)
            parts.append(head)
            tail = frames[:, :, 23:]
        video = torch.cat(parts + [tail], 2)[:, :, : 17 * windows + 5 - padding]
        video = video * STD.reshape(1, 3, 1, 1, 1) + MEAN.reshape(1, 3, 1, 1, 1)
        return video.clamp(0, 1) * 2 - 1


# ---- audio -------------------------------------------------------------------------------------


class Audio:
    def __init__(self, w):
        self.w = w

    def conv(self, p, x, stride=1, padding=0, dilation=1):
        return F.conv1d(x, self.w.t(p + ".weight"), self.w.opt(p + ".bias"), stride, padding, dilation)

    def snake(self, p, x):
        a = self.w.t(p + ".alpha").reshape(1, -1, 1)
        return x + torch.sin(a * x) ** 2 / (a + 1e-9)

    def ln(self, p, x):
        return F.layer_norm(x, (x.shape[-1],), self.w.t(p + ".weight"), self.w.t(p + ".bias"), 1e-5)

    def lin(self, p, x):
        return F.linear(x, self.w.t(p + ".weight"), self.w.opt(p + ".bias"))

    def projection(self, x):  # x [B, T, D]
        b, t, d = x.shape
        a = self.lin("pre_block.proj", self.ln("pre_block.norm3", x))
        h = self.ln("pre_block.norm1", x)
        bias = torch.cat([self.w.t("pre_block.attn.q_bias"), self.w.t("pre_block.attn.zero_k_bias"), self.w.t("pre_block.attn.v_bias")])
        qkv = F.linear(h, self.w.t("pre_block.attn.qkv.weight"), bias).reshape(b, t, 3, 8, d // 8).permute(2, 0, 3, 1, 4)
        o = attention(qkv[0], qkv[1], qkv[2], 1 / math.sqrt(d // 8), causal=True)
        pooled = o.mean(1).reshape(b, t, 32, d // 256).mean(-1)
        y1 = a + self.lin("pre_block.attn.proj", pooled)
        m = self.ln("pre_block.mlp.norm", self.ln("pre_block.norm2", y1))
        u = self.lin("pre_block.mlp.w0", m)
        g = 0.5 * u * (1 + torch.tanh(0.7978846 * (u + 0.044715 * u * u * u)))
        return y1 + self.lin("pre_block.mlp.w2", g * self.lin("pre_block.mlp.w1", m))

    def encode(self, samples):  # [C, N]
        c, n = samples.shape
        npad = -(-n // 800) * 800
        x = F.pad(samples, (0, npad - n)).reshape(c, 1, npad)
        x = self.conv("encoder.block.0", x, padding=3)
        for b, s in zip(range(1, 6), [2, 4, 4, 5, 5]):
            for r, d in enumerate([1, 3, 9]):
                p = f"encoder.block.{b}.block.{r}"
                y = self.conv(p + ".block.1", self.snake(p + ".block.0", x), padding=3 * d, dilation=d)
                y = self.conv(p + ".block.3", self.snake(p + ".block.2", y))
                cut = (x.shape[2] - y.shape[2]) // 2
                if cut >= 1:
                    x = x[..., cut : x.shape[2] - cut]
                x = y + x
            x = self.conv(f"encoder.block.{b}.block.4", self.snake(f"encoder.block.{b}.block.3", x), stride=s, padding=(s + 1) // 2)
        x = self.conv("encoder.block.7", self.snake("encoder.block.6", x), padding=1)
        x = self.projection(x.transpose(1, 2)).transpose(1, 2)
        x = self.conv("mean_proj", x)  # [C, 32, T]
        x = (x - self.w.t("latents_mean").reshape(1, 32, 1)) / self.w.t("latents_std").reshape(1, 32, 1)
        return x.permute(1, 0, 2).reshape(1, 32, c, -1)

    @staticmethod
    def replicate(x, right):
        return torch.cat([x[..., :1]] * 5 + [x] + [x[..., -1:]] * right, -1)

    def act(self, p, x):  # x [B, C, T]
        c = x.shape[1]
        up = self.w.t(p + ".upsample.filter").reshape(1, 1, -1).expand(c, 1, -1)
        down = self.w.t(p + ".downsample.lowpass.filter").reshape(1, 1, -1).expand(c, 1, -1)
        y = F.conv_transpose1d(self.replicate(x, 5), up, stride=2, groups=c) * 2
        y = y[..., 15 : y.shape[-1] - 15]
        a = torch.exp(self.w.t(p + ".act.alpha")).reshape(1, -1, 1)
        b = torch.exp(self.w.t(p + ".act.beta")).reshape(1, -1, 1)
        y = y + torch.sin(y * a) ** 2 * (1 / (b + 1e-9))
        return F.conv1d(self.replicate(y, 6), down, stride=2, groups=c)

    def decode(self, latent):  # [1, 32, C, T]
        x = latent[0].permute(1, 0, 2)  # [C, 32, T]
        x = x * self.w.t("latents_std").reshape(1, 32, 1) + self.w.t("latents_mean").reshape(1, 32, 1)
        x = x.to(torch.bfloat16).float()
        x = self.conv("decoder.conv_pre", self.conv("dec_in_proj", x), padding=3)
        third = torch.tensor(1 / 3, dtype=torch.bfloat16).float()
        for i, (r, k) in enumerate(zip([5, 5, 2, 2, 2, 2, 2], [9, 9, 4, 4, 4, 4, 4])):
            p = f"decoder.ups.{i}.0"
            x = F.conv_transpose1d(x, self.w.t(p + ".weight"), self.w.opt(p + ".bias"), stride=r, padding=(k - r) // 2)
            acc = None
            for j, kj in enumerate([3, 7, 11]):
                n = 3 * i + j
                xr = x
                for kk, d in enumerate([1, 3, 5]):
                    q = f"decoder.resblocks.{n}"
                    h = self.act(f"{q}.activations.{2 * kk}", xr)
                    h = self.conv(f"{q}.convs1.{kk}", h, padding=(kj - 1) * d // 2, dilation=d)
                    h = self.act(f"{q}.activations.{2 * kk + 1}", h)
                    h = self.conv(f"{q}.convs2.{kk}", h, padding=(kj - 1) // 2)
                    xr = xr + h
                acc = xr if acc is None else acc + xr
            x = acc * third
        x = self.conv("decoder.conv_post", self.act("decoder.activation_post", x), padding=3)
        return x.clamp(-1, 1).reshape(x.shape[0], -1)


def main():
    stage, pack, inp, out = sys.argv[1:5]
    t = {k: torch.from_numpy(np.array(v, dtype=np.float32)) for k, v in read_safetensors(inp).items()}
    results = {}
    with torch.no_grad():
        if stage == "text_encoder":
            results["hidden"] = TextEncoder(Weights(os.path.join(pack, "text_encoder.safetensors"))).encode(t)
            write_safetensors(out, results)
            return
        if stage.startswith("dit_"):
            deltas = {k[len("delta."):]: v for k, v in t.items() if k.startswith("delta.")}
            dit = Dit(Weights(os.path.join(pack, "transformer.safetensors")), deltas)
            if stage == "dit_refine":
                results["refined"] = dit.refine(t["rows"])
            else:
                for c, settings in enumerate(t["settings"]):
                    for name, value in dit.forward(t, settings).items():
                        results[f"{name}{c}"] = value
            write_safetensors(out, results)
            return
        with open(os.path.join(pack, "config.json")) as f:
            vae = json.load(f).get("video_vae", {})
        if stage.startswith("vae_"):
            w = Weights(os.path.join(pack, "video_vae.safetensors"))
        else:
            w = Weights(os.path.join(pack, "audio_vae.safetensors"))
        if stage == "vae_encode":
            results["latent"] = VideoEncoder(w, vae.get("norm_num_groups", 32)).encode(t["video"])
        elif stage == "vae_moments":
            results["moments"] = VideoEncoder(w, vae.get("norm_num_groups", 32)).moments(t["chunk"])
        elif stage == "vae_decode":
            results["video"] = VideoDecoder(w, vae.get("num_attention_heads", 32), vae.get("num_layers", 36)).decode(t["latent"])
        elif stage == "vae_pixels":
            results["pixels"] = VideoDecoder(w, vae.get("num_attention_heads", 32), vae.get("num_layers", 36)).pixels(t["piece"])
        elif stage == "audio_encode":
            results["latent"] = Audio(w).encode(t["samples"])
        elif stage == "audio_decode":
            results["wave"] = Audio(w).decode(t["latent"])
        else:
            sys.exit(f"unknown stage {stage}")
    write_safetensors(out, results)


if __name__ == "__main__":
    main()
