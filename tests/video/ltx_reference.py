#!/usr/bin/python3
"""A float32 reference of the LTX networks, written with torch from the
model description over the same files the server reads: the Gemma 3 text
model of the built-in route (affine-quantized linears unpacked here, the
residual stream rounded to bfloat16 after each clamped sum), the
aggregation, projections and embeddings connectors of connector.safetensors;
the audio-video transformer's pass over its file in plain float32 ops (its
4-bit weights dequantised); the video autoencoder, the latent upsamplers,
the audio autoencoder (its spectrogram by torch.stft with a mel table of its
own) and the vocoder, with plain torch convolutions in torch's channel-first
layouts; and, in numpy float64 over estimates and noise the test saves, the
guider and the ER-SDE and res_2s arithmetic. Sizes come from
the Gemma folder's config.json and the tensors' shapes.

usage: ltx_reference.py <stage> <folder> <inputs.safetensors> <outputs.safetensors>

stages and their tensors (inputs -> outputs):
  gemma      ids (int32 [T]), folder = the Gemma folder       -> states [L + 1, T, hidden]
  connector  features [1, T, F], real and hidden (int32 [1]: real tokens,
             the Gemma width), folder = the pack
                                                              -> video [1, T, Dv], audio [1, T, Da]
  dit_forward  video [1, Nv, 128], audio [1, Na, 128], video_context, audio_context, sigma [1],
             video_positions [3 Nv], audio_positions [Na]; optional video_mask [Nv],
             audio_sigma [1], audio_mask [Na], video_self [Nv, Nv] (additive),
             video_stg (int32 layers), isolate [1], keyframes [1], cross_time [Nv],
             phase [id, scale, tail], lora_a [in, r], lora_b [r, out], lora_scale [1]
             (extra argument: the adapter's module name); folder = the transformer file;
             every name prefixed "<case>." for each of several passes
                                                              -> <case>.video [1, Nv, 128], <case>.audio [1, Na, 128] (x0)
  guider     cond, uncond, perturbed, isolated, params [cfg, stg, rescale, modality]
                                                              -> guided
  er_sde     pairs [n, 2] (σ, σn); ladder [3 + 1], estimates [3, ...], noise [3, ...], x, stage [1]
                                                              -> coeffs [n, 6], states [3, ...]
  res2s      pairs [n, 2] (s, t); x, y, z, st [s, t]          -> coeffs [n, 3], sde
(numpy in float64 for these three; folder unused)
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


def sinusoid(t):
    f = torch.exp(torch.tensor(-0.071955785, dtype=torch.float32) * torch.arange(128, dtype=torch.float32))
    a = t.reshape(-1, 1).float() * f
    return torch.cat([torch.cos(a), torch.sin(a)], -1)


def rope_tables(pos, n, dims, heads, hd, maxima):
    inner = heads * hd
    half = inner // 2
    nf = inner // (2 * dims)
    pad = half - nf * dims
    k = torch.arange(nf, dtype=torch.float32)
    freq = torch.pow(torch.tensor(10000.0), k / (nf - 1)) * 1.5707964
    p = pos.reshape(n, dims)
    u = 2 * (p / torch.tensor(maxima, dtype=torch.float32)) - 1
    ang = (freq.reshape(1, nf, 1) * u.reshape(n, 1, dims)).reshape(n, nf * dims)
    ang = torch.cat([torch.zeros(n, pad), ang], 1)
    cos = torch.cos(ang)
    sin = torch.sin(ang)
    cos[:, :pad] = 1
    sin[:, :pad] = 0
    shape = lambda x: x.reshape(n, heads, hd // 2).transpose(0, 1).unsqueeze(0)  # noqa: E731
    return shape(cos), shape(sin)


DIT_FILES = {}


def dit_forward(path, g, lora_module):
    if path not in DIT_FILES:
        DIT_FILES[path] = read_safetensors(path)
    w = DIT_FILES[path]
    t = lambda name: torch.from_numpy(np.array(w[name], dtype=np.float32))  # noqa: E731
    T = lambda name: torch.from_numpy(np.array(g[name], dtype=np.float32))  # noqa: E731
    dv = w["transformer.patchify_proj.weight"].shape[0]
    da = w["transformer.audio_patchify_proj.weight"].shape[0]
    vh = w["transformer.transformer_blocks.0.attn1.to_gate_logits.weight"].shape[0]
    ah = w["transformer.transformer_blocks.0.audio_attn1.to_gate_logits.weight"].shape[0]
    vd, ad = dv // vh, da // ah
    layers = 0
    while "transformer.transformer_blocks.%d.attn1.to_q.weight" % layers in w:
        layers += 1
    eps = 1e-6

    def dense(name, x):
        return x @ t(name + ".weight").T + t(name + ".bias")

    def qlin(name, x):
        y = x @ dequantize(w[name + ".weight"], w[name + ".scales"], w[name + ".biases"], 4).T
        if lora_module and "lora_a" in g and name == "transformer." + lora_module:
            y = y + (x @ T("lora_a")) @ T("lora_b") * float(g["lora_scale"][0])
        if name + ".bias" in w:
            y = y + t(name + ".bias")
        return y

    def silu(x):
        return x * torch.sigmoid(x)

    def adaln(family, e):
        h = silu(dense(family + ".emb.timestep_embedder.linear1", e))
        emb = dense(family + ".emb.timestep_embedder.linear2", h)
        return dense(family + ".linear", silu(emb)), emb

    def attention(prefix, qx, kvx, heads, hd, qrope, krope, use_values, mask):
        q = rms(qlin(prefix + ".to_q", qx), eps) * t(prefix + ".q_norm.weight")
        k = rms(qlin(prefix + ".to_k", kvx), eps) * t(prefix + ".k_norm.weight")
        v = qlin(prefix + ".to_v", kvx)
        split = lambda x: x.reshape(1, x.shape[1], heads, hd).transpose(1, 2)  # noqa: E731
        q, k, v = split(q), split(k), split(v)
        if use_values:
            o = v
        else:
            if qrope is not None:
                def rot(x, cs):
                    c, s_ = cs
                    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
                    return torch.cat([x1 * c - x2 * s_, x1 * s_ + x2 * c], -1)
                q, k = rot(q, qrope), rot(k, krope)
            scores = q @ k.transpose(-1, -2) / math.sqrt(hd)
            if mask is not None:
                scores = scores + mask
            o = torch.softmax(scores, -1) @ v
        gate = 2 * torch.sigmoid(qlin(prefix + ".to_gate_logits", qx))
        o = o * gate.transpose(1, 2).unsqueeze(-1)
        return qlin(prefix + ".to_out", o.transpose(1, 2).reshape(1, qx.shape[1], heads * hd))

    video, audio = T("video").reshape(1, -1, 128), T("audio").reshape(1, -1, 128)
    nv, na = video.shape[1], audio.shape[1]
    sigma = float(g["sigma"][0])
    vmask = T("video_mask") if "video_mask" in g else None
    amask = T("audio_mask") if "audio_mask" in g else None
    asigma = float(g["audio_sigma"][0]) if "audio_sigma" in g else None
    vpos, apos = T("video_positions"), T("audio_positions")

    vh_ = dense("transformer.patchify_proj", video)
    ah_ = dense("transformer.audio_patchify_proj", audio)
    if "keyframes" in g and vmask is not None and "transformer.keyframes_abs_pos_embedding" in w:
        vh_ = vh_ + (1 - vmask).reshape(1, nv, 1) * t("transformer.keyframes_abs_pos_embedding").reshape(1, 1, dv)
    ev = sinusoid(torch.tensor([1000.0 * sigma]) if vmask is None else 1000.0 * sigma * vmask)
    sa = asigma if asigma is not None else sigma
    if amask is not None:
        ea = sinusoid(1000.0 * sa * amask)
    else:
        ea = sinusoid(torch.tensor([1000.0 * sa]))
    eg = sinusoid(torch.tensor([sigma]))
    ep = sinusoid(torch.tensor([1000.0 * sigma]))
    mv, emb_v = adaln("transformer.adaln_single", ev)
    mcv, _ = adaln("transformer.av_ca_video_scale_shift_adaln_single", ev)
    ma, emb_a = adaln("transformer.audio_adaln_single", ea)
    mca, _ = adaln("transformer.av_ca_audio_scale_shift_adaln_single", ea)
    ga2v, _ = adaln("transformer.av_ca_a2v_gate_adaln_single", eg)
    gv2a, _ = adaln("transformer.av_ca_v2a_gate_adaln_single", eg)
    mpv, _ = adaln("transformer.prompt_adaln_single", ep)
    mpa, _ = adaln("transformer.audio_prompt_adaln_single", ep)

    times = T("cross_time") if "cross_time" in g else vpos.reshape(nv, 3)[:, 0]
    vrope = rope_tables(vpos, nv, 3, vh, vd, [20.0, 2048.0, 2048.0])
    arope = rope_tables(apos, na, 1, ah, ad, [20.0])
    trope = rope_tables(times, nv, 1, ah, ad, [20.0])
    if "phase" in g:
        pid, pscale, tail = [float(x) for x in g["phase"]]
        tail = int(tail)
        if pid != 0 and pscale != 0 and 0 < tail < nv:
            k = torch.arange(vd // 2, dtype=torch.float32)
            phi = pid * pscale * torch.pow(torch.tensor(10000.0), -2 * k / vd)
            C = torch.ones(1, 1, nv, vd // 2)
            S = torch.zeros(1, 1, nv, vd // 2)
            C[:, :, tail:] = torch.cos(phi)
            S[:, :, tail:] = torch.sin(phi)
            c, s_ = vrope
            vrope = (c * C - s_ * S, c * S + s_ * C)
    vself = T("video_self") if "video_self" in g else None
    stg = [int(x) for x in g["video_stg"]] if "video_stg" in g else []
    isolate = "isolate" in g

    def rows(m, key, n, width, per_token):
        tab = t(key)[:n, :width]
        if per_token:
            return m.reshape(1, -1, n, width) + tab.reshape(1, 1, n, width)
        return (m.reshape(1, n, width) + tab.reshape(1, n, width)).unsqueeze(1)

    def row(r, i):
        return r[:, :, i, :]

    N = lambda x: rms(x, eps)  # noqa: E731
    x, a = vh_, ah_
    for i in range(layers):
        p = "transformer.transformer_blocks.%d." % i
        V = rows(mv, p + "scale_shift_table", 9, dv, vmask is not None)
        A = rows(ma, p + "audio_scale_shift_table", 9, da, amask is not None)
        CV = rows(mcv, p + "scale_shift_table_a2v_ca_video", 4, dv, vmask is not None)
        CA = rows(mca, p + "scale_shift_table_a2v_ca_audio", 4, da, amask is not None)
        g_a2v = (ga2v + t(p + "scale_shift_table_a2v_ca_video")[4:5, :dv]).reshape(1, 1, dv)
        g_v2a = (gv2a + t(p + "scale_shift_table_a2v_ca_audio")[4:5, :da]).reshape(1, 1, da)
        q = N(x) * (1 + row(V, 1)) + row(V, 0)
        x = x + attention(p + "attn1", q, q, vh, vd, vrope, vrope, i in stg, vself) * row(V, 2)
        q = N(a) * (1 + row(A, 1)) + row(A, 0)
        a = a + attention(p + "audio_attn1", q, q, ah, ad, arope, arope, False, None) * row(A, 2)
        P = t(p + "prompt_scale_shift_table")[:2, :dv] + mpv.reshape(2, dv)
        c = T("video_context") * (1 + P[1]) + P[0]
        q = N(x) * (1 + row(V, 7)) + row(V, 6)
        x = x + attention(p + "attn2", q, c, vh, vd, None, None, False, None) * row(V, 8)
        P = t(p + "audio_prompt_scale_shift_table")[:2, :da] + mpa.reshape(2, da)
        c = T("audio_context") * (1 + P[1]) + P[0]
        q = N(a) * (1 + row(A, 7)) + row(A, 6)
        a = a + attention(p + "audio_attn2", q, c, ah, ad, None, None, False, None) * row(A, 8)
        if not isolate:
            nvx, nax = N(x), N(a)
            to_v = attention(p + "audio_to_video_attn", nvx * (1 + row(CV, 0)) + row(CV, 1),
                             nax * (1 + row(CA, 0)) + row(CA, 1), ah, ad, trope, arope, False, None)
            to_a = attention(p + "video_to_audio_attn", nax * (1 + row(CA, 2)) + row(CA, 3),
                             nvx * (1 + row(CV, 2)) + row(CV, 3), ah, ad, arope, trope, False, None)
            x = x + to_v * g_a2v
            a = a + to_a * g_v2a
        x = x + qlin(p + "ff.proj_out", gelu(qlin(p + "ff.proj_in", N(x) * (1 + row(V, 4)) + row(V, 3)))) * row(V, 5)
        a = a + qlin(p + "audio_ff.proj_out", gelu(qlin(p + "audio_ff.proj_in", N(a) * (1 + row(A, 4)) + row(A, 3)))) * row(A, 5)

    def out_block(h, emb, table, proj, width):
        tab = t(table)[:2, :width]
        e = emb.reshape(1, -1, width)
        y = torch.nn.functional.layer_norm(h, (width,), eps=eps)
        y = y * (1 + tab[1] + e) + tab[0] + e
        return dense(proj, y)

    v_out = out_block(x, emb_v, "transformer.scale_shift_table", "transformer.proj_out", dv)
    a_out = out_block(a, emb_a, "transformer.audio_scale_shift_table", "transformer.audio_proj_out", da)
    sv = sigma * vmask.reshape(1, nv, 1) if vmask is not None else sigma
    return video - v_out * sv, audio - a_out * sa


def guider(g):
    c, u, p, q = (g[k].astype(np.float64) for k in ("cond", "uncond", "perturbed", "isolated"))
    cfg, stg, rescale, modality = (float(x) for x in g["params"])
    out = c.copy()
    if abs(cfg - 1) > 1e-4:
        out += (cfg - 1) * (c - u)
    if abs(stg) > 1e-4:
        out += stg * (c - p)
    if abs(modality - 1) > 1e-4:
        out += (modality - 1) * (c - q)
    if rescale != 0:
        out *= np.sqrt(c.var()) / (np.sqrt(out.var()) + 1e-8) * rescale + (1 - rescale)
    return out


def ns(lam):
    return lam * (math.exp(lam ** 0.3) + 10) if lam > 0 else 0.0


def er_coeffs(sigma, sigma_n):
    a_s, a_t = 1 - sigma, 1 - sigma_n
    if a_s <= 1e-6:
        return [1, 0, 1, 0, 0, 0]
    ls = sigma / a_s
    lt = 0.0 if a_t <= 1e-6 else sigma_n / a_t
    S = Su = 0.0
    for k in range(200):
        lk = lt + (ls - lt) * k / 200
        if lk > 0 and ns(lk) > 0:
            S += (ls - lt) / ns(lk) / 200
            Su += (ls - lt) * (lk - ls) / ns(lk) / 200
    r = ns(lt) / ns(ls) if ns(ls) > 0 else 0.0
    dt = lt - ls
    var = lt * lt - r * r * ls * ls
    return [a_t / a_s, r, (1 - r) * a_t, (dt + ns(lt) * S) * a_t, a_t * (dt * dt / 2 + ns(lt) * Su),
            a_t * math.sqrt(max(var, 0))]


def er_sde(g):
    pairs = g["pairs"].astype(np.float64)
    coeffs = np.array([er_coeffs(float(a), float(b)) for a, b in pairs], dtype=np.float32)
    ladder = [float(v) for v in g["ladder"]]
    stage = int(g["stage"][0])
    x = g["x"].astype(np.float64)
    l1 = l2 = -1.0
    d1 = d2 = None
    states = []
    for i in range(len(ladder) - 1):
        sigma, sn = ladder[i], ladder[i + 1]
        c = [float(np.float32(v)) for v in er_coeffs(sigma, sn)]
        d = g["estimates"][i].astype(np.float64)
        ls = sigma / (1 - sigma) if 1 - sigma > 1e-6 else 0.0
        if sn == 0:
            y = d.copy()
        else:
            y = x * (c[0] * c[1]) + d * c[2]
            if stage >= 2 and d1 is not None and abs(ls - l1) > 1e-9 and c[3] != 0:
                y += (d - d1) * (c[3] / (ls - l1))
            if stage >= 3 and d2 is not None and abs(ls - l1) > 1e-9 and abs(l1 - l2) > 1e-9 and c[4] != 0:
                y += ((d - d1) / (ls - l1) - (d1 - d2) / (l1 - l2)) * (c[4] / ((ls - l2) / 2))
            if c[5] > 0:
                y += g["noise"][i].astype(np.float64) * c[5]
        l2, l1 = l1, ls
        d2, d1 = d1, d
        x = y
        states.append(y)
    return coeffs, np.stack(states).astype(np.float32)


def res2s(g):
    out = []
    for s_, t_ in g["pairs"].astype(np.float64):
        h = math.log(t_ / s_)
        a21 = 0.5 * math.expm1(h / 2) / (h / 2) if abs(h / 2) >= 1e-10 else 0.5
        if abs(h) >= 1e-10:
            phi1, b2 = math.expm1(h) / h, 2 * (math.expm1(h) - h) / (h * h)
        else:
            phi1, b2 = 1.0, 1.0
        out.append([-h * a21, -h * (phi1 - b2), -h * b2])
    x, y, z = (g[k].astype(np.float64) for k in ("x", "y", "z"))
    s_, t_ = (float(v) for v in g["st"])
    up = min(0.5 * t_, 0.9999 * t_)
    down = math.sqrt(max(t_ * t_ - up * up, 0))
    alpha = (1 - t_) + down
    ratio = down / alpha if alpha > 0 else t_
    v = (x - y) / (s_ - t_)
    x0 = x - s_ * v
    return np.array(out, dtype=np.float32), (alpha * (x0 + ratio * v) + up * z).astype(np.float32)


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
    elif stage == "guider":
        write_safetensors(outputs, {"guided": guider(given).astype(np.float32)})
    elif stage == "er_sde":
        coeffs, states = er_sde(given)
        write_safetensors(outputs, {"coeffs": coeffs, "states": states})
    elif stage == "res2s":
        coeffs, sde = res2s(given)
        write_safetensors(outputs, {"coeffs": coeffs, "sde": sde})
    elif stage == "dit_forward":
        cases = sorted({name.split(".", 1)[0] for name in given})
        out = {}
        for case in cases:
            inputs = {name.split(".", 1)[1]: a for name, a in given.items() if name.startswith(case + ".")}
            video, audio = dit_forward(folder, inputs, sys.argv[5] if len(sys.argv) > 5 else "")
            out[case + ".video"], out[case + ".audio"] = video, audio
        write_safetensors(outputs, out)
    else:
        raise SystemExit("unknown stage " + stage)


if __name__ == "__main__":
    main()
