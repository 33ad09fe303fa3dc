#!/usr/bin/python3
"""A float32 reference of the LTX networks, written with torch from the
model description over the same files the server reads: the Gemma 3 text
model of the built-in route (affine-quantized linears unpacked here, the
residual stream rounded to bfloat16 after each clamped sum), the
aggregation, projections and embeddings connectors of connector.safetensors,
the video autoencoder, the latent upsamplers, the audio autoencoder (its
spectrogram by torch.stft with a mel table of its own) and the vocoder, with
plain torch convolutions in torch's channel-first layouts. Sizes come from
the Gemma folder's config.json and the tensors' shapes.

usage: ltx_reference.py <stage> <folder> <inputs.safetensors> <outputs.safetensors>

stages and their tensors (inputs -> outputs):
  gemma      ids (int32 [T]), folder = the Gemma folder       -> states [L + 1, T, hidden]
  connector  features [1, T, F], real and hidden (int32 [1]: real tokens,
             the Gemma width), folder = the pack
                                                              -> video [1, T, Dv], audio [1, T, Da]
  vae_encode    pixels<s> [1, 3, F, H, W], folder = the pack      -> latent<s> [1, 128, F', H/32, W/32]
  vae_decode    latent<s> [1, 128, F, H, W]                       -> video<s> [1, 3, 8F - 7, 32H, 32W]
                (every input named so, <s> any suffix)
  upsample      latent [1, 128, F, H, W], extra spatial|temporal  -> latent
  audio_encode  samples (interleaved stereo), budget (int32 [1])  -> mel [1, F, 64, 2], latent [1, T, 128]
  audio_decode  latent [1, T, 128]                                -> mel [1, 2, 4T - 3, 64]
  vocode        mel [1, 2, T, 64]                                 -> wave [1, 160 T, 2]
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


# ---- the video autoencoder (channels last between the convolutions, as stored) ----


class Weights:
    def __init__(self, path):
        self.w = {k: torch.from_numpy(np.array(v, dtype=np.float32)) for k, v in read_safetensors(path).items()}

    def t(self, name):
        return self.w[name]

    def opt(self, name):
        return self.w.get(name)

    def count(self, prefix):
        n = 0
        for k in self.w:
            if k.startswith(prefix):
                n = max(n, int(k[len(prefix):].split(".")[0]) + 1)
        return n


def conv3d_cl(x, w, b, padding=0):  # x [B, T, H, W, C], w [O, kT, kH, kW, I]
    y = F.conv3d(x.permute(0, 4, 1, 2, 3), w.permute(0, 4, 1, 2, 3), b, padding=padding)
    return y.permute(0, 2, 3, 4, 1)


def pixel_norm(x, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps)


def silu(x):
    return x * torch.sigmoid(x)


def vae_conv(w, key, x, causal):
    if causal:
        x = torch.cat([x[:, :1], x[:, :1], x], 1)
    else:
        x = torch.cat([x[:, :1], x, x[:, -1:]], 1)
    x = F.pad(x, (0, 0, 1, 1, 1, 1))
    return conv3d_cl(x, w.t(key + ".weight"), w.opt(key + ".bias"))


def space_to_depth(x, ft, fh, fw):
    b, t, h, wd, c = x.shape
    x = x.reshape(b, t // ft, ft, h // fh, fh, wd // fw, fw, c).permute(0, 1, 3, 5, 7, 2, 4, 6)
    return x.reshape(b, t // ft, h // fh, wd // fw, c * ft * fh * fw)


def vae_res_groups(w, prefix, x, causal):
    for r in range(w.count(prefix)):
        key = prefix + str(r)
        h = vae_conv(w, key + ".conv1.conv", silu(pixel_norm(x, 1e-8)), causal)
        h = vae_conv(w, key + ".conv2.conv", silu(pixel_norm(h, 1e-8)), causal)
        x = x + h
    return x


def vae_encode(w, pixels):
    x = pixels.permute(0, 2, 3, 4, 1)
    b, f, h, wd, _ = x.shape
    x = x.reshape(b, f, h // 4, 4, wd // 4, 4, 3).permute(0, 1, 2, 4, 6, 5, 3).reshape(b, f, h // 4, wd // 4, 48)
    x = vae_conv(w, "vae_encoder.conv_in.conv", x, True)
    factors = [(1, 2, 2), (2, 1, 1), (2, 2, 2), (2, 2, 2)]
    for block in range(9):
        if block % 2 == 0:
            x = vae_res_groups(w, "vae_encoder.down_blocks.%d.res_blocks." % block, x, True)
            continue
        ft, fh, fw = factors[block // 2]
        if ft == 2:
            x = torch.cat([x[:, :1], x], 1)
        main = space_to_depth(vae_conv(w, "vae_encoder.down_blocks.%d.conv.conv" % block, x, True), ft, fh, fw)
        skip = space_to_depth(x, ft, fh, fw)
        g = skip.shape[-1] // main.shape[-1]
        if g > 1:
            skip = skip.reshape(*skip.shape[:-1], main.shape[-1], g).mean(-1)
        x = main + skip
    x = vae_conv(w, "vae_encoder.conv_out.conv", silu(pixel_norm(x, 1e-8)), True)[..., :128]
    x = (x - w.t("vae_encoder.per_channel_statistics._mean_of_means")) / w.t("vae_encoder.per_channel_statistics._std_of_means")
    return x.permute(0, 4, 1, 2, 3)


def vae_decode(w, latent):
    x = latent.permute(0, 2, 3, 4, 1)
    x = x * w.t("vae_decoder.per_channel_statistics.std") + w.t("vae_decoder.per_channel_statistics.mean")
    x = vae_conv(w, "vae_decoder.conv_in.conv", x, False)
    factors = [(2, 2), (2, 2), (2, 1), (1, 2)]
    for block in range(9):
        if block % 2 == 0:
            x = vae_res_groups(w, "vae_decoder.up_blocks.%d.res_blocks." % block, x, False)
            continue
        ft, fs = factors[block // 2]
        h = vae_conv(w, "vae_decoder.up_blocks.%d.conv.conv" % block, x, False)
        b, t, hh, ww, c = h.shape
        c //= ft * fs * fs
        h = h.reshape(b, t, hh, ww, c, ft, fs, fs).permute(0, 1, 5, 2, 6, 3, 7, 4)
        x = h.reshape(b, t * ft, hh * fs, ww * fs, c)
        if ft == 2:
            x = x[:, 1:]
    x = vae_conv(w, "vae_decoder.conv_out.conv", silu(pixel_norm(x, 1e-8)), False)
    b, t, h, wd, _ = x.shape
    x = x.reshape(b, t, h, wd, 3, 4, 4).permute(0, 1, 2, 6, 3, 5, 4).reshape(b, t, 4 * h, 4 * wd, 3)
    return x.permute(0, 4, 1, 2, 3)


# ---- the latent upsamplers ----


def upsample(w, latent, kind):
    p = "spatial_upscaler_x2_v1_1." if kind == "spatial" else "temporal_upscaler_x2_v1_0."
    x = latent  # channel first
    conv = lambda n, x: F.conv3d(x, w.t(p + n + ".weight").permute(0, 4, 1, 2, 3), w.t(p + n + ".bias"), padding=1)  # noqa: E731
    norm = lambda n, x: F.group_norm(x, 32, w.t(p + n + ".weight"), w.t(p + n + ".bias"), 1e-5)  # noqa: E731

    def blocks(group, x):
        for r in range(w.count(p + group)):
            q = group + "%d." % r
            h = silu(norm(q + "norm1", conv(q + "conv1", x)))
            h = norm(q + "norm2", conv(q + "conv2", h))
            x = silu(x + h)
        return x

    x = blocks("res_blocks.", silu(norm("initial_norm", conv("initial_conv", x))))
    _, c, f, h, wd = x.shape
    if kind == "spatial":
        frames = x[0].permute(1, 0, 2, 3)  # [F, C, H, W]
        y = F.conv2d(frames, w.t(p + "upsampler.0.weight").permute(0, 3, 1, 2), w.t(p + "upsampler.0.bias"), padding=1)
        y = F.pixel_shuffle(y, 2)  # channel c * 4 + 2a + b -> (2h + a, 2w + b)
        x = y.permute(1, 0, 2, 3)[None]
    else:
        y = conv("upsampler.0", x)  # [1, 2C, F, H, W], channel c * 2 + a -> frame 2f + a
        y = y.reshape(1, c, 2, f, h, wd).permute(0, 1, 3, 2, 4, 5).reshape(1, c, 2 * f, h, wd)
        x = y[:, :, 1:]
    return conv("final_conv", blocks("post_upsample_res_blocks.", x))


# ---- the audio autoencoder and the vocoder ----


def mel_table():
    def hz(m):
        return np.where(m < 15, m * 200 / 3, 1000 * np.exp((m - 15) * math.log(6.4) / 27))

    def mel(f):
        return np.where(f < 1000, f * 3 / 200, 15 + 27 * np.log(np.maximum(f, 1e-9) / 1000) / math.log(6.4))

    points = hz(np.linspace(0, mel(8000.0), 66))
    freqs = np.linspace(0, 8000, 513)
    table = np.zeros((64, 513))
    for i in range(64):
        lo, c, up = points[i], points[i + 1], points[i + 2]
        table[i] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (up - freqs) / (up - c))) * 2 / (up - lo)
    return torch.from_numpy(table).float()


def log_mel(samples):
    n = samples.shape[0] // 2 * 2
    stereo = samples[:n].reshape(-1, 2).t()  # [2, S]
    spec = torch.stft(stereo, 1024, 160, window=torch.hann_window(1024, periodic=True, dtype=torch.float64).float(),
                      center=True, pad_mode="reflect", return_complex=True).abs()  # [2, 513, F]
    mel = torch.log(torch.clamp(mel_table() @ spec, min=1e-5))  # [2, 64, F]
    return mel.permute(2, 1, 0)[None]  # [1, F, 64, 2]


def causal2d(w, name, x):  # x [1, C, T, F]
    k = w.t(name + ".weight")  # [O, kH, kW, I]
    if k.shape[1] > 1:
        x = F.pad(x, (k.shape[2] // 2, k.shape[2] // 2, k.shape[1] - 1, 0))
    return F.conv2d(x, k.permute(0, 3, 1, 2), w.opt(name + ".bias"))


def norm2d(x):
    return x / torch.sqrt((x * x).mean(1, keepdim=True) + 1e-6)


def resnet2d(w, name, x):
    h = causal2d(w, name + ".conv1.conv", silu(norm2d(x)))
    h = causal2d(w, name + ".conv2.conv", silu(norm2d(h)))
    if w.opt(name + ".nin_shortcut.conv.weight") is not None:
        x = causal2d(w, name + ".nin_shortcut.conv", x)
    return x + h


def audio_stats(w):
    mean = w.opt("audio_vae.per_channel_statistics._mean_of_means")
    std = w.opt("audio_vae.per_channel_statistics._std_of_means")
    if mean is None:
        mean = w.t("audio_vae.per_channel_statistics.mean-of-means")
        std = w.t("audio_vae.per_channel_statistics.std-of-means")
    return mean, std


def audio_encode(w, mel, budget):
    e = "audio_vae.encoder."
    x = causal2d(w, e + "conv_in.conv", mel.permute(0, 3, 1, 2))
    levels = w.count(e + "down.")
    for i in range(levels):
        for j in range(w.count(e + "down.%d.block." % i)):
            x = resnet2d(w, e + "down.%d.block.%d" % (i, j), x)
        if i < levels - 1:
            key = e + "down.%d.downsample.conv" % i
            x = F.conv2d(F.pad(x, (0, 1, 2, 0)), w.t(key + ".weight").permute(0, 3, 1, 2), w.opt(key + ".bias"), stride=2)
    x = resnet2d(w, e + "mid.block_2", resnet2d(w, e + "mid.block_1", x))
    x = causal2d(w, e + "conv_out.conv", silu(norm2d(x)))  # [1, 16, T, 16]
    c = x.shape[1] // 2
    x = x[:, :c].permute(0, 2, 1, 3).reshape(1, x.shape[2], -1)  # feature = channel * 16 + row
    mean, std = audio_stats(w)
    x = (x - mean) / (std + 1e-8)
    return x[:, :budget]


def audio_decode(w, latent):
    d = "audio_vae.decoder."
    mean, std = audio_stats(w)
    x = latent * std + mean
    t = x.shape[1]
    cin = w.t(d + "conv_in.conv.weight").shape[3]
    x = x.reshape(1, t, cin, -1).permute(0, 2, 1, 3)  # [1, 8, T, 16]
    x = causal2d(w, d + "conv_in.conv", x)
    x = resnet2d(w, d + "mid.block_2", resnet2d(w, d + "mid.block_1", x))
    for level in reversed(range(w.count(d + "up."))):
        for j in range(w.count(d + "up.%d.block." % level)):
            x = resnet2d(w, d + "up.%d.block.%d" % (level, j), x)
        if level != 0:
            x = F.interpolate(x, scale_factor=2, mode="nearest")
            x = causal2d(w, d + "up.%d.upsample.conv.conv" % level, x)[:, :, 1:]
    x = causal2d(w, d + "conv_out.conv", silu(norm2d(x)))  # [1, 2, T', 64]
    return x


def replicate(x, right):
    return torch.cat([x[..., :1]] * 5 + [x] + [x[..., -1:]] * right, -1)


def snake_act(w, p, x):  # x [1, C, T]
    c = x.shape[1]
    up = w.t(p + ".upsample.filter").reshape(1, 1, -1).expand(c, 1, -1)
    down = w.t(p + ".downsample.lowpass.filter").reshape(1, 1, -1).expand(c, 1, -1)
    y = F.conv_transpose1d(replicate(x, 5), up, stride=2, groups=c) * 2
    y = y[..., 15 : y.shape[-1] - 15]
    a = torch.exp(w.t(p + ".act.alpha")).reshape(1, -1, 1)
    b = torch.exp(w.t(p + ".act.beta")).reshape(1, -1, 1)
    y = y + torch.sin(y * a) ** 2 * (1 / (b + 1e-9))
    return F.conv1d(replicate(y, 6), down, stride=2, groups=c)


def conv1(w, p, x, padding, dilation=1):
    return F.conv1d(x, w.t(p + ".weight").permute(0, 2, 1), w.opt(p + ".bias"), padding=padding, dilation=dilation)


def vocode(w, mel):  # [1, 2, T, 64]
    t = mel.shape[2]
    x = mel.permute(0, 2, 1, 3).reshape(1, t, 128).transpose(1, 2)  # [1, 128, T]
    x = conv1(w, "vocoder.conv_pre", x, 3)
    for i, r in enumerate([5, 2, 2, 2, 2, 2]):
        up = w.t("vocoder.ups.%d.weight" % i)
        k = up.shape[1]
        x = F.conv_transpose1d(x, up.permute(2, 0, 1), w.opt("vocoder.ups.%d.bias" % i), stride=r, padding=(k - r) // 2)
        acc = 0
        for j, kj in enumerate([3, 7, 11]):
            n = 3 * i + j
            xr = x
            for kk, d in enumerate([1, 3, 5]):
                q = "vocoder.resblocks.%d." % n
                h = snake_act(w, q + "acts1.%d" % kk, xr)
                h = conv1(w, q + "convs1.%d" % kk, h, (kj - 1) * d // 2, d)
                h = snake_act(w, q + "acts2.%d" % kk, h)
                h = conv1(w, q + "convs2.%d" % kk, h, (kj - 1) // 2)
                xr = xr + h
            acc = acc + xr
        x = acc / 3
    x = conv1(w, "vocoder.conv_post", snake_act(w, "vocoder.act_post", x), 3)
    return torch.clamp(x, -1, 1).transpose(1, 2)  # [1, L, 2]


def tensor(given, name):
    return torch.from_numpy(np.array(given[name], dtype=np.float32))


HIDDEN = [0]


def main():
    torch.set_num_threads(1)  # the tensors are small; more threads only contend with the tests beside it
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
    elif stage == "vae_encode":
        w = Weights(os.path.join(folder, "vae_encoder.safetensors"))
        write_safetensors(outputs, {"latent" + k[6:]: vae_encode(w, tensor(given, k)) for k in given if k.startswith("pixels")})
    elif stage == "vae_decode":
        w = Weights(os.path.join(folder, "vae_decoder.safetensors"))
        write_safetensors(outputs, {"video" + k[6:]: vae_decode(w, tensor(given, k)) for k in given if k.startswith("latent")})
    elif stage == "upsample":
        kind = sys.argv[5]
        name = "spatial_upscaler_x2_v1_1" if kind == "spatial" else "temporal_upscaler_x2_v1_0"
        w = Weights(os.path.join(folder, name + ".safetensors"))
        write_safetensors(outputs, {"latent": upsample(w, tensor(given, "latent"), kind)})
    elif stage == "audio_encode":
        w = Weights(os.path.join(folder, "audio_vae.safetensors"))
        mel = log_mel(tensor(given, "samples"))
        budget = int(given["budget"][0])
        write_safetensors(outputs, {"mel": mel, "latent": audio_encode(w, mel, budget)})
    elif stage == "audio_decode":
        w = Weights(os.path.join(folder, "audio_vae.safetensors"))
        write_safetensors(outputs, {"mel": audio_decode(w, tensor(given, "latent"))})
    elif stage == "vocode":
        w = Weights(os.path.join(folder, "vocoder.safetensors"))
        write_safetensors(outputs, {"wave": vocode(w, tensor(given, "mel"))})
    else:
        raise SystemExit("unknown stage " + stage)


if __name__ == "__main__":
    main()
