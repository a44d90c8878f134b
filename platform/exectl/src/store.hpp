// Records of the execution-control stand-ins, kept in state files.
//
// Every state file holds one record per line; a record's fields are separated by
// one blank and written as the journal writes arguments: escaped (\n, \t, \\, \s
// for a blank, \xNN for other control bytes), "" for an empty text and (null) for
// a NULL text.
//
//   state/exectl_wlist    fpath hash dtype ftype status   (one whitelist entry)
//   state/exectl_xattrs   path value                     (one file's attribute)
//
// A file that cannot be parsed makes every call that needs it fail with -EIO and
// is left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/standin.hpp"

namespace exectl_standin {

inline constexpr std::string_view kNullText = "(null)";

using Fields = std::vector<std::optional<std::string>>;

std::optional<std::string> unescape(std::string_view text);
std::string format_fields(const Fields& fields);
std::optional<Fields> parse_fields(std::string_view line);

struct Item {
  std::optional<std::string> fpath;
  std::optional<std::string> hash;
  int32_t dtype = 0;
  int32_t ftype = 0;
  int32_t status = 0;

  static constexpr std::string_view kState = "exectl_wlist";
  static std::optional<Item> parse(const Fields& fields);
  Fields fields() const;
  bool operator==(const Item&) const = default;
};

struct Attr {
  std::string path;
  std::string value;

  static constexpr std::string_view kState = "exectl_xattrs";
  static std::optional<Attr> parse(const Fields& fields);
  Fields fields() const;
  bool operator==(const Attr&) const = default;
};

// The records of one state file; no file means no records, nullopt a file that
// cannot be read or parsed.
template <class Row>
std::optional<std::vector<Row>> read_rows(std::string_view state);
template <class Row>
bool write_rows(std::string_view state, const std::vector<Row>& rows);

// Read-modify-write of one state file under its lock: body edits the records and
// returns the call's result; the file is rewritten only when the records changed.
template <class Row, class Body>
int update_rows(Body&& body) {
  standin::StateLock lock(Row::kState);
  auto rows = read_rows<Row>(Row::kState);
  if (!rows) return -5;  // -EIO
  const auto before = *rows;
  int result = body(*rows);
  if (*rows != before && !write_rows(Row::kState, *rows)) return -5;
  return result;
}

// What the library records of a file: the SHA-256 of its content as lowercase hex
// and its file type. 0, or a negative errno value (-ENOENT, -EISDIR for anything
// but a regular file, -EACCES ...).
struct FileFacts {
  std::string hash;
  int32_t ftype = 0;
};
int inspect_file(const std::string& path, FileFacts& facts);

std::string sha256_hex(std::string_view data);

// Whether path is dir itself or lies below it (whole components); an empty dir
// holds nothing.
bool below(std::string_view path, std::string_view dir);

// Regular files below dir, recursively and without following symbolic links,
// sorted. 0 or a negative errno value (-ENOENT, -ENOTDIR).
int regular_files_below(const std::string& dir, std::vector<std::string>& files);

// Journal arguments: a C text as it is, NULL as (null); an array as its count
// followed by its elements, or by (null) when the array pointer is NULL.
std::string text_arg(const char* text);
std::vector<std::string> array_args(char** paths, int count);

// Start of every function with a result: journals the call under the library's
// name and gives the result scripted for it. A nonzero scripted result is a
// failure the function returns without doing anything (a loader hands nothing
// out); 0, or nothing scripted, lets it do its work.
int begin_call(std::string_view library, std::string_view function,
               const std::vector<std::string>& args);

// A non-NULL absolute path.
bool valid_path(const char* path);
// An array the functions for several paths accept.
bool valid_array(char** paths, int count);

// malloc'ed copy, or NULL.
char* dup_text(const std::optional<std::string>& text);

// The array's elements; a NULL element becomes nullopt.
std::vector<std::optional<std::string>> array_elements(char** paths, int count);

// Runs one operation per element of a batch (several paths, or the files of a
// directory) and gives the batch result: 0 when all succeeded, else the number
// of elements that failed.
template <class List, class Each>
int count_failures(const List& elements, Each&& each) {
  int failed = 0;
  for (const auto& e : elements)
    if (each(e) != 0) ++failed;
  return failed;
}

}  // namespace exectl_standin
