/*
 * Byte, string and output helpers for a program that has no C runtime. The first three functions
 * carry the C names so that the calls a compiler emits for large copies and clears find them. The
 * string helpers take a null text as missing or empty. A Line gathers pieces in a fixed buffer
 * through its << operators, and its destructor sends the whole line to standard output in one
 * write.
 */
#include "tests/msvc_host/freestanding.h"

extern "C" {

// Tells the linker that the program uses floating point; MSVC's C runtime would define it.
int _fltused = 0;

// Plain loops: the compiler must not turn them back into calls of themselves.
#pragma clang optimize off
void* memset(void* destination, int value, size_t size) {
    auto* bytes = static_cast<volatile unsigned char*>(destination);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(value);
    }
    return destination;
}

void* memcpy(void* destination, const void* source, size_t size) {
    auto* to = static_cast<volatile unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < size; ++i) {
        to[i] = from[i];
    }
    return destination;
}

int memcmp(const void* left, const void* right, size_t size) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (size_t i = 0; i < size; ++i) {
        // Bytes compare unsigned, as in C: 0x80 sorts after 0x7f.
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}
#pragma clang optimize on

}  // extern "C"

namespace host {

bool Same(const char* left, const char* right) {
    // A null equals only another null.
    if (left == nullptr || right == nullptr) {
        return left == right;
    }
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}

bool StartsWith(const char* text, const char* prefix) {
    if (text == nullptr) {
        return false;
    }
    while (*prefix != '\0') {
        // A text shorter than the prefix stops here at its own end, so nothing past it is read.
        if (*text++ != *prefix++) {
            return false;
        }
    }
    return true;
}

size_t Length(const char* text) {
    size_t length = 0;
    while (text != nullptr && text[length] != '\0') {
        ++length;
    }
    return length;
}

bool CopyText(char* buffer, size_t size, const char* text) {
    if (size == 0) {
        return false;
    }
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0'; ++i) {
        // The last byte is kept for the end mark: with size 4, "abc" fits, while "abcd" is stored
        // as "abc" and answers false.
        if (i + 1 == size) {
            buffer[i] = '\0';
            return false;
        }
        buffer[i] = text[i];
    }
    buffer[i] = '\0';
    return true;
}

void Line::Put(char c) {
    // Two bytes stay free for the destructor's line end, so text beyond 510 characters is dropped.
    if (size_ < sizeof(text_) - 2) {
        text_[size_++] = c;
    }
}

Line& Line::operator<<(const char* text) {
    if (text == nullptr) {
        text = "(null)";
    }
    while (*text != '\0') {
        Put(*text++);
    }
    return *this;
}

Line& Line::operator<<(const wchar_t* text) {
    while (text != nullptr && *text != L'\0') {
        Put(*text < 0x80 ? static_cast<char>(*text) : '?');
        ++text;
    }
    return *this;
}

Line& Line::operator<<(uint64_t value) {
    // Twenty digits hold the largest 64-bit value; they are made last digit first and put in
    // reverse.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        Put(digits[--count]);
    }
    return *this;
}

Line& Line::operator<<(int64_t value) {
    if (value < 0) {
        Put('-');
        // Negating as unsigned also works for the lowest int64_t, whose positive value does not
        // fit that type.
        return *this << (0 - static_cast<uint64_t>(value));
    }
    return *this << static_cast<uint64_t>(value);
}

Line& Line::operator<<(double value) {
    if (value != value) {
        return *this << "nan";
    }
    if (value < 0) {
        Put('-');
        value = -value;
    }
    if (value >= 1e15) {
        return *this << "huge";
    }
    constexpr uint64_t kScale = 1000000000;
    // Adding 0.5 rounds at the ninth decimal: 1.25 becomes 1250000000, printed as 1, a point and
    // 250000000.
    auto scaled = static_cast<uint64_t>(value * static_cast<double>(kScale) + 0.5);
    *this << scaled / kScale;
    Put('.');
    uint64_t fraction = scaled % kScale;
    for (uint64_t digit = kScale / 10; digit > 0; digit /= 10) {
        Put(static_cast<char>('0' + fraction / digit % 10));
    }
    return *this;
}

Line::~Line() {
    text_[size_++] = '\r';
    text_[size_++] = '\n';
    uint32_t written = 0;
    WriteFile(GetStdHandle(kStdOutput), text_, static_cast<uint32_t>(size_), &written, nullptr);
}

}  // namespace host
