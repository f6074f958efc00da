#ifndef OSTREL_INTERNAL_UTF8_H
#define OSTREL_INTERNAL_UTF8_H

// Text crosses the library's interface as UTF-8 and the system's as UTF-16: every conversion
// between the two goes through here.
#include <cstddef>
#include <string>

namespace ostrel::utf8 {

// What a text that is not UTF-8 is refused with: ERROR_NO_UNICODE_TRANSLATION (1113), as the
// system's own strict conversion answers.
constexpr unsigned long invalid = 1113;

// The UTF-16 form of length bytes of UTF-8 in wide (replacing what it held): 0, or invalid for
// bytes that are not well-formed UTF-8 (a stray continuation byte, a cut sequence, an overlong
// form, an encoded surrogate, a code point above U+10FFFF), wide then empty. A NUL byte is kept.
unsigned long toWide(const char* text, std::size_t length, std::wstring& wide);
// The same for NUL-terminated text.
unsigned long toWide(const char* text, std::wstring& wide);

// The UTF-16 form of NUL-terminated text into wide, capacity units with the NUL: 0, invalid, or
// ERROR_FILENAME_EXCED_RANGE (206) when it does not fit; wide is then empty. No allocation.
unsigned long toWide(const char* text, wchar_t* wide, std::size_t capacity);

// The number of UTF-16 units of well-formed UTF-8 text, or ~0 when it is not well-formed.
std::size_t wideLength(const char* text, std::size_t length);

// The UTF-8 form of length UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::string fromWide(const wchar_t* text, std::size_t length);
// The same for NUL-terminated text (empty for null).
std::string fromWide(const wchar_t* text);

} // namespace ostrel::utf8

#endif
