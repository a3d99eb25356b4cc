// Flat values of tensors, as the collectives move them: every element in row-major logical order (last axis
// fastest), whatever the tensor's strides and offset. Tensors on different ranks therefore need equal element
// counts, not equal shapes or layouts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix::dist {

// A duration in failure messages: "1800 s", "0.25 s".
std::string duration_text(std::uint64_t ns);

// Dense row-major at offset 0: the values are the first numel elements of the storage.
bool is_flat(const TensorData& t) noexcept;

// The values of a tensor: a view of its storage when it is flat, otherwise a copy made by walking its layout.
class F64Values {
 public:
  std::span<const double> span() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }
  // An owned copy (moved out when the values are already a copy).
  std::vector<double> take_owned() &&;
  std::span<const std::byte> bytes() const noexcept { return std::as_bytes(view_); }

 private:
  friend F64Values tensor_to_f64_vec(const TensorData& t);
  std::span<const double> view_;
  std::vector<double> owned_;
};

F64Values tensor_to_f64_vec(const TensorData& t);

// Writes `values` into the tensor's positions in row-major logical order (copy-on-write first). A position that
// several logical indices share (a stride-0 axis) ends with the value of the last of them. Shape, strides and
// offset do not change. Positions outside the storage are the failure "index out of bounds: ...".
void f64_vec_into_tensor(std::span<const double> values, TensorData& t);

// Calls `visit(position)` for every storage position of the tensor in row-major logical order, checking each
// against the storage's length.
template <class Visit>
void for_each_position(const TensorData& t, Visit&& visit);

namespace detail {
[[noreturn]] void position_out_of_bounds(std::uint64_t len, std::uint64_t index);
}

template <class Visit>
void for_each_position(const TensorData& t, Visit&& visit) {
  const std::uint64_t n = t.numel();
  if (n == 0) return;
  const std::uint64_t len = t.storage.len();
  const std::size_t rank = t.rank();
  std::vector<std::uint64_t> index(rank, 0);
  std::uint64_t pos = t.offset();
  for (std::uint64_t k = 0; k < n; ++k) {
    if (pos >= len) detail::position_out_of_bounds(len, pos);
    visit(pos);
    for (std::size_t a = rank; a-- > 0;) {
      if (++index[a] < t.shape()[a]) {
        pos += t.strides()[a];
        break;
      }
      index[a] = 0;
      pos -= (t.shape()[a] - 1) * t.strides()[a];
    }
  }
}

}  // namespace orlix::dist
