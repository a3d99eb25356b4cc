#include "strided/kernels/elementwise/detail/common.hpp"

namespace zuna::ew {

void index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

}  // namespace zuna::ew
