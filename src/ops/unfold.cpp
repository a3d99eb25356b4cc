// Unfold: one work item per element of the column tensor (unfold1d_chunk, unfold2d_chunk).
#include <string>

#include "ops/detail/conv_common.hpp"
#include "ops/unfold.hpp"

namespace orlix_ops {

namespace {

using nn_detail::MutView;
using nn_detail::View;

struct UnfoldAxis {
  std::uint64_t k = 0, stride = 1, pad = 0, dil = 1, in = 0, out = 0;
};

// The output extent of one axis. The formula assumes a window that fits the padded input; a larger window
// would wrap in unsigned arithmetic, so it is refused here.
std::uint64_t unfold_extent(const char* op, const char* axis, const UnfoldAxis& a) {
  if (a.stride == 0) nn_detail::divide_by_zero();
  if (a.dil == 0) nn_detail::fail(std::string(op) + ": dilation must be at least 1");
  const unsigned __int128 padded = static_cast<unsigned __int128>(a.in) + 2 * static_cast<unsigned __int128>(a.pad);
  // No taps: the formula's dilation * (k - 1) is -dilation, and the result has no rows anyway.
  if (a.k == 0) return static_cast<std::uint64_t>((padded + a.dil - 1) / a.stride) + 1;
  const unsigned __int128 window = static_cast<unsigned __int128>(a.dil) * (a.k - 1) + 1;
  if (padded < window)
    nn_detail::fail(std::string(op) + ": the " + axis + " window (kernel " + std::to_string(a.k) + ", dilation " +
                    std::to_string(a.dil) + ") does not fit the padded input extent " + std::to_string(a.in) +
                    " (padding " + std::to_string(a.pad) + ")");
  return static_cast<std::uint64_t>((padded - window) / a.stride) + 1;
}

struct Unfold1dContext {
  View<3> x;
  MutView<3> y;
  std::uint64_t rows;  // C * k
  UnfoldAxis ax;
};

void unfold1d_chunk(const Unfold1dContext& c, std::uint64_t i) {
  const std::uint64_t l = i % c.ax.out;
  const std::uint64_t t = i / c.ax.out;
  const std::uint64_t r = t % c.rows;
  const std::uint64_t n = t / c.rows;
  const std::uint64_t ch = r / c.ax.k;
  const std::uint64_t j = r % c.ax.k;
  const std::int64_t q = static_cast<std::int64_t>(l * c.ax.stride + j * c.ax.dil) - static_cast<std::int64_t>(c.ax.pad);
  double v = 0.0;
  if (q >= 0 && q < static_cast<std::int64_t>(c.ax.in))
    v = c.x.data[c.x.off + n * c.x.st[0] + ch * c.x.st[1] + static_cast<std::uint64_t>(q) * c.x.st[2]];
  c.y.data[c.y.off + n * c.y.st[0] + r * c.y.st[1] + l * c.y.st[2]] = v;
}

struct Unfold2dContext {
  View<4> x;
  MutView<3> y;
  std::uint64_t rows;  // C * kh * kw
  std::uint64_t cols;  // H_out * W_out
  UnfoldAxis h, w;
};

void unfold2d_chunk(const Unfold2dContext& c, std::uint64_t i) {
  const std::uint64_t l = i % c.cols;
  const std::uint64_t t = i / c.cols;
  const std::uint64_t r = t % c.rows;
  const std::uint64_t n = t / c.rows;
  const std::uint64_t j = r % c.w.k;
  const std::uint64_t u = r / c.w.k;
  const std::uint64_t a = u % c.h.k;
  const std::uint64_t ch = u / c.h.k;
  const std::uint64_t oh = l / c.w.out;
  const std::uint64_t ow = l % c.w.out;
  const std::int64_t y = static_cast<std::int64_t>(oh * c.h.stride + a * c.h.dil) - static_cast<std::int64_t>(c.h.pad);
  const std::int64_t x = static_cast<std::int64_t>(ow * c.w.stride + j * c.w.dil) - static_cast<std::int64_t>(c.w.pad);
  double v = 0.0;
  if (y >= 0 && y < static_cast<std::int64_t>(c.h.in) && x >= 0 && x < static_cast<std::int64_t>(c.w.in))
    v = c.x.data[c.x.off + n * c.x.st[0] + ch * c.x.st[1] + static_cast<std::uint64_t>(y) * c.x.st[2] +
                 static_cast<std::uint64_t>(x) * c.x.st[3]];
  c.y.data[c.y.off + n * c.y.st[0] + r * c.y.st[1] + l * c.y.st[2]] = v;
}

}  // namespace

TensorData unfold1d(const TensorData& input, std::uint64_t kernel, std::uint64_t stride, std::uint64_t padding,
                    std::uint64_t dilation) {
  nn_detail::require_rank("unfold1d", "input", input, 3);
  const std::uint64_t n = input.shape()[0], ch = input.shape()[1];
  UnfoldAxis ax{kernel, stride, padding, dilation, input.shape()[2], 0};
  ax.out = unfold_extent("unfold1d", "length", ax);
  nn_detail::require_fits("unfold1d", "input", input);
  TensorData out = TensorData::uninit_3d({n, ch * kernel, ax.out});
  const std::uint64_t total = out.numel();
  if (total == 0) return out;
  Unfold1dContext ctx{nn_detail::view_of<3>(input), nn_detail::mut_view_of<3>(out), ch * kernel, ax};
  nn_detail::run_indexed<&unfold1d_chunk>(total, ctx);
  return out;
}

TensorData unfold2d(const TensorData& input, std::uint64_t kh, std::uint64_t kw, std::uint64_t sh, std::uint64_t sw,
                    std::uint64_t ph, std::uint64_t pw, std::uint64_t dh, std::uint64_t dw) {
  nn_detail::require_rank("unfold2d", "input", input, 4);
  const std::uint64_t n = input.shape()[0], ch = input.shape()[1];
  UnfoldAxis h{kh, sh, ph, dh, input.shape()[2], 0};
  UnfoldAxis w{kw, sw, pw, dw, input.shape()[3], 0};
  h.out = unfold_extent("unfold2d", "height", h);
  w.out = unfold_extent("unfold2d", "width", w);
  nn_detail::require_fits("unfold2d", "input", input);
  TensorData out = TensorData::uninit_3d({n, ch * kh * kw, h.out * w.out});
  const std::uint64_t total = out.numel();
  if (total == 0) return out;
  Unfold2dContext ctx{nn_detail::view_of<4>(input), nn_detail::mut_view_of<3>(out), ch * kh * kw, h.out * w.out, h, w};
  nn_detail::run_indexed<&unfold2d_chunk>(total, ctx);
  return out;
}

}  // namespace orlix_ops
