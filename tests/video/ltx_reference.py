#!/usr/bin/python3
"""A float32 reference of the LTX text encoder, written with torch from the
model description over the same files the server reads: the Gemma 3 text
model of the built-in route (affine-quantized linears unpacked here, the
residual stream rounded to bfloat16 after each clamped sum) and the
aggregation, projections and embeddings connectors of connector.safetensors.
Sizes come from the Gemma folder's config.json and the tensors' shapes.

usage: ltx_reference.py <stage> <folder> <inputs.safetensors> <outputs.safetensors>

stages and their tensors (inputs -> outputs):
  gemma      ids (int32 [T]), folder = the Gemma folder       -> states [L + 1, T, hidden]
  connector  features [1, T, F], real and hidden (int32 [1]: real tokens,
             the Gemma width), folder = the pack
                                                              -> video [1, T, Dv], audio [1, T, Da]
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

PREFIX = "language_model.model."
BF16_MAX = 3.3895314e38


def bf16(x):
    return x.to(torch.bfloat16).float()


def read_folder(folder):
    weights = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".safetensors"):
            weights.update(read_safetensors(os.path.join(folder, name)))
    return weights


def dequantize(words, scales, biases, bits):
    rows = words.shape[0]
    group = words.shape[1] * 32 // bits // scales.shape[1]
    stream = np.unpackbits(np.ascontiguousarray(words).view(np.uint8).reshape(rows, -1), axis=1, bitorder="little")
    codes = (stream.reshape(rows, -1, bits).astype(np.int64) << np.arange(bits)).sum(-1)
    return torch.from_numpy(codes * np.repeat(scales, group, 1) + np.repeat(biases, group, 1)).float()


def rms(x, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)


def gelu(x):
    return 0.5 * x * (1 + torch.tanh(0.7978846 * (x + 0.044715 * x.pow(3))))


def rope_halves(x, theta):
    n, d = x.shape[-2], x.shape[-1]
    freqs = theta ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    angles = torch.arange(n, dtype=torch.float64)[:, None] * freqs[None, :]
    cos, sin = angles.cos().float(), angles.sin().float()
    x1, x2 = x[..., : d // 2], x[..., d // 2 :]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


def clip_residual(a, b):
    return bf16(torch.clamp(a + b, -BF16_MAX, BF16_MAX))


def pad_mask(ids):
    t = len(ids)
    causal = torch.where(torch.arange(t)[None, :] <= torch.arange(t)[:, None], 0.0, -1e9)
    pads = torch.where(torch.tensor(ids) != 0, 0.0, -1e9)[None, :]
    return bf16(causal + pads)


def gemma(folder, ids):
    top = json.load(open(os.path.join(folder, "config.json")))
    c = top.get("text_config", top)
    bits = top["quantization"]["bits"]
    w = read_folder(folder)
    t = lambda name: torch.from_numpy(np.array(w[PREFIX + name], dtype=np.float32))  # noqa: E731

    def lin(name, x):
        return x @ dequantize(w[PREFIX + name + ".weight"], w[PREFIX + name + ".scales"], w[PREFIX + name + ".biases"], bits).T

    def norm(name, x):
        return rms(x, 1e-6) * (1 + t(name))

    hidden, heads, kv, hd = c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    scale = c.get("query_pre_attn_scalar", hd) ** -0.5
    table = dequantize(w[PREFIX + "embed_tokens.weight"], w[PREFIX + "embed_tokens.scales"],
                       w[PREFIX + "embed_tokens.biases"], bits)
    x = bf16(bf16(table[torch.tensor(ids, dtype=torch.long)]) * math.sqrt(hidden))
    mask = pad_mask(ids)
    states = [x]
    T = len(ids)
    for i in range(c["num_hidden_layers"]):
        p = "layers.%d." % i
        theta = 1e6 if (i + 1) % 6 == 0 else 1e4
        h = norm(p + "input_layernorm.weight", x)
        q = lin(p + "self_attn.q_proj", h).reshape(T, heads, hd).transpose(0, 1)
        k = lin(p + "self_attn.k_proj", h).reshape(T, kv, hd).transpose(0, 1)
        v = lin(p + "self_attn.v_proj", h).reshape(T, kv, hd).transpose(0, 1)
        q = rope_halves(norm(p + "self_attn.q_norm.weight", q), theta)
        k = rope_halves(norm(p + "self_attn.k_norm.weight", k), theta)
        k, v = k.repeat_interleave(heads // kv, 0), v.repeat_interleave(heads // kv, 0)
        o = torch.softmax(q @ k.transpose(1, 2) * scale + mask, -1) @ v
        o = lin(p + "self_attn.o_proj", o.transpose(0, 1).reshape(T, heads * hd))
        x = clip_residual(x, norm(p + "post_attention_layernorm.weight", o))
        m = norm(p + "pre_feedforward_layernorm.weight", x)
        f = lin(p + "mlp.down_proj", gelu(lin(p + "mlp.gate_proj", m)) * lin(p + "mlp.up_proj", m))
        x = clip_residual(x, norm(p + "post_feedforward_layernorm.weight", f))
        states.append(x)
    return torch.stack(states)


def connector(w, features, real, prefix, modality):
    t = lambda name: torch.from_numpy(np.array(w[name], dtype=np.float32))  # noqa: E731

    def dense(name, x):
        y = x @ t(name + ".weight").T
        return y + t(name + ".bias") if name + ".bias" in w else y

    proj = "connector.text_embedding_projection." + modality + "_aggregate_embed"
    width = w[proj + ".weight"].shape[0]
    registers = t(prefix + ".learnable_registers")
    R = registers.shape[0]
    heads = w[prefix + ".transformer_1d_blocks.0.attn1.to_gate_logits.weight"].shape[0]
    hd = width // heads
    T = features.shape[1]
    x = bf16(dense(proj, features[0] * math.sqrt(width / HIDDEN[0])))
    tiled = registers.repeat(T // R, 1)
    x = torch.cat([x[T - real:], tiled[real:]], 0)
    half = width // 2
    k = torch.arange(half, dtype=torch.float32)
    freqs = 10000.0 ** (k / (half - 1)) * 1.5707964
    angles = (2.0 * torch.arange(T, dtype=torch.float32)[:, None] / 4096.0 - 1.0) * freqs[None, :]
    cos = angles.cos().reshape(T, heads, hd // 2).transpose(0, 1)
    sin = angles.sin().reshape(T, heads, hd // 2).transpose(0, 1)

    def rot(a):
        a1, a2 = a[..., : hd // 2], a[..., hd // 2 :]
        return torch.cat([a1 * cos - a2 * sin, a1 * sin + a2 * cos], -1)

    b = 0
    while prefix + ".transformer_1d_blocks.%d.attn1.to_q.weight" % b in w:
        B = prefix + ".transformer_1d_blocks.%d" % b
        h = rms(x, 1e-6)
        q = rms(dense(B + ".attn1.to_q", h), 1e-5) * t(B + ".attn1.q_norm.weight")
        kk = rms(dense(B + ".attn1.to_k", h), 1e-5) * t(B + ".attn1.k_norm.weight")
        v = dense(B + ".attn1.to_v", h)
        split = lambda a: a.reshape(T, heads, hd).transpose(0, 1)  # noqa: E731
        q, kk, v = rot(split(q)), rot(split(kk)), split(v)
        o = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(hd), -1) @ v
        gate = 2 * torch.sigmoid(dense(B + ".attn1.to_gate_logits", h))  # [T, H]
        o = o * gate.transpose(0, 1)[:, :, None]
        x = x + dense(B + ".attn1.to_out.0", o.transpose(0, 1).reshape(T, width))
        x = x + dense(B + ".ff.net.2", gelu(dense(B + ".ff.net.0.proj", rms(x, 1e-6))))
        b += 1
    return rms(x, 1e-6)[None]


HIDDEN = [0]


def main():
    stage, folder, inputs, outputs = sys.argv[1:5]
    given = read_safetensors(inputs)
    if stage == "gemma":
        write_safetensors(outputs, {"states": gemma(folder, [int(i) for i in given["ids"]])})
    elif stage == "connector":
        HIDDEN[0] = int(given["hidden"][0])
        w = read_safetensors(os.path.join(folder, "connector.safetensors"))
        features = torch.from_numpy(np.array(given["features"], dtype=np.float32))
        real = int(given["real"][0])
        write_safetensors(outputs, {
            "video": connector(w, features, real, "connector.video_embeddings_connector", "video"),
            "audio": connector(w, features, real, "connector.audio_embeddings_connector", "audio"),
        })
    else:
        raise SystemExit("unknown stage " + stage)


if __name__ == "__main__":
    main()
