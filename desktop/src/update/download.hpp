// Fetching a release artifact into memory and verifying it before anyone sees it. Blocking:
// call it on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "update/client.hpp"
#include "update/signature.hpp"

namespace veltrin::update {

// Length of a received chunk, and the announced total length when there is one.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishedCallback = std::function<void()>;

// The verified artifact. Fails with the HTTP client's message, "`Download request failed with
// status: 404 Not Found`" (code and reason phrase, in backquotes), "the release artifact at <url>
// is larger than 1 GiB" (announced or received) or the verification message.
// The chunk callback runs before each chunk is kept, the finished callback once after the last.
shell::Result<VerifiedArtifact> download_update(const UpdateRecord& record,
                                              const ChunkCallback& on_chunk = {},
                                              const FinishedCallback& on_finished = {});

}  // namespace veltrin::update
