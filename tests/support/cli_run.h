// Runs quillcast-cli as a user would: answers fed through a pipe, its
// output read from a pipe or from a pseudo-terminal.
#ifndef QUILLCAST_TESTS_CLI_RUN_H_
#define QUILLCAST_TESTS_CLI_RUN_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// The menu as the console prints it before every choice.
inline const std::string kMenu =
    "\n\t1 - Pad Link to IPFS\n\t2 - IPFS hash to file\n\t0 - Exit cli\noption to select: ";

struct CliRun {
  std::string out;
  std::string err;
  int status = -1;   // exit status, or 128 + signal
  bool timedOut = false;
};

struct CliOptions {
  bool terminal = false;            // standard output is a pseudo-terminal
  bool errorTerminal = false;       // standard error is a pseudo-terminal of its own
  std::vector<std::string> env;     // "NAME=value" set; "NAME" alone unsets
  std::vector<std::string> args;
  std::string program = QUILLCAST_CLI;  // the binary run (a copy of it, say, away from the build tree)
  int timeoutMs = 60000;
  // Called with the child's pid once the input has been written.
  std::function<void(pid_t)> whileRunning;
  bool closeInput = true;           // end of input after `input`
  // With `terminal`: standard error goes to the same pseudo-terminal, so
  // `out` holds both as the screen received them.
  bool errorOnTerminal = false;
  unsigned short columns = 80;      // with `terminal`: its width
  // With `terminal`: called after whileRunning with the terminal's master
  // side, e.g. to resize it.
  std::function<void(int master)> onTerminal;
  // Called in the child just before the program is started, e.g. to take
  // something from it; it may only make system calls, and gives false to
  // have the child end with status 77 instead.
  std::function<bool()> inChild;
};

inline CliRun RunCli(const std::string& input, const CliOptions& options = {}) {
  CliRun run;
  int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe(in) != 0) return run;
  if (options.errorTerminal ? openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0 : pipe(err) != 0) return run;
  if (options.errorTerminal) {
    termios raw;
    tcgetattr(err[1], &raw);
    cfmakeraw(&raw);
    tcsetattr(err[1], TCSANOW, &raw);
  }
  int master = -1, slave = -1;
  if (options.terminal) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = options.columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  } else if (pipe(out) != 0) {
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(options.terminal ? slave : out[1], 1);
    dup2(options.terminal && options.errorOnTerminal ? slave : err[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (const std::string& e : options.env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (options.inChild && !options.inChild()) _exit(77);
    execv(options.program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  int outFd = options.terminal ? master : out[0];
  if (options.terminal) {
    close(slave);
  } else {
    close(out[1]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty() && options.closeInput) {
    close(in[1]);
    in[1] = -1;
  }
  bool ranHook = false, ranTerminalHook = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (in[1] >= 0 && written == input.size()) {
      if (options.whileRunning && !ranHook) {
        ranHook = true;
        options.whileRunning(pid);
      }
      if (options.onTerminal && !ranTerminalHook && options.terminal) {
        ranTerminalHook = true;
        options.onTerminal(master);
      }
      if (options.closeInput) {
        close(in[1]);
        in[1] = -1;
      }
    }
    pollfd fds[3] = {{outFd, static_cast<short>(outOpen ? POLLIN : 0), 0},
                     {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                     {in[1], static_cast<short>(in[1] >= 0 && written < input.size() ? POLLOUT : 0), 0}};
    poll(fds, 3, 50);
    char buf[65536];
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(outFd, buf, sizeof buf);
      if (n > 0) run.out.append(buf, static_cast<std::size_t>(n)); else outOpen = false;
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) run.err.append(buf, static_cast<std::size_t>(n)); else errOpen = false;
    }
    if (in[1] >= 0 && (fds[2].revents & POLLOUT)) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(outFd);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

#endif  // QUILLCAST_TESTS_CLI_RUN_H_
