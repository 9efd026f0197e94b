#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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
  const char* name = "";
  Stdout target = Stdout::File;
  std::vector<std::string> args = {};
  std::string input = {};
  std::vector<std::string> environment = {};
  rlim_t fileSizeLimit = RLIM_INFINITY;        // below it, a write to a file fails with EFBIG
  bool sigpipeIgnored = false;                 // as some parents leave it; otherwise at its default
  std::string status = {};                     // "exit N" or "signal N"
  std::vector<std::string> stdoutWrites = {};  // what the target received, one entry per record
  std::string stderrText = {};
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
  // ARRAYSUM_COMMAND is the program's path, after the emulator that runs it in a cross build.
  std::vector<std::string> argStrings{ARRAYSUM_COMMAND};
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
    // A shell starts programs with no signal blocked and SIGPIPE at its default, whatever this
    // test runner inherited; a case may ignore SIGPIPE, or limit the file size, with SIGXFSZ
    // ignored so that the write fails with EFBIG instead of killing the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    static_cast<void>(std::signal(SIGPIPE, c.sigpipeIgnored ? SIG_IGN : SIG_DFL));
    if (c.fileSizeLimit != RLIM_INFINITY) {
      static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
      const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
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

const std::string kExitOk = "exit 0";
const std::string kExitError = "exit 1";
const std::string kKilledBySigpipe = "signal " + std::to_string(SIGPIPE);
constexpr char kErrorPrefix[] = "arraysum: write error: ";

// The contract every run keeps, whatever stdout is: exit 0 if and only if the whole report
// arrived; otherwise exit 1, exactly one line on stderr that starts with kErrorPrefix, and what
// arrived is a start of the report, never more, repeated or altered. The one exception is death
// by SIGPIPE, where the reader is gone and SIGPIPE is at its default.
void expectContract(const ReportCase& c, const Observed& run) {
  std::string arrived;
  for (const std::string& write : run.stdoutWrites) {
    arrived += write;
  }
  const bool observable = c.target == Stdout::File || c.target == Stdout::Records;
  if (run.status == kKilledBySigpipe) {
    EXPECT_EQ(c.target, Stdout::ReaderGone);
    EXPECT_FALSE(c.sigpipeIgnored);
    return;
  }
  EXPECT_EQ(run.status == kExitOk, observable && arrived == kReport) << "status " << run.status;
  if (run.status == kExitOk) {
    EXPECT_EQ(run.stderrText, "");
    return;
  }
  EXPECT_EQ(run.status, kExitError);
  EXPECT_EQ(kReport.substr(0, arrived.size()), arrived) << "not a start of the report";
  EXPECT_EQ(run.stderrText.rfind(kErrorPrefix, 0), 0U) << run.stderrText;
  EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
  EXPECT_TRUE(run.stderrText.ends_with('\n')) << run.stderrText;
}

class ReportRun : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportRun, MatchesWhatAUserSees) {
  const ReportCase& c = GetParam();
  const Observed run = runProgram(c);
  expectContract(c, run);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.stdoutWrites, c.stdoutWrites);
  EXPECT_EQ(run.stderrText, c.stderrText);
}

const std::string kFileTooLarge = std::string(kErrorPrefix) + "File too large\n";

INSTANTIATE_TEST_SUITE_P(
    Report, ReportRun,
    testing::Values(
        ReportCase{.name = "WritesExactlyTheReport",
                   .target = Stdout::File,
                   .status = kExitOk,
                   .stdoutWrites = {kReport}},
        // No locale could change these bytes: de_DE would group only the digits of a total of 1000
        // or more, the total is 5, and "1.0" is text, not a formatted number. So the locale here
        // guards against the program honouring the environment's locale at all, which shows only
        // where that fails: std::locale("") throws for a locale that is not installed.
        ReportCase{
            .name = "IgnoresArgumentsInputEnvironmentAndLocale",
            .target = Stdout::File,
            .args = {"--help", "-n", "7", "extra"},
            .input = "1 2 3\n",
            .environment = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"},
            .status = kExitOk,
            .stdoutWrites = {kReport}},
        // Guards the flush at every line end: buffered output would arrive as one record.
        ReportCase{.name = "FlushesEachLineAsItsOwnWrite",
                   .target = Stdout::Records,
                   .status = kExitOk,
                   .stdoutWrites = {kFirstLine, "\n", kHintLine}},
        // Guard against a lost report being reported as success, at the first line and later.
        ReportCase{.name = "FullDeviceIsAWriteError",
                   .target = Stdout::FullDevice,
                   .status = kExitError,
                   .stderrText = std::string(kErrorPrefix) + "No space left on device\n"},
        ReportCase{.name = "ClosedStdoutIsAWriteError",
                   .target = Stdout::Closed,
                   .status = kExitError,
                   .stderrText = std::string(kErrorPrefix) + "Bad file descriptor\n"},
        ReportCase{.name = "NoRoomForTheFirstLine",
                   .target = Stdout::File,
                   .fileSizeLimit = 0,
                   .status = kExitError,
                   .stdoutWrites = {""},
                   .stderrText = kFileTooLarge},
        ReportCase{.name = "FailsAfterTheFirstLine",
                   .target = Stdout::File,
                   .fileSizeLimit = sizeof kFirstLine - 1,
                   .status = kExitError,
                   .stdoutWrites = {kFirstLine},
                   .stderrText = kFileTooLarge},
        ReportCase{.name = "FailsAfterTheFirstTwoLines",
                   .target = Stdout::File,
                   .fileSizeLimit = sizeof kFirstLine,
                   .status = kExitError,
                   .stdoutWrites = {std::string(kFirstLine) + "\n"},
                   .stderrText = kFileTooLarge},
        ReportCase{.name = "FailsInTheMiddleOfTheHint",
                   .target = Stdout::File,
                   .fileSizeLimit = 40,
                   .status = kExitError,
                   .stdoutWrites = {kReport.substr(0, 40)},
                   .stderrText = kFileTooLarge},
        ReportCase{.name = "ReaderGoneEndsBySigpipe",
                   .target = Stdout::ReaderGone,
                   .status = kKilledBySigpipe},
        ReportCase{.name = "ReaderGoneWithSigpipeIgnoredIsAWriteError",
                   .target = Stdout::ReaderGone,
                   .sigpipeIgnored = true,
                   .status = kExitError,
                   .stderrText = std::string(kErrorPrefix) + "Broken pipe\n"}),
    [](const testing::TestParamInfo<ReportCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
