#include "tests/tool/ToolRunner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelktooltest {

std::string zelkPath() { return ZELK_TOOL_PATH; }
std::string sourceDir() { return ZELK_SOURCE_DIR; }
// The result keeps the slash. For a path without one, rfind gives npos, npos + 1 is 0, and the
// bare name is returned.
std::string builtFile(const std::string& name) { return zelkPath().substr(0, zelkPath().rfind('/') + 1) + name; }

// Works on its own copy, so the caller's bytes stay as they were. A field reaching past the end
// throws through at(), and `width` may be at most 8, the bytes of `value`.
std::vector<uint8_t> withField(std::vector<uint8_t> bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit an int. The bytes 5A 45 4C 4B give 0x4B4C455A.
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{bytes.at(offset + i)} << (8 * i);
  return v;
}

RunResult runZelk(const std::vector<std::string>& args, const std::string& input) {
  return runProgram(zelkPath(), args, input);
}

RunResult runZelkWithStdout(const std::vector<std::string>& args, const std::string& stdoutPath) {
  return runProgram(zelkPath(), args, "", stdoutPath);
}

RunResult runZelkWithin(uint64_t addressSpaceKiB, const std::vector<std::string>& args) {
  return runZelkAfter("ulimit -v " + std::to_string(addressSpaceKiB) + " &&", args);
}

RunResult runZelkAfter(const std::string& before, const std::vector<std::string>& args) {
  std::vector<std::string> shell{"-c", before + " exec \"$0\" \"$@\"", zelkPath()};
  shell.insert(shell.end(), args.begin(), args.end());
  return runProgram("/bin/sh", shell);
}

namespace {

// Attributes that start a child with every signal in its default action and
// none blocked, whatever the test runner ignores or blocks.
struct DefaultSignals {
  posix_spawnattr_t attr;
  DefaultSignals() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attr); }
};

std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// zelk started with `actions` (destroyed here) and every signal in its
// default action; throws when it cannot start.
pid_t spawnZelk(posix_spawn_file_actions_t& actions, const std::vector<std::string>& args) {
  DefaultSignals signals;
  const std::string path = zelkPath();
  std::vector<char*> argv = argvOf(path, args);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &signals.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

Ending endingOf(int status) {
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
}

}  // namespace

RunResult runZelkIntoClosedPipe(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  ::close(out[0]);  // nobody will read: every write into it fails
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid;
  try {
    pid = spawnZelk(actions, args);
  } catch (...) {
    for (int fd : {out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Background::Background(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_ = spawnZelk(actions, args);
}

Background::~Background() {
  if (pid_ > 0) signalAndWait(SIGKILL);
}

void Background::pause() { ::usleep(1000); }

Ending Background::signalAndWait(int signal) {
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return endingOf(status);
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                     const std::string& stdoutPath) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // Opened without O_CREAT, so the path must exist already. The stdout pipe then has no writer
    // and ends at once, which leaves `out` empty.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The closes come after the dup2 actions that use these descriptors. A child still holding the
  // write end of its own stdin would never see the end of its input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) {
    // The pointers refer into `path` and `args`, which outlive the spawn call.
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end of stdout or stderr, the
  // reads below would never see the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
  RunResult result;
  size_t written = 0;
  // With nothing to send, closing now gives the child an immediate end of input. The -1 tells the
  // loop that this pipe is done.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  bool outOpen = true, errOpen = true;
  // Both outputs are drained together, because a child blocked on a full stderr pipe would never
  // finish its stdout, and the other way round.
  while (outOpen || errOpen || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
      // then returns 0 and ends that stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        // A write may take only part of the input; `written` marks where the next one goes on.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      } else {
        (fds[i].fd == out[0] ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/zelk-tool-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  // With an error code, remove_all does not throw on a failed removal, which would end the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    throw std::runtime_error("cannot write " + p);
  }
  return p;
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  return write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// The names come in no fixed order, so a test that expects several must not depend on it.
std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    throw std::runtime_error("cannot read " + path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

size_t countLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) {
    // Counts newlines, so a last line without one is not counted.
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

std::string hexText(uint64_t value) {
  // The longest text is "0x", 16 digits and the closing zero, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace zelktooltest
