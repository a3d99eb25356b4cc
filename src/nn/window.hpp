// Sliding-window geometry shared by the convolution, transposed-convolution, fold/unfold and pooling layers.
//
// Every quantity is computed exactly (128-bit intermediates): nothing wraps modulo 2^64. The kernels compute tap
// positions as signed 64-bit values, so a geometry whose positions would leave that range is refused here, by
// the layer and with the layer's name, before any kernel runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlix_nn {

// Positions along one axis must stay below this bound (the signed 64-bit range).
inline constexpr std::uint64_t kPositionLimit = std::uint64_t{1} << 63;

// One sliding window along one axis: `kernel` taps `dilation` apart, moved by `stride`, over an extent padded
// by `padding` on both sides.
struct WindowAxis {
  std::uint64_t kernel = 1;
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
};

// The extent the taps span, dilation·(kernel − 1) + 1. A window without taps (kernel 0) spans nothing with
// dilation 1; with a larger dilation its span is "negative" and no input holds it, which `fits` reports.
struct WindowSpan {
  unsigned __int128 extent = 0;
  bool empty_with_dilation = false;  // kernel 0 with dilation other than 1: fits nothing
};
WindowSpan window_span(const WindowAxis& w);

// The number of window positions along an axis of extent `n`: (n + 2·padding − span) / stride + 1 when the
// window fits the padded extent, else 0 (`fits` false). `stride` must be at least 1 (the layers check it first).
// A padded extent of 2^63 or more is refused with
//   "<who>: input extent <n> with padding <p> on each side exceeds the addressable range (2^63 - 1 positions)"
struct WindowPositions {
  bool fits = false;
  std::uint64_t count = 0;
};
WindowPositions window_positions(std::string_view who, std::uint64_t n, const WindowAxis& w);

// The span the taps of `count` windows cover along an axis, (count − 1)·stride + dilation·(kernel − 1) + 1
// (0 for no window or no tap), refused like an oversized padded extent when it or `padding` reaches 2^63:
//   "<who>: <count> windows with kernel <k>, stride <s>, dilation <d> and padding <p> exceed the addressable
//    range (2^63 - 1 positions): they reach position <reach>"
void require_addressable_windows(std::string_view who, std::uint64_t count, const WindowAxis& w);

// The decimal digits of `v` (messages name counts that may not fit in 64 bits).
std::string decimal(unsigned __int128 v);

// a · b, or the failure "capacity overflow" when the product does not fit in 64 bits.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b);

// The index failure of reading axis `axis` of a shape of `rank` axes ("index out of bounds: the len is <rank> but
// the index is <axis>").
[[noreturn]] void axis_out_of_bounds(std::size_t rank, std::size_t axis);

}  // namespace orlix_nn
