#include "update/download.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace veltrin::update {
namespace {

// Far above any release of ours, and far below what a host's memory would bear.
constexpr std::uint64_t k_max_artifact_bytes = std::uint64_t{1} << 30;

// Hashes the artifact on a thread of its own, behind the bytes as they arrive, so that the hash
// pass does not add to the download's time: the receiving thread only appends and says so. The
// same thread maps the buffer's pages a little ahead of the bytes, which spares the receiving
// thread a page fault every 4 KiB; only pages of the room reserved for the announced length.
class HashBehind {
 public:
  explicit HashBehind(ArtifactVerifier& verifier) : m_verifier(verifier), m_thread([this] { run(); }) {}
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;
  ~HashBehind() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_work.notify_one();
    m_thread.join();
  }

  // The artifact now holds size bytes at data, in a buffer whose first expected bytes are the
  // room kept for the announced length (0 without one). Called after each append.
  void appended(const std::uint8_t* data, std::size_t size, std::size_t expected) {
    std::lock_guard lock(m_mutex);
    if (data != m_data) m_mapped = 0;
    m_data = data;
    m_size = size;
    m_expected = expected;
    // A wake-up per chunk would cost more than the hashing saves: the hasher takes a stretch.
    if (m_hasher_waiting && m_size - m_hashed >= k_stretch) m_work.notify_one();
  }

  // Waits until everything appended so far is hashed: before the buffer moves, and at the end.
  // The destructor does not: it stops the hasher where it is.
  void catch_up() {
    std::unique_lock lock(m_mutex);
    m_catching_up = true;
    m_work.notify_one();
    m_caught_up.wait(lock, [&] { return m_hashed == m_size && !m_mapping; });
    m_catching_up = false;
  }

 private:
  static constexpr std::size_t k_stretch = 1 << 20;
  static constexpr std::size_t k_longest = 16 << 20;
  static constexpr std::size_t k_ahead = 32 << 20;

  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_hasher_waiting = true;
      m_work.wait(lock, [&] {
        return m_stopping || m_size - m_hashed >= k_stretch || (m_catching_up && m_size > m_hashed);
      });
      m_hasher_waiting = false;
      if (m_stopping) return;  // what is left is not needed: the download is over
      map_ahead(lock);
      // A bounded stretch, so that a stop is never kept waiting for long.
      const std::span<const std::uint8_t> stretch(m_data + m_hashed, std::min(m_size - m_hashed, k_longest));
      lock.unlock();
      m_verifier.update(stretch);  // bytes before m_size never change while the buffer stays put
      lock.lock();
      m_hashed += stretch.size();
      if (m_hashed == m_size && m_catching_up) m_caught_up.notify_all();
    }
  }

  // Faults in the pages of the room ahead of the bytes, up to k_ahead past them. The room is the
  // buffer's own, so nothing else can be touching what is mapped; its contents are not changed.
  void map_ahead(std::unique_lock<std::mutex>& lock) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(m_data);
    const std::uintptr_t from = std::max(start + m_size, start + m_mapped);
    const std::uintptr_t to = start + std::min(m_expected, m_size + k_ahead);
    const std::uintptr_t first = (from + page - 1) & ~(page - 1);  // whole pages of the room only
    const std::uintptr_t last = to & ~(page - 1);
    if (!m_map_ahead || first >= last || last - first < k_stretch) return;
    m_mapping = true;  // the buffer stays put meanwhile: catch_up waits for this too
    lock.unlock();
    const bool mapped = ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
    lock.lock();
    m_mapping = false;
    if (mapped) {
      m_mapped = last - start;
    } else {
      m_map_ahead = false;  // a kernel without it: the receiving thread faults the pages in
    }
  }

  ArtifactVerifier& m_verifier;
  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_caught_up;
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_hashed = 0;
  std::size_t m_expected = 0;
  std::size_t m_mapped = 0;  // the room faulted in, from m_data
  bool m_map_ahead = true;   // false once the kernel refused
  bool m_mapping = false;
  bool m_hasher_waiting = false;
  bool m_catching_up = false;
  bool m_stopping = false;
  std::thread m_thread;  // last: it starts once the rest is set
};

}  // namespace

shell::Result<VerifiedArtifact> download_update(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                              const FinishedCallback& on_finished) {
  HttpOptions options = record.http;
  if (!has_header(options.headers, "Accept")) options.headers.emplace_back("Accept", "application/octet-stream");

  ArtifactVerifier verifier(record.signature, record.pubkey);
  std::vector<std::uint8_t> artifact;
  std::optional<HashBehind> hasher;  // started at the first chunk
  bool hash_here = false;
  std::optional<std::uint64_t> announced;
  long refused_status = 0;
  bool out_of_memory = false;
  bool too_large = false;
  auto head = http_get(
      record.download_url, options,
      [&](const ResponseHead& h) {
        if (h.status < 200 || h.status > 299) {
          refused_status = h.status;
          return false;
        }
        announced = h.content_length;
        if (announced && *announced > k_max_artifact_bytes) {
          too_large = true;
          return false;
        }
        if (announced) {
          // One allocation for the whole artifact; an absurd announcement just means growing.
          try {
            artifact.reserve(static_cast<std::size_t>(*announced));
          } catch (const std::length_error&) {
          } catch (const std::bad_alloc&) {
          }
        }
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        if (artifact.size() + chunk.size() > k_max_artifact_bytes) {
          too_large = true;
          return false;
        }
        if (on_chunk) on_chunk(chunk.size(), announced);
        try {
          if (!hasher && !hash_here) {
            try {
              hasher.emplace(verifier);
            } catch (const std::system_error&) {
              hash_here = true;  // no thread to be had: hashing here is slower, not wrong
            }
          }
          if (hasher && artifact.capacity() - artifact.size() < chunk.size()) hasher->catch_up();  // it moves
          artifact.insert(artifact.end(), chunk.begin(), chunk.end());
          if (hasher) {
            // Only the room kept for the announced length is mapped ahead, never spare growth.
            const std::size_t expected = announced ? std::min<std::size_t>(artifact.capacity(), *announced) : 0;
            hasher->appended(artifact.data(), artifact.size(), expected);
          } else {
            verifier.update(chunk);
          }
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          return false;
        }
        return true;
      });
  if (!head) return head.error().error;
  if (refused_status != 0) {
    return shell::fail("`Download request failed with status: " + status_text(refused_status) + "`");
  }
  if (too_large) return shell::fail("the release artifact at " + record.download_url + " is larger than 1 GiB");
  if (out_of_memory) return shell::fail("request or response body error for url (" + record.download_url + ")");
  if (on_finished) on_finished();
  if (hasher) hasher->catch_up();

  // Verify the bytes exactly as downloaded, before anything is unpacked.
  return verifier.finish(std::move(artifact));
}

}  // namespace veltrin::update
