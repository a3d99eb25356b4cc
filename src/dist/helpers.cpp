#include "dist/helpers.hpp"

#include <algorithm>
#include <string>

#include "base/failure.hpp"

namespace orlix::dist {

namespace detail {
void position_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}
}  // namespace detail

std::string duration_text(std::uint64_t ns) {
  const std::uint64_t ms = ns / 1'000'000;
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " s";
}

bool is_flat(const TensorData& t) noexcept { return t.offset() == 0 && t.layout.is_dense_row_major(); }

std::vector<double> F64Values::take_owned() && {
  if (owned_.empty() && !view_.empty()) return std::vector<double>(view_.begin(), view_.end());
  view_ = {};
  return std::move(owned_);
}

F64Values tensor_to_f64_vec(const TensorData& t) {
  F64Values v;
  const std::uint64_t n = t.numel();
  if (n == 0) return v;
  std::span<const double> storage = t.storage.as_f64();
  if (is_flat(t)) {
    if (n > storage.size()) detail::position_out_of_bounds(storage.size(), n - 1);
    v.view_ = storage.first(n);
    return v;
  }
  v.owned_.resize(n);
  double* out = v.owned_.data();
  for_each_position(t, [&](std::uint64_t pos) { *out++ = storage[pos]; });
  v.view_ = v.owned_;
  return v;
}

void SpareStorage::offer(StorageRef s) noexcept {
  if (s.len() * sizeof(double) < kMinBytes || s.use_count() != 1) return;
  std::optional<StorageRef> old;  // released outside the lock
  palvar::detail::RawLockGuard g(lock_);
  old = std::exchange(spare_, std::move(s));
}

std::optional<StorageRef> SpareStorage::take(std::uint64_t len) noexcept {
  palvar::detail::RawLockGuard g(lock_);
  if (!spare_ || spare_->len() != len) return std::nullopt;
  return std::exchange(spare_, std::nullopt);
}

ScratchPool::Lease ScratchPool::lend(std::uint64_t len) {
  {
    palvar::detail::RawLockGuard g(lock_);
    if (kept_ && kept_len_ >= len) {
      const std::uint64_t kept_len = kept_len_;
      kept_len_ = 0;
      return Lease(*this, std::move(kept_), kept_len);
    }
  }
  return Lease(*this, std::unique_ptr<double[]>(new double[len]), len);
}

void ScratchPool::give_back(std::unique_ptr<double[]> buffer, std::uint64_t len) noexcept {
  std::unique_ptr<double[]> dropped;  // released outside the lock
  palvar::detail::RawLockGuard g(lock_);
  if (kept_ && kept_len_ >= len) {
    dropped = std::move(buffer);
    return;
  }
  dropped = std::move(kept_);
  kept_ = std::move(buffer);
  kept_len_ = len;
}

ReceiveTarget::ReceiveTarget(const TensorData& t, SpareStorage* spare) {
  const std::uint64_t n = t.numel();
  if (n == 0) return;
  if (is_flat(t) && n == t.storage.len()) {
    if (spare != nullptr) storage_ = spare->take(n);
    if (!storage_) storage_ = StorageRef::allocate(n, sizeof(double));
    values_ = storage_->make_mut();
    return;
  }
  buffer_.reset(new double[n]);
  values_ = std::span<double>(buffer_.get(), n);
}

void ReceiveTarget::install(TensorData& t) {
  if (storage_) {
    t.storage = std::move(*storage_);
    storage_.reset();
  } else if (buffer_) {
    f64_vec_into_tensor(values_, t);
  }
}

void f64_vec_into_tensor(std::span<const double> values, TensorData& t) {
  if (values.empty()) return;
  if (is_flat(t)) {
    std::span<double> storage = t.storage.make_mut();
    if (values.size() > storage.size()) detail::position_out_of_bounds(storage.size(), values.size() - 1);
    std::copy(values.begin(), values.end(), storage.begin());
    return;
  }
  std::span<double> storage = t.storage.make_mut();
  std::size_t k = 0;
  for_each_position(t, [&](std::uint64_t pos) {
    if (k < values.size()) storage[pos] = values[k++];
  });
}

}  // namespace orlix::dist
