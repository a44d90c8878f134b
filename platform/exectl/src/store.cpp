#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "standin/standin.hpp"

namespace exectl_standin {
namespace {

// Reads the whole field as a signed 32-bit decimal: null, empty, trailing bytes, a leading '+' or
// an out-of-range value such as 2147483648 give nullopt, while "-1" parses.
std::optional<int32_t> parse_int(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int32_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  // Buffers bytes into the 64-byte block and compresses whenever it fills; total_ also counts the
  // padding that hex() feeds through here.
  void update(const unsigned char* data, size_t len) {
    total_ += len;
    while (len > 0) {
      size_t take = std::min(len, block_.size() - used_);
      std::memcpy(block_.data() + used_, data, take);
      used_ += take;
      data += take;
      len -= take;
      if (used_ == block_.size()) {
        compress();
        used_ = 0;
      }
    }
  }

  // Pads and finishes the digest, so call it once per object: 0x80, zeros until 56 bytes are used,
  // then the big-endian bit length (taken before padding) completes the block. With 3 bytes
  // buffered, used_ goes to 4, then 56; with 60, the zeros wrap through a full block first.
  std::string hex() {
    uint64_t bits = total_ * 8;
    unsigned char pad = 0x80;
    update(&pad, 1);
    unsigned char zero = 0;
    while (used_ != 56) update(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(length, 8);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint32_t word : h_)
      for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
    return out;
  }

 private:
  // Callers pass n from 2 to 25, so neither shift reaches 32.
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  // Folds the full block into h_ through the 64 rounds; only update calls it, when used_ reaches
  // 64.
  void compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
             uint32_t(block_[4 * i + 2]) << 8 | uint32_t(block_[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
             h = h_[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

std::optional<std::string> unescape(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 's': out += ' '; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // i is on the 'x', so both digits exist only if i + 2 is inside the text; i += 2 below
        // plus the loop's ++i moves past them.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// No field may be empty on the line, so null becomes (null) and an empty text two quote marks,
// both matched back by parse_fields before unescaping.
std::string format_fields(const Fields& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ' ';
    if (!fields[i])
      line += kNullText;
    else if (fields[i]->empty())
      line += "\"\"";
    else
      line += standin::escape(*fields[i]);
  }
  return line;
}

// An empty token, from a doubled, leading or trailing blank, rejects the line, as does any field
// unescape refuses; "a  b" fails.
std::optional<Fields> parse_fields(std::string_view line) {
  Fields fields;
  size_t start = 0;
  while (true) {
    size_t end = line.find(' ', start);
    std::string_view token = line.substr(start, end == std::string_view::npos ? end : end - start);
    if (token.empty()) return std::nullopt;
    if (token == kNullText) {
      fields.emplace_back(std::nullopt);
    } else if (token == "\"\"") {
      fields.emplace_back(std::string());
    } else {
      auto text = unescape(token);
      if (!text) return std::nullopt;
      fields.emplace_back(std::move(*text));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// Needs exactly five fields: fpath and hash may be null, but dtype, ftype and status must each be
// an integer, so "/p 1 2" fails.
std::optional<Item> Item::parse(const Fields& fields) {
  if (fields.size() != 5) return std::nullopt;
  auto dtype = parse_int(fields[2]), ftype = parse_int(fields[3]), status = parse_int(fields[4]);
  if (!dtype || !ftype || !status) return std::nullopt;
  return Item{fields[0], fields[1], *dtype, *ftype, *status};
}

Fields Item::fields() const {
  return {fpath, hash, std::to_string(dtype), std::to_string(ftype), std::to_string(status)};
}

std::optional<Attr> Attr::parse(const Fields& fields) {
  if (fields.size() != 2 || !fields[0] || !fields[1]) return std::nullopt;
  return Attr{*fields[0], *fields[1]};
}

Fields Attr::fields() const { return {path, value}; }

// A missing file gives an empty list, so the first write creates it; any other read error, or any
// line that fails to split or parse, gives nullopt rather than a partial list. Empty lines are
// skipped.
template <class Row>
std::optional<std::vector<Row>> read_rows(std::string_view state) {
  std::vector<Row> rows;
  auto text = standin::read_file(standin::state_path(state));
  if (!text) {
    if (::access(standin::state_path(state).c_str(), F_OK) != 0 && errno == ENOENT) return rows;
    return std::nullopt;
  }
  for (std::size_t at = 0; at < text->size();) {
    // A last line without a newline ends at the text's end; at then passes size and the loop
    // stops.
    const std::size_t end = std::min(text->find('\n', at), text->size());
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    auto fields = parse_fields(line);
    if (!fields) return std::nullopt;
    auto row = Row::parse(*fields);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

template <class Row>
bool write_rows(std::string_view state, const std::vector<Row>& rows) {
  std::string text;
  for (const auto& row : rows) text += format_fields(row.fields()) + "\n";
  return standin::write_file(standin::state_path(state), text);
}

// The templates are defined only here, so these four instances are the ones the header's
// declarations can link to.
template std::optional<std::vector<Item>> read_rows<Item>(std::string_view);
template std::optional<std::vector<Attr>> read_rows<Attr>(std::string_view);
template bool write_rows<Item>(std::string_view, const std::vector<Item>&);
template bool write_rows<Attr>(std::string_view, const std::vector<Attr>&);

// Fills facts only on success; otherwise returns a negative errno from open, fstat or read,
// -EISDIR for a directory or -EINVAL for another non-regular file, with the descriptor closed on
// each path.
int inspect_file(const std::string& path, FileFacts& facts) {
  // O_NONBLOCK: a FIFO must not block the open; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err) {
    ::close(fd);
    return -err;
  }
  Sha256 sha;
  std::string head;
  unsigned char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    if (n == 0) break;
    // Tops up across short reads until four bytes are kept; only the first four are compared.
    if (head.size() < 4) head.append(reinterpret_cast<char*>(buf), std::min<size_t>(4, n));
    sha.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  facts.hash = sha.hex();
  // The ELF magic gives 1 and "#!" gives 2, else 0, also for files shorter than the magic; a file
  // holding just "#!" is 2.
  if (head.compare(0, 4, "\x7f" "ELF") == 0)
    facts.ftype = 1;
  else if (head.compare(0, 2, "#!") == 0)
    facts.ftype = 2;
  else
    facts.ftype = 0;
  return 0;
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return sha.hex();
}

// Trailing slashes of dir are dropped, so "d/" acts as "d" and "//" as "/", which holds every
// absolute path. Otherwise the match must end at a component: "/f/d/x" is below "/f/d", "/f/d2/z"
// is not, as the next byte is '2'.
bool below(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir == "/") return path.size() > 0 && path[0] == '/';
  if (path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// Appends without clearing files and sorts the whole vector, so "d/sub/y" precedes "d/x". An error
// during the walk returns its value, or -EIO if it has none, keeping what was already appended.
int regular_files_below(const std::string& dir, std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return -ENOENT;
  if (!fs::is_directory(st)) return -ENOTDIR;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return -(ec.value() ? ec.value() : EIO);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return -(ec.value() ? ec.value() : EIO);
    // is_regular_file follows links, so the is_symlink check is what leaves links to files out.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return 0;
}

// Journals first, so a call scripted to fail is still recorded.
int begin_call(std::string_view library, std::string_view function,
               const std::vector<std::string>& args) {
  standin::journal(library, function, args);
  return standin::scripted(function, 0);
}

std::string text_arg(const char* text) { return text ? std::string(text) : std::string(kNullText); }

// The count comes first even for a NULL array: (NULL, 2) gives "2 (null)".
std::vector<std::string> array_args(char** paths, int count) {
  std::vector<std::string> args{std::to_string(count)};
  if (!paths) {
    args.emplace_back(kNullText);
    return args;
  }
  for (int i = 0; i < count; ++i) args.push_back(text_arg(paths[i]));
  return args;
}

bool valid_path(const char* path) { return path && path[0] == '/'; }

// NULL passes only with a zero count; a negative count never passes.
bool valid_array(char** paths, int count) { return count >= 0 && (paths || count == 0); }

std::vector<std::optional<std::string>> array_elements(char** paths, int count) {
  std::vector<std::optional<std::string>> out;
  for (int i = 0; paths && i < count; ++i)
    out.push_back(paths[i] ? std::optional<std::string>(paths[i]) : std::nullopt);
  return out;
}

// Returns NULL both for a null text and when malloc fails; the caller frees the copy.
char* dup_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text->size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text->data(), text->size());
  copy[text->size()] = '\0';
  return copy;
}

}  // namespace exectl_standin
