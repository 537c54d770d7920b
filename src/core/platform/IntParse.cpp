/*
 * Turns a whole text into an int or throws IntegerSyntaxError. StrToInt strips blanks, sign and
 * base prefix in that order, then accumulates the digits that DigitValue accepts for the base.
 */
#include "platform/IntParse.h"

#include <climits>
#include <cstdint>

namespace sonnetrix {

IntegerSyntaxError::IntegerSyntaxError(const std::string& text)
    : std::runtime_error("'" + text + "' is not a valid integer value") {}

namespace {

// Gives -1 for a character that is no digit in this base: 'a' is 10 in base 16 but refused in base
// 10.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

int StrToInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches an empty text, a lone sign and a bare "$" or "0x".
  if (i == text.size()) throw IntegerSyntaxError(text);

  // The magnitude may reach INT_MAX + 1 for the most negative value.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) throw IntegerSyntaxError(text);
    magnitude = magnitude * base + digit;
    // Checking after each digit keeps the 64-bit magnitude from overflowing. "2147483648" exceeds
    // the limit by one and throws, while "-2147483648" just fits.
    if (magnitude > limit) throw IntegerSyntaxError(text);
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

}  // namespace sonnetrix
