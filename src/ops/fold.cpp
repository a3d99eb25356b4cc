// Fold: the adjoint of unfold, accumulated on the calling thread in a fixed loop order (which fixes the
// summation order into every output element).
#include "ops/detail/conv_common.hpp"
#include "ops/unfold.hpp"

namespace orlix_ops {

TensorData fold1d(const TensorData& columns, std::uint64_t output_len, std::uint64_t kernel, std::uint64_t stride,
                  std::uint64_t padding, std::uint64_t dilation) {
  if (columns.rank() < 2) nn_detail::index_out_of_bounds(columns.rank(), columns.rank());
  const std::uint64_t n = columns.shape()[0], rows = columns.shape()[1];
  if (kernel == 0) nn_detail::divide_by_zero();
  const std::uint64_t ch = rows / kernel;
  TensorData out = TensorData::zeros_3d({n, ch, output_len});
  nn_detail::require_rank("fold1d", "columns", columns, 3);
  const std::uint64_t len = columns.shape()[2];
  nn_detail::require_fits("fold1d", "columns", columns);
  if (n == 0 || len == 0 || rows < kernel || output_len == 0) return out;
  const auto x = nn_detail::view_of<3>(columns);
  double* y = out.storage.make_mut().data();
  for (std::uint64_t b = 0; b < n; ++b)
    for (std::uint64_t c = 0; c < ch; ++c)
      for (std::uint64_t j = 0; j < kernel; ++j)
        for (std::uint64_t l = 0; l < len; ++l) {
          const std::int64_t q = static_cast<std::int64_t>(l * stride) - static_cast<std::int64_t>(padding) +
                                 static_cast<std::int64_t>(j * dilation);
          if (q < 0 || q >= static_cast<std::int64_t>(output_len)) continue;
          double& dst = y[(b * ch + c) * output_len + static_cast<std::uint64_t>(q)];
          dst += x.data[x.off + b * x.st[0] + (c * kernel + j) * x.st[1] + l * x.st[2]];
        }
  return out;
}

TensorData fold2d(const TensorData& columns, std::uint64_t out_h, std::uint64_t out_w, std::uint64_t kh,
                  std::uint64_t kw, std::uint64_t sh, std::uint64_t sw, std::uint64_t ph, std::uint64_t pw,
                  std::uint64_t dh, std::uint64_t dw) {
  if (columns.rank() < 2) nn_detail::index_out_of_bounds(columns.rank(), columns.rank());
  const std::uint64_t n = columns.shape()[0], rows = columns.shape()[1];
  const std::uint64_t window = kh * kw;
  if (window == 0) nn_detail::divide_by_zero();
  const std::uint64_t ch = rows / window;
  TensorData out = TensorData::zeros_4d({n, ch, out_h, out_w});
  nn_detail::require_rank("fold2d", "columns", columns, 3);
  const std::uint64_t len = columns.shape()[2];
  if (sw == 0) nn_detail::divide_by_zero();
  // Unsigned on purpose: a window wider than the padded output wraps to a huge block count, which leaves no
  // block row and fails below as a division by zero.
  const std::uint64_t blocks_w = (out_w + 2 * pw - dw * (kw - 1) - 1) / sw + 1;
  if (blocks_w == 0) nn_detail::divide_by_zero();
  const std::uint64_t blocks_h = len / blocks_w;
  if (blocks_h == 0) nn_detail::divide_by_zero();
  const std::uint64_t blocks_c = len / blocks_h;
  nn_detail::require_fits("fold2d", "columns", columns);
  if (n == 0 || rows < window) return out;
  const auto x = nn_detail::view_of<3>(columns);
  double* y = out.storage.make_mut().data();
  for (std::uint64_t b = 0; b < n; ++b)
    for (std::uint64_t c = 0; c < ch; ++c)
      for (std::uint64_t a = 0; a < kh; ++a)
        for (std::uint64_t j = 0; j < kw; ++j)
          for (std::uint64_t bh = 0; bh < blocks_h; ++bh)
            for (std::uint64_t bc = 0; bc < blocks_c; ++bc) {
              const std::int64_t yy = static_cast<std::int64_t>(bh * sh + a * dh) - static_cast<std::int64_t>(ph);
              const std::int64_t xx = static_cast<std::int64_t>(bc * sw + j * dw) - static_cast<std::int64_t>(pw);
              if (yy < 0 || yy >= static_cast<std::int64_t>(out_h) || xx < 0 || xx >= static_cast<std::int64_t>(out_w))
                continue;
              double& dst = y[((b * ch + c) * out_h + static_cast<std::uint64_t>(yy)) * out_w + static_cast<std::uint64_t>(xx)];
              dst += x.data[x.off + b * x.st[0] + ((c * kh + a) * kw + j) * x.st[1] + (bh * blocks_c + bc) * x.st[2]];
            }
  return out;
}

}  // namespace orlix_ops
