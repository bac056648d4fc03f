// quillcast-cli running in the background, for a command that runs until it
// is stopped (watch): its standard output and standard error are read as
// they come, while the test changes the peers around it and waits for what
// it expects to see.
#ifndef QUILLCAST_TESTS_CLI_PROCESS_H_
#define QUILLCAST_TESTS_CLI_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CliProcess {
 public:
  // Starts quillcast-cli with `args`, standard input from /dev/null. `env`
  // as CliOptions::env: "NAME=value" sets, "NAME" alone unsets; the node's
  // variables are always unset first.
  explicit CliProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::unsetenv("QUILLCAST_API");
      ::unsetenv("QUILLCAST_API_AUTH");
      for (const std::string& e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) {
          ::unsetenv(e.c_str());
        } else {
          ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(QUILLCAST_CLI)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(QUILLCAST_CLI, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }

  ~CliProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // The complete lines of standard output (or error) so far.
  std::vector<std::string> outLines() const { return Lines(out()); }
  std::vector<std::string> errLines() const { return Lines(err()); }

  // Polls `condition` until it holds; false when `limit` passes first.
  static bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  bool WaitForOutLines(std::size_t n, std::chrono::milliseconds limit) const {
    return Eventually([&] { return outLines().size() >= n; }, limit);
  }
  bool WaitForErrLines(std::size_t n, std::chrono::milliseconds limit) const {
    return Eventually([&] { return errLines().size() >= n; }, limit);
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // -1 when `limit` passes first.
  int Wait(std::chrono::milliseconds limit) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return status_;
  }

 private:
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  void Read(int out, int err) {
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
      pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(out);
    ::close(err);
  }

  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread reader_;
};

#endif  // QUILLCAST_TESTS_CLI_PROCESS_H_
