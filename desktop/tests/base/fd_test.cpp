#include "base/fd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A socket whose sends give up after a while hands back short writes, mid-piece, as a signal
// would: the pieces must still arrive whole and in order, across more writes than IOV_MAX allows.
TEST(WriteAll, GathersPiecesAndGoesOnAfterShortWrites) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  shell::Fd writer(ends[0]);
  shell::Fd reader(ends[1]);
  const timeval timeout{0, 100'000};
  ASSERT_EQ(::setsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
  const int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    texts.push_back(i % 7 == 0 ? std::string() : std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26)));
    expected += texts.back();
  }
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());

  std::string received;
  std::thread drain([&] {
    char buffer[64 * 1024];
    ssize_t count;
    while ((count = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(count));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // slower than the writer
    }
  });
  const auto written = shell::write_all(writer.get(), pieces);
  writer.reset();
  drain.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
