#include "base/diag.hpp"

#include <charconv>
#include <cmath>

namespace orlix {

void diag_append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void diag_append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// The shortest round-trip digits d1 d2 ... dn of a finite value and its decimal exponent (the value is
// d1.d2...dn × 10^exponent), from the scientific form "d.ddde±x"; the sign is left out.
void shortest_digits(double v, std::string& digits, int& exponent) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
}

// Plain decimal of the digits: d1 d2 ... dn stand for 0.d1d2...dn × 10^(exponent + 1).
void append_positional(std::string& out, const std::string& digits, int exponent, bool point_zero) {
  const int point = exponent + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    if (point_zero) out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

}  // namespace

void diag_append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  if (std::signbit(v)) out += '-';
  const double mag = std::fabs(v);
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    diag_append_i64(out, exponent);
    return;
  }
  if (mag == 0.0) {
    out += "0.0";
    return;
  }
  append_positional(out, digits, exponent, true);
}

void append_plain_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  if (std::signbit(v)) out += '-';
  append_positional(out, digits, exponent, false);
}

std::string plain_f64(double v) {
  std::string out;
  append_plain_f64(out, v);
  return out;
}

void diag_append_text(std::string& out, std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  auto escape_code = [&](unsigned code) {
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
      buf[n++] = kHex[code & 0xF];
      code >>= 4;
    } while (code != 0);
    while (n > 0) out += buf[--n];
    out += '}';
  };
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          escape_code(u);
        } else if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // The second block of control characters, U+0080 to U+009F, encoded in two bytes.
          escape_code(static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void DiagFormatter::newline_indent() {
  out_->push_back('\n');
  out_->append(static_cast<std::size_t>(depth_) * 4, ' ');
}

void DiagFormatter::open_item(std::string_view opener, bool spaced) {
  const bool first = opener != ",";
  if (pretty_) {
    if (first) out_->append(opener);
    ++depth_;
    newline_indent();
    return;
  }
  if (first) {
    out_->append(opener);
    if (spaced) out_->push_back(' ');
  } else {
    out_->append(", ");
  }
}

void DiagFormatter::close_item() {
  if (pretty_) {
    out_->push_back(',');
    --depth_;
  }
}

void DiagFormatter::close_group(std::string_view closer, bool spaced) {
  if (pretty_) {
    newline_indent();
    out_->append(closer);
    return;
  }
  if (spaced) out_->push_back(' ');
  out_->append(closer);
}

}  // namespace orlix

namespace orlix::platform {

void write_diag(DiagFormatter& f, const OsError& e) {
  f.record("Os")
      .field("code", e.code)
      .field_with("kind", [&](DiagFormatter& g) { g.raw(e.kind_name()); })
      .field("message", e.message())
      .finish();
}

}  // namespace orlix::platform
