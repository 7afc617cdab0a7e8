#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/capability.hpp"
#include "app/config.hpp"
#include "base/permissions.hpp"
#include "base/url_pattern.hpp"

namespace {

using shell::PageContext;
using shell::PermissionLayer;

const veltrin::ConfigRecord& record() {
  static const auto made = veltrin::make_config_record();
  return **made;
}

std::shared_ptr<PermissionLayer> build_layer() {
  auto layer = PermissionLayer::create(record().manifests, {record().capability_text});
  EXPECT_TRUE(layer) << layer.error().message;
  return *layer;
}

PageContext remote(const char* label, const char* url) { return {label, url, false}; }
PageContext own(const char* label) { return {label, "veltrin-app://localhost/index.html", true}; }

// Every operation the build's capability grants, by page name.
const std::vector<std::string>& granted_operations() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    auto area = [&](const std::string& prefix, std::initializer_list<const char*> ops) {
      for (const char* op : ops) out.push_back(prefix + op);
    };
    area("core.window.", {"get_all_windows", "scale_factor", "inner_position", "outer_position",
                          "inner_size", "outer_size", "is_fullscreen", "is_minimized",
                          "is_maximized", "is_focused", "is_decorated", "is_resizable",
                          "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                          "is_enabled", "title", "theme", "is_always_on_top", "current_monitor",
                          "primary_monitor", "monitor_from_point", "available_monitors",
                          "cursor_position", "activity_name", "scene_identifier",
                          "internal_toggle_maximize", "create"});
    area("core.webview.", {"get_all_webviews", "webview_position", "webview_size",
                           "internal_toggle_devtools"});
    area("core.app.", {"name", "version", "identifier", "bundle_type", "platform_version",
                       "supports_multiple_windows", "register_listener", "remove_listener"});
    area("core.event.", {"listen", "unlisten", "emit", "emit_to"});
    area("core.image.", {"new", "from_bytes", "from_path", "rgba", "size"});
    area("core.menu.", {"new", "append", "prepend", "insert", "remove", "remove_at", "items",
                        "get", "popup", "create_default", "set_as_app_menu", "set_as_window_menu",
                        "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
                        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                        "is_checked", "set_checked", "set_icon"});
    area("core.path.", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                        "basename", "is_absolute"});
    area("core.resources.", {"close"});
    area("core.tray.", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                        "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                        "set_icon_with_as_template", "set_show_menu_on_left_click"});
    area("opener.", {"open_url", "reveal_item_in_dir"});
    area("deep_link.", {"get_current"});
    area("updater.", {"check", "download", "install", "download_and_install"});
    area("shell.", {"execute"});
    return out;
  }();
  return names;
}

TEST(PermissionLayer, GrantsEveryOperationOfTheBuildInItsThreePlacesOnly) {
  const auto& operations = granted_operations();
  ASSERT_EQ(std::set<std::string>(operations.begin(), operations.end()).size(), 101u);
  auto layer = build_layer();
  const PageContext granted[] = {own("main"), remote("main", "http://127.0.0.1:8686/"),
                                 remote("main", "http://localhost:8686/")};
  const PageContext refused[] = {own("dashboard"), remote("other", "http://127.0.0.1:8686/"),
                                 remote("main", "http://[::1]:8686/")};
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation);
    for (const auto& page : granted) EXPECT_TRUE(layer->admit(operation, page)) << page.page_url;
    for (const auto& page : refused) EXPECT_FALSE(layer->admit(operation, page)) << page.page_url;
  }
}

TEST(PermissionLayer, AdmitsByWindowLabelAndTopLevelPage) {
  auto layer = build_layer();
  const struct {
    PageContext page;
    const char* operation;
    bool admitted;
  } cases[] = {
      {remote("main", "http://127.0.0.1:8686/"), "core.app.version", true},
      {remote("main", "http://localhost:8686/login?next=%2F#top"), "opener.open_url", true},
      {remote("main", "http://LOCALHOST:8686/"), "core.event.listen", true},
      {own("main"), "shell.execute", true},
      {remote("main", "http://[::1]:8686/"), "core.app.version", false},
      {remote("main", "http://127.0.0.2:8686/"), "core.app.version", false},
      {remote("main", "http://127.0.0.1:9000/"), "core.app.version", false},
      {remote("main", "https://127.0.0.1:8686/"), "core.app.version", false},
      {remote("main", "http://127.0.0.1/"), "core.app.version", false},
      {remote("main", "http://127.0.0.1:8686@evil.example/"), "core.app.version", false},
      {remote("main", "http://evil.example/?http://127.0.0.1:8686"), "opener.open_url", false},
      {remote("main", "about:blank"), "core.app.version", false},
      {remote("main", "not a url"), "core.app.version", false},
      // A page URL that looks like own content is not own content.
      {remote("main", "veltrin-app://localhost/index.html"), "core.app.version", false},
      {remote("main2", "http://127.0.0.1:8686/"), "core.app.version", false},
      {remote("popup", "http://127.0.0.1:8686/"), "deep_link.get_current", false},
      {own("popup"), "core.window.title", false},
      {remote("main", "http://127.0.0.1:8686/"), "core.window.set_title", false},
      {remote("main", "http://127.0.0.1:8686/"), "shell.spawn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.window_label + " " + c.page.page_url + " " + c.operation);
    EXPECT_EQ(static_cast<bool>(layer->admit(c.operation, c.page)), c.admitted);
  }
}

TEST(PermissionLayer, RefusalSaysWhatWasRefusedWhere) {
  auto layer = build_layer();
  auto refused = layer->admit("core.app.version", remote("popup", "http://127.0.0.1:8686/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "core.app.version is not allowed for window \"popup\" on http://127.0.0.1:8686/");
  auto own_refused = layer->admit("core.app.version", own("popup"));
  ASSERT_FALSE(own_refused);
  EXPECT_EQ(own_refused.error().message,
            "core.app.version is not allowed for window \"popup\" on the application's own content");
  // A page URL too long to match any pattern is not written out whole.
  const std::string long_url = "http://127.0.0.1:8686/" + std::string(shell::k_max_url_length, 'a');
  auto too_long = layer->admit("core.app.version", {"main", long_url, false});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            "core.app.version is not allowed for window \"main\" on a page whose URL is longer than 2 MiB, which "
            "no pattern matches");
  auto unknown = layer->admit("core.window.set_title", own("main"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "core.window.set_title is not a known operation");
}

TEST(PermissionLayer, WithheldWindowGetsNothingFromAnyCapability) {
  auto layer = build_layer();
  layer->withhold_from_window("main");
  ASSERT_TRUE(layer->add_capability(veltrin::capability_for_port(record().capability_text, 9000)));
  for (const char* url : {"http://127.0.0.1:8686/", "http://127.0.0.1:9000/"}) {
    SCOPED_TRACE(url);
    for (const auto& operation : granted_operations()) {
      EXPECT_FALSE(layer->admit(operation, remote("main", url))) << operation;
    }
  }
  const auto refused = layer->admit("core.app.version", remote("main", "http://127.0.0.1:8686/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "core.app.version is not allowed for window \"main\" on http://127.0.0.1:8686/: the window's grants "
            "are withheld");
  // The application's own content keeps its grants.
  EXPECT_TRUE(layer->admit("core.app.version", own("main")));
}

TEST(PermissionLayer, HandsTheScopesOfTheAdmittingGrants) {
  auto layer = build_layer();
  const auto page = remote("main", "http://127.0.0.1:8686/");

  auto version = layer->admit("core.app.version", page);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->allow.empty());
  EXPECT_TRUE(version->deny.empty());

  auto open = layer->admit("opener.open_url", page);
  ASSERT_TRUE(open);
  std::set<std::string> urls;
  for (const auto& entry : open->allow) urls.insert(entry.at("url").get<std::string>());
  EXPECT_EQ(urls, (std::set<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  auto execute = layer->admit("shell.execute", page);
  ASSERT_TRUE(execute);
  ASSERT_EQ(execute->allow.size(), 1u);
  EXPECT_EQ(execute->allow[0],
            nlohmann::json::parse(R"({"name": "binaries/veltrin-mcp", "sidecar": true, "args": true})"));
}

TEST(PermissionLayer, OpenUrlScopeAllowsTheFourKindsWithTheDefaultHandlerOnly) {
  auto layer = build_layer();
  auto scopes = layer->admit("opener.open_url", remote("main", "http://localhost:8686/"));
  ASSERT_TRUE(scopes);
  const std::string firefox = "firefox";
  const struct {
    const char* url;
    const std::string* with;
    bool allowed;
  } cases[] = {
      {"https://example.com/sign-in?state=a/b", nullptr, true},
      {"http://example.com", nullptr, true},
      {"mailto:someone@example.com", nullptr, true},
      {"tel:+15551234", nullptr, true},
      {"file:///etc/passwd", nullptr, false},
      {"javascript:alert(1)", nullptr, false},
      {"ftp://example.com/", nullptr, false},
      {"https://example.com/", &firefox, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = shell::check_open_url_scope(*scopes, c.url, c.with);
    EXPECT_EQ(static_cast<bool>(checked), c.allowed);
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                std::string("Not allowed to open url ") + c.url + (c.with ? " with " + *c.with : ""));
    }
  }
  shell::Scopes with_deny = *scopes;
  with_deny.deny.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(shell::check_open_url_scope(with_deny, "https://blocked.example/x"));
}

TEST(PermissionLayer, ExecuteScopeAllowsOnlyTheSidecar) {
  auto layer = build_layer();
  auto scopes = layer->admit("shell.execute", own("main"));
  ASSERT_TRUE(scopes);
  const struct {
    const char* program;
    bool sidecar;
    std::vector<std::string> args;
    const char* error;  // nullptr when allowed
  } cases[] = {
      {"binaries/veltrin-mcp", true, {}, nullptr},
      {"binaries/veltrin-mcp", true, {"dashboard", "serve", "--port", "1"}, nullptr},
      {"sh", false, {"-c", "id"}, "program not allowed on the configured shell scope: sh"},
      {"sh", true, {}, "program not allowed on the configured shell scope: sh"},
      {"binaries/veltrin-mcp", false, {}, "program not allowed on the configured shell scope: binaries/veltrin-mcp"},
      {"veltrin-mcp", true, {}, "program not allowed on the configured shell scope: veltrin-mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto checked = shell::check_execute_scope(*scopes, c.program, c.sidecar, c.args);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }

  // A validator matches the whole argument, anchored or not.
  for (const char* validator : {"^[0-9]+$", "[0-9]+"}) {
    SCOPED_TRACE(validator);
    shell::Scopes fixed;
    fixed.allow.push_back(
        {{"name", "tool"}, {"sidecar", true}, {"args", nlohmann::json::array({"status", {{"validator", validator}}})}});
    EXPECT_TRUE(shell::check_execute_scope(fixed, "tool", true, {"status", "42"}));
    for (const char* argument : {"42; rm -rf ~", "x42", ""}) {
      SCOPED_TRACE(argument);
      auto bad_args = shell::check_execute_scope(fixed, "tool", true, {"status", argument});
      ASSERT_FALSE(bad_args);
      EXPECT_EQ(bad_args.error().message, "arguments not allowed on the configured shell scope for tool");
    }
    EXPECT_FALSE(shell::check_execute_scope(fixed, "tool", true, {}));
  }

  // The argument is the page's: a validator that repeats a repeat, or an argument long enough to
  // recurse through the stack of a backtracking matcher, still gets an answer. A validator with a
  // back-reference, which no matcher answers in polynomial time, admits nothing.
  const struct {
    const char* validator;
    std::string argument;
    bool admitted;
  } validated[] = {
      {"(?:[0-9]+)+", std::string(100000, '1') + "x", false},
      {"(?:[0-9]+)+", std::string(100000, '1'), true},
      {"[0-9]+", std::string(1 << 20, '1'), true},
      {"(a)\\1", "aa", false},
  };
  for (const auto& c : validated) {
    SCOPED_TRACE(c.validator);
    shell::Scopes fixed;
    fixed.allow.push_back({{"name", "tool"}, {"sidecar", true}, {"args", nlohmann::json::array({{{"validator", c.validator}}})}});
    EXPECT_EQ(static_cast<bool>(shell::check_execute_scope(fixed, "tool", true, {c.argument})), c.admitted);
  }
}

TEST(PermissionLayer, SecondCapabilityAddsItsPortAndKeepsTheFirst) {
  auto layer = build_layer();
  const auto on_9000 = remote("main", "http://127.0.0.1:9000/");
  ASSERT_FALSE(layer->admit("opener.open_url", on_9000));
  ASSERT_TRUE(layer->add_capability(veltrin::capability_for_port(record().capability_text, 9000)));
  const PageContext admitted[] = {on_9000, remote("main", "http://localhost:9000/x"),
                                  remote("main", "http://127.0.0.1:8686/"),
                                  remote("main", "http://localhost:8686/"), own("main")};
  for (const auto& page : admitted) {
    SCOPED_TRACE(page.page_url);
    EXPECT_TRUE(layer->admit("opener.open_url", page));
  }
  EXPECT_FALSE(layer->admit("opener.open_url", remote("other", "http://127.0.0.1:9000/")));
  EXPECT_FALSE(layer->admit("opener.open_url", remote("main", "http://127.0.0.1:9001/")));
  // Own content is granted by both capabilities now; its scopes come from both.
  auto scopes = layer->admit("opener.open_url", own("main"));
  ASSERT_TRUE(scopes);
  EXPECT_EQ(scopes->allow.size(), 8u);
  auto on_port = layer->admit("opener.open_url", on_9000);
  ASSERT_TRUE(on_port);
  EXPECT_EQ(on_port->allow.size(), 4u);
}

TEST(PermissionLayer, CallsDuringTheAdditionSeeItWholeOrNotAtAll) {
  auto layer = build_layer();
  const auto on_9000 = remote("main", "http://127.0.0.1:9000/");
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bool seen = false;
      while (!stop) {
        auto execute = layer->admit("shell.execute", on_9000);
        if (execute) {
          seen = true;
          if (execute->allow.size() != 1) ++torn;  // admitted before its scope arrived
        } else if (seen) {
          ++torn;  // a grant that went away again
        }
      }
    });
  }
  for (int port = 9000; port < 9050; ++port) {
    ASSERT_TRUE(layer->add_capability(veltrin::capability_for_port(record().capability_text,
                                                                    static_cast<std::uint16_t>(port))));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(PermissionLayer, ResolvesCapabilityFieldsAndRefusesBadOnes) {
  auto layer = build_layer();
  const char* dashboards = R"({"identifier": "dash", "windows": ["dash-*"], "local": false,
      "remote": {"urls": ["https://*.example.com"]}, "permissions": ["core:app:allow-name"]})";
  ASSERT_TRUE(layer->add_capability(dashboards));
  EXPECT_TRUE(layer->admit("core.app.name", remote("dash-1", "https://a.example.com/")));
  EXPECT_FALSE(layer->admit("core.app.name", own("dash-1")));
  EXPECT_FALSE(layer->admit("core.app.version", remote("dash-1", "https://a.example.com/")));

  const char* denies = R"({"identifier": "deny", "windows": ["main"],
      "permissions": ["core:app:deny-version"]})";
  ASSERT_TRUE(layer->add_capability(denies));
  EXPECT_FALSE(layer->admit("core.app.version", own("main")));
  EXPECT_TRUE(layer->admit("core.app.version", remote("main", "http://127.0.0.1:8686/")));

  const char* elsewhere = R"({"identifier": "mac", "windows": ["*"], "platforms": ["macOS"],
      "permissions": ["core:default"]})";
  ASSERT_TRUE(layer->add_capability(elsewhere));
  EXPECT_FALSE(layer->admit("core.app.name", own("anything")));

  const struct {
    const char* text;
    bool unparsable;
    const char* message;
  } bad[] = {
      {"{", true, "the capability is not valid JSON: "},
      {"[]", true, "the capability is not a JSON object"},
      {R"({"windows": ["main"], "permissions": []})", true, "the capability has no identifier"},
      {R"({"identifier": "x", "windows": "main", "permissions": []})", true,
       "capability x: \"windows\" is not an array"},
      {R"({"identifier": "x", "windows": ["main"], "permissions": [7]})", true,
       "capability x: a permission is neither an identifier nor an object with one"},
      {R"({"identifier": "x", "windows": ["main"], "permissions": ["core:nope"]})", false,
       "capability x: unknown permission core:nope"},
      {R"({"identifier": "x", "windows": ["main"], "permissions": ["nowhere:default"]})", false,
       "capability x: unknown permission nowhere:default"},
      {R"({"identifier": "x", "windows": ["main"], "permissions": ["default"]})", false,
       "capability x: unknown permission default"},
      {R"({"identifier": "x", "windows": ["main"], "remote": {"urls": ["127.0.0.1:1"]},
           "permissions": []})", false, "capability x: invalid URL pattern 127.0.0.1:1: invalid scheme"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    bool reported = false;
    auto added = layer->add_capability(c.text, [&](const shell::Error&) { reported = true; });
    ASSERT_FALSE(added);
    EXPECT_EQ(reported, c.unparsable);
    EXPECT_EQ(added.error().message.rfind(c.message, 0), 0u) << added.error().message;
  }
  // A capability that fails to resolve adds nothing, not even its resolvable part.
  ASSERT_FALSE(layer->add_capability(R"({"identifier": "half", "windows": ["half"],
      "permissions": ["core:app:allow-name", "core:nope"]})"));
  EXPECT_FALSE(layer->admit("core.app.name", own("half")));
}

TEST(PermissionLayer, CreateRefusesBrokenManifests) {
  const struct {
    std::map<std::string, std::string> manifests;
    const char* message;
  } cases[] = {
      {{{"core", "{"}}, "permission manifest core: "},
      {{{"core", R"({"permissions": [{"commands": {"allow": ["a.b"]}}]})"}},
       "permission manifest core: a permission without an identifier"},
      {{{"a", R"({"permissions": [{"identifier": "allow-x", "commands": {"allow": ["x.y"]}}]})"},
        {"b", R"({"permissions": [{"identifier": "allow-x", "commands": {"allow": ["x.y"]}}]})"}},
       "operation x.y belongs to both a and b"},
      {{{"a", R"({"sets": [{"identifier": "loop", "permissions": ["loop"]}]})"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto layer = PermissionLayer::create(c.manifests, {});
    if (!c.message) {
      // A set that names itself is caught when a capability uses it.
      ASSERT_TRUE(layer);
      auto added = (*layer)->add_capability(R"({"identifier": "x", "windows": ["main"], "permissions": ["a:loop"]})");
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message, "capability x: permission set a:loop nests too deeply");
      continue;
    }
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().message.rfind(c.message, 0), 0u) << layer.error().message;
  }
}

}  // namespace
