// CPU storage of tensors and its copy-on-write handle.
//
// A `CpuStorage` is one host buffer from dwellmire (alignment 8), always owned through shared `Arc` handles; the
// last release returns it. A `StorageRef` is the storage half of a tensor value: a handle and the element count.
// The storage does not record its element type: real tensors hold 64-bit floats, complex tensors `Complex64`.
//
// Copy-on-write is the rule of the whole system: every write into tensor data goes through
// `StorageRef::make_mut` (or `make_mut_complex`), which copies the whole buffer first when another handle shares
// it. Readers therefore never see a buffer change under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/arc.hpp"
#include "core/dtype.hpp"

namespace orlix {

// Message of every tensor buffer that cannot be allocated.
inline constexpr const char* kStorageAllocationFailed = "Dwellmire allocation failed in CpuStorage";

class CpuStorage {
 public:
  static constexpr std::uint64_t kAlign = 8;
  // Largest byte size ever requested from the allocator (2^63 - 8).
  static constexpr std::uint64_t kMaxBytes = 9223372036854775800ULL;

  // A buffer of `size` uninitialised bytes, or none when the size is above 2^63 - 8 or the allocator refuses.
  // A size of 0 owns no memory and never reaches the allocator.
  static std::optional<CpuStorage> allocate(std::uint64_t size) noexcept;
  // The same with every byte zero (a buffer in memory fresh from the system is not written again).
  static std::optional<CpuStorage> allocate_zeroed(std::uint64_t size) noexcept;

  CpuStorage(const CpuStorage&) = delete;
  CpuStorage& operator=(const CpuStorage&) = delete;
  CpuStorage(CpuStorage&& other) noexcept;
  CpuStorage& operator=(CpuStorage&& other) noexcept;
  ~CpuStorage();

  std::uint64_t align() const noexcept { return align_; }
  std::uint64_t size() const noexcept { return size_; }
  std::byte* data() const noexcept { return data_; }

 private:
  CpuStorage(std::uint64_t size, std::byte* data) noexcept : size_(size), data_(data) {}
  static std::optional<CpuStorage> allocate_as(std::uint64_t size, bool zeroed) noexcept;

  std::uint64_t align_ = kAlign;
  std::uint64_t size_ = 0;
  std::byte* data_ = nullptr;
};

class StorageRef {
 public:
  StorageRef() = default;
  StorageRef(Arc<CpuStorage> storage, std::uint64_t len) noexcept : storage_(std::move(storage)), len_(len) {}

  // A fresh unshared storage of `len` elements of `element_size` bytes. A byte size that does not fit, or a
  // refusal of the allocator, is the invariant failure "Dwellmire allocation failed in CpuStorage".
  static StorageRef allocate(std::uint64_t len, std::size_t element_size);
  // The same with every byte zero.
  static StorageRef allocate_zeroed(std::uint64_t len, std::size_t element_size);

  std::uint64_t len() const noexcept { return len_; }
  const Arc<CpuStorage>& storage() const noexcept { return storage_; }
  // Number of handles on the buffer (1 when this reference owns it alone).
  std::size_t use_count() const noexcept { return storage_.use_count(); }
  bool shares_buffer_with(const StorageRef& other) const noexcept { return storage_ == other.storage_; }

  // Read access to the elements.
  std::span<const double> as_f64() const noexcept { return {reinterpret_cast<const double*>(raw()), len_}; }
  std::span<const Complex64> as_complex() const noexcept {
    return {reinterpret_cast<const Complex64*>(raw()), len_};
  }

  // Write access: when the buffer is shared, the whole buffer is first copied into a new storage owned by this
  // reference alone (other holders keep the old one). A copy that cannot be allocated is the invariant failure
  // "Dwellmire allocation failed in CpuStorage", and this reference still refers to the old buffer.
  std::span<double> make_mut();
  std::span<Complex64> make_mut_complex();

 private:
  std::byte* raw() const noexcept { return storage_ ? storage_->data() : nullptr; }
  std::byte* make_mut_bytes(std::size_t element_size);
  static StorageRef allocate_as(std::uint64_t len, std::size_t element_size, bool zeroed);

  Arc<CpuStorage> storage_;
  std::uint64_t len_ = 0;
};

}  // namespace orlix
