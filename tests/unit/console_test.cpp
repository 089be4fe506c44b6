#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crystal/platform.h"
#include "mem/input/console.h"

namespace {

// A stream that reads the given bytes.
std::FILE* Input(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

enum class Feed { kPipe, kTerminal, kTerminalLoggedToFile, kBackgroundJob };

// Runs WaitForEnterToContinue in a child whose standard input holds "abc\n"
// and returns what the child finds there afterwards, after "1:" when it took
// its console for interactive, "0:" when not. The input comes from a pipe, or
// from a terminal of its own, of which the child is the foreground job or a
// background job (which only says whether it would wait: a read would stop
// it). Standard output is the terminal in kTerminal, otherwise a file.
std::string LeftAfterTheWait(Feed input) {
  int in[2], result[2];
  if (pipe(in) != 0 || pipe(result) != 0) return "no pipe";
  int terminal = -1;
  if (input != Feed::kPipe) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return "no terminal";
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::FILE* log = std::tmpfile();
    if (log == nullptr) _exit(2);
    dup2(fileno(log), STDOUT_FILENO);
    if (input == Feed::kPipe) {
      dup2(in[0], STDIN_FILENO);
    } else {
      // A session of its own, with the terminal as its controlling one.
      setsid();
      const int slave = open(ptsname(terminal), O_RDWR);
      if (slave < 0) _exit(2);
      dup2(slave, STDIN_FILENO);
      if (input == Feed::kTerminal) dup2(slave, STDOUT_FILENO);
      if (input == Feed::kBackgroundJob) {
        // A job of its own beside the session's foreground job.
        if (const pid_t job = fork(); job != 0) {
          waitpid(job, nullptr, 0);
          _exit(0);
        }
        setpgid(0, 0);
        const char* said = ConsoleIsInteractive() ? "1:" : "0:";
        if (write(result[1], said, 2) != 2) _exit(3);
        _exit(0);
      }
    }
    std::string left = ConsoleIsInteractive() ? "1:" : "0:";
    WaitForEnterToContinue();
    char line[16] = "";
    if (std::fgets(line, sizeof line, stdin) != nullptr) left += line;
    if (write(result[1], left.data(), left.size()) != static_cast<ssize_t>(left.size())) _exit(3);
    _exit(0);
  }
  close(result[1]);
  close(in[0]);
  const int stdinOf = input == Feed::kPipe ? in[1] : terminal;
  std::string out;
  if (write(stdinOf, "abc\n", 4) == 4) {
    close(in[1]);
    char buf[64];
    ssize_t n;
    while ((n = read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(result[0]);
  if (terminal >= 0) close(terminal);
  waitpid(child, nullptr, 0);
  return out;
}

}  // namespace

// The wait takes a character only from a person at the terminal who sees
// the prompt: input from a pipe or a file (a script's loop of runs), and a
// terminal's input whose prompt goes to a log file, are left to what reads
// them next.
TEST(Console, TheWaitReadsOnlyAnInteractiveConsole) {
  EXPECT_EQ(LeftAfterTheWait(Feed::kPipe), "0:abc\n");
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal on this machine";
  close(terminal);
  const struct {
    Feed input;
    const char* left;
  } cases[] = {
      {Feed::kTerminal, "1:bc\n"},
      {Feed::kTerminalLoggedToFile, "0:abc\n"},
      {Feed::kBackgroundJob, "0:"},
  };
  for (const auto& c : cases) EXPECT_EQ(LeftAfterTheWait(c.input), c.left) << static_cast<int>(c.input);
}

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
