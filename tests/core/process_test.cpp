/*
 * Runs real child processes, mostly short shell scripts, to pin down how they are started,
 * signalled, reaped and read. The Process tests spawn a child, usually read its output to the end
 * and then wait for its status, while the runCaptured tests have one call do all of that under a
 * time and size limit. The rest feeds LineReader through a pipe and looks up executables on disk.
 * Several tests change process-wide state such as the environment, the signal mask or open
 * descriptors around a spawn, so the order of change, spawn and restore matters. Many scripts read
 * /proc and therefore need Linux.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace wl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The shell gets the script as a single argument, and `$$` in it is the shell's own process id,
// which scripts use to signal themselves or to look at their own /proc entry.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A failed spawn is recorded as a test failure and gives null, so callers assert the pointer
// before they use it. Leaving `env` out is not the same as an empty list: without one the child
// inherits the environment.
std::unique_ptr<Process> start(const std::vector<std::string>& args,
                               std::optional<std::vector<std::string>> env = std::nullopt) {
  ProcessOptions options;
  options.args = args;
  options.environment = std::move(env);
  auto p = Process::spawn(options);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
  return p.ok() ? std::move(p).value() : nullptr;
}

// Everything the child writes until it closes its output.
std::string readAll(Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Blocks until there is output or the last writing end of the pipe is closed, so a grandchild
    // that keeps the pipe open would hold this up as well.
    ssize_t n = ::read(p.outputFd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Zero bytes mean end of file. An error other than an interrupted call also ends the loop
      // and shows only as output that is too short.
      return out;
    }
  }
}

// A final line feed adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One row: the script for the shell, the text describe() must give for its end, and whether that
// end counts as success.
struct ExitCase {
  std::string script;
  std::string described;
  bool success;
};

TEST(Process, ExitCodesAndSignalsAreDescribed) {
  const ExitCase cases[] = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"exit 255", "exit status 255", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -INT $$", "signal: interrupt", false},
      {"kill -TERM $$", "signal: terminated", false},
  };
  for (const auto& c : cases) {
    auto p = start(sh(c.script));
    ASSERT_TRUE(p);
    // Waiting without reading first works because these scripts print nothing; a child with more
    // output than the pipe holds would block and never exit.
    ExitStatus st = p->wait();
    EXPECT_EQ(st.describe(), c.described) << c.script;
    EXPECT_EQ(st.success(), c.success) << c.script;
    EXPECT_EQ(p->wait().describe(), c.described) << "a second wait returns the same status";
  }
}

TEST(Process, PassesTheGivenEnvironmentExactly) {
  // PATH is part of the list so that the shell can find tr, and EMPTY shows that a variable
  // without a value is passed on too.
  std::vector<std::string> env = {"ALPHA=1", "BETA=two words", "EMPTY=", "PATH=/usr/bin:/bin"};
  // The environ entry in /proc holds the block the shell was started with, its items ended by NUL
  // bytes that tr turns into line feeds. Variables the shell sets for itself later do not appear
  // there, so the list can be compared exactly and in order.
  auto p = start(sh("tr '\\0' '\\n' < /proc/$$/environ"), env);
  ASSERT_TRUE(p);
  std::string out = readAll(*p);
  EXPECT_TRUE(p->wait().success());
  EXPECT_THAT(splitLines(out), ElementsAreArray(env));
}

TEST(Process, InheritsThisEnvironmentWithoutOne) {
  ::setenv("WAYLOFT_PROCESS_TEST_MARK", "inherited value", 1);
  auto p = start(sh("tr '\\0' '\\n' < /proc/$$/environ"));
  ::unsetenv("WAYLOFT_PROCESS_TEST_MARK");
  ASSERT_TRUE(p);
  std::string out = readAll(*p);
  p->wait();
  // The mark is already unset here, so it is missing from this list and is added by hand. The
  // child still has it, since it got the environment as it stood at the spawn.
  std::vector<std::string> expected = currentEnvironment();
  expected.push_back("WAYLOFT_PROCESS_TEST_MARK=inherited value");
  std::vector<std::string> got = splitLines(out);
  // The mark was appended at the end, wherever it stood in the child's block, so both lists are
  // sorted and only their entries count.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST(Process, JoinsStandardOutputAndErrorInOrder) {
  auto p = start(sh("echo one; echo two >&2; echo three; echo four >&2; printf 'five'"));
  ASSERT_TRUE(p);
  // The order can only hold if both streams go into one pipe. "five" has no line feed, so an
  // unfinished last line must arrive as well.
  EXPECT_EQ(readAll(*p), "one\ntwo\nthree\nfour\nfive");
  EXPECT_TRUE(p->wait().success());
}

TEST(Process, StandardInputIsEmpty) {
  auto p = start(sh("wc -c; readlink /proc/$$/fd/0"));
  ASSERT_TRUE(p);
  // The count of 0 shows that reading ends at once, and the link shows that descriptor 0 is open
  // on /dev/null instead of being closed.
  EXPECT_EQ(readAll(*p), "0\n/dev/null\n");
  p->wait();
}

TEST(Process, NoOtherDescriptorReachesTheChild) {
  // A descriptor opened without O_CLOEXEC, as a careless library would, at a low and a high number.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // dup2 never sets close-on-exec on the copy, so 77 would pass through an exec unless the spawn
  // deals with it. Both descriptors are closed only after the spawn, so they are open when the
  // child starts.
  ASSERT_EQ(::dup2(leaky, 77), 77);
  auto p = start(sh("ls /proc/$$/fd"));
  ::close(leaky);
  ::close(77);
  ASSERT_TRUE(p);
  EXPECT_THAT(splitLines(readAll(*p)), ElementsAre("0", "1", "2"));
  p->wait();
}

// The one descriptor given as the child's 3 arrives there, at a low or a high number here and
// close-on-exec as ours all are, and nothing else comes with it.
TEST(Process, GivenDescriptorBecomesThreeAndStandardErrorCanBeDropped) {
  test::Sandbox box;
  std::string path = box.write("source.txt", "source bytes");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  // Takes the lowest free number from 40 up. The copy shares its read offset with `fd`, yet both
  // rounds see the whole text, because opening /dev/fd/3 on Linux opens the file anew from its
  // start.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 40);
  for (int given : {fd, high}) {
    SCOPED_TRACE(given);
    ProcessOptions options;
    options.args = sh("cat /dev/fd/3; echo; ls /proc/$$/fd; echo not-seen >&2");
    // If `given` is itself 3, a dup2 onto the same number does nothing and leaves close-on-exec
    // set, so that case needs the flag cleared instead.
    options.descriptor3 = given;
    options.joinStderr = false;
    auto p = Process::spawn(options);
    ASSERT_TRUE(p.ok()) << p.error().message;
    // The bare echo in the script ends the first line, as the file has no line feed of its own.
    // "not-seen" must be missing, because standard error is not joined here.
    EXPECT_THAT(splitLines(readAll(**p)), ElementsAre("source bytes", "0", "1", "2", "3"));
    EXPECT_TRUE((*p)->wait().success());
  }
  ::close(fd);
  ::close(high);
}

TEST(Process, WithoutCaptureTheOutputGoesNowhere) {
  ProcessOptions options;
  // With no output to read, the script inspects its own descriptors and answers through its exit
  // status, which is 0 only if both links lead to /dev/null.
  options.args = sh("echo hidden; test \"$(readlink /proc/$$/fd/1)\" = /dev/null && test \"$(readlink /proc/$$/fd/2)\" = /dev/null");
  options.captureOutput = false;
  auto p = Process::spawn(options);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->outputFd(), -1);
  EXPECT_EQ((*p)->wait().describe(), "exit status 0");
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // Our program blocks SIGINT (to wait for it) and ignores SIGPIPE; a connector must not inherit
  // either, or it could never be asked to stop.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A blocked signal stays blocked and an ignored one stays ignored across an exec, unlike a
  // handler, which is reset. The old state is put back right after the spawn, before the child is
  // signalled.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto previous = ::signal(SIGTERM, SIG_IGN);
  auto p = start({"/bin/sleep", "30"});
  ::signal(SIGTERM, previous);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait().describe(), "signal: interrupt");

  p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().describe(), "signal: terminated");
}

TEST(Process, SpawnFailureNamesTheProgram) {
  test::Sandbox box;
  // The file exists but has no execute bit, which must read differently from a program that is
  // missing.
  std::string plain = box.write("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/wayloft-connector", "Cannot start /nonexistent/wayloft-connector: No such file or directory"},
      {plain, "Cannot start " + plain + ": Permission denied"},
      {box.path(), "Cannot start " + box.path() + ": Permission denied"},
      {"wayloft-no-such-program", "Cannot start wayloft-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.args = {c.program, "--version"};
    auto p = Process::spawn(options);
    // The failed exec has to come back from spawn() as an error with the system's own text, not as
    // a child that starts and then exits with some status.
    ASSERT_FALSE(p.ok()) << c.program;
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(Process, SignalAfterReapDoesNothing) {
  auto p = start(sh("exit 4"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait().describe(), "exit status 4");
  // Once a child is reaped, the kernel may give its id to an unrelated process, so a late signal
  // must not be sent. Later waits answer with the stored status, even with no time to wait.
  p->signal(SIGKILL);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().describe(), "exit status 4");
  EXPECT_EQ(p->waitFor(0ms)->describe(), "exit status 4");
}

TEST(Process, SignalFromAnotherThreadWhileWaiting) {
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  ExitStatus st;
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    // Set before wait() is entered, so a value other than 0 only says that the thread runs;
    // whether it sleeps is read from /proc.
    waiterTid = ::gettid();
    st = p->wait();
  });
  // wait() must not hold the process's lock while blocked, or this signal would never be sent:
  // send it once the waiting thread sleeps in the kernel.
  bool sleeping = test::waitFor([&] {
    if (waiterTid == 0) return false;
    std::string stat = test::readFile("/proc/self/task/" + std::to_string(waiterTid.load()) + "/stat");
    // The command name stands in parentheses and may contain some itself, so the search runs from
    // the end. In "12 (a b) S 1" the last one is at index 7 and the state letter at 7 + 2 = 9.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  });
  p->signal(SIGTERM);
  waiter.join();  // also when the waiter never slept: the signal ends its wait either way
  // Checked only after the join: leaving the test while the thread is still joinable would
  // terminate the whole program. The join also makes `st`, written by that thread, readable
  // without a race.
  EXPECT_TRUE(sleeping);
  EXPECT_EQ(st.describe(), "signal: terminated");
}

TEST(Process, WaitForReturnsNothingWhileRunning) {
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  auto before = std::chrono::steady_clock::now();
  // No value means that the child was still running at the deadline. It is left running, as its
  // later end by SIGKILL shows.
  EXPECT_FALSE(p->waitFor(100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  p->signal(SIGKILL);
  auto st = p->waitFor(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "signal: killed");
}

TEST(RunCaptured, CollectsOutputAndStatus) {
  auto r = runCaptured(sh("echo out; echo err >&2; exit 7"), 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_EQ(r->status.describe(), "exit status 7");
  EXPECT_FALSE(r->timedOut);
}

TEST(RunCaptured, PassesTheEnvironment) {
  // The list replaces the environment, so the script has no PATH from here; printf is built into
  // the common shells and needs none.
  auto r = runCaptured(sh("printf '%s' \"$ONLY\""), 10s, 1 << 20, std::vector<std::string>{"ONLY=this"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "this");
}

TEST(RunCaptured, KeepsTheFirstBytesAndDrainsTheRest) {
  // 200 kB is more than a pipe holds: a reader that stopped at the limit would leave the child
  // blocked until the time limit.
  auto r = runCaptured(sh("head -c 200000 /dev/zero | tr '\\0' x; echo; echo end >&2"), 10s, 1000);
  ASSERT_TRUE(r.ok());
  // Only the first 1000 of the 200000 letters are kept, and the later "end" is dropped too. Exit
  // status 0 shows that the script could still write all of it.
  EXPECT_EQ(r->output, std::string(1000, 'x'));
  EXPECT_EQ(r->status.describe(), "exit status 0");
  EXPECT_FALSE(r->timedOut);
}

TEST(RunCaptured, KillsAHangingProgramAtTheLimit) {
  struct Case {
    std::string name;
    std::string script;
  };
  test::Sandbox box;
  // The grandchild's id goes through a file because the captured output is compared exactly and
  // must hold nothing but "started".
  const std::string pidFile = box.file("grandchild");
  const Case cases[] = {
      {"the program itself hangs", "echo started; exec sleep 30"},
      // The shell is killed but its sleeping child keeps the pipe's writing end open (and is
      // ended by the test afterwards).
      {"a grandchild keeps the pipe open", "echo started; sleep 30 & echo $! >" + pidFile + "; wait; echo never"},
  };
  for (const auto& c : cases) {
    auto before = std::chrono::steady_clock::now();
    auto r = runCaptured(sh(c.script), 300ms);
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->timedOut) << c.name;
    EXPECT_EQ(r->status.describe(), "signal: killed") << c.name;
    EXPECT_EQ(r->output, "started\n") << c.name;
    // The lower bound shows that the limit was waited out, the upper one that the call waited
    // neither for the 30 second sleep nor for the pipe to reach its end.
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
  std::string grandchild = test::readFile(pidFile);
  // std::stoi throws on text without a number, so an empty file has to stop the test here.
  ASSERT_FALSE(grandchild.empty());
  ::kill(std::stoi(grandchild), SIGKILL);
}

TEST(RunCaptured, DoesNotWaitForAGrandchildAfterTheProgramEnds) {
  auto before = std::chrono::steady_clock::now();
  // The sleep inherits the pipe, so end of file would come only after 30 seconds although the
  // shell exits at once. The call has to finish on the program's exit, not on the pipe's end.
  auto r = runCaptured(sh("sleep 30 & echo $!; exit 0"), 20s);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->status.describe(), "exit status 0");
  EXPECT_LT(took, 3s);
  pid_t grandchild = std::stoi(r->output);
  // kill() treats 0 and negative numbers as groups of processes, and 1 is the init process, so the
  // parsed id is checked before it is used.
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

TEST(RunCaptured, ProgramThatClosesItsOutputStillHasATimeLimit) {
  auto before = std::chrono::steady_clock::now();
  // The first exec only closes the shell's output, so the reader meets end of file while the
  // program runs on. The second replaces the shell with sleep, so the kill at the limit ends the
  // sleep itself.
  auto r = runCaptured(sh("exec >&- 2>&-; exec sleep 30"), 300ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status.describe(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(RunCaptured, MissingProgramIsAnError) {
  auto r = runCaptured({"/nonexistent/ffmpeg", "-version"}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Cannot start /nonexistent/ffmpeg: No such file or directory");
}

// Lines read from a pipe that a second thread fills with `input` and then closes.
std::vector<std::string> readLines(const std::string& input, std::size_t maxLine) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop early and close its end
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writing needs its own thread: input larger than the pipe's capacity would block a single
  // thread forever, with nobody left to read.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // Small pieces so that lines arrive split across reads.
      ssize_t n = ::write(fds[1], input.data() + done, std::min<std::size_t>(input.size() - done, 4093));
      // With SIGPIPE ignored, a write after the reader closed its end fails instead of killing the
      // test program, and the thread can finish.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  LineReader reader(fds[0], maxLine);
  while (auto line = reader.next()) lines.push_back(*line);
  EXPECT_FALSE(reader.next().has_value()) << "the reading stays ended";
  ::close(fds[0]);
  // Joined only after the reading end is closed. A writer blocked on a full pipe is woken by that
  // close; in the other order the join might never return.
  writer.join();
  return lines;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t maxLine;
    std::vector<std::string> lines;
  };
  const std::string big(70000, 'b');
  // The limit counts a line without its ending, so "efgh\r\n" passes at 4. A line that is too long
  // ends the reading for good: after "abcde" the short "later" is not returned either. One `big`
  // of 70000 bytes fits under 1 << 20, while two in a row make 140000 and exceed 100000.
  const Case cases[] = {
      {"line feeds and carriage returns", "a\r\nb\nc\r\n", 100, {"a", "b", "c"}},
      {"only the carriage return before the line feed is dropped", "a\r\r\nb\rc\n", 100, {"a\r", "b\rc"}},
      {"empty lines", "\n\r\n\n", 100, {"", "", ""}},
      {"no input", "", 100, {}},
      {"final line without a line feed", "one\ntwo", 100, {"one", "two"}},
      {"final line with only a carriage return", "one\ntwo\r", 100, {"one", "two"}},
      {"a line at the limit", "abcd\nefgh\r\n", 4, {"abcd", "efgh"}},
      {"a longer line ends the reading", "abcd\nabcde\nlater\n", 4, {"abcd"}},
      {"a longer final line ends the reading", "abcd\nabcdefgh", 4, {"abcd"}},
      {"a long line across many reads", "x\n" + big + "\ny\n", 1 << 20, {"x", big, "y"}},
      {"a line past the limit across many reads", "x\n" + big + big + "\ny\n", 100000, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.input, c.maxLine), c.lines) << c.name;
}

TEST(Paths, ExecutableFiles) {
  test::Sandbox box;
  std::string script = box.write("tool", "#!/bin/sh\n", 0755);
  std::string plain = box.write("plain", "data", 0644);
  // Mode 0610 has an execute bit for the group but none for the owner, and the file must still
  // count as executable.
  std::string groupOnly = box.write("group-only", "#!/bin/sh\n", 0610);
  EXPECT_TRUE(isExecutableFile(script));
  EXPECT_TRUE(isExecutableFile(groupOnly));
  EXPECT_FALSE(isExecutableFile(plain));
  EXPECT_FALSE(isExecutableFile(box.path()));  // folders carry execute bits too
  EXPECT_FALSE(isExecutableFile(box.file("missing")));
  EXPECT_FALSE(isExecutableFile(""));
}

TEST(Paths, FindOnPathTakesTheFirstExecutableMatch) {
  test::Sandbox box;
  box.write("a/cloudflared", "data", 0644);        // not executable: skipped
  box.write("b/cloudflared/inner", "", 0644);      // a folder of that name: skipped
  std::string wanted = box.write("c/cloudflared", "#!/bin/sh\n", 0755);
  box.write("d/cloudflared", "#!/bin/sh\n", 0755);  // later on the path
  // Copied into a string right away, since the pointer from getenv may not stay valid once setenv
  // changes the variable.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("::relative:" + box.file("a") + ":" + box.file("b") + ":" + box.file("c") + ":" +
                    box.file("d")).c_str(), 1);
  // The path starts with two empty entries and a relative one, which must not become the result.
  // Both lookups run before PATH is restored, and the checks come after that.
  std::string found = findOnPath("cloudflared");
  std::string missing = findOnPath("wayloft-no-such-program");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, wanted);
  EXPECT_EQ(missing, "");
}

TEST(Paths, OwnExecutableFolder) {
  std::string folder = ownExecutableFolder();
  ASSERT_FALSE(folder.empty());
  // Relies on the test program being built under the name core_tests, since the folder is
  // recognised by finding that file in it.
  EXPECT_TRUE(isExecutableFile(folder + "/core_tests"));
}

}  // namespace
}  // namespace wl
