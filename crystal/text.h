// Line readers, crystallographic numbers and an in-place tokenizer.
#pragma once

#include <cstdio>
#include <string>

// Reads one line (ended by '\n', '\r', a "\r\n" pair or end of file) into
// buffer, keeping at most size - 1 characters; the rest of a longer line is
// consumed and dropped. Returns buffer.
char* ReadLine(char* buffer, int size, std::FILE* stream);

// The next line that holds a character that is neither white space nor in
// commentSet (a comment character makes the whole line a comment). Null at
// end of file.
char* ReadDataLine(char* buffer, int size, std::FILE* stream, const char* commentSet);

// One line of any length. Returns false only at end of file with nothing read.
bool ReadLineString(std::string& line, std::FILE* stream);

// Blank: space, tab, vertical tab, form feed, carriage return or newline,
// in any locale (a byte above 127 is never blank).
bool IsBlank(char c);
// The text without the blanks at its end.
std::string TrimTrailingBlanks(const char* text);
void TrimTrailingBlanksInPlace(char* text);

// Lower-cases in place (bytes above 127 untouched); returns the length.
std::size_t LowerCaseInPlace(char* text);
void LowerCaseInPlace(std::string& text);

// value(esd) notation with the esd in units of the last digit, or a/b.
// Results are single precision. Returns true when a value was read.
bool ParseValueEsd(const char* text, float* value, float* esd);

// Tokenizes a writable text in place: each token is NUL-terminated in the
// text, and the overwritten character is put back before the next token is
// searched, so the text is whole again after Restore or destruction. A token
// may be quoted with '"' or '\''.
class Tokenizer {
 public:
  Tokenizer(char* text, const char* delimiters);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  char* Next();
  void Restore();
  // Starts over on a new text with the delimiters TAB, ';' and blank.
  char* Reset(char* text);

 private:
  char* text_ = nullptr;
  std::string delimiters_;
  char saved_ = 0;
  char* start_ = nullptr;
  char* cut_ = nullptr;
};

// Sets the C numeric locale when the current one does not read '.' as the
// decimal separator.
void EnsureDotDecimalLocale();

// UTF-8 <-> wide strings. Invalid bytes map to U+DC80..U+DCFF and back, so
// any byte string survives the round trip. Return the result length.
int ToWide(std::wstring& result, const std::string& text);
int ToUtf8(std::string& result, const std::wstring& text);
