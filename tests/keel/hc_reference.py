"""The hyper-connection pre-mixing of keel's layers in float64, shared by
the torch references of this folder: a state of H streams of one token
mixed down to one row, with the post weights and the doubly normalised
combination matrix the layer's post-mixing uses."""
import torch


def hc_split(state, fn, scale, base, rms_eps, hc_eps, iters):
    H = state.shape[0]
    flat = state.reshape(-1)
    logits = fn @ (flat / torch.sqrt(rms_eps + (flat * flat).mean()))
    pre = torch.sigmoid(logits[:H] * scale[0] + base[:H]) + hc_eps
    post = 2 * torch.sigmoid(logits[H : 2 * H] * scale[1] + base[H : 2 * H])
    z = (logits[2 * H :] * scale[2] + base[2 * H :]).reshape(H, H)
    comb = torch.softmax(z, dim=1) + hc_eps
    comb = comb / (comb.sum(0, keepdim=True) + hc_eps)
    for _ in range(iters - 1):
        comb = comb / (comb.sum(1, keepdim=True) + hc_eps)
        comb = comb / (comb.sum(0, keepdim=True) + hc_eps)
    return (pre[:, None] * state).sum(0), post, comb
