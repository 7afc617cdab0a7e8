// "shell.execute": runs a sidecar that the call's scope names, to its end, off the main thread.

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_ops_parts.hpp"
#include "base/permissions.hpp"
#include "base/utf8.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Output bytes may be in any encoding, but nlohmann's dump throws by default on a string that is
// not valid UTF-8, so the bytes are made valid here before they go into the reply.
std::string as_text(const std::string& bytes) { return utf8_replacing_bytes(bytes); }

}  // namespace

// The helper sends `args` as [] when the page gives none and turns `options.sidecar` into a plain
// boolean. The handler keeps its own copy of the lookup, since it outlives this call.
void register_execute_operation(App& app, const SidecarLookup& sidecar) {
  add_page_helper(app, "shell", R"JS(freeze({
      execute: (program, args, options) => invoke("shell.execute",
        { program, args: args || [], sidecar: !!(options && options.sidecar) }),
    }))JS");
  register_operation(app, "shell.execute", [sidecar](PageCall call, Reply reply) {
    const auto& a = call.args;
    if (!a.contains("program") || !a["program"].is_string()) {
      return reply(fail("shell.execute: the program must be a string"));
    }
    const std::string program = a["program"].get<std::string>();
    // A missing or non-boolean flag counts as false, so such a call is refused below.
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
    // Only sidecars: a page never names a program from the search path.
    if (!is_sidecar) return reply(fail("program not allowed on the configured shell scope: " + program));
    // The scope is checked against the very arguments that will run, so this must come before they
    // are moved into the command.
    if (auto allowed = check_execute_scope(call.scopes, program, true, args); !allowed) {
      return reply(allowed.error());
    }
    auto command = sidecar ? sidecar(program) : Result<Command>(fail("no sidecar lookup"));
    if (!command) return reply(command.error().context("shell.execute: failed to find the sidecar " + program));
    command->args(std::move(args));
    // The command runs to its end and would block the main thread, so the pool task owns all it
    // needs: the moved command and copies of the reply and the name.
    call.app->pool().run([command = std::move(*command), reply, program] {
      auto output = run_captured(command);
      if (!output) {
        reply(output.error().context("shell.execute: failed to run " + program));
        return;
      }
      // A sidecar that ran but failed is still a successful reply: exit status 3 gives code 3.
      // Whichever of code and signal is absent becomes null.
      reply(json{{"code", output->status.code ? json(*output->status.code) : json()},
                 {"signal", output->status.signal ? json(*output->status.signal) : json()},
                 {"stdout", as_text(output->stdout_bytes)},
                 {"stderr", as_text(output->stderr_bytes)}});
    });
  });
}

}  // namespace shell
