#include "update/download.hpp"

#include <new>
#include <stdexcept>


namespace veltrin::update {
namespace {

// Far above any release of ours, and far below what a host's memory would bear.
constexpr std::uint64_t k_max_artifact_bytes = std::uint64_t{1} << 30;

}  // namespace

shell::Result<VerifiedArtifact> download_update(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                              const FinishedCallback& on_finished) {
  HttpOptions options = record.http;
  if (!has_header(options.headers, "Accept")) options.headers.emplace_back("Accept", "application/octet-stream");

  // Hashing as the chunks arrive overlaps the check with the wait for the network.
  ArtifactVerifier verifier(record.signature, record.pubkey);
  std::vector<std::uint8_t> artifact;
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
          artifact.insert(artifact.end(), chunk.begin(), chunk.end());
          verifier.update(chunk);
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

  // Verify the bytes exactly as downloaded, before anything is unpacked.
  return verifier.finish(std::move(artifact));
}

}  // namespace veltrin::update
