// One delivery pass: a sweep over every recording in the v3 store that sends heartbeats, declares
// stops, uploads unconfirmed segments, sends cancellations and incidents, marks recordings blocked
// and removes what was delivered or has expired. Every change of stored data runs under the
// credential lease; nothing in a pass waits or retries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_v3/recording/delivery/shared.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "support/json.h"

namespace sarvo::audio_v3::recording::delivery::worker {

struct DeliveryStats {
  uint64_t scanned_recording_count = 0;
  uint64_t heartbeat_count = 0;
  uint64_t declared_stop_count = 0;
  uint64_t uploaded_segment_count = 0;
  uint64_t dropped_confirmed_segment_count = 0;
  uint64_t deleted_recording_count = 0;
  uint64_t cancelled_recording_count = 0;
  uint64_t blocked_recording_count = 0;
  uint64_t expired_residue_count = 0;
  uint64_t retryable_error_count = 0;
  uint64_t terminal_error_count = 0;
  bool operator==(const DeliveryStats&) const = default;
};

Json serialize_delivery_stats(const DeliveryStats& stats);

inline constexpr uint64_t kResidueAgeLimitMs = 604'800'000;  // 7 days
inline constexpr uint64_t kDayMs = 86'400'000;
inline constexpr uint64_t kHeartbeatIntervalMs = 30'000;
inline constexpr uint64_t kWavHeaderBytes = 44;
// A recording that is no longer being captured but has no usable delivery context can never be
// delivered. Once its manifest has not changed for this long it is marked blocked (and so, in
// time, purged as residue) instead of being skipped in every pass.
inline constexpr uint64_t kMissingContextGraceMs = 5 * 60 * 1000;
// A segment file that cannot be read in this many passes in a row is treated as undeliverable.
inline constexpr uint32_t kUnreadableSegmentPasses = 3;
// The pass's two helpers beside the worker thread: one reads the next segment file ahead of its
// upload, one deletes the files of confirmed segments.
inline constexpr const char* kSegmentReaderThreadName = "audio-v3-seg-rd";
inline constexpr const char* kSegmentDeleterThreadName = "audio-v3-seg-rm";

// Recording id to the start time of the last heartbeat that the service answered.
using HeartbeatMap = std::unordered_map<std::string, uint64_t>;

// What the worker thread keeps from one pass to the next.
struct DeliveryPassMemory {
  HeartbeatMap heartbeat_map;
  // (recording id, segment index) to the number of passes in a row whose read of it failed.
  std::map<std::pair<std::string, uint64_t>, uint32_t> unreadable_segments;
};

// The only error is a failure to list the storage root.
std::expected<DeliveryStats, std::string> delivery_engine_pass(const std::filesystem::path& root,
                                                               const DeliveryClient& client,
                                                               const server_disavowal::ServerDisavowal& disavowal,
                                                               DeliveryPassMemory& memory);

// Counts the block, reports "tauri_delivery_blocked" and sets the manifest status "blocked" under
// the lease.
void delivery_mark_blocked(const std::filesystem::path& folder, const DeliveryClient& client,
                           std::string_view recording_id, DeliveryStats& stats);

// Keeps only the entries of the listed recordings.
void prune_heartbeat_map(HeartbeatMap& map, const std::vector<std::string>& listed_ids);

}  // namespace sarvo::audio_v3::recording::delivery::worker
