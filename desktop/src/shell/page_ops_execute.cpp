// "shell.execute": runs a sidecar that the call's scope names, to its end, off the main thread.
#include <glib.h>

#include <regex>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_ops_parts.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Scope entry arguments: true allows any list, false or absent only none, and an array fixes
// the list item by item (a string literally, {"validator": regex} by a full match).
bool args_allowed(const json& rule, const std::vector<std::string>& args) {
  if (rule.is_boolean()) return rule.get<bool>() || args.empty();
  if (rule.is_null()) return args.empty();
  if (!rule.is_array() || rule.size() != args.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const json& item = rule[i];
    if (item.is_string()) {
      if (item.get<std::string>() != args[i]) return false;
    } else if (item.is_object() && item.contains("validator") && item["validator"].is_string()) {
      try {
        if (!std::regex_match(args[i], std::regex(item["validator"].get<std::string>()))) return false;
      } catch (const std::regex_error&) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool names(const json& entry, const std::string& program) {
  return entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
         entry["name"].get<std::string>() == program;
}

// Only sidecar entries are honoured: a page never names a program from the search path.
bool execute_allowed(const Scopes& scopes, const std::string& program, bool sidecar,
                     const std::vector<std::string>& args) {
  for (const auto& entry : scopes.deny) {
    if (names(entry, program)) return false;
  }
  for (const auto& entry : scopes.allow) {
    if (!names(entry, program)) continue;
    if (!entry.value("sidecar", false) || !sidecar) continue;
    if (args_allowed(entry.contains("args") ? entry["args"] : json(), args)) return true;
  }
  return false;
}

std::string as_text(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

}  // namespace

void register_execute_operation(const SidecarLookup& sidecar) {
  register_operation("shell.execute", [sidecar](PageCall call, Reply reply) {
    const auto& a = call.args;
    if (!a.contains("program") || !a["program"].is_string()) {
      return reply(fail("shell.execute: the program must be a string"));
    }
    const std::string program = a["program"].get<std::string>();
    const bool is_sidecar = a.contains("sidecar") && a["sidecar"].is_boolean() && a["sidecar"].get<bool>();
    std::vector<std::string> args;
    if (a.contains("args") && !a["args"].is_null()) {
      if (!a["args"].is_array()) return reply(fail("shell.execute: the args must be an array of strings"));
      for (const auto& item : a["args"]) {
        if (!item.is_string()) return reply(fail("shell.execute: the args must be an array of strings"));
        args.push_back(item.get<std::string>());
      }
    }
    // Environment and working directory would let a page change what the sidecar loads.
    if (auto options = a.find("options"); options != a.end() && options->is_object() &&
                                          (options->contains("env") || options->contains("cwd"))) {
      return reply(fail("shell.execute: options env and cwd are not supported"));
    }
    if (!execute_allowed(call.scopes, program, is_sidecar, args)) {
      return reply(fail("shell.execute: program not allowed by the scope: " + program));
    }
    auto command = sidecar ? sidecar(program) : Result<Command>(fail("no sidecar lookup"));
    if (!command) return reply(command.error().context("shell.execute: failed to find the sidecar " + program));
    command->args(std::move(args));
    call.app->pool().run([command = std::move(*command), reply, program] {
      auto output = run_captured(command);
      if (!output) {
        reply(output.error().context("shell.execute: failed to run " + program));
        return;
      }
      reply(json{{"code", output->status.code ? json(*output->status.code) : json()},
                 {"signal", output->status.signal ? json(*output->status.signal) : json()},
                 {"stdout", as_text(output->stdout_bytes)},
                 {"stderr", as_text(output->stderr_bytes)}});
    });
  });
}

}  // namespace shell
