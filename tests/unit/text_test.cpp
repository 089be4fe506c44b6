/*
 * Tests the text helpers: line readers over a FILE*, value(esd) parsing, lower-casing, trimming of
 * C blanks, a quote-aware tokenizer, and UTF-8 to wide conversion and back. MemStream turns a byte
 * string into a read stream, so each reader sees exactly the bytes of its case. AllLines calls
 * ReadLine until end of file, so the tables also show the empty string read after a final line
 * end. Tokenizer cases check that the tokenizer terminates tokens inside the caller's buffer and
 * that the text is whole again afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crystal/text.h"

namespace {

// A read stream over the given bytes.
struct MemStream {
  // Empty data gets an empty temporary file instead, so f is always a stream that is already at
  // its end.
  explicit MemStream(const std::string& bytes) : data(bytes) {
    f = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "r");
    if (data.empty()) f = std::tmpfile();
  }
  ~MemStream() { std::fclose(f); }
  std::string data;
  std::FILE* f;
};

// The buffer holds size bytes including the terminator, so a size of 8 keeps at most 7 characters
// per line.
std::vector<std::string> AllLines(const std::string& bytes, int size) {
  MemStream s(bytes);
  std::vector<std::string> lines;
  std::vector<char> buf(static_cast<std::size_t>(size));
  while (!std::feof(s.f)) lines.push_back(ReadLine(buf.data(), size, s.f));
  return lines;
}

}  // namespace

TEST(LineReaders, ReadLineTable) {
  struct Case {
    std::string bytes;
    int size;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"abcdefghij\nxy\n", 8, {"abcdefg", "xy", ""}},  // excess dropped, not the next line
      {"ab\r\ncd", 80, {"ab", "cd"}},                  // CR LF is one line end
      {"ab\rcd\n\nef", 80, {"ab", "cd", "", "ef"}},    // lone CR and LF end lines too
      {"last", 80, {"last"}},                          // no final line end
      {"a\r\n\r\nb\r\n", 80, {"a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(AllLines(c.bytes, c.size), c.lines) << c.bytes;
}

// Lines are skipped when they hold only C blanks (a CR counts) or when their first non-blank
// character is in the comment set. Leading blanks of a data line stay, its CR is dropped, and end
// of file gives nullptr.
TEST(LineReaders, ReadDataLineSkipsCommentsAndBlanks) {
  MemStream s("   # comment\n\n \t \r\n 1 2 3\r\n#x\n");
  char buf[64];
  ASSERT_NE(ReadDataLine(buf, sizeof buf, s.f, "#"), nullptr);
  EXPECT_STREQ(buf, " 1 2 3");
  EXPECT_EQ(ReadDataLine(buf, sizeof buf, s.f, "#"), nullptr);

  MemStream h("\n# 1 2\n");
  // With an empty comment set, a line starting with '#' is data.
  ASSERT_NE(ReadDataLine(buf, sizeof buf, h.f, ""), nullptr);
  EXPECT_STREQ(buf, "# 1 2");

  MemStream f("<tag>\n  5\n");
  ASSERT_NE(ReadDataLine(buf, sizeof buf, f.f, "<#"), nullptr);
  EXPECT_STREQ(buf, "  5");
}

// The 5000-character line shows there is no length limit. At end of file the call returns false
// and leaves the string empty.
TEST(LineReaders, ReadLineStringHasNoLimitAndSeesEndOfFile) {
  const std::string longLine(5000, 'x');
  MemStream s(longLine + "\r\nz");
  std::string line;
  ASSERT_TRUE(ReadLineString(line, s.f));
  EXPECT_EQ(line, longLine);
  ASSERT_TRUE(ReadLineString(line, s.f));
  EXPECT_EQ(line, "z");
  EXPECT_FALSE(ReadLineString(line, s.f));
  EXPECT_EQ(line, "");
}

TEST(Text, ParseValueEsdTable) {
  struct Case {
    const char* text;
    bool ok;
    float value, esd;
  };
  // Failed scans must leave the value untouched, yet the table expects esd 0 in every case,
  // failures included.
  const float keep = -7.0f;  // value a failed scan leaves in place
  // The esd is read in units of the value's last digit: 5.4321(12) gives 0.0012 and 120(2) gives
  // 2. A fraction like 1/3 is accepted and trailing text ignored. A zero divisor fails, and an
  // unclosed parenthesis gives esd 0.
  const std::vector<Case> cases = {
      {"5.4321(12)", true, 5.4321f, 0.0012f},
      {"0.01234(56)", true, 0.01234f, 0.00056f},
      {"120(2)", true, 120.0f, 2.0f},
      {"7(1)", true, 7.0f, 1.0f},
      {"90", true, 90.0f, 0.0f},
      {"  1/3 rest", true, 1.0f / 3.0f, 0.0f},
      {"", false, keep, 0.0f},
      {"abc", false, keep, 0.0f},
      {"1/0", false, keep, 0.0f},
      {"x/2", false, keep, 0.0f},
      {"2.5(", true, 2.5f, 0.0f},
  };
  for (const Case& c : cases) {
    float value = keep, esd = 99.0f;
    EXPECT_EQ(ParseValueEsd(c.text, &value, &esd), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_FLOAT_EQ(esd, c.esd) << c.text;
  }
}

TEST(Text, LowerCaseLeavesHighBytes) {
  char t[] = "AbC\xc3\x89z";
  // Returns the byte count, 6 here; bytes from 0x80 up are left as they are.
  EXPECT_EQ(LowerCaseInPlace(t), 6u);
  EXPECT_STREQ(t, "abc\xc3\x89z");
}

// Only the six C blanks count, whatever the locale; the text's start and
// inner blanks stay.
TEST(Text, TrimTrailingBlanksTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P 21 21 21   ", "P 21 21 21"}, {" a b\t\v\f\r\n", " a b"}, {" \t\n", ""},
      {"", ""}, {"x\xa0", "x\xa0"}, {"x\x85 ", "x\x85"},
  };
  // Both forms must agree: the copying one returns a new string, and the in-place one writes a
  // terminator into the buffer.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(TrimTrailingBlanks(in.c_str()), out) << in;
    std::string copy = in;
    TrimTrailingBlanksInPlace(copy.data());
    EXPECT_EQ(std::string(copy.c_str()), out) << in;
  }
  for (char c : {' ', '\t', '\v', '\f', '\r', '\n'}) EXPECT_TRUE(IsBlank(c));
  for (char c : {'\0', 'a', '\xa0', '\x85', '_'}) EXPECT_FALSE(IsBlank(c));
}

TEST(Tokenizer, QuotesDelimitersAndRestore) {
  // Runs of delimiters give no empty token, while quotes group blanks and are stripped from the
  // token.
  char text[] = "x, 'a b' ,, y";
  const std::string before = text;
  {
    Tokenizer t(text, ", ");
    std::vector<std::string> tokens;
    for (char* tok = t.Next(); tok != nullptr; tok = t.Next()) tokens.emplace_back(tok);
    EXPECT_EQ(tokens, (std::vector<std::string>{"x", "a b", "y"}));
    EXPECT_EQ(t.Next(), nullptr);
  }
  // Leaving the scope has put back every byte the scan overwrote.
  EXPECT_EQ(std::memcmp(text, before.c_str(), before.size() + 1), 0);

  // Restore in mid-scan makes the text whole again.
  char mid[] = "one two three";
  Tokenizer m(mid, " ");
  EXPECT_STREQ(m.Next(), "one");
  EXPECT_STREQ(m.Next(), "two");
  // After Restore the scan is over, so Next gives nullptr.
  m.Restore();
  EXPECT_STREQ(mid, "one two three");
  EXPECT_EQ(m.Next(), nullptr);

  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"a \"\" b", {"a", "", "b"}},  // empty quotes give an empty token
      {"a 'b c", {"a", "b c"}},      // unclosed quote runs to the end
      {"   ", {}},
      {"'", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::string copy = c.text;
    Tokenizer t(copy.data(), " ");
    std::vector<std::string> tokens;
    for (char* tok = t.Next(); tok != nullptr; tok = t.Next()) tokens.emplace_back(tok);
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST(Tokenizer, ResetUsesTabSemicolonBlank) {
  char first[] = "zz";
  char text[] = "P -1; C 2\tx";
  Tokenizer t(first, ",");
  // Reset takes new text and returns its first token. Its delimiters are tab, semicolon and blank,
  // not the ',' given to the constructor.
  std::vector<std::string> tokens{t.Reset(text)};
  for (char* tok = t.Next(); tok != nullptr; tok = t.Next()) tokens.emplace_back(tok);
  EXPECT_EQ(tokens, (std::vector<std::string>{"P", "-1", "C", "2", "x"}));
}

TEST(Encoding, Utf8RoundTrips) {
  const std::vector<std::string> samples = {
      "plain", "\xce\xb1\xce\xb2 Greek", "\xf0\x9f\x98\x80 astral", std::string("bad \xff\xc3 bytes"),
      std::string("\xed\xa0\x80 surrogate")};
  // Invalid bytes and an encoded surrogate must come back byte for byte.
  for (const std::string& s : samples) {
    std::wstring w;
    std::string back;
    ToWide(w, s);
    ToUtf8(back, w);
    EXPECT_EQ(back, s);
  }
  std::wstring w;
  // The return value counts wide characters: 2 here, with the astral character held as one wide
  // character.
  EXPECT_EQ(ToWide(w, "\xce\xb1\xf0\x9f\x98\x80"), 2);
  EXPECT_EQ(w[0], L'\u03b1');
  EXPECT_EQ(static_cast<unsigned>(w[1]), 0x1F600u);
}
