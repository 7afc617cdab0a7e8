// Path operations: base directories of the user and of this application, and path text
// manipulation. They only compute names; nothing is read or created.
#include <glib.h>

#include <array>
#include <filesystem>

#include "shell/bridge.hpp"
#include "shell/page_ops_parts.hpp"
#include "base/process.hpp"
#include "base/user_places.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Page-side numbering of the base directories, and their names.
constexpr std::array<std::string_view, 23> k_directories = {
    "audio",    "cache",      "config",   "data",       "localData", "document", "download", "picture",
    "public",   "video",      "resource", "temp",       "appConfig", "appData",  "appLocalData", "appCache",
    "appLog",   "desktop",    "executable", "font",     "home",      "runtime",  "template",
};

// Serves the `resource` directory: the folder that holds the running executable, or nothing when
// the path of the executable is not known.
std::optional<std::string> executable_dir() {
  const auto& exe = executable_path();
  if (!exe) return std::nullopt;
  return fs::path(*exe).parent_path().string();
}

std::optional<std::string> base_directory(std::string_view name, const AppInfo& app) {
  const fs::path home = engine_home_dir();
  const fs::path data = engine_data_dir();
  const fs::path config = engine_config_dir();
  const fs::path cache = engine_cache_dir();
  if (name == "audio") return engine_special_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return cache.string();
  if (name == "config") return config.string();
  if (name == "data" || name == "localData") return data.string();
  if (name == "document") return engine_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return engine_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return engine_special_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return engine_special_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "video") return engine_special_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "resource") return executable_dir();
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "appConfig") return (config / app.identifier).string();
  if (name == "appData" || name == "appLocalData") return (data / app.identifier).string();
  if (name == "appCache") return (cache / app.identifier).string();
  if (name == "appLog") return (data / app.identifier / "logs").string();
  if (name == "desktop") return engine_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "executable") return (home / ".local" / "bin").string();
  if (name == "font") return (data / "fonts").string();
  if (name == "home") return home.string();
  if (name == "runtime") return user_runtime_dir();
  if (name == "template") return engine_special_dir(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

// Lexically normal, without a trailing separator (except the root).
std::string normal(const fs::path& path) {
  // Normalizing keeps a final slash: `/a/b/../` becomes `/a/`, and the loop makes that `/a`. The
  // size test keeps `/` itself from being emptied.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // An empty path stays empty when normalized; it is returned as `.`, the current directory.
  return text.empty() ? "." : text;
}

// A missing argument and one of the wrong type give the same error, with the operation's name in
// front. An empty string passes and is left to the caller.
Result<std::string> path_arg(const PageCall& call, const char* name = "path") {
  auto found = call.args.find(name);
  if (found == call.args.end() || !found->is_string()) {
    return fail(call.operation + ": the argument " + name + " must be a string");
  }
  return found->get<std::string>();
}

// One item that is not a string fails the whole call, so no partial list is used. An empty array
// is valid: resolve then answers with the current directory and join with `.`.
Result<std::vector<std::string>> paths_arg(const PageCall& call) {
  auto found = call.args.find("paths");
  if (found == call.args.end() || !found->is_array()) return fail(call.operation + ": the paths must be an array");
  std::vector<std::string> paths;
  for (const auto& item : *found) {
    if (!item.is_string()) return fail(call.operation + ": every path must be a string");
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

using PathOp = std::function<Result<json>(const PageCall& call)>;

// The operations here finish at once: the handler runs op and passes its value or error straight
// to reply, exactly once.
void register_path(App& app, const std::string& name, PathOp op) {
  register_operation(app, "core.path." + name, [op](PageCall call, Reply reply) { reply(op(call)); });
}

}  // namespace

// The handlers outlive this call, so the one that needs info captures a copy and not the
// reference.
void register_path_operations(App& app, const AppInfo& info) {
  register_path(app, "resolve_directory", [info](const PageCall& call) -> Result<json> {
    auto which = call.args.find("directory");
    std::string name;
    // Numbers start at 1: 1 is `audio` and 23 is `template`. The lower bound also keeps `index -
    // 1` from wrapping around at 0. Anything out of range leaves the name empty and fails below.
    if (which != call.args.end() && which->is_number_unsigned()) {
      const auto index = which->get<std::uint64_t>();
      if (index >= 1 && index <= k_directories.size()) name = k_directories[index - 1];
    } else if (which != call.args.end() && which->is_string()) {
      // A name is not looked up in k_directories; base_directory answers nothing for one it does
      // not know.
      name = which->get<std::string>();
    }
    if (name.empty()) return fail("core.path.resolve_directory: unknown base directory");
    auto base = base_directory(name, info);
    if (!base) return fail("core.path.resolve_directory: there is no " + name + " directory");
    fs::path path = *base;
    if (auto sub = call.args.find("path"); sub != call.args.end() && sub->is_string()) {
      // The check for an absolute path matters because `/=` with an absolute right side discards
      // the base: `/data` / `/etc` is `/etc`.
      const fs::path relative = sub->get<std::string>();
      // The result must stay inside the base directory.
      if (relative.is_absolute()) return fail("core.path.resolve_directory: the path must be relative");
      // Normalizing first lets harmless uses of `..` through: `a/../b` becomes `b`, while
      // `a/../../b` becomes `../b` and is refused.
      for (const auto& part : relative.lexically_normal()) {
        if (part == "..") return fail("core.path.resolve_directory: the path must not leave the directory");
      }
      path /= relative;
    }
    return json(normal(path));
  });
  register_path(app, "resolve", [](const PageCall& call) -> Result<json> {
    auto paths = paths_arg(call);
    if (!paths) return paths.error();
    std::error_code error;
    // The overload with an error code does not throw. If the current directory cannot be read, the
    // result starts out empty and the parts are joined by themselves.
    fs::path result = fs::current_path(error);
    // An absolute part replaces everything before it: `a`, `/b`, `c` give `/b/c`.
    for (const auto& part : *paths) result /= part;
    return json(normal(result));
  });
  register_path(app, "normalize", [](const PageCall& call) -> Result<json> {
    auto path = path_arg(call);
    if (!path) return path.error();
    return json(path->empty() ? "." : normal(*path));
  });
  register_path(app, "join", [](const PageCall& call) -> Result<json> {
    auto paths = paths_arg(call);
    if (!paths) return paths.error();
    // Starts empty, unlike resolve, so relative parts stay relative: `a`, `..`, `b` give `b`.
    fs::path result;
    for (const auto& part : *paths) result /= part;
    return json(normal(result));
  });
  register_path(app, "dirname", [](const PageCall& call) -> Result<json> {
    auto path = path_arg(call);
    if (!path) return path.error();
    // Normalized first, so `/a/b/` gives `/a` and not `/a/b`. A single name such as `a` has an
    // empty parent and fails. The root needs its own test because its parent_path is again `/`.
    const fs::path parent = fs::path(normal(*path)).parent_path();
    if (parent.empty() || normal(*path) == "/") return fail("core.path.dirname: the path has no parent: " + *path);
    return json(parent.string());
  });
  register_path(app, "extname", [](const PageCall& call) -> Result<json> {
    auto path = path_arg(call);
    if (!path) return path.error();
    // The extension comes with its dot, so a size below 2 means none or only a dot: `a.` and
    // `.profile` both fail. `x.tar.gz` gives `gz`.
    const std::string extension = fs::path(normal(*path)).extension().string();
    if (extension.size() < 2) return fail("core.path.extname: the path has no extension: " + *path);
    return json(extension.substr(1));
  });
  register_path(app, "basename", [](const PageCall& call) -> Result<json> {
    auto path = path_arg(call);
    if (!path) return path.error();
    std::string base = fs::path(normal(*path)).filename().string();
    if (base.empty() || base == "/") return fail("core.path.basename: the path has no file name: " + *path);
    if (auto ext = call.args.find("ext"); ext != call.args.end() && ext->is_string()) {
      const std::string suffix = ext->get<std::string>();
      // The suffix is removed as plain text, and only when something remains: `a.txt` without
      // `.txt` is `a`, without `txt` it is `a.`, and a file named `.txt` keeps its name.
      if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix)) {
        base.resize(base.size() - suffix.size());
      }
    }
    return json(base);
  });
  register_path(app, "is_absolute", [](const PageCall& call) -> Result<json> {
    auto path = path_arg(call);
    if (!path) return path.error();
    // Tests the text as given, without normalizing it; an empty path counts as relative.
    return json(fs::path(*path).is_absolute());
  });
}

}  // namespace shell
