/*
 * Answers the page's calls to look for an update, download it, install it, or do the last two at
 * once. Arguments are checked before anything is queued, and the first bad one is answered
 * straight away; the slow work then runs on the application's pool and its outcome becomes the
 * reply. A check stores the found record in the webview's resource table and returns its id, a
 * download turns that id into a second one for the verified bytes, and an install needs both. The
 * combined operation starts from the record's id and keeps the bytes out of the table.
 */
#include "update/updater_page_ops.hpp"

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

namespace veltrin::update {
namespace {

using nlohmann::json;

// A type of its own for table entries, so lookup can ask for an update and not just any resource.
struct StoredUpdate {
  UpdateRecord record;
};

// Only verified bytes are ever stored, so installing from the table needs no second check.
struct StoredBytes {
  VerifiedArtifact artifact;
};

// Finds the resource of type T whose id is in the named argument. The kind text completes the
// error, as in "updater.install: resource 7 is not downloaded bytes". The shared pointer keeps the
// object alive for a worker even if the table lets go of it meanwhile.
template <typename T>
shell::Result<std::shared_ptr<T>> lookup(const shell::PageCall& call, const char* member, const char* kind) {
  const std::string prefix = call.operation + ": ";
  auto found = call.args.find(member);
  // Negative and fractional numbers are not unsigned in nlohmann's typing and fail here. The upper
  // limit is tested before narrowing, as 4294967296 would otherwise become id 0.
  if (found == call.args.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX) {
    return shell::fail(prefix + "`" + member + "` must be a resource id");
  }
  const auto rid = found->get<std::uint32_t>();
  // A call without a resource table ends in the same error as an unknown id.
  std::shared_ptr<T> object = call.resources ? call.resources->get<T>(rid) : nullptr;
  if (!object) return shell::fail(prefix + "resource " + std::to_string(rid) + " is not " + kind);
  return object;
}

// The page's `headers`: absent or null, or an array of [name, value] string pairs.
shell::Result<std::optional<Headers>> headers_argument(const shell::PageCall& call) {
  auto found = call.args.find("headers");
  if (found == call.args.end() || found->is_null()) return std::optional<Headers>();
  const shell::Error mistyped = shell::fail(call.operation + ": `headers` must be an array of [name, value] string pairs");
  if (!found->is_array()) return mistyped;
  Headers headers;
  for (const auto& pair : *found) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return mistyped;
    const std::string name = pair[0].get<std::string>();
    const std::string value = pair[1].get<std::string>();
    // The first header refused ends the call with the validator's own message.
    if (auto valid = validate_header(name, value); !valid) return valid.error();
    headers.emplace_back(name, value);
  }
  // An empty array gives an engaged but empty list, unlike an absent argument; in plan_download it
  // therefore clears the stored headers, while absence keeps them.
  return std::optional<Headers>(std::move(headers));
}

shell::Result<std::optional<std::chrono::milliseconds>> timeout_argument(const shell::PageCall& call) {
  auto found = call.args.find("timeout");
  if (found == call.args.end() || found->is_null()) return std::optional<std::chrono::milliseconds>();
  // The upper bound keeps the conversion to a 64-bit integer in range. Fractions are cut off, so
  // 1500.7 becomes 1500.
  if (!found->is_number() || found->get<double>() < 0 || found->get<double>() > 1e15) {
    return shell::fail(call.operation + ": `timeout` must be a number of milliseconds");
  }
  return std::optional(std::chrono::milliseconds(static_cast<std::int64_t>(found->get<double>())));
}

// Absent and null both mean not given; an empty string counts as a given value.
shell::Result<std::optional<std::string>> string_argument(const shell::PageCall& call, const char* member) {
  auto found = call.args.find(member);
  if (found == call.args.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return shell::fail(call.operation + ": `" + member + "` must be a string");
  return std::optional(found->get<std::string>());
}

// Functions passed by the page arrive in call.channels and not in call.args, so a missing callback
// is looked for there.
shell::Result<shell::Channel> channel_argument(const shell::PageCall& call) {
  auto found = call.channels.find("onEvent");
  if (found == call.channels.end() || !found->second) {
    return shell::fail(call.operation + ": `onEvent` must be a function");
  }
  return found->second;
}

std::string metadata_text(std::uint32_t rid, const UpdateRecord& record) {
  // Written by hand: the page sees the members in this order.
  std::string text = "{\"rid\":" + std::to_string(rid);
  // Dumping through json adds the quotes and escapes that this hand-built text needs.
  text += ",\"currentVersion\":" + json(record.current_version).dump();
  text += ",\"version\":" + json(record.version).dump();
  text += ",\"date\":" + (record.date ? json(record.date->rfc3339()).dump() : std::string("null"));
  // With the replace handler, invalid UTF-8 in the notes becomes replacement characters;
  // nlohmann's default would throw. The manifest below is treated the same way.
  text += ",\"body\":" + (record.notes ? json(*record.notes).dump(-1, ' ', false, json::error_handler_t::replace)
                                       : std::string("null"));
  text += ",\"rawJson\":" + record.raw_manifest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return text + "}";
}

// Runs work on the pool; its outcome answers the page.
void in_background(shell::PageCall call, shell::Reply reply,
                   std::function<shell::Result<json>(const shell::PageCall&)> work) {
  // Taken out before call is moved into the job. The job passes the moved call to work, so the
  // callers' lambdas need not capture it.
  shell::AppHandle app = call.app;
  app->pool().run([call = std::move(call), reply = std::move(reply), work = std::move(work)] { reply(work(call)); });
}

// download_update with the page's events on channel: Started on the first chunk, Progress for
// every chunk, Finished after the last.
shell::Result<VerifiedArtifact> download_for_page(const UpdateRecord& record, const shell::Channel& channel) {
  // Makes the first chunk send two events: chunks of 100 and 50 bytes give Started, Progress 100,
  // Progress 50. A download without chunks sends no Started.
  bool started = false;
  return download_update(
      record,
      [&](std::size_t length, std::optional<std::uint64_t> announced) {
        if (!started) {
          started = true;
          // The contentLength member is null when no total size was announced.
          channel.send({{"event", "Started"}, {"data", {{"contentLength", announced ? json(*announced) : json()}}}});
        }
        channel.send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
      },
      [&] { channel.send({{"event", "Finished"}}); });
}

// The stored update of a download call, with the call's headers and time limit applied.
struct DownloadPlan {
  UpdateRecord record;
  shell::Channel channel;
};

// Checks every argument the two download operations share, so both report the same errors in the
// same order.
shell::Result<DownloadPlan> plan_download(const shell::PageCall& call) {
  auto stored = lookup<StoredUpdate>(call, "rid", "an update");
  if (!stored) return stored.error();
  auto channel = channel_argument(call);
  if (!channel) return channel.error();
  auto headers = headers_argument(call);
  if (!headers) return headers.error();
  auto timeout = timeout_argument(call);
  if (!timeout) return timeout.error();
  // The record is copied, so this call's headers and time limit leave the stored update unchanged
  // for later calls.
  DownloadPlan plan{(*stored)->record, *channel};
  // Given headers replace the record's whole list and are not merged with it.
  if (*headers) plan.record.http.headers = std::move(**headers);
  if (*timeout) plan.record.http.timeout = *timeout;
  return plan;
}

// Validates the page's options here, then builds the client and searches on a worker. settings_of
// is called there too, so the settings are those at the time the job runs.
void check(shell::PageCall call, shell::Reply reply, const std::function<UpdaterSettings(shell::App&)>& settings_of) {
  auto headers = headers_argument(call);
  if (!headers) return reply(headers.error());
  auto timeout = timeout_argument(call);
  if (!timeout) return reply(timeout.error());
  auto proxy = string_argument(call, "proxy");
  if (!proxy) return reply(proxy.error());
  // The proxy must parse as an absolute URL, and the parsed form replaces the page's text.
  if (*proxy) {
    auto parsed = parse_absolute_url(**proxy);
    if (!parsed) return reply(parsed.error());
    **proxy = *parsed;
  }
  auto target = string_argument(call, "target");
  if (!target) return reply(target.error());
  auto downgrades = call.args.find("allowDowngrades");
  bool allow_downgrades = false;
  if (downgrades != call.args.end() && !downgrades->is_null()) {
    if (!downgrades->is_boolean()) return reply(shell::fail(call.operation + ": `allowDowngrades` must be a boolean"));
    allow_downgrades = downgrades->get<bool>();
  }
  HttpOptions http;
  if (*headers) http.headers = std::move(**headers);
  http.timeout = *timeout;
  http.proxy = *proxy;
  // Everything is captured by value, settings_of included, because the job outlives this call.
  in_background(std::move(call), std::move(reply),
                [settings_of, http, target = *target, allow_downgrades](const shell::PageCall& c) -> shell::Result<json> {
                  auto client = build_update_client(settings_of(*c.app));
                  if (!client) return client.error();
                  // Replaces all HTTP options that came with the settings; one the page left out
                  // falls back to its default, not to the configured value.
                  client->http = http;
                  if (target) {
                    client->target = *target;
                    client->only_platform_key = *target;
                  }
                  client->allow_downgrades = allow_downgrades;
                  auto found = check_for_update(*client);
                  if (!found) return found.error();
                  // The page receives null when there is no update.
                  if (!*found) return json();
                  // The table is needed only once there is something to store, so a webview
                  // without one can still learn that no update exists.
                  if (!c.resources) return shell::fail(c.operation + ": the webview has no resource table");
                  const std::uint32_t rid = c.resources->add(std::make_shared<StoredUpdate>(StoredUpdate{**found}));
                  // Preformatted because a plain json object would sort its members by name and
                  // lose the order metadata_text wrote.
                  return shell::preformatted_json(metadata_text(rid, **found));
                });
}

void download(shell::PageCall call, shell::Reply reply) {
  auto plan = plan_download(call);
  if (!plan) return reply(plan.error());
  in_background(std::move(call), std::move(reply), [plan = std::move(*plan)](const shell::PageCall& c) -> shell::Result<json> {
    auto artifact = download_for_page(plan.record, plan.channel);
    if (!artifact) return artifact.error();
    // The table needs no null test here: plan_download could only succeed by finding the update in
    // it.
    return json(c.resources->add(std::make_shared<StoredBytes>(StoredBytes{std::move(*artifact)})));
  });
}

// Takes the ids of an earlier check and an earlier download. The captured pointers hold both
// objects through the installation, and the update's own entry stays in the table afterwards.
void install(shell::PageCall call, shell::Reply reply, const std::shared_ptr<Installer>& installer) {
  auto update = lookup<StoredUpdate>(call, "updateRid", "an update");
  if (!update) return reply(update.error());
  auto bytes = lookup<StoredBytes>(call, "bytesRid", "downloaded bytes");
  if (!bytes) return reply(bytes.error());
  // Must be read before call is moved away; lookup has already shown that it fits 32 bits.
  const auto rid = call.args["bytesRid"].get<std::uint32_t>();
  in_background(std::move(call), std::move(reply),
                [update = *update, bytes = *bytes, rid, installer](const shell::PageCall& c) -> shell::Result<json> {
                  if (auto installed = installer->install(update->record, bytes->artifact); !installed) {
                    return installed.error();
                  }
                  // Only a successful installation releases the bytes; a failed one may be retried.
                  c.resources->take_if_same(rid, bytes);
                  return json();
                });
}

// The bytes live only inside the job, so after a failed installation another call has to download
// again.
void download_and_install(shell::PageCall call, shell::Reply reply, const std::shared_ptr<Installer>& installer) {
  auto plan = plan_download(call);
  if (!plan) return reply(plan.error());
  in_background(std::move(call), std::move(reply),
                [plan = std::move(*plan), installer](const shell::PageCall&) -> shell::Result<json> {
    auto artifact = download_for_page(plan.record, plan.channel);
    if (!artifact) return artifact.error();
    if (auto installed = installer->install(plan.record, *artifact); !installed) return installed.error();
    return json();
  });
}

}  // namespace

void register_updater_operations(shell::App& app, std::function<UpdaterSettings(shell::App& app)> settings_of,
                                 std::shared_ptr<Installer> installer) {
  // Gives the page one function per operation, each forwarding its single argument object to the
  // name registered below.
  shell::add_page_helper(app, "updater", R"JS(freeze({
      check: (args) => invoke("updater.check", args),
      download: (args) => invoke("updater.download", args),
      install: (args) => invoke("updater.install", args),
      downloadAndInstall: (args) => invoke("updater.download_and_install", args),
    }))JS");
  shell::register_operation(app, "updater.check", [settings_of](shell::PageCall call, shell::Reply reply) {
    check(std::move(call), std::move(reply), settings_of);
  });
  // Registered directly, as a download needs neither settings nor installer; the others are
  // wrapped to bind theirs, and both install operations share one installer.
  shell::register_operation(app, "updater.download", download);
  shell::register_operation(app, "updater.install", [installer](shell::PageCall call, shell::Reply reply) {
    install(std::move(call), std::move(reply), installer);
  });
  shell::register_operation(app, "updater.download_and_install", [installer](shell::PageCall call, shell::Reply reply) {
    download_and_install(std::move(call), std::move(reply), installer);
  });
}

}  // namespace veltrin::update
