#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes s in double quotes with escapes, the way Go's %q does: \" \\ \a \b \f \n \r \t \v,
// \xNN for control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for runes that do not
// print; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// Appends the quoted form of s to out.
void appendQuoted(std::string& out, std::string_view s);

// Decodes one UTF-8 rune at s[i]; sets len to the bytes it took. Invalid input gives
// 0xFFFD with len 1, as Go's utf8.DecodeRuneInString does.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len);

// True when the rune is one that Go's unicode.IsPrint accepts (close approximation).
bool isPrintRune(char32_t r);

}  // namespace base
