#!/usr/bin/python3
"""A float32 torch reference of the Qwen3-TTS networks, written from the model
description over the same pack files the server reads (a float32 pack).

usage: tts_reference.py <stage> <pack folder> <inputs.safetensors> <outputs.safetensors>

stages and their tensors (inputs -> outputs):
  talker     ids [n] (as floats)          -> h [1, n, D] (the talker stack over the projected text, causal,
                                             final norm), logits [1, n, V] (the codec head)
  predictor  x [1, T, D]                  -> h [1, T, Dp] (width projection, predictor stack, final norm),
                                             logits [1, 1, codebook] (head 0 at the last position)
  codec      codes [n, 16] (as floats)    -> samples [n * 1920]
  ecapa      samples [N]                  -> mel [1, 128, F], embedding [1, D]
  tables                                  -> bank [128, 513], window [1024] (numpy, from the formulas)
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


class Weights:
    def __init__(self, path):
        self.w = read_safetensors(path)

    def t(self, name):
        return torch.from_numpy(np.array(self.w[name], dtype=np.float32))

    def has(self, name):
        return name in self.w


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, theta):
    """Half-split rotation of x [B, H, T, D] from position 0."""
    d = x.shape[-1]
    half = d // 2
    inv = theta ** (-torch.arange(0, half, dtype=torch.float64) * 2.0 / d)
    angles = torch.arange(x.shape[2], dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(angles).float(), torch.sin(angles).float()
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


def attention(q, k, v):
    """Causal softmax attention, key/value heads shared by groups of query heads."""
    groups = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(groups, 1)
    v = v.repeat_interleave(groups, 1)
    t = q.shape[2]
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    scores = scores + torch.triu(torch.full((t, t), float("-inf")), 1)
    return torch.softmax(scores, -1) @ v


def heads(x, n, d):
    return x.reshape(1, x.shape[1], n, d).transpose(1, 2)


def qwen_stack(w, prefix, count, norm, x, c):
    hd, eps = c["head_dim"], c["rms_norm_eps"]
    for i in range(count):
        p = f"{prefix}{i}."
        h = rms(x, w.t(p + "input_layernorm.weight"), eps)
        q = heads(h @ w.t(p + "self_attn.q_proj.weight").T, c["num_attention_heads"], hd)
        k = heads(h @ w.t(p + "self_attn.k_proj.weight").T, c["num_key_value_heads"], hd)
        v = heads(h @ w.t(p + "self_attn.v_proj.weight").T, c["num_key_value_heads"], hd)
        q = rope(rms(q, w.t(p + "self_attn.q_norm.weight"), eps), c["rope_theta"])
        k = rope(rms(k, w.t(p + "self_attn.k_norm.weight"), eps), c["rope_theta"])
        a = attention(q, k, v).transpose(1, 2).reshape(1, x.shape[1], -1)
        r = x + a @ w.t(p + "self_attn.o_proj.weight").T
        n = rms(r, w.t(p + "post_attention_layernorm.weight"), eps)
        act = F.silu(n @ w.t(p + "mlp.gate_proj.weight").T) * (n @ w.t(p + "mlp.up_proj.weight").T)
        x = r + act @ w.t(p + "mlp.down_proj.weight").T
    return rms(x, w.t(norm), eps)


def linear(w, p, x):
    y = x @ w.t(p + ".weight").T
    return y + w.t(p + ".bias") if w.has(p + ".bias") else y


def talker(w, config, ids):
    c = config["talker_config"]
    e = w.t("talker.model.text_embedding.weight")[ids.long()][None]
    x = linear(w, "talker.text_projection.linear_fc2", F.silu(linear(w, "talker.text_projection.linear_fc1", e)))
    h = qwen_stack(w, "talker.model.layers.", c["num_hidden_layers"], "talker.model.norm.weight", x, c)
    return {"h": h, "logits": linear(w, "talker.codec_head", h)}


def predictor(w, config, x):
    c = config["talker_config"]["code_predictor_config"]
    if w.has("talker.code_predictor.small_to_mtp_projection.weight"):
        x = linear(w, "talker.code_predictor.small_to_mtp_projection", x)
    h = qwen_stack(w, "talker.code_predictor.model.layers.", c["num_hidden_layers"],
                   "talker.code_predictor.model.norm.weight", x, c)
    return {"h": h, "logits": linear(w, "talker.code_predictor.lm_head.0", h[:, -1:, :])}


# ---- the codec decoder, channels first [1, C, T] ----

def causal_conv(x, weight, bias, dilation=1, groups=1):
    pad = (weight.shape[2] - 1) * dilation
    return F.conv1d(F.pad(x, (pad, 0)), weight, bias, dilation=dilation, groups=groups)


def causal_conv_t(x, weight, bias, stride):
    y = F.conv_transpose1d(x, weight, bias, stride=stride)
    trim = weight.shape[2] - stride
    return y[:, :, : y.shape[2] - trim] if trim > 0 else y


def snake(x, alpha, beta):
    a, b = torch.exp(alpha)[None, :, None], torch.exp(beta)[None, :, None]
    return x + torch.sin(x * a).pow(2) / (b + 1e-9)


def codebook(w, p):
    usage = w.t(p + "._codebook.cluster_usage").clamp(min=1e-5)
    return w.t(p + "._codebook.embedding_sum") / usage[:, None]


def codec_transformer(w, x):
    """x [1, T, C] through the eight-layer causal transformer (16 heads of 64)."""
    pt = "decoder.pre_transformer."
    x = x @ w.t(pt + "input_proj.weight").T + w.t(pt + "input_proj.bias")
    for i in range(8):
        p = f"{pt}layers.{i}."
        h = rms(x, w.t(p + "input_layernorm.weight"), 1e-5)
        q = rope(heads(h @ w.t(p + "self_attn.q_proj.weight").T, 16, 64), 10000.0)
        k = rope(heads(h @ w.t(p + "self_attn.k_proj.weight").T, 16, 64), 10000.0)
        v = heads(h @ w.t(p + "self_attn.v_proj.weight").T, 16, 64)
        a = attention(q, k, v).transpose(1, 2).reshape(1, x.shape[1], -1)
        x = x + (a @ w.t(p + "self_attn.o_proj.weight").T) * w.t(p + "self_attn_layer_scale.scale")
        h = rms(x, w.t(p + "post_attention_layernorm.weight"), 1e-5)
        f = F.silu(h @ w.t(p + "mlp.gate_proj.weight").T) * (h @ w.t(p + "mlp.up_proj.weight").T)
        x = x + (f @ w.t(p + "mlp.down_proj.weight").T) * w.t(p + "mlp_layer_scale.scale")
    x = rms(x, w.t(pt + "norm.weight"), 1e-5)
    return x @ w.t(pt + "output_proj.weight").T + w.t(pt + "output_proj.bias")


def codec(w, codes):
    codes = codes.long()
    first = codebook(w, "decoder.quantizer.rvq_first.vq.layers.0")[codes[:, 0]]
    rest = sum(codebook(w, f"decoder.quantizer.rvq_rest.vq.layers.{q}")[codes[:, q + 1]] for q in range(15))
    x = F.conv1d(first.T[None], w.t("decoder.quantizer.rvq_first.output_proj.weight"))
    x = x + F.conv1d(rest.T[None], w.t("decoder.quantizer.rvq_rest.output_proj.weight"))
    x = causal_conv(x, w.t("decoder.pre_conv.conv.weight"), w.t("decoder.pre_conv.conv.bias"))
    x = codec_transformer(w, x.transpose(1, 2)).transpose(1, 2)
    for s in range(2):
        p = f"decoder.upsample.{s}"
        u = causal_conv_t(x, w.t(p + ".0.conv.weight"), w.t(p + ".0.conv.bias"), 2)
        h = causal_conv(u, w.t(p + ".1.dwconv.conv.weight"), w.t(p + ".1.dwconv.conv.bias"), groups=u.shape[1])
        h = F.layer_norm(h.transpose(1, 2), (u.shape[1],), w.t(p + ".1.norm.weight"), w.t(p + ".1.norm.bias"), 1e-6)
        h = F.gelu(linear(w, p + ".1.pwconv1", h))
        h = linear(w, p + ".1.pwconv2", h) * w.t(p + ".1.gamma")
        x = u + h.transpose(1, 2)
    x = causal_conv(x, w.t("decoder.decoder.0.conv.weight"), w.t("decoder.decoder.0.conv.bias"))
    for b, rate in enumerate([8, 5, 4, 3]):
        p = f"decoder.decoder.{b + 1}.block."
        x = snake(x, w.t(p + "0.alpha"), w.t(p + "0.beta"))
        x = causal_conv_t(x, w.t(p + "1.conv.weight"), w.t(p + "1.conv.bias"), rate)
        for u, dilation in enumerate([1, 3, 9]):
            q = f"{p}{u + 2}."
            v = snake(x, w.t(q + "act1.alpha"), w.t(q + "act1.beta"))
            v = causal_conv(v, w.t(q + "conv1.conv.weight"), w.t(q + "conv1.conv.bias"), dilation)
            v = snake(v, w.t(q + "act2.alpha"), w.t(q + "act2.beta"))
            x = x + causal_conv(v, w.t(q + "conv2.conv.weight"), w.t(q + "conv2.conv.bias"))
    x = snake(x, w.t("decoder.decoder.5.alpha"), w.t("decoder.decoder.5.beta"))
    x = causal_conv(x, w.t("decoder.decoder.6.conv.weight"), w.t("decoder.decoder.6.conv.bias"))
    return {"samples": x.clamp(-1.0, 1.0).reshape(-1)}


# ---- the speaker encoder, channels first ----

def tables():
    hz_points = []
    for i in range(130):
        m = i * 51.14316230071505 / 129
        hz_points.append(m * 200.0 / 3.0 if m < 15 else 1000.0 * math.exp((m - 15) * math.log(6.4) / 27))
    f = np.arange(513) * 24000.0 / 1024.0
    bank = np.zeros((128, 513))
    for b in range(128):
        lo, mid, hi = hz_points[b], hz_points[b + 1], hz_points[b + 2]
        bank[b] = np.maximum(0, np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * 2.0 / (hi - lo)
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(1024) / 1023))
    return bank, window


def tdnn(w, x, p, kernel=1, dilation=1):
    weight = w.t("speaker_encoder." + p + ".weight").permute(0, 2, 1)  # [out, kernel, in] -> [out, in, kernel]
    pad = dilation * (kernel - 1) // 2
    if pad > 0:
        x = F.pad(x, (pad, pad), mode="reflect")
    return F.relu(F.conv1d(x, weight, w.t("speaker_encoder." + p + ".bias"), dilation=dilation))


def pointwise(w, x, p):
    weight = w.t("speaker_encoder." + p + ".weight").permute(0, 2, 1)
    return F.conv1d(x, weight, w.t("speaker_encoder." + p + ".bias"))


def ecapa(w, samples):
    bank, window = tables()
    s = samples.numpy().astype(np.float64)
    padded = np.pad(s, 384, mode="reflect")
    count = (len(s) - 256) // 256 + 1
    frames = np.stack([padded[256 * f: 256 * f + 1024] * window for f in range(count)])
    spectrum = np.fft.rfft(frames, 1024, axis=1)
    magnitude = np.sqrt(np.abs(spectrum) ** 2 + 1e-9)
    mel = np.log(np.maximum(magnitude @ bank.T, 1e-5))
    x = torch.from_numpy(mel.T[None].astype(np.float32))
    mel_out = x
    x = tdnn(w, x, "blocks.0.conv", 5)
    outs = []
    for i in (1, 2, 3):
        p = f"blocks.{i}"
        t = tdnn(w, x, p + ".tdnn1.conv")
        chunks = torch.chunk(t, 8, 1)
        ys = [chunks[0]]
        for j in range(1, 8):
            inp = chunks[j] if j == 1 else chunks[j] + ys[-1]
            ys.append(tdnn(w, inp, f"{p}.res2net_block.blocks.{j - 1}.conv", 3, i + 1))
        u = tdnn(w, torch.cat(ys, 1), p + ".tdnn2.conv")
        z = u.mean(2, keepdim=True)
        z = torch.sigmoid(pointwise(w, F.relu(pointwise(w, z, p + ".se_block.conv1")), p + ".se_block.conv2"))
        x = u * z + x
        outs.append(x)
    x = tdnn(w, torch.cat(outs, 1), "mfa.conv")
    eps = 1e-12
    mu = x.mean(2, keepdim=True)
    sigma = torch.sqrt(((x - mu) ** 2).mean(2, keepdim=True) + eps)
    stats = torch.cat([x, mu.expand_as(x), sigma.expand_as(x)], 1)
    a = torch.softmax(pointwise(w, torch.tanh(tdnn(w, stats, "asp.tdnn.conv")), "asp.conv"), 2)
    m = (a * x).sum(2, keepdim=True)
    sd = torch.sqrt(((a * (x - m) ** 2).sum(2, keepdim=True)).clamp(min=eps))
    pooled = torch.cat([m, sd], 1)
    embedding = pointwise(w, pooled, "fc").reshape(1, -1)
    return {"mel": mel_out, "embedding": embedding}


def main():
    stage, folder, inputs, outputs = sys.argv[1:5]
    ins = {k: torch.from_numpy(np.array(v, dtype=np.float32)) for k, v in read_safetensors(inputs).items()}
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    with torch.no_grad():
        if stage == "talker":
            out = talker(Weights(os.path.join(folder, "model.safetensors")), config, ins["ids"])
        elif stage == "predictor":
            out = predictor(Weights(os.path.join(folder, "model.safetensors")), config, ins["x"])
        elif stage == "codec":
            out = codec(Weights(os.path.join(folder, "speech_tokenizer", "codec.safetensors")), ins["codes"])
        elif stage == "ecapa":
            out = ecapa(Weights(os.path.join(folder, "model.safetensors")), ins["samples"])
        elif stage == "tables":
            bank, window = tables()
            out = {"bank": bank, "window": window}
        else:
            raise SystemExit("unknown stage " + stage)
    write_safetensors(outputs, out)


if __name__ == "__main__":
    main()
