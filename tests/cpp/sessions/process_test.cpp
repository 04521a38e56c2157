/*
 * Checks the child process functions with real /bin/sh children: spawning, waiting with and
 * without a deadline, killing a process group and turning a wait status into an exit code. A
 * spawned child has to be waited for or terminated, because either one reaps it. After that a
 * further wait on its pid reports NOT_CHILD, which one test uses to show that terminate_group has
 * done the reaping.
 */
#include "sessions/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

namespace cvn::process {
namespace {

using namespace std::chrono_literals;

// A killed grandchild is reparented and may stay a zombie until its new parent reaps it.
bool is_zombie(int pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  // No stat entry means that the pid is gone altogether, which the caller treats like a zombie.
  if (stat == nullptr) return true;
  char state = '?';
  // Skips the pid and the command name and reads the state letter. This relies on a name without
  // spaces, such as the (sleep) looked up here.
  const int matched = std::fscanf(stat, "%*d %*s %c", &state);
  std::fclose(stat);
  return matched == 1 && state == 'Z';
}

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

TEST(Process, ExitStatusesAndSpawnFailures) {
  const SpawnResult three = spawn(shell("exit 3"));
  ASSERT_GT(three.pid, 0);
  const WaitResult waited = wait_until(three.pid, Clock::now() + 5s);
  ASSERT_EQ(waited.state, WaitState::EXITED);
  EXPECT_EQ(exit_code_of(waited.status), 3);

  const SpawnResult killed = spawn(shell("kill -9 $$"));
  ASSERT_GT(killed.pid, 0);
  // Death by a signal maps to 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(exit_code_of(wait_blocking(killed.pid).status), 128 + SIGKILL);

  SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  // A program that cannot be executed shows up in the spawn result, not as an exit status.
  // work_dir_failed tells a failed directory change from a failed exec.
  const SpawnResult not_run = spawn(missing);
  EXPECT_EQ(not_run.pid, -1);
  EXPECT_EQ(not_run.error, ENOENT);
  EXPECT_FALSE(not_run.work_dir_failed);

  SpawnOptions bad_dir = shell("exit 0");
  bad_dir.work_dir = "/nonexistent/dir";
  const SpawnResult not_entered = spawn(bad_dir);
  EXPECT_EQ(not_entered.pid, -1);
  EXPECT_TRUE(not_entered.work_dir_failed);
}

TEST(Process, WaitReturnsAtExitNotAtDeadline) {
  const SpawnResult child = spawn(shell("sleep 0.05"));
  ASSERT_GT(child.pid, 0);
  const auto begin = Clock::now();
  const WaitResult waited = wait_until(child.pid, begin + 10s);
  EXPECT_EQ(waited.state, WaitState::EXITED);
  EXPECT_LT(Clock::now() - begin, 2s);
}

TEST(Process, TerminateKillsTheWholeGroupEvenWhenSigtermIsIgnored) {
  // The shell ignores SIGTERM and leaves a grandchild that would outlive it.
  char marker[] = "/tmp/corvantide-process-XXXXXX";
  const int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const SpawnResult child =
      spawn(shell(std::string("trap '' TERM; sleep 30 & echo $! > ") + marker + "; wait"));
  ASSERT_GT(child.pid, 0);
  // Besides checking RUNNING, the 200 ms give the shell time to set its trap and write the
  // grandchild's pid before the kill.
  EXPECT_EQ(wait_until(child.pid, Clock::now() + 200ms).state, WaitState::RUNNING);
  // The sleep inherits the ignored SIGTERM from the shell, so after the 50 ms of grace only a
  // SIGKILL to the group ends both.
  terminate_group(child.pid, 50ms);
  EXPECT_EQ(wait_blocking(child.pid).state, WaitState::NOT_CHILD);  // already reaped

  FILE* file = std::fopen(marker, "r");
  ASSERT_NE(file, nullptr);
  int grandchild = 0;
  ASSERT_EQ(std::fscanf(file, "%d", &grandchild), 1);
  std::fclose(file);
  std::remove(marker);
  bool gone = false;
  // Polls for about one second, 100 times 10 ms. Signal 0 delivers nothing; kill fails once the
  // pid no longer exists.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 || is_zombie(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(Process, StandardStreamsAndCloseOnExecPipes) {
  int fds[2];
  ASSERT_TRUE(make_pipe(fds));
  SpawnOptions options = shell("echo out; echo err >&2; read line || echo no-input");
  options.stdout_fd = fds[1];
  const SpawnResult child = spawn(options);
  // While the parent holds its own write end, the read loop below would never see end of file.
  close_fd(fds[1]);
  ASSERT_GT(child.pid, 0);
  std::string output;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close_fd(fds[0]);
  EXPECT_EQ(exit_code_of(wait_blocking(child.pid).status), 0);
  // stderr follows stdout, stdin is /dev/null, and the pipe's read end was
  // not inherited (or read would not have seen end of file).
  EXPECT_EQ(output, "out\nerr\nno-input\n");
  // close_fd also resets the caller's variable, so a stale descriptor number is not used again.
  EXPECT_EQ(fds[0], -1);
}

TEST(Process, AbsolutePath) {
  EXPECT_EQ(absolute_path(""), "");
  EXPECT_EQ(absolute_path("/a/b"), "/a/b");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absolute_path("x/y"), std::string(cwd) + "/x/y");
}

}  // namespace
}  // namespace cvn::process
