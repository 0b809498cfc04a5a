#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Writes s in double quotes with escapes, the way Go's %q does: \" \\ \a \b \f \n \r \t \v,
// \xNN for control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for runes that do not
// print; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// Appends the quoted form of s to out.
void appendQuoted(std::string& out, std::string_view s);

// The most bytes of a caller's value that an error text repeats.
inline constexpr std::size_t kArgQuoteBytes = 1024;

// quoteArg is quote for a value that came from a caller, so that an error about a huge
// value stays small. Up to kArgQuoteBytes bytes it is quote(s); a longer s keeps the runes
// that fit in kArgQuoteBytes bytes (a rune is never split), then "…" inside the quotes and
// the whole length after them:
//   "aaaa…" (1048576 bytes)
std::string quoteArg(std::string_view s);

// clipArg is quoteArg for texts that show a value bare, without quotes or escapes:
//   aaaa… (1048576 bytes)
std::string clipArg(std::string_view s);

// Decodes one UTF-8 rune at s[i]; sets len to the bytes it took. Invalid input gives
// 0xFFFD with len 1, as Go's utf8.DecodeRuneInString does.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len);

// True when the rune is one that Go's unicode.IsPrint accepts (close approximation).
bool isPrintRune(char32_t r);

}  // namespace base
