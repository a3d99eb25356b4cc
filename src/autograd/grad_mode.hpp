// The per-thread recording switch.
//
// `no_grad_depth` counts the open no-grad regions of the calling thread: 0 means differentiable operations
// record graph nodes, any other value means their results carry neither grad slot nor `grad_fn`. One counter
// per thread, shared by the Python layer (which opens and closes regions) and every recording operation.
#pragma once

#include <cstdint>

namespace orlix {

// The calling thread's counter (0 outside any region).
std::uint64_t no_grad_depth() noexcept;
void set_no_grad_depth(std::uint64_t depth) noexcept;

// True when operations on this thread record graph nodes.
inline bool grad_recording() noexcept { return no_grad_depth() == 0; }

// Opens a no-grad region on the calling thread for its lifetime.
class NoGradGuard {
 public:
  NoGradGuard() noexcept { set_no_grad_depth(no_grad_depth() + 1); }
  ~NoGradGuard() { set_no_grad_depth(no_grad_depth() - 1); }
  NoGradGuard(const NoGradGuard&) = delete;
  NoGradGuard& operator=(const NoGradGuard&) = delete;
};

}  // namespace orlix
