#include "shell/desktop_entry.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd.hpp"
#include "base/gobject_ptr.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace shell {
namespace {

constexpr std::string_view k_desktop_entry_group = "Desktop Entry";

// The bytes are taken as unsigned: with a signed char, the bytes of a non-ASCII UTF-8 character
// would be negative and pass for control characters.
bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Room for any hand-written entry; what is larger is not one.
constexpr std::size_t k_max_entry_bytes = 1 << 20;

// found tells a missing file from an empty one, as text is empty for both.
struct Existing {
  bool found = false;
  std::string text;
};

// The entry at path without following a link and without blocking on a FIFO or device: nothing
// when there is no file, its text when it is a regular file of sane size, else the failure.
Result<Existing> read_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return Existing{};
    struct stat link;
    if (code == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail("Is a symbolic link");
    }
    return errno_error(code);
  }
  const Fd file(fd);
  auto text = read_regular_file(fd, k_max_entry_bytes);
  if (!text) return text.error();
  return Existing{true, std::move(*text)};
}

// Writes a temporary file beside path and renames it over path: a reader never sees half an
// entry, and whatever stood at path (a planted link included) is replaced, never written through.
Result<void> replace_file(const std::string& path, std::string_view text) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the same folder because rename() cannot cross file systems.
  // "/d/app.desktop" gives "/d/.app.desktop.XXXXXX".
  std::string temporary = dir + "." + name + ".XXXXXX";
  // This overwrites the X's in place, so temporary then holds the real name for the rename and
  // unlink below. The umask narrows mode 0666 as for an ordinary new file.
  Fd file(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0666));
  if (!file) return errno_error(errno);
  auto written = write_all(file.get(), text);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. From here written carries the first failure, and each later step runs only
  // while there is none.
  if (written && ::fsync(file.get()) != 0) written = errno_error(errno);
  if (written) written = file.close();
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = errno_error(errno);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// The values go in unescaped: a raw line feed in one would start another line of the entry.
// NoDisplay keeps the handler out of application menus.
std::string new_entry_text(const SchemeHandlerEntry& entry) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + entry.name + "\n"
         "Exec=" + entry.exec + "\n"
         "Terminal=false\n"
         "MimeType=" + entry.mime_type + "\n"
         "NoDisplay=true\n";
}

// Compares whole pieces, not substrings: "x-scheme-handler/app" is not found in
// "x-scheme-handler/app2;text/html;".
bool has_piece(std::string_view list, std::string_view piece) {
  std::size_t start = 0;
  while (true) {
    const auto end = list.find(';', start);
    if (list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == piece)
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// One bad line rejects the whole text. Each accepted line keeps its raw text beside the parsed key
// and value, which is what lets text() give back untouched lines as they were.
std::optional<KeyFileText> KeyFileText::parse(std::string_view text) {
  KeyFileText file;
  std::string group;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Without a further line feed the rest is emptied, which ends the loop. A final line feed
    // therefore adds no blank line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only the line feed is written back, so a file with CR LF endings comes out with LF alone.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    Line line;
    line.text = std::string(raw);
    const std::string_view trimmed = trim(raw);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') {
      line.kind = Kind::other;
    } else if (trimmed.front() == '[') {
      // A lone "[" fails here too, so the size is at least 2 when the brackets are cut off below.
      if (trimmed.back() != ']') return std::nullopt;
      const std::string_view name = trimmed.substr(1, trimmed.size() - 2);
      if (name.find_first_of("[]") != std::string_view::npos || has_control(name)) return std::nullopt;
      line.kind = Kind::header;
      group = std::string(name);
    } else {
      const auto equals = trimmed.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      const std::string_view key = trim(trimmed.substr(0, equals));
      if (key.empty()) return std::nullopt;
      line.kind = Kind::entry;
      line.key = std::string(key);
      // The value keeps its trailing spaces: they are part of it in a desktop entry.
      std::string_view value = raw.substr(raw.find('=') + 1);
      // For a value of blanks only, the search gives npos, and min() turns that into the full
      // length, leaving an empty value. "Exec = a " yields the key "Exec" and the value "a ".
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      line.value = std::string(value);
    }
    line.group = group;
    file.m_lines.push_back(std::move(line));
  }
  return file;
}

bool KeyFileText::has_group(std::string_view group) const {
  for (const auto& line : m_lines) {
    if (line.kind == Kind::header && line.group == group) return true;
  }
  return false;
}

// Each match overwrites value before it is erased, so the last one remains. Keys compare whole:
// removing "Name" leaves "Name[de]" alone.
std::optional<std::string> KeyFileText::remove_key(std::string_view group, std::string_view key) {
  std::optional<std::string> value;
  std::erase_if(m_lines, [&](const Line& line) {
    if (line.kind != Kind::entry || line.group != group || line.key != key) return false;
    value = line.value;
    return true;
  });
  return value;
}

void KeyFileText::append_key(std::string_view group, std::string_view key, std::string_view value) {
  std::size_t header = m_lines.size();
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    if (m_lines[i].kind == Kind::header && m_lines[i].group == group) {
      header = i;
      break;
    }
  }
  if (header == m_lines.size()) return;
  // Insertion follows the last key rather than the end of the block, so blank lines and comments
  // before the next header stay there. With the header at 0, keys at 1 and 2 and a blank line at
  // 3, the new line goes in at 3.
  std::size_t insert_at = header + 1;
  for (std::size_t i = header + 1; i < m_lines.size() && m_lines[i].kind != Kind::header; ++i) {
    if (m_lines[i].kind == Kind::entry) insert_at = i + 1;
  }
  Line line;
  line.kind = Kind::entry;
  line.text = std::string(key) + "=" + std::string(value);
  line.group = std::string(group);
  line.key = std::string(key);
  line.value = std::string(value);
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(line));
}

std::string KeyFileText::text() const {
  std::string out;
  for (const auto& line : m_lines) {
    out += line.text;
    out += '\n';
  }
  return out;
}

std::string escape_entry_string(std::string_view value) {
  std::string out;
  for (char c : utf8_replacing_bytes(value)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Two layers apply, in this order: Exec quoting, then the string escapes of the file, which double
// each backslash the first layer added. The path /opt/a$b becomes "/opt/a\$b" in quotes and is
// stored as "/opt/a\\$b".
std::string quote_exec_program(std::string_view path) {
  // The characters that the Desktop Entry rules reserve in an Exec argument.
  constexpr std::string_view k_reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool needs_quotes = path.empty() || path.find_first_of(k_reserved) != std::string_view::npos ||
                            has_control(path);
  std::string program = needs_quotes ? "\"" : "";
  for (char c : path) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) program += '\\';
    // A percent sign alone does not call for quotes: /opt/50%/app becomes /opt/50%%/app, still
    // bare.
    if (c == '%') program += '%';
    program += c;
  }
  if (needs_quotes) program += '"';
  return escape_entry_string(program);
}

Result<void> write_scheme_handler_entry(const std::string& path, const SchemeHandlerEntry& entry) {
  const auto existing = read_existing(path);
  if (!existing) return existing.error();
  // An empty file (an interrupted write leaves one) holds nothing to keep and would otherwise
  // never become an entry again.
  const std::string& text = existing->text;
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  auto file = existing->found && !blank ? KeyFileText::parse(text) : std::nullopt;
  // A missing, blank or unparsable file arrives here alike, as nullopt.
  if (!file) return replace_file(path, new_entry_text(entry));
  // Someone else's file under our name: not ours to rewrite.
  if (!file->has_group(k_desktop_entry_group)) return {};

  // Removing before appending folds repeated MimeType lines into one, keeping the last value. The
  // group is known to exist by now; without it append_key() would do nothing and the removed value
  // would be lost.
  const std::string old_mime = file->remove_key(k_desktop_entry_group, "MimeType").value_or("");
  // The new type goes in front: "text/html;" becomes "x-scheme-handler/app;text/html;". With no
  // earlier value the result is "x-scheme-handler/app;".
  file->append_key(k_desktop_entry_group, "MimeType",
                   has_piece(old_mime, entry.mime_type) ? old_mime : entry.mime_type + ";" + old_mime);
  file->remove_key(k_desktop_entry_group, "Exec");
  file->append_key(k_desktop_entry_group, "Exec", entry.exec);
  return replace_file(path, file->text());
}

// argv must hold at least the program name, since front() of an empty vector is undefined.
Result<void> run_desktop_tool(const std::vector<std::string>& argv) {
  Command command(argv.front());
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (auto ran = run_inherited(command); !ran) return ran.error();
  return {};
}

Result<void> register_scheme_handler(const std::string& data_dir, const SchemeHandlerEntry& entry) {
  const std::string applications = applications_dir(data_dir);
  if (g_mkdir_with_parents(applications.c_str(), 0777) != 0) {
    return errno_error(errno);
  }
  if (auto written = write_scheme_handler_entry(applications + "/" + entry.file_name, entry); !written) {
    return written;
  }
  if (auto ran = run_desktop_tool({"update-desktop-database", applications}); !ran) return ran;
  return run_desktop_tool({"xdg-mime", "default", entry.file_name, entry.mime_type});
}

}  // namespace shell
