#include "strided/kernels/structure/slice_selection.hpp"

#include <algorithm>

namespace zuna {

namespace {

std::string opt_text(const std::optional<std::int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string slice_spec_text(const std::vector<SliceSpec>& spec) {
  std::string s = "[";
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (i) s += ", ";
    const SliceSpec& e = spec[i];
    if (std::holds_alternative<SliceAll>(e)) {
      s += "All";
    } else if (const auto* r = std::get_if<SliceRange>(&e)) {
      s += "Range { start: " + opt_text(r->start) + ", end: " + opt_text(r->end) + ", step: " + std::to_string(r->step) +
           " }";
    } else if (const auto* x = std::get_if<SliceIndex>(&e)) {
      s += "Index(" + std::to_string(x->position) + ")";
    } else if (std::holds_alternative<SliceNewAxis>(e)) {
      s += "NewAxis";
    } else {
      s += "Ellipsis";
    }
  }
  return s + "]";
}

Result<ResolvedRange> resolve_slice_range(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                          std::int64_t step, std::uint64_t len) {
  if (step == 0 || step == INT64_MIN) return ZunaError::incompatible_slice(0, len, {len});
  if (len > kI64Max) return ZunaError::overflow("slice axis length conversion");
  const std::int64_t n = static_cast<std::int64_t>(len);
  auto norm = [n](std::int64_t v) { return v < 0 ? v + n : v; };
  if (step > 0) {
    std::int64_t s = start ? norm(*start) : 0;
    std::int64_t e = end ? norm(*end) : n;
    s = std::clamp<std::int64_t>(s, 0, n);
    e = std::clamp<std::int64_t>(e, 0, n);
    const std::uint64_t count = s >= e ? 0 : static_cast<std::uint64_t>((e - s - 1) / step + 1);
    return ResolvedRange{s, count, step};
  }
  if (n == 0) return ResolvedRange{-1, 0, step};
  std::int64_t s = start ? norm(*start) : n - 1;
  std::int64_t e = end ? norm(*end) : -1;
  s = std::clamp<std::int64_t>(s, -1, n - 1);
  e = std::clamp<std::int64_t>(e, -1, n - 1);
  const std::uint64_t count = s <= e ? 0 : static_cast<std::uint64_t>((s - e - 1) / (-step) + 1);
  return ResolvedRange{s, count, step};
}

Result<std::uint64_t> resolve_slice_index(std::int64_t index, std::uint64_t len) {
  if (len > kI64Max) return ZunaError::overflow("slice axis length conversion");
  const std::int64_t n = static_cast<std::int64_t>(len);
  const std::int64_t p = index < 0 ? index + n : index;
  if (p >= 0 && p < n) return static_cast<std::uint64_t>(p);
  return ZunaError::out_of_bounds({static_cast<std::uint64_t>(std::max<std::int64_t>(index, 0))}, {len});
}

Result<std::vector<SliceSpec>> expand_ellipsis(const std::vector<SliceSpec>& spec, std::size_t n) {
  std::size_t ellipses = 0, consumed = 0;
  for (const SliceSpec& e : spec) {
    if (std::holds_alternative<SliceEllipsis>(e)) ++ellipses;
    if (std::holds_alternative<SliceAll>(e) || std::holds_alternative<SliceRange>(e) ||
        std::holds_alternative<SliceIndex>(e)) {
      ++consumed;
    }
  }
  if (ellipses > 1) return ZunaError::storage_error("slice selection contains more than one ellipsis");
  // More consuming entries than axes: fill nothing and let the walk report the rank mismatch.
  const std::size_t fill = consumed >= n ? 0 : n - consumed;
  std::vector<SliceSpec> out;
  out.reserve(spec.size() + fill);
  for (const SliceSpec& e : spec) {
    if (std::holds_alternative<SliceEllipsis>(e)) {
      out.insert(out.end(), fill, SliceAll{});
    } else {
      out.push_back(e);
    }
  }
  if (ellipses == 0) out.insert(out.end(), fill, SliceAll{});
  return out;
}

ZunaError slice_rank_mismatch(std::size_t n, std::size_t m, const std::vector<SliceSpec>& spec) {
  return ZunaError::storage_error("slice rank mismatch: input rank " + std::to_string(n) + ", output rank " +
                                  std::to_string(m) + ", args " + slice_spec_text(spec));
}

}  // namespace zuna
