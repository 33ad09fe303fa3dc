# The DSpark draft network for one block, in float64 with torch, from the
# support model's tensors and the target's embedding rows and vocabulary
# matrix dequantized to float32:
#   the seed of the current capture (main projection, RMS norm);
#   the stage caches' rows of a run of past positions from the batch
#   capture (each row's seed in HC form, HC pre-mix and attention norm, the
#   key/value projection, its norm, the rotary tail, the FP8 round trip of
#   the other values and the half-precision store);
#   each stage's pass over [seed, anchor, noise, ...]: HC pre-mix and norm,
#   low-rank queries with per-head norm and rotary tail, the key/value rows
#   of the block stored after the past rows, non-causal attention with a
#   sink per head over all of them, the inverse rotation, the grouped
#   low-rank output, HC post, and the feed-forward half (router, clamped
#   SwiGLU experts, shared expert, HC post); the token rows feed the next
#   stage;
#   the last stage's HC head and norm, and the vocabulary logits.
#   python3 dspark_stages_reference.py <in.safetensors> <out.f64>
# Output, as float64 in this order: the seed [E]; per stage the past rows'
# key/values [rows, D]; per stage the block's key/values [B + 1, D]; the
# head rows [B, E]; their logits [B, V].
import os
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors  # noqa: E402

import hc_reference  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(1)
t = {k: torch.from_numpy(np.array(v)).to(torch.float64) for k, v in read_safetensors(sys.argv[1]).items()}
(rms_eps, hc_eps, iters, K, weight_scale, clamp, rope_base, n_rot, n_head, groups, pos, start, rows, B, S) = t["params"].tolist()
iters, K, n_rot, n_head, groups, pos, start, rows, B, S = (int(x) for x in (iters, K, n_rot, n_head, groups, pos, start, rows, B, S))


def rms(x, w=None):
    y = x / torch.sqrt(rms_eps + (x * x).mean(-1, keepdim=True))
    return y if w is None else y * w


def rope(x, p, inverse=False):
    """The rotary tail of each head of x ([heads, D]) at position p, adjacent pairs."""
    x = x.clone()
    k = torch.arange(n_rot // 2, dtype=torch.float64)
    theta = p * rope_base ** (-2.0 * k / n_rot)
    c, s = torch.cos(theta), torch.sin(theta)
    if inverse:
        s = -s
    a, b = x[:, -n_rot::2].clone(), x[:, -n_rot + 1 :: 2].clone()
    x[:, -n_rot::2] = a * c - b * s
    x[:, -n_rot + 1 :: 2] = a * s + b * c
    return x


def fp8(a):
    """The nearest E4M3 magnitude, ties to even (subnormal step 2^-9)."""
    binade = torch.clamp(torch.floor(torch.log2(torch.clamp(a, min=2.0**-30))), min=-6)
    step = 2.0 ** (binade - 3)
    return torch.round(a / step) * step


def fp8_round_trip(row):
    """Blocks of 64 of the non-rotary values through E4M3 with a power-of-two scale."""
    row = row.clone()
    n = row.shape[0] - n_rot
    for b in range(0, n - 63, 64):
        x = row[b : b + 64]
        scale = 2.0 ** torch.ceil(torch.log2(torch.clamp(x.abs().max(), min=1e-4) / 448.0))
        v = torch.clamp(x / scale, -448.0, 448.0)
        row[b : b + 64] = torch.sign(v) * fp8(v.abs()) * scale
    return row


def stored(row):
    return row.to(torch.float16).to(torch.float64)


def hc_split(state, fn, scale, base):
    return hc_reference.hc_split(state, fn, scale, base, rms_eps, hc_eps, iters)


def hc_post(y, state, post, comb):
    return post[:, None] * y[None, :] + comb.T @ state


def kv_row(p, x, position):
    kv = rms(t[p + "attn_kv"] @ x, t[p + "attn_kv_a_norm"])
    return stored(fp8_round_trip(rope(kv[None, :], position)[0]))


def swiglu(g, u):
    if clamp > 1e-6:
        g = torch.clamp(g, max=clamp)
        u = torch.clamp(u, -clamp, clamp)
    return torch.nn.functional.silu(g) * u


def ffn(p, state, token):
    x, post, comb = hc_split(state, t[p + "hc_ffn_fn"], t[p + "hc_ffn_scale"], t[p + "hc_ffn_base"])
    xn = rms(x, t[p + "ffn_norm"])
    probs = torch.sqrt(torch.nn.functional.softplus(t[p + "gate_inp"] @ xn))
    if p + "tid2eid" in t:
        ids = t[p + "tid2eid"][token].long()
    else:
        score = probs + t[p + "probs_b"] if p + "probs_b" in t else probs
        ids = torch.tensor(sorted(range(len(score)), key=lambda i: (-float(score[i]), i))[:K])
    w = probs[ids]
    w = w * weight_scale / max(float(w.sum()), 2.0**-14)
    y = torch.zeros_like(xn)
    for k in range(K):
        e = int(ids[k])
        y += w[k] * (t[p + "down_exps"][e] @ swiglu(t[p + "gate_exps"][e] @ xn, t[p + "up_exps"][e] @ xn))
    y += t[p + "down_sh"] @ swiglu(t[p + "gate_sh"] @ xn, t[p + "up_sh"] @ xn)
    return hc_post(y, state, post, comb)


def attention(p, q, keys):
    """Each head of q ([H, D]) over every key row (keys also the values), with the head's sink."""
    D = q.shape[1]
    scores = (q @ keys.T) / np.sqrt(D)
    sinks = t[p + "attn_sinks"][:, None]
    m = torch.maximum(scores.max(1, keepdim=True).values, sinks)
    e = torch.exp(scores - m)
    return (e @ keys) / (e.sum(1, keepdim=True) + torch.exp(sinks - m))


def stage_pass(p, rows_in, past, tokens):
    """rows_in [B + 1, H, E]: the stage's block key/values and the token rows' outputs."""
    H = rows_in.shape[1]
    D = t[p + "attn_kv"].shape[0]
    mixed = [hc_split(r, t[p + "hc_attn_fn"], t[p + "hc_attn_scale"], t[p + "hc_attn_base"]) for r in rows_in]
    normed = [rms(x, t[p + "attn_norm"]) for x, _, _ in mixed]
    block_kv = torch.stack([kv_row(p, normed[0], pos)] + [kv_row(p, normed[j], pos + j - 1) for j in range(1, B + 1)])
    keys = torch.cat([past, block_kv])
    out = []
    for j in range(1, B + 1):
        ql = rms(t[p + "attn_q_a"] @ normed[j], t[p + "attn_q_a_norm"])
        q = rope(rms((t[p + "attn_q_b"] @ ql).reshape(n_head, D)), pos + j - 1)
        heads = rope(attention(p, q, keys), pos + j - 1, inverse=True).reshape(-1)
        group_in = heads.shape[0] // groups
        wo_a = t[p + "attn_output_a"]
        rank = wo_a.shape[0] // groups
        low = torch.cat([wo_a[g * rank : (g + 1) * rank] @ heads[g * group_in : (g + 1) * group_in] for g in range(groups)])
        y = t[p + "attn_output_b"] @ low
        state = hc_post(y, rows_in[j], mixed[j][1], mixed[j][2])
        out.append(ffn(p, state, tokens[j - 1]))
    return block_kv, torch.stack(out)


H = int(t["hc_head_base"].shape[0])
current = t["current_rows"].reshape(-1)
seed = rms(t["main_proj"] @ current, t["main_norm"])

# The past rows' seeds (none for an empty window): row r stacks the T
# captured rows of position start + r ([T, rows, E]).
past_seeds = [rms(t["main_proj"] @ t["batch_rows"][:, r, :].reshape(-1), t["main_norm"]) for r in range(rows)]
pasts = []
for s in range(S):
    p = "S%d." % s
    past = []
    for r in range(rows):
        state = past_seeds[r][None, :].repeat(H, 1)
        x, _, _ = hc_split(state, t[p + "hc_attn_fn"], t[p + "hc_attn_scale"], t[p + "hc_attn_base"])
        past.append(kv_row(p, rms(x, t[p + "attn_norm"]), start + r))
    pasts.append(torch.stack(past) if past else torch.zeros(0, t[p + "attn_kv"].shape[0], dtype=torch.float64))

tokens = [int(x) for x in t["draft_tokens"].tolist()]
rows_in = torch.cat([seed[None, None, :].repeat(1, H, 1), t["draft_embedded"][:, None, :].repeat(1, H, 1)])
blocks = []
for s in range(S):
    kv, out = stage_pass("S%d." % s, rows_in, pasts[s], tokens)
    blocks.append(kv)
    rows_in = torch.cat([rows_in[:1], out])

heads = []
for j in range(B):
    state = rows_in[j + 1]
    w = torch.sigmoid((t["hc_head_fn"] @ rms(state.reshape(-1))) * t["hc_head_scale"][0] + t["hc_head_base"]) + hc_eps
    heads.append(rms((w[:, None] * state).sum(0), t["norm"]))
heads = torch.stack(heads)
logits = heads @ t["output"].T
out = [seed] + pasts + blocks + [heads, logits]
torch.cat([o.reshape(-1) for o in out]).numpy().astype("<f8").tofile(sys.argv[2])
