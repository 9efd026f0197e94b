#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kFirstLine[] = "Sum of integers is 5\n";
constexpr char kHintLine[] = "(Hint: The double array sum should approach 1.0)\n";
const std::string kReport = std::string(kFirstLine) + "\n" + kHintLine;

// Where the program's stdout goes, as a user's shell might arrange it.
enum class Stdout {
  File,
  FullDevice,
  Closed,
  ReaderGone,  // a pipe whose read end was closed before the program started
  Records,     // an AF_UNIX SOCK_SEQPACKET socket: every write arrives as a record of its own
};

struct ReportCase {
  const char* name;
  Stdout target;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> environment;
  std::string status;                     // "exit N" or "signal N"
  std::vector<std::string> stdoutWrites;  // what the target received, one entry per record
  std::string stderrText;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

struct Observed {
  std::string status;
  std::vector<std::string> stdoutWrites;
  std::string stderrText;
};

std::string describe(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    return "signal " + std::to_string(WTERMSIG(waitStatus));
  }
  return "exit " + std::to_string(WEXITSTATUS(waitStatus));
}

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers(strings.size() + 1, nullptr);
  std::transform(strings.begin(), strings.end(), pointers.begin(),
                 [](std::string& s) { return s.data(); });
  return pointers;
}

// Runs the program with the case's arguments, input, environment and stdout; everything the child
// needs is prepared before fork, so that the child only rewires descriptors and execs.
Observed runProgram(const ReportCase& c) {
  std::vector<std::string> argStrings{ARRAYSUM_EXE};
  argStrings.insert(argStrings.end(), c.args.begin(), c.args.end());
  std::vector<std::string> envStrings = c.environment;
  std::vector<char*> argv = nullTerminated(argStrings);
  std::vector<char*> envp = nullTerminated(envStrings);

  int inputPipe[2];
  int errorPipe[2];
  if (pipe2(inputPipe, O_CLOEXEC) != 0 || pipe2(errorPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  // The input is far smaller than a pipe's buffer, so it can be written before the child runs.
  if (write(inputPipe[1], c.input.data(), c.input.size()) != static_cast<ssize_t>(c.input.size())) {
    ADD_FAILURE() << "could not queue the input";
  }
  close(inputPipe[1]);

  std::FILE* file = nullptr;
  int childStdout = -1;
  int records[2] = {-1, -1};
  switch (c.target) {
    case Stdout::File:
      file = std::tmpfile();
      childStdout = file != nullptr ? fileno(file) : -1;
      break;
    case Stdout::FullDevice:
      childStdout = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Stdout::Closed:
      break;
    case Stdout::ReaderGone: {
      int gone[2];
      if (pipe2(gone, O_CLOEXEC) == 0) {
        close(gone[0]);
        childStdout = gone[1];
      }
      break;
    }
    case Stdout::Records:
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, records) == 0) {
        childStdout = records[1];
      }
      break;
  }
  if (c.target != Stdout::Closed && childStdout < 0) {
    ADD_FAILURE() << "could not prepare stdout";
    return {};
  }

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    // A shell starts programs with SIGPIPE at its default, whatever this test runner inherited.
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
    dup2(inputPipe[0], STDIN_FILENO);
    dup2(errorPipe[1], STDERR_FILENO);
    if (childStdout >= 0) {
      dup2(childStdout, STDOUT_FILENO);
    } else {
      close(STDOUT_FILENO);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(inputPipe[0]);
  close(errorPipe[1]);
  if (c.target != Stdout::File && childStdout >= 0) {
    close(childStdout);
  }

  Observed run;
  run.stderrText = readAll(errorPipe[0]);
  close(errorPipe[0]);
  int waitStatus = 0;
  waitpid(pid, &waitStatus, 0);
  run.status = describe(waitStatus);

  if (file != nullptr) {
    std::rewind(file);
    run.stdoutWrites.push_back(readAll(fileno(file)));
    static_cast<void>(std::fclose(file));  // only read from, nothing to lose
  }
  if (records[0] >= 0) {
    char record[4096];
    ssize_t got = 0;
    while ((got = recv(records[0], record, sizeof record, 0)) > 0) {
      run.stdoutWrites.emplace_back(record, static_cast<std::size_t>(got));
    }
    close(records[0]);
  }
  return run;
}

class ReportRun : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportRun, MatchesWhatAUserSees) {
  const ReportCase& c = GetParam();
  const Observed run = runProgram(c);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.stdoutWrites, c.stdoutWrites);
  EXPECT_EQ(run.stderrText, c.stderrText);
}

const std::string kExitOk = "exit 0";
const std::string kExitError = "exit 1";
const std::string kKilledBySigpipe = "signal " + std::to_string(SIGPIPE);

INSTANTIATE_TEST_SUITE_P(
    Report, ReportRun,
    testing::Values(
        ReportCase{"WritesExactlyTheReport", Stdout::File, {}, "", {}, kExitOk, {kReport}, ""},
        ReportCase{"IgnoresArgumentsInputEnvironmentAndLocale",
                   Stdout::File,
                   {"--help", "-n", "7", "extra"},
                   "1 2 3\n",
                   {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"},
                   kExitOk,
                   {kReport},
                   ""},
        // Guards the flush at every line end: buffered output would arrive as one record.
        ReportCase{"FlushesEachLineAsItsOwnWrite",
                   Stdout::Records,
                   {},
                   "",
                   {},
                   kExitOk,
                   {kFirstLine, "\n", kHintLine},
                   ""},
        // Guards against a lost report being reported as success.
        ReportCase{"FullDeviceIsAWriteError",
                   Stdout::FullDevice,
                   {},
                   "",
                   {},
                   kExitError,
                   {},
                   "arraysum: write error: No space left on device\n"},
        ReportCase{"ClosedStdoutIsAWriteError",
                   Stdout::Closed,
                   {},
                   "",
                   {},
                   kExitError,
                   {},
                   "arraysum: write error: Bad file descriptor\n"},
        ReportCase{
            "ReaderGoneEndsBySigpipe", Stdout::ReaderGone, {}, "", {}, kKilledBySigpipe, {}, ""}),
    [](const testing::TestParamInfo<ReportCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
