#include "runtime/palvar/async/wait.hpp"

#include <algorithm>

namespace palvar {

void CancelToken::cancel() {
  std::vector<Waker> wake;
  {
    detail::RawLockGuard g(lock_);
    cancelled_.store(true, std::memory_order_release);
    for (auto& w : watchers_) wake.push_back(w.second);
  }
  for (Waker& w : wake) std::move(w).wake();
}

CancelToken::Watch::Watch(CancelToken* token, const Waker& waker) : token_(token) {
  detail::RawLockGuard g(token_->lock_);
  id_ = token_->next_id_++;
  token_->watchers_.emplace_back(id_, waker);
}

CancelToken::Watch::~Watch() {
  detail::RawLockGuard g(token_->lock_);
  auto& w = token_->watchers_;
  w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == id_; }), w.end());
}

void sleep_on_timer(std::uint64_t duration_ns) {
  TimerRegistration timer = TimerRegistration::after(duration_ns);
  block_on(timer);
}

}  // namespace palvar
