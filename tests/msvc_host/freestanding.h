// What the MSVC-ABI host program has instead of a C runtime and the Windows headers: the few
// kernel32 calls it makes, declared by hand, a lock, and text output to standard output. Built with
// clang-cl for x86_64-pc-windows-msvc, without MSVC's headers or libraries.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

using Handle = void*;

struct SrwLock {
    void* state;
};

__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(SrwLock* lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(SrwLock* lock);
__declspec(dllimport) int __stdcall CloseHandle(Handle handle);
__declspec(dllimport) Handle
    __stdcall CreateFileMappingW(Handle file, void* attributes, uint32_t protect, uint32_t sizeHigh,
                                 uint32_t sizeLow, const wchar_t* name);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);
__declspec(dllimport) int __stdcall FreeLibrary(Handle module);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW();
__declspec(dllimport) uint32_t __stdcall GetFullPathNameW(const wchar_t* path, uint32_t size,
                                                          wchar_t* buffer, wchar_t** filePart);
__declspec(dllimport) uint32_t __stdcall GetLastError();
__declspec(dllimport) Handle __stdcall GetModuleHandleW(const wchar_t* name);
__declspec(dllimport) void* __stdcall GetProcAddress(Handle module, const char* name);
__declspec(dllimport) Handle __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) uint64_t __stdcall GetTickCount64();
__declspec(dllimport) Handle
    __stdcall LoadLibraryExW(const wchar_t* path, Handle file, uint32_t flags);
__declspec(dllimport) void* __stdcall MapViewOfFile(Handle mapping, uint32_t access,
                                                    uint32_t offsetHigh, uint32_t offsetLow,
                                                    size_t size);
__declspec(dllimport) void __stdcall Sleep(uint32_t milliseconds);
__declspec(dllimport) int __stdcall UnmapViewOfFile(const void* view);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* bytes, uint32_t size,
                                              uint32_t* written, void* overlapped);

// What the compiler may call for copies and clears of large objects.
void* memset(void* destination, int value, size_t size);
void* memcpy(void* destination, const void* source, size_t size);
int memcmp(const void* left, const void* right, size_t size);

}  // extern "C"

namespace host {

inline constexpr uint32_t kStdOutput = static_cast<uint32_t>(-11);
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kFileMapAllAccess = 0x000F001F;
inline constexpr uint32_t kLoadWithAlteredSearchPath = 0x00000008;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

bool Same(const char* left, const char* right);
bool StartsWith(const char* text, const char* prefix);
size_t Length(const char* text);
// Copies `text` into `buffer` of `size` bytes, always ending it; false when it was cut.
bool CopyText(char* buffer, size_t size, const char* text);

// Holds an SRW lock for its scope.
class Locked {
public:
    explicit Locked(SrwLock& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Locked() { ReleaseSRWLockExclusive(&lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SrwLock& lock_;
};

// One line of standard output at a time, put together from pieces.
class Line {
public:
    Line& operator<<(const char* text);
    Line& operator<<(const wchar_t* text);  // ASCII only; other characters print as '?'
    Line& operator<<(int64_t value);
    Line& operator<<(uint64_t value);
    Line& operator<<(int value) { return *this << static_cast<int64_t>(value); }
    Line& operator<<(uint32_t value) { return *this << static_cast<uint64_t>(value); }
    Line& operator<<(double value);  // fixed, nine decimals
    // Writes the line with its line end.
    ~Line();

private:
    void Put(char c);
    char text_[512];
    size_t size_ = 0;
};

}  // namespace host
