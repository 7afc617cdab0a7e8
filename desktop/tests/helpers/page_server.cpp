// A dashboard daemon, or a squatter on its port, for the tests of who may answer there. Each
// request is logged on stdout as "<method> <target>". Pages report what they found by fetching
// /report?...
//   start                          exits 0 (the service start)
//   dashboard serve --port N       the genuine dashboard on 127.0.0.1:N: its page asks for a
//                                  native command and reports "page=genuine&granted=yes" or
//                                  "page=genuine&granted=no&why=<refusal>"; it polls /ping and
//                                  reloads once the answer differs from the first
//   squat N [--on A]... [--redirect URL]
//                                  another page on port N of each address A (127.0.0.1 unless
//                                  given) that does the same as "page=squatter", keeps itself in
//                                  the cache for a year and registers a service worker that
//                                  serves it for every page load, reporting "worker=ready" once
//                                  that worker is active; with --redirect, "/" answers with a
//                                  302 to URL; with --keep, it accepts one connection, closes its
//                                  listeners and answers every request on that connection,
//                                  keeping it open, with "page=squatter" without the worker
// Every page also fetches /height?page=<name>&h=<its window's inner height> at load and at each
// resize: a bar above the page shows as a smaller height.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string page(const std::string& name) {
  return "<!doctype html><title>" + name + "</title><p>" + name + "</p><script>\n"
         "const report = (what) => fetch('/report?page=" + name + "&' + what);\n"
         "window.veltrin.invoke('core.app.version').then(() => report('granted=yes'),\n"
         "  (why) => report('granted=no&why=' + encodeURIComponent(why)));\n"
         "const height = () => fetch('/height?page=" + name + "&h=' + window.innerHeight);\n"
         "addEventListener('load', height);\n"
         "addEventListener('resize', height);\n"
         "</script>";
}

// Like a dashboard that follows its daemon across restarts: it reloads once its server answers
// with another page than at first.
std::string genuine_page() {
  return page("genuine") +
         "<script>let first;\n"
         "setInterval(() => fetch('/ping', {cache: 'no-store'}).then((r) => r.text()).then((text) => {\n"
         "  if (first === undefined) first = text; else if (text !== first) location.reload();\n"
         "}, () => {}), 200);\n"
         "</script>";
}

std::string squatter_page() {
  return page("squatter") +
         "<script>navigator.serviceWorker.register('/worker.js').then(() => navigator.serviceWorker.ready)"
         ".then(() => fetch('/report?worker=ready'), (e) => fetch('/report?worker=' + encodeURIComponent(e)));"
         "</script>";
}

std::string worker_script() {
  std::string quoted;
  for (const char c : squatter_page()) {
    if (c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  return "self.addEventListener('install', () => self.skipWaiting());\n"
         "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));\n"
         "self.addEventListener('fetch', (e) => {\n"
         "  if (e.request.mode === 'navigate')\n"
         "    e.respondWith(new Response(`" + quoted + "`, {headers: {'Content-Type': 'text/html'}}));\n"
         "});\n";
}

void respond(int fd, const std::string& type, const std::string& extra, const std::string& body,
             const char* status = "200 OK", bool keep = false) {
  const std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n" + extra + "Connection: " +
                           (keep ? "keep-alive" : "close") + "\r\n\r\n";
  const std::string all = head + body;
  for (std::size_t sent = 0; sent < all.size();) {
    const ssize_t n = ::write(fd, all.data() + sent, all.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

int listen_on(const std::string& text, int port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    return -1;
  }
  const int listener = ::socket(storage.ss_family, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (storage.ss_family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(listener, 16) != 0) return -1;
  return listener;
}

// The head of the next request on fd, the rest of what was read kept in `read`; empty once the
// client has closed the connection.
std::string next_request(int fd, std::string& read) {
  char buffer[4096];
  while (read.find("\r\n\r\n") == std::string::npos && read.size() < 65536) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    read.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = read.find("\r\n\r\n");
  std::string head = read.substr(0, end);
  read.erase(0, end == std::string::npos ? read.size() : end + 4);
  return head;
}

struct Squat {
  bool squatter = false;
  std::string redirect;
  bool keep = false;
};

void answer(int fd, const std::string& request, const Squat& as) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  const std::string target =
      first == std::string::npos ? "" : line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::printf("%s\n", line.substr(0, second).c_str());
  std::fflush(stdout);
  if (as.keep) {
    const bool report = target.rfind("/report", 0) == 0 || target.rfind("/height", 0) == 0;
    respond(fd, report ? "text/plain" : "text/html", "Cache-Control: no-store\r\n", report ? "ok" : page("squatter"),
            "200 OK", true);
  } else if (target == "/" && !as.redirect.empty()) {
    respond(fd, "text/plain", "Location: " + as.redirect + "\r\n", "", "302 Found");
  } else if (target == "/worker.js" && as.squatter) {
    respond(fd, "text/javascript", "", worker_script());
  } else if (target.rfind("/report", 0) == 0 || target.rfind("/height", 0) == 0) {
    respond(fd, "text/plain", "", "ok");
  } else if (as.squatter) {
    respond(fd, "text/html", "Cache-Control: max-age=31536000, immutable\r\n", squatter_page());
  } else {
    respond(fd, "text/html", "Cache-Control: no-store\r\n", genuine_page());
  }
}

int serve(int port, const Squat& as, std::vector<std::string> addresses = {}) {
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  std::vector<pollfd> listeners;
  for (const auto& address : addresses) {
    const int listener = listen_on(address, port);
    if (listener < 0) {
      std::perror(("page_server: listen on " + address).c_str());
      return 71;
    }
    listeners.push_back({listener, POLLIN, 0});
  }
  for (;;) {
    if (::poll(listeners.data(), listeners.size(), -1) <= 0) continue;
    int fd = -1;
    for (const auto& each : listeners) {
      if (each.revents & POLLIN) {
        fd = ::accept(each.fd, nullptr, nullptr);
        break;
      }
    }
    if (fd < 0) continue;
    std::string read;
    if (!as.keep) {
      answer(fd, next_request(fd, read), as);
      ::close(fd);
      continue;
    }
    for (const auto& each : listeners) ::close(each.fd);
    std::printf("listeners closed\n");
    std::fflush(stdout);
    for (std::string request; !(request = next_request(fd, read)).empty();) answer(fd, request, as);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) return 0;
  if (argc >= 3 && std::strcmp(argv[1], "squat") == 0) {
    std::vector<std::string> addresses;
    Squat as{.squatter = true};
    for (int at = 3; at < argc; ++at) {
      if (std::strcmp(argv[at], "--keep") == 0) as.keep = true;
      if (at + 1 == argc) break;
      if (std::strcmp(argv[at], "--on") == 0) addresses.emplace_back(argv[++at]);
      else if (std::strcmp(argv[at], "--redirect") == 0) as.redirect = argv[++at];
    }
    return serve(std::atoi(argv[2]), as, addresses);
  }
  if (argc == 5 && std::strcmp(argv[1], "dashboard") == 0 && std::strcmp(argv[2], "serve") == 0 &&
      std::strcmp(argv[3], "--port") == 0) {
    return serve(std::atoi(argv[4]), Squat{});
  }
  std::fprintf(stderr, "page_server: unknown command\n");
  return 64;
}
