#include "host/zelk/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

// Twelve random letters and digits: 62^12 names, so a guess planted in
// advance is as good as none, and O_EXCL refuses it anyway.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  size_t got = 0;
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
    temp = path + ".tmp-" + randomSuffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::string temp;
  int fd = createTemporary(path, temp);
  if (fd < 0) throw ToolError(kExitUsage, "cannot write " + path + ": " + std::strerror(errno));
  bool ok = true;
  int saved = 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      saved = n < 0 ? errno : EIO;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && ok) {
    saved = errno;
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw ToolError(kExitUsage, "cannot write " + path + ": " + std::strerror(saved));
  }
}

}  // namespace zelktool
