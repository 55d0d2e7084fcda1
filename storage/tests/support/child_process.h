// Waiting for a child process, and for what it reports through a pipe, with a
// bound, for the tests that fork or spawn one: a child that hangs fails its
// test instead of holding up the whole run.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace storage::test {

namespace child_process_detail {

// The wait status of child `pid` once it has ended, -1 when it cannot be
// waited for, or nullopt when it is still running at `deadline`.
inline std::optional<int> poll_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace child_process_detail

// Far above what any child takes, and below the time limit of a whole test.
inline constexpr std::chrono::seconds kChildLimit{300};

// The wait status of child `pid` once it has ended, or -1 when it cannot be
// waited for. A child still running after `limit` fails the test, naming
// `what` was waited for, and is killed; one that has not ended a minute after
// its kill (stuck in the kernel) is left, and -1 returned.
inline int wait_child(pid_t pid, std::chrono::seconds limit = kChildLimit,
                      std::string_view what = "the child process") {
  using Clock = std::chrono::steady_clock;
  if (const auto status = child_process_detail::poll_child(pid, Clock::now() + limit)) {
    return *status;
  }
  ADD_FAILURE() << "gave up after " << limit.count() << " s waiting for " << what << " (pid "
                << pid << ") to end; killed it";
  ::kill(pid, SIGKILL);
  if (const auto status =
          child_process_detail::poll_child(pid, Clock::now() + std::chrono::seconds(60))) {
    return *status;
  }
  ADD_FAILURE() << what << " (pid " << pid << ") did not end within 60 s of its kill";
  return -1;
}

// Reads the next value a child reports through pipe `fd`, waiting at most
// `limit` for it: true once read; false at the pipe's end (the child is gone)
// or when nothing comes in time, which fails the test, naming `what` was
// waited for.
template <typename T>
bool read_report(int fd, T* out, std::chrono::seconds limit, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "gave up after " << limit.count() << " s waiting for " << what;
      return false;
    }
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return false;
  }
  return ::read(fd, out, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
}

}  // namespace storage::test
