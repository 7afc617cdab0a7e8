/*
 * Recognises a package by its first bytes, has dpkg-deb or rpm print its name and version, and
 * compares these with the release. Both tools are asked for the same two-line output, so one piece
 * of parsing serves both formats. The recognisers look at bytes in memory, while
 * read_package_identity needs the package as a file. The last two checks are independent: one
 * judges what the package says of itself, the other what the signature's comment says.
 */
#include "update/package_identity.hpp"

#include <cstring>
#include <optional>

#include "base/process.hpp"
#include "base/text.hpp"
#include "update/signature.hpp"

namespace veltrin::update {
namespace {

// The tools print two short lines; anything longer is not an answer.
constexpr std::size_t k_max_answer = 64 * 1024;

std::string last_line(std::string_view text) {
  text = shell::trim(text, shell::k_ascii_space);
  const std::size_t newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

}  // namespace

bool is_debian_package(std::span<const std::uint8_t> artifact) {
  // Eight bytes of ar header and thirteen of member name make 21; sizeof would give 22, as it
  // counts the literal's NUL.
  static constexpr char k_magic[] = "!<arch>\ndebian-binary";
  return artifact.size() >= 21 && std::memcmp(artifact.data(), k_magic, 21) == 0;
}

bool is_rpm_package(std::span<const std::uint8_t> artifact) {
  static constexpr std::uint8_t k_magic[] = {0xED, 0xAB, 0xEE, 0xDB};
  // The lead of an RPM file is 96 bytes long, so a file that ends with it holds no package.
  return artifact.size() > 96 && std::memcmp(artifact.data(), k_magic, 4) == 0;
}

shell::Result<PackageIdentity> read_package_identity(PackageFormat format, const std::string& file) {
  const bool deb = format == PackageFormat::deb;
  const std::string tool = deb ? "dpkg-deb" : "rpm";
  shell::Command command(tool);
  if (deb) {
    // The doubled backslash passes \n on as two characters, which the tool turns into a line feed.
    // "--" keeps a path that begins with a dash from being read as an option.
    command.args({"--show", "--showformat=${Package}\\n${Version}\\n", "--", file});
  } else {
    command.args({"-qp", "--queryformat", "%{NAME}\\n%{VERSION}\\n", "--", file});
  }
  // With no input to read, the tool cannot wait for an answer on the terminal.
  command.standard_input(shell::Stream::null);
  auto ran = shell::run_captured(command, k_max_answer);
  if (!ran) return shell::fail("the package could not be read with " + tool + ": " + ran.error().message);
  if (ran->status.code != 0) {
    const std::string why = last_line(ran->stderr_bytes);
    return shell::fail("the package could not be read with " + tool + ": " +
                       (why.empty() ? shell::describe(ran->status) : why));
  }
  const std::string& out = ran->stdout_bytes;
  const std::size_t first = out.find('\n');
  const std::size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
  // Exactly two line feeds, the second at the very end: "name\n1.2.3\n" has them at 4 and 10 with
  // size 11. A missing or a third line is refused.
  if (second == std::string::npos || second + 1 != out.size()) {
    return shell::fail("the package could not be read with " + tool + ": it printed no name and version");
  }
  return PackageIdentity{out.substr(0, first), out.substr(first + 1, second - first - 1)};
}

shell::Result<void> check_release_identity(const PackageIdentity& identity, std::string_view release_version) {
  // Exact text comparison: "4.5.0-1" is not release "4.5.0".
  if (identity.name == k_package_name && identity.version == release_version) return {};
  std::string message = "the package is " + identity.name + " " + identity.version + ", not the release ";
  // The expected name is added only when the names differ; otherwise the two versions tell enough.
  if (identity.name != k_package_name) message += std::string(k_package_name) + " ";
  return shell::fail(message + std::string(release_version));
}

shell::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view release_version) {
  auto named = trusted_comment_field(trusted_comment, "version");
  // A comment with two version fields fails here, even if one of them matches.
  if (!named) return named.error();
  if (!*named || **named == release_version) return {};
  return shell::fail("the signature names version " + **named + ", not the release " + std::string(release_version));
}

}  // namespace veltrin::update
