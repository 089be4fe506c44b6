// Console input of the dialogue, the fatal exit, and the stopwatch of a run
// with its elapsed-time lines.
#pragma once

#include <cstdio>
#include <string>

// One answer line: at most 1023 characters are kept, the rest of a longer
// line is dropped. Empty at end of input.
std::string ReadAnswer(std::FILE* in);

// Exit status of a run that failed: a fatal exit, or an analysis whose
// result files could not all be written. A complete run ends with 0.
inline constexpr int kExitFailure = 1;

// Prints "Press Enter key to exit.", waits for one character when the
// console is interactive (ConsoleIsInteractive) and ends the process with
// kExitFailure. Input from a file or a pipe is not read.
[[noreturn]] void ExitAfterEnter();

// Prints "Press Enter key to continue." and waits for one character when
// the console is interactive; input from a file or a pipe is not read.
void WaitForEnterToContinue();

// Adds the wall-clock milliseconds since *t0 to *millis and restarts *t0.
void StopwatchLap(double* t0, int* millis);

// The elapsed-time lines for the preparation and analysis milliseconds.
std::string FormatElapsedTimes(int prepMillis, int memMillis);
