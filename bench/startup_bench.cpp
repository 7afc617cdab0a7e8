// Launch to the dashboard page's load event, the CPU of the whole process tree in the 20 s after
// it, and the tree's memory 5 s after it: the desktop program against a minimal WebKitGTK window
// (python-gi), WebKit's MiniBrowser and a Chromium app window, all on the same page served from
// 127.0.0.1, in interleaved rounds. The desktop program runs with its start-up trace on, and the
// median time of each traced step is shown beside the totals. Run under a display and a bus:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- build/bench/bench_startup_bench [runs] [--after SECONDS] [--only NAME]
//
// The desktop program runs twice a round, beside each of two stand-ins for its sidecar that serve
// the demo dashboard with a load-event beacon (page_server.hpp): this program itself, started as
// "veltrin-mcp", which loads GTK and WebKit before it listens, and startup-stand-in, the same
// server on libsoup alone, which listens as soon as a small native daemon would. The browsers load
// from a stand-in that is already listening.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_server.hpp"
#include "ratio.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::free_port;
using test_support::port_accepts;
using Clock = std::chrono::steady_clock;

// Without no-store a cached answer could satisfy the fetch, and the server would see no beacon.
constexpr const char* k_beacon_script =
    "<script>addEventListener('load', () => fetch('/__loaded', {cache: 'no-store'}));</script>";

using bench::monotonic_seconds;

// Gives an empty string for a file that cannot be opened. Callers build on that: a missing stamp
// means "not loaded yet", and a process that has just ended contributes nothing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- the minimal browsers -----------------------------------------------------------------

// What a few lines of python-gi make of a WebKitGTK window: no settings, no scripts.
constexpr const char* k_python_window = R"PY(
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window()
window.set_default_size(1180, 820)
view = WebKit2.WebView()
window.add(view)
window.connect("destroy", Gtk.main_quit)
view.load_uri(sys.argv[1])
window.show_all()
Gtk.main()
)PY";

// The same in C, for a machine without python-gi.

int run_minimal_browser(const char* url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The same size as the Python window and the Chromium one, so that these draw an equal area.
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// --- the driver ------------------------------------------------------------------------------



pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stderr_path = "/dev/null") {
  // A map, so that an entry in `env` replaces the inherited one instead of standing beside it as a
  // duplicate.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    // Splits at the first equals sign, since a value may contain more of them.
    const char* equals = std::strchr(*entry, '=');
    if (equals) merged[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
  }
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> lines;
  for (const auto& [key, value] : merged) lines.push_back(key + "=" + value);
  // These arrays point into the strings of `lines` and `args`, which therefore must not change or
  // go away before the spawn. posix_spawnp needs a null pointer at the end of both.
  std::vector<char*> envp;
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Its own process group, so that the whole tree can be stopped at the end of a run.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. stop_tree depends on this when it
  // signals -root.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // The "p" variant searches PATH for a name without a slash, such as "python3". It returns an
  // error number directly, and callers see a failure as -1.
  if (posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Takes a snapshot that maps each process in /proc to its parent. Processes come and go during the
// scan, so one that has vanished by the time its stat file is read is passed over.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Leaves out entries whose names are not entirely a number, such as "self" or "meminfo".
    if (*end != '\0' || pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the last ")" is the reliable mark. From "42 (a) b) S 7 ..." the text after it is "S 7 ...",
    // giving state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    found[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
  }
  if (proc) closedir(proc);
  return found;
}

// Collects the root and its descendants breadth first; the vector is both the result and the
// queue. If 10 has the children 11 and 12, and 11 has the child 13, the result is 10, 11, 12, 13.
// The loop uses an index because push_back may move the elements. Processes whose parent has ended
// are no longer reached, as the kernel has given them another one.
std::vector<pid_t> tree_of(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[at]) tree.push_back(pid);
    }
  }
  return tree;
}

// PSS of the tree in MiB, leaving out the page server.
double tree_pss_mib(pid_t root) {
  // PSS divides a shared page among the processes that map it, so adding it up over the tree does
  // not count shared libraries several times, as RSS would.
  double kib = 0;
  for (pid_t pid : tree_of(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string comm = read_file(base + "/comm");
    // A prefix test, because the text read from comm ends in a line feed.
    if (comm.rfind("veltrin-mcp", 0) == 0) continue;
    std::istringstream rollup(read_file(base + "/smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line)) {
      // The colon keeps out the detailed entries such as "Pss_Anon:", which are already part of
      // this total.
      if (line.rfind("Pss:", 0) == 0) kib += std::strtod(line.c_str() + 4, nullptr);
    }
  }
  return kib / 1024.0;
}

// User and system CPU of the tree in seconds, leaving out the page server.
double tree_cpu_seconds(pid_t root) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : tree_of(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (read_file(base + "/comm").rfind("veltrin-mcp", 0) == 0) continue;
    const std::string stat = read_file(base + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double used = 0;
    // Fields are numbered as in the proc manual, where the state after the command name is field
    // 3. Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 150 and
    // 50 add 2.0 seconds.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index >= 14) used += std::strtod(field.c_str(), nullptr);
    }
    total += used / ticks;
  }
  return total;
}

// The list is taken before the first kill, since children of a killed process get a new parent and
// could not be found afterwards. The signal to the group then reaches those that lost their parent
// earlier but stayed in the group, so root has to be a group leader, as spawn makes it. waitpid
// collects root, which would otherwise remain as a zombie.
void stop_tree(pid_t root) {
  const auto tree = tree_of(root);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  ::kill(-root, SIGKILL);
  int status = 0;
  ::waitpid(root, &status, 0);
}

// strtod stops at the line feed, so only the first beacon counts, even if the page was loaded
// again.
std::optional<double> first_stamp(const std::string& path) {
  const std::string text = read_file(path);
  if (text.empty()) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// curl's write callback. Returning anything other than the number of bytes offered would make curl
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The demo dashboard as the development sidecar serves it.
std::optional<std::string> fetch_demo_page(const std::string& sidecar) {
  const auto port = free_port();
  const pid_t server = spawn({sidecar, "dashboard", "serve", "--port", std::to_string(port)}, {});
  if (server < 0) return std::nullopt;
  // If the port does not open within ten seconds, the request below fails and the function returns
  // nothing.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!port_accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string page;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Turns off proxies for every host, so that an environment setting cannot divert the loopback
  // request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Stopped before the result is looked at, so that the sidecar is gone on success and on failure
  // alike.
  stop_tree(server);
  if (code != CURLE_OK || page.empty()) return std::nullopt;
  return page;
}

// The name is more than a label: it is the key under which samples are stored and what --only is
// compared with.
struct Contender {
  std::string name;
  // Builds the command for a page URL, with scratch as its private directory.
  std::function<std::vector<std::string>(const std::string& url, const std::string& scratch)> command;
  bool serves_itself = false;  // starts its own page server (the desktop program does)
};

struct Sample {
  double load_seconds = 0;
  double cpu_seconds = 0;      // the tree's CPU in the whole window after the load event
  double idle_cpu_percent = 0;  // its rate in the window's second half, in % of one core
  double pss_mib = 0;          // 5 s after the load event
  std::vector<std::pair<std::string, double>> trace;  // start-up steps, ms since process start
};

std::vector<std::pair<std::string, double>> trace_of(const std::string& stderr_text) {
  std::vector<std::pair<std::string, double>> steps;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[startup] ", 0) != 0) continue;
    char* end = nullptr;
    const double ms = std::strtod(line.c_str() + 10, &end);
    if (!end || std::strncmp(end, " ms ", 4) != 0) continue;
    steps.emplace_back(end + 4, ms);
  }
  return steps;
}

// Takes a point in time, not a length, so that the time spent reading /proc between samples does
// not add up. A point already past returns at once.
void sleep_until(double monotonic) {
  const double left = monotonic - monotonic_seconds();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

std::optional<Sample> measure(const Contender& contender, const std::string& stand_in,
                              const std::string& page_file, double after_seconds) {
  char pattern[] = "/tmp/startup-bench-XXXXXX";
  const std::string scratch = mkdtemp(pattern);
  const std::string stamp = scratch + "/stamp";
  const std::string errors = scratch + "/stderr";
  const auto port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  fs::create_directory(scratch + "/run");
  fs::permissions(scratch + "/run", fs::perms::owner_all);
  std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", scratch + "/run"},  {"XDG_DATA_HOME", scratch + "/data"},   {"XDG_CONFIG_HOME", scratch + "/config"},
      {"XDG_CACHE_HOME", scratch + "/cache"}, {"VELTRIN_DASHBOARD_PORT", std::to_string(port)},
      {"VELTRIN_PORT", std::to_string(free_port())}, {"VELTRIN_TRACE_STARTUP", "1"},
      {"VELTRIN_BENCH_PAGE", page_file},      {"VELTRIN_BENCH_STAMP", stamp}};

  pid_t server = -1;
  if (!contender.serves_itself) {
    // A daemon already listening, as the desktop program has one by the time its window opens.
    server = spawn({stand_in, "dashboard", "serve", "--port", std::to_string(port)}, env);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!port_accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const double launched = monotonic_seconds();
  const pid_t root = spawn(contender.command(url + "/", scratch), env, errors);
  std::optional<double> loaded;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!(loaded = first_stamp(stamp)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::optional<Sample> sample;
  if (loaded) {
    Sample taken;
    taken.load_seconds = *loaded - launched;
    const double at_load = tree_cpu_seconds(root);
    sleep_until(*loaded + std::min(5.0, after_seconds));
    taken.pss_mib = tree_pss_mib(root);
    sleep_until(*loaded + after_seconds / 2);
    const double at_half = tree_cpu_seconds(root);
    sleep_until(*loaded + after_seconds);
    const double at_end = tree_cpu_seconds(root);
    taken.cpu_seconds = at_end - at_load;
    taken.idle_cpu_percent = 100 * (at_end - at_half) / (after_seconds / 2);
    if (contender.serves_itself) taken.trace = trace_of(read_file(errors));
    sample = taken;
  } else {
    // What the program got to, for the report of a run without a load event.
    std::fprintf(stderr, "%s: no load event; its standard error:\n%s\n", contender.name.c_str(),
                 read_file(errors).c_str());
  }
  stop_tree(root);
  if (server > 0) stop_tree(server);
  // The desktop program's daemon sits in the tree's process group once its parent is gone.
  fs::remove_all(scratch);
  return sample;
}

// Asks the dynamic linker which file a WebKit function was loaded from and looks for MiniBrowser
// in the webkit2gtk-4.1 directory beside that library. A library in /usr/lib leads to
// /usr/lib/webkit2gtk-4.1/MiniBrowser. Empty if it is not there or not executable.
std::string webkit_minibrowser() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &info) || !info.dli_fname) return {};
  const fs::path candidate = fs::path(info.dli_fname).parent_path() / "webkit2gtk-4.1" / "MiniBrowser";
  return ::access(candidate.c_str(), X_OK) == 0 ? candidate.string() : std::string();
}

// Tries the directories of PATH in order and returns the first executable match, or an empty
// string. At the last entry find gives npos, for which substr returns all that is left.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so 1, 2,
// 3, 4 yields 3. No values give 0, which ratio() treats as no figure.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Debian's python3 with python-gi and WebKit2 4.1, or nothing (a python of one's own may lack them).
std::string python_with_webkit() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string check = std::string(python) +
                              " -c 'import gi; gi.require_version(\"WebKit2\", \"4.1\"); "
                              "from gi.repository import WebKit2' >/dev/null 2>&1";
    if (std::system(check.c_str()) == 0) return python;
  }
  return {};
}

int run_driver(int runs, double after_seconds, const std::string& only) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  const fs::path desktop = build / "desktop" / "veltrin-desktop";
  const fs::path dev_sidecar = build / "desktop" / "veltrin-mcp";

  auto page = fetch_demo_page(dev_sidecar.string());
  if (!page) {
    std::fprintf(stderr, "cannot fetch the demo dashboard from %s\n", dev_sidecar.c_str());
    return 1;
  }
  const auto body = page->rfind("</body>");
  page->insert(body == std::string::npos ? page->size() : body, k_beacon_script);

  // A copy of the desktop program beside each stand-in, named as its sidecar.
  char pattern[] = "/tmp/startup-bench-bin-XXXXXX";
  const std::string bin_dir = mkdtemp(pattern);
  const std::string small_dir = bin_dir + "/small";
  const std::string heavy_dir = bin_dir + "/heavy";
  const std::string small_stand_in = (self.parent_path() / "startup-stand-in").string();
  for (const auto& [dir, stand_in] : {std::pair{small_dir, small_stand_in}, std::pair{heavy_dir, self.string()}}) {
    fs::create_directory(dir);
    fs::copy_file(desktop, dir + "/veltrin-desktop");
    fs::create_symlink(stand_in, dir + "/veltrin-mcp");
  }
  const std::string page_file = bin_dir + "/page.html";
  std::ofstream(page_file, std::ios::binary) << *page;

  const std::string k_ours = "veltrin-desktop";
  const std::string k_ours_heavy = "veltrin-desktop, GTK and WebKit stand-in";
  const std::string k_minimal = "minimal WebKitGTK window";
  const std::string k_chromium = "chromium --app";
  std::vector<Contender> contenders;
  contenders.push_back({k_ours,
                        [&](const std::string&, const std::string&) {
                          return std::vector<std::string>{small_dir + "/veltrin-desktop"};
                        },
                        true});
  contenders.push_back({k_ours_heavy,
                        [&](const std::string&, const std::string&) {
                          return std::vector<std::string>{heavy_dir + "/veltrin-desktop"};
                        },
                        true});
  if (const auto python = python_with_webkit(); !python.empty()) {
    contenders.push_back({k_minimal, [python](const std::string& url, const std::string&) {
                            return std::vector<std::string>{python, "-c", k_python_window, url};
                          }});
  } else {
    std::printf("python-gi with WebKit2 4.1 not found: the minimal window is a C program instead\n");
    contenders.push_back({k_minimal, [self](const std::string& url, const std::string&) {
                            return std::vector<std::string>{self.string(), "--minimal-browser", url};
                          }});
  }
  if (const auto mini = webkit_minibrowser(); !mini.empty()) {
    contenders.push_back({"MiniBrowser", [mini](const std::string& url, const std::string&) {
                            return std::vector<std::string>{mini, url};
                          }});
  }
  std::string chromium = on_path("chromium");
  if (chromium.empty()) chromium = on_path("chromium-browser");
  if (!chromium.empty()) {
    contenders.push_back({k_chromium, [chromium](const std::string& url, const std::string& scratch) {
                            std::vector<std::string> command{chromium, "--app=" + url,
                                                             "--user-data-dir=" + scratch + "/chromium",
                                                             "--no-first-run", "--no-default-browser-check",
                                                             "--window-size=1180,820"};
                            if (geteuid() == 0) command.push_back("--no-sandbox");
                            return command;
                          }});
  } else {
    std::printf("chromium not found: its column is left out\n");
  }

  if (!only.empty()) {
    std::erase_if(contenders, [&](const Contender& contender) { return contender.name != only; });
    if (contenders.empty()) {
      std::fprintf(stderr, "startup_bench: no contender is named `%s`\n", only.c_str());
      fs::remove_all(bin_dir);
      return 2;
    }
  }
  std::map<std::string, std::vector<Sample>> samples;
  // Interleaved, so that a slow moment of the machine hits every contender alike.
  for (int run = 0; run < runs; ++run) {
    for (const auto& contender : contenders) {
      const auto sample = measure(contender, small_dir + "/veltrin-mcp", page_file, after_seconds);
      if (!sample) {
        std::printf("%-26s run %d: no load event within 60 s\n", contender.name.c_str(), run + 1);
        continue;
      }
      samples[contender.name].push_back(*sample);
    }
  }
  fs::remove_all(bin_dir);

  auto figure = [&](const std::string& name, double Sample::*field) {
    std::vector<double> values;
    for (const auto& sample : samples[name]) values.push_back(sample.*field);
    return median(values);
  };
  std::printf("\n%-26s %10s %12s %12s %10s   (medians of %d rounds, %.0f s after load)\n", "", "load (s)",
              "CPU after (s)", "idle CPU (%)", "PSS (MiB)", runs, after_seconds);
  for (const auto& contender : contenders) {
    const auto& name = contender.name;
    std::printf("%-26s %10.3f %12.2f %12.1f %10.1f\n", name.c_str(), figure(name, &Sample::load_seconds),
                figure(name, &Sample::cpu_seconds), figure(name, &Sample::idle_cpu_percent),
                figure(name, &Sample::pss_mib));
  }

  auto ratio = [&](const std::string& ours, const std::string& peer, double Sample::*field) {
    const double theirs = figure(peer, field);
    return theirs > 0 ? figure(ours, field) / theirs : 0.0;
  };
  if (!samples[k_minimal].empty()) {
    // Idle CPU is near nothing for both, so its ratio would be noise: both figures are shown.
    std::printf("\nours / minimal window: load %.2f (aim <= 1.00), CPU after load %.2f (aim <= 0.50), "
                "PSS %.2f (aim <= 1.00); idle CPU %.1f %% against %.1f %% (aim: no more)\n",
                ratio(k_ours, k_minimal, &Sample::load_seconds), ratio(k_ours, k_minimal, &Sample::cpu_seconds),
                ratio(k_ours, k_minimal, &Sample::pss_mib), figure(k_ours, &Sample::idle_cpu_percent),
                figure(k_minimal, &Sample::idle_cpu_percent));
  }
  if (!samples[k_chromium].empty()) {
    std::printf("ours / chromium --app: load %.2f (aim <= 1.00), with the GTK and WebKit stand-in %.2f; "
                "PSS %.2f (aim <= 0.60)\n",
                ratio(k_ours, k_chromium, &Sample::load_seconds), ratio(k_ours_heavy, k_chromium, &Sample::load_seconds),
                ratio(k_ours, k_chromium, &Sample::pss_mib));
  }
  // The same ratios as lines for bench/run's table.
  auto report = [&](const char* what, const char* unit, const std::string& ours, const std::string& peer,
                    double Sample::*field, double aim) {
    if (samples[ours].empty() || samples[peer].empty()) return;
    bench::report_ratio(what, unit, figure(ours, field), peer.c_str(), figure(peer, field), aim);
  };
  report("launch to load event", "s", k_ours, k_minimal, &Sample::load_seconds, 1.0);
  report("CPU after load", "s", k_ours, k_minimal, &Sample::cpu_seconds, 0.5);
  report("idle memory (PSS of the tree)", "MiB", k_ours, k_minimal, &Sample::pss_mib, 1.0);
  report("launch to load event", "s", k_ours, k_chromium, &Sample::load_seconds, 1.0);
  // What a daemon that is slow to listen costs: shown beside the figure above, with no aim of its own.
  report("launch to load event, GTK and WebKit stand-in", "s", k_ours_heavy, k_chromium, &Sample::load_seconds,
         bench::k_no_aim);
  report("idle memory (PSS of the tree)", "MiB", k_ours, k_chromium, &Sample::pss_mib, 0.6);

  // The start-up trace: each step's median time since the process started, and since the step before.
  for (const auto& ours : {k_ours, k_ours_heavy}) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> at;
    for (const auto& sample : samples[ours]) {
      for (const auto& [step, ms] : sample.trace) {
        if (at[step].empty() && std::find(order.begin(), order.end(), step) == order.end()) order.push_back(step);
        at[step].push_back(ms);
      }
    }
    if (order.empty()) continue;
    std::printf("\n%s start-up trace (median ms since the process started; step: since the one before)\n",
                ours.c_str());
    double before = 0;
    for (const auto& step : order) {
      const double ms = median(at[step]);
      std::printf("  %8.1f  %+8.1f  %s\n", ms, ms - before, step.c_str());
      before = ms;
    }
    std::printf("  %8.1f            page load event, as the page reports it\n",
                1000 * figure(ours, &Sample::load_seconds));
  }
  // A contender that never loaded is a failed run, not a figure.
  for (const auto& contender : contenders) {
    if (samples[contender.name].empty()) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  if (name == "veltrin-mcp") return bench::run_page_server(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--minimal-browser") == 0) return run_minimal_browser(argv[2]);
  int runs = 5;
  double after_seconds = 20;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--after") == 0 && i + 1 < argc) {
      after_seconds = std::max(1.0, std::strtod(argv[++i], nullptr));
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  return run_driver(runs, after_seconds, only);
}
