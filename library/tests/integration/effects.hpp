// Reading what an export left behind, by name: a variable of a scene file (the
// JSON parsed, the variable found at its dotted path: scene_reading.hpp), the
// records of the platform's audit log (fields), and a declaration line of a
// generated policy; and the fixture of the sandbox tests that show all of it when
// a case fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "scene_reading.hpp"

namespace pexar::effects {

using json = nlohmann::json;

inline json read_json(const std::string& path) {
  return json::parse(pexar::sandbox::read_file(path).value_or("null"), nullptr, false);
}

using pexar::scenereading::module_at;
using pexar::scenereading::variable_value;
using pexar::scenereading::variables_named;

// The texts of a list variable, after checking its tag; nothing when the variable
// is missing or carries another tag.
inline std::optional<std::vector<std::string>> text_list(const json& scene, std::string_view dotted,
                                                         std::string_view tag) {
  const json value = variable_value(scene, dotted);
  if (!value.is_object() || value.value("type", "") != tag || !value.contains("value") || !value["value"].is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const json& t : value["value"]) out.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- the audit log of the platform's stand-in ----

inline constexpr std::string_view kAuditLog = "/run/zorv-standin/state/audit.log";

struct AuditRecord {
  int level = 0;
  std::string operation, object, message;
  bool operator==(const AuditRecord&) const = default;
};
inline void PrintTo(const AuditRecord& r, std::ostream* os) {
  *os << "{" << r.level << ", " << r.operation << ", " << r.object << ", " << r.message << "}";
}

// A text of the log as it was given: the stand-in writes a blank as "\s", a tab,
// a newline and a backslash as "\t", "\n" and "\\", and any other control byte as
// "\xNN" (two hex digits).
inline std::string unescape(std::string_view field) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    if (c == 'x' && i + 2 < field.size() && hex(field[i + 1]) >= 0 && hex(field[i + 2]) >= 0) {
      out += static_cast<char>(hex(field[i + 1]) * 16 + hex(field[i + 2]));
      i += 2;
      continue;
    }
    out += c == 's' ? ' ' : c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

// Every record, one a line: "<level>\t<operation>\t<object>\t<message>". A line of
// another shape is a failure of the test.
inline std::vector<AuditRecord> audit_records() {
  std::vector<AuditRecord> out;
  const std::string log = pexar::sandbox::read_file(std::string(kAuditLog)).value_or("");
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    at = end + 1;
    std::vector<std::string> f;
    std::size_t s = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', s);
      f.push_back(unescape(line.substr(s, tab == std::string_view::npos ? line.npos : tab - s)));
      if (tab == std::string_view::npos) break;
      s = tab + 1;
    }
    if (f.size() != 4) {
      ADD_FAILURE() << "audit line of " << f.size() << " fields: " << line;
      continue;
    }
    out.push_back({std::stoi(f[0]), f[1], f[2], f[3]});
  }
  return out;
}

// The records sent after the first `before` ones.
inline std::vector<AuditRecord> audit_records_since(std::size_t before) {
  auto all = audit_records();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

// The one record a successful change sends with the audit's object and
// operation, or none for an empty object.
template <class Audit>
std::vector<AuditRecord> success_records(const Audit& audit) {
  if (audit.object.empty()) return {};
  return {{1, std::string(audit.operation), std::string(audit.object), "operation success"}};
}

// ---- generated policy text ----

// The values of the declaration "strlist <name> = ..." of a policy file ("NULL":
// none; each value quoted, a backslash or a quote in it escaped with a backslash),
// or nothing when the file has no such line or the line is of another shape.
inline std::optional<std::vector<std::string>> strlist(const std::string& policy_file, std::string_view name) {
  const std::string text = pexar::sandbox::read_file(policy_file).value_or("");
  const std::string head = "strlist " + std::string(name) + " = ";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(head)) continue;
    const std::string_view rest = line.substr(head.size());
    std::vector<std::string> values;
    if (rest == "NULL") return values;
    std::size_t i = 0;
    while (i < rest.size()) {
      if (rest[i] != '"') return std::nullopt;
      std::string value;
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i == rest.size()) return std::nullopt;
      values.push_back(std::move(value));
      ++i;
      if (rest.substr(i).starts_with(", ")) i += 2;
    }
    return values;
  }
  return std::nullopt;
}

// Whether the policy file holds this line, whole, or a line that begins with it.
inline bool has_line(const std::string& policy_file, std::string_view wanted, bool whole = true) {
  const std::string text = pexar::sandbox::read_file(policy_file).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (whole ? line == wanted : line.starts_with(wanted)) return true;
    at = end + 1;
  }
  return false;
}
inline bool has_line_starting(const std::string& policy_file, std::string_view head) {
  return has_line(policy_file, head, false);
}

// The variable name of an exception: the module key, "_", and the resource's
// bytes as lowercase hex digits.
inline std::string exception_variable(std::string_view module, std::string_view resource) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(module);
  name += '_';
  for (unsigned char c : resource) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

// The private bus and the daemon, the syslog lines caught; the syslog and the
// audit log shown when a case fails (the daemon's output too, by the base).
class ReportingDaemonTest : public pexar::bustest::DaemonOnBusTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::string lines;
      for (const auto& l : syslog_.lines()) lines += "  " + l.raw + "\n";
      ADD_FAILURE() << "syslog:\n" << lines << "audit log:\n"
                    << pexar::sandbox::read_file(std::string(kAuditLog)).value_or("<missing>");
    }
    DaemonOnBusTest::TearDown();
  }
  bool logged(const std::string& line) {
    for (const auto& l : syslog_.lines())
      if (l.message == line) return true;
    return false;
  }

  // Runs a test program once (kept in last_): what it printed, or the number on
  // its first line.
  std::string output_of(const std::string& program, const std::vector<std::string>& args,
                        const pexar::sandbox::RunOptions& options = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    last_ = pexar::sandbox::run(argv, options);
    EXPECT_EQ(last_.status, 0) << last_.err;
    return last_.out;
  }
  int code_of(const std::string& program, const std::vector<std::string>& args,
              const pexar::sandbox::RunOptions& options = {}) {
    const std::string out = output_of(program, args, options);
    return out.empty() ? -99999 : std::stoi(out);
  }
  // What the last program printed after its first line.
  std::string records() const { return last_.out.substr(last_.out.find('\n') + 1); }

  pexar::sandbox::SyslogCatcher syslog_;
  pexar::sandbox::RunResult last_;
};

}  // namespace pexar::effects
