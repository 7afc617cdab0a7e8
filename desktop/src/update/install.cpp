/*
 * Installs a verified artifact, either by running a package tool as root or by replacing an
 * AppImage file in place. Installer::install checks the signed version, then branches on the
 * package kind to install_package or replace_appimage. A package is staged in a temporary
 * directory, its identity is checked, and pkexec, sudo with a password from a dialog and plain
 * sudo are tried in turn, with an installed helper in the package manager's place if there is one.
 * An AppImage is first moved into such a directory as a backup, and moved back if writing its
 * successor fails. StagingDir removes the directory when it goes out of scope.
 */
#include "update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fd.hpp"
#include "base/gobject_ptr.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/user_places.hpp"
#include "base/utf8.hpp"
#include "shell/app.hpp"
#include "update/package_identity.hpp"

namespace veltrin::update {
namespace {

// Bytes kept from a dialog's output; ask_with reads and drops what goes beyond.
constexpr std::size_t k_secret_capacity = 4096;

shell::Error os_error(int code) { return shell::errno_error(code); }

// Secret bytes in memory we own: never reallocated, wiped when dropped.
class Secret {
 public:
  // The buffer gets its full length here and is not resized later, since growing a vector would
  // leave an unwiped copy in freed memory. Copying is deleted for the same reason.
  explicit Secret(std::size_t capacity) : m_bytes(capacity) {}
  // Unlike a plain memset before the memory is freed, sodium_memzero is not optimised away.
  ~Secret() { sodium_memzero(m_bytes.data(), m_bytes.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  char* data() { return m_bytes.data(); }
  const char* data() const { return m_bytes.data(); }
  std::size_t capacity() const { return m_bytes.size(); }
  std::size_t size() const { return m_size; }
  // Sets how many bytes count as content. The caller keeps it within capacity; nothing checks it
  // here.
  void set_size(std::size_t size) { m_size = size; }

 private:
  std::vector<char> m_bytes;
  std::size_t m_size = 0;
};

// argv needs at least the program name, because front() of an empty vector is undefined.
shell::Command tool(const std::vector<std::string>& argv) {
  shell::Command command(argv.front());
  command.args({argv.begin() + 1, argv.end()});
  return command;
}

// Runs with our own standard streams; true when it started and exited with status 0.
bool succeeds(const std::vector<std::string>& argv) {
  auto status = shell::run_inherited(tool(argv));
  return status && status->code == 0;
}

// The dialog's output as UTF-8 (invalid sequences replaced) without surrounding white space.
std::unique_ptr<Secret> password_from(const Secret& raw) {
  // An invalid byte can turn into U+FFFD, which takes three bytes in UTF-8, so 10 bad bytes may
  // need 30. The one extra keeps the buffer non-empty when raw is empty.
  auto password = std::make_unique<Secret>(raw.size() * 3 + 1);
  const std::size_t written = shell::copy_utf8_replacing_bytes({raw.data(), raw.size()}, password->data());
  // The view points into the password's own buffer, so moving it to the front can overlap, hence
  // memmove. For " ab\n" it covers "ab" at offset 1; after the move size is 2 and the stale rest
  // is wiped.
  const std::string_view kept = shell::trim({password->data(), written}, shell::k_ascii_space);
  const std::size_t used = kept.size();
  std::memmove(password->data(), kept.data(), used);
  sodium_memzero(password->data() + used, password->capacity() - used);
  password->set_size(used);
  return password;
}

// The password a dialog returns when it exits with status 0.
std::unique_ptr<Secret> ask_with(const std::vector<std::string>& argv) {
  // Returns null when the dialog cannot be started or waited for, or exits with another status
  // than 0. An empty password is still a password, not null.
  auto child = shell::start(tool(argv)
                                .standard_input(shell::Stream::inherit)
                                .standard_output(shell::Stream::pipe)
                                .standard_error(shell::Stream::inherit));
  if (!child) return nullptr;
  Secret raw(k_secret_capacity);
  // Takes over once raw is full. The pipe must still be drained, or a dialog with more to write
  // would block and the wait below would not return.
  std::array<char, 512> overflow{};
  while (true) {
    const bool room = raw.size() < raw.capacity();
    char* into = room ? raw.data() + raw.size() : overflow.data();
    const std::size_t space = room ? raw.capacity() - raw.size() : overflow.size();
    const ssize_t got = ::read(child->output.get(), into, space);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the exit status then decides.
    if (got <= 0) break;
    if (room) raw.set_size(raw.size() + static_cast<std::size_t>(got));
  }
  // The spill buffer may hold secret bytes too, and a plain array does not wipe itself.
  sodium_memzero(overflow.data(), overflow.size());
  // Closed before waiting: after a read error, a child still writing then fails instead of
  // blocking on a full pipe.
  child->output.reset();
  auto status = child->wait();
  if (!status || status->code != 0) return nullptr;
  return password_from(raw);
}

std::unique_ptr<Secret> ask_password() {
  // Null does not tell a missing zenity from a dismissed one, so kdialog is tried in both cases.
  if (auto password = ask_with({"zenity", "--password", "--title=Authentication Required",
                                "--text=Enter your password to install the update:"})) {
    return password;
  }
  return ask_with({"kdialog", "--password", "Enter your password to install the update:"});
}

// The password as sudo -S reads it: one line.
std::unique_ptr<Secret> password_line(const Secret& password) {
  // Sized for the password and its newline exactly: "abc" gives 4 bytes, an empty password a lone
  // newline.
  auto line = std::make_unique<Secret>(password.size() + 1);
  std::memcpy(line->data(), password.data(), password.size());
  line->data()[password.size()] = '\n';
  line->set_size(password.size() + 1);
  return line;
}

// sudo -S with the password on its standard input: the only place the password goes.
shell::Result<bool> sudo_with_password(const Secret& password, const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"sudo", "-S"};
  argv.insert(argv.end(), command.begin(), command.end());
  const auto line = password_line(password);
  auto status = shell::run(tool(argv)
                               .standard_input(shell::Stream::pipe)
                               .standard_output(shell::Stream::null)
                               .standard_error(shell::Stream::null),
                           std::string_view(line->data(), line->size()));
  if (!status) return status.error();
  // False covers a wrong password and a failing command alike; an error means that the run itself
  // did not succeed.
  return status->code == 0;
}

// Owns a temporary directory and removes it with its contents on destruction. An empty path means
// that it owns nothing, after a move or after keep.
class StagingDir {
 public:
  static shell::Result<StagingDir> create(const std::string& location, std::string_view prefix) {
    std::string pattern = location + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern and creates the directory with access
    // for its owner only.
    if (!::mkdtemp(pattern.data())) return os_error(errno);
    return StagingDir(pattern);
  }
  // The exchange leaves other certainly empty. A moved-from string is otherwise unspecified, and
  // the old object's destructor could delete the directory the new one still uses.
  StagingDir(StagingDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  ~StagingDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, as a destructor needs.
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }
  // Leaves the directory on disk, for when it holds the only copy of something.
  void keep() { m_path.clear(); }

 private:
  explicit StagingDir(std::string path) : m_path(std::move(path)) {}
  std::string m_path;
};

// Writes bytes to a new file at path; fails when it exists.
shell::Result<void> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                                   std::optional<mode_t> final_mode = std::nullopt) {
  // O_EXCL also fails on a symbolic link at path. When a later step fails the file stays on disk:
  // install_package drops it with its directory, and replace_appimage renames the backup over it.
  shell::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_error(errno);
  if (auto written = shell::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !written) {
    return written.error();
  }
  // Runs after the last byte, so an incomplete file does not get the final permissions. Unlike the
  // mode given to open, this one is not reduced by the umask.
  if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) return os_error(errno);
  // The result of closing is passed on, since a write error may show up only then.
  return fd.close();
}

constexpr std::string_view k_helper_verdict = "install-update: ";

// The helper's last line that starts with its name: it ran as root and says what became of the
// package. None when it never ran (the prompt was dismissed, the password was wrong).
std::optional<std::string> helper_verdict(std::string_view error_output) {
  std::optional<std::string> verdict;
  while (!error_output.empty()) {
    // A last line without a newline ends at the end of the text; the second min below keeps the
    // cut in range for it. With two matching lines the later one overwrites the earlier.
    const std::size_t end = std::min(error_output.find('\n'), error_output.size());
    const std::string_view line = error_output.substr(0, end);
    if (line.starts_with(k_helper_verdict)) verdict = std::string(line.substr(k_helper_verdict.size()));
    error_output.remove_prefix(std::min(end + 1, error_output.size()));
  }
  return verdict;
}

// What one route to the helper came to: nullopt when the helper did not run, so that the next
// route is tried; else its outcome, which is final.
using HelperOutcome = std::optional<shell::Result<void>>;

HelperOutcome judge(const shell::Result<shell::Finished>& finished, bool show_output) {
  if (!finished) return shell::Result<void>(finished.error());
  // The error output was captured instead of going to the terminal, so it is passed on here.
  if (show_output && !finished->error_tail.empty()) (void)shell::write_stderr(finished->error_tail);
  if (finished->status.code == 0) return shell::Result<void>();
  if (auto verdict = helper_verdict(finished->error_tail)) return shell::Result<void>(shell::fail(*verdict));
  // A nonzero status without a verdict line sends the caller on to its next route.
  return std::nullopt;
}

// The same routes as for the package manager itself, with the helper in its place: the helper
// checks what it installs as root, so the staged file cannot be swapped under it.
shell::Result<void> install_through_helper(const std::vector<std::string>& install) {
  std::vector<std::string> pkexec = {"pkexec"};
  pkexec.insert(pkexec.end(), install.begin(), install.end());
  auto through_pkexec = shell::run_keeping_error(tool(pkexec).standard_input(shell::Stream::inherit)
                                                     .standard_output(shell::Stream::inherit));
  if (auto outcome = judge(through_pkexec, true)) return *outcome;

  // Without a password this route is skipped and plain sudo follows, which can ask on the terminal
  // itself.
  if (auto password = ask_password()) {
    std::vector<std::string> argv = {"sudo", "-S"};
    argv.insert(argv.end(), install.begin(), install.end());
    const auto line = password_line(*password);
    // sudo's prompt goes to standard error: kept, never shown.
    auto with_password = shell::run_keeping_error(
        tool(argv).standard_input(shell::Stream::pipe).standard_output(shell::Stream::null),
        std::string_view(line->data(), line->size()));
    if (auto outcome = judge(with_password, false)) return *outcome;
  }

  std::vector<std::string> sudo = {"sudo"};
  sudo.insert(sudo.end(), install.begin(), install.end());
  auto through_sudo = shell::run_keeping_error(tool(sudo).standard_input(shell::Stream::inherit)
                                                   .standard_output(shell::Stream::inherit));
  if (auto outcome = judge(through_sudo, true)) return *outcome;
  // Reached when all attempted routes ended with a nonzero status and no verdict from the helper.
  return shell::fail("Failed to install package");
}

// The install helper of the package this executable came from, when it has one: it lies in
// the libexec folder beside the executable's bin folder (/usr/libexec for /usr/bin).
std::optional<std::string> installed_helper(const UpdateRecord& record) {
  if (record.package_kind != PackageKind::deb && record.package_kind != PackageKind::rpm) return std::nullopt;
  const std::filesystem::path bin = std::filesystem::path(record.executable_path).parent_path();
  // An executable outside a folder named bin has no helper, and install_package then runs the
  // package manager directly.
  if (bin.filename() != "bin") return std::nullopt;
  const std::string helper =
      (bin.parent_path() / "libexec" / std::string(k_package_name) / "install-update").lexically_normal().string();
  struct stat info{};
  // stat follows symbolic links, so a link to an executable regular file counts as well.
  if (::stat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(helper.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return helper;
}

shell::Result<void> install_package(const UpdateRecord& record, std::span<const std::uint8_t> artifact,
                                    PackageFormat format, const std::string& command, const std::string& option,
                                    const std::string& suffix) {
  // Asking for a password to run a package manager that is not there would be pointless.
  if (!shell::GCharPtr(g_find_program_in_path(command.c_str()))) {
    return shell::fail("the package manager `" + command + "` was not found on the search path");
  }

  // Declared outside the loop because the commands below read the package from this directory; it
  // must last until the function returns.
  std::optional<StagingDir> staging;
  std::string package;
  // Takes the first location where both the directory and the whole file can be written, so a full
  // temporary folder just leads to the next one.
  for (const auto& location : staging_locations(record.executable_path)) {
    auto dir = StagingDir::create(location, "veltrin-update-" + suffix + "-");
    if (!dir) continue;
    const std::string path = dir->path() + "/package." + suffix;
    if (!write_new_file(path, artifact, 0644)) continue;  // the directory goes with dir
    staging.emplace(std::move(*dir));
    package = path;
    break;
  }
  if (!staging) return shell::fail("failed to create temporary directory");

  // The release it is offered as, before anyone is asked for a password.
  auto identity = read_package_identity(format, package);
  if (!identity) return identity.error();
  if (auto same = check_release_identity(*identity, record.version); !same) return same.error();

  if (auto helper = installed_helper(record)) {
    // The helper gets the version and signature along with the path. Its outcome is final: the
    // direct routes below are not tried after it.
    return install_through_helper({*helper, package, record.version, record.signature});
  }

  // For a deb this is "dpkg -i <staged path>", and each route puts its own program in front.
  const std::vector<std::string> install = {command, option, package};
  std::vector<std::string> pkexec = {"pkexec"};
  pkexec.insert(pkexec.end(), install.begin(), install.end());
  // The result does not tell a dismissed prompt from a failing package manager, so both go on to
  // the next route.
  if (succeeds(pkexec)) return {};

  if (auto password = ask_password()) {
    auto installed = sudo_with_password(*password, install);
    // If sudo could not be run this ends the install, as the last route needs sudo too. A plain
    // false goes on to it.
    if (!installed) return installed.error();
    if (*installed) return {};
  }

  std::vector<std::string> sudo = {"sudo"};
  sudo.insert(sudo.end(), install.begin(), install.end());
  auto status = shell::run_inherited(tool(sudo));
  if (!status) return status.error();
  if (status->code != 0) return shell::fail("Failed to install package");
  return {};
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Rust-like extension of the last path component: "a.AppImage" has one, ".AppImage" none.
std::string extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  // The last dot counts: "app.1.2.AppImage" gives "AppImage", and "app." gives an empty extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

shell::Error archive_failure(archive* a) {
  // libarchive returns null when it has recorded no message.
  const char* message = archive_error_string(a);
  return shell::fail(message ? message : "the archive could not be read");
}

// Unpacks the first regular file whose extension is exactly "AppImage" to target with the mode
// the archive records. Ok(false) when there is none.
shell::Result<bool> unpack_appimage(std::span<const std::uint8_t> artifact, const std::string& target) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return shell::fail("out of memory");
  archive* a = reader.get();
  // Readers are enabled for gzip and tar alone, so other formats are not recognised.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The archive is read straight from the artifact's memory, which must stay in place while reader
  // lives.
  if (archive_read_open_memory(a, artifact.data(), artifact.size()) != ARCHIVE_OK) return archive_failure(a);
  while (true) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(a, &entry);
    if (read == ARCHIVE_EOF || read == ARCHIVE_FATAL) return false;
    if (read == ARCHIVE_RETRY) continue;
    const char* path = archive_entry_pathname(entry);
    // The comparison is exact in case, and a folder or link named like an AppImage is passed over.
    if (!path || extension_of(path) != "AppImage" || archive_entry_filetype(entry) != AE_IFREG) continue;

    // Drops setuid, setgid and sticky bits that the archive may record.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    // target must not exist yet; replace_appimage has renamed the old file away by now. Mode 0600
    // keeps the file from being executable while it is incomplete.
    shell::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return os_error(errno);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int got = archive_read_data_block(a, &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      // libarchive's codes fall with severity: a warning still comes with data, while
      // ARCHIVE_FAILED and ARCHIVE_FATAL lie below it.
      if (got < ARCHIVE_WARN) return archive_failure(a);
      const auto* bytes = static_cast<const char*>(block);
      std::size_t done = 0;
      while (done < size) {
        // Sparse entries leave gaps between blocks, so each goes to its own offset and the gaps
        // read as zeros. If 1000 bytes of a 4096-byte block at 8192 are written, the next call
        // continues at 9192 with 3096 left.
        const ssize_t written = ::pwrite(fd.get(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (written < 0) {
          if (errno == EINTR) continue;
          return os_error(errno);
        }
        done += static_cast<std::size_t>(written);
      }
    }
    // When a sparse file ends in a gap, no block reaches its end; this extends it to the recorded
    // size.
    if (archive_entry_size_is_set(entry) && ::ftruncate(fd.get(), archive_entry_size(entry)) != 0) {
      return os_error(errno);
    }
    if (::fchmod(fd.get(), mode) != 0) return os_error(errno);
    if (auto closed = fd.close(); !closed) return closed.error();
    return true;
  }
}

shell::Result<void> replace_appimage(const UpdateRecord& record, std::span<const std::uint8_t> artifact) {
  const std::string& target = record.executable_path;
  struct stat target_info{};
  if (::stat(target.c_str(), &target_info) != 0) return os_error(errno);

  for (const auto& location : staging_locations(target)) {
    auto staging = StagingDir::create(location, "veltrin-appimage-");
    if (!staging) return staging.error();
    struct stat staging_info{};
    if (::stat(staging->path().c_str(), &staging_info) != 0) return os_error(errno);
    // rename works within one file system only, and both the backup and its way back depend on it.
    // A temporary folder on tmpfs is thus skipped for an AppImage on disk.
    if (staging_info.st_dev != target_info.st_dev) continue;  // removed with staging
    if (::chmod(staging->path().c_str(), 0700) != 0) return os_error(errno);

    const std::string backup = staging->path() + "/current_app.AppImage";
    struct stat current{};
    if (::stat(target.c_str(), &current) != 0) return os_error(errno);
    // Taken before the move, for an artifact that is a bare image; one unpacked from an archive
    // gets the archive's mode.
    const mode_t permissions = current.st_mode & 07777;
    // From here until the new file is written nothing lies at target, so a failure must reach the
    // rename back below, not return directly. Renaming leaves the old file's contents untouched
    // for a process still running from it.
    if (::rename(target.c_str(), backup.c_str()) != 0) return os_error(errno);

    shell::Result<void> replaced;
    if (is_gzip(artifact)) {
      auto unpacked = unpack_appimage(artifact, target);
      if (!unpacked) {
        replaced = unpacked.error();
      } else if (!*unpacked) {
        replaced = shell::fail("binary for the current target not found in the archive");
      }
    } else {
      replaced = write_new_file(target, artifact, 0600, permissions);
    }
    // On success the backup is deleted together with staging.
    if (replaced) return {};

    // rename replaces a partly written target in one step, so it need not be deleted first.
    if (::rename(backup.c_str(), target.c_str()) != 0) {
      const shell::Error moved_back = os_error(errno);
      // The backup is the only copy of the previous image: keep it where it is.
      staging->keep();
      return shell::fail(moved_back.message + "; the previous AppImage is kept at " + backup);
    }
    // A failed replacement is not repeated from another location, since the backup's place has no
    // bearing on it.
    return replaced;
  }
  return shell::fail("temp directory is not on the same mount point as the AppImage");
}

}  // namespace

bool is_gzip(std::span<const std::uint8_t> artifact) {
  // Tests the gzip magic and the deflate method byte; the size check comes first so that index 2
  // exists.
  return artifact.size() > 2 && artifact[0] == 0x1F && artifact[1] == 0x8B && artifact[2] == 0x08;
}

// Ordered by preference: the temporary folder, the cache folder if there is one, then the
// executable's own folder, the likeliest to share its file system. A bare name such as "app" has
// an empty parent, which becomes ".".
std::vector<std::string> staging_locations(const std::string& executable_path) {
  std::vector<std::string> locations = {system_temp_dir()};
  if (auto cache = shell::staging_cache_dir()) locations.push_back(std::move(*cache));
  const std::string parent = std::filesystem::path(executable_path).parent_path().string();
  locations.push_back(parent.empty() ? "." : parent);
  return locations;
}

shell::Result<void> Installer::install(const UpdateRecord& record, const VerifiedArtifact& verified) {
  // Held to the end, password prompts included, so a second install on the same Installer waits
  // for the first.
  std::lock_guard lock(m_mutex);
  // A view into verified, which must stay alive for the whole call.
  const std::span<const std::uint8_t> artifact = verified.bytes();
  // Comes before the branch, so a mismatch ends each kind of install before anything is written or
  // run.
  if (auto signed_version = check_signed_version(verified.trusted_comment(), record.version); !signed_version) {
    return signed_version.error();
  }
  switch (record.package_kind) {
    case PackageKind::deb:
      if (!is_debian_package(artifact)) return shell::fail("invalid updater binary format");
      return install_package(record, artifact, PackageFormat::deb, "dpkg", "-i", "deb");
    case PackageKind::rpm:
      if (!is_rpm_package(artifact)) return shell::fail("invalid updater binary format");
      return install_package(record, artifact, PackageFormat::rpm, "rpm", "-U", "rpm");
    // Each kind other than deb and rpm is handled as an AppImage.
    default:
      return replace_appimage(record, artifact);
  }
}

}  // namespace veltrin::update
