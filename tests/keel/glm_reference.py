# GLM's attention and expert operations in float64 with torch, from tensors
# dequantized by ggml to float32, for keel's GPU kernels (keel's CPU path has
# no GLM to compare against).
#   /usr/bin/python3 glm_reference.py <operation> <in.safetensors> <out.f64> [model.gguf]
# The input holds the operation's tensors by name and "params", a float
# vector of its scalars in the order the operation reads them; the output is
# the operation's results, flattened and concatenated in the order it
# returns them, as little-endian float64. Shapes follow the GPU buffers: a
# [T, n] tensor is T rows of n values; a weight of GGUF dims [in, out, heads]
# arrives as [heads, out, in]. The whole forward (glm_forward) reads its
# weights from the GGUF file itself.
import math
import os
import struct
import sys

# Small products: more threads would only spin.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(1)

OPERATIONS = {}


def operation(fn):
    """Registers `fn(t, params)` under its name; it returns a list of tensors."""
    OPERATIONS[fn.__name__] = fn
    return fn


def load(path):
    """The file's tensors as float64, and its params as a list of floats."""
    t = {k: torch.from_numpy(np.array(v)).to(torch.float64) for k, v in read_safetensors(path).items()}
    params = t.pop("params").tolist() if "params" in t else []
    return t, params


def write(path, results):
    torch.cat([r.to(torch.float64).reshape(-1) for r in results]).numpy().astype("<f8").tofile(path)


def rms_norm(x, w, eps):
    """Rows of x over their last dimension, times w."""
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def yarn_corr_dim(n_dims, n_ctx_orig, n_rot, base):
    return n_dims * math.log(n_ctx_orig / (n_rot * 2 * math.pi)) / (2 * math.log(base))


def rope(x, pos, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, n_ctx_orig):
    """GGML's YaRN on adjacent pairs of the last dimension of x (all of it
    rotated) at positions pos (one per leading row)."""
    n = x.shape[-1]
    if ext_factor != 0.0:
        lo = max(0.0, math.floor(yarn_corr_dim(n, n_ctx_orig, beta_fast, freq_base)))
        hi = min(n - 1.0, math.ceil(yarn_corr_dim(n, n_ctx_orig, beta_slow, freq_base)))
    out = x.clone()
    for r in range(x.shape[0]):
        for i in range(0, n, 2):
            theta_extrap = float(pos[r]) * freq_base ** (-i / n)
            theta_interp = freq_scale * theta_extrap
            theta, mscale = theta_interp, attn_factor
            if ext_factor != 0.0:
                y = (i / 2 - lo) / max(0.001, hi - lo)
                ramp = (1 - min(1.0, max(0.0, y))) * ext_factor
                theta = theta_interp * (1 - ramp) + theta_extrap * ramp
                mscale *= 1.0 + 0.1 * math.log(1.0 / freq_scale)
            c, s = math.cos(theta) * mscale, math.sin(theta) * mscale
            x0, x1 = x[r, ..., i].clone(), x[r, ..., i + 1].clone()
            out[r, ..., i] = x0 * c - x1 * s
            out[r, ..., i + 1] = x0 * s + x1 * c
    return out


# Operations of the KV, rotary and indexer steps and of indexed attention.


@operation
def kv_lora_rms_norm(t, params):
    """raw [T, kv_raw], weight [kv_lora]; params kv_lora, eps -> [T, kv_lora]."""
    n, eps = int(params[0]), params[1]
    return [rms_norm(t["raw"][:, :n], t["weight"], eps)]


@operation
def q_kv_rms_norm(t, params):
    """q [T, q_n], q_weight, raw [T, kv_raw], kv_weight [kv_lora]; params kv_lora,
    eps -> q normed [T, q_n], latent normed [T, kv_lora]."""
    n, eps = int(params[0]), params[1]
    return [rms_norm(t["q"], t["q_weight"], eps), rms_norm(t["raw"][:, :n], t["kv_weight"], eps)]


@operation
def k_b_project(t, params):
    """kv_norm [T, kv_lora], k_b [heads, kv_lora, nope] -> [T, heads, nope]."""
    return [torch.einsum("hjq,tj->thq", t["k_b"], t["kv_norm"])]


def rope_params(params):
    """pos0, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow."""
    pos0, n_ctx_orig, base, scale, ext, attn, fast, slow = params[:8]
    return int(pos0), dict(freq_base=base, freq_scale=scale, ext_factor=ext, attn_factor=attn, beta_fast=fast, beta_slow=slow,
                           n_ctx_orig=int(n_ctx_orig))


@operation
def indexer_key(t, params):
    """raw [T, D], weight, bias [D]; params the rotary eight, eps, rot_dim ->
    the cache rows [T, D]: LayerNorm, the first rot_dim values rotated."""
    pos0, rp = rope_params(params)
    eps, rot = params[8], int(params[9])
    y = layer_norm(t["raw"], t["weight"], t["bias"], eps)
    pos = [pos0 + i for i in range(y.shape[0])]
    y[:, :rot] = rope(y[:, :rot], pos, **rp)
    return [y]


@operation
def rope_span(t, params):
    """x [T, H, D]; params the rotary eight, rot_offset, rot_dim -> x with
    values rot_offset .. rot_offset + rot_dim - 1 of each head rotated."""
    pos0, rp = rope_params(params)
    off, rot = int(params[8]), int(params[9])
    x = t["x"].clone()
    pos = [pos0 + i for i in range(x.shape[0])]
    x[:, :, off : off + rot] = rope(x[:, :, off : off + rot], pos, **rp)
    return [x]


@operation
def indexer_scores(t, params):
    """q [T, H, D], weights [T, H], keys [R, D]; params scale, pos0 -> scores
    [T, R]: Σ_h max((q_h · k_r) · scale, 0) · w_h, -inf past row pos0 + t."""
    scale, pos0 = params[0], int(params[1])
    dots = torch.einsum("thd,rd->thr", t["q"], t["keys"])
    s = (torch.clamp(dots * scale, min=0) * t["weights"][:, :, None]).sum(1)
    for i in range(s.shape[0]):
        s[i, pos0 + i + 1 :] = -math.inf
    return [s]



@operation
def qk_lowrank(t, params):
    """q [T, H, qk_dim], k_b [H, kv_lora, nope] -> qk_low [T, H, kv_lora]
    from each head's first nope values."""
    nope = t["k_b"].shape[2]
    return [torch.einsum("hjq,thq->thj", t["k_b"], t["q"][:, :, :nope])]


@operation
def value_project(t, params):
    """lora [T, H, kv_lora], v_b [H, value, kv_lora] -> heads [T, H, value]."""
    return [torch.einsum("hdj,thj->thd", t["v_b"], t["lora"])]


@operation
def indexed_attention(t, params):
    """q [T, H, nope + rope], k_b [H, kv_lora, nope], latent [R, kv_lora],
    k_rope [R, rope] (unrotated), optional v_b [H, value, kv_lora] and
    selected [T, S]; params the rotary eight, cache_cap, pos0, n_keys (the
    causal rows when there is no selection). Rows at or past cache_cap add
    nothing; a token with none gives zeros. -> the latent result
    [T, H, kv_lora], then the heads [T, H, value] when v_b is given."""
    _, rp = rope_params(params)
    cap, pos0, n_keys = int(params[8]), int(params[9]), int(params[10])
    q, latent = t["q"], t["latent"]
    nope, rot = t["k_b"].shape[2], t["k_rope"].shape[1]
    scale = 1.0 / math.sqrt(nope + rot)
    low = torch.einsum("hjq,thq->thj", t["k_b"], q[:, :, :nope])
    keys = rope(t["k_rope"], list(range(t["k_rope"].shape[0])), **rp)
    out = torch.zeros(q.shape[0], q.shape[1], latent.shape[1], dtype=torch.float64)
    for i in range(q.shape[0]):
        if "selected" in t:
            rows = [int(r) for r in t["selected"][i] if int(r) < cap]
        else:
            rows = list(range(min(n_keys, pos0 + i + 1)))
        if not rows:
            continue
        scores = (low[i] @ latent[rows].T + q[i, :, nope:] @ keys[rows].T) * scale
        out[i] = torch.softmax(scores, dim=1) @ latent[rows]
    results = [out]
    if "v_b" in t:
        results.append(torch.einsum("hdj,thj->thd", t["v_b"], out))
    return results

# Operations of dense attention, the router and the routed experts.
@operation
def glm_build_kv_cache(t, p):
    """Key rows [T, H, nope + rope] (the token's rotary part rotated into
    every head) and value rows [T, H, value] of tokens at pos0 ..;
    params pos0, kv_lora_dim, qk_rope, freq_base, freq_scale, ext_factor,
    attn_factor, beta_fast, beta_slow, n_ctx_orig."""
    pos0, lora, n_rope = int(p[0]), int(p[1]), int(p[2])
    k_nope, value, kv_raw = t["k_nope"], t["value"], t["kv_raw"]
    n_tokens, n_head = k_nope.shape[0], k_nope.shape[1]
    pos = [pos0 + i for i in range(n_tokens)]
    rot = rope(kv_raw[:, lora:lora + n_rope], pos, p[3], p[4], p[5], p[6], p[7], p[8], int(p[9]))
    key = torch.cat([k_nope, rot.unsqueeze(1).expand(n_tokens, n_head, n_rope)], dim=-1)
    return [key, value]


@operation
def glm_attention_full(t, p):
    """heads [T, H, value]: softmax(q · k / sqrt(qk)) · v over the cache's
    first min(L, pos0 + t + 1) positions; params pos0."""
    pos0 = int(p[0])
    q, key, value = t["q"], t["key"], t["value"]
    out = torch.zeros(q.shape[0], q.shape[1], value.shape[2], dtype=torch.float64)
    for i in range(q.shape[0]):
        visible = min(key.shape[0], pos0 + i + 1)
        scores = torch.einsum("hd,shd->hs", q[i], key[:visible]) / math.sqrt(q.shape[2])
        out[i] = torch.einsum("hs,shd->hd", torch.softmax(scores, dim=-1), value[:visible])
    return [out]


@operation
def glm_router(t, p):
    """Selected experts (as floats), their weights and every probability:
    sigmoid probabilities, the top n_used of probability + bias (ties to
    the lower expert), weights p / max(sum p, 2^-14) * scale; params
    n_used, scale. Given "chosen" [T, n_used], those experts are taken
    instead of the top ones."""
    n_used, scale = int(p[0]), p[1]
    probs = torch.sigmoid(t["logits"])
    if "chosen" in t:
        order = t["chosen"].to(torch.int64)
    else:
        order = torch.sort(probs + t["bias"], dim=-1, descending=True, stable=True).indices[:, :n_used]
    chosen = torch.gather(probs, 1, order)
    weights = chosen / torch.clamp(chosen.sum(-1, keepdim=True), min=6.103515625e-5) * scale
    return [order.to(torch.float64), weights, probs]


@operation
def glm_routed_moe(t, p):
    """out [T, out] = sum over valid slots of down[e] @ (silu(gate[e] @ x) *
    (up[e] @ x) * w), and the mid rows [T, slots, mid] (zero for an id
    outside the experts); no clamp."""
    x, ids, w = t["x"], t["selected"].to(torch.int64), t["weights"]
    gate, up, down = t["gate"], t["up"], t["down"]
    n_tokens, n_slots = ids.shape
    mid = torch.zeros(n_tokens, n_slots, gate.shape[1], dtype=torch.float64)
    out = torch.zeros(n_tokens, down.shape[1], dtype=torch.float64)
    for i in range(n_tokens):
        for s in range(n_slots):
            e = int(ids[i, s])
            if e < 0 or e >= gate.shape[0]:
                continue
            g, u = gate[e] @ x[i], up[e] @ x[i]
            mid[i, s] = g * torch.sigmoid(g) * u * w[i, s]
            out[i] += down[e] @ mid[i, s]
    return [out, mid]


@operation
def glm_routed_moe_types(t, p):
    """glm_routed_moe for every pair of gate<g>/up<g> and down<d> given, in
    order of g then d."""
    gates = sorted(k[4:] for k in t if k.startswith("gate"))
    downs = sorted(k[4:] for k in t if k.startswith("down"))
    results = []
    for g in gates:
        for d in downs:
            one = {"x": t["x"], "selected": t["selected"], "weights": t["weights"], "gate": t["gate" + g], "up": t["up" + g], "down": t["down" + d]}
            results += glm_routed_moe(one, p)
    return results


# One MoE layer of GLM, composed of the operations above.


def half(x):
    """x as an F16 cache holds it."""
    return x.to(torch.float16).to(torch.float64)


def layer_forward(t, p, dense_attention):
    """One layer for T tokens at pos0 .. pos0 + T - 1 after pos0 cached
    rows (see glm_layer); a layer with "ffn_gate.weight" runs the dense
    SwiGLU FFN instead of the experts. -> a dict of the indexer scores, the
    router probabilities and weights (sparse layers), the heads of the
    indexed attention, of dense attention (when asked) and the output."""
    pos0, rp = rope_params(p)
    eps, idx_eps, n_used, expert_scale = p[8], p[9], int(p[10]), p[11]
    x = t["x"]
    n_tok = x.shape[0]
    k_b, v_b = t["attn_k_b.weight"], t["attn_v_b.weight"]
    n_head, lora, nope = k_b.shape[0], k_b.shape[1], k_b.shape[2]
    n_rot = t["k_rope"].shape[1]
    a = rms_norm(x, t["attn_norm.weight"], eps)
    kv_raw = a @ t["attn_kv_a_mqa.weight"].T
    q_rank, kv_norm = q_kv_rms_norm({"q": a @ t["attn_q_a.weight"].T, "q_weight": t["attn_q_a_norm.weight"], "raw": kv_raw,
                                     "kv_weight": t["attn_kv_a_norm.weight"]}, [lora, eps])
    rope8 = p[:8]
    q = (q_rank @ t["attn_q_b.weight"].T).reshape(n_tok, n_head, nope + n_rot)
    q = rope_span({"x": q}, rope8 + [nope, n_rot])[0]
    # The compact caches and the indexer's choice.
    latent = torch.cat([t["latent"], half(kv_norm)])
    k_rope = torch.cat([t["k_rope"], half(kv_raw[:, lora:lora + n_rot])])
    new_keys = indexer_key({"raw": x @ t["indexer.attn_k.weight"].T, "weight": t["indexer.k_norm.weight"], "bias": t["indexer.k_norm.bias"]},
                           rope8 + [idx_eps, n_rot])[0]
    keys = torch.cat([t["indexer_keys"], half(new_keys)])
    idx_dim = keys.shape[1]
    iw = x @ t["indexer.proj.weight"].T
    iq = (q_rank @ t["indexer.attn_q_b.weight"].T).reshape(n_tok, iw.shape[1], idx_dim)
    iq = rope_span({"x": iq}, rope8 + [0, n_rot])[0]
    out = {"scores": indexer_scores({"q": iq, "weights": iw, "keys": keys}, [1.0 / math.sqrt(iw.shape[1] * idx_dim), pos0])[0],
           "latent": latent, "k_rope": k_rope, "indexer_keys": keys}
    rows = latent.shape[0]
    heads = indexed_attention({"q": q, "k_b": k_b, "latent": latent, "k_rope": k_rope, "v_b": v_b, "selected": t["selected"]},
                              rope8 + [rows, pos0, rows])[1]
    out["heads"] = heads
    if dense_attention:
        # Keys and values expanded from every latent row.
        every = torch.cat([t["latent"], kv_norm])
        k_nope = k_b_project({"kv_norm": every, "k_b": k_b}, [])[0]
        value = value_project({"lora": every[:, None, :].expand(rows, n_head, lora), "v_b": v_b}, [])[0]
        raw = torch.cat([torch.zeros(rows, lora, dtype=torch.float64), k_rope], dim=1)
        key, value = glm_build_kv_cache({"k_nope": k_nope, "value": value, "kv_raw": raw}, [0, lora, n_rot] + rope8[2:] + [rope8[1]])
        out["dense"] = glm_attention_full({"q": q, "key": half(key), "value": half(value)}, [pos0])[0]
    # Output projection, residual and the FFN.
    after = x + heads.reshape(n_tok, -1) @ t["attn_output.weight"].T
    f = rms_norm(after, t["ffn_norm.weight"], eps)
    one = torch.zeros(n_tok, 1)
    if "ffn_gate.weight" in t:
        ffn = glm_routed_moe({"x": f, "selected": one, "weights": one + 1, "gate": t["ffn_gate.weight"][None],
                              "up": t["ffn_up.weight"][None], "down": t["ffn_down.weight"][None]}, [])[0]
        out["out"] = after + ffn
        return out
    router = {"logits": f @ t["ffn_gate_inp.weight"].T, "bias": t["exp_probs_b.bias"]}
    if "experts" in t:
        router["chosen"] = t["experts"]
    experts, weights, probs = glm_router(router, [n_used, expert_scale])
    routed = glm_routed_moe({"x": f, "selected": experts, "weights": weights, "gate": t["ffn_gate_exps.weight"],
                             "up": t["ffn_up_exps.weight"], "down": t["ffn_down_exps.weight"]}, [])[0]
    shared = glm_routed_moe({"x": f, "selected": one, "weights": one + 1, "gate": t["ffn_gate_shexp.weight"][None],
                             "up": t["ffn_up_shexp.weight"][None], "down": t["ffn_down_shexp.weight"][None]}, [])[0]
    out.update(probs=probs, weights=weights, out=after + routed + shared)
    return out


@operation
def glm_layer(t, p):
    """One MoE layer for T tokens at pos0 .. pos0 + T - 1 after pos0 cached
    rows: x [T, embd]; the cached rows' latent [pos0, kv_lora], k_rope
    [pos0, rope] and indexer keys [pos0, D] (F16 values); the layer's
    weights by their GGUF names less "blk.N." (dequantized; an expert blob
    [experts, out, in]); and the GPU's choices, "selected" [T, k] rows and
    "experts" [T, n_used], taken so that a near tie the GPU broke the other
    way does not change what follows (the test checks the choices against
    the scores returned here). Every cache (latent, rotary, indexer, dense
    key and value) holds F16. params the rotary eight (pos0 first), rms eps,
    indexer eps, n_used, expert weight scale.
    -> indexer scores [T, pos0 + T], router probabilities [T, experts] and
    weights [T, n_used], heads from the indexed attention [T, H, value] and
    from dense attention over every row [T, H, value], the layer's output
    [T, embd]."""
    r = layer_forward(t, p, True)
    return [r["scores"], r["probs"], r["weights"], r["heads"], r["dense"], r["out"]]


# The whole model from its GGUF file.

GGUF_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


def read_gguf(path):
    """The file's bytes, its metadata by key and its tensors by name as
    (type, dims, absolute data offset)."""
    with open(path, "rb") as f:
        data = f.read()
    at = 4 + 4
    n_tensors, n_kv = struct.unpack_from("<QQ", data, at)
    at += 16

    def text():
        nonlocal at
        (n,) = struct.unpack_from("<Q", data, at)
        at += 8 + n
        return data[at - n : at].decode()

    def value(kind):
        nonlocal at
        if kind == 8:
            return text()
        if kind == 9:
            inner, count = struct.unpack_from("<IQ", data, at)
            at += 12
            return [value(inner) for _ in range(count)]
        fmt = GGUF_SCALARS[kind]
        (v,) = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return v

    meta = {}
    for _ in range(n_kv):
        key = text()
        (kind,) = struct.unpack_from("<I", data, at)
        at += 4
        meta[key] = value(kind)
    infos = []
    for _ in range(n_tensors):
        name = text()
        (n_dims,) = struct.unpack_from("<I", data, at)
        dims = struct.unpack_from("<%dQ" % n_dims, data, at + 4)
        kind, offset = struct.unpack_from("<IQ", data, at + 4 + 8 * n_dims)
        at += 4 + 8 * n_dims + 12
        infos.append((name, kind, dims, offset))
    align = meta.get("general.alignment", 32)
    base = (at + align - 1) // align * align
    return data, meta, {name: (kind, dims, base + offset) for name, kind, dims, offset in infos}


def f16(raw, cols):
    return raw[:, cols].copy().view(np.float16).astype(np.float64)


def dequant(data, kind, count, offset):
    """count values of GGUF type kind (F32, Q8_0, Q4_K, Q6_K) at offset."""
    if kind == 0:
        return np.frombuffer(data, np.float32, count, offset).astype(np.float64)
    sizes = {8: (32, 34), 12: (256, 144), 14: (256, 210)}
    per, size = sizes[kind]
    n = count // per
    b = np.frombuffer(data, np.uint8, n * size, offset).reshape(n, size)
    if kind == 8:
        return (f16(b, slice(0, 2)) * b[:, 2:].view(np.int8)).reshape(-1)
    if kind == 12:
        d, dmin, s, qs = f16(b, slice(0, 2)), f16(b, slice(2, 4)), b[:, 4:16].astype(np.int64), b[:, 16:]
        sc = np.concatenate([s[:, 0:4] & 63, (s[:, 8:12] & 15) | ((s[:, 0:4] >> 6) << 4)], 1)
        mn = np.concatenate([s[:, 4:8] & 63, (s[:, 8:12] >> 4) | ((s[:, 4:8] >> 6) << 4)], 1)
        q = qs.reshape(n, 4, 32)
        vals = np.stack([q & 15, q >> 4], 2).reshape(n, 8, 32)
        return (d[:, :, None] * sc[:, :, None] * vals - dmin[:, :, None] * mn[:, :, None]).reshape(-1)
    ql, qh, sc, d = b[:, :128].reshape(n, 2, 64), b[:, 128:192].reshape(n, 2, 32), b[:, 192:208].view(np.int8), f16(b, slice(208, 210))
    lo = np.stack([ql[:, :, :32] & 15, ql[:, :, 32:] & 15, ql[:, :, :32] >> 4, ql[:, :, 32:] >> 4], 2)
    hi = np.stack([(qh >> s) & 3 for s in (0, 2, 4, 6)], 2)
    q = (lo | (hi << 4)).astype(np.int64) - 32  # [n, half, quarter, 32]
    scale = sc.reshape(n, 2, 4, 2).astype(np.float64)  # 16 values a scale
    return (d[:, :, None, None] * np.repeat(scale, 16, axis=3) * q).reshape(-1)


def gguf_tensor(data, tensors, name):
    """A tensor as float64 torch, its GGUF dims reversed."""
    kind, dims, offset = tensors[name]
    count = int(np.prod(dims))
    return torch.from_numpy(dequant(data, kind, count, offset).reshape(tuple(reversed(dims))))


LAYER_WEIGHTS = ["attn_norm.weight", "attn_q_a.weight", "attn_q_a_norm.weight", "attn_q_b.weight", "attn_kv_a_mqa.weight",
                 "attn_kv_a_norm.weight", "attn_k_b.weight", "attn_v_b.weight", "attn_output.weight", "indexer.attn_k.weight",
                 "indexer.attn_q_b.weight", "indexer.k_norm.weight", "indexer.k_norm.bias", "indexer.proj.weight", "ffn_norm.weight",
                 "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight", "ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight",
                 "ffn_up_exps.weight", "ffn_down_exps.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight"]


@operation
def glm_forward(t, p, model_path):
    """The model's normal layers for the tokens [T] at positions 0 .. T - 1,
    from the GGUF file's weights, by composing layer_forward: each layer's
    selection is every earlier row below top-k, and from top-k on the
    GPU's choice "selected.<l>" [T, top_k] of the last indexer layer l
    (rows at or past T are padding); then the output norm and head.
    params the rotary eight (pos0 0), rms eps, indexer eps, n_used, expert
    weight scale, normal layers, dense layers, top_k.
    -> the indexer scores [T, T] of every indexer layer in order, then the
    logits [T, vocab]."""
    data, meta, tensors = read_gguf(model_path)
    n_layers, n_dense, top_k = int(p[12]), int(p[13]), int(p[14])
    tokens = t["tokens"].to(torch.int64)
    n_tok = tokens.shape[0]
    x = gguf_tensor(data, tensors, "token_embd.weight")[tokens]
    results = []
    selected = None
    for layer in range(n_layers):
        w = {k: gguf_tensor(data, tensors, "blk.%d.%s" % (layer, k)) for k in LAYER_WEIGHTS if "blk.%d.%s" % (layer, k) in tensors}
        lora, n_rot = w["attn_kv_a_norm.weight"].shape[0], int(meta["glm-dsa.rope.dimension_count"])
        idx_dim = w["indexer.k_norm.weight"].shape[0]
        indexer = layer < n_dense or (layer > 5 and layer % 4 == 2)
        if indexer:
            below = [[r if r <= i else n_tok for r in range(top_k)] for i in range(n_tok)]
            chosen = t["selected.%d" % layer].to(torch.int64) if ("selected.%d" % layer) in t else None
            selected = torch.tensor([below[i] if i < top_k else chosen[i].tolist() for i in range(n_tok)])
        w.update(x=x, selected=selected, latent=torch.zeros(0, lora, dtype=torch.float64),
                 k_rope=torch.zeros(0, n_rot, dtype=torch.float64), indexer_keys=torch.zeros(0, idx_dim, dtype=torch.float64))
        r = layer_forward(w, p, False)
        if indexer:
            results.append(r["scores"])
        x = r["out"]
    head = rms_norm(x, gguf_tensor(data, tensors, "output_norm.weight"), p[8]) @ gguf_tensor(data, tensors, "output.weight").T
    return results + [head]


@operation
def glm_mtp(t, p, model_path):
    """The next-n head (block "layer" of the GGUF file) for T tokens at
    positions 0 .. T - 1: row i takes tokens [T] entry i and the target's
    hidden row hidden [T, embd] row i, each RMS-normed (nextn.enorm,
    nextn.hnorm), concatenated and projected (nextn.eh_proj); then that
    block's layer over its own caches, row i attending rows 0 .. i; then the
    shared-head norm and the output head.
    params the rotary eight (pos0 0), rms eps, indexer eps, n_used, expert
    weight scale, the layer. -> the logits [T, vocab]."""
    data, meta, tensors = read_gguf(model_path)
    layer, eps = int(p[12]), p[8]
    tokens = t["tokens"].to(torch.int64)
    n_tok = tokens.shape[0]

    def block(name):
        return gguf_tensor(data, tensors, "blk.%d.%s" % (layer, name))

    e = rms_norm(gguf_tensor(data, tensors, "token_embd.weight")[tokens], block("nextn.enorm.weight"), eps)
    h = rms_norm(t["hidden"], block("nextn.hnorm.weight"), eps)
    w = {k: block(k) for k in LAYER_WEIGHTS if "blk.%d.%s" % (layer, k) in tensors}
    lora, n_rot, idx_dim = w["attn_kv_a_norm.weight"].shape[0], int(meta["glm-dsa.rope.dimension_count"]), w["indexer.k_norm.weight"].shape[0]
    w.update(x=torch.cat([e, h], dim=1) @ block("nextn.eh_proj.weight").T,
             selected=torch.tensor([[r if r <= i else n_tok for r in range(n_tok)] for i in range(n_tok)]),
             latent=torch.zeros(0, lora, dtype=torch.float64), k_rope=torch.zeros(0, n_rot, dtype=torch.float64),
             indexer_keys=torch.zeros(0, idx_dim, dtype=torch.float64))
    out = layer_forward(w, p, False)["out"]
    return [rms_norm(out, block("nextn.shared_head_norm.weight"), eps) @ gguf_tensor(data, tensors, "output.weight").T]


if __name__ == "__main__":
    tensors, scalars = load(sys.argv[2])
    write(sys.argv[3], OPERATIONS[sys.argv[1]](tensors, scalars, *sys.argv[4:]))
