// Flat values of tensors, as the collectives move them: every element in row-major logical order (last axis
// fastest), whatever the tensor's strides and offset. Tensors on different ranks therefore need equal element
// counts, not equal shapes or layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/palvar/detail/raw_lock.hpp"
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

// One large storage kept for reuse: receiving into fresh memory makes the system clear every page first, which
// costs about as much as the transfer itself, so a collective's result takes the buffer its previous result
// replaced. Only buffers that nothing else refers to are kept, one at a time.
class SpareStorage {
 public:
  // Buffers smaller than this are not kept (the allocator's pools serve them without clearing pages).
  static constexpr std::uint64_t kMinBytes = 512 * 1024;

  // Keeps `s` when it is large enough and nothing else refers to it (replacing the buffer kept before).
  void offer(StorageRef s) noexcept;
  // The kept buffer when it holds exactly `len` elements.
  std::optional<StorageRef> take(std::uint64_t len) noexcept;

 private:
  palvar::detail::RawLock lock_;
  std::optional<StorageRef> spare_;
};

// A scratch buffer kept between exchanges (chunk buffers of a large collective): `lend` hands out the kept
// buffer when it is free and long enough, otherwise a new one; the longest returned buffer is kept.
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<double[]> buffer, std::uint64_t len) noexcept
        : pool_(&pool), buffer_(std::move(buffer)), len_(len) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), buffer_(std::move(o.buffer_)), len_(o.len_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buffer_) pool_->give_back(std::move(buffer_), len_);
    }
    std::span<double> span() noexcept { return {buffer_.get(), len_}; }

   private:
    ScratchPool* pool_;
    std::unique_ptr<double[]> buffer_;
    std::uint64_t len_;
  };

  Lease lend(std::uint64_t len);

 private:
  void give_back(std::unique_ptr<double[]> buffer, std::uint64_t len) noexcept;
  palvar::detail::RawLock lock_;
  std::unique_ptr<double[]> kept_;
  std::uint64_t kept_len_ = 0;
};

// Where values that arrive for a tensor go: straight into a new storage when they fill the tensor's storage
// exactly (dense row-major, offset 0, numel equal to the storage length), otherwise into a buffer that
// `install` writes through the tensor's layout. Never the tensor's current storage, so its old values stay
// readable (and sendable) while the new ones arrive, and a shared buffer is never copied only to be overwritten.
class ReceiveTarget {
 public:
  // `spare`, when given, may supply the new storage.
  explicit ReceiveTarget(const TensorData& t, SpareStorage* spare = nullptr);
  std::span<double> span() noexcept { return values_; }
  std::span<std::byte> bytes() noexcept { return std::as_writable_bytes(values_); }
  // Gives the tensor the received values.
  void install(TensorData& t);

 private:
  std::optional<StorageRef> storage_;
  std::unique_ptr<double[]> buffer_;
  std::span<double> values_;
};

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
