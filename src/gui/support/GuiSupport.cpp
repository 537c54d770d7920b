/*
 * Converts file names between raw bytes and QString so that the bytes survive the round trip.
 * FromPath walks the bytes, asking ValidSequence for one character at a time and escaping a single
 * byte whenever it refuses; ToPath walks the UTF-16 units and reverses both cases.
 */
#include "gui/support/GuiSupport.h"

#include <cstdint>
#include <string_view>

namespace sonnetrix {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at the start of `s` (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it does not start with one.
std::size_t ValidSequence(std::string_view s, char32_t& c) {
  // `s` must not be empty, as its first byte is read unchecked. After a return of 0, `c` may hold
  // a partial value.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t length;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Refusing surrogates also protects the round trip: ED B2 80 would decode to U+DC80, which
  // ToPath would write as the single byte 80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

QString FromPath(const std::string& s) {
  QString out;
  out.reserve(static_cast<qsizetype>(s.size()));
  std::string_view rest = s;
  while (!rest.empty()) {
    char32_t c = 0;
    if (const std::size_t length = ValidSequence(rest, c)) {
      if (c < 0x10000) {
        out += QChar(static_cast<char16_t>(c));
      } else {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
      }
      rest.remove_prefix(length);
    } else {
      out += QChar(static_cast<char16_t>(kEscapeBase + static_cast<std::uint8_t>(rest.front())));
      // Only one byte is dropped, so decoding resumes at the next: E2 82 41 becomes U+DCE2, U+DC82
      // and "A".
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string ToPath(const QString& s) {
  std::string out;
  out.reserve(static_cast<std::size_t>(s.size()));
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t u = s[i].unicode();
    // Pairs must be tested before escapes, since the low half of a real pair can fall in the
    // escape range: U+1F480 is D83D DC80, and its DC80 is not a kept byte. The ++i below skips
    // that second half.
    if (QChar::isHighSurrogate(u) && i + 1 < s.size() &&
        QChar::isLowSurrogate(s[i + 1].unicode())) {
      AppendUtf8(out, QChar::surrogateToUcs4(u, s[++i].unicode()));
    } else if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
      out += static_cast<char>(u - kEscapeBase);  // a byte FromPath kept
    } else if (QChar::isSurrogate(u)) {
      AppendUtf8(out, QChar::ReplacementCharacter);  // as QFile::encodeName
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace sonnetrix
