// A child for the process tests: runs its arguments as a small script of steps.
//   out TEXT, err TEXT   write TEXT (with \n \r \\ \xHH escapes) to stdout or stderr in one write
//   big N                write one line of N 'x' bytes and a line feed to stdout
//   lines N LEN          write N lines of LEN bytes (line feed included) to stdout
//   flood N              write N 'x' bytes and no line feed to stdout, 64 KiB at a time
//   env NAME             write "NAME=value\n" or "NAME unset\n" to stdout
//   fds                  write the open descriptors as "fds 0 1 2\n" to stdout
//   args                 write the remaining arguments, each followed by "|", and a line feed
//   ignore-term          ignore SIGTERM
//   listen PORT          listen on 127.0.0.1:PORT
//   orphan               fork; the parent exits, the child goes on on /dev/null with the next steps
//   wait-stdin           read standard input to its end
//   stdin-to PATH        copy standard input to its end into a new file at PATH
//   chdir DIR            make DIR the working directory
//   core-limit           raise the core file size limit to its hard limit
//   raise-inherited SIGNAL  raise SIGNAL as the child found it (ignored, blocked or not)
//   sleep MS, exit CODE, raise SIGNAL, forever
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '\\' || !p[1]) {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        const char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
        out += static_cast<char>(std::strtol(hex, nullptr, 16));
        p += 2;
        break;
      }
      default: out += *p;
    }
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(70);
    done += static_cast<std::size_t>(n);
  }
}

void listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(71);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (step == "out") {
      write_all(1, unescape(next()));
    } else if (step == "err") {
      write_all(2, unescape(next()));
    } else if (step == "big") {
      write_all(1, std::string(std::strtoul(next(), nullptr, 10), 'x') + "\n");
    } else if (step == "flood") {
      std::size_t left = std::strtoull(next(), nullptr, 10);
      const std::string block(64 * 1024, 'x');
      while (left > 0) {
        const std::size_t size = left < block.size() ? left : block.size();
        write_all(1, block.substr(0, size));
        left -= size;
      }
    } else if (step == "lines") {
      const long count = std::atol(next());
      const std::size_t length = std::strtoul(next(), nullptr, 10);
      std::string line(length - 1, 'y');
      line += '\n';
      std::string block;
      for (long n = 0; n < count; ++n) {
        block += line;
        if (block.size() >= 64 * 1024) {
          write_all(1, block);
          block.clear();
        }
      }
      write_all(1, block);
    } else if (step == "env") {
      const char* name = next();
      const char* value = std::getenv(name);
      write_all(1, std::string(name) + (value ? std::string("=") + value : std::string(" unset")) + "\n");
    } else if (step == "fds") {
      std::string list = "fds";
      DIR* dir = ::opendir("/proc/self/fd");
      const int own = ::dirfd(dir);
      std::string found[64];
      int count = 0;
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own || count == 64) continue;
        found[count++] = entry->d_name;
      }
      ::closedir(dir);
      for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b)
          if (std::atoi(found[b].c_str()) < std::atoi(found[a].c_str())) std::swap(found[a], found[b]);
      for (int a = 0; a < count; ++a) list += " " + found[a];
      write_all(1, list + "\n");
    } else if (step == "args") {
      std::string list;
      while (i + 1 < argc) list += std::string(argv[++i]) + "|";
      write_all(1, list + "\n");
    } else if (step == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step == "listen") {
      listen_on(std::atoi(next()));
    } else if (step == "orphan") {
      if (::fork() != 0) return 0;
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    } else if (step == "wait-stdin") {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
    } else if (step == "stdin-to") {
      const int file = ::open(next(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (file < 0) return 72;
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(0, buffer, sizeof buffer)) > 0) write_all(file, std::string(buffer, static_cast<std::size_t>(got)));
      ::close(file);
    } else if (step == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atoi(next())) * 1000);
    } else if (step == "exit") {
      return std::atoi(next());
    } else if (step == "raise") {
      const int number = std::atoi(next());
      ::signal(number, SIG_DFL);
      ::raise(number);
    } else if (step == "raise-inherited") {
      ::raise(std::atoi(next()));
    } else if (step == "chdir") {
      if (::chdir(next()) != 0) return 73;
    } else if (step == "core-limit") {
      rlimit limit{};
      ::getrlimit(RLIMIT_CORE, &limit);
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_CORE, &limit) != 0) return 74;
    } else if (step == "forever") {
      for (;;) ::pause();
    } else {
      std::fprintf(stderr, "child: unknown step %s\n", step.c_str());
      return 64;
    }
  }
  return 0;
}
