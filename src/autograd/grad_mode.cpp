#include "autograd/grad_mode.hpp"

namespace orlix {

namespace {
// Defined in one translation unit so that every library linked into the module sees one counter per thread.
thread_local std::uint64_t t_no_grad_depth = 0;
}  // namespace

std::uint64_t no_grad_depth() noexcept { return t_no_grad_depth; }
void set_no_grad_depth(std::uint64_t depth) noexcept { t_no_grad_depth = depth; }

}  // namespace orlix
