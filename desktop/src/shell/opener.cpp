#include "shell/opener.hpp"

#include <glib.h>

#include <filesystem>

#include "shell/bridge.hpp"
#include "base/gobject_ptr.hpp"
#include "base/permissions.hpp"
#include "base/process.hpp"
#include "base/url.hpp"

namespace shell {

// A click goes to the opener only when the page has not handled it, it is a plain primary click
// (Ctrl or Shift may ask for a new window, Meta and Alt never), it lands in a link with an href,
// the link asks for a new window (target "_blank", Ctrl, Shift), and the URL is a web, mail or
// phone link. The default action is cancelled before the call, so a refused call does nothing.
const char* const k_link_routing_script = R"JS((bridge) => {
  "use strict";
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) =>
      typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A");
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    bridge.invoke("opener.open_url", { url: url.href }).catch(() => {});
  });
})JS";

namespace {

constexpr const char* k_opener_helper = R"JS(freeze({
      openUrl: (url, openWith) => invoke("opener.open_url", openWith === undefined ? { url } : { url, with: openWith }),
      revealItemInDir: (path) => invoke("opener.reveal_item_in_dir", { path }),
    }))JS";

}  // namespace

namespace {

void open_url(PageCall call, Reply reply) {
  const auto& args = call.args;
  if (!args.contains("url") || !args["url"].is_string()) {
    reply(fail("opener.open_url: the url must be a string"));
    return;
  }
  const std::string url = args["url"].get<std::string>();
  // Only the default handler: a program named by the page is never started.
  if (args.contains("with") && !args["with"].is_null()) {
    reply(fail("Not allowed to open url " + url + " with a program of the page's choosing"));
    return;
  }
  auto parsed = Url::parse_strict(url);
  if (!parsed) {
    reply(fail("Not allowed to open url " + url));
    return;
  }
  // The scope is checked on the canonical form and that same text is handed over, so the
  // handler never reads the page's text differently from what was allowed.
  const std::string canonical = parsed->href();
  if (auto allowed = check_open_url_scope(call.scopes, canonical); !allowed) {
    reply(allowed.error());
    return;
  }
  auto opened = open_with_default_handler(canonical);
  if (!opened) {
    reply(opened.error().context("failed to open " + url));
    return;
  }
  reply(nlohmann::json());
}

void reveal_item_in_dir(PageCall call, Reply reply) {
  const auto& args = call.args;
  if (!args.contains("path") || !args["path"].is_string()) {
    reply(fail("opener.reveal_item_in_dir: the path must be a string"));
    return;
  }
  const std::filesystem::path path(args["path"].get<std::string>());
  std::error_code error;
  if (!path.is_absolute() || !std::filesystem::exists(path, error)) {
    reply(fail("opener.reveal_item_in_dir: not an existing absolute path: " + path.string()));
    return;
  }
  // Handing over a file URI of the folder keeps a path from ever being read as an option.
  std::filesystem::path item = path.lexically_normal();
  if (!item.has_filename() && item != item.root_path()) item = item.parent_path();  // "/a/b/" names b
  const std::filesystem::path folder = item.parent_path();
  const GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  if (!uri) {
    reply(fail("opener.reveal_item_in_dir: cannot name the folder of " + path.string()));
    return;
  }
  auto opened = open_with_default_handler(uri.get());
  if (!opened) {
    reply(opened.error().context("failed to reveal " + path.string()));
    return;
  }
  reply(nlohmann::json());
}

}  // namespace

Result<void> open_with_default_handler(const std::string& target) {
  auto spawned = spawn(Command("xdg-open").arg(target));
  if (!spawned) return spawned.error().context("failed to run xdg-open");
  // The handler may stay in the foreground for as long as the browser runs; dropping the
  // handle leaves it running and its output is read and discarded.
  return {};
}

Facility opener_facility() {
  Facility facility;
  facility.name = "opener";
  facility.setup = [](FacilityContext& context) -> Result<void> {
    App& app = context.app();
    install_bridge(app);
    register_operation(app, "opener.open_url", open_url);
    register_operation(app, "opener.reveal_item_in_dir", reveal_item_in_dir);
    add_page_helper(app, "opener", k_opener_helper);
    add_page_script(app, k_link_routing_script);
    return {};
  };
  return facility;
}

}  // namespace shell
