#include "pexar/devctl/device_info.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <tuple>

#include <pexar/fs/file.hpp>
#include <pexar/lib/args.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "pexar/devctl/exports.hpp"
#include "pexar/devctl/records.hpp"

namespace pexar::lib::devctl {

namespace {

constexpr std::string_view kReadContext = "failed to read devctl info file";
constexpr std::string_view kNullText = "(null)";

// Reads one line field by field; widths are counted in characters of the (valid
// UTF-8) text.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : rest_(line) {}

  // `n` characters, none of them '#'.
  std::optional<std::string_view> fixed(std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes >= rest_.size() || rest_[bytes] == '#') return std::nullopt;
      bytes += char_length(bytes);
    }
    return take(bytes);
  }
  // One character of any kind.
  bool skip() {
    if (rest_.empty()) return false;
    take(char_length(0));
    return true;
  }
  // What has not been read yet.
  std::string_view rest() const { return rest_; }

 private:
  std::size_t char_length(std::size_t at) const {
    const auto lead = static_cast<unsigned char>(rest_[at]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, rest_.size() - at);
  }
  std::string_view take(std::size_t bytes) {
    std::string_view out = rest_.substr(0, bytes);
    rest_.remove_prefix(bytes);
    return out;
  }
  std::string_view rest_;
};

// A hexadecimal number, one digit per character; a character that is no digit
// counts as 0.
unsigned int hex_value(std::string_view digits) {
  unsigned int value = 0;
  LineReader reader(digits);
  while (auto c = reader.fixed(1)) {
    const char d = c->size() == 1 ? (*c)[0] : '\0';
    const unsigned int digit = d >= '0' && d <= '9'   ? static_cast<unsigned>(d - '0')
                               : d >= 'a' && d <= 'f' ? static_cast<unsigned>(d - 'a' + 10)
                               : d >= 'A' && d <= 'F' ? static_cast<unsigned>(d - 'A' + 10)
                                                      : 0u;
    value = value << 4 | digit;
  }
  return value;
}

struct DeviceLine {
  unsigned int usb_class = 0;
  unsigned int first_id = 0;
  unsigned int second_id = 0;
  std::string_view text1, text2, text3, prefix;
  char state_a = 0, state_b = 0;
};

// Texts 1 to 3 are what the device reports about itself (its product and maker
// names, its serial), chosen by whoever made it, and may hold '#'. So the fields
// after them are read from the end of the line, where the framework's own fields
// are: the last '#' that is followed by state A, one character of any kind and
// state B (anything after B is ignored), and the split field before that '#'. No
// '#' in a text can move them. The texts are what lies between the ids and the
// split field: text 1 and text 2 end at the first and the second '#', text 3
// keeps the rest.
std::optional<DeviceLine> parse_line(std::string_view line) {
  LineReader r(line);
  DeviceLine out;
  auto usb_class = r.fixed(16);
  if (!usb_class || !r.skip()) return std::nullopt;
  auto first_id = r.fixed(4);
  if (!first_id || !r.skip()) return std::nullopt;
  auto second_id = r.fixed(4);
  if (!second_id || !r.skip()) return std::nullopt;
  std::string_view rest = r.rest();

  std::size_t before_a = rest.rfind('#');
  for (; before_a != std::string_view::npos; before_a = before_a == 0 ? std::string_view::npos : rest.rfind('#', before_a - 1)) {
    LineReader states(rest.substr(before_a + 1));
    auto a = states.fixed(1);
    if (!a || (*a != "1" && *a != "3") || !states.skip()) continue;
    auto b = states.fixed(1);
    if (!b || (*b != "1" && *b != "2")) continue;
    out.state_a = (*a)[0];
    out.state_b = (*b)[0];
    break;
  }
  if (before_a == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, before_a);

  const std::size_t before_split = rest.rfind('#');
  if (before_split == std::string_view::npos) return std::nullopt;
  const std::string_view split = rest.substr(before_split + 1);
  const std::size_t colon = split.find(':');
  if (colon == std::string_view::npos || colon + 1 == split.size()) return std::nullopt;
  out.prefix = split.substr(0, colon);

  const std::string_view texts = rest.substr(0, before_split);
  const std::size_t end1 = texts.find('#');
  const std::size_t end2 = end1 == std::string_view::npos ? end1 : texts.find('#', end1 + 1);
  if (end2 == std::string_view::npos) return std::nullopt;
  out.text1 = texts.substr(0, end1);
  out.text2 = texts.substr(end1 + 1, end2 - end1 - 1);
  out.text3 = texts.substr(end2 + 1);

  out.usb_class = hex_value(*LineReader(*usb_class).fixed(8));  // the class: its first 8 characters
  out.first_id = hex_value(*first_id);
  out.second_id = hex_value(*second_id);
  return out;
}

constexpr int kPermEnable = 1;
constexpr int kPermDisable = 2;
constexpr int kPermReadonly = 5;

int first_perm(const DeviceLine& line) {
  if (line.state_b == '1') return kPermEnable;
  return line.state_a == '1' ? kPermDisable : kPermReadonly;
}

int merged_perm(int stored, const DeviceLine& line) {
  if (line.state_b == '1') return stored == kPermReadonly ? kPermDisable : kPermEnable;
  if (stored == kPermDisable) return kPermEnable;
  return line.state_a == '1' ? kPermDisable : kPermReadonly;
}

std::string display_name(std::string_view text1, std::string_view text2) {
  if (text1 == kNullText) return "unknown";
  if (text2 == kNullText) return std::string(text1);
  return std::string(text2) + "_" + std::string(text1);
}

DeviceInfoRecord new_record(const DeviceLine& line) {
  DeviceInfoRecord r{};
  r.usb_type = usb_type_of_class(line.usb_class);
  r.first_id = line.first_id;
  r.second_id = line.second_id;
  r.perm = first_perm(line);
  copy_to_c_chars(line.text1, r.text1, sizeof r.text1);
  copy_to_c_chars(line.text2, r.text2, sizeof r.text2);
  copy_to_c_chars(line.text3, r.text3, sizeof r.text3);
  copy_to_c_chars(line.prefix, r.prefix, sizeof r.prefix);
  copy_to_c_chars(display_name(line.text1, line.text2), r.name, sizeof r.name);
  return r;
}

}  // namespace

int usb_type_of_class(unsigned int usb_class) {
  switch (usb_class) {
    case 0x01: return 2;
    case 0x02: return 3;
    case 0x03: return 1;
    case 0x05: return 5;
    case 0x06: return 6;
    case 0x07: return 7;
    case 0x08: return 8;
    case 0x09: return 9;
    case 0x0A: return 10;
    case 0x0B: return 11;
    case 0x0D: return 12;
    case 0x0E: return 13;
    case 0x0F: return 18;
    case 0xDC: return 19;
    case 0xE0: return 14;
    case 0xEF: return 15;
    case 0xFE: return 16;
    case 0xFF: return 17;
    default: return 0;
  }
}

Result<std::string> read_device_info_text(const std::string& path) {
  // The kernel reports the file's size as 0: the reader keeps the cap while it reads.
  auto text = fs::read_file(path, fs::Follow::Yes, kDeviceInfoLimit);
  if (!text) {
    if (text.error() == Error::os(EFBIG))
      return Error::foreign("the file holds more than " + std::to_string(kDeviceInfoLimit) + " bytes")
          .context(std::string(kReadContext));
    return std::move(text).error().context(std::string(kReadContext));
  }
  if (first_utf8_fault(*text)) return Error::foreign("stream did not contain valid UTF-8").context(std::string(kReadContext));
  return text;
}

std::vector<DeviceInfoRecord> parse_device_info(std::string_view text) {
  std::vector<DeviceInfoRecord> records;
  std::map<std::tuple<int, unsigned, unsigned>, std::size_t> index;
  // Every line feed ends a line, also one inside a device's text: the framework
  // writes texts unescaped, so such a device's line is cut there and each piece
  // is read (and most likely dropped) on its own.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto parsed = parse_line(line);
    if (!parsed) continue;
    const auto key = std::make_tuple(usb_type_of_class(parsed->usb_class), parsed->first_id, parsed->second_id);
    auto [at, added] = index.emplace(key, records.size());
    if (added) {
      records.push_back(new_record(*parsed));
    } else {
      DeviceInfoRecord& r = records[at->second];
      r.perm = merged_perm(r.perm, *parsed);
    }
  }
  return records;
}

DeviceInfoRecord* read_sys_device_info(Services& s, int* count) noexcept {
  return list_export<DeviceInfoRecord>(s, count, [&](int& n) -> DeviceInfoRecord* {
    auto text = read_device_info_text(std::string(kDeviceInfoFile));
    if (!text) {
      s.write_syslog(kLevelError, "failed to read sys device info: " + error_chain_line(text.error()));
      return nullptr;
    }
    return c_array(parse_device_info(*text), n);
  });
}

}  // namespace pexar::lib::devctl
