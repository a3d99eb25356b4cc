// Cold failure paths of the element walks.
#include "strided/iter.hpp"

#include "base/failure.hpp"

namespace zuna::detail {

void index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure(format_reason_u("index out of bounds: the len is {} but the index is {}", {len, index}));
}

void slice_range_out_of_bounds(std::uint64_t end, std::uint64_t len) {
  orlix::invariant_failure(format_reason_u("range end index {} out of range for slice of length {}", {end, len}));
}

void slice_range_overflow() { orlix::invariant_failure("attempted to index slice up to maximum usize"); }

}  // namespace zuna::detail
