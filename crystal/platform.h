// The small layer between the program and the operating system: paths are
// UTF-8 std::string with '/' separators, console output is narrow UTF-8.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// 16-byte aligned storage for the large numeric arrays. Throws std::bad_alloc
// on failure; a zero size still yields a valid (freeable) pointer.
void* AlignedAlloc(std::size_t bytes);
void AlignedFree(void* p);

template <class T>
T* AlignedNew(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  return static_cast<T*>(AlignedAlloc(count * sizeof(T)));
}

// Path of the running executable (from /proc/self/exe); empty when unknown.
std::string ExecutablePath();

// The current directory; empty when it cannot be determined.
std::string CurrentDirectory();

// The native path separator.
constexpr char kPathSeparator = '/';

// Opens a file by its UTF-8 path ("rb", "wb", ...).
std::FILE* OpenFile(const std::string& path, const char* mode);

// Flush-to-zero and denormals-are-zero in the floating-point control word of
// the calling thread (other modes unchanged).
void SetFlushDenormalsToZero();

// The spin count of a waiting OpenMP thread (GOMP_SPINCOUNT) with which
// every program linking this layer runs unless the user's environment sets
// OMP_WAIT_POLICY or GOMP_SPINCOUNT (platform.cpp tells how).
#define ORVA_SPIN_COUNT "100"

// Console standard input/output set-up: line-buffered stdout, and closed
// standard streams reopened on /dev/null, so reads see end of input and
// writes go nowhere instead of failing (or into a file opened later).
void PrepareConsole();

// True when standard input is a terminal and this process is its foreground
// job, and standard output is a terminal too: someone sees a prompt and is
// there to press a key. Input from a file or a pipe belongs to the script
// that feeds it, a background job that read its terminal would be stopped,
// and a prompt sent to a file (a loop of runs typed at the shell, each
// logged) would leave the loop waiting with nothing on the screen.
bool ConsoleIsInteractive();


