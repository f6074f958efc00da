#include "ostrel/internal/Utf8.h"

#include <cwchar>

namespace ostrel::utf8 {

namespace {

constexpr unsigned long fileNameTooLong = 206; // ERROR_FILENAME_EXCED_RANGE
constexpr std::size_t notUtf8 = ~std::size_t{0};

// Decodes the code point that starts at text[i], of at most end - i bytes, into code and moves
// i past it; false for a sequence that is not well-formed (RFC 3629: shortest form only, no
// surrogates, nothing above U+10FFFF).
bool decode(const unsigned char* text, std::size_t end, std::size_t& i, char32_t& code) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
        code = lead;
        ++i;
        return true;
    }
    std::size_t extra;
    char32_t lowest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        lowest = 0x80;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        lowest = 0x800;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        lowest = 0x10000;
        code = lead & 0x07u;
    } else {
        return false;
    }
    if (end - i <= extra)
        return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        const unsigned char next = text[i + k];
        if ((next & 0xC0u) != 0x80u)
            return false;
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    i += extra + 1;
    return true;
}

// Calls put(unit) for each UTF-16 unit of the text; false when the text is not UTF-8.
template <class Put> bool eachUnit(const char* text, std::size_t length, Put put) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        char32_t code;
        if (!decode(bytes, length, i, code))
            return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            put(static_cast<wchar_t>(0xD800 + (code >> 10)));
            put(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            put(static_cast<wchar_t>(code));
        }
    }
    return true;
}

} // namespace

std::size_t wideLength(const char* text, std::size_t length) {
    std::size_t units = 0;
    return eachUnit(text, length, [&](wchar_t) { ++units; }) ? units : notUtf8;
}

unsigned long toWide(const char* text, std::size_t length, std::wstring& wide) {
    wide.clear();
    const std::size_t units = wideLength(text, length);
    if (units == notUtf8)
        return invalid;
    wide.reserve(units);
    eachUnit(text, length, [&](wchar_t unit) { wide.push_back(unit); });
    return 0;
}

unsigned long toWide(const char* text, std::wstring& wide) {
    return toWide(text, text != nullptr ? std::char_traits<char>::length(text) : 0, wide);
}

unsigned long toWide(const char* text, wchar_t* wide, std::size_t capacity) {
    if (capacity == 0)
        return fileNameTooLong;
    wide[0] = 0;
    const std::size_t length = text != nullptr ? std::char_traits<char>::length(text) : 0;
    const std::size_t units = wideLength(text, length);
    if (units == notUtf8)
        return invalid;
    if (units >= capacity)
        return fileNameTooLong;
    std::size_t n = 0;
    eachUnit(text, length, [&](wchar_t unit) { wide[n++] = unit; });
    wide[n] = 0;
    return 0;
}

std::string fromWide(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t code = static_cast<char16_t>(text[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length &&
            static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::string fromWide(const wchar_t* text) {
    return text != nullptr ? fromWide(text, std::wcslen(text)) : std::string();
}

} // namespace ostrel::utf8
