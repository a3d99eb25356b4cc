#include "dist/interrupt.hpp"

#include "platform/clock.hpp"

namespace orlix::dist {

namespace {
thread_local InterruptCheck* t_check = nullptr;
}  // namespace

InterruptScope::InterruptScope(InterruptCheck& check) noexcept : previous_(t_check) { t_check = &check; }

InterruptScope::~InterruptScope() { t_check = previous_; }

InterruptPoint::InterruptPoint() noexcept : check_(t_check) {
  if (check_ != nullptr) next_ns_ = orlix::platform::monotonic_ns() + kInterruptPeriodNs;
}

std::optional<std::uint64_t> InterruptPoint::sleep_until(std::optional<std::uint64_t> deadline_ns) const noexcept {
  if (check_ == nullptr || (deadline_ns && *deadline_ns <= next_ns_)) return deadline_ns;
  return next_ns_;
}

std::optional<std::uint64_t> InterruptPoint::sleep_limit_ns() const noexcept {
  if (check_ == nullptr) return std::nullopt;
  const std::uint64_t now = orlix::platform::monotonic_ns();
  return next_ns_ > now ? next_ns_ - now : 0;
}

void InterruptPoint::poll() {
  if (check_ == nullptr) return;
  const std::uint64_t now = orlix::platform::monotonic_ns();
  if (now < next_ns_) return;
  poll_now();
}

void InterruptPoint::poll_now() {
  if (check_ == nullptr) return;
  if (check_->interrupted()) throw Interrupted();
  next_ns_ = orlix::platform::monotonic_ns() + kInterruptPeriodNs;
}

}  // namespace orlix::dist
