#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mem/input/console.h"

namespace {

// A stream that reads the given bytes.
std::FILE* Input(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

}  // namespace

TEST(Console, ElapsedTimes) {
  EXPECT_EQ(FormatElapsedTimes(1234, 3725001),
            "  Elapsed times:\n"
            "     Preparations for MEM analysis =     1.234 s\n"
            "                      MEM analysis =  3725.001 s\n"
            "                Total Elapsed time =  3726.235 s\n"
            "                                             (  1 h  2 m 6 s)\n\n");
  EXPECT_EQ(FormatElapsedTimes(0, 0),
            "  Elapsed times:\n"
            "     Preparations for MEM analysis =     0.000 s\n"
            "                      MEM analysis =     0.000 s\n"
            "                Total Elapsed time =     0.000 s\n"
            "                                             (  0 h  0 m 0 s)\n\n");
}

TEST(Console, ElapsedTimesOfALongRun) {
  // Two runs of almost 25 days each: the total no longer fits an int.
  const std::string text = FormatElapsedTimes(2147483000, 2147483000);
  EXPECT_NE(text.find("Total Elapsed time = 4294966.000 s"), std::string::npos) << text;
  EXPECT_NE(text.find("(  1193 h  2 m 46 s)"), std::string::npos) << text;
}

TEST(Console, AnswersAreOneLineAndDropTheExcess) {
  const std::string longLine = "7" + std::string(3000, ' ') + "9";
  std::FILE* in = Input(longLine + "\n5\r\n6\r7\n8");
  const std::string first = ReadAnswer(in);
  EXPECT_EQ(first.size(), 1023u);
  EXPECT_EQ(first[0], '7');
  EXPECT_EQ(ReadAnswer(in), "5");  // CR LF is one line end
  EXPECT_EQ(ReadAnswer(in), "6");  // a lone CR ends a line
  EXPECT_EQ(ReadAnswer(in), "7");
  EXPECT_EQ(ReadAnswer(in), "8");  // last line without a line end
  EXPECT_EQ(ReadAnswer(in), "");   // end of input: empty, every time
  EXPECT_EQ(ReadAnswer(in), "");
  std::fclose(in);
}
