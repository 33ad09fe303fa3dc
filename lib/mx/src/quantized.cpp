// Recording the quantization operations and the quantized and gathered
// products: argument checks, result shapes and types.
#include "mx/quantized.h"

#include <memory>

#include "graph.h"
#include "mx/ops.h"
#include "quantized_kernels.h"

namespace mx {

using detail::fail;
using detail::QuantMode;
using detail::QuantSpec;

namespace {

// Writes a shape for error messages, as in "(8,64,16)"; a shape without axes gives "()".
std::string dims(const Shape& s) {
    std::string t = "(";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
    return t + ")";
}

void require_float(const array& a, const char* op, const char* what) {
    if (a.dtype() != float32 && a.dtype() != float16 && a.dtype() != bfloat16)
        fail(std::string(op) + ": " + what + " must be float32, float16 or bfloat16, got " +
             std::string(dtype_name(a.dtype())));
}

// Checks a packed weight against its scales and biases; returns the unpacked
// width of its last axis.
int check_packed(const array& w, const array& scales, const std::optional<array>& biases, const QuantSpec& layout,
                 const char* op) {
    std::string where = std::string(op) + ": ";
    if (w.dtype() != uint32) fail(where + "the packed weight must be uint32");
    if (w.ndim() < 1) fail(where + "the packed weight needs at least one dimension");
    // Each packed word holds 32 bits, so 16 words at 4 bits are 512 bits, or 128 values. The count
    // is taken in 64 bits because words times 32 can exceed an int.
    std::int64_t cols = static_cast<std::int64_t>(w.shape(-1)) * 32;
    if (cols % layout.bits != 0) fail(where + "packed width does not hold whole values");
    int width = static_cast<int>(cols / layout.bits);
    if (width % layout.group != 0) fail(where + "unpacked width is not a multiple of the group size");
    Shape expect = w.shape();
    // One scale serves each group along the last axis: width 128 with groups of 64 needs scales
    // whose last axis is 2, all other axes being those of w.
    expect.back() = width / layout.group;
    if (scales.shape() != expect)
        fail(where + "scales have shape " + dims(scales.shape()) + ", expected " + dims(expect));
    // The two layouts exclude each other: affine carries float scales with biases of the same type
    // and shape, the other modes carry uint8 scales and no biases. Passing biases in the latter
    // case is an error rather than ignored, so later code may take their presence as a sign of the
    // mode.
    if (layout.mode == QuantMode::affine) {
        if (!biases) fail(where + "affine quantization needs biases");
        if (biases->shape() != expect || biases->dtype() != scales.dtype())
            fail(where + "biases must match the scales in shape and type");
        require_float(scales, op, "scales");
    } else {
        if (biases) fail(where + "this quantization mode has no biases");
        if (scales.dtype() != uint8) fail(where + "microscaling scales must be uint8");
    }
    return width;
}

// Affine scales are floats and take part in type promotion with x. The uint8 scales of the other
// modes carry no float type, so there the result keeps the type of x.
Dtype product_type(const array& x, const array& scales, const QuantSpec& layout, const char* op) {
    require_float(x, op, "the activations");
    return layout.mode == QuantMode::affine ? promote_types(x.dtype(), scales.dtype()) : x.dtype();
}

// A node computing several outputs at once: the first output's node runs
// `run` with every output; the others take their buffers from it.
using MultiKernel = std::function<void(const std::vector<array>& in, std::vector<array>& outs)>;
// Returns one lazy array per entry of outs. The nodes share `results`: the first node's kernel
// fills it, and each further node depends on the first and picks its own entry. With a single
// entry both loops over the further outputs do nothing and this is an ordinary node.
std::vector<array> multi_output(const std::vector<std::pair<Shape, Dtype>>& outs, const std::string& name,
                                MultiKernel run, std::vector<array> inputs) {
    auto results = std::make_shared<std::vector<array>>();
    auto first_kernel = [outs, run, results](const std::vector<array>& in, array& first) {
        std::vector<array> all{first};
        // The further outputs get bare descriptors with type, shape and size but no buffer; `run`
        // has to allocate them, as it does the first.
        for (std::size_t i = 1; i < outs.size(); ++i) {
            auto d = std::make_shared<detail::ArrayDesc>();
            d->dtype = outs[i].second;
            d->shape = outs[i].first;
            d->size = detail::shape_size(d->shape);
            all.emplace_back(d);
        }
        run(in, all);
        // These arrays were built by hand and not through make_node, so they are marked as
        // computed here, once `run` has filled them.
        for (std::size_t i = 1; i < all.size(); ++i) all[i].desc().available = true;
        // Holding it would close a cycle, since this kernel owns `results`. The empty handle keeps
        // slot 0 occupied, so that index i in `results` still means outs[i].
        all[0] = array();  // the node itself is not held here
        *results = std::move(all);
    };
    array first = detail::make_node(outs[0].second, outs[0].first, name, first_kernel, std::move(inputs));
    std::vector<array> result{first};
    // Passing `first` as the input is what orders the work: its kernel must have filled `results`
    // before at(i) is read. The output then shares the stored buffer, with its strides and offset,
    // instead of copying it.
    for (std::size_t i = 1; i < outs.size(); ++i)
        result.push_back(detail::make_node(outs[i].second, outs[i].first, name + ".output",
                                           [results, i](const std::vector<array>&, array& o) {
                                               const array& r = results->at(i);
                                               detail::share(o, r, r.strides(), r.offset());
                                           },
                                           {first}));
    return result;
}

// Flattened uint32 indices of the broadcast index shape, and that shape.
std::pair<std::pair<array, array>, Shape> gather_indices(const Shape& a_batch, const Shape& b_batch,
                                                         const std::optional<array>& lhs,
                                                         const std::optional<array>& rhs, const char* op) {
    // Default indices number the matrices of a batch in row-major order: batch (2,3) gives
    // [[0,1,2],[3,4,5]]. An operand with no batch axes gets the single index 0, which broadcasts
    // against whatever the other side has.
    auto arange_of = [](const Shape& batch) {
        int count = static_cast<int>(detail::shape_size(batch));
        return reshape(arange(count), batch);
    };
    array l = lhs ? *lhs : arange_of(a_batch);
    array r = rhs ? *rhs : arange_of(b_batch);
    // Checked before the cast to uint32 below, which would otherwise turn floats into indices
    // silently. bool_ is named separately so that a mask is refused too.
    for (const array* idx : {&l, &r})
        if (!is_integral(idx->dtype()) || idx->dtype() == bool_)
            fail(std::string(op) + ": indices must be integers");
    // Each position of the broadcast shape is one matrix product: lhs of shape (2,1) with rhs of
    // shape (3) gives shape (2,3) and two flat lists of 6 indices. The kernels see only the flat
    // lists; the callers put the shape back in front of the matrix axes of the result.
    auto both = broadcast_arrays({l, r});
    Shape shape = both[0].shape();
    auto flat = [](const array& a) { return contiguous(reshape(astype(a, uint32), {-1})); };
    return {{flat(both[0]), flat(both[1])}, shape};
}

// The extra matrix of a gathered product against its stack w [E..., N, K]
// with those scales and biases: its arrays as the node's inputs, after the
// checks that it is one more matrix of the stack's layout.
std::vector<array> extra_inputs(const ExtraMatrix& e, const array& w, const array& scales,
                                const std::optional<array>& biases, const char* op) {
    // Compares a 2-D array with the last two axes of a stack, so a stack w of (8,64,16) admits an
    // extra w of (64,16) of the same type.
    auto rows_of = [](const array& a, const array& like) {
        return a.ndim() == 2 && a.dtype() == like.dtype() && a.shape(0) == like.shape(-2) && a.shape(1) == like.shape(-1);
    };
    const bool biased = biases.has_value();
    // The order matters: the biases are dereferenced only after both sides are known to have them
    // or both to lack them.
    if (!rows_of(e.w, w) || !rows_of(e.scales, scales) || e.biases.has_value() != biased ||
        (biased && !rows_of(*e.biases, *biases)))
        fail(std::string(op) + ": the extra matrix " + dims(e.w.shape()) + " is not a matrix of the stack " +
             dims(w.shape()) + " (rows, words, scales and biases)");
    // The order weight, scales, biases is the one extra_at reads back; change both together.
    std::vector<array> in{contiguous(e.w), contiguous(e.scales)};
    if (biased) in.push_back(contiguous(*e.biases));
    return in;
}

// The extra matrix whose arrays start at input `first` of a node (biases
// when `biased`).
detail::ExtraArrays extra_at(const std::vector<array>& in, std::size_t first, bool biased) {
    // Without biases the third member is an empty handle, and in[first + 2] must not be touched:
    // it may belong to the next extra matrix or lie past the end.
    return {in[first], in[first + 1], biased ? in[first + 2] : array()};
}

}  // namespace

std::vector<array> quantize(const array& w, int group_size, int bits, const std::string& mode) {
    QuantSpec layout = detail::quant_spec(mode, group_size, bits, "quantize");
    require_float(w, "quantize", "the weight");
    if (w.ndim() < 1 || w.shape(-1) % layout.group != 0)
        fail("quantize: the last dimension " + dims(w.shape()) + " must be a multiple of the group size " +
             std::to_string(layout.group));
    Shape packed = w.shape(), grouped = w.shape();
    // For 128 values at 4 bits in groups of 64 the packed axis is 128 * 4 / 32 = 16 words and the
    // scales axis is 2. The other axes stay as they are.
    packed.back() = w.shape(-1) * layout.bits / 32;
    grouped.back() = w.shape(-1) / layout.group;
    Dtype st = detail::scale_dtype(layout, w.dtype());
    std::vector<std::pair<Shape, Dtype>> outs{{packed, uint32}, {grouped, st}};
    // The number of outputs tells the kernel below whether there are biases: three for affine, two
    // otherwise, when `none` stands in for the reference it needs.
    if (layout.mode == QuantMode::affine) outs.emplace_back(grouped, st);
    return multi_output(outs, "quantize",
                        [layout](const std::vector<array>& in, std::vector<array>& o) {
                            array none;
                            detail::quantize_kernel(in[0], layout, o[0], o[1], o.size() > 2 ? o[2] : none);
                        },
                        {contiguous(w)});
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases, int group_size, int bits,
                 const std::string& mode, std::optional<Dtype> dtype) {
    QuantSpec layout = detail::quant_spec(mode, group_size, bits, "dequantize");
    int width = check_packed(w, scales, biases, layout, "dequantize");
    // Affine values come back in the type of their scales. The uint8 scales of the other modes
    // name no float type, so bfloat16 is the default there.
    Dtype out = dtype.value_or(layout.mode == QuantMode::affine ? scales.dtype() : bfloat16);
    if (!is_floating(out)) fail("dequantize: the result type must be a float type");
    Shape shape = w.shape();
    shape.back() = width;
    // Biases go last, so that the kernel can tell from the input count whether there are any. The
    // `contiguous` calls meet the kernels' demand for row-contiguous inputs.
    std::vector<array> in{contiguous(w), contiguous(scales)};
    if (biases) in.push_back(contiguous(*biases));
    return detail::make_node(out, shape, "dequantize",
                             [layout](const std::vector<array>& in, array& o) {
                                 detail::dequantize_kernel(in[0], in[1], in.size() > 2 ? in[2] : array(), layout, o);
                             },
                             in);
}

array quantized_matmul(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                       bool transpose, int group_size, int bits, const std::string& mode) {
    const char* op = "quantized_matmul";
    QuantSpec layout = detail::quant_spec(mode, group_size, bits, op);
    if (w.ndim() < 2) fail("quantized_matmul: the weight needs at least two dimensions");
    if (w.ndim() > 2) {
        // A stack of weights: the leading axes of x and w broadcast together,
        // which is the gathered product with both batches taken in order.
        if (x.ndim() < 2) fail("quantized_matmul: x needs at least two dimensions against a stack of weights");
        // Without indices both batches are numbered in order and broadcast: x of batch (2,1)
        // against w of batch (4) gives a result of batch (2,4), and a plain matrix x meets every
        // matrix of the stack. The checks on w, scales and biases happen in that call.
        return gather_qmm(x, w, scales, biases, std::nullopt, std::nullopt, transpose, group_size, bits, mode);
    }
    int width = check_packed(w, scales, biases, layout, op);
    Dtype out = product_type(x, scales, layout, op);
    if (x.ndim() < 1) fail("quantized_matmul: x needs at least one dimension");
    // Packing runs along the last axis of w, so its rows are w.shape(0) and its columns the
    // unpacked width. For 512 rows of width 128, transpose takes x from 128 to 512 values and the
    // plain product from 512 to 128.
    int k = transpose ? width : w.shape(0);
    int n = transpose ? w.shape(0) : width;
    if (x.shape(-1) != k)
        fail("quantized_matmul: x's last dimension " + std::to_string(x.shape(-1)) + " does not match the weight's " +
             std::to_string(k));
    Shape shape = x.shape();
    shape.back() = n;
    std::vector<array> in{contiguous(x), contiguous(w), contiguous(scales)};
    if (biases) in.push_back(contiguous(*biases));
    return detail::make_node(out, shape, op,
                             [layout, transpose](const std::vector<array>& in, array& o) {
                                 detail::quantized_matmul_kernel(in[0], in[1], in[2], in.size() > 3 ? in[3] : array(),
                                                                 layout, transpose, o);
                             },
                             in);
}

// Records one product for each pair of indices, lhs choosing a matrix of x and rhs one of w. The
// result has the broadcast index shape followed by M and N. An extra matrix counts as one more
// after the stack: with 8 matrices, rhs index 8 picks it. Default rhs indices cover the stack
// alone, so it is reached only through explicit ones.
array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                 const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices, bool transpose,
                 int group_size, int bits, const std::string& mode, bool, const std::optional<ExtraMatrix>& extra) {
    const char* op = "gather_qmm";
    if (extra && !transpose) fail("gather_qmm: an extra matrix is taken against W.T only");
    QuantSpec layout = detail::quant_spec(mode, group_size, bits, op);
    if (x.ndim() < 2 || w.ndim() < 2) fail("gather_qmm: x and w need at least two dimensions");
    int width = check_packed(w, scales, biases, layout, op);
    Dtype out = product_type(x, scales, layout, op);
    int k = transpose ? width : w.shape(-2);
    int n = transpose ? w.shape(-2) : width;
    if (x.shape(-1) != k)
        fail("gather_qmm: x's last dimension " + std::to_string(x.shape(-1)) + " does not match the weight's " +
             std::to_string(k));
    // Only the axes before the last two are batch axes; either list may be empty.
    Shape xb(x.shape().begin(), x.shape().end() - 2), wb(w.shape().begin(), w.shape().end() - 2);
    auto [idx, shape] = gather_indices(xb, wb, lhs_indices, rhs_indices, op);
    int m = x.shape(-2);
    shape.push_back(m);
    shape.push_back(n);
    // The kernel below reads by position: x, w, scales, lhs, rhs at 0 to 4, then biases at 5 if
    // present, then the extra matrix.
    std::vector<array> in{contiguous(x), contiguous(w), contiguous(scales), idx.first, idx.second};
    if (biases) in.push_back(contiguous(*biases));
    // This is 5 without biases and 6 with them; it has to be taken before the extra arrays are
    // appended.
    const std::size_t extra_first = in.size();
    if (extra)
        for (array& a : extra_inputs(*extra, w, scales, biases, op)) in.push_back(std::move(a));
    // The flags are captured because the input count no longer tells whether there are biases: an
    // extra matrix without biases also puts something at position 5, namely its weight.
    const bool biased = biases.has_value(), with_extra = extra.has_value();
    return detail::make_node(out, shape, op,
                             [layout, transpose, biased, with_extra, extra_first](const std::vector<array>& in, array& o) {
                                 // The handles live on the kernel's stack for the length of the
                                 // call; the pointer to them is passed only when there is an extra
                                 // matrix, as null means none.
                                 const detail::ExtraArrays e = with_extra ? extra_at(in, extra_first, biased)
                                                                          : detail::ExtraArrays{};
                                 detail::gather_qmm_kernel(in[0], in[1], in[2], biased ? in[5] : array(), in[3], in[4],
                                                           layout, transpose, o, with_extra ? &e : nullptr);
                             },
                             in);
}

// Multiplies the same chosen rows of x by the transposes of two stacks and lays the results side
// by side, the first stack's columns first. One pair of index lists serves both stacks, which is
// why they must agree in batch shape, inner width, layout and scale type; only their row counts
// may differ.
array gather_qmm_pair(const array& x, const array& w1, const array& scales1, const std::optional<array>& biases1,
                      const array& w2, const array& scales2, const std::optional<array>& biases2,
                      const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices,
                      int group_size, int bits, const std::string& mode, const std::optional<ExtraMatrix>& extra1,
                      const std::optional<ExtraMatrix>& extra2) {
    const char* op = "gather_qmm_pair";
    // Both stacks must agree here and on biases below, since a single flag for each describes the
    // whole node and fixes its input positions.
    if (extra1.has_value() != extra2.has_value()) fail("gather_qmm_pair: one stack has an extra matrix, the other not");
    QuantSpec layout = detail::quant_spec(mode, group_size, bits, op);
    if (x.ndim() < 2 || w1.ndim() < 2 || w2.ndim() < 2) fail("gather_qmm_pair: x and w need at least two dimensions");
    if (biases1.has_value() != biases2.has_value()) fail("gather_qmm_pair: one stack has biases, the other not");
    const int k = check_packed(w1, scales1, biases1, layout, op);
    const Shape stack1(w1.shape().begin(), w1.shape().end() - 2), stack2(w2.shape().begin(), w2.shape().end() - 2);
    // Equal widths let one x fit both stacks, and equal scale types let the result type be derived
    // from scales1 alone.
    if (check_packed(w2, scales2, biases2, layout, op) != k || stack1 != stack2 || scales1.dtype() != scales2.dtype())
        fail("gather_qmm_pair: the stacks " + dims(w1.shape()) + " and " + dims(w2.shape()) +
             " differ in experts, inner dimension or scale type");
    if (x.shape(-1) != k)
        fail("gather_qmm_pair: x's last dimension " + std::to_string(x.shape(-1)) + " does not match the weights' " +
             std::to_string(k));
    Dtype out = product_type(x, scales1, layout, op);
    Shape xb(x.shape().begin(), x.shape().end() - 2);
    auto [idx, shape] = gather_indices(xb, stack1, lhs_indices, rhs_indices, op);
    shape.push_back(x.shape(-2));
    // Stacks of 256 and 512 rows give a last axis of 768.
    shape.push_back(w1.shape(-2) + w2.shape(-2));
    std::vector<array> in{contiguous(x), contiguous(w1), contiguous(scales1), contiguous(w2), contiguous(scales2),
                          idx.first, idx.second};
    // The biases land at 7 and 8, behind the seven inputs that are always there, so those keep
    // their positions in either case.
    if (biases1) in.push_back(contiguous(*biases1)), in.push_back(contiguous(*biases2));
    const std::size_t extra_first = in.size();
    // Testing extra1 is enough, because the check at the top made both present or both absent.
    if (extra1) {
        for (array& a : extra_inputs(*extra1, w1, scales1, biases1, op)) in.push_back(std::move(a));
        for (array& a : extra_inputs(*extra2, w2, scales2, biases2, op)) in.push_back(std::move(a));
    }
    const bool biased = biases1.has_value(), with_extra = extra1.has_value();
    return detail::make_node(out, shape, op,
                             [layout, biased, with_extra, extra_first](const std::vector<array>& in, array& o) {
                                 // Number of inputs one extra matrix takes up. With biases the
                                 // first sits at 9 to 11 and the second at 12 to 14; without them
                                 // they sit at 7 to 8 and 9 to 10.
                                 const std::size_t each = biased ? 3 : 2;
                                 detail::ExtraArrays e1, e2;
                                 if (with_extra) {
                                     e1 = extra_at(in, extra_first, biased);
                                     e2 = extra_at(in, extra_first + each, biased);
                                 }
                                 detail::gather_qmm_pair_kernel(in[0], in[1], in[2], biased ? in[7] : array(), in[3],
                                                                in[4], biased ? in[8] : array(), in[5], in[6], layout,
                                                                o, with_extra ? &e1 : nullptr,
                                                                with_extra ? &e2 : nullptr);
                             },
                             in);
}

// The unquantized counterpart of gather_qmm: it pairs matrices of a and b through the same index
// rules, so without indices the two batches simply broadcast together.
array gather_mm(const array& a, const array& b, const std::optional<array>& lhs_indices,
                const std::optional<array>& rhs_indices, bool) {
    if (a.ndim() < 2 || b.ndim() < 2) fail("gather_mm: both operands need at least two dimensions");
    if (a.shape(-1) != b.shape(-2))
        fail("gather_mm: inner dimensions differ: " + dims(a.shape()) + " and " + dims(b.shape()));
    Dtype out = promote_types(a.dtype(), b.dtype());
    // Products of integer operands are computed in float32; float operands keep their promoted
    // type.
    if (!is_floating(out)) out = float32;
    Shape ab(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
    auto [idx, shape] = gather_indices(ab, bb, lhs_indices, rhs_indices, "gather_mm");
    shape.push_back(a.shape(-2));
    shape.push_back(b.shape(-1));
    return detail::make_node(out, shape, "gather_mm",
                             [](const std::vector<array>& in, array& o) {
                                 detail::gather_mm_kernel(in[0], in[1], in[2], in[3], o);
                             },
                             {contiguous(a), contiguous(b), idx.first, idx.second});
}

}  // namespace mx
