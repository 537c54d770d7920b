#pragma once

#include <stdexcept>
#include <string>

namespace sonnetrix {

// A text that is not an integer; the message quotes the text.
class IntegerSyntaxError : public std::runtime_error {
 public:
  explicit IntegerSyntaxError(const std::string& text);
};

// The integer written in `text`: optional leading blanks, an optional sign, then decimal digits or
// hexadecimal digits after "$" or "0x". Nothing may follow the digits, and the value must fit an
// int; anything else throws IntegerSyntaxError.
int StrToInt(const std::string& text);

}  // namespace sonnetrix
