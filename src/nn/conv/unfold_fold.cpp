#include "nn/conv/unfold_fold.hpp"

#include <string>

#include "base/failure.hpp"
#include "nn/window.hpp"

namespace orlix_nn {

using orlix::Var;

namespace {

void require_axes(const orlix::ShapeVec& shape, std::size_t count) {
  if (shape.size() < count) axis_out_of_bounds(shape.size(), shape.size());
}

std::string window_text(const char* layer, std::uint64_t kernel, std::uint64_t dilation, std::uint64_t padding) {
  return std::string(layer) + ": kernel (" + std::to_string(kernel) + ") with dilation (" + std::to_string(dilation) +
         ") and padding (" + std::to_string(padding) + ") does not fit ";
}

void divide_by_zero() { orlix::invariant_failure("attempt to divide by zero"); }

using u128 = unsigned __int128;

// The window positions of an output axis of extent `n`, (n + 2·padding − span) / stride + 1, counted exactly; none
// when the window does not fit the padded extent. A fold writes exactly the output an unfold of the same geometry
// reads, so its input must hold one column per such position.
struct OutputWindows {
  bool fits = false;
  u128 count = 0;
};
OutputWindows output_windows(std::uint64_t n, const WindowAxis& w) {
  const u128 padded = static_cast<u128>(n) + 2 * static_cast<u128>(w.padding);
  const WindowSpan span = window_span(w);
  if (span.empty_with_dilation || padded < span.extent) return OutputWindows{};
  return OutputWindows{true, (padded - span.extent) / w.stride + 1};
}

// The rows of a fold's input are channels × kernel taps; anything else would leave rows unread.
void require_whole_channels(const char* layer, std::uint64_t rows, std::uint64_t taps, const std::string& kernel) {
  if (rows % taps != 0) {
    orlix::invariant_failure(std::string(layer) + ": input rows (" + std::to_string(rows) +
                             ") are not a multiple of the kernel size (" + kernel + ")");
  }
}

}  // namespace

void check_unfold1d(const Window1d& w) {
  if (w.stride == 0 || w.dilation == 0) orlix::invariant_failure("stride and dilation must be >= 1");
}
void check_fold1d(const Window1d& w) { check_unfold1d(w); }
void check_unfold2d(const Window2d& w) {
  if (w.sh == 0 || w.sw == 0 || w.dh == 0 || w.dw == 0) orlix::invariant_failure("strides and dilations must be >= 1");
}
void check_fold2d(const Window2d& w) {
  if (w.sh == 0 || w.sw == 0 || w.dh == 0 || w.dw == 0) orlix::invariant_failure("stride and dilation must be >= 1");
}

Var unfold1d_forward(const Window1d& w, const Var& input) {
  const orlix::ShapeVec& shape = input.data.shape();
  require_axes(shape, 3);
  const WindowAxis axis{w.kernel, w.stride, w.padding, w.dilation};
  if (!window_positions("Unfold1d", shape[2], axis).fits) {
    orlix::invariant_failure(window_text("Unfold1d", w.kernel, w.dilation, w.padding) + "input length " +
                             std::to_string(shape[2]));
  }
  checked_mul(shape[1], w.kernel);
  return orlix_autograd::unfold1d(input, w);
}

Var unfold2d_forward(const Window2d& w, const Var& input) {
  const orlix::ShapeVec& shape = input.data.shape();
  require_axes(shape, 4);
  const WindowPositions h = window_positions("Unfold2d", shape[2], WindowAxis{w.kh, w.sh, w.ph, w.dh});
  const WindowPositions wd = window_positions("Unfold2d", shape[3], WindowAxis{w.kw, w.sw, w.pw, w.dw});
  if (!h.fits || !wd.fits) {
    // The layers built from Python have one kernel, padding and dilation on both axes.
    orlix::invariant_failure(window_text("Unfold2d", w.kh, w.dh, w.ph) + "input spatial dims [" +
                             std::to_string(shape[2]) + "x" + std::to_string(shape[3]) + "]");
  }
  checked_mul(checked_mul(shape[1], w.kh), w.kw);
  checked_mul(h.count, wd.count);
  return orlix_autograd::unfold2d(input, w);
}

Var fold1d_forward(std::uint64_t output_size, const Window1d& w, const Var& input) {
  const orlix::ShapeVec& shape = input.data.shape();
  require_axes(shape, 2);
  if (w.kernel == 0) divide_by_zero();
  require_axes(shape, 3);
  const WindowAxis axis{w.kernel, w.stride, w.padding, w.dilation};
  require_addressable_windows("Fold1d", shape[2], axis);
  const OutputWindows positions = output_windows(output_size, axis);
  if (!positions.fits) {
    orlix::invariant_failure(window_text("Fold1d", w.kernel, w.dilation, w.padding) + "output length " +
                             std::to_string(output_size));
  }
  require_whole_channels("Fold1d", shape[1], w.kernel, std::to_string(w.kernel));
  if (shape[2] != positions.count) {
    orlix::invariant_failure("Fold1d: input columns (" + std::to_string(shape[2]) +
                             ") differ from the window positions (" + decimal(positions.count) + ") of output length " +
                             std::to_string(output_size));
  }
  return orlix_autograd::fold1d(input, output_size, w);
}

Var fold2d_forward(std::uint64_t output_h, std::uint64_t output_w, const Window2d& w, const Var& input) {
  const orlix::ShapeVec& shape = input.data.shape();
  require_axes(shape, 2);
  const std::uint64_t taps = checked_mul(w.kh, w.kw);
  if (taps == 0) divide_by_zero();
  require_axes(shape, 3);
  // The windows per row come from the output width; the block rows from the column count.
  const WindowAxis width{w.kw, w.sw, w.pw, w.dw};
  const WindowPositions per_row = window_positions("Fold2d", output_w, width);
  if (!per_row.fits) {
    orlix::invariant_failure(window_text("Fold2d", w.kw, w.dw, w.pw) + "output width " + std::to_string(output_w));
  }
  const std::uint64_t blocks = shape[2];
  if (blocks < per_row.count) divide_by_zero();
  const std::uint64_t rows = blocks / per_row.count;
  require_addressable_windows("Fold2d", rows, WindowAxis{w.kh, w.sh, w.ph, w.dh});
  require_addressable_windows("Fold2d", blocks / rows, width);
  const OutputWindows down = output_windows(output_h, WindowAxis{w.kh, w.sh, w.ph, w.dh});
  if (!down.fits) {
    orlix::invariant_failure(window_text("Fold2d", w.kh, w.dh, w.ph) + "output height " + std::to_string(output_h));
  }
  require_whole_channels("Fold2d", shape[1], taps, std::to_string(w.kh) + "x" + std::to_string(w.kw));
  // Compared by division: the product of the two counts may exceed even 128 bits.
  if (blocks % per_row.count != 0 || blocks / per_row.count != down.count) {
    orlix::invariant_failure("Fold2d: input columns (" + std::to_string(blocks) +
                             ") differ from the window positions ([" + decimal(down.count) + "x" +
                             std::to_string(per_row.count) + "]) of output spatial dims [" +
                             std::to_string(output_h) + "x" + std::to_string(output_w) + "]");
  }
  return orlix_autograd::fold2d(input, output_h, output_w, w);
}

}  // namespace orlix_nn
