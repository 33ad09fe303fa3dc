#!/usr/bin/python3
"""A float32 reference of the LTX text encoder, written with torch from the
model description over the same files the server reads: the Gemma 3 text
model of the built-in route (affine-quantized linears unpacked here, the
residual stream rounded to bfloat16 after each clamped sum) and the
aggregation, projections and embeddings connectors of connector.safetensors;
the audio-video transformer's pass over its file in plain float32 ops (its
4-bit weights dequantised); and, in numpy float64 over estimates and noise the
test saves, the guider and the ER-SDE and res_2s arithmetic. Sizes come from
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
(numpy in float64 for the last three; folder unused)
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
