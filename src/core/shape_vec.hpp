// ShapeVec: the small vector behind every shape and stride list of a tensor.
//
// Up to four entries live inline, so shapes and strides of rank 4 or less never touch the heap (every tensor
// value carries two of them). A fifth entry moves all entries to one heap buffer from dwellmire (alignment 8).
// A heap buffer that cannot be allocated ends the process; a capacity whose byte size cannot be represented is
// the invariant failure "capacity overflow".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>

namespace orlix {

class ShapeVec {
 public:
  using value_type = std::uint64_t;
  using iterator = std::uint64_t*;
  using const_iterator = const std::uint64_t*;
  static constexpr std::size_t kInline = 4;

  ShapeVec() noexcept = default;
  ShapeVec(std::initializer_list<std::uint64_t> values);
  explicit ShapeVec(std::span<const std::uint64_t> values);
  // `count` copies of `value`.
  ShapeVec(std::size_t count, std::uint64_t value);
  // Copies and moves of inline entries stay in the caller (every tensor value carries two ShapeVecs, so they are
  // copied and moved on every operation); heap buffers go through the out-of-line paths.
  ShapeVec(const ShapeVec& other) {
    if (other.heap_ == nullptr) {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
      len_ = other.len_;
    } else {
      copy_heap(other);
    }
  }
  ShapeVec(ShapeVec&& other) noexcept : heap_(other.heap_), len_(other.len_), cap_(other.cap_) {
    if (heap_ == nullptr) std::memcpy(inline_, other.inline_, sizeof(inline_));
    other.heap_ = nullptr;
    other.len_ = 0;
    other.cap_ = 0;
  }
  ShapeVec& operator=(const ShapeVec& other);
  ShapeVec& operator=(ShapeVec&& other) noexcept {
    if (this != &other) {
      if (heap_ != nullptr) release_heap();
      heap_ = other.heap_;
      len_ = other.len_;
      cap_ = other.cap_;
      if (heap_ == nullptr) std::memcpy(inline_, other.inline_, sizeof(inline_));
      other.heap_ = nullptr;
      other.len_ = 0;
      other.cap_ = 0;
    }
    return *this;
  }
  ~ShapeVec() {
    if (heap_ != nullptr) release_heap();
  }

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::size_t capacity() const noexcept { return heap_ != nullptr ? cap_ : kInline; }
  // True while the entries live inside the value (no heap buffer).
  bool is_inline() const noexcept { return heap_ == nullptr; }

  std::uint64_t* data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const std::uint64_t* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  std::uint64_t& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::uint64_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::uint64_t& back() noexcept { return data()[len_ - 1]; }
  const std::uint64_t& back() const noexcept { return data()[len_ - 1]; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + len_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + len_; }

  std::span<const std::uint64_t> span() const noexcept { return {data(), len_}; }
  operator std::span<const std::uint64_t>() const noexcept { return span(); }

  void reserve(std::size_t capacity);
  void push_back(std::uint64_t value);
  // Inserts `value` before position `pos` (0 ≤ pos ≤ size).
  void insert(std::size_t pos, std::uint64_t value);
  // Removes the entry at `pos` (pos < size).
  void erase(std::size_t pos) noexcept;
  void resize(std::size_t count, std::uint64_t value = 0);
  void clear() noexcept { len_ = 0; }

  friend bool operator==(const ShapeVec& a, const ShapeVec& b) noexcept;

 private:
  void grow_to(std::size_t capacity);
  void copy_heap(const ShapeVec& other);
  void release_heap() noexcept;

  std::uint64_t* heap_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;  // capacity of the heap buffer; meaningless while inline
  std::uint64_t inline_[kInline] = {};
};

// Diagnostic list form of a sequence of extents: "[2, 3]", "[]".
std::string format_list(std::span<const std::uint64_t> values);

// Product of the extents, or false when it does not fit in 64 bits. 1 for no extents.
bool checked_product(std::span<const std::uint64_t> extents, std::uint64_t& product) noexcept;

inline bool same_extents(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace orlix
