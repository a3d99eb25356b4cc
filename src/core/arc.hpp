// Shared, atomically reference-counted handles whose records come from dwellmire.
//
// Storage buffers, gradient cells and graph nodes are owned this way: copies of a handle add a reference, the
// last release destroys the object at once. Unlike std::shared_ptr, `Arc::is_unique` reads the count with
// acquire ordering, which is what copy-on-write needs: when it sees 1, every other holder's earlier reads of the
// object happen-before the caller's writes.
//
// A handle to a derived type converts to a handle to its base (graph nodes are held as `Arc<Node>`); the record
// remembers how to destroy the whole object.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "alloc/dwellmire.hpp"

namespace orlix {

namespace detail {

struct ArcRecord {
  std::atomic<std::size_t> strong{1};
  // Destroys the object and returns the record's memory to dwellmire.
  virtual void destroy() noexcept = 0;

 protected:
  ~ArcRecord() = default;
};

template <class T>
struct ArcRecordOf final : ArcRecord {
  template <class... Args>
  explicit ArcRecordOf(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;

  void destroy() noexcept override {
    this->~ArcRecordOf();
    dwellmire::LocalAllocator::dealloc(this, sizeof(ArcRecordOf), alignof(ArcRecordOf));
  }
};

}  // namespace detail

template <class T>
class Arc {
 public:
  Arc() noexcept = default;
  Arc(std::nullptr_t) noexcept {}
  Arc(const Arc& other) noexcept : record_(other.record_), ptr_(other.ptr_) { retain(); }
  Arc(Arc&& other) noexcept : record_(std::exchange(other.record_, nullptr)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Arc(const Arc<U>& other) noexcept : record_(other.record_), ptr_(other.ptr_) {
    retain();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Arc(Arc<U>&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  ~Arc() { release(); }

  Arc& operator=(Arc other) noexcept {
    swap(other);
    return *this;
  }

  // Constructs the object in a new record. A record that cannot be allocated ends the process.
  template <class... Args>
  static Arc make(Args&&... args) {
    using Record = detail::ArcRecordOf<T>;
    void* memory = dwellmire::LocalAllocator::alloc(sizeof(Record), alignof(Record));
    if (memory == nullptr) dwellmire::record_allocation_failed(sizeof(Record));
    Record* record;
    try {
      record = ::new (memory) Record(std::forward<Args>(args)...);
    } catch (...) {
      dwellmire::LocalAllocator::dealloc(memory, sizeof(Record), alignof(Record));
      throw;
    }
    Arc result;
    result.record_ = record;
    result.ptr_ = &record->value;
    return result;
  }

  T* get() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Number of handles sharing the object (0 for an empty handle). Only a snapshot.
  std::size_t use_count() const noexcept {
    return record_ == nullptr ? 0 : record_->strong.load(std::memory_order_acquire);
  }
  // True when this handle is the only one; the caller may then write the object without synchronisation.
  bool is_unique() const noexcept { return use_count() == 1; }

  void reset() noexcept {
    release();
    record_ = nullptr;
    ptr_ = nullptr;
  }
  void swap(Arc& other) noexcept {
    std::swap(record_, other.record_);
    std::swap(ptr_, other.ptr_);
  }

  friend bool operator==(const Arc& a, const Arc& b) noexcept { return a.ptr_ == b.ptr_; }
  friend bool operator==(const Arc& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  template <class U>
  friend class Arc;

  void retain() const noexcept {
    if (record_ != nullptr) record_->strong.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (record_ != nullptr && record_->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) record_->destroy();
  }

  detail::ArcRecord* record_ = nullptr;
  T* ptr_ = nullptr;
};

}  // namespace orlix
