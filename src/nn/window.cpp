#include "nn/window.hpp"

#include <string>

#include "base/failure.hpp"

namespace orlix_nn {

using u128 = unsigned __int128;

std::string decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

WindowSpan window_span(const WindowAxis& w) {
  if (w.kernel == 0) return WindowSpan{0, w.dilation != 1};
  return WindowSpan{static_cast<u128>(w.dilation) * (w.kernel - 1) + 1, false};
}

WindowPositions window_positions(std::string_view who, std::uint64_t n, const WindowAxis& w) {
  const u128 padded = static_cast<u128>(n) + 2 * static_cast<u128>(w.padding);
  if (padded >= kPositionLimit) {
    orlix::invariant_failure(std::string(who) + ": input extent " + std::to_string(n) + " with padding " +
                             std::to_string(w.padding) +
                             " on each side exceeds the addressable range (2^63 - 1 positions)");
  }
  const WindowSpan span = window_span(w);
  if (span.empty_with_dilation || padded < span.extent) return WindowPositions{false, 0};
  return WindowPositions{true, static_cast<std::uint64_t>((padded - span.extent) / w.stride + 1)};
}

void require_addressable_windows(std::string_view who, std::uint64_t count, const WindowAxis& w) {
  u128 reach = 0;
  if (count != 0 && w.kernel != 0)
    reach = static_cast<u128>(count - 1) * w.stride + static_cast<u128>(w.dilation) * (w.kernel - 1) + 1;
  if (reach >= kPositionLimit || w.padding >= kPositionLimit) {
    orlix::invariant_failure(std::string(who) + ": " + std::to_string(count) + " windows with kernel " +
                             std::to_string(w.kernel) + ", stride " + std::to_string(w.stride) + ", dilation " +
                             std::to_string(w.dilation) + " and padding " + std::to_string(w.padding) +
                             " exceed the addressable range (2^63 - 1 positions): they reach position " +
                             decimal(reach));
  }
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) orlix::invariant_failure("capacity overflow");
  return r;
}

void axis_out_of_bounds(std::size_t rank, std::size_t axis) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(rank) + " but the index is " +
                           std::to_string(axis));
}

}  // namespace orlix_nn
