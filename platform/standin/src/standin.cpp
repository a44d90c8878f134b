#include "standin/standin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {
namespace {

// Creates each prefix that ends at a slash, then the whole path, ignoring mkdir results so that
// existing directories pass; "/a/b" makes "/a" and then "/a/b".
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      ::mkdir(part.c_str(), 0755);
    }
  }
}

// The lock file that serialises journal appends and result consumption across
// processes.
std::string dir_lock_path() {
  // The directory must exist before the lock file can be created in it.
  make_dirs(base_dir());
  return base_dir() + "/.lock";
}

}  // namespace

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Only its owner may open it, so no other user can take the lock and hold every
  // caller of the stand-ins (a file left from before is narrowed too).
  ::fchmod(fd_, 0600);
  ::flock(fd_, LOCK_EX);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

StateLock::StateLock(std::string_view state) : FileLock(state_path(std::string(state) + ".lock")) {}

std::string base_dir() {
  const char* dir = std::getenv("ZORV_STANDIN_DIR");
  return (dir && *dir) ? dir : "/run/zorv-standin";
}

std::string state_path(std::string_view name) {
  std::string dir = base_dir() + "/state";
  make_dirs(dir);
  return dir + "/" + std::string(name);
}

std::string escape(std::string_view raw) {
  std::string out;
  // Bytes are taken as unsigned, so bytes from 0x80 up pass unchanged and only control bytes
  // become \xNN; 0x01 becomes \x01.
  for (unsigned char c : raw) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case ' ': out += "\\s"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void journal(std::string_view library, std::string_view function,
             const std::vector<std::string>& args) {
  FileLock lock(dir_lock_path());
  std::string line(library);
  line += ' ';
  line += function;
  for (const auto& a : args) {
    line += ' ';
    // An empty argument is written as "" so that it stays a visible field.
    line += a.empty() ? std::string("\"\"") : escape(a);
  }
  line += '\n';
  int fd = ::open((base_dir() + "/journal").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, std::string_view content) {
  // The pid in the temp name keeps concurrent processes off each other's temp file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::optional<std::string> scripted_text(std::string_view function) {
  return read_file(base_dir() + "/results/" + std::string(function));
}

int scripted(std::string_view function, int fallback) {
  std::string path = base_dir() + "/results/" + std::string(function);
  // A named pipe there holds the call until a test writes its result into it:
  // read before the lock is taken, so that the held call holds no other call.
  std::optional<std::string> piped;
  struct stat st {};
  // Opening a FIFO for reading waits for a writer, and the read lasts until the writer closes, so
  // this happens outside the lock.
  if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) piped = read_file(path);
  FileLock lock(dir_lock_path());
  auto text = piped ? std::move(piped) : read_file(path);
  if (!text) return fallback;
  std::istringstream in(*text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  if (lines.empty()) return fallback;
  // Base 0 accepts hex and octal, so "0x10" gives 16; text with no number gives 0.
  int value = static_cast<int>(std::strtol(lines.front().c_str(), nullptr, 0));
  // The rest is rewritten only while more lines remain, so the last line stays. For a pipe, the
  // rename puts a plain file in its place.
  if (lines.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < lines.size(); ++i) rest += lines[i] + "\n";
    write_file(path, rest);
  }
  return value;
}

}  // namespace standin
