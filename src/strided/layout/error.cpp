// Diagnostic form of ZunaError (through the system-wide diagnostic printer) and storage-error reason texts.
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "strided/layout.hpp"

namespace zuna {
namespace {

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
  return format_with(fmt, values, orlix::diag_append_i64);
}

std::string format_reason_u(std::string_view fmt, std::initializer_list<std::uint64_t> values) {
  return format_with(fmt, values, orlix::diag_append_u64);
}

std::string_view ZunaError::reason() const noexcept {
  if (auto* o = get<Overflow>()) return o->reason;
  if (auto* s = get<StorageError>()) return s->reason;
  return {};
}

void write_diag(orlix::DiagFormatter& f, const ZunaError& e) {
  struct Visitor {
    orlix::DiagFormatter& f;
    void operator()(const ZunaError::OutOfBounds& v) const {
      f.record("OutOfBounds").field("index", v.index).field("shape", v.shape).finish();
    }
    void operator()(const ZunaError::IncompatibleSlice& v) const {
      f.record("IncompatibleSlice").field("range", std::pair{v.start, v.end}).field("shape", v.shape).finish();
    }
    void operator()(const ZunaError::ShapeMismatch& v) const {
      f.record("ShapeMismatch").field("lhs", v.lhs).field("rhs", v.rhs).finish();
    }
    void operator()(const ZunaError::IncompatibleBroadcast& v) const {
      f.record("IncompatibleBroadcast").field("from", v.from).field("to", v.to).finish();
    }
    void operator()(const ZunaError::Overflow& v) const {
      f.record("Overflow").field("reason", std::string_view(v.reason)).finish();
    }
    void operator()(const ZunaError::StorageError& v) const {
      f.record("StorageError").field("reason", std::string_view(v.reason)).finish();
    }
    void operator()(const ZunaError::ConvergenceError& v) const {
      f.record("ConvergenceError").field("max_iters", v.max_iters).field("residual", v.residual).field("tol", v.tol).finish();
    }
  };
  std::visit(Visitor{f}, e.variant());
}

std::string ZunaError::diagnostic() const { return orlix::diag_string(*this); }

void expect_failed(std::string_view message, const ZunaError& err) {
  orlix::expectation_failure(message, err.diagnostic());
}

}  // namespace zuna
