// Console input of the dialogue, the fatal exit and the elapsed-time lines.
#pragma once

#include <cstdio>
#include <string>

// One answer line: at most 1023 characters are kept, the rest of a longer
// line is dropped. Empty at end of input.
std::string ReadAnswer(std::FILE* in);

// Prints "Press Enter key to exit.", waits for one character (end of input
// ends the wait) and ends the process with status 0.
[[noreturn]] void ExitAfterEnter();

// Prints "Press Enter key to continue." and waits for one character (end of
// input ends the wait).
void WaitForEnterToContinue();

// The elapsed-time lines for the preparation and analysis milliseconds.
std::string FormatElapsedTimes(int prepMillis, int memMillis);
