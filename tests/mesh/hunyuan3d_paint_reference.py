#!/usr/bin/python3
"""A float32 reference of the Hunyuan3D-2.1 texture painter's networks, written
with torch (channels-first, as torch convolves) from the model description,
over the same safetensors files the server reads.

usage: hunyuan3d_paint_reference.py <stage> <paint folder> <inputs.safetensors> <outputs.safetensors> [args]

stages and their tensors (inputs -> outputs):
  vae-encode scaling_factor: image [1, 3, S, S] in [0, 1] -> latent [1, 4, S/8, S/8]
  vae-decode scaling_factor: latent [1, 4, n, n] -> image [1, 3, 8n, 8n], clamped x / 2 + 0.5
  unet-ref:  latent [1, 4, n, n] -> cache<i> [1, L, C] for each of the 16 transformer blocks
  unet-main ref_scale use_tokens: latents [12, 4, n, n], normals [6, 4, n, n],
             positions [6, 4, n, n], posmaps [6, 3, 8n, 8n], tokens [1, T, ctx],
             cache<i>, t [1] -> out [12, 4, n, n]
  schedule steps (numpy): -> alphas [1000], timesteps [steps]
"""
import math
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np
import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from hunyuan3d_reference import Weights  # noqa: E402
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

torch.set_num_threads(2)


def silu(x):
    return x * torch.sigmoid(x)


def conv(w, p, x, stride=1, padding=1, bias=True):
    weight = w.t(p + ".weight").permute(0, 3, 1, 2)
    return F.conv2d(x, weight, w.t(p + ".bias") if bias else None, stride=stride, padding=padding)


def gn(w, p, x, eps):
    return F.group_norm(x, 32, w.t(p + ".weight"), w.t(p + ".bias"), eps)


def ln(w, p, x):
    return F.layer_norm(x, (x.shape[-1],), w.t(p + ".weight"), w.t(p + ".bias"), eps=1e-5)


def attention(q, k, v, scale):
    return torch.softmax(q @ k.transpose(-1, -2) * scale, -1) @ v


def heads(x, n, width=64):
    b, t, _ = x.shape
    return x.reshape(b, t, n, width).transpose(1, 2)


def merge(x):
    b, h, t, d = x.shape
    return x.transpose(1, 2).reshape(b, t, h * d)


# ---- autoencoder ----

def vae_resnet(w, p, x):
    h = conv(w, p + ".conv1", silu(gn(w, p + ".norm1", x, 1e-6)))
    h = conv(w, p + ".conv2", silu(gn(w, p + ".norm2", h, 1e-6)))
    if w.has(p + ".conv_shortcut.weight"):
        x = conv(w, p + ".conv_shortcut", x, padding=0, bias=w.has(p + ".conv_shortcut.bias"))
    return x + h


def vae_attention(w, p, x):
    n, c, hh, ww = x.shape
    h = gn(w, p + ".group_norm", x, 1e-6).flatten(2).transpose(1, 2)
    q, k, v = (w.linear(h, p + name) for name in (".query", ".key", ".value"))
    o = attention(q, k, v, 1.0 / math.sqrt(c))
    return x + w.linear(o, p + ".proj_attn").transpose(1, 2).reshape(n, c, hh, ww)


def vae_encode(w, image, scaling):
    x = conv(w, "encoder.conv_in", 2.0 * (image - 0.5))
    for i in range(4):
        for j in range(2):
            x = vae_resnet(w, f"encoder.down_blocks.{i}.resnets.{j}", x)
        if i < 3:
            x = conv(w, f"encoder.down_blocks.{i}.downsamplers.0.conv", F.pad(x, (0, 1, 0, 1)), stride=2, padding=0)
    x = vae_resnet(w, "encoder.mid_block.resnets.0", x)
    x = vae_attention(w, "encoder.mid_block.attentions.0", x)
    x = vae_resnet(w, "encoder.mid_block.resnets.1", x)
    x = conv(w, "encoder.conv_out", silu(gn(w, "encoder.conv_norm_out", x, 1e-6)))
    moments = conv(w, "quant_conv", x, padding=0)
    return moments[:, :4] * scaling


def vae_decode(w, latent, scaling):
    x = conv(w, "post_quant_conv", latent / scaling, padding=0)
    x = conv(w, "decoder.conv_in", x)
    x = vae_resnet(w, "decoder.mid_block.resnets.0", x)
    x = vae_attention(w, "decoder.mid_block.attentions.0", x)
    x = vae_resnet(w, "decoder.mid_block.resnets.1", x)
    for i in range(4):
        for j in range(3):
            x = vae_resnet(w, f"decoder.up_blocks.{i}.resnets.{j}", x)
        if i < 3:
            x = conv(w, f"decoder.up_blocks.{i}.upsamplers.0.conv", F.interpolate(x, scale_factor=2, mode="nearest"))
    x = conv(w, "decoder.conv_out", silu(gn(w, "decoder.conv_norm_out", x, 1e-6)))
    return (x / 2 + 0.5).clamp(0, 1)


# ---- multiview UNet ----

def time_embedding(w, t, width):
    half = width // 2
    f = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    e = torch.cat([torch.cos(t * f), torch.sin(t * f)])[None]
    return w.linear(silu(w.linear(e, "time_embedding.linear_1")), "time_embedding.linear_2")


def unet_resnet(w, p, x, temb):
    h = conv(w, p + ".conv1", silu(gn(w, p + ".norm1", x, 1e-5)))
    h = h + w.linear(silu(temb), p + ".time_emb_proj")[:, :, None, None]
    h = conv(w, p + ".conv2", silu(gn(w, p + ".norm2", h, 1e-5)))
    if w.has(p + ".conv_shortcut.weight") and w.has(p + ".conv_shortcut.bias"):
        x = conv(w, p + ".conv_shortcut", x, padding=0)
    return x + h


def cross(w, a, q_in, kv_in, n):
    q = heads(w.linear(q_in, a + ".to_q"), n)
    k = heads(w.linear(kv_in, a + ".to_k"), n)
    v = heads(w.linear(kv_in, a + ".to_v"), n)
    return w.linear(merge(attention(q, k, v, 0.125)), a + ".to_out")


def ff(w, t, x):
    a, g = w.linear(x, t + "ff.net.0.proj").chunk(2, -1)
    return w.linear(a * F.gelu(g), t + "ff.net.2")


def rope(x, cos, sin):
    x0, x1 = x[..., 0::2], x[..., 1::2]
    rot = torch.stack([-x1, x0], -1).flatten(-2)
    return x * cos + rot * sin


def block_main(w, t, x, ctx):
    c = x.shape[-1]
    n = c // 64
    views, tokens = ctx["views"], x.shape[1]
    y1 = ln(w, t + "norm1", x)
    albedo, mr = y1[:views], y1[views:]
    a1 = cross(w, t + "attn1", albedo, albedo, n)
    w2 = {s: t + "attn1.to_" + s + "_mr" for s in ("q", "k", "v", "out")}
    q = heads(w.linear(mr, w2["q"]), n)
    k = heads(w.linear(mr, w2["k"]), n)
    v = heads(w.linear(mr, w2["v"]), n)
    a2 = w.linear(merge(attention(q, k, v, 0.125)), w2["out"])
    h = x + torch.cat([a1, a2], 0)
    # reference attention: the albedo queries over the cached reference tokens, both value branches at once
    cache = ctx["cache"][ctx["layer"]]
    q = heads(w.linear(albedo.reshape(1, views * tokens, c), t + "attn_refview.to_q"), n)
    k = heads(w.linear(cache, t + "attn_refview.to_k"), n)
    v = torch.cat([w.linear(cache, t + "attn_refview.to_v"), w.linear(cache, t + "attn_refview.to_v_mr")], -1)
    v = heads(v, n, 128)
    pad = lambda z: F.pad(z, (0, 64))
    o = attention(pad(q), pad(k), v, 0.125)
    ref_a = w.linear(merge(o[..., :64]), t + "attn_refview.to_out")
    ref_m = w.linear(merge(o[..., 64:]), t + "attn_refview.to_out_mr")
    h = h + torch.cat([ref_a, ref_m], 0).reshape(2 * views, tokens, c) * ctx["ref_scale"]
    # multiview attention
    cos, sin = ctx["ropes"][tokens]
    seq = y1.reshape(2, views * tokens, c)
    q = rope(heads(w.linear(seq, t + "attn_multiview.to_q"), n), cos, sin)
    k = rope(heads(w.linear(seq, t + "attn_multiview.to_k"), n), cos, sin)
    v = heads(w.linear(seq, t + "attn_multiview.to_v"), n)
    mv = w.linear(merge(attention(q, k, v, 0.125)), t + "attn_multiview.to_out")
    h = h + mv.reshape(2 * views, tokens, c)
    y2 = ln(w, t + "norm2", h)
    h = h + cross(w, t + "attn2", y2, ctx["text"], n)
    h = h + cross(w, t + "attn_dino", y2, ctx["dino"], n)
    return h + ff(w, t, ln(w, t + "norm3", h))


def block_reference(w, t, x, ctx):
    n = x.shape[-1] // 64
    y1 = ln(w, t + "norm1", x)
    ctx["cache"][ctx["layer"]] = y1
    h = x + cross(w, t + "attn1", y1, y1, n)
    h = h + cross(w, t + "attn2", ln(w, t + "norm2", h), ctx["text"], n)
    return h + ff(w, t, ln(w, t + "norm3", h))


def attn_module(w, p, x, ctx):
    n, c, hh, ww = x.shape
    h = gn(w, p + ".norm", x, 1e-6).flatten(2).transpose(1, 2)
    h = w.linear(h, p + ".proj_in")
    t = p + ".transformer_blocks.0."
    h = block_reference(w, t, h, ctx) if ctx["write"] else block_main(w, t, h, ctx)
    h = w.linear(h, p + ".proj_out").transpose(1, 2).reshape(n, c, hh, ww)
    ctx["layer"] += 1
    return h + x


def unet(w, x, temb, ctx):
    ctx["layer"] = 0
    h = conv(w, "conv_in", x)
    skips = [h]
    for i in range(4):
        for j in range(2):
            h = unet_resnet(w, f"down_blocks.{i}.resnets.{j}", h, temb)
            if w.has(f"down_blocks.{i}.attentions.{j}.norm.weight"):
                h = attn_module(w, f"down_blocks.{i}.attentions.{j}", h, ctx)
            skips.append(h)
        if w.has(f"down_blocks.{i}.downsamplers.0.conv.weight"):
            h = conv(w, f"down_blocks.{i}.downsamplers.0.conv", h, stride=2, padding=1)
            skips.append(h)
    h = unet_resnet(w, "mid_block.resnets.0", h, temb)
    h = attn_module(w, "mid_block.attentions.0", h, ctx)
    h = unet_resnet(w, "mid_block.resnets.1", h, temb)
    for i in range(4):
        for j in range(3):
            h = unet_resnet(w, f"up_blocks.{i}.resnets.{j}", torch.cat([h, skips.pop()], 1), temb)
            if w.has(f"up_blocks.{i}.attentions.{j}.norm.weight"):
                h = attn_module(w, f"up_blocks.{i}.attentions.{j}", h, ctx)
        if w.has(f"up_blocks.{i}.upsamplers.0.conv.weight"):
            h = conv(w, f"up_blocks.{i}.upsamplers.0.conv", F.interpolate(h, scale_factor=2, mode="nearest"))
    return conv(w, "conv_out", silu(gn(w, "conv_norm_out", h, 1e-5)))


def axis_tables(dim, positions):
    p = np.arange(positions, dtype=np.float64)[:, None]
    i = np.arange(0, dim, 2, dtype=np.float64)[None, :]
    theta = np.repeat(p / 10000.0 ** (i / dim), 2, axis=1)
    return np.cos(theta), np.sin(theta)


def voxel_ropes(maps):
    """Per tokens-per-view count, the [1, 1, 6 g², 64] rotary factors of the position maps [6, 3, S, S]."""
    side = maps.shape[-1]
    ropes = {}
    for level in range(4):
        g = side // 8 >> level
        b, r = side // g, side >> level
        m = maps.reshape(6, 3, g, b, g, b).transpose(0, 2, 4, 1, 3, 5).reshape(6, g, g, 3, b * b).astype(np.float64)
        valid = np.all(m != 1.0, axis=3)
        count = valid.sum(-1)
        mean = np.clip((m * valid[:, :, :, None, :]).sum(-1) / np.maximum(count, 1)[..., None], 0.0, 1.0)
        idx = np.floor(mean * (r - 1) + 0.5).astype(np.int64)
        idx[count * 16 < b * b] = 0
        xy, z = axis_tables(24, r), axis_tables(16, r)
        tables = []
        for k in (0, 1):
            t = np.concatenate([xy[k][idx[..., 0]], xy[k][idx[..., 1]], z[k][idx[..., 2]]], -1)
            tables.append(torch.from_numpy(t.reshape(1, 1, 6 * g * g, 64).astype(np.float32)))
        ropes[g * g] = tables
    return ropes


def main_pass(folder, inputs, ref_scale, use_tokens):
    w = Weights(os.path.join(folder, "unet.safetensors"))
    lat, nrm, pos = inputs["latents"], inputs["normals"], inputs["positions"]
    x = torch.cat([lat, torch.cat([nrm, nrm]), torch.cat([pos, pos])], 1)
    temb = time_embedding(w, inputs["t"][0], w.t("conv_in.weight").shape[0])
    text = torch.cat([w.t("learned_text_clip_albedo")[None].expand(6, -1, -1),
                      w.t("learned_text_clip_mr")[None].expand(6, -1, -1)])
    tokens = inputs["tokens"].expand(12, -1, -1)
    if not use_tokens:
        tokens = torch.zeros_like(tokens)
    cache = [inputs[f"cache{i}"] for i in range(16)]
    ctx = {"text": text, "dino": tokens, "cache": cache, "ropes": voxel_ropes(inputs["posmaps"].numpy()),
           "ref_scale": ref_scale, "views": 6, "write": False}
    return {"out": unet(w, x, temb, ctx)}


def reference_pass(folder, inputs):
    text = Weights(os.path.join(folder, "unet.safetensors")).t("learned_text_clip_ref")[None]
    w = Weights(os.path.join(folder, "unet_dual.safetensors"))
    width = w.t("conv_in.weight").shape[0]
    cache = [None] * 16
    ctx = {"text": text, "cache": cache, "write": True}
    unet(w, inputs["latent"], time_embedding(w, torch.tensor(0.0), width), ctx)
    return {f"cache{i}": c for i, c in enumerate(cache)}


def schedule(steps):
    betas = (np.linspace(math.sqrt(0.00085), math.sqrt(0.012), 1000, dtype=np.float64) ** 2)
    alphas = np.cumprod(1.0 - betas)
    a = np.sqrt(alphas)
    a = (a - a[-1]) * a[0] / (a[0] - a[-1])
    t = np.round(1000.0 - np.arange(steps) * 1000.0 / steps).astype(np.int64) - 1
    return {"alphas": torch.from_numpy((a * a).astype(np.float32)),
            "timesteps": torch.from_numpy(t.astype(np.float32))}


def main():
    stage, folder, inp, out = sys.argv[1:5]
    raw = read_safetensors(inp) if os.path.exists(inp) else {}
    inputs = {k: torch.from_numpy(v.astype(np.float32)) for k, v in raw.items()}
    with torch.no_grad():
        if stage == "vae-encode":
            result = {"latent": vae_encode(Weights(os.path.join(folder, "vae.safetensors")), inputs["image"],
                                           float(sys.argv[5]))}
        elif stage == "vae-decode":
            result = {"image": vae_decode(Weights(os.path.join(folder, "vae.safetensors")), inputs["latent"],
                                          float(sys.argv[5]))}
        elif stage == "unet-ref":
            result = reference_pass(folder, inputs)
        elif stage == "unet-main":
            result = main_pass(folder, inputs, float(sys.argv[5]), sys.argv[6] == "1")
        elif stage == "schedule":
            result = schedule(int(sys.argv[5]))
        else:
            sys.exit("unknown stage " + stage)
    write_safetensors(out, {k: v.contiguous() for k, v in result.items()})


if __name__ == "__main__":
    main()
