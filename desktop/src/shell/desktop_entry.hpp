// XDG desktop entries for URL-scheme handlers: an INI-style reader and writer that keeps a file
// line by line, the quoting of an Exec program, and the registration of a handler entry with the
// desktop tools. Knows nothing of the product. The data home an entry goes in, and the entry's
// name, come from base/user_places.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/user_places.hpp"

namespace shell {

// An INI-style file kept line by line: blank lines, comments and the order of groups and keys
// survive a rewrite; only the keys that are removed or added change. Pure, any thread.
class KeyFileText {
 public:
  // nullopt when some line is neither blank, a comment ("#" or ";"), a "[group]" header nor
  // "key=value". Lines before the first header belong to the group "".
  static std::optional<KeyFileText> parse(std::string_view text);

  bool has_group(std::string_view group) const;
  // Removes every line of key in group and returns the value of the last one (the one readers
  // see), or nullopt when there was none.
  std::optional<std::string> remove_key(std::string_view group, std::string_view key);
  // Adds "key=value" after the last key of the group's first block, or after its header.
  // Does nothing when the group is absent.
  void append_key(std::string_view group, std::string_view key, std::string_view value);

  // The file's text, each line ended by a line feed.
  std::string text() const;

 private:
  enum class Kind { other, header, entry };
  struct Line {
    Kind kind = Kind::other;
    std::string text;
    std::string group;  // the group the line belongs to (for a header, its own name)
    std::string key;
    std::string value;
  };
  std::vector<Line> m_lines;
};

// The string-value escapes of a desktop entry ("\\", "\n", "\t", "\r"), after replacing bytes
// that are not UTF-8 with U+FFFD.
std::string escape_entry_string(std::string_view value);

// The program part of an Exec value as written in the file. A path that holds a character the
// Desktop Entry rules reserve (space, quotes, "$", "`", "\\", ";", "&", ...) goes in double
// quotes with '"', '`', '$' and '\\' escaped, so that no path can add arguments; a plain path
// stays bare, since simple launchers take the first word as it stands. '%' is doubled either
// way, so no path adds a field code; then string-escaped. "/opt/app/bin/app" stays as it is.
std::string quote_exec_program(std::string_view path);

struct SchemeHandlerEntry {
  std::string file_name;  // "app-handler.desktop"
  std::string name;       // the Name value as written in the file
  std::string exec;       // the Exec value as written in the file
  std::string mime_type;  // "x-scheme-handler/app"
};

// Writes the handler entry to path, or amends the one there: no file, or a file that cannot be
// parsed, is replaced by a new entry; one without a "Desktop Entry" group is left untouched;
// otherwise MimeType gains mime_type unless one of its ";" pieces already is it, Exec becomes
// entry.exec, and both move to the end of the group. The entry is opened without following a
// link or blocking; anything but a regular file of at most 1 MiB that we may read fails
// ("Is a symbolic link", "Not a regular file", "Is a directory", "File too large",
// "Permission denied"). The new text goes to a temporary file in the same folder that is then
// renamed over path. Fails with the system's message of the I/O error alone: the caller's line
// already says what was being done.
Result<void> write_scheme_handler_entry(const std::string& path, const SchemeHandlerEntry& entry);

// Runs program (found through PATH) with its arguments and waits for it; the exit status is
// not looked at. Fails only when it cannot be started, with the system's message ("No such file
// or directory"). Blocks the calling thread.
Result<void> run_desktop_tool(const std::vector<std::string>& argv);

// Registers the handler for the user: creates data_dir/applications, writes the entry there,
// then runs update-desktop-database on that directory and "xdg-mime default" for the MIME type.
// The first failure ends it. Blocks the calling thread.
Result<void> register_scheme_handler(const std::string& data_dir, const SchemeHandlerEntry& entry);

}  // namespace shell
