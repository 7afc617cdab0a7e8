/*
 * Runs `download_update` and `check_for_update` against servers on this machine and compares the
 * callbacks, the bytes and the exact error text with what each answer should give. A record names
 * the URL, the signature and the public key, so a test picks separately what the server sends and
 * what was signed. `HttpsServer` gives well-formed replies, `CannedServer` sends raw bytes for
 * malformed ones, and `StreamingServer` makes a body too large to hold in memory. Tests that stop
 * before the signature check leave the signature and key unset.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "support/canned_server.hpp"
#include "support/https_server.hpp"
#include "support/release_fixtures.hpp"
#include "update/download.hpp"

namespace {

using namespace veltrin::update;
using test_support::CannedServer;
using test_support::HttpReply;
using test_support::HttpsServer;

// Registration has to happen before the tests run, so it is done as a static initializer and the
// variable exists for that call. GoogleTest owns the environment and deletes it; nothing here may.
[[maybe_unused]] auto* const k_ca = ::testing::AddGlobalTestEnvironment(new test_support::TestCaEnvironment);

// The key is shared by the whole suite, while the server is a member and so is made anew with the
// fixture for each test. Request lists and counts therefore start empty in every test.
class DownloadUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key = new test_support::MinisignKey; }
  static void TearDownTestSuite() { delete key; }

  // `signed_bytes` need not be what the server sends at `path`. Passing different bytes yields a
  // valid signature over something else, which is how the verification failures are made.
  UpdateRecord record_for(const std::string& path, const std::string& signed_bytes) {
    UpdateRecord record;
    record.version = "4.5.0";
    record.download_url = server.url(path);
    record.signature = key->sign(signed_bytes);
    record.pubkey = key->pubkey_b64();
    return record;
  }

  // Every callback in order: "chunk <length> <announced or none>", "finished".
  shell::Result<VerifiedArtifact> download(const UpdateRecord& record, std::vector<std::string>& events,
                                           bool release_chunks = false) {
    return download_update(
        record,
        [&](std::size_t length, std::optional<std::uint64_t> announced) {
          // The announced length is that of the whole body, not of the chunk: 2000 bytes out of
          // 6000 are logged as "chunk 2000 6000", and a body without a length as "chunk 3 none".
          events.push_back("chunk " + std::to_string(length) + " " +
                           (announced ? std::to_string(*announced) : std::string("none")));
          // Gated chunks wait on the server until they are released. Releasing the next one from
          // inside the callback keeps two chunks from arriving together and being reported as one,
          // which would make the expected events depend on timing.
          if (release_chunks) server.release_chunk();
        },
        [&] { events.push_back("finished"); });
  }

  static inline test_support::MinisignKey* key = nullptr;
  HttpsServer server;
};

TEST_F(DownloadUpdate, ReportsEachChunkThenFinishesThenVerifies) {
  HttpReply reply;
  reply.gated_chunks = {std::string(1000, 'a'), std::string(2000, 'b'), std::string(3000, 'c')};
  server.serve("/artifact", reply);
  const std::string whole = std::string(1000, 'a') + std::string(2000, 'b') + std::string(3000, 'c');
  std::vector<std::string> events;
  auto artifact = download(record_for("/artifact", whole), events, true);
  ASSERT_TRUE(artifact) << artifact.error().message;
  EXPECT_EQ(std::string(artifact->bytes().begin(), artifact->bytes().end()), whole);
  EXPECT_EQ(events, (std::vector<std::string>{"chunk 1000 6000", "chunk 2000 6000", "chunk 3000 6000", "finished"}));
  const auto requests = server.requests("/artifact");
  // One request in all: the length comes from the download's own answer, with no separate request
  // to ask for it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("User-Agent"), k_user_agent);
}

TEST_F(DownloadUpdate, AnnouncesNoLengthForAChunkedBody) {
  HttpReply reply;
  // A chunked reply carries no Content-Length, so the callback gets an empty optional instead of a
  // total.
  reply.chunked = true;
  reply.gated_chunks = {"abc", "def"};
  server.serve("/artifact", reply);
  std::vector<std::string> events;
  auto artifact = download(record_for("/artifact", "abcdef"), events, true);
  ASSERT_TRUE(artifact) << artifact.error().message;
  EXPECT_EQ(events, (std::vector<std::string>{"chunk 3 none", "chunk 3 none", "finished"}));
}

// Large artifacts are hashed behind the transfer, stretch by stretch, also while a body of
// unknown length grows and moves: every byte counts once, the last ones too.
TEST_F(DownloadUpdate, VerifiesEveryByteOfALargeArtifact) {
  std::string body(40 << 20, '\0');
  // The fixed seed gives the same 40 MiB on every run, so a failure can be repeated.
  std::mt19937_64 random(11);
  for (auto& byte : body) byte = static_cast<char>(random());
  std::string last_byte_changed = body;
  // Flipping the lowest bit is certain to change the byte, whatever its random value; assigning a
  // constant could leave it as it was.
  last_byte_changed.back() ^= 1;
  std::string middle_byte_changed = body;
  middle_byte_changed[17 << 20] ^= 1;
  const struct {
    const char* what;
    bool chunked;
    // A reference, to avoid four more copies of 40 MiB. The strings it refers to are declared
    // before the table and outlive it.
    const std::string& signed_bytes;
    bool verified;
  } cases[] = {
      {"announced", false, body, true},
      {"unannounced", true, body, true},
      {"announced, last byte differs", false, last_byte_changed, false},
      {"unannounced, a middle byte differs", true, middle_byte_changed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = HttpReply::text(200, body, "application/octet-stream");
    reply.chunked = c.chunked;
    server.serve("/artifact", reply);
    auto artifact = download_update(record_for("/artifact", c.signed_bytes));
    ASSERT_EQ(static_cast<bool>(artifact), c.verified) << (artifact ? "" : artifact.error().message);
    if (artifact) {
      const auto bytes = artifact->bytes();
      // Compared as a boolean so that a mismatch does not print two strings of 40 MiB.
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == body);
    }
  }
}

TEST_F(DownloadUpdate, FailsWithoutKeepingBadBytes) {
  server.serve("/empty", HttpReply::text(200, "", "application/octet-stream"));
  server.serve("/artifact", HttpReply::text(200, "the artifact", "application/octet-stream"));
  server.serve("/teapot", HttpReply::text(599, "?"));
  // Kept out of the table because this download has to succeed; it is used after the loop.
  auto header_record = record_for("/artifact", "the artifact");
  header_record.http.headers = {{"Accept", "application/x-custom"}};
  const struct {
    const char* what;
    UpdateRecord record;
    std::vector<std::string> events;
    std::string message;
  } cases[] = {
      {"404", record_for("/missing", "x"), {}, "`Download request failed with status: 404 Not Found`"},
      {"unknown status", record_for("/teapot", "x"), {}, "`Download request failed with status: 599 <unknown status code>`"},
      {"empty body", record_for("/empty", "the artifact"), {"finished"}, "The signature verification failed"},
      {"signed other bytes", record_for("/artifact", "other bytes"), {"chunk 12 12", "finished"},
       "The signature verification failed"},
      {"refused connection",
       [&] {
         // The refused URL is made at run time, so this case leaves its message empty and the loop
         // builds the expected text from the record's own URL.
         auto r = record_for("/x", "x");
         r.download_url = test_support::refused_url("/x");
         return r;
       }(),
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> events;
    auto artifact = download(c.record, events);
    ASSERT_FALSE(artifact);
    const std::string expected = c.message.empty() ? "error sending request for url (" + c.record.download_url + ")" : c.message;
    EXPECT_EQ(artifact.error().message, expected);
    // A refused status gives no callback at all. An empty body gives "finished" without a chunk,
    // and its failure comes from the signature check that follows.
    EXPECT_EQ(events, c.events);
  }
  // A header the record carries replaces the default Accept.
  std::vector<std::string> events;
  ASSERT_TRUE(download(header_record, events));
  // The loop has already asked for the same path, so the last request is the one that belongs to
  // this download.
  EXPECT_EQ(server.requests("/artifact").back().header("Accept"), "application/x-custom");
}

TEST_F(DownloadUpdate, ABodyCutShortIsABodyError) {
  // The connection closes after 8 of the 12 bytes announced.
  CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nthe arti");
  auto record = record_for("/artifact", "the artifact");
  record.download_url = cut.url("/artifact");
  std::vector<std::string> events;
  auto artifact = download(record, events);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().message, "request or response body error for url (" + record.download_url + ")");
  // There is no "finished" event: that callback marks a complete transfer, so the 8 bytes that did
  // arrive never get as far as the signature check.
  EXPECT_EQ(events, (std::vector<std::string>{"chunk 8 12"}));

  // The check stops there too, whole manifest or not.
  const std::string manifest = R"({"version":"4.5.0","url":"https://h/x","signature":"s"})";
  // The length is one more than what is sent. The JSON is complete and would parse, so what fails
  // here is the transfer alone.
  CannedServer cut_manifest("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size() + 1) + "\r\n\r\n" +
                            manifest);
  UpdateClient client;
  client.endpoints = {cut_manifest.url("/latest.json"), server.url("/later.json")};
  auto found = check_for_update(client);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "request or response body error for url (" + client.endpoints[0] + ")");
  // The second endpoint was never asked: a broken body ends the check instead of moving it on to
  // the next address.
  EXPECT_TRUE(server.requests().empty());
}

TEST(RefusedStatus, HoldsWhenTheBodyIsCutOffBeforeItBegins) {
  CannedServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n");
  UpdateRecord record;
  // No signature or key is needed, since the status decides the result before there is anything to
  // verify. The missing 100 bytes must not turn the answer into a body error.
  record.download_url = server.url("/artifact");
  auto artifact = download_update(record);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().message, "`Download request failed with status: 500 Internal Server Error`");

  // The check goes on past such an answer as past any other refused status.
  UpdateClient client;
  client.endpoints = {server.url("/latest.json")};
  auto found = check_for_update(client);
  ASSERT_FALSE(found);
  // With a single endpoint, moving on means running out of endpoints, hence the general message
  // rather than one about the status 500.
  EXPECT_EQ(found.error().message, "Could not fetch a valid release JSON from the remote");
}

// With a length of 5000 the transfer waits for 4000 bytes that never come and fails. With 600 the
// transfer is complete after the first 600 bytes, and the check fails because the signature covers
// all 1000.
TEST(FaultyReleaseServer, EveryBrokenBodyFailsTheDownload) {
  test_support::MinisignKey key;
  const std::string artifact(1000, 'a');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  const struct {
    const char* what;
    std::string answer;
    CannedServer::After after;
    bool body_error;  // the transfer fails, rather than the check of what arrived
  } cases[] = {
      {"Content-Length above the body", head + "Content-Length: 5000\r\n\r\n" + artifact,
       CannedServer::After::hang_up, true},
      {"Content-Length below the body", head + "Content-Length: 600\r\n\r\n" + artifact,
       CannedServer::After::hang_up, false},
      {"stalls after the headers", head + "Content-Length: 1000\r\n\r\n", CannedServer::After::hold, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server(c.answer, c.after);
    UpdateRecord record;
    record.download_url = server.url("/artifact");
    record.signature = key.sign(artifact);
    record.pubkey = key.pubkey_b64();
    // This ends the case in which the server holds the connection open; without it that case would
    // last until the much longer limit on silence. The time limit is reported as a body error too.
    record.http.timeout = std::chrono::milliseconds(1500);
    bool finished = false;
    // An empty function is accepted for the chunk callback, so a caller can ask for the end of the
    // transfer alone.
    auto downloaded = download_update(record, {}, [&] { finished = true; });
    ASSERT_FALSE(downloaded);
    if (c.body_error) {
      EXPECT_FALSE(finished);
      EXPECT_EQ(downloaded.error().message, "request or response body error for url (" + record.download_url + ")");
    } else {
      EXPECT_EQ(downloaded.error().message, "The signature verification failed");
    }
  }
}

TEST(FaultyReleaseServer, ARedirectLoopEndsWithTheRedirectError) {
  HttpsServer server;
  server.serve("/a", HttpReply::redirect("/b"));
  server.serve("/b", HttpReply::redirect("/a"));
  UpdateRecord record;
  record.download_url = server.url("/a");
  auto downloaded = download_update(record);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "error following redirect for url (" + record.download_url + ")");
  // The first request and ten redirects followed make 11; the redirect in the eleventh answer is
  // refused. This is checked before the second half of the test adds requests to the same server.
  EXPECT_EQ(server.requests().size(), 11u);

  // The check reports the loop too, rather than looking for a manifest at its end.
  UpdateClient client;
  client.endpoints = {server.url("/b")};
  auto found = check_for_update(client);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "error following redirect for url (" + server.url("/b") + ")");
}

// The length is 2^30 + 1, the smallest one over the bound. The server does send 4096 bytes of
// body, so a count of zero chunks shows that the header alone led to the refusal.
TEST(ArtifactBound, AnAnnouncedLengthAboveOneGibibyteIsRefusedBeforeTheBody) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\n" + std::string(4096, 'a'));
  UpdateRecord record;
  record.download_url = server.url("/artifact");
  std::size_t chunks = 0;
  auto downloaded = download_update(record, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; });
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "the release artifact at " + record.download_url + " is larger than 1 GiB");
  EXPECT_EQ(chunks, 0u);
}

// Plain HTTP on 127.0.0.1 answering one request with a chunked body of `total` bytes, made as
// it goes out, and stopping early when the reader hangs up.
class StreamingServer {
 public:
  // Binding and listening are done before the thread starts, so `url()` holds as soon as the
  // constructor returns, and a client that connects before the accept waits in the backlog.
  explicit StreamingServer(std::uint64_t total) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one; `getsockname` then writes the
    // chosen port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 1) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "streaming server cannot listen";
    }
    m_port = ntohs(address.sin_port);
    // The thread reaches the members through `this`, so the object must stay where it is until the
    // destructor has joined it.
    m_thread = std::thread([this, total] {
      // Fails when the destructor shuts the listening socket down before a client has come, which
      // lets the thread end.
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char request[4096];
      (void)!::read(client, request, sizeof request);
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Without MSG_NOSIGNAL, writing to a reader that has hung up would raise SIGPIPE and end the
      // whole test program. With it the call returns -1 and the loop stops.
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      // A chunk starts with its size in hexadecimal: 100000 there is the 0x100000 bytes, one
      // mebibyte, that follow. For a total of 2 GiB the piece goes out up to 2048 times.
      const std::string piece = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
      for (std::uint64_t sent = 0; open && sent < total; sent += 0x100000) {
        open = ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
        // Counts what the kernel has accepted, part of which may still sit in socket buffers, so
        // this can run ahead of what the reader has received.
        if (open) m_sent = sent + 0x100000;
      }
      if (open) (void)!::send(client, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~StreamingServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    // The shutdown wakes a waiting accept, and the socket is closed after the join so that its
    // number cannot be reused while the thread still works with it. A client still connected has
    // to read on or hang up, or the join waits for it.
    m_thread.join();
    ::close(m_fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/artifact"; }
  std::uint64_t sent() const { return m_sent; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
  // Atomic because the test reads it while the server thread may still be writing.
  std::atomic<std::uint64_t> m_sent = 0;
  std::thread m_thread;
};

TEST(ArtifactBound, AnUnannouncedBodyStopsAtOneGibibyte) {
  // Twice the bound, so a reader that ignored it would take in a whole gibibyte too much and the
  // last expectation would fail.
  StreamingServer server(std::uint64_t{2} << 30);
  UpdateRecord record;
  record.download_url = server.url();
  std::uint64_t received = 0;
  auto downloaded = download_update(record, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; });
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "the release artifact at " + record.download_url + " is larger than 1 GiB");
  EXPECT_LE(received, std::uint64_t{1} << 30);
  EXPECT_LT(server.sent(), std::uint64_t{2} << 30) << "the reader went on past the bound";
}

// Each kind of transfer against a server that goes silent: a check without a time limit (as the
// silent task runs it), a check and a download with a page's generous limit, and a server that
// never finishes the TLS handshake. They run side by side to wait out the silence once.
TEST(FaultyReleaseServer, ASilentServerEndsEveryTransferAfterThirtySeconds) {
  using namespace std::chrono_literals;
  const std::string k_line = "the release server sent nothing for 30 s";
  // Nothing in this test releases a gated chunk, so `rest` is never sent and the connection goes
  // silent after `first`.
  auto stalling = [](const std::string& first, const std::string& rest) {
    HttpReply reply;
    reply.gated_chunks = {first, rest};
    return reply;
  };
  HttpsServer manifest_server;
  manifest_server.serve("/latest.json", stalling("", R"({"version":"4.5.0"})"));
  HttpsServer page_server;
  page_server.serve("/latest.json", stalling("{", "}"));
  HttpsServer artifact_server;
  artifact_server.serve("/artifact", stalling("abc", "def"));
  CannedServer no_handshake("", CannedServer::After::hold);
  std::string handshake_url = no_handshake.url("/latest.json");
  handshake_url.replace(0, 4, "https");

  const auto start = std::chrono::steady_clock::now();
  auto timed = [start](auto work) {
    // The launch policy is needed: a deferred task would not start until `get()`, and the waits of
    // 30 s would follow one another.
    return std::async(std::launch::async, [start, work] {
      const std::string outcome = work();
      return std::make_pair(outcome, std::chrono::steady_clock::now() - start);
    });
  };
  auto checking = [](std::string url, std::optional<std::chrono::milliseconds> timeout) {
    // The closure holds copies, since it runs on another thread after `checking` has returned.
    return [url, timeout] {
      UpdateClient client;
      client.endpoints = {url};
      client.http.timeout = timeout;
      auto found = check_for_update(client);
      return found ? std::string("no error") : found.error().message;
    };
  };
  // Declared after the servers and so destroyed before them. The destructor of such a future waits
  // for its task, so no transfer outlives its server even when an assertion leaves the test early.
  std::vector<std::pair<const char*, std::future<std::pair<std::string, std::chrono::steady_clock::duration>>>> runs;
  runs.emplace_back("silent check", timed(checking(manifest_server.url("/latest.json"), std::nullopt)));
  runs.emplace_back("page check", timed(checking(page_server.url("/latest.json"), 120s)));
  runs.emplace_back("no handshake", timed(checking(handshake_url, std::nullopt)));
  runs.emplace_back("download", timed([&] {
    UpdateRecord record;
    record.download_url = artifact_server.url("/artifact");
    // Longer than the 30 s of silence, so the limit on silence has to be what ends the transfer.
    record.http.timeout = 120s;
    auto downloaded = download_update(record);
    return downloaded ? std::string("no error") : downloaded.error().message;
  }));
  for (auto& [what, run] : runs) {
    SCOPED_TRACE(what);
    // Between the two limits: a transfer that ended at its own 120 s would fail here.
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    const auto [outcome, elapsed] = run.get();
    EXPECT_EQ(outcome, k_line);
    EXPECT_GE(elapsed, 30s);
  }
}

// The largest 64-bit value is still a length, and one more gives none instead of wrapping to 0. A
// leading plus sign is accepted; a minus sign, a space inside, trailing letters and an empty value
// are not.
TEST(ContentLength, OnlyAPlainNumberCounts) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {{"12", 12},        {"+12", 12},  {"0", 0},           {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", {}}, {"1 2", {}}, {"12a", {}}, {"", {}}, {"-1", {}}, {"\xc3\xa9", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_length(c.value), c.length);
  }
}

}  // namespace
