#include "core/shape_vec.hpp"

#include <cstring>
#include <limits>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace orlix {

namespace {

constexpr std::size_t kAlign = 8;

std::uint64_t* allocate_entries(std::size_t capacity) {
  // Byte sizes are limited to the signed range, as for every other buffer of the system.
  if (capacity > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(std::uint64_t))
    invariant_failure("capacity overflow");
  const std::size_t bytes = capacity * sizeof(std::uint64_t);
  void* p = dwellmire::LocalAllocator::alloc(bytes, kAlign);
  if (p == nullptr) dwellmire::record_allocation_failed(bytes);
  return static_cast<std::uint64_t*>(p);
}

void free_entries(std::uint64_t* p, std::size_t capacity) noexcept {
  if (p != nullptr) dwellmire::LocalAllocator::dealloc(p, capacity * sizeof(std::uint64_t), kAlign);
}

}  // namespace

ShapeVec::ShapeVec(std::initializer_list<std::uint64_t> values)
    : ShapeVec(std::span<const std::uint64_t>(values.begin(), values.size())) {}

ShapeVec::ShapeVec(std::span<const std::uint64_t> values) {
  reserve(values.size());
  if (!values.empty()) std::memcpy(data(), values.data(), values.size() * sizeof(std::uint64_t));
  len_ = values.size();
}

ShapeVec::ShapeVec(std::size_t count, std::uint64_t value) {
  reserve(count);
  for (std::size_t i = 0; i < count; ++i) data()[i] = value;
  len_ = count;
}

void ShapeVec::copy_heap(const ShapeVec& other) {
  reserve(other.len_);
  if (other.len_ != 0) std::memcpy(data(), other.data(), other.len_ * sizeof(std::uint64_t));
  len_ = other.len_;
}

void ShapeVec::release_heap() noexcept {
  free_entries(heap_, cap_);
  heap_ = nullptr;
  cap_ = 0;
}

ShapeVec& ShapeVec::operator=(const ShapeVec& other) {
  if (this != &other) {
    ShapeVec copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void ShapeVec::grow_to(std::size_t capacity) {
  std::uint64_t* fresh = allocate_entries(capacity);
  if (len_ != 0) std::memcpy(fresh, data(), len_ * sizeof(std::uint64_t));
  free_entries(heap_, cap_);
  heap_ = fresh;
  cap_ = capacity;
}

void ShapeVec::reserve(std::size_t capacity) {
  if (capacity > this->capacity()) grow_to(capacity);
}

void ShapeVec::push_back(std::uint64_t value) {
  if (len_ == capacity()) {
    const std::size_t doubled = capacity() > std::numeric_limits<std::size_t>::max() / 2 ? capacity() + 1 : capacity() * 2;
    grow_to(doubled);
  }
  data()[len_++] = value;
}

void ShapeVec::insert(std::size_t pos, std::uint64_t value) {
  push_back(0);
  std::uint64_t* d = data();
  for (std::size_t i = len_ - 1; i > pos; --i) d[i] = d[i - 1];
  d[pos] = value;
}

void ShapeVec::erase(std::size_t pos) noexcept {
  std::uint64_t* d = data();
  for (std::size_t i = pos; i + 1 < len_; ++i) d[i] = d[i + 1];
  --len_;
}

void ShapeVec::resize(std::size_t count, std::uint64_t value) {
  reserve(count);
  for (std::size_t i = len_; i < count; ++i) data()[i] = value;
  len_ = count;
}

bool operator==(const ShapeVec& a, const ShapeVec& b) noexcept { return same_extents(a.span(), b.span()); }

std::string format_list(std::span<const std::uint64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += "]";
  return out;
}

bool checked_product(std::span<const std::uint64_t> extents, std::uint64_t& product) noexcept {
  std::uint64_t acc = 1;
  bool zero = false;
  bool overflow = false;
  for (std::uint64_t e : extents) {
    if (e == 0) zero = true;
    if (__builtin_mul_overflow(acc, e, &acc)) overflow = true;
  }
  // A zero extent makes the count 0 however large the others are.
  if (zero) {
    product = 0;
    return true;
  }
  product = acc;
  return !overflow;
}

}  // namespace orlix
