// Blank-padded field utilities: comparison with padding and the collating map, justification,
// copies, integer fields, record-key comparison with the missing-value order, array fill/test.
#include "numeric/text.h"

#include <cmath>
#include <cstring>

namespace kav {

namespace {

struct DefaultMap {
  unsigned char map[256];
  DefaultMap() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>(c - 'a' + 'A');
  }
};
const DefaultMap g_default;
const unsigned char* g_map = g_default.map;

// Past the end of a field this yields a blank, which is how the shorter field gets padded.
// Example: a = "AB" (2 bytes) and b = "AB C" (4 bytes). Position 2 is blank against blank.
// Position 3 is a padded blank (0x20) against 'C' (0x43), so FieldCompare returns -(3 + 1) = -4.
unsigned char Byte(const char* s, int i, int n) {
  return i < n ? static_cast<unsigned char>(s[i]) : static_cast<unsigned char>(' ');
}

template <typename Map>
int FieldCompare(const char* a, int na, const char* b, int nb, Map map) {
  // A null pointer or a negative length counts as an empty field, which then compares like all
  // blanks: null against "  " gives 0.
  if (a == nullptr || na < 0) na = 0;
  if (b == nullptr || nb < 0) nb = 0;
  const int n = na > nb ? na : nb;
  for (int i = 0; i < n; ++i) {
    const unsigned char x = map(Byte(a, i, na)), y = map(Byte(b, i, nb));
    // The position is made 1-based so that 0 stays reserved for equal fields.
    if (x != y) return x < y ? -(i + 1) : i + 1;
  }
  return 0;
}

}  // namespace

const unsigned char* CollatingMap() { return g_map; }
// Only the pointer is stored, so the caller's table is referenced rather than copied.
void SetCollatingMap(const unsigned char* map) { g_map = map != nullptr ? map : g_default.map; }

std::int64_t wzstlen(const char* text) {
  return text == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(text));
}

// A null text, or a field that is all blanks or has n <= 0, gives 0.
int wzstrip(const char* text, int n) {
  if (text == nullptr) return 0;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n > 0 ? n : 0;
}

int wzstcom(const char* a, int na, const char* b, int nb) {
  return FieldCompare(a, na, b, nb, [](unsigned char c) { return c; });
}

int wzstcmn(const char* a, int na, const char* b, int nb) {
  // The map pointer is read once per call, so a whole comparison uses a single table.
  const unsigned char* map = g_map;
  return FieldCompare(a, na, b, nb, [map](unsigned char c) { return map[c]; });
}

// Unlike wzstcmn, this neither pads nor checks for null, and it returns the raw difference.
// Example: 'a' against 'C' maps to 65 and 67, giving -2.
int wzbcup(const char* a, const char* b, int n) {
  const unsigned char* map = g_map;
  for (int i = 0; i < n; ++i) {
    const int x = map[static_cast<unsigned char>(a[i])], y = map[static_cast<unsigned char>(b[i])];
    if (x != y) return x - y;
  }
  return 0;
}

int wzstpos(const char* text, int n, char c) {
  if (text == nullptr) return -1;
  for (int i = 0; i < n; ++i)
    if (text[i] == c) return i;
  return -1;
}

int wzstver(const char* text, int n, const char* set, int m) {
  for (int i = 0; i < n; ++i) {
    bool inSet = false;
    // The inner loop stops at the first match. With m <= 0 no byte is in the set, so any n > 0
    // returns 0.
    for (int j = 0; j < m && !inSet; ++j) inSet = text[i] == set[j];
    if (!inSet) return i;
  }
  return -1;
}

void wzstjls(char* text, int n, char mode, int* len, int* pos) {
  int first = 0;
  while (first < n && text[first] == ' ') ++first;
  // Also taken when n == 0, so an empty field reports length 0 at position 0.
  if (first == n) {
    if (len != nullptr) *len = 0;
    if (pos != nullptr) *pos = 0;
    return;
  }
  int last = n;
  while (text[last - 1] == ' ') --last;
  const int l = last - first;
  int target;
  switch (mode) {
    case 'L': case 'l': target = 0; break;
    case 'R': case 'r': target = n - l; break;
    // Example: n = 10 and l = 3 give target = 10 - 14/2 = 3, leaving 3 blanks on the left and 4 on
    // the right.
    case 'C': case 'c': target = n - (n + l + 1) / 2; break;
    default: target = first; break;
  }
  // memmove copes with the content overlapping itself; the two memsets then blank everything
  // before and after it. When target equals first, the blanks are already in place.
  if (target != first) {
    std::memmove(text + target, text + first, static_cast<std::size_t>(l));
    std::memset(text, ' ', static_cast<std::size_t>(target));
    std::memset(text + target + l, ' ', static_cast<std::size_t>(n - target - l));
  }
  if (len != nullptr) *len = l;
  if (pos != nullptr) *pos = target;
}

int wzstjus(char* text, int n, char mode) {
  int l = 0;
  wzstjls(text, n, mode, &l, nullptr);
  return l;
}

int wzstmov(const char* src, int srcLen, char* dst, int dstLen) {
  const bool terminate = dstLen < 0;
  // The complement recovers the field length: dstLen = -11 gives a field of 10, and the NUL lands
  // at most at dst[10].
  const int field = terminate ? ~dstLen : dstLen;
  int n = src == nullptr || srcLen < 0 ? 0 : (srcLen < field ? srcLen : field);
  if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n));
  if (terminate)
    dst[n] = '\0';
  else if (field > n)
    std::memset(dst + n, ' ', static_cast<std::size_t>(field - n));
  return n;
}

void vzmp(const char* src, int srcLen, char* dst, int n) {
  const int m = src == nullptr || srcLen < 0 ? 0 : (srcLen < n ? srcLen : n);
  if (m > 0) std::memmove(dst, src, static_cast<std::size_t>(m));
  if (n > m) std::memset(dst + m, ' ', static_cast<std::size_t>(n - m));
}

std::uint32_t wzclchr(std::int64_t value, char* buf, int len) {
  char digits[24];
  int nd = 0;
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64 has a
  // representable magnitude; its 19 digits fit in digits[24].
  std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[nd++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  // The do-while always yields at least one digit, so need >= 1 and len <= 0 always reports
  // overflow without writing. Example: -42 in 5 bytes needs 3, giving "  -42".
  const int need = nd + (value < 0 ? 1 : 0);
  if (len <= 0) return need > 0 ? kFieldOverflow : 0;
  if (need > len) {
    std::memset(buf, '*', static_cast<std::size_t>(len));
    return kFieldOverflow;
  }
  std::memset(buf, ' ', static_cast<std::size_t>(len - need));
  int at = len - need;
  if (value < 0) buf[at++] = '-';
  while (nd > 0) buf[at++] = digits[--nd];
  return 0;
}

int wzbcoff(const void* a, const void* b, int len, int pos) {
  const char* pa = static_cast<const char*>(a) + pos;
  const char* pb = static_cast<const char*>(b) + pos;
  if (len > 0) {
    const int c = std::memcmp(pa, pb, static_cast<std::size_t>(len));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (len == 0) {
    // memcpy reads the key at any byte offset without requiring alignment.
    std::int32_t x, y;
    std::memcpy(&x, pa, sizeof x);
    std::memcpy(&y, pb, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x, y;
  std::memcpy(&x, pa, sizeof x);
  std::memcpy(&y, pb, sizeof y);
  const bool mx = std::isnan(x), my = std::isnan(y);
  if (mx && my) {
    // Byte 5 (little-endian) holds the kind of missing value.
    const int kx = -static_cast<std::int8_t>(pa[5]), ky = -static_cast<std::int8_t>(pb[5]);
    return kx < ky ? -1 : (kx > ky ? 1 : 0);
  }
  // With exactly one value missing, the missing one sorts first.
  if (mx) return -1;
  if (my) return 1;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void vzfdl(double* values, std::int64_t n, double x) {
  for (std::int64_t i = 0; i < n; ++i) values[i] = x;
}

int vzatl(char c, const char* text, int n) {
  for (int i = 0; i < n; ++i)
    if (text[i] != c) return 0;
  return 1;
}

int wzmisn(const double* values, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (std::isnan(values[i])) return 1;
  return 0;
}

}  // namespace kav
