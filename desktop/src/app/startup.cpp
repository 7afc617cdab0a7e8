#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/config.hpp"
#include "app/dashboard.hpp"
#include "app/deep_link.hpp"
#include "app/app_page_ops.hpp"
#include "app/package_marker.hpp"
#include "app/setup.hpp"
#include "app/silent_update.hpp"
#include "app/startup_trace.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/process_facility.hpp"
#include "base/permissions.hpp"
#include "base/process.hpp"
#include "shell/web_footprint.hpp"
#include "shell/webview_window.hpp"
#include "base/user_places.hpp"
#include "update/install.hpp"
#include "update/tls_environment.hpp"

namespace veltrin {
namespace {

constexpr std::size_t k_config_thread_stack = 8 * 1024 * 1024;

// Carries the outcome from the configuration thread to create_record. A null record means failure,
// and only then is the error text set.
struct RecordJob {
  std::shared_ptr<const ConfigRecord> record;
  std::string error;
};

// The thread's return value is unused; the outcome goes into the job, which lives on the stack of
// create_record and so must outlast this thread.
void* make_record_on_thread(void* data) {
  auto* job = static_cast<RecordJob*>(data);
  auto made = make_config_record();
  if (made) {
    job->record = *made;
  } else {
    job->error = made.error().message;
  }
  return nullptr;
}

// The record is built on a thread of its own with a large stack, and handed back.
shell::Result<std::shared_ptr<const ConfigRecord>> create_record() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, k_config_thread_stack);
  RecordJob job;
  pthread_t thread;
  // pthread_create returns the error number itself and does not set errno, so the returned value
  // is what goes into errno_error.
  const int failed = pthread_create(&thread, &attributes, make_record_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (failed) return shell::errno_error(failed).context("unable to create thread with 8MiB stack");
  // The join must come before the job is read: it makes the thread's writes visible here and keeps
  // the job alive until the thread has finished with it.
  pthread_join(thread, nullptr);
  if (!job.record) {
    shell::write_stderr("configuration thread failed: " + job.error + "\n");
    return shell::fail_final("failed to create the generated configuration context");
  }
  return job.record;
}

// _exit does not flush stdio buffers as exit does, so text still buffered would be lost without
// the two flushes.
[[noreturn]] void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks are not waited for, and static destructors must not run under them.
  ::_exit(code);
}

// Everything up to the end of the event loop: the exit code, or the error that ends the start.
shell::Result<int> start(int argc, char** argv) {
  auto record = create_record();
  if (!record) return record.error();
  trace_startup("record created");

  const char* sandbox = std::getenv("VELTRIN_LOCAL_SANDBOX");
  if (local_test_guard_refuses((*record)->identifier, (*record)->release_identifier, sandbox)) {
    shell::write_stderr(std::string(k_local_test_message) + "\n");
    // A refusal is an exit code and not an error, so run ends through exit_process with status 1
    // and no second message is written.
    return 1;
  }

  shell::Builder builder;
  builder.facility(page_operations_facility(*record))
      .facility(shell::opener_facility())
      .facility(shell::process_facility())
      .facility(deep_link_facility(*record, argc, argv))
      .facility(updater_facility())
      .manage(std::make_shared<RecordState>(RecordState{*record, current_package_kind()}))
      .manage(std::make_shared<DashboardState>())
      .setup(run_setup_sequence)
      // One window-event handler for all windows: closing hides.
      .close_request(handle_close_request);

  // GTK has to be initialised before any widget is made, and the setup sequence creates the window
  // and the tray menu.
  if (auto gtk = shell::init_gtk(); !gtk) return gtk.error().context("Failed to initialize gtk backend!");
  trace_startup("gtk initialised");
  // The permission layer is registered here as managed state (shell::PermissionLayer).
  auto permissions = shell::PermissionLayer::create((*record)->manifests, {(*record)->capability_text});
  if (!permissions) return permissions.error().context("failed to create the permission layer");
  builder.manage(*permissions);
  auto app = builder.build((*record)->facility_settings);
  if (!app) return app.error().context("error while building the application");
  // Before the setup sequence makes the first web context.
  shell::install_web_footprint(**app);
  trace_startup("application built");

  // Blocks for the life of the application; the exit event reaches handle_run_event, which stops
  // the daemon.
  auto code = (*app)->run(handle_run_event);
  if (!code) return code.error().context("Failed to setup app");
  return *code;
}

int print_version() {
  auto record = make_config_record();
  if (!record) {
    std::fprintf(stderr, "veltrin-desktop: %s\n", record.error().message.c_str());
    return 101;
  }
  std::printf("veltrin-desktop %s\n", (*record)->version.c_str());
  return 0;
}

// The places a run of this user's environment uses, asked of the same functions the run asks.
int print_paths() {
  const auto entry = shell::handler_entry_path();
  const auto web = shell::web_folders();
  const auto& executable = shell::executable_path();
  // Packages are staged in the first staging location; the later ones serve when it cannot.
  const auto staging = update::staging_locations(executable ? *executable : std::string());
  std::string text = "entry: " + (entry ? *entry : "(none: " + entry.error().message + ")") + "\n";
  text += "data: " + web.data + "\n";
  text += "cache: " + web.cache + "\n";
  text += "tray-icons: " + shell::tray_icons_dir() + "\n";
  text += "staging: " + staging.front() + "\n";
  auto record = make_config_record();
  const auto state = record ? updater_state_dir(**record) : std::nullopt;
  text += "state: " + (state ? *state : std::string("(none)")) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

const std::string_view k_usage =
    "usage: veltrin-desktop [veltrin://LINK]\n"
    "       veltrin-desktop --version | --help | -h | --print-paths\n"
    "Starts the Veltrin MCP desktop application; a veltrin:// link becomes its current link.\n"
    "  --version      print the version\n"
    "  -h, --help     print this text\n"
    "  --print-paths  print where this user's files go, one \"name: path\" a line\n";

std::optional<int> answer_command_line(int argc, char** argv) {
  if (argc != 2 || !argv || !argv[1]) return std::nullopt;
  const std::string_view argument = argv[1];
  if (argument == "--help" || argument == "-h") {
    std::fwrite(k_usage.data(), 1, k_usage.size(), stdout);
    return 0;
  }
  if (argument == "--version") return print_version();
  if (argument == "--print-paths") return print_paths();
  if (argument.starts_with('-')) {
    shell::write_stderr("veltrin-desktop: unknown option " + std::string(argument) + "\n" + std::string(k_usage));
    return 2;
  }
  return std::nullopt;
}

// Neither ending runs atexit handlers or static destructors, so background threads still at work
// do not lose static objects under them.
void end_with_error(const shell::Error& error) {
  shell::write_stderr(error.message + "\n");
  if (error.ending == shell::Error::Ending::abort) std::abort();
  std::_Exit(101);
}

// With the release identifier "a.b", the identifier "a.b.local" is refused for a null or empty
// sandbox value and accepted for "1". The identifier "a.b" is accepted whatever the sandbox value.
bool local_test_guard_refuses(std::string_view identifier, std::string_view release_identifier,
                              const char* sandbox_value) {
  const std::string local_identifier = std::string(release_identifier) + ".local";
  if (identifier != local_identifier) return false;
  return sandbox_value == nullptr || sandbox_value[0] == '\0';
}

void run(int argc, char** argv) {
  trace_startup("main entered");
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE, which the caller
  // can handle, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  shell::mark_main_thread();
  update::prepare_tls_environment();
  auto code = start(argc, argv);
  if (!code) end_with_error(code.error());
  exit_process(*code);
}

}  // namespace veltrin
