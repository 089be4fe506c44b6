/*
 * Reads text files line by line, with '\n', '\r' or a "\r\n" pair as one line end, and scans
 * numbers, value(esd) pairs and tokens from the lines. ReadLine, ReadDataLine and ReadLineString
 * share ReadLineWith, which passes each character to a callback that decides where it goes;
 * DataLineReader instead reads 64 KiB blocks and cuts lines out of them. The number scanners share
 * ScanValues, which repeats a strtod-, strtof- or strtol-style parser until it stops making
 * progress. Tokenizer cuts a writable text in place and keeps the one overwritten character in
 * saved_, so the text can be put back. ToWide and ToUtf8 carry invalid UTF-8 bytes through
 * U+DC80..U+DCFF.
 */
#include "crystal/text.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Reads up to a line end; a "\r\n" pair is one line end. Calls put(c) for
// each character. Returns false when end of file came before any character
// or line end.
template <class Put>
bool ReadLineWith(std::FILE* stream, Put put) {
  // Only an end of file on this first read gives false, so an empty line such as "\n" just before
  // the end still returns true.
  int c = std::getc(stream);
  if (c == EOF) return false;
  for (; c != EOF; c = std::getc(stream)) {
    if (c == '\n') break;
    if (c == '\r') {
      const int next = std::getc(stream);
      // After '\r' one more character is read: a '\n' is taken as part of the same line end, and
      // anything else is pushed back for the next read.
      if (next != '\n' && next != EOF) std::ungetc(next, stream);
      break;
    }
    put(static_cast<char>(c));
  }
  return true;
}

}  // namespace

char* ReadLine(char* buffer, int size, std::FILE* stream) {
  // With no room even for the terminator, nothing is written and nothing is read from the stream.
  if (size <= 0) return buffer;
  int n = 0;
  ReadLineWith(stream, [&](char c) {
    // Characters past size - 1 are still consumed but dropped, so the stream ends up at the next
    // line; size 4 and "abcdef\n" give "abc".
    if (n < size - 1) buffer[n++] = c;
  });
  // At end of file with nothing read, buffer becomes the empty string.
  buffer[n] = '\0';
  return buffer;
}

char* ReadDataLine(char* buffer, int size, std::FILE* stream, const char* commentSet) {
  // A caller that gets null back at once still finds an empty string in buffer.
  if (size > 0) buffer[0] = '\0';
  while (!std::feof(stream)) {
    ReadLine(buffer, size, stream);
    // Blanks are skipped, a character from commentSet makes the line a comment, and any other
    // character makes it a data line; "  # x" is passed over, while "x # y" is returned whole.
    for (const char* p = buffer; *p != '\0'; ++p) {
      if (std::strchr(commentSet, *p) != nullptr) break;  // *p is never NUL here
      if (IsBlank(*p)) continue;
      return buffer;
    }
  }
  return nullptr;
}

bool ReadLineString(std::string& line, std::FILE* stream) {
  line.clear();
  // When false is returned, line has been cleared and stays empty.
  return ReadLineWith(stream, [&](char c) { line.push_back(c); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string TrimTrailingBlanks(const char* text) {
  std::string s = text;
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

// Worked example: {"a", "b", "c"} with "or" gives "a", then ", b", then " or c", so "a, b or c".
// One item gives that item alone, and an empty list gives "".
std::string ListText(const std::vector<std::string>& items, const char* conjunction) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + conjunction + " " : ", ") + items[i];
  return text;
}

void TrimTrailingBlanksInPlace(char* text) {
  // Walks back from the terminator and overwrites each trailing blank with NUL; k stops at 0, so
  // an all-blank text becomes "".
  for (std::size_t k = std::strlen(text); k > 0 && IsBlank(text[k - 1]); --k) text[k - 1] = '\0';
}

std::size_t LowerCaseInPlace(char* text) {
  std::size_t n = 0;
  // The loop index is the length when the terminator is reached.
  for (; text[n] != '\0'; ++n) text[n] = AsciiLower(text[n]);
  return n;
}

void LowerCaseInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

bool ParseValueEsd(const char* text, float* value, float* esd) {
  *esd = 0.0f;
  char word[40] = {0};
  // Only the first word without blanks is read, at most 39 characters; an empty or all-blank text
  // returns false with esd 0.
  if (std::sscanf(text, "%39s", word) != 1) return false;
  // A fraction such as "1/3" gives 0.3333 with esd 0; "1/0" or "1/x" returns false.
  if (std::strchr(word, '/') != nullptr) {
    float a = 0.0f, b = 0.0f;
    // Divide only when both numbers were read and the divisor is not zero.
    if (std::sscanf(word, "%f/%f", &a, &b) != 2 || b == 0.0f) return false;
    *value = a / b;
    return true;
  }
  // got is 1 for a plain number and 2 only when a '(' directly follows the value and digits follow
  // it.
  const int got = std::sscanf(word, "%f(%f", value, esd);
  if (got < 2) *esd = 0.0f;
  const char* open = std::strchr(word, '(');
  if (open != nullptr && got == 2) {
    const char* dot = std::strchr(word, '.');
    int k = 0;
    // k counts the digits between '.' and '(': 3 for "1.234(5)".
    if (dot != nullptr && dot < open) k = static_cast<int>(open - dot - 1);
    // The esd is scaled to the place of the last digit: "1.234(5)" gives 5 / 1000 = 0.005; "12(3)"
    // has no dot, so k is 0 and the esd stays 3.
    float scale = 1.0f;
    for (int i = 0; i < k; ++i) scale *= 10.0f;
    *esd = *esd / scale;
  }
  // A value without a readable esd still counts as read.
  return got >= 1;
}

// ---- Tokenizer ----

Tokenizer::Tokenizer(char* text, const char* delimiters)
    : text_(text), delimiters_(delimiters != nullptr ? delimiters : ""), start_(text), cut_(text) {
  // Next writes saved_ back at cut_ before it searches; cut_ starts at text, so the first call
  // writes the first character back onto itself.
  if (text != nullptr) saved_ = *text;
}

Tokenizer::~Tokenizer() { Restore(); }

char* Tokenizer::Next() {
  // Null after Restore, or after the last token has been returned.
  if (cut_ == nullptr) return nullptr;
  *cut_ = saved_;
  start_ = cut_;
  // Steps over the old cut (a terminator or closing quote) except at the very start of the text.
  if (cut_ != text_) ++start_;
  while (*start_ != '\0' && std::strchr(delimiters_.c_str(), *start_) != nullptr) ++start_;
  char* token = start_;
  // A quoted token starts after the quote and runs to the same quote, delimiters included; without
  // a closing quote it runs to the end of the text.
  if (*token == '"' || *token == '\'') {
    const char quote = *token;
    ++token;
    cut_ = std::strchr(token, quote);
  } else {
    // A null cut_ means the token reaches the end of the text, so the next call returns null.
    cut_ = *token == '\0' ? nullptr : std::strpbrk(token, delimiters_.c_str());
  }
  // Only delimiters were left: there is no token.
  if (*token == '\0') return nullptr;
  if (cut_ == nullptr) return token;
  // Remembers the delimiter or closing quote replaced by NUL, so Next or Restore can put it back.
  saved_ = *cut_;
  *cut_ = '\0';
  return token;
}

void Tokenizer::Restore() {
  // Writes saved_ back only while the cut still holds the NUL written by Next; a null cut_ then
  // ends the tokenizing.
  if (cut_ != nullptr && *cut_ == '\0') *cut_ = saved_;
  cut_ = nullptr;
}

char* Tokenizer::Reset(char* text) {
  Restore();
  text_ = text;
  // The delimiters given to the constructor are replaced here.
  delimiters_ = "\t; ";
  start_ = cut_ = text;
  saved_ = text != nullptr ? *text : '\0';
  return Next();
}

// ---- Locale and encodings ----

void EnsureDotDecimalLocale() {
  // Under a locale with a decimal comma, "%f" stops at the '.', reads 1, and so only LC_NUMERIC is
  // switched to "C".
  float v = 0.0f;
  std::sscanf("1.9", "%f", &v);
  if (v < 1.5f) std::setlocale(LC_NUMERIC, "C");
}

int ToWide(std::wstring& result, const std::string& text) {
  result.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    int len = 0;
    char32_t cp = 0;
    // The lead byte gives the sequence length and its payload bits; a lone continuation byte or a
    // byte 0xF8..0xFF leaves len 0, and so the byte is invalid.
    if (c < 0x80) { len = 1; cp = c; }
    else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    // A sequence cut off by the end of the text is invalid.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      // Each continuation byte must be 10xxxxxx and adds six bits: 0xC3 0xA9 gives (0x03 << 6) |
      // 0x29 = 0xE9.
      if ((s[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + static_cast<std::size_t>(k)] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin[len] is the smallest value that needs len bytes, so 0xC0 0x80, which decodes to 0, is
    // rejected; with len 0 ok is already false and kMin is not read.
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only the lead byte is taken, and decoding starts again at the next byte; bytes below 0x80
      // always decode, so an invalid byte lands in U+DC80..U+DCFF.
      result.push_back(static_cast<wchar_t>(0xDC00 + c));
      ++i;
    } else {
      result.push_back(static_cast<wchar_t>(cp));
      i += static_cast<std::size_t>(len);
    }
  }
  return static_cast<int>(result.size());
}

int ToUtf8(std::string& result, const std::wstring& text) {
  result.clear();
  for (wchar_t w : text) {
    const auto cp = static_cast<char32_t>(w);
    // This is the range ToWide gives invalid bytes; each is written back as the raw byte, so the
    // original bytes return.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      result.push_back(static_cast<char>(cp - 0xDC00));  // an invalid byte kept
    } else if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // Four bytes for values from U+10000 on.
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // The length in bytes, not in characters.
  return static_cast<int>(result.size());
}

// ---- number scanners and the block line reader ----

namespace {

template <class T, class Parse>
int ScanValues(const char* text, T* out, int max, const char** end, Parse parse) {
  // Stops where parse makes no progress, so a word that does not scan ends the scan even when
  // numbers follow it.
  const char* p = text;
  int n = 0;
  while (n < max) {
    char* stop = nullptr;
    const T v = parse(p, &stop);
    if (stop == p) break;
    out[n++] = v;
    p = stop;
  }
  // end is the position after the last value, or text itself when no value was read.
  if (end != nullptr) *end = p;
  return n;
}

// Text beyond the int range saturates ("%d" leaves its result undefined).
int ToInt(long v) {
  // "99999999999" gives 2147483647, and a large negative number gives the int minimum.
  if (v > 2147483647L) return 2147483647;
  if (v < -2147483647L - 1) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

int ScanDoubles(const char* text, double* out, int max, const char** end) {
  return ScanValues(text, out, max, end, [](const char* p, char** s) { return std::strtod(p, s); });
}

int ScanFloats(const char* text, float* out, int max, const char** end) {
  return ScanValues(text, out, max, end, [](const char* p, char** s) { return std::strtof(p, s); });
}

int ScanInts(const char* text, int* out, int max, const char** end) {
  return ScanValues(text, out, max, end,
                    [](const char* p, char** s) { return ToInt(std::strtol(p, s, 10)); });
}

int ScanIntsAnyBase(const char* text, int* out, int max) {
  return ScanValues(text, out, max, nullptr,
                    [](const char* p, char** s) { return ToInt(std::strtol(p, s, 0)); });
}

bool ScanCountLine(const char* text, int* count) {
  char* end = nullptr;
  // errno is cleared so that an ERANGE seen below comes from this call.
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  // Rejects text without digits, a long long overflow, and values outside the int range.
  if (end == text || errno == ERANGE || v > 2147483647LL || v < -2147483647LL - 1) return false;
  while (*end == ' ' || *end == '\t' || *end == '\v' || *end == '\f') ++end;
  if (*end != '\0') return false;
  *count = static_cast<int>(v);
  return true;
}

bool DataLineReader::Fill() {
  // The 65536-byte buffer is allocated on the first fill only.
  if (buffer_.empty()) buffer_.resize(1 << 16);
  position_ = 0;
  // end_ is the count of bytes read; 0, at end of file or on a read error, stops the reader.
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), stream_);
  return end_ > 0;
}

bool DataLineReader::NextLine() {
  line.clear();
  // A new line needs data: one refill when the buffer is used up, and the end of the file when
  // nothing comes.
  if (position_ == end_ && !Fill()) return false;
  // Counted before the line is read, so comment and blank lines are numbered too.
  ++lineNumber;
  for (;;) {
    const char* start = buffer_.data() + position_;
    const char* stop = buffer_.data() + end_;
    const char* p = start;
    while (p != stop && *p != '\n' && *p != '\r') ++p;
    line.append(start, p);
    position_ = static_cast<std::size_t>(p - buffer_.data());
    // The line goes on in the next block; the pieces are appended, so a line longer than the
    // buffer is kept whole.
    if (p == stop) {
      // End of file in the middle of a line returns what was gathered.
      if (!Fill()) return true;  // a last line without a line end
      continue;
    }
    ++position_;
    if (*p == '\r') {
      // "\r\n" is one line end, also across two blocks.
      if (position_ == end_ && !Fill()) return true;
      if (buffer_[position_] == '\n') ++position_;
    }
    return true;
  }
}

bool DataLineReader::Next() {
  while (NextLine()) {
    const char* p = line.c_str();
    while (IsBlank(*p)) ++p;
    // A line of nothing but blanks reaches the NUL and is passed over, like a comment line.
    if (*p != '\0' && std::strchr(commentSet_, *p) == nullptr) return true;
  }
  // NextLine cleared line, so it is empty here.
  return false;
}
