// A dashboard daemon, or a squatter on its port, for the tests of who may answer there. Each
// request is logged on stdout as "<method> <target>". Pages report what they found by fetching
// /report?...
//   start                          exits 0 (the service start)
//   dashboard serve --port N       the genuine dashboard on 127.0.0.1:N: its page asks for a
//                                  native command and reports "page=genuine&granted=yes" or
//                                  "page=genuine&granted=no&why=<refusal>"; it polls /ping and
//                                  reloads once the answer differs from the first
//   squat N                        another page on 127.0.0.1:N that does the same as
//                                  "page=squatter", keeps itself in the cache for a year and
//                                  registers a service worker that serves it for every page
//                                  load, reporting "worker=ready" once that worker is active
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string page(const std::string& name) {
  return "<!doctype html><title>" + name + "</title><p>" + name + "</p><script>\n"
         "const report = (what) => fetch('/report?page=" + name + "&' + what);\n"
         "window.veltrin.invoke('core.app.version').then(() => report('granted=yes'),\n"
         "  (why) => report('granted=no&why=' + encodeURIComponent(why)));\n"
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

void respond(int fd, const std::string& type, const std::string& extra, const std::string& body) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n";
  const std::string all = head + body;
  for (std::size_t sent = 0; sent < all.size();) {
    const ssize_t n = ::write(fd, all.data() + sent, all.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

int serve(int port, bool squatter) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("page_server: listen");
    return 71;
  }
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    const std::string target =
        first == std::string::npos ? "" : line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    std::printf("%s\n", line.substr(0, second).c_str());
    std::fflush(stdout);
    if (target == "/worker.js" && squatter) {
      respond(fd, "text/javascript", "", worker_script());
    } else if (target.rfind("/report", 0) == 0) {
      respond(fd, "text/plain", "", "ok");
    } else if (squatter) {
      respond(fd, "text/html", "Cache-Control: max-age=31536000, immutable\r\n", squatter_page());
    } else {
      respond(fd, "text/html", "Cache-Control: no-store\r\n", genuine_page());
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "squat") == 0) return serve(std::atoi(argv[2]), true);
  if (argc == 5 && std::strcmp(argv[1], "dashboard") == 0 && std::strcmp(argv[2], "serve") == 0 &&
      std::strcmp(argv[3], "--port") == 0) {
    return serve(std::atoi(argv[4]), false);
  }
  std::fprintf(stderr, "page_server: unknown command\n");
  return 64;
}
