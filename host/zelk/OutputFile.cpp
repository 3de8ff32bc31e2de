/*
 * Puts a set of outputs in place in stages, so that a failure while data is being written leaves
 * existing files untouched. Paths are first compared pairwise and classified, then file contents
 * go to temporaries, then FIFOs and character devices are written, and last the temporaries are
 * renamed over their paths. The list of Staged records carries the state between stages, and its
 * temp names tell the cleanup what to unlink. Errors travel as errno values until cannotWrite
 * turns them into a ToolError.
 */
#include "host/zelk/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

[[noreturn]] void cannotWrite(const std::string& path, int error) {
  throw ToolError(kExitUsage, "cannot write " + path + ": " + std::strerror(error));
}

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

// Opens a new temporary beside `path`; its name in `temp`. -1 with errno set.
int createTemporary(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Staying in the target's directory keeps the later rename within one file system, which
    // rename needs.
    temp = path + ".tmp-" + randomSuffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name already taken is worth another attempt; other errors, such as a missing
    // directory, go back at once with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Every byte to `fd`, then closes it; 0, or the errno of the failure.
int writeAllAndClose(int fd, std::span<const uint8_t> bytes) {
  // The descriptor is closed on failure too, so the caller must not use it again. Empty `bytes`
  // skip the loop and leave an empty file.
  int error = 0;
  size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it and the loop cannot spin
      // without progress.
      error = n < 0 ? errno : EIO;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Some file systems report a failed write only at close, so its result counts, but it does not
  // hide an earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// What is at the path now, through symbolic links.
enum class Target { Absent, Regular, Stream };

Target targetOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Target::Absent;  // or a dangling link, replaced like a file
  if (S_ISREG(st.st_mode)) return Target::Regular;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return Target::Stream;
  if (S_ISDIR(st.st_mode)) throw ToolError(kExitUsage, "cannot write " + path + ": it is a directory");
  throw ToolError(kExitUsage, "cannot write " + path + ": it is neither a file, a FIFO nor a character device");
}

// Comparing normalised paths finds two spellings of a file that does not exist yet; comparing
// device and inode also finds hard links to one that does.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
  std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
  if (!ea && !eb && pa == pb) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Staged {
  const OutputBytes* output;
  Target target;
  std::string temp;  // for a file
};

void removeTemporaries(const std::vector<Staged>& staged) {
  for (const Staged& s : staged) {
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
  }
}

}  // namespace

void writeOutputFiles(std::span<const OutputBytes> outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (sameFile(outputs[i].path, outputs[j].path)) {
        throw ToolError(kExitUsage, "cannot write " + outputs[j].path + " and " + outputs[i].path +
                                        ": they name the same file");
      }
    }
  }
  std::vector<Staged> staged;
  // All targets are classified before the first temporary is created, so a refused directory or
  // block device leaves nothing to clean up.
  for (const OutputBytes& o : outputs) staged.push_back({&o, targetOf(o.path), {}});
  for (Staged& s : staged) {
    if (s.target == Target::Stream) continue;
    int fd = createTemporary(s.output->path, s.temp);
    if (fd < 0) {
      int error = errno;
      // The name was not created here and may belong to someone else's file, so it is cleared
      // before the cleanup unlinks names. errno is saved first because unlink can change it.
      s.temp.clear();
      removeTemporaries(staged);
      cannotWrite(s.output->path, error);
    }
    if (int error = writeAllAndClose(fd, s.output->bytes)) {
      removeTemporaries(staged);
      cannotWrite(s.output->path, error);
    }
  }
  for (const Staged& s : staged) {
    if (s.target != Target::Stream) continue;
    // O_NONBLOCK is not asked for: a FIFO waits for its reader, as a shell's
    // redirection does.
    int fd = ::open(s.output->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    // The open has no O_CREAT, so a stream that has vanished gives an error, and fstat checks the
    // object actually opened, not the path again.
    struct stat st {};
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))) {
      ::close(fd);  // replaced by something else since it was looked at: not written into
      error = EBUSY;
    } else if (fd >= 0) {
      error = writeAllAndClose(fd, s.output->bytes);
    }
    if (error != 0) {
      removeTemporaries(staged);
      cannotWrite(s.output->path, error);
    }
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    if (s.target == Target::Stream) continue;
    if (::rename(s.temp.c_str(), s.output->path.c_str()) != 0) {
      int error = errno;
      // Entries before `i` have already been renamed and stay in place; from `i` on the
      // temporaries still exist and are removed.
      removeTemporaries(std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()));
      cannotWrite(s.output->path, error);
    }
  }
}

void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes) {
  const OutputBytes one{path, bytes};
  writeOutputFiles(std::span<const OutputBytes>(&one, 1));
}

}  // namespace zelktool
