// A value behind a plain borrow counter, for the mutable parts of the per-call normalisation records (running
// statistics, memos of per-size constants, ones columns).
//
// The counter is a machine word read and written without atomics: 0 free, n > 0 shared readers, -1 one writer.
// A record holding such cells belongs to one call on one thread; the counter only catches code of that call that
// would reach a cell it already holds. A refused borrow is an internal failure whose text begins with the words
// of the binding layer's borrow conflicts ("Already borrowed" for a writer, "Already mutably borrowed" for a
// reader) followed by the name of the cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.hpp"

namespace orlix_nn {

template <class T>
class LocalCell {
 public:
  LocalCell() = default;
  explicit LocalCell(T value) : value_(std::move(value)) {}
  LocalCell(const LocalCell&) = delete;
  LocalCell& operator=(const LocalCell&) = delete;
  LocalCell(LocalCell&& other) noexcept : value_(std::move(other.value_)) {}

  class Read {
   public:
    explicit Read(const LocalCell& cell) : cell_(&cell) { ++cell_->count_; }
    Read(Read&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read() {
      if (cell_ != nullptr) --cell_->count_;
    }
    const T& operator*() const noexcept { return cell_->value_; }
    const T* operator->() const noexcept { return &cell_->value_; }

   private:
    const LocalCell* cell_;
  };

  class Write {
   public:
    explicit Write(const LocalCell& cell) : cell_(&cell) { cell_->count_ = -1; }
    Write(Write&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write() {
      if (cell_ != nullptr) cell_->count_ = 0;
    }
    T& operator*() const noexcept { return cell_->value_; }
    T* operator->() const noexcept { return &cell_->value_; }

   private:
    const LocalCell* cell_;
  };

  std::optional<Read> try_read() const {
    if (count_ < 0) return std::nullopt;
    return std::optional<Read>(std::in_place, *this);
  }
  std::optional<Write> try_write() const {
    if (count_ != 0) return std::nullopt;
    return std::optional<Write>(std::in_place, *this);
  }
  // Shared access, or the failure "Already mutably borrowed: <name> is being written".
  Read read(const char* name) const {
    if (count_ < 0) orlix::invariant_failure(std::string("Already mutably borrowed: ") + name + " is being written");
    return Read(*this);
  }
  // Exclusive access, or the failure "Already borrowed: <name> is in use".
  Write write(const char* name) const {
    if (count_ != 0) orlix::invariant_failure(std::string("Already borrowed: ") + name + " is in use");
    return Write(*this);
  }

  // The value, moved out of a cell nobody borrows (the record is being taken apart).
  T take(const char* name) && {
    if (count_ != 0) orlix::invariant_failure(std::string("Already borrowed: ") + name + " is in use");
    return std::move(value_);
  }

 private:
  mutable T value_{};
  mutable std::intptr_t count_ = 0;
};

}  // namespace orlix_nn
