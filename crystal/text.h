// The text toolkit of every reader: line readers, number scanners,
// crystallographic numbers and an in-place tokenizer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// The data lines of a text file: blank lines and lines whose first non-blank
// character is in commentSet are passed over; lines of any length are kept
// whole. A line ends at '\n', '\r' or a "\r\n" pair; the last line needs no
// line end. Reads in large blocks: data sets hold up to millions of lines.
class DataLineReader {
 public:
  explicit DataLineReader(std::FILE* stream, const char* commentSet = "#")
      : stream_(stream), commentSet_(commentSet) {}
  // The next data line into line; false at the end of the file (line is then
  // empty).
  bool Next();
  const char* c_str() const { return line.c_str(); }

  std::string line;
  // Number of line in the file (from 1), comment and blank lines counted.
  long long lineNumber = 0;

 private:
  // One line, whatever it holds; false at the end of the file with nothing
  // read.
  bool NextLine();
  bool Fill();

  std::FILE* stream_;
  const char* commentSet_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

// Blank: space, tab, vertical tab, form feed, carriage return or newline,
// in any locale (a byte above 127 is never blank).
bool IsBlank(char c);
// The text without the blanks at its end.
std::string TrimTrailingBlanks(const char* text);
void TrimTrailingBlanksInPlace(char* text);

// Items as a message lists them: "a", "a and b", "a, b and c" (with the
// conjunction "or" where the items are alternatives).
std::string ListText(const std::vector<std::string>& items, const char* conjunction = "and");

// Letters and case as ASCII has them, whatever the user's locale: the
// symbols, keywords and group names of the files are ASCII, and a locale's
// own rules (the Turkish I, whose lower case is a dotless i) must not change
// them. Bytes above 127 are no letters and keep their case.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Lower-cases ASCII letters in place (other bytes untouched); returns the
// length.
std::size_t LowerCaseInPlace(char* text);
void LowerCaseInPlace(std::string& text);

// Scanners with the semantics of the C formats "%lf", "%f", "%d" and "%i"
// repeated: values are read from the start of text until one does not scan;
// the number read is returned and only those elements of out are written.
// With end, the position after the last value read is stored there.
int ScanDoubles(const char* text, double* out, int max, const char** end = nullptr);
int ScanFloats(const char* text, float* out, int max, const char** end = nullptr);
int ScanInts(const char* text, int* out, int max, const char** end = nullptr);
// "%i": decimal, octal with a leading 0, hexadecimal with 0x.
int ScanIntsAnyBase(const char* text, int* out, int max);
// A count line: one whole number as "%i" reads it, within the int range,
// and nothing else but blanks. False for any other text.
bool ScanCountLine(const char* text, int* count);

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
