// Release material made in the test with the real tools: minisign keys and signatures, files in
// a scratch directory, base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A scratch directory, removed with its contents by the destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view under = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }

 private:
  std::string m_path;
};

std::string base64(std::string_view bytes);
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Runs argv (found through the tool search path) and returns its exit status; -1 when it could
// not start.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Leaves only dir on PATH, for the code under test; run_command keeps the search path there was
// for the tests' own tools (dpkg-deb, tar, minisign, openssl), in re-executed death test
// children too. Changes the environment: main thread, before any other thread.
void narrow_search_path(const std::string& dir);

// Real packages with no files, made by dpkg-deb and rpmbuild once per name and version: by
// default the release the tests offer. Any thread.
const std::string& debian_package(const std::string& name = "veltrin-mcp-desktop",
                                  const std::string& version = "4.5.0");
const std::string& rpm_package(const std::string& name = "veltrin-mcp-desktop", const std::string& version = "4.5.0");

enum class SignatureKind { prehashed, legacy };

// A minisign key pair made with `minisign -G`.
class MinisignKey {
 public:
  MinisignKey();
  // The updater's pubkey setting: base64 of the .pub file.
  std::string pubkey_b64() const;
  // `minisign -S` over bytes; returns the base64 of the .minisig file.
  std::string sign(std::string_view bytes, SignatureKind kind = SignatureKind::prehashed,
                   std::string_view trusted_comment = "timestamp:1 file:artifact") const;
  const std::string& public_key_file() const { return m_pub; }

 private:
  TempDir m_dir;
  std::string m_pub;
  std::string m_key;
};

}  // namespace test_support
