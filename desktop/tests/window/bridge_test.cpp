// The page bridge in real WebKitGTK windows: admission by window label and page origin, the
// top-frame rule, operations with their scopes, events both ways, and link-click routing.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/page_ops.hpp"
#include "shell/permissions.hpp"
#include "support/http_server.hpp"
#include "support/page_window.hpp"
#include "support/paths.hpp"
#include "support/spin.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpServer;
using test_support::PageWindow;

constexpr const char* k_plain_page = "<!doctype html><title>plain</title><p>plain page</p>";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build's capability text with its remote URLs moved to port (and its identifier renamed),
// so tests own their ports instead of sharing 8686 with the rest of the machine.
std::string capability_on_port(const std::string& text, std::uint16_t port, const std::string& identifier) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  std::string out = replace_all(text, "\"identifier\": \"default\"", "\"identifier\": \"" + identifier + "\"");
  return replace_all(out, ":8686\"", ":" + std::to_string(port) + "\"");
}

// Process-wide pieces that the application registers once before its first window.
struct Harness {
  fs::path temp;
  fs::path open_log;
  std::map<std::string, std::string> content;
  std::vector<std::unique_ptr<PageWindow>>* created = nullptr;  // windows made by "create"

  Harness() {
    shell::mark_main_thread();
    if (auto gtk = shell::init_gtk(); !gtk) {
      std::fprintf(stderr, "cannot initialise GTK: %s\n", gtk.error().message.c_str());
      std::abort();
    }
    char pattern[] = "/tmp/bridge-test-XXXXXX";
    temp = g_mkdtemp(pattern);
    open_log = temp / "open.log";
    // xdg-open and the sidecar are our recording helpers.
    fs::create_symlink(test_support::helper("bridge_record_open"), temp / "xdg-open");
    fs::create_symlink(test_support::helper("bridge_sidecar"), temp / "veltrin-mcp");
    const std::string path = temp.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("BRIDGE_OPEN_LOG", open_log.c_str(), 1);

    shell::register_content_scheme("test-app", [this](std::string_view key) -> std::optional<std::string> {
      auto found = content.find(std::string(key));
      if (found == content.end()) return std::nullopt;
      return found->second;
    });
    shell::PageOpsSettings settings;
    settings.app = {"Bridge Test", "4.4.0", "com.example.bridge", std::string("deb")};
    settings.create_window = [this](shell::App& app, const shell::WindowOptions& options) -> shell::Result<void> {
      auto window = std::make_unique<PageWindow>(options.label, options.width, options.height);
      webkit_web_view_load_uri(window->view(), options.url.c_str());
      created->push_back(std::move(window));
      (void)app;
      return {};
    };
    settings.sidecar = [this](std::string_view name) -> shell::Result<shell::Command> {
      const std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
      return shell::Command((temp / base).string());
    };
    shell::register_page_operations(std::move(settings));
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(open_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = harness();
    h.created = &m_created;
    fs::remove(h.open_log);
    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    m_record = *record;
    auto layer = shell::PermissionLayer::create(
        m_record->manifests, {capability_on_port(m_record->capability_text, m_granted.port(), "default")});
    ASSERT_TRUE(layer) << layer.error().message;
    m_layer = *layer;
    shell::Builder builder;
    builder.facility(shell::opener_facility()).manage(m_layer);
    auto app = builder.build(json::object());
    ASSERT_TRUE(app) << app.error().message;
    m_app = *app;
    m_granted.serve("/", k_plain_page);
    m_other.serve("/", k_plain_page);
  }

  void TearDown() override {
    m_created.clear();
    m_windows.clear();
    test_support::spin_pending();
  }

  PageWindow& window(const std::string& label) {
    for (auto& w : m_windows) {
      if (w->label() == label) return *w;
    }
    m_windows.push_back(std::make_unique<PageWindow>(label));
    return *m_windows.back();
  }

  PageWindow& open(const std::string& label, const std::string& uri) {
    PageWindow& w = window(label);
    EXPECT_TRUE(w.load(uri)) << uri;
    return w;
  }

  HttpServer m_granted{HttpServer::Family::ipv4_and_ipv6};
  HttpServer m_other;
  std::shared_ptr<const veltrin::ConfigRecord> m_record;
  std::shared_ptr<shell::PermissionLayer> m_layer;
  shell::AppHandle m_app;
  std::vector<std::unique_ptr<PageWindow>> m_windows;
  std::vector<std::unique_ptr<PageWindow>> m_created;
};

TEST_F(Bridge, SmokeVersion) {
  auto& main = open("main", m_granted.url("/"));
  auto result = main.invoke("core.app.version");
  EXPECT_EQ(result, json({{"ok", true}, {"value", "4.4.0"}}));
}

}  // namespace
