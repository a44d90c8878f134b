// Common machinery of the platform stand-ins.
//
// Every stand-in call appends one line to a journal so tests can check which
// platform calls were made, in which order and with which arguments. A test
// scripts a call's result by writing a number to results/<function>; each stand-in
// keeps its own state in files under state/. All of it lives in one directory,
// /run/zorv-standin by default (inside the test sandbox that is a private tmpfs);
// ZORV_STANDIN_DIR overrides it. This knob belongs to the stand-ins only, never to
// the product.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

std::string base_dir();
std::string state_path(std::string_view name);

// An exclusive flock on the file at `path` (created when missing, mode 0600), held
// until the object goes: it serialises across threads and processes. The file is
// its owner's alone (made 0600 when found otherwise), so a user other than the
// stand-ins' own (root in the daemon) cannot open it to take the lock.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The lock of one state file: state/<state>.lock.
class StateLock : public FileLock {
 public:
  explicit StateLock(std::string_view state);
};

// Appends "<library> <function> <arg1> <arg2> ..." to the journal; every
// argument is escaped so that one call stays on one line (\n, \t, \\ and
// non-printable bytes as \xNN).
void journal(std::string_view library, std::string_view function,
             const std::vector<std::string>& args);

std::string escape(std::string_view raw);

// Result a test scripted for <function>. The file results/<function> holds one
// integer per line; each call consumes the first line, and the last line
// stays (so a single line scripts every call). No file: `fallback`. A named pipe
// there holds the call until a test writes the lines into it (those left over
// then stay in a plain file); it holds no other call meanwhile.
int scripted(std::string_view function, int fallback);

// Raw scripted text (whole file) for results/<function>, if any.
std::optional<std::string> scripted_text(std::string_view function);

std::optional<std::string> read_file(const std::string& path);
// Writes a whole file atomically (temp file + rename).
bool write_file(const std::string& path, std::string_view content);

}  // namespace standin
