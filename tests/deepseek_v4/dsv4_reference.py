#!/usr/bin/python3
"""A float32 torch reference of DeepSeek-V4's hyper-connection mixing, mixture
of experts and output head, written from the model description over the same
safetensors folder the server reads. It unpacks the affine-quantized weights
itself and rounds to bfloat16 where the model does (the activations entering
a quantized product and each product's result).

usage: dsv4_reference.py <stage> <model folder or -> <inputs.safetensors> <outputs.safetensors> [args]

stages and their tensors (inputs -> outputs):
  hc    - hc_eps rms_eps H:iters...: for case i of the list, x<i> [n, H, D],
        fn<i> [H*D, M], scale<i> [3], base<i> [M], f<i> [n, D] -> collapsed<i> [n, D],
        post<i> [n, H], comb_t<i> [n, H, H] (comb_t[c][q] = comb[q][c]), new<i> [n, H, D]
  moe   <folder> layer: x [T, D] (normalised), ids [T] -> out [T, D],
        indices [T, k] (best first), weights [T, k]
  ffn   <folder> layer: x [n, H, D] (streams), ids [n] -> new [n, H, D]: pre-mixing
        with the layer's feed-forward mixer, RMS norm, experts, post-mixing
  head  <folder>: x [H, D] -> logits [V]
  model <folder>: ids [n], cos_plain, sin_plain, cos_comp, sin_comp [>= n, R/2] (the
        rotary tables of uncompressed and compressed layers) -> logits [n, V] (every
        position attending causally), compressed<i> [windows, Dh] per compressed layer i
  dspark <folder with draft stages>: the inputs of model with plain tables of >= n + B rows,
        t [1] (the current token at position n), threshold [1] (the confidence logit) ->
        the outputs of model, stage_rows<s> [n, Dh] (stage s's KV rows of the prompt),
        draft_tokens [B + 1] (t, the drafts, then 0), draft_logits [B, V] (the row that
        chose each draft, else 0), confidences [B] (as far as computed, else 0)
"""
import json
import math
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import torch

sys.dont_write_bytecode = True  # nothing cached into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

torch.set_num_threads(2)


def bf16(t):
    return t.to(torch.bfloat16).to(torch.float32)


class Model:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.c = json.load(f)
        self.raw = read_safetensors(os.path.join(folder, "model.safetensors"))
        q = self.c["quantization"]
        self.bits, self.group = q["bits"], q["group_size"]

    def t(self, name):
        return torch.from_numpy(self.raw[name].astype("float32"))

    def linear(self, stem):
        """The dequantized weight [..., N, K] of an affine-quantized linear."""
        w = torch.from_numpy(self.raw[stem + ".weight"].astype("int64"))
        per_word = 32 // self.bits
        shifts = torch.arange(per_word) * self.bits
        codes = (w.unsqueeze(-1) >> shifts) & ((1 << self.bits) - 1)
        codes = codes.reshape(*w.shape[:-1], w.shape[-1] * per_word).to(torch.float32)
        scales = self.t(stem + ".scales").repeat_interleave(self.group, -1)
        biases = self.t(stem + ".biases").repeat_interleave(self.group, -1)
        return codes * scales + biases


def product(x, w):
    """bfloat16 activations times a dequantized weight [N, K], rounded to bfloat16."""
    return bf16(bf16(x) @ w.T)


def sinkhorn_weights(x, fn, scale, base, h, iters, eps, rms_eps):
    n, _, d = x.shape
    flat = x.reshape(n, h * d)
    mixes = flat @ fn
    ssq = (flat.double() ** 2).sum(-1, keepdim=True)
    r = (1.0 / torch.sqrt(ssq / (h * d) + rms_eps)).float()
    z = mixes * r
    pre = torch.sigmoid(z[:, :h] * scale[0] + base[:h]) + eps
    post = 2 * torch.sigmoid(z[:, h : 2 * h] * scale[1] + base[h : 2 * h])
    comb = (z[:, 2 * h :] * scale[2] + base[2 * h :]).reshape(n, h, h)
    comb = torch.softmax(comb, -1) + eps
    for it in range(iters):
        if it > 0:
            comb = comb / (comb.sum(-1, keepdim=True) + eps)
        comb = comb / (comb.sum(-2, keepdim=True) + eps)
    return pre, post, comb.transpose(1, 2)


def hc_pre_post(x, fn, scale, base, h, iters, eps, rms_eps, sublayer):
    pre, post, comb_t = sinkhorn_weights(x, fn, scale, base, h, iters, eps, rms_eps)
    collapsed = (pre.unsqueeze(-1) * x).sum(1)
    f = sublayer(collapsed)
    new = comb_t @ x + post.unsqueeze(-1) * f.unsqueeze(1)
    return collapsed, post, comb_t, new


def rms_norm(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def swiglu(gate, up, limit):
    g = torch.clamp(gate, max=limit)
    u = torch.clamp(up, -limit, limit)
    return bf16(g * torch.sigmoid(g) * u)


def moe(m, layer, x, ids):
    return moe_at(m, "layers.%d.ffn." % layer, layer < m.c["num_hash_layers"], x, ids)


def moe_at(m, p, hashed, x, ids):
    c = m.c
    k, limit = c["num_experts_per_tok"], c["swiglu_limit"]
    scores = x @ m.t(p + "gate.weight").T
    s = torch.sqrt(torch.nn.functional.softplus(scores.double())).float()
    if hashed:
        indices = torch.from_numpy(m.raw[p + "gate.tid2eid"].astype("int64"))[ids.long()]
    else:
        biased = (s + m.t(p + "gate.bias")).double()
        indices = torch.stack([torch.sort(-row, stable=True).indices[:k] for row in biased])
    w = torch.gather(s, 1, indices)
    w = w / w.sum(-1, keepdim=True) * c["routed_scaling_factor"]
    w1, w2, w3 = (m.linear(p + "experts." + n) for n in ("w1", "w2", "w3"))
    out = []
    for t in range(x.shape[0]):
        routed = torch.zeros(x.shape[1])
        for j in range(k):
            e = int(indices[t, j])
            h = swiglu(product(x[t : t + 1], w1[e]), product(x[t : t + 1], w3[e]), limit)
            routed = routed + product(h, w2[e])[0] * w[t, j]
        out.append(routed)
    sh = swiglu(product(x, m.linear(p + "shared_experts.w1")), product(x, m.linear(p + "shared_experts.w3")), limit)
    shared = product(sh, m.linear(p + "shared_experts.w2"))
    return torch.stack(out) + shared, indices, w


FP8 = (64, 1e-4, 448.0, 3, -6)
FP4 = (32, 6.0 * 2.0**-126, 6.0, 1, 0)


def sim(x, profile):
    """The minifloat round trip of each block of values along the last axis, in double precision."""
    block, floor, q_max, mbits, emin = profile
    shape = x.shape
    v = x.double().reshape(-1, block)
    amax = torch.clamp(v.abs().max(-1, keepdim=True).values, min=floor)
    mant, expo = torch.frexp(amax / q_max)
    scale = torch.pow(2.0, torch.where(mant == 0.5, expo - 1, expo).double())
    y = torch.clamp(v / scale, -q_max, q_max)
    a = y.abs()
    _, e = torch.frexp(torch.clamp(a, min=2.0**emin))
    e = torch.clamp(e - 1, min=emin).double()
    quantum = torch.pow(2.0, e - mbits)
    q = torch.clamp(torch.round(a / quantum) * quantum, max=q_max)
    return (torch.sign(y) * q * scale).float().reshape(shape)


def rope_tail(x, cos, sin, rd, inverse=False):
    """Rotates adjacent pairs of the last rd values; cos and sin [n, rd/2] follow x's first axis."""
    half = rd // 2
    lead = x.shape[:-1]
    t = x[..., x.shape[-1] - rd :].reshape(*lead, half, 2)
    view = [x.shape[0]] + [1] * (x.dim() - 2) + [half]
    c, s = cos.reshape(view), sin.reshape(view)
    if inverse:
        s = -s
    a, b = t[..., 0], t[..., 1]
    rot = torch.stack([a * c - b * s, a * s + b * c], -1).reshape(*lead, rd)
    return torch.cat([x[..., : x.shape[-1] - rd], rot], -1)


def hadamard(d):
    i = torch.arange(d).unsqueeze(1)
    j = torch.arange(d).unsqueeze(0)
    bits = i & j
    parity = torch.zeros_like(bits)
    while bool((bits > 0).any()):
        parity ^= bits & 1
        bits = bits >> 1
    return (1.0 - 2.0 * parity.float()) / math.sqrt(d)


def compress(m, stem, y, ratio, dim, overlap, indexer, cos, sin):
    """Rows of every window of `ratio` positions that closes among y's positions."""
    c = m.c
    rd = c["qk_rope_head_dim"]
    kv = y @ m.t(stem + ".wkv.weight").T
    sc = y @ m.t(stem + ".wgate.weight").T + m.t(stem + ".ape")[torch.arange(y.shape[0]) % ratio]
    norm = m.t(stem + ".norm.weight")
    rows = []
    for k in range(y.shape[0] // ratio):
        own = slice(k * ratio, (k + 1) * ratio)
        cols = slice(dim, 2 * dim) if overlap else slice(0, dim)
        keys, scores = [kv[own, cols]], [sc[own, cols]]
        if overlap and k > 0:
            prev = slice((k - 1) * ratio, k * ratio)
            keys.append(kv[prev, 0:dim])
            scores.append(sc[prev, 0:dim])
        w = torch.softmax(torch.cat(scores).double(), 0)
        pooled = (w * torch.cat(keys).double()).sum(0).float()
        ssq = (pooled.double() ** 2).sum()
        f = float(1.0 / math.sqrt(float(ssq) / dim + c["rms_norm_eps"]))
        row = norm * (pooled * f)
        row = rope_tail(row.unsqueeze(0), cos[k * ratio : k * ratio + 1], sin[k * ratio : k * ratio + 1], rd)[0]
        if indexer:
            row = sim(row @ hadamard(dim), FP4)
        else:
            row = torch.cat([sim(row[: dim - rd], FP8), row[dim - rd :]])
        rows.append(row)
    return torch.stack(rows) if rows else torch.zeros(0, dim)


def attention(m, layer, y, tables, out):
    c = m.c
    p = "layers.%d.attn." % layer
    n = y.shape[0]
    h, dh, rd, win = c["num_attention_heads"], c["head_dim"], c["qk_rope_head_dim"], c["sliding_window"]
    eps = c["rms_norm_eps"]
    ratio = c["compress_ratios"][layer] if layer < len(c["compress_ratios"]) else 0
    cos, sin = tables["comp"] if ratio else tables["plain"]
    qa = rms_norm(product(y, m.linear(p + "wq_a")), m.t(p + "q_norm.weight"), eps)
    q = rms_norm(product(qa, m.linear(p + "wq_b")).reshape(n, h, dh), 1.0, eps)
    q = rope_tail(q, cos[:n], sin[:n], rd)
    kv = rms_norm(product(y, m.linear(p + "wkv")), m.t(p + "kv_norm.weight"), eps)
    kv = rope_tail(kv, cos[:n], sin[:n], rd)
    kv = torch.cat([sim(kv[:, : dh - rd], FP8), kv[:, dh - rd :]], -1)
    comp = None
    if ratio:
        ccos, csin = tables["comp"]
        comp = compress(m, p + "compressor", y, ratio, dh, ratio == 4, False, ccos, csin)
        out["compressed%d" % layer] = comp
    if ratio == 4:
        ni, di, topk = c["index_n_heads"], c["index_head_dim"], c["index_topk"]
        idx = compress(m, p + "indexer.compressor", y, 4, di, True, True, ccos, csin)
        qi = rope_tail(product(qa, m.linear(p + "indexer.wq_b")).reshape(n, ni, di), cos[:n], sin[:n], rd)
        qi = sim(qi @ hadamard(di), FP4)
        wts = (y @ m.t(p + "indexer.weights_proj.weight").T) / (math.sqrt(di) * math.sqrt(ni))
    sink = m.t(p + "attn_sink")
    o = torch.zeros(n, h, dh)
    for i in range(n):
        keys = [kv[max(0, i + 1 - win) : i + 1]]
        if ratio and ratio != 4:
            keys.append(comp[: (i + 1) // ratio])
        elif ratio == 4:
            visible = (i + 1) // 4
            if visible > 0:
                s = (torch.relu(qi[i] @ idx[:visible].T) * wts[i].unsqueeze(-1)).sum(0)
                chosen = torch.sort(torch.topk(s, min(topk, visible)).indices).values
                keys.append(comp[chosen])
        keys = torch.cat(keys)
        scores = (q[i] @ keys.T) * (1.0 / math.sqrt(dh))
        probs = torch.softmax(torch.cat([scores, sink.unsqueeze(-1)], -1), -1)[:, :-1]
        o[i] = probs @ keys
    o = rope_tail(o, cos[:n], sin[:n], rd, inverse=True)
    g, ro = c["o_groups"], c["o_lora_rank"]
    wo_a = m.linear(p + "wo_a").reshape(g, ro, -1)
    grouped = torch.stack([bf16(o.reshape(n, g, -1)[:, j]) @ wo_a[j].T for j in range(g)], 1)
    return product(grouped.reshape(n, g * ro), m.linear(p + "wo_b"))


def whole_model(m, ids, tables, captures=None):
    """Every position causally; with `captures`, the streams of the DSpark target
    layers averaged over the stream axis are appended to it, in layer order."""
    c = m.c
    h, eps = c["hc_mult"], c["rms_norm_eps"]
    x = m.linear("embed")[ids.long()].unsqueeze(1).repeat(1, h, 1)
    out = {}
    for layer in range(c["num_hidden_layers"]):
        p = "layers.%d." % layer
        for part, sub in (
            ("attn", lambda col, L=layer, P=p: attention(m, L, rms_norm(col, m.t(P + "attn_norm.weight"), eps), tables, out)),
            ("ffn", lambda col, L=layer, P=p: moe(m, L, rms_norm(col, m.t(P + "ffn_norm.weight"), eps), ids)[0]),
        ):
            _, _, _, x = hc_pre_post(
                x, m.t(p + "hc_%s_fn" % part).T, m.t(p + "hc_%s_scale" % part), m.t(p + "hc_%s_base" % part),
                h, c["hc_sinkhorn_iters"], c["hc_eps"], eps, sub,
            )
        if captures is not None and layer in c.get("dspark_target_layer_ids", []):
            captures.append(x.mean(1))
    logits = torch.stack([head_logits(m, x[i]) for i in range(x.shape[0])])
    out["logits"] = logits
    return out


def stage_kv(m, captures, cos, sin):
    """The draft stages' KV rows of the captured positions: the main projection
    and norm, then each stage's KV projection, norm, rotated tail and E4M3 part."""
    c = m.c
    eps, dh, rd = c["rms_norm_eps"], c["head_dim"], c["qk_rope_head_dim"]
    n = captures.shape[0]
    p = rms_norm(product(captures, m.linear("mtp.0.main_proj")), m.t("mtp.0.main_norm.weight"), eps)
    rows = []
    for s in range(stage_count(m)):
        a = "mtp.%d.attn." % s
        kv = rms_norm(product(p, m.linear(a + "wkv")), m.t(a + "kv_norm.weight"), eps)
        kv = rope_tail(kv, cos[:n], sin[:n], rd)
        rows.append(torch.cat([sim(kv[:, : dh - rd], FP8), kv[:, dh - rd :]], -1))
    return rows


def stage_count(m):
    return len(m.c["compress_ratios"]) - m.c["num_hidden_layers"]


def stage_attention(m, s, y, context, cos, sin):
    """A stage's attention for the block y [B, D] at rotary rows cos, sin [B, R/2]:
    the context rows and the block's own rows, no mask inside the block."""
    c = m.c
    a = "mtp.%d.attn." % s
    b = y.shape[0]
    h, dh, rd, eps = c["num_attention_heads"], c["head_dim"], c["qk_rope_head_dim"], c["rms_norm_eps"]
    qa = rms_norm(product(y, m.linear(a + "wq_a")), m.t(a + "q_norm.weight"), eps)
    q = rope_tail(rms_norm(product(qa, m.linear(a + "wq_b")).reshape(b, h, dh), 1.0, eps), cos, sin, rd)
    kv = rope_tail(rms_norm(product(y, m.linear(a + "wkv")), m.t(a + "kv_norm.weight"), eps), cos, sin, rd)
    kv = torch.cat([sim(kv[:, : dh - rd], FP8), kv[:, dh - rd :]], -1)
    keys = torch.cat([context, kv])
    scores = (q @ keys.T) * (1.0 / math.sqrt(dh))
    sink = m.t(a + "attn_sink").reshape(1, h, 1).expand(b, h, 1)
    probs = torch.softmax(torch.cat([scores, sink], -1), -1)[..., :-1]
    o = rope_tail(probs @ keys, cos, sin, rd, inverse=True)
    g, ro = c["o_groups"], c["o_lora_rank"]
    wo_a = m.linear(a + "wo_a").reshape(g, ro, -1)
    grouped = torch.stack([bf16(o.reshape(b, g, -1)[:, j]) @ wo_a[j].T for j in range(g)], 1)
    return product(grouped.reshape(b, g * ro), m.linear(a + "wo_b"))


def dspark_draft(m, stage_rows, t, p, cos, sin, threshold):
    """The block drafted from the current token t at position p over the stage
    rows of the p absorbed positions."""
    c = m.c
    h, eps, b, v = c["hc_mult"], c["rms_norm_eps"], c["dspark_block_size"], c["vocab_size"]
    block = torch.tensor([t] + [c["dspark_noise_token_id"]] * (b - 1))
    x = m.linear("embed")[block].unsqueeze(1).repeat(1, h, 1)
    rc, rs = cos[p : p + b], sin[p : p + b]
    context = min(p, c["sliding_window"])
    for s in range(stage_count(m)):
        pre = "mtp.%d." % s
        rows = stage_rows[s][p - context : p]
        for part, sub in (
            ("attn", lambda col, S=s, P=pre, R=rows: stage_attention(m, S, rms_norm(col, m.t(P + "attn_norm.weight"), eps), R, rc, rs)),
            ("ffn", lambda col, P=pre: moe_at(m, P + "ffn.", False, rms_norm(col, m.t(P + "ffn_norm.weight"), eps), block)[0]),
        ):
            _, _, _, x = hc_pre_post(
                x, m.t(pre + "hc_%s_fn" % part).T, m.t(pre + "hc_%s_scale" % part), m.t(pre + "hc_%s_base" % part),
                h, c["hc_sinkhorn_iters"], c["hc_eps"], eps, sub,
            )
    last = "mtp.%d." % (stage_count(m) - 1)
    flat = x.reshape(b, -1)
    mixes = flat @ m.t(last + "hc_head_fn").T
    r = 1.0 / torch.sqrt((flat * flat).sum(-1, keepdim=True) / flat.shape[1] + eps)
    w = c["hc_eps"] + torch.sigmoid(mixes * r * m.t(last + "hc_head_scale")[0] + m.t(last + "hc_head_base"))
    hidden = (w.unsqueeze(-1) * x).sum(1)
    w1, w2 = m.t(last + "markov_head.markov_w1.weight"), m.t(last + "markov_head.markov_w2.weight")
    conf_w = m.t(last + "confidence_head.proj.weight")[0]

    def confidence(i, u):
        return float(torch.cat([hidden[i], w1[u]]).double() @ conf_w.double())

    base = product(rms_norm(hidden, m.t(last + "norm.weight"), eps), m.linear("head"))
    tokens, logits, confs = [t], torch.zeros(b, v), torch.zeros(b)
    confs[0] = confidence(0, t)
    for i in range(b):
        if confs[i] < threshold:
            break
        logits[i] = base[i] + w1[tokens[i]] @ w2.T
        tokens.append(int(torch.argmax(logits[i])))
        if i + 1 < b:
            confs[i + 1] = confidence(i + 1, tokens[i + 1])
    return {
        "draft_tokens": torch.tensor(tokens + [0] * (b + 1 - len(tokens))),
        "draft_logits": logits,
        "confidences": confs,
    }


def head_logits(m, x):
    c = m.c
    h, d = x.shape
    flat = x.reshape(1, h * d)
    mixes = flat @ m.t("hc_head_fn").T
    ssq = (flat.double() ** 2).sum()
    r = float(1.0 / math.sqrt(float(ssq) / (h * d) + c["rms_norm_eps"]))
    pre = c["hc_eps"] + torch.sigmoid(mixes[0] * r * m.t("hc_head_scale")[0] + m.t("hc_head_base"))
    y = rms_norm((pre.unsqueeze(-1) * x).sum(0, keepdim=True), m.t("norm.weight"), c["rms_norm_eps"])
    return product(y, m.linear("head"))[0]


def main():
    stage, pack, in_path, out_path = sys.argv[1:5]
    args = sys.argv[5:]
    inputs = {name: torch.from_numpy(a.astype("float32")) for name, a in read_safetensors(in_path).items()}
    out = {}
    if stage == "hc":
        eps, rms_eps = float(args[0]), float(args[1])
        for i, case in enumerate(args[2:]):
            h, iters = (int(v) for v in case.split(":"))
            f = inputs["f%d" % i]
            got = hc_pre_post(
                inputs["x%d" % i], inputs["fn%d" % i], inputs["scale%d" % i], inputs["base%d" % i],
                h, iters, eps, rms_eps, lambda _: f,
            )
            for name, value in zip(("collapsed", "post", "comb_t", "new"), got):
                out["%s%d" % (name, i)] = value
    elif stage == "moe":
        m = Model(pack)
        y, indices, w = moe(m, int(args[0]), inputs["x"], inputs["ids"])
        out = {"out": y, "indices": indices, "weights": w}
    elif stage == "ffn":
        m = Model(pack)
        c, layer = m.c, int(args[0])
        p = "layers.%d." % layer
        norm = m.t(p + "ffn_norm.weight")

        def sublayer(collapsed):
            return moe(m, layer, rms_norm(collapsed, norm, c["rms_norm_eps"]), inputs["ids"])[0]

        _, _, _, new = hc_pre_post(
            inputs["x"], m.t(p + "hc_ffn_fn").T, m.t(p + "hc_ffn_scale"), m.t(p + "hc_ffn_base"),
            c["hc_mult"], c["hc_sinkhorn_iters"], c["hc_eps"], c["rms_norm_eps"], sublayer,
        )
        out = {"new": new}
    elif stage == "head":
        out = {"logits": head_logits(Model(pack), inputs["x"])}
    elif stage == "model":
        tables = {
            "plain": (inputs["cos_plain"], inputs["sin_plain"]),
            "comp": (inputs["cos_comp"], inputs["sin_comp"]),
        }
        out = whole_model(Model(pack), inputs["ids"], tables)
    elif stage == "dspark":
        m = Model(pack)
        cos, sin = inputs["cos_plain"], inputs["sin_plain"]
        captures = []
        out = whole_model(m, inputs["ids"], {"plain": (cos, sin), "comp": (inputs["cos_comp"], inputs["sin_comp"])}, captures)
        rows = stage_kv(m, torch.cat(captures, -1), cos, sin)
        for s, r in enumerate(rows):
            out["stage_rows%d" % s] = r
        t, threshold = int(inputs["t"][0]), float(inputs["threshold"][0])
        out.update(dspark_draft(m, rows, t, inputs["ids"].shape[0], cos, sin, threshold))
    else:
        sys.exit("unknown stage " + stage)
    write_safetensors(out_path, out)


if __name__ == "__main__":
    main()
