// The diagnostic form: how every error value of the system prints when a failure shows it.
//
//   - an enumeration value prints as its variant name: `ShuttingDown`;
//   - a variant with named fields adds " { ", the fields as "name: value" separated by ", ", and " }":
//     `OutOfBounds { index: [2, 0], shape: [2, 3] }`;
//   - a variant with an unnamed payload adds the payload in parentheses: `SpawnFailed(Panicked)`;
//   - a list prints as "[", its values separated by ", ", "]" ("[]" when empty); a pair as "(a, b)";
//   - a text prints between double quotes, with a backslash before '"' and '\', and escapes for control
//     characters (\n, \r, \t, \0, others as \u{hex});
//   - integers print in decimal; floats with the fewest digits that read back to the same value, in exponent
//     form (1e-5, 2.5e16) when the magnitude is 1e16 or more or below 1e-4 (zero excepted), otherwise as a plain
//     decimal with at least one digit after the point (1.0, 0.25); NaN, inf and -inf by name;
//   - an optional value prints as `Some(value)` or `None`; a boolean as `true` or `false`.
//
// The alternate (pretty) form puts every field, payload and list element on its own line, indented by four
// spaces per nesting level and followed by a comma; the closing bracket goes on a line of its own:
//   SchedulerError(
//       QueueFull,
//   )
//
// A type takes part by providing, in its own namespace, `void write_diag(orlix::DiagFormatter&, const T&)`:
//   void write_diag(DiagFormatter& f, const ZunaError& e) {
//     f.record("OutOfBounds").field("index", e.index).field("shape", e.shape).finish();
//   }
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/failure.hpp"
#include "platform/os_error.hpp"

namespace orlix {

class DiagFormatter;

// Primitive writers, usable on their own to append to a string.
void diag_append_u64(std::string& out, std::uint64_t v);
void diag_append_i64(std::string& out, std::int64_t v);
void diag_append_f64(std::string& out, double v);
void diag_append_text(std::string& out, std::string_view text);
// A float as messages print numbers: the fewest digits that read back as the same value, positional, never an
// exponent and no fractional part when integral (2.0 as 2, 1e21 as 1 and 21 zeros); NaN, inf and -inf by name.
void append_plain_f64(std::string& out, double v);
std::string plain_f64(double v);

template <class T>
void diag(DiagFormatter& f, const T& value);

class DiagFormatter {
 public:
  explicit DiagFormatter(std::string& out, bool pretty = false) : out_(&out), pretty_(pretty) {}

  bool pretty() const noexcept { return pretty_; }
  std::string& out() noexcept { return *out_; }

  // Appends text as it is (a variant name, a fixed token).
  DiagFormatter& raw(std::string_view s) {
    out_->append(s);
    return *this;
  }
  DiagFormatter& u64(std::uint64_t v) {
    diag_append_u64(*out_, v);
    return *this;
  }
  DiagFormatter& i64(std::int64_t v) {
    diag_append_i64(*out_, v);
    return *this;
  }
  DiagFormatter& f64(double v) {
    diag_append_f64(*out_, v);
    return *this;
  }
  DiagFormatter& boolean(bool v) { return raw(v ? "true" : "false"); }
  DiagFormatter& text(std::string_view s) {
    diag_append_text(*out_, s);
    return *this;
  }

  // `Name { field: value, ... }`; with no fields just `Name`.
  class Record {
   public:
    template <class T>
    Record& field(std::string_view name, const T& value) {
      return field_with(name, [&](DiagFormatter& f) { diag(f, value); });
    }
    // Writes the field's value with `write(DiagFormatter&)`.
    template <class F>
    Record& field_with(std::string_view name, F&& write) {
      f_.open_item(fields_ == 0 ? " {" : ",", true);
      f_.raw(name).raw(": ");
      write(f_);
      f_.close_item();
      ++fields_;
      return *this;
    }
    void finish() {
      if (fields_ != 0) f_.close_group("}", true);
    }

   private:
    friend class DiagFormatter;
    explicit Record(DiagFormatter& f) : f_(f) {}
    DiagFormatter& f_;
    int fields_ = 0;
  };

  // `Name(a, b)`; `(a, b)` with an empty name; `Name` with a name and no payload, `()` with neither.
  class Tuple {
   public:
    template <class T>
    Tuple& item(const T& value) {
      return item_with([&](DiagFormatter& f) { diag(f, value); });
    }
    template <class F>
    Tuple& item_with(F&& write) {
      f_.open_item(items_ == 0 ? "(" : ",", false);
      write(f_);
      f_.close_item();
      ++items_;
      return *this;
    }
    void finish() {
      if (items_ != 0) f_.close_group(")", false);
      else if (unnamed_) f_.raw("()");
    }

   private:
    friend class DiagFormatter;
    Tuple(DiagFormatter& f, bool unnamed) : f_(f), unnamed_(unnamed) {}
    DiagFormatter& f_;
    int items_ = 0;
    bool unnamed_;
  };

  // `[a, b]`, `[]` when empty.
  class List {
   public:
    template <class T>
    List& item(const T& value) {
      return item_with([&](DiagFormatter& f) { diag(f, value); });
    }
    template <class F>
    List& item_with(F&& write) {
      f_.open_item(items_ == 0 ? "[" : ",", false);
      write(f_);
      f_.close_item();
      ++items_;
      return *this;
    }
    template <class Range>
    List& items(const Range& range) {
      for (const auto& v : range) item(v);
      return *this;
    }
    void finish() {
      if (items_ != 0) f_.close_group("]", false);
      else f_.raw("[]");
    }

   private:
    friend class DiagFormatter;
    explicit List(DiagFormatter& f) : f_(f) {}
    DiagFormatter& f_;
    int items_ = 0;
  };

  Record record(std::string_view name) {
    raw(name);
    return Record(*this);
  }
  Tuple tuple(std::string_view name = {}) {
    raw(name);
    return Tuple(*this, name.empty());
  }
  List list() { return List(*this); }

 private:
  // `opener` is " {" / "(" / "[" for the first item and "," for the rest. In the compact form a record's
  // items are preceded by a blank, list and tuple items after the first by ", ".
  void open_item(std::string_view opener, bool spaced);
  void close_item();
  void close_group(std::string_view closer, bool spaced);
  void newline_indent();

  std::string* out_;
  bool pretty_;
  int depth_ = 0;
};

// --- the diagnostic form of common types ------------------------------------------------------------------

namespace diag_detail {

template <class T>
concept HasWriteDiag = requires(DiagFormatter& f, const T& v) { write_diag(f, v); };

template <class T>
concept Iterable = requires(const T& v) {
  std::begin(v);
  std::end(v);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

}  // namespace diag_detail

template <class T>
void diag(DiagFormatter& f, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (diag_detail::HasWriteDiag<U>) {
    write_diag(f, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    f.boolean(value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    f.i64(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    f.u64(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    f.f64(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    f.text(std::string_view(value));
  } else if constexpr (diag_detail::IsOptional<U>::value) {
    if (value) f.tuple("Some").item(*value).finish();
    else f.raw("None");
  } else if constexpr (diag_detail::IsPair<U>::value) {
    f.tuple().item(value.first).item(value.second).finish();
  } else if constexpr (diag_detail::Iterable<U>) {
    f.list().items(value).finish();
  } else {
    static_assert(sizeof(U) == 0, "no diagnostic form for this type: provide write_diag(DiagFormatter&, const T&)");
  }
}

// The diagnostic form of `value` as a string; `pretty` selects the alternate form.
template <class T>
std::string diag_string(const T& value, bool pretty = false) {
  std::string out;
  DiagFormatter f(out, pretty);
  diag(f, value);
  return out;
}

}  // namespace orlix

namespace orlix::platform {
// `Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" }`.
void write_diag(DiagFormatter& f, const OsError& e);
}  // namespace orlix::platform

namespace orlix {

// Stops the call with the expectation failure "<message>: <diagnostic form of error>".
template <class E>
[[noreturn]] void expectation_failure_with(std::string_view message, const E& error) {
  expectation_failure(message, diag_string(error));
}

// The value of `result` (anything with has_value(), value() and error()), or the expectation failure
// "<message>: <diagnostic form of the error>".
template <class R>
decltype(auto) expect_ok(R&& result, std::string_view message) {
  if (!result.has_value()) expectation_failure_with(message, result.error());
  return std::forward<R>(result).value();
}

// The equality check: nothing when `left == right`, otherwise the equality-check failure with `message` and
// the diagnostic forms of both values.
template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view message) {
  if (!(left == right)) equality_failure(message, diag_string(left), diag_string(right));
}

}  // namespace orlix
