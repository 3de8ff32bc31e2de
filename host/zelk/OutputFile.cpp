#include "host/zelk/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

[[noreturn]] void cannotWrite(const std::string& path, int error) {
  throw ToolError(kExitUsage, "cannot write " + shownPath(path) + ": " + std::strerror(error));
}

// ---- temporaries the signal handler removes -----------------------------------

// The names of the temporaries that exist, for the signal handler: a slot
// holds a name from just after its file is created until just after it is
// renamed or removed (both done with the signals held), and the name's
// storage outlives its slot.
constexpr size_t kTemporarySlots = 16;
std::atomic<const char*> gTemporaries[kTemporarySlots];
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads the slots");

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporariesThenDie(int signal) {
  // unlink, sigaction and raise are async-signal-safe; nothing here allocates.
  for (std::atomic<const char*>& slot : gTemporaries) {
    if (const char* name = slot.load()) ::unlink(name);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);  // delivered, with the default action, when the handler returns
}

// The cleanup signals held for as long as it lives, so that a temporary and
// its slot come and go together.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Twelve random letters and digits: 62^12 names, so a guess planted in
// advance is as good as none, and O_EXCL refuses it anyway.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until all twelve are filled.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError(kExitUsage, std::string("cannot make a temporary name: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % 62]);
  return out;
}

// A temporary file beside an output: removed when it goes out of scope
// unless it was renamed into place, and known to the signal handler for as
// long as it exists.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() { remove(); }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Creates a temporary beside `path` under a fresh name: its descriptor,
  // or -1 with errno set.
  int create(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = path + ".tmp-" + randomSuffix();
      SignalsHeld held;
      size_t slot = 0;
      while (slot < kTemporarySlots && gTemporaries[slot].load() != nullptr) ++slot;
      if (slot == kTemporarySlots) {
        errno = EMFILE;
        return -1;
      }
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return -1;
      name_ = std::move(name);
      slot_ = slot;
      gTemporaries[slot].store(name_.c_str());
      return fd;
    }
    errno = EEXIST;
    return -1;
  }

  // Renames the temporary over `path`: 0, or the errno of the failure (the
  // temporary then stays, to be removed).
  int renameTo(const std::string& path) {
    SignalsHeld held;
    if (::rename(name_.c_str(), path.c_str()) != 0) return errno;
    release();
    return 0;
  }

  void remove() {
    if (slot_ == kTemporarySlots) return;
    SignalsHeld held;
    ::unlink(name_.c_str());
    release();
  }

 private:
  void release() {
    gTemporaries[slot_].store(nullptr);
    slot_ = kTemporarySlots;
  }

  std::string name_;
  size_t slot_ = kTemporarySlots;  // none
};

// ---- writing -----------------------------------------------------------------

// Every byte to `fd`; 0, or the errno of the failure.
int writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Every byte to `fd`, then closes it; 0, or the errno of the failure.
int writeAllAndClose(int fd, std::span<const uint8_t> bytes) {
  int error = writeAll(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// What is at the path now, through symbolic links.
enum class Target { Absent, Regular, Stream, StandardOutput };

Target targetOf(const std::string& path) {
  if (isStandardOutput(path)) return Target::StandardOutput;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Target::Absent;  // or a dangling link, replaced like a file
  if (S_ISREG(st.st_mode)) return Target::Regular;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return Target::Stream;
  if (S_ISDIR(st.st_mode)) throw ToolError(kExitUsage, "cannot write " + path + ": it is a directory");
  throw ToolError(kExitUsage, "cannot write " + path + ": it is neither a file, a FIFO nor a character device");
}

bool sameFile(const std::string& a, const std::string& b) {
  if (isStandardOutput(a) && isStandardOutput(b)) return true;
  std::error_code ea, eb;
  std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
  std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
  if (!ea && !eb && pa == pb) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens a FIFO or a character device as it is and writes into it; 0, or
// the errno of the failure.
int writeIntoStream(const std::string& path, std::span<const uint8_t> bytes) {
  // O_NONBLOCK is not asked for: a FIFO waits for its reader, as a shell's
  // redirection does.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    ::close(fd);  // replaced by something else since it was looked at: not written into
    return EBUSY;
  }
  return writeAllAndClose(fd, bytes);
}

// The bytes on the standard output's descriptor, after what the command
// printed there before.
int writeStandardOutput(std::span<const uint8_t> bytes) {
  errno = 0;
  std::cout.flush();
  if (!std::cout.good()) return errno != 0 ? errno : EIO;
  return writeAll(STDOUT_FILENO, bytes);
}

struct Staged {
  const OutputBytes* output;
  Target target;
  std::unique_ptr<Temporary> temporary;  // for a file
};

}  // namespace

bool isStandardOutput(const std::string& path) {
  if (path == "-") return true;
  struct stat out {}, st {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &st) == 0 && out.st_dev == st.st_dev &&
         out.st_ino == st.st_ino;
}

std::string shownPath(const std::string& path) { return path == "-" ? "standard output" : path; }

std::ostream& reportStream(std::span<const OutputBytes> outputs) {
  for (const OutputBytes& o : outputs) {
    if (isStandardOutput(o.path)) return std::cerr;
  }
  return std::cout;
}

std::ostream& reportStream(const std::string& path) { return isStandardOutput(path) ? std::cerr : std::cout; }

void writeOutputFiles(std::span<const OutputBytes> outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (sameFile(outputs[i].path, outputs[j].path)) {
        throw ToolError(kExitUsage, "cannot write " + shownPath(outputs[j].path) + " and " + shownPath(outputs[i].path) +
                                        ": they name the same file");
      }
    }
  }
  // A temporary left in `staged` when this returns or throws is removed.
  std::vector<Staged> staged;
  for (const OutputBytes& o : outputs) staged.push_back({&o, targetOf(o.path), nullptr});
  for (Staged& s : staged) {
    if (s.target != Target::Absent && s.target != Target::Regular) continue;
    s.temporary = std::make_unique<Temporary>();
    int fd = s.temporary->create(s.output->path);
    if (fd < 0) cannotWrite(s.output->path, errno);
    if (int error = writeAllAndClose(fd, s.output->bytes)) cannotWrite(s.output->path, error);
  }
  for (const Staged& s : staged) {
    int error = 0;
    if (s.target == Target::Stream) error = writeIntoStream(s.output->path, s.output->bytes);
    if (s.target == Target::StandardOutput) error = writeStandardOutput(s.output->bytes);
    if (error != 0) cannotWrite(s.output->path, error);
  }
  for (const Staged& s : staged) {
    if (!s.temporary) continue;
    if (int error = s.temporary->renameTo(s.output->path)) cannotWrite(s.output->path, error);
  }
}

void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes) {
  const OutputBytes one{path, bytes};
  writeOutputFiles(std::span<const OutputBytes>(&one, 1));
}

void prepareOutputSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction cleanup {};
  cleanup.sa_handler = removeTemporariesThenDie;
  sigemptyset(&cleanup.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&cleanup.sa_mask, s);  // one cleanup at a time
  for (int s : kCleanupSignals) {
    struct sigaction was {};
    // A signal ignored when the tool started (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &cleanup, nullptr);
  }
}

}  // namespace zelktool
