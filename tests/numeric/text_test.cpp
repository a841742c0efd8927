// Tests of the blank-padded field utilities: the pinned comparison, justification, copy and
// integer-field cases, the missing-value key order, and a brute-force oracle for comparisons.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include "numeric/missing.h"
#include "numeric/text.h"

namespace kav {
namespace {

// A nonzero result is the 1-based position of the first unequal byte, negative when the first
// field is lower, with the shorter field read as padded with blanks: "A" against "AB" differs at
// 2, where a blank is below 'B', giving -2. A null field reads as all blanks. wzstcmn folds case
// first, and wzbcup returns the difference of the first unequal upper-cased bytes.
TEST(FieldCompare, PinnedCases) {
  EXPECT_EQ(wzstcom("AB", 2, "AB  ", 4), 0);
  EXPECT_EQ(wzstcom("ab", 2, "AB", 2), 1);
  EXPECT_EQ(wzstcmn("ab", 2, "AB", 2), 0);
  EXPECT_EQ(wzstcom("A", 1, "AB", 2), -2);
  EXPECT_EQ(wzstcom(nullptr, 0, "  ", 2), 0);
  EXPECT_EQ(wzstcom("x", 1, nullptr, 3), 1);
  EXPECT_EQ(wzstcmn("Name", 4, "NAMES", 5), -5);
  EXPECT_EQ(wzbcup("abc", "ABD", 3), 'C' - 'D');
  EXPECT_EQ(wzbcup("abc", "ABC", 3), 0);
}

// Oracle: pad both to the longer length, compare position by position.
TEST(FieldCompare, AgreesWithPaddedComparisonOnRandomFields) {
  std::mt19937 gen(4);
  // Bytes above 127 make signed and unsigned order disagree, so the oracle compares them as
  // unsigned char.
  const char alphabet[] = {' ', 'a', 'A', 'b', 'B', '\x80', '\xff'};
  std::uniform_int_distribution<int> len(0, 5), pick(0, 6);
  for (int t = 0; t < 20000; ++t) {
    std::string a(static_cast<std::size_t>(len(gen)), ' '), b(static_cast<std::size_t>(len(gen)), ' ');
    for (auto& c : a) c = alphabet[pick(gen)];
    for (auto& c : b) c = alphabet[pick(gen)];
    std::string pa = a, pb = b;
    // Padding both fields to the longer length makes trailing blanks insignificant.
    pa.resize(std::max(a.size(), b.size()), ' ');
    pb.resize(pa.size(), ' ');
    int want = 0, wantCi = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
      const auto x = static_cast<unsigned char>(pa[i]), y = static_cast<unsigned char>(pb[i]);
      if (want == 0 && x != y) want = x < y ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
      const int ux = (x >= 'a' && x <= 'z') ? x - 32 : x;  // the default map folds ASCII only
      const int uy = (y >= 'a' && y <= 'z') ? y - 32 : y;
      if (wantCi == 0 && ux != uy) wantCi = ux < uy ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
    }
    const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
    ASSERT_EQ(wzstcom(a.data(), na, b.data(), nb), want) << '"' << a << "\" \"" << b << '"';
    ASSERT_EQ(wzstcmn(a.data(), na, b.data(), nb), wantCi) << '"' << a << "\" \"" << b << '"';
  }
}

// An installed map replaces the default folding entirely: the identity table with one entry
// changed joins the two accented bytes but leaves 'a' and 'A' apart. Installing null brings the
// ASCII folding back for the other tests.
TEST(FieldCompare, InstalledCollatingMap) {
  unsigned char map[256];
  for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
  map[0xE9] = 0xC9;  // a single-byte encoding's e-acute -> E-acute
  SetCollatingMap(map);
  EXPECT_EQ(wzstcmn("\xE9", 1, "\xC9", 1), 0);
  EXPECT_NE(wzstcmn("a", 1, "A", 1), 0);  // this map does not fold ASCII
  SetCollatingMap(nullptr);
  EXPECT_EQ(wzstcmn("a", 1, "A", 1), 0);
}

// wzstpos gives the zero-based index of the first match or -1, and wzstver gives the index of the
// first byte outside the set, or -1 when there is none. vzatl gives 1 when every byte is the
// character, an empty field included.
TEST(Fields, MeasureAndSearch) {
  EXPECT_EQ(wzstlen("abc"), 3);
  EXPECT_EQ(wzstlen(nullptr), 0);
  EXPECT_EQ(wzstrip("ab  ", 4), 2);
  EXPECT_EQ(wzstrip("    ", 4), 0);
  EXPECT_EQ(wzstpos("abcb", 4, 'b'), 1);
  EXPECT_EQ(wzstpos("abcb", 4, 'z'), -1);
  EXPECT_EQ(wzstpos(nullptr, 4, 'a'), -1);
  EXPECT_EQ(wzstver("  ab", 4, " ", 1), 2);
  EXPECT_EQ(wzstver("aab", 3, "ab", 2), -1);
  EXPECT_EQ(vzatl('*', "***", 3), 1);
  EXPECT_EQ(vzatl('*', "*-*", 3), 0);
  EXPECT_EQ(vzatl('*', nullptr, 0), 1);
}

// len counts from the first to the last nonblank, inner blanks included, and pos is where that
// text starts afterwards. Modes work in either case, and an unknown mode leaves the field alone
// but still reports both. Centring puts the odd blank on the right: "  ab   " has 5 spare bytes
// and gets pos 2.
TEST(Fields, Justify) {
  struct Case {
    const char* in;
    char mode;
    const char* out;
    int len, pos;
  };
  const Case cases[] = {
      {"  ab  ", 'R', "    ab", 2, 4}, {"  ab  ", 'C', "  ab  ", 2, 2}, {"  ab  ", 'l', "ab    ", 2, 0},
      {"  ab   ", 'c', "  ab   ", 2, 2}, {" abc   ", 'C', "  abc  ", 3, 2}, {"  ab  ", 'x', "  ab  ", 2, 2},
      {"      ", 'R', "      ", 0, 0}, {"a b   ", 'r', "   a b", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " " + c.mode);
    std::string s = c.in;
    int len = -1, pos = -1;
    wzstjls(s.data(), static_cast<int>(s.size()), c.mode, &len, &pos);
    EXPECT_EQ(s, c.out);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(pos, c.pos);
    std::string t = c.in;
    EXPECT_EQ(wzstjus(t.data(), static_cast<int>(t.size()), c.mode), c.len);
  }
}

// A plain destination length pads with blanks and writes nothing past it. A complemented ~n copies
// at most n bytes and ends them with a NUL instead of padding, so it needs n + 1 bytes. The result
// counts the source bytes copied, which is 4 for "abcdefg" under ~4.
TEST(Fields, Copy) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(wzstmov("abc", 3, buf, 5), 3);
  EXPECT_EQ(std::string(buf, 6), "abc  #");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(wzstmov("abc", 3, buf, ~5), 3);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));
  EXPECT_EQ(wzstmov("abcdefg", 7, buf, ~4), 4);
  EXPECT_EQ(std::string(buf, 5), std::string("abcd\0", 5));
  EXPECT_EQ(wzstmov(nullptr, 3, buf, 3), 0);
  EXPECT_EQ(std::string(buf, 3), "   ");
  char over[] = "abcdef";
  EXPECT_EQ(wzstmov(over + 1, 4, over, 5), 4);  // overlapping
  EXPECT_EQ(std::string(over, 5), "bcde ");
  char f[6];
  vzmp("xy", 2, f, 6);
  EXPECT_EQ(std::string(f, 6), "xy    ");
  vzmp("abcdefgh", 8, f, 6);
  EXPECT_EQ(std::string(f, 6), "abcdef");
}

// On overflow the field is filled with '*' and kFieldOverflow is returned; INT64_MIN takes exactly
// 20 bytes, the sign and 19 digits.
TEST(Fields, IntegerField) {
  struct Case {
    std::int64_t v;
    int len;
    const char* out;
    std::uint32_t status;
  };
  const Case cases[] = {
      {-42, 3, "-42", 0}, {-42, 2, "**", kFieldOverflow}, {7, 3, "  7", 0}, {0, 1, "0", 0},
      {123456, 5, "*****", kFieldOverflow}, {INT64_MIN, 20, "-9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    char buf[24];
    EXPECT_EQ(wzclchr(c.v, buf, c.len), c.status) << c.v;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(c.len)), c.out) << c.v;
  }
}

// withByte5 keeps a fixed top 16 bits and varies only bits 40 to 47. Byte -1 sorts below
// MissingValue, byte -3 sorts above it, and MissingValue sorts below -1e308.
TEST(Keys, MissingValueOrder) {
  auto withByte5 = [](signed char b) {
    std::uint64_t bits = 0xFFFF000000000000ULL | (static_cast<std::uint64_t>(static_cast<unsigned char>(b)) << 40);
    return std::bit_cast<double>(bits);
  };
  auto cmp = [](double x, double y) {
    // Each value sits at byte 3 of a zeroed buffer, the same 3 that is passed as the last
    // argument.
    char a[16] = {}, b[16] = {};
    std::memcpy(a + 3, &x, 8);
    std::memcpy(b + 3, &y, 8);
    return wzbcoff(a, b, -1, 3);
  };
  EXPECT_EQ(cmp(MissingValue(), -1e308), -1);
  EXPECT_EQ(cmp(-1e308, MissingValue()), 1);
  EXPECT_EQ(cmp(withByte5(-1), MissingValue()), -1);
  EXPECT_EQ(cmp(MissingValue(), withByte5(-3)), -1);
  EXPECT_EQ(cmp(MissingValue(), MissingValue()), 0);
  EXPECT_EQ(cmp(1.5, 2.5), -1);
  EXPECT_EQ(cmp(2.5, 2.5), 0);
  const std::int32_t i1 = -5, i2 = 3;
  EXPECT_EQ(wzbcoff(&i1, &i2, 0, 0), -1);
  EXPECT_EQ(wzbcoff("a\xff", "a\x01", 2, 0), 1);  // unsigned bytes
  EXPECT_EQ(wzbcoff("ab", "ab", 2, 0), 0);
}

// wzmisn reports whether any value is missing rather than how many, and vzfdl fills only the first
// n, each bit for bit kMissingBits.
TEST(Arrays, FillAndMissing) {
  double v[4] = {1, 2, 3, 4};
  EXPECT_EQ(wzmisn(v, 4), 0);
  vzfdl(v, 3, MissingValue());
  EXPECT_EQ(wzmisn(v, 4), 1);
  EXPECT_EQ(v[3], 4.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[0]), kMissingBits);
}

}  // namespace
}  // namespace kav
