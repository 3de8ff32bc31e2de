// Runs the built zelk binary as a user runs it: arguments, standard input,
// and what comes back on stdout, stderr and as exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelktooltest {

struct RunResult {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// zelk with `args`, fed `input` on standard input.
RunResult runZelk(const std::vector<std::string>& args, const std::string& input = "");
// zelk with its standard output opened on `stdoutPath` (e.g. /dev/full); `out` stays empty.
RunResult runZelkWithStdout(const std::vector<std::string>& args, const std::string& stdoutPath);
// zelk with its address space limited to `addressSpaceKiB` (ulimit -v).
RunResult runZelkWithin(uint64_t addressSpaceKiB, const std::vector<std::string>& args);
// zelk run by /bin/sh after the shell commands `before` ("ulimit -f 1;",
// "cd DIR &&").
RunResult runZelkAfter(const std::string& before, const std::vector<std::string>& args);
// zelk with its standard output on a pipe that nobody reads (the read end
// closed before it starts), SIGPIPE in its default action.
RunResult runZelkIntoClosedPipe(const std::vector<std::string>& args);
// How a process ended: its exit status, or the signal that ended it.
struct Ending {
  int status = -1;  // -1 when a signal ended it
  int signal = 0;
};
// zelk started in the background with standard input, output and error on
// /dev/null and every signal in its default action; `stop` sends it
// `signal` once `ready` says so (polled every millisecond, 10 s at most) and
// waits for its end.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  template <typename Ready>
  Ending stop(int signal, Ready ready) {
    for (int i = 0; i < 10000 && !ready(); ++i) pause();
    return signalAndWait(signal);
  }

 private:
  static void pause();
  Ending signalAndWait(int signal);
  int pid_ = -1;
};

// Any program, by path; with `stdoutPath`, its standard output opened there.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input = "",
                     const std::string& stdoutPath = "");

std::string zelkPath();
std::string sourceDir();
// A file the build put next to zelk: "ZelkLumPei.efi", "ZelkLumPeiX64.efi".
std::string builtFile(const std::string& name);

// `bytes` with the `width` low bytes of `value` at `offset`, little-endian.
std::vector<uint8_t> withField(std::vector<uint8_t> bytes, size_t offset, uint64_t value, size_t width);
// The little-endian 32-bit value at `offset`.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string write(const std::string& name, const std::string& text) const;
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

std::vector<uint8_t> readFile(const std::string& path);
bool exists(const std::string& path);
size_t countLines(const std::string& text);
// "0x1F": upper-case hexadecimal, as the tool prints numbers.
std::string hexText(uint64_t value);

}  // namespace zelktooltest
