// Text and memory utilities for fixed-width, blank-padded byte fields (pointer + length, no
// terminator): measuring, comparing (byte-wise and case-insensitively through the collating map),
// justifying, copying, integer formatting, key comparison, and filling or testing arrays.
// Nothing here allocates; a null text counts as an empty field.
#pragma once

#include <cstdint>

namespace kav {

// The collating map: 256 bytes mapping every byte to its upper-case form; it defines the
// case-insensitive comparisons. The default maps a-z to A-Z and leaves every other byte alone;
// a host with another single-byte map installs it (the table must outlive its use; null
// restores the default).
const unsigned char* CollatingMap();
void SetCollatingMap(const unsigned char* map);

std::int64_t wzstlen(const char* text);  // length of a NUL-terminated text (0 for null)
int wzstrip(const char* text, int n);    // length of the n-byte field without trailing blanks

// Compare two fields, the shorter padded with blanks: 0 when equal, else -k or +k where k is the
// 1-based first differing position and the sign is that of a's (unsigned) byte minus b's.
int wzstcom(const char* a, int na, const char* b, int nb);
// The same through the collating map (case-insensitive).
int wzstcmn(const char* a, int na, const char* b, int nb);
// Case-insensitive comparison of n bytes: 0, or the difference of the first differing mapped
// bytes.
int wzbcup(const char* a, const char* b, int n);

// 0-based position of the first byte c among n bytes; -1 when absent or text is null.
int wzstpos(const char* text, int n, char c);
// 0-based position of the first of n bytes that is not among the m bytes of set; -1 when all are.
int wzstver(const char* text, int n, const char* set, int m);

// Justify an n-byte field in place: mode 'L'/'l' moves the content (without leading and trailing
// blanks) to offset 0, 'R'/'r' to n - l, 'C'/'c' to n - floor((n + l + 1)/2) (an odd blank goes
// right); other modes move nothing. Optional outputs: the content length l and its start (for
// other modes the number of leading blanks); an all-blank field gives 0 and 0.
void wzstjls(char* text, int n, char mode, int* len, int* pos);
int wzstjus(char* text, int n, char mode);  // wzstjls returning the content length

// Copy into a field of dstLen bytes, blank-padded; a negative dstLen is the complement (~) of the
// field length and asks for a NUL after the copied bytes instead of padding (the buffer has room
// for it). Copies min(srcLen, field length) bytes, overlap-safe; null src copies nothing.
// Returns the number of bytes copied.
int wzstmov(const char* src, int srcLen, char* dst, int dstLen);
// Copy min(n, srcLen) bytes (overlap-safe) and blank the rest of the n-byte field.
void vzmp(const char* src, int srcLen, char* dst, int n);

// Write value right-justified into a len-byte field (blanks left, '-' for negatives). Returns 0,
// or kFieldOverflow with the field filled with '*' when it does not fit.
inline constexpr std::uint32_t kFieldOverflow = 0x8000200D;
std::uint32_t wzclchr(std::int64_t value, char* buf, int len);

// Three-way comparison (-1, 0, 1) of the keys of two records at byte offset pos: len > 0 unsigned
// bytes; len == 0 int32; len < 0 doubles, where a missing value (NaN) sorts below every number and
// two missing values order by the negated signed byte 5 of their bit patterns (the standard
// missing value, byte 5 = -2, after the one with -1 and before -3, -4, ...).
int wzbcoff(const void* a, const void* b, int len, int pos);

void vzfdl(double* values, std::int64_t n, double x);      // set n doubles to x
int vzatl(char c, const char* text, int n);                 // 1 when all n bytes are c (n <= 0: 1)
int wzmisn(const double* values, std::int64_t n);           // 1 when any of n doubles is missing

}  // namespace kav
