// Built-in and user value formats. Numbers are rounded in decimal (half away from zero) on
// their shortest round-trip digits, so 2.675 with 8.2 gives 2.68, as a reader of the data
// expects, not the 2.67 that binary rounding of printf would give.
#include "runtime/data/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "numeric/missing.h"
#include "runtime/data/data_error.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

namespace {

constexpr int kMaxSignificant = 15;  // BEST shows at most 15 significant digits

// A finite non-zero number as 0.d1d2d3... x 10^point with decimal digits (no trailing zeros).
struct Decimal {
  bool negative = false;
  std::string digits;  // empty means zero
  int point = 0;
};

// The digits come from std::to_chars in scientific form with no precision, which gives the
// shortest round-trip text. For example, 123.45 gives "1.2345e+02", so digits are "12345" and
// point is 3, one more than the exponent. The sign is taken before the zero test, so -0 keeps
// negative set while its digits stay empty.
Decimal ToDecimal(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  if (v == 0) return d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    // Drops the decimal point of the mantissa and keeps its digits in order.
    if (c != '.') d.digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars does not accept a leading '+', so it is stripped; a '-' exponent is parsed as
  // it stands.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  d.point = exp10 + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Keeps the first `keep` digits, rounding half away from zero; keep <= 0 rounds at the
// position before the first digit.
void RoundKeep(Decimal& d, int keep) {
  // Zero, or a value with no digit past keep, is left as it is. A negative keep puts the rounding
  // position before an implied leading zero, so the value becomes zero.
  if (d.digits.empty() || keep >= static_cast<int>(d.digits.size())) return;
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  // Only the first dropped digit decides, which rounds the magnitude half away from zero. For
  // 2.675 (digits "2675", point 1), two decimals keep 3 digits, and the dropped '5' rounds "267"
  // up to "268".
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  d.digits.resize(static_cast<std::size_t>(keep));
  if (up) {
    int i = keep - 1;
    // The carry runs through trailing nines. Keeping 2 digits of 9.96 turns "99" into "00"; with
    // no digit left to raise, a leading '1' is inserted and point grows, giving 10.
    while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9') {
      d.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++d.digits[static_cast<std::size_t>(i)];
    } else {
      d.digits.insert(d.digits.begin(), '1');
      d.point += 1;
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

void RoundSignificant(Decimal& d, int sig) { RoundKeep(d, sig); }
// Here keep counts the digits up to `decimals` places after the point. For 0.004 with two
// decimals, point is -2, so keep is 0 and the dropped '4' leaves zero.
void RoundDecimals(Decimal& d, int decimals) { RoundKeep(d, d.point + decimals); }

// Fixed notation with exactly `decimals` places (trailing zeros kept when `pad`).
std::string FixedText(const Decimal& d, int decimals, bool pad) {
  std::string out;
  // A zero result is printed without a sign, so -0 and a negative value that rounded to zero both
  // show as 0.
  const bool zero = d.digits.empty();
  if (d.negative && !zero) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // Positions outside the stored digits read as '0'. So point 5 with digits "12" writes the
  // integer part 12000, and point -2 puts two zeros after the dot before the first digit.
  auto digit = [&](int i) { return (i >= 0 && i < n) ? d.digits[static_cast<std::size_t>(i)] : '0'; };
  if (zero || d.point <= 0) {
    out.push_back('0');
  } else {
    for (int i = 0; i < d.point; ++i) out.push_back(digit(i));
  }
  std::string frac;
  for (int k = 0; k < decimals; ++k) frac.push_back(zero ? '0' : digit(d.point + k));
  if (!pad) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  if (!frac.empty()) out += "." + frac;
  return out;
}

// Scientific notation d.dddE±x with at most `mantDecimals` decimals (trailing zeros dropped).
std::string SciText(const Decimal& d, int mantDecimals) {
  // The caller must pass a non-zero value, since digits[0] is read unchecked. FormatBest returns
  // "0" earlier, and rounding to one or more significant digits never empties the digits.
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  std::string frac;
  for (int k = 1; k <= mantDecimals && k < static_cast<int>(d.digits.size()); ++k) {
    frac.push_back(d.digits[static_cast<std::size_t>(k)]);
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  // The exponent is point - 1 because point counts the digits before the decimal point, so 1234
  // prints as 1.234E3.
  out += "E" + std::to_string(d.point - 1);
  return out;
}

// Expects a non-negative value; FormatBest passes the exponent's absolute value.
int DigitCount(int v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Gives at least one star, even for a width below 1.
std::string Stars(int width) { return std::string(static_cast<std::size_t>(std::max(width, 1)), '*'); }

bool IsCharFormatName(std::string_view name) { return !name.empty() && name[0] == '$'; }

// Trailing NULs are trimmed as well as blanks, both for the value and for the range bounds in
// MatchText.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// A width of 0 or less means no limit.
std::string CutTo(std::string_view s, int width) {
  if (width > 0 && static_cast<int>(s.size()) > width) s = s.substr(0, static_cast<std::size_t>(width));
  return std::string(s);
}

// Canonical built-in name: "" for w.d (also F), "$" (also $CHAR), "BEST", "DATETIME".
std::string CanonicalName(std::string_view name) {
  std::string up = UpperName(name);
  if (up == "F") return "";
  if (up == "$CHAR") return "$";
  return up;
}

int LongestLabel(const ValueFormatDef& def) {
  // Starting at 1 gives a width of 1 to a format with no ranges or only empty labels.
  int w = 1;
  for (const auto& r : def.ranges) w = std::max(w, static_cast<int>(r.label.size()));
  return w;
}

const ValueRange* MatchNumber(const ValueFormatDef& def, double v) {
  // Ranges are tried in order and the first match wins. OTHER is remembered wherever it sits and
  // is used only when no other range matches.
  const ValueRange* other = nullptr;
  for (const auto& r : def.ranges) {
    if (r.isOther) {
      other = &r;
      continue;
    }
    if (IsMissing(v)) {
      // A missing value matches only a range whose bounds are both NaN. Such a range, or one with
      // a single NaN bound, never matches a number.
      if (std::isnan(r.low) && std::isnan(r.high)) return &r;
      continue;
    }
    if (std::isnan(r.low) || std::isnan(r.high)) continue;
    const bool aboveLow = r.lowExcl ? v > r.low : v >= r.low;
    const bool belowHigh = r.highExcl ? v < r.high : v <= r.high;
    if (aboveLow && belowHigh) return &r;
  }
  return other;
}

const ValueRange* MatchText(const ValueFormatDef& def, std::string_view t) {
  t = TrimRight(t);
  // The value and both bounds are compared with trailing blanks and NULs removed.
  const ValueRange* other = nullptr;
  for (const auto& r : def.ranges) {
    if (r.isOther) {
      other = &r;
      continue;
    }
    const std::string_view lo = TrimRight(r.lowText), hi = TrimRight(r.highText);
    const bool aboveLow = r.lowExcl ? t > lo : t >= lo;
    const bool belowHigh = r.highExcl ? t < hi : t <= hi;
    if (aboveLow && belowHigh) return &r;
  }
  return other;
}

}  // namespace

std::string FormatSpec::ToString() const {
  // For example, {"BEST",12,0} gives "BEST12.", {"",8,2} gives "8.2", and a spec with no width
  // gives "SEXFMT.".
  std::string out = name;
  if (width > 0) out += std::to_string(width);
  out += ".";
  if (decimals > 0) out += std::to_string(decimals);
  return out;
}

FormatSpec ParseFormatSpec(std::string_view text) {
  const std::string original(text);
  // Declared to return FormatSpec so that `return fail(...)` type-checks, but it always throws.
  auto fail = [&](const std::string& why) -> FormatSpec {
    throw DataError("Invalid format '" + original + "': " + why + ".");
  };
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return fail("a format name ends with a period, as in BEST12.");
  // head holds the optional '$', the name and the width; tail holds the decimals.
  std::string_view head = text.substr(0, dot), tail = text.substr(dot + 1);
  std::string name;
  std::size_t i = 0;
  if (i < head.size() && head[i] == '$') name.push_back(head[i++]);
  const std::size_t bodyStart = i;
  // The trailing digits of head are the width, so "best12" splits into the name "best" and width
  // 12, and "8" into an empty name and width 8.
  std::size_t nameEnd = head.size();
  while (nameEnd > i && head[nameEnd - 1] >= '0' && head[nameEnd - 1] <= '9') --nameEnd;
  for (; i < nameEnd; ++i) {
    const char c = head[i];
    // A digit is allowed in the name only after its first character.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (c >= '0' && c <= '9' && i > bodyStart);
    if (!ok) return fail("unexpected character '" + std::string(1, c) + "'");
    name.push_back(c);
  }
  FormatSpec spec;
  spec.name = CanonicalName(name);
  // An empty part keeps the default 0. Text not fully consumed as an integer, or above 32767, is
  // rejected.
  auto number = [&](std::string_view s, int& out) {
    if (s.empty()) return;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || out > 32767) {
      fail("'" + std::string(s) + "' is not a width or decimal count");
    }
  };
  number(head.substr(nameEnd), spec.width);
  number(tail, spec.decimals);
  if (spec.IsCharacter() && spec.decimals != 0) fail("a character format has no decimals");
  return spec;
}

bool IsBuiltinFormat(std::string_view name) {
  const std::string c = CanonicalName(name);
  return c.empty() || c == "$" || c == "BEST" || c == "DATETIME";
}

void FormatCatalog::Define(ValueFormatDef def) {
  const std::string& n = def.name;
  const std::string shown = "'" + n + "'";
  // "$" alone is a character format with an empty name.
  if (n.empty() || (n == "$")) throw DataError("A value format needs a name.");
  if (n.size() > kMaxNameLength) throw DataError("The format name " + shown + " is longer than 32 characters.");
  if (n.back() >= '0' && n.back() <= '9') {
    throw DataError("The format name " + shown + " ends in a digit; a format name cannot, since the width follows it.");
  }
  if (IsCharFormatName(n) != def.isChar) {
    throw DataError(def.isChar ? "The character format " + shown + " must start with '$'."
                               : "The numeric format " + shown + " cannot start with '$'.");
  }
  // For a character format, the name check runs on the text after the '$'.
  const std::string_view body = def.isChar ? std::string_view(n).substr(1) : std::string_view(n);
  if (!IsValidV7Name(body)) throw DataError("The format name " + shown + " is not a valid name.");
  if (IsBuiltinFormat(n) || UpperName(n) == "BEST" || UpperName(n) == "F") {
    throw DataError("The format name " + shown + " is the name of a built-in format.");
  }
  int others = 0;
  for (const auto& r : def.ranges) {
    if (r.isOther) {
      ++others;
      continue;
    }
    if (!def.isChar && !std::isnan(r.low) && !std::isnan(r.high) && r.low > r.high) {
      throw DataError("In format " + shown + " the range for '" + r.label + "' starts above its end.");
    }
    // Character ranges are ordered by their trimmed texts, the same comparison MatchText uses.
    if (def.isChar && TrimRight(r.lowText) > TrimRight(r.highText)) {
      throw DataError("In format " + shown + " the range for '" + r.label + "' starts above its end.");
    }
  }
  if (others > 1) throw DataError("The format " + shown + " has more than one OTHER range.");
  // The format is stored, and renamed, under its upper-case key. This replaces any earlier format
  // of that name and lets Find and Remove match in any case.
  std::string key = UpperName(n);
  def.name = key;
  formats_[key] = std::move(def);
}

const ValueFormatDef* FormatCatalog::Find(std::string_view name) const {
  auto it = formats_.find(UpperName(name));
  return it == formats_.end() ? nullptr : &it->second;
}

bool FormatCatalog::Remove(std::string_view name) { return formats_.erase(UpperName(name)) > 0; }

std::vector<std::string> FormatCatalog::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : formats_) out.push_back(k);
  return out;
}

int DefaultFormatWidth(const FormatSpec& spec, const FormatCatalog* catalog) {
  const std::string name = CanonicalName(spec.name);
  if (name.empty() || name == "BEST") return 12;
  if (name == "DATETIME") return 16;
  if (name == "$") return 0;
  if (catalog != nullptr) {
    if (const auto* def = catalog->Find(name)) return LongestLabel(*def);
  }
  return 12;
}

std::string FormatBest(double v, int w) {
  if (IsMissing(v)) return ".";
  if (std::isinf(v)) return v > 0 ? "I" : "-I";
  if (w < 1) w = 12;
  Decimal d = ToDecimal(v);
  if (d.digits.empty()) return "0";
  // Every choice below works on at most 15 significant digits; need is how many of them remain
  // after trailing zeros are dropped.
  RoundSignificant(d, kMaxSignificant);
  const int need = static_cast<int>(d.digits.size());
  const int sign = d.negative ? 1 : 0;

  // Fixed candidate: how many places fit and how many significant digits they show.
  int fixedDec = -1, fixedShown = -1;
  // Fixed notation fits only if the sign and the integer part fit; room is what is left after the
  // '.'. For 3.14159 at width 5: need is 6, point 1 and room 3, so there are 3 decimals showing 4
  // digits.
  if (d.point > 0) {
    if (sign + d.point <= w) {
      const int room = w - sign - d.point - 1;
      fixedDec = std::clamp(need - d.point, 0, std::max(room, 0));
      fixedShown = std::min(need, d.point + fixedDec);
    }
  } else {
    // When the value is below 1, the -point zeros after "0." must leave room for at least one
    // significant digit.
    const int room = w - sign - 2;  // "0."
    const int zeros = -d.point;
    if (room > zeros) {
      fixedDec = std::min(room, zeros + need);
      fixedShown = fixedDec - zeros;
    }
  }
  // Scientific candidate.
  int sciDec = -1, sciShown = -1;
  {
    // The exponent text is 'E', its digits, and a '-' when the exponent is negative. For 3.14159
    // it is "E0" (2 characters), so width 5 leaves room 2: one decimal and two digits shown, and
    // fixed wins 4 to 2.
    const int expLen = 1 + DigitCount(std::abs(d.point - 1)) + (d.point - 1 < 0 ? 1 : 0);
    const int room = w - sign - 1 - expLen;
    if (room >= 0) {
      // A room of 1 can hold only the dot, so it shows no decimals.
      sciDec = room >= 2 ? std::min(room - 1, need - 1) : 0;
      sciShown = sciDec + 1;
    }
  }
  const bool smallValue = d.point <= -4;  // below 1E-4 a tie goes to scientific notation
  // Fixed wins when it shows more digits or ties, except that a tie for a small value goes to
  // scientific.
  const bool useFixed =
      fixedShown > 0 && (sciShown < 0 || fixedShown > sciShown || (fixedShown == sciShown && !smallValue));
  if (useFixed) {
    // Rounding can carry into a new integer digit (9.99 at one decimal becomes 10.0), so fewer
    // places are tried until the text fits.
    for (int dec = fixedDec; dec >= 0; --dec) {
      Decimal r = d;
      RoundDecimals(r, dec);
      std::string s = FixedText(r, dec, false);
      if (static_cast<int>(s.size()) <= w) return s;
    }
  }
  if (sciShown > 0) {
    for (int dec = sciDec; dec >= 0; --dec) {
      Decimal r = d;
      RoundSignificant(r, dec + 1);
      std::string s = SciText(r, dec);
      if (static_cast<int>(s.size()) <= w) return s;
    }
  }
  // Reached when neither notation fits, for example 123456 at width 2, which leaves no room even
  // for "1E5".
  return Stars(w);
}

std::string FormatFixed(double v, int w, int decimals) {
  if (IsMissing(v)) return ".";
  if (w < 1) w = 12;
  // Infinity goes to BEST, which shows "I" or "-I".
  if (std::isinf(v)) return FormatBest(v, w);
  Decimal d = ToDecimal(v);
  RoundDecimals(d, decimals);
  std::string s = FixedText(d, decimals, true);
  if (static_cast<int>(s.size()) <= w) return s;
  // Text wider than w, including growth from a rounding carry, falls back to BEST at the same
  // width, which uses fewer decimals or switches notation.
  return FormatBest(v, w);
}

std::string FormatDatetime(double seconds, int w, int decimals) {
  if (IsMissing(seconds)) return ".";
  if (w < 1) w = 16;
  // The magnitude bound keeps the floored value within long long for the conversion below.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) return Stars(w);
  const double whole = std::floor(seconds);
  const auto total = static_cast<long long>(whole);
  long long days = total / 86400;
  long long secs = total % 86400;
  // Integer division truncates toward zero, so a negative time is moved into the previous day: -1
  // second becomes day -1 at 86399 seconds, that is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1960-01-01 (days from 1970-01-01 minus 3653), after
  // H. Hinnant's days_from_civil inverse.
  long long z = days - 3653 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  char buf[96];
  const int hh = static_cast<int>(secs / 3600), mm = static_cast<int>(secs / 60 % 60),
            ss = static_cast<int>(secs % 60);
  const int dd = static_cast<int>(day);
  const char* mon = kMonths[month - 1];
  // Keeps the two-digit year within 0..99, for negative years as well.
  const int yy = static_cast<int>(((year % 100) + 100) % 100);
  // Each width tier adds one field. Below 10 there is only ddMONyy (7 characters), then hours,
  // minutes and seconds are added. From 18 up a four-digit year is used, 18 characters in all.
  if (w < 10) {
    std::snprintf(buf, sizeof buf, "%02d%s%02d", dd, mon, yy);
  } else if (w < 13) {
    std::snprintf(buf, sizeof buf, "%02d%s%02d:%02d", dd, mon, yy, hh);
  } else if (w < 16) {
    std::snprintf(buf, sizeof buf, "%02d%s%02d:%02d:%02d", dd, mon, yy, hh, mm);
  } else if (w < 18) {
    std::snprintf(buf, sizeof buf, "%02d%s%02d:%02d:%02d:%02d", dd, mon, yy, hh, mm, ss);
  } else {
    std::snprintf(buf, sizeof buf, "%02d%s%04lld:%02d:%02d:%02d", dd, mon, year, hh, mm, ss);
    std::string s = buf;
    // A fraction needs a dot plus digits beyond the 18 characters, so width 19 allows none and
    // width 22 allows up to 3 places.
    const int places = std::min(decimals, w - 19);
    if (places > 0) {
      Decimal f = ToDecimal(seconds - whole);
      RoundDecimals(f, places);
      std::string frac = FixedText(f, places, true);  // "0.xxx" (a carry to 1 is cut off)
      // Only the part from the dot onward is appended, dropping FixedText's leading "0".
      s += frac.substr(frac.find('.'));
    }
    return static_cast<int>(s.size()) <= w ? s : Stars(w);
  }
  return buf;
}

std::string FormatNumber(const FormatSpec& spec, double v, const FormatCatalog* catalog) {
  const std::string name = CanonicalName(spec.name);
  const int w = spec.width;
  // A width of 0 skips the check and uses the format's default.
  auto checkWidth = [&](int lo, int hi) {
    if (w != 0 && (w < lo || w > hi)) {
      throw DataError("The width " + std::to_string(w) + " of format " + spec.ToString() +
                      " is outside " + std::to_string(lo) + ".." + std::to_string(hi) + ".");
    }
  };
  // An empty spec, with no width or decimals, means BEST12.
  if (name == "BEST" || (name.empty() && spec.width == 0 && spec.decimals == 0)) {
    checkWidth(1, 32);
    return FormatBest(v, w == 0 ? 12 : w);
  }
  if (name.empty()) {
    checkWidth(1, 32);
    const int ww = w == 0 ? 12 : w;
    if (spec.decimals >= ww) {
      throw DataError("Format " + spec.ToString() + " has as many decimals as its width.");
    }
    return FormatFixed(v, ww, spec.decimals);
  }
  if (name == "DATETIME") {
    checkWidth(7, 40);
    return FormatDatetime(v, w == 0 ? 16 : w, spec.decimals);
  }
  // The $ format applied to a number falls back to BEST, with the width capped at 32, as do
  // character user formats and unmatched values below.
  if (name == "$") return FormatBest(v, w == 0 ? 12 : std::min(w, 32));
  const ValueFormatDef* def = catalog ? catalog->Find(name) : nullptr;
  if (def == nullptr) throw DataError("The format " + spec.name + " is not defined.");
  if (def->isChar) return FormatBest(v, w == 0 ? 12 : std::min(w, 32));
  // A matching label is cut to the width, or shown whole when no width is given.
  if (const ValueRange* r = MatchNumber(*def, v)) return CutTo(r->label, w);
  return FormatBest(v, w == 0 ? 12 : std::min(w, 32));
}

std::string FormatText(const FormatSpec& spec, std::string_view text, const FormatCatalog* catalog) {
  const std::string name = CanonicalName(spec.name);
  const int w = spec.width;
  // Built-in numeric formats leave a text unchanged apart from trimming; only $ with a width cuts
  // it.
  if (name.empty() || name == "$" || name == "BEST" || name == "DATETIME") {
    return CutTo(TrimRight(text), name == "$" ? w : 0);
  }
  const ValueFormatDef* def = catalog ? catalog->Find(name) : nullptr;
  if (def == nullptr) throw DataError("The format " + spec.name + " is not defined.");
  if (!def->isChar) return std::string(TrimRight(text));
  if (const ValueRange* r = MatchText(*def, text)) return CutTo(r->label, w);
  // A text that matches no range is shown as itself, trimmed and cut to the width.
  return CutTo(TrimRight(text), w);
}

}  // namespace kav::runtime
