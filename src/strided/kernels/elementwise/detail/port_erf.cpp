#include "strided/kernels/elementwise/detail/port_erf.hpp"

#include <bit>
#include <cstdint>

namespace zuna::detail {
namespace {

inline std::uint32_t high_word(double x) noexcept { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32); }

inline double with_low_word_cleared(double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0xFFFFFFFF00000000ULL);
}

inline double from_words(std::uint32_t hi, std::uint32_t lo) noexcept {
  return std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) | lo);
}

// x * 2^k for a result that stays normal or becomes subnormal through one final multiplication.
inline double scale_by_power_of_two(double y, int k) noexcept {
  if (k >= -1021) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
    bits += static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) << 52;
    return std::bit_cast<double>(bits);
  }
  std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
  bits += static_cast<std::uint64_t>(static_cast<std::int64_t>(k + 1000)) << 52;
  return std::bit_cast<double>(bits) * from_words(0x01700000, 0);  // 2^-1000
}

// Exponential.
const double kHalf[2] = {0.5, -0.5};
const double kLn2Hi[2] = {from_words(0x3fe62e42, 0xfee00000), -from_words(0x3fe62e42, 0xfee00000)};
const double kLn2Lo[2] = {from_words(0x3dea39ef, 0x35793c76), -from_words(0x3dea39ef, 0x35793c76)};
const double kInvLn2 = from_words(0x3ff71547, 0x652b82fe);
const double kOverflow = from_words(0x40862E42, 0xFEFA39EF);   // 709.78...
const double kUnderflow = from_words(0xc0874910, 0xD52D3051);  // -745.13...
const double kP1 = from_words(0x3FC55555, 0x5555553E);
const double kP2 = from_words(0xBF66C16C, 0x16BEBD93);
const double kP3 = from_words(0x3F11566A, 0xAF25DE2C);
const double kP4 = from_words(0xBEBBBD41, 0xC5D26BF1);
const double kP5 = from_words(0x3E663769, 0x72BEA4D0);

// Error function, |x| < 0.84375.
const double kEfx8 = from_words(0x3FF06EBA, 0x8214DB69);
const double kPp0 = from_words(0x3FC06EBA, 0x8214DB68);
const double kPp1 = from_words(0xBFD4CD7D, 0x691CB913);
const double kPp2 = from_words(0xBF9D2A51, 0xDBD7194F);
const double kPp3 = from_words(0xBF77A291, 0x236668E4);
const double kPp4 = from_words(0xBEF8EAD6, 0x120016AC);
const double kQq1 = from_words(0x3FD97779, 0xCDDADC09);
const double kQq2 = from_words(0x3FB0A54C, 0x5536CEBA);
const double kQq3 = from_words(0x3F74D022, 0xC4D36B0F);
const double kQq4 = from_words(0x3F215DC9, 0x221C1A10);
const double kQq5 = from_words(0xBED09C43, 0x42A26120);
// 0.84375 <= |x| < 1.25.
const double kErx = from_words(0x3FEB0AC1, 0x60000000);
const double kPa0 = from_words(0xBF6359B8, 0xBEF77538);
const double kPa1 = from_words(0x3FDA8D00, 0xAD92B34D);
const double kPa2 = from_words(0xBFD7D240, 0xFBB8C3F1);
const double kPa3 = from_words(0x3FD45FCA, 0x805120E4);
const double kPa4 = from_words(0xBFBC6398, 0x3D3E28EC);
const double kPa5 = from_words(0x3FA22A36, 0x599795EB);
const double kPa6 = from_words(0xBF61BF38, 0x0A96073F);
const double kQa1 = from_words(0x3FBB3E66, 0x18EEE323);
const double kQa2 = from_words(0x3FE14AF0, 0x92EB6F33);
const double kQa3 = from_words(0x3FB2635C, 0xD99FE9A7);
const double kQa4 = from_words(0x3FC02660, 0xE763351F);
const double kQa5 = from_words(0x3F8BEDC2, 0x6B51DD1C);
const double kQa6 = from_words(0x3F888B54, 0x5735151D);
// 1.25 <= |x| < 1/0.35.
const double kRa0 = from_words(0xBF843412, 0x600D6435);
const double kRa1 = from_words(0xBFE63416, 0xE4BA7360);
const double kRa2 = from_words(0xC0251E04, 0x41B0E726);
const double kRa3 = from_words(0xC04F300A, 0xE4CBA38D);
const double kRa4 = from_words(0xC0644CB1, 0x84282266);
const double kRa5 = from_words(0xC067135C, 0xEBCCABB2);
const double kRa6 = from_words(0xC0545265, 0x57E4D2F2);
const double kRa7 = from_words(0xC023A0EF, 0xC69AC25C);
const double kSa1 = from_words(0x4033A6B9, 0xBD707687);
const double kSa2 = from_words(0x4061350C, 0x526AE721);
const double kSa3 = from_words(0x407B290D, 0xD58A1A71);
const double kSa4 = from_words(0x40842B19, 0x21EC2868);
const double kSa5 = from_words(0x407AD021, 0x57700314);
const double kSa6 = from_words(0x405B28A3, 0xEE48AE2C);
const double kSa7 = from_words(0x401A47EF, 0x8E484A93);
const double kSa8 = from_words(0xBFAEEFF2, 0xEE749A62);
// 1/0.35 <= |x| < 6.
const double kRb0 = from_words(0xBF843412, 0x39E86F4A);
const double kRb1 = from_words(0xBFE993BA, 0x70C285DE);
const double kRb2 = from_words(0xC031C209, 0x555F995A);
const double kRb3 = from_words(0xC064145D, 0x43C5ED98);
const double kRb4 = from_words(0xC083EC88, 0x1375F228);
const double kRb5 = from_words(0xC0900461, 0x6A2E5992);
const double kRb6 = from_words(0xC07E384E, 0x9BDC383F);
const double kSb1 = from_words(0x403E568B, 0x261D5190);
const double kSb2 = from_words(0x40745CAE, 0x221B9F0A);
const double kSb3 = from_words(0x409802EB, 0x189D5118);
const double kSb4 = from_words(0x40A8FFB7, 0x688C246A);
const double kSb5 = from_words(0x40A3F219, 0xCEDF3BE6);
const double kSb6 = from_words(0x407DA874, 0xE79FE763);
const double kSb7 = from_words(0xC03670E2, 0x42712D62);

// erfc(|x|) for 0.84375 <= |x| < 6; `ix` is the high word of |x|.
double erfc_tail(std::uint32_t ix, double x) noexcept {
  if (ix < 0x3ff40000) {  // |x| < 1.25
    const double s = (x < 0.0 ? -x : x) - 1.0;
    const double p = kPa0 + s * (kPa1 + s * (kPa2 + s * (kPa3 + s * (kPa4 + s * (kPa5 + s * kPa6)))));
    const double q = 1.0 + s * (kQa1 + s * (kQa2 + s * (kQa3 + s * (kQa4 + s * (kQa5 + s * kQa6)))));
    return (1.0 - kErx) - p / q;
  }
  x = x < 0.0 ? -x : x;
  const double s = 1.0 / (x * x);
  double r;
  double big_s;
  if (ix < 0x4006db6d) {  // |x| < 1/0.35
    r = kRa0 + s * (kRa1 + s * (kRa2 + s * (kRa3 + s * (kRa4 + s * (kRa5 + s * (kRa6 + s * kRa7))))));
    big_s = 1.0 + s * (kSa1 + s * (kSa2 + s * (kSa3 + s * (kSa4 + s * (kSa5 + s * (kSa6 + s * (kSa7 + s * kSa8)))))));
  } else {
    r = kRb0 + s * (kRb1 + s * (kRb2 + s * (kRb3 + s * (kRb4 + s * (kRb5 + s * kRb6)))));
    big_s = 1.0 + s * (kSb1 + s * (kSb2 + s * (kSb3 + s * (kSb4 + s * (kSb5 + s * (kSb6 + s * kSb7))))));
  }
  const double z = with_low_word_cleared(x);
  return port_exp(-z * z - 0.5625) * port_exp((z - x) * (z + x) + r / big_s) / x;
}

}  // namespace

double port_exp(double x) noexcept {
  std::uint32_t hx = high_word(x);
  const int xsb = static_cast<int>(hx >> 31);
  hx &= 0x7fffffff;

  if (hx >= 0x40862E42) {  // |x| >= 709.78...
    if (hx >= 0x7ff00000) {
      const std::uint32_t lx = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x));
      if (((hx & 0xfffff) | lx) != 0) return x + x;  // NaN
      return xsb == 0 ? x : 0.0;                     // exp(+-inf) = inf, 0
    }
    if (x > kOverflow) return 1.0e300 * 1.0e300;
    if (x < kUnderflow) return from_words(0x01700000, 0) * from_words(0x01700000, 0);
  }

  double hi = 0.0;
  double lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42) {     // |x| > 0.5 ln2
    if (hx < 0x3FF0A2B2) {   // and |x| < 1.5 ln2
      hi = x - kLn2Hi[xsb];
      lo = kLn2Lo[xsb];
      k = 1 - xsb - xsb;
    } else {
      k = static_cast<int>(kInvLn2 * x + kHalf[xsb]);
      const double t = k;
      hi = x - t * kLn2Hi[0];  // exact: t * ln2hi has few significant bits
      lo = t * kLn2Lo[0];
    }
    x = hi - lo;
  } else if (hx < 0x3e300000) {  // |x| < 2^-28
    return 1.0 + x;
  }

  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
  const double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
  return scale_by_power_of_two(y, k);
}

double port_erf(double x) noexcept {
  const std::uint32_t hx = high_word(x);
  const bool negative = (hx >> 31) != 0;
  const std::uint32_t ix = hx & 0x7fffffff;

  if (ix >= 0x7ff00000) {  // NaN gives NaN, +-inf gives +-1
    return (1.0 - static_cast<double>(2 * static_cast<int>(negative))) + 1.0 / x;
  }
  if (ix < 0x3feb0000) {    // |x| < 0.84375
    if (ix < 0x3e300000) {  // |x| < 2^-28; scaled so that a subnormal x does not underflow to zero
      return 0.125 * (8.0 * x + kEfx8 * x);
    }
    const double z = x * x;
    const double r = kPp0 + z * (kPp1 + z * (kPp2 + z * (kPp3 + z * kPp4)));
    const double s = 1.0 + z * (kQq1 + z * (kQq2 + z * (kQq3 + z * (kQq4 + z * kQq5))));
    const double y = r / s;
    return x + x * y;
  }
  double y;
  if (ix < 0x40180000) {  // |x| < 6
    y = 1.0 - erfc_tail(ix, x);
  } else {
    y = 1.0 - from_words(0x00100000, 0);  // rounds to exactly 1
  }
  return negative ? -y : y;
}

}  // namespace zuna::detail
