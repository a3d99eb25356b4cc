#include "ops/einsum.hpp"

#include <string>

#include "base/failure.hpp"
#include "ops/detail/einsum_rows.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/matmul.hpp"
#include "strided/convert.hpp"

namespace orlix_ops {

namespace {

using detail::u64;
using orlix::TensorData;

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One code point of UTF-8 text starting at `i`, with its byte length. A byte that starts no valid sequence is a
// unit of its own, mapped above the code point range so that it never equals a real character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t j) { return j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t j) { return static_cast<char32_t>(static_cast<unsigned char>(s[j]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(i + 1)) return {((b0 & 0x1Fu) << 6) | bits(i + 1), 2};
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(i + 1) && cont(i + 2)) {
    const char32_t c = ((b0 & 0x0Fu) << 12) | (bits(i + 1) << 6) | bits(i + 2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t c = ((b0 & 0x07u) << 18) | (bits(i + 1) << 12) | (bits(i + 2) << 6) | bits(i + 3);
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
  }
  return {0x110000 + b0, 1};
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = decode_at(s, i);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // Leading white space: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, len] = decode_at(s, start);
    if (!is_white_space(c)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing white space: find the start of the last code point (at most four bytes back).
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    auto [c, len] = decode_at(s, begin);
    if (begin + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

void check_rank(const TensorData& t, u64 want, const char* text) {
  if (t.rank() != want) orlix::equality_failure(text, std::to_string(t.rank()), std::to_string(want));
}

void check_extent(u64 left, u64 right, const char* text = nullptr) {
  if (left == right) return;
  if (text == nullptr) detail::equality_failure_plain(std::to_string(left), std::to_string(right));
  orlix::equality_failure(text, std::to_string(left), std::to_string(right));
}

// Sum over t < count of x(t) * y(t) from +0.0, each product rounded before it is added, in ascending order.
template <class X, class Y>
double dot(u64 count, X x, Y y) {
  double s = 0.0;
  for (u64 t = 0; t < count; ++t) {
    const double p = x(t) * y(t);
    s = s + p;
  }
  return s;
}

TensorData transpose_last_two(const TensorData& a) {
  const std::size_t r = a.rank();
  std::vector<u64> order(r);
  for (std::size_t i = 0; i < r; ++i) order[i] = i;
  std::swap(order[r - 2], order[r - 1]);
  TensorData dense = a.contiguous();
  orlix::Layout permuted = zuna::permute_layout(dense.layout, order).expect("orlix-zuna permute validation failed");
  return TensorData(std::move(permuted), dense.storage).contiguous();
}

TensorData single_operand(std::string_view subscript, const EinsumEquation& eq, const TensorData& a) {
  const std::string_view in = eq.inputs[0];
  if (in == "ij" && eq.output == "ji") {
    check_rank(a, 2, "einsum ij->ji: requires 2-D input");
    return transpose_last_two(a);
  }
  if (a.rank() >= 2) {
    const std::u32string i = code_points(in), o = code_points(eq.output);
    const std::size_t n = i.size();
    if (n >= 2 && o.size() == n && i.compare(0, n - 2, o, 0, n - 2) == 0 && i[n - 2] == o[n - 1] &&
        i[n - 1] == o[n - 2])
      return transpose_last_two(a);
  }
  if (in == "ii" && eq.output.empty()) {
    check_rank(a, 2, "einsum ii->: requires 2-D input");
    const u64 rows = a.shape()[0], cols = a.shape()[1];
    const u64 n = rows < cols ? rows : cols;
    detail::Flat sa(a);
    double s = 0.0;
    for (u64 t = 0; t < n; ++t) s = s + sa.values[t * (cols + 1)];
    return TensorData::from_vec_1d(1, std::span<const double>(&s, 1));
  }
  orlix::invariant_failure("einsum: unsupported single-operand pattern '" + std::string(subscript) + "'");
}

enum class Pattern { Dot, Outer, MatVec, MatMatT, MatMul, BatchOuter, BatchMatMul, BatchMatVec };

struct Row {
  std::string_view a, b, out;
  Pattern pattern;
};

constexpr Row kPatterns[] = {
    {"i", "i", "", Pattern::Dot},
    {"i", "j", "ij", Pattern::Outer},
    {"ij", "j", "i", Pattern::MatVec},
    {"ij", "kj", "ik", Pattern::MatMatT},
    {"ij", "jk", "ik", Pattern::MatMul},
    {"bi", "bj", "bij", Pattern::BatchOuter},
    {"bij", "bjk", "bik", Pattern::BatchMatMul},
    {"bik", "bk", "bi", Pattern::BatchMatVec},
};

TensorData two_operands(Pattern pattern, const TensorData& a, const TensorData& b) {
  if (pattern == Pattern::MatMul) {
    check_rank(a, 2, "einsum ij,jk->ik: a must be 2-D");
    check_rank(b, 2, "einsum ij,jk->ik: b must be 2-D");
    return matmul(a, b);
  }
  std::vector<u64> shape;
  switch (pattern) {
    case Pattern::Dot:
      check_rank(a, 1, "einsum i,i->: a must be 1-D");
      check_rank(b, 1, "einsum i,i->: b must be 1-D");
      // Summing over the shorter operand would silently drop the other's tail.
      check_extent(a.shape()[0], b.shape()[0], "einsum i,i->: length mismatch");
      shape = {1};
      break;
    case Pattern::Outer:
      check_rank(a, 1, "einsum i,j->ij: a must be 1-D");
      check_rank(b, 1, "einsum i,j->ij: b must be 1-D");
      shape = {a.shape()[0], b.shape()[0]};
      break;
    case Pattern::MatVec:
      check_rank(a, 2, "einsum ij,j->i: a must be 2-D");
      check_rank(b, 1, "einsum ij,j->i: b must be 1-D");
      check_extent(a.shape()[1], b.shape()[0], "einsum ij,j->i: k-dim mismatch");
      shape = {a.shape()[0]};
      break;
    case Pattern::MatMatT:
      check_rank(a, 2, "einsum ij,kj->ik: a must be 2-D");
      check_rank(b, 2, "einsum ij,kj->ik: b must be 2-D");
      check_extent(a.shape()[1], b.shape()[1], "einsum ij,kj->ik: k-dim mismatch");
      shape = {a.shape()[0], b.shape()[0]};
      break;
    case Pattern::BatchOuter:
      check_rank(a, 2, "einsum bi,bj->bij: a must be 2-D");
      check_rank(b, 2, "einsum bi,bj->bij: b must be 2-D");
      check_extent(b.shape()[0], a.shape()[0]);
      shape = {a.shape()[0], a.shape()[1], b.shape()[1]};
      break;
    case Pattern::BatchMatMul:
      check_rank(a, 3, "einsum bij,bjk->bik: a must be 3-D");
      check_rank(b, 3, "einsum bij,bjk->bik: b must be 3-D");
      check_extent(b.shape()[0], a.shape()[0]);
      check_extent(b.shape()[1], a.shape()[2]);
      shape = {a.shape()[0], a.shape()[1], b.shape()[2]};
      break;
    case Pattern::BatchMatVec:
      check_rank(a, 3, "einsum bik,bk->bi: a must be 3-D");
      check_rank(b, 2, "einsum bik,bk->bi: b must be 2-D");
      check_extent(b.shape()[0], a.shape()[0]);
      check_extent(b.shape()[1], a.shape()[2]);
      shape = {a.shape()[0], a.shape()[1]};
      break;
    case Pattern::MatMul:
      break;
  }
  detail::Flat fa(a), fb(b);
  const double* sa = fa.values.data();
  const double* sb = fb.values.data();
  TensorData out = detail::new_output(shape);
  std::span<double> r = out.storage.make_mut();
  std::size_t w = 0;
  switch (pattern) {
    case Pattern::Dot:
      r[0] = dot(a.shape()[0], [&](u64 t) { return sa[t]; }, [&](u64 t) { return sb[t]; });
      break;
    case Pattern::Outer: {
      const u64 m = shape[0], n = shape[1];
      for (u64 p = 0; p < m; ++p)
        for (u64 q = 0; q < n; ++q) r[w++] = sa[p] * sb[q];
      break;
    }
    case Pattern::MatVec: {
      const u64 m = shape[0], k = a.shape()[1];
      for (u64 p = 0; p < m; ++p) r[w++] = dot(k, [&](u64 t) { return sa[p * k + t]; }, [&](u64 t) { return sb[t]; });
      break;
    }
    case Pattern::MatMatT: {
      const u64 m = shape[0], n = shape[1], k = a.shape()[1];
      for (u64 p = 0; p < m; ++p)
        for (u64 q = 0; q < n; ++q)
          r[w++] = dot(k, [&](u64 t) { return sa[p * k + t]; }, [&](u64 t) { return sb[q * k + t]; });
      break;
    }
    case Pattern::BatchOuter: {
      const u64 bn = shape[0], i = shape[1], j = shape[2];
      for (u64 x = 0; x < bn; ++x)
        for (u64 p = 0; p < i; ++p)
          for (u64 q = 0; q < j; ++q) r[w++] = sa[x * i + p] * sb[x * j + q];
      break;
    }
    case Pattern::BatchMatMul: {
      // Every result element of a row gets its own accumulator, advanced in step with the others: element q
      // still sees +0.0 + a(t=0)b(0, q) + a(1)b(1, q) + ... in ascending t, product by product, so the bits are
      // those of one dot product per element, while B is read row by row.
      const u64 bn = shape[0], i = shape[1], k = shape[2], j = a.shape()[2];
      const detail::EinsumRowsFn rows = detail::einsum_rows();
      for (u64 x = 0; x < bn; ++x)
        for (u64 p = 0; p < i; ++p) {
          double* row = r.data() + (x * i + p) * k;
          for (u64 q = 0; q < k; ++q) row[q] = 0.0;
          rows(row, sa + (x * i + p) * j, sb + x * j * k, j, k);
        }
      break;
    }
    case Pattern::BatchMatVec: {
      const u64 bn = shape[0], i = shape[1], k = a.shape()[2];
      for (u64 x = 0; x < bn; ++x)
        for (u64 p = 0; p < i; ++p)
          r[w++] = dot(k, [&](u64 t) { return sa[(x * i + p) * k + t]; }, [&](u64 t) { return sb[x * k + t]; });
      break;
    }
    case Pattern::MatMul:
      break;
  }
  return out;
}

}  // namespace

std::string_view einsum_trim(std::string_view text) { return trim(text); }
std::u32string einsum_code_points(std::string_view text) { return code_points(text); }

EinsumEquation einsum_parse(std::string_view subscript) {
  const std::string_view text = trim(subscript);
  std::string_view left = text, right;
  if (const std::size_t arrow = text.find("->"); arrow != std::string_view::npos) {
    left = text.substr(0, arrow);
    right = text.substr(arrow + 2);
  }
  EinsumEquation eq;
  for (;;) {
    const std::size_t comma = left.find(',');
    eq.inputs.push_back(trim(left.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    left.remove_prefix(comma + 1);
  }
  eq.output = trim(right);
  return eq;
}

TensorData einsum(std::string_view subscript, const std::vector<const TensorData*>& operands) {
  const EinsumEquation eq = einsum_parse(subscript);
  if (eq.inputs.size() != operands.size()) {
    const std::string l = std::to_string(eq.inputs.size()), r = std::to_string(operands.size());
    orlix::equality_failure("einsum: subscript has " + l + " operand(s) but " + r + " tensor(s) provided", l, r);
  }
  if (operands.size() == 1) return single_operand(subscript, eq, *operands[0]);
  if (operands.size() == 2) {
    for (const Row& row : kPatterns)
      if (eq.inputs[0] == row.a && eq.inputs[1] == row.b && eq.output == row.out)
        return two_operands(row.pattern, *operands[0], *operands[1]);
  }
  // Three or more operands have no pattern either.
  orlix::invariant_failure("einsum: unsupported pattern '" + std::string(subscript) + "'");
}

}  // namespace orlix_ops
