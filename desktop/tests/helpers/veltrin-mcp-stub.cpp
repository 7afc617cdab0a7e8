// A stand-in sidecar for the supervision tests.
//   start                          reports its variables on stderr, a line on stdout, exits with
//                                  VELTRIN_STUB_EXIT (default 0)
//   dashboard serve --port N ...   reports its variables on stdout and a line on stderr, then
//                                  listens on 127.0.0.1:N until killed. Later words:
//                                  --orphan (detach so that process 1 adopts it, on /dev/null),
//                                  --ignore-term, --hand-over-on-term (on SIGTERM a child that
//                                  ignores it keeps the port, and the daemon itself exits)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void hand_over(int) {
  if (::fork() == 0) {
    // A session of its own, so that the daemon's pid, its session's id, is free once it is gone.
    ::setsid();
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ::_exit(0);
}

std::string variables() {
  std::string text;
  for (const char* name : {"VELTRIN_PORT", "VELTRIN_MCP_VERSION"}) {
    const char* value = std::getenv(name);
    text += std::string(" ") + name + "=" + (value ? value : "(unset)");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) {
    std::fprintf(stderr, "start%s\n", variables().c_str());
    std::fprintf(stdout, "start stdout\n");
    const char* code = std::getenv("VELTRIN_STUB_EXIT");
    return code ? std::atoi(code) : 0;
  }
  if (argc < 5 || std::strcmp(argv[1], "dashboard") != 0 || std::strcmp(argv[2], "serve") != 0 ||
      std::strcmp(argv[3], "--port") != 0) {
    std::fprintf(stderr, "veltrin-mcp-stub: unknown command\n");
    return 64;
  }
  const int port = std::atoi(argv[4]);
  bool orphan = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--orphan") == 0) orphan = true;
    if (std::strcmp(argv[i], "--ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
    if (std::strcmp(argv[i], "--hand-over-on-term") == 0) ::signal(SIGTERM, hand_over);
  }
  if (orphan) {
    if (::fork() != 0) return 0;
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  std::fprintf(stdout, "serving%s\n", variables().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "daemon stderr\n");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    std::perror("veltrin-mcp-stub: listen");
    return 71;
  }
  for (;;) ::pause();
}
