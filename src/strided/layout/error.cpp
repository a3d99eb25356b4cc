// Diagnostic form of ZunaError and the formatting of storage-error reasons.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/failure.hpp"
#include "strided/layout.hpp"

namespace zuna {
namespace {

void put_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_list(std::string& out, const Sizes& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    put_u64(out, values[i]);
  }
  out += ']';
}

void put_text(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Fewest digits that read back to the same value; exponent form at magnitudes of 1e16 and more or below 1e-4
// (zero excepted), else a plain decimal with at least one digit after the point.
void put_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    // to_chars gives "2.5e+16" / "1e-05": drop the plus sign and the leading zeros of the exponent.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    while (p != r.ptr && *p != 'e') out += *p++;
    out += 'e';
    ++p;
    if (p != r.ptr && (*p == '+' || *p == '-')) {
      if (*p == '-') out += '-';
      ++p;
    }
    while (p + 1 < r.ptr && *p == '0') ++p;
    out.append(p, static_cast<std::size_t>(r.ptr - p));
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  out += s;
}

template <class Values, class Put>
std::string format_with(std::string_view fmt, const Values& values, Put put) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}' && it != values.end()) {
      put(out, *it++);
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

}  // namespace

std::string format_reason(std::string_view fmt, std::initializer_list<std::int64_t> values) {
  return format_with(fmt, values, put_i64);
}

std::string format_reason_u(std::string_view fmt, std::initializer_list<std::uint64_t> values) {
  return format_with(fmt, values, put_u64);
}

std::string_view ZunaError::reason() const noexcept {
  if (auto* o = get<Overflow>()) return o->reason;
  if (auto* s = get<StorageError>()) return s->reason;
  return {};
}

std::string ZunaError::diagnostic() const {
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const OutOfBounds& e) const {
      out += "OutOfBounds { index: ";
      put_list(out, e.index);
      out += ", shape: ";
      put_list(out, e.shape);
      out += " }";
    }
    void operator()(const IncompatibleSlice& e) const {
      out += "IncompatibleSlice { range: (";
      put_u64(out, e.start);
      out += ", ";
      put_u64(out, e.end);
      out += "), shape: ";
      put_list(out, e.shape);
      out += " }";
    }
    void operator()(const ShapeMismatch& e) const {
      out += "ShapeMismatch { lhs: ";
      put_list(out, e.lhs);
      out += ", rhs: ";
      put_list(out, e.rhs);
      out += " }";
    }
    void operator()(const IncompatibleBroadcast& e) const {
      out += "IncompatibleBroadcast { from: ";
      put_list(out, e.from);
      out += ", to: ";
      put_list(out, e.to);
      out += " }";
    }
    void operator()(const Overflow& e) const {
      out += "Overflow { reason: ";
      put_text(out, e.reason);
      out += " }";
    }
    void operator()(const StorageError& e) const {
      out += "StorageError { reason: ";
      put_text(out, e.reason);
      out += " }";
    }
    void operator()(const ConvergenceError& e) const {
      out += "ConvergenceError { max_iters: ";
      put_u64(out, e.max_iters);
      out += ", residual: ";
      put_f64(out, e.residual);
      out += ", tol: ";
      put_f64(out, e.tol);
      out += " }";
    }
  };
  std::visit(Visitor{out}, v_);
  return out;
}

void expect_failed(std::string_view message, const ZunaError& err) {
  orlix::expectation_failure(message, err.diagnostic());
}

}  // namespace zuna
