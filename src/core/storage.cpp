#include "core/storage.hpp"

#include <cstring>
#include <utility>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace orlix {

std::optional<CpuStorage> CpuStorage::allocate_as(std::uint64_t size, bool zeroed) noexcept {
  if (size > kMaxBytes) return std::nullopt;
  if (size == 0) return CpuStorage(0, nullptr);
  void* p = zeroed ? dwellmire::LocalAllocator::alloc_zeroed(size, kAlign) : dwellmire::LocalAllocator::alloc(size, kAlign);
  if (p == nullptr) return std::nullopt;
  return CpuStorage(size, static_cast<std::byte*>(p));
}

std::optional<CpuStorage> CpuStorage::allocate(std::uint64_t size) noexcept { return allocate_as(size, false); }

std::optional<CpuStorage> CpuStorage::allocate_zeroed(std::uint64_t size) noexcept { return allocate_as(size, true); }

CpuStorage::CpuStorage(CpuStorage&& other) noexcept
    : align_(other.align_), size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}

CpuStorage& CpuStorage::operator=(CpuStorage&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) dwellmire::LocalAllocator::dealloc(data_, size_, align_);
    align_ = other.align_;
    size_ = std::exchange(other.size_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

CpuStorage::~CpuStorage() {
  if (data_ != nullptr) dwellmire::LocalAllocator::dealloc(data_, size_, align_);
}

StorageRef StorageRef::allocate_as(std::uint64_t len, std::size_t element_size, bool zeroed) {
  // A byte count that overflows must never become a smaller buffer than the layout addresses.
  if (len > CpuStorage::kMaxBytes / element_size) invariant_failure(kStorageAllocationFailed);
  std::optional<CpuStorage> storage = zeroed ? CpuStorage::allocate_zeroed(len * element_size)
                                             : CpuStorage::allocate(len * element_size);
  if (!storage) invariant_failure(kStorageAllocationFailed);
  return StorageRef(Arc<CpuStorage>::make(std::move(*storage)), len);
}

StorageRef StorageRef::allocate(std::uint64_t len, std::size_t element_size) {
  return allocate_as(len, element_size, false);
}

StorageRef StorageRef::allocate_zeroed(std::uint64_t len, std::size_t element_size) {
  return allocate_as(len, element_size, true);
}

std::byte* StorageRef::make_mut_bytes(std::size_t element_size) {
  if (storage_.use_count() < 2) return raw();
  // Shared: copy the whole buffer, not only what some layout addresses, so every view of this reference stays
  // valid over the new buffer.
  StorageRef fresh = allocate(len_, element_size);
  if (len_ != 0) std::memcpy(fresh.raw(), raw(), len_ * element_size);
  storage_ = std::move(fresh.storage_);
  return raw();
}

std::span<double> StorageRef::make_mut() {
  return {reinterpret_cast<double*>(make_mut_bytes(sizeof(double))), len_};
}

std::span<Complex64> StorageRef::make_mut_complex() {
  return {reinterpret_cast<Complex64*>(make_mut_bytes(sizeof(Complex64))), len_};
}

}  // namespace orlix
