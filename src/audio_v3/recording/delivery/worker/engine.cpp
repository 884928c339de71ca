#include "audio_v3/recording/delivery/worker/engine.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <optional>
#include <unordered_set>
#include <utility>

#include "audio_v3/recording/delivery/worker/api.h"
#include "audio_v3/recording/storage/storage.h"
#include "support/log.h"
#include "support/serial_worker.h"

namespace sarvo::audio_v3::recording::delivery::worker {

namespace fs = std::filesystem;
namespace store = storage;
using config::with_credential_lease;

namespace {

bool accepting(std::string_view service_status) {
  return service_status == "recording" || service_status == "stopping" || service_status == "interrupted";
}

uint64_t age_since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The segment count a stop declares: the segments the recording has. Without loss they are every
// index below the manifest's count. A capture that lost segments (a full disk, a failed
// conversion) left gaps below that count, or lost its last segments beyond it, and the loss
// counters cannot tell which: what was written is what is still on disk and what the service has
// already confirmed (a local file goes only once confirmed). The loss itself goes to the service
// in the capture-loss report.
uint64_t declared_segment_count(const store::RecordingManifest& manifest, const std::vector<store::SegmentFile>& files,
                                const SegmentManifestStatus& service) {
  if (manifest.lost_segment_count == 0 && manifest.lost_buffer_count == 0) return manifest.segment_count;
  std::unordered_set<uint64_t> written(service.confirmed_segment_indexes.begin(),
                                       service.confirmed_segment_indexes.end());
  for (const auto& f : files) written.insert(f.index);
  return written.size();
}

// Milliseconds since the manifest was last written; nullopt when that cannot be told.
std::optional<uint64_t> manifest_quiet_for(const fs::path& folder, uint64_t now) {
  struct stat st{};
  auto path = folder / store::manifest_file_name;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return age_since(now, written < 0 ? 0 : static_cast<uint64_t>(written));
}

// A segment file read and checked for its upload: its PCM and the PCM's checksum.
struct PreparedSegment {
  std::expected<void, std::string> read;  // why the file could not be read
  bool gone = false;                      // it could not be read because it no longer exists
  std::expected<void, std::string> shape;  // why the file is no segment that can be sent
  std::string pcm;
  std::string checksum;
};

// `buffer`: storage for the PCM, reused (a buffer that an earlier segment went out from).
PreparedSegment prepare_segment(const fs::path& folder, uint64_t index, std::string buffer = {}) {
  PreparedSegment out;
  auto size = store::v3_read_segment_after_header(folder, index, kWavHeaderBytes, buffer);
  if (!size) {
    std::error_code ec;
    out.gone = !fs::exists(folder / store::v3_segment_file_name(index), ec) && !ec;
    out.read = std::unexpected(std::move(size.error()));
    return out;
  }
  if (*size < kWavHeaderBytes)
    out.shape = std::unexpected(
        fmt::format("WAV segment is shorter ({} bytes) than the {}-byte header.", *size, kWavHeaderBytes));
  else
    out.shape = check_pcm_int16_aligned(*size - kWavHeaderBytes);
  if (!out.shape) return out;
  out.pcm = std::move(buffer);
  out.checksum = sha256_hex(out.pcm);
  return out;
}

class Pass {
 public:
  Pass(const fs::path& root, const DeliveryClient& client, const server_disavowal::ServerDisavowal& disavowal,
       DeliveryPassMemory& memory)
      : root_(root), client_(client), disavowal_(disavowal), memory_(memory) {}

  std::expected<DeliveryStats, std::string> run() {
    auto ids = store::v3_list_recordings(root_);
    if (!ids) return std::unexpected(ids.error());
    stats_.scanned_recording_count = ids->size();
    for (const auto& id : *ids) {
      if (!config::credential_lease_active(*client_.lease)) break;
      recording(id);
    }
    prune_heartbeat_map(memory_.heartbeat_map, *ids);
    std::unordered_set<std::string_view> listed(ids->begin(), ids->end());
    std::erase_if(memory_.unreadable_segments, [&](const auto& e) { return !listed.contains(e.first.first); });
    return stats_;
  }

 private:
  template <class F>
  auto guarded(F&& op) {
    return with_credential_lease(*client_.lease, std::forward<F>(op));
  }

  void recording(const std::string& id) {
    if (!store::v3_validate_recording_id(id)) return;
    fs::path folder = root_ / id;

    auto manifest_read = store::v3_read_manifest(folder);
    if (!manifest_read) {
      log::warn(kEngineTarget, "audio_v3 delivery: manifest read failed for {}: {}", id, manifest_read.error());
      return;
    }
    if (!*manifest_read) return;
    const store::RecordingManifest manifest = std::move(**manifest_read);
    const std::string& status = manifest.status;

    if (status == store::status_blocked || status == store::status_cancelled) {
      if (age_since(epoch_ms_now(), manifest.created_at_ms) > kResidueAgeLimitMs) {
        purge_residue(folder, id, manifest);
        return;
      }
    }
    // Nothing is done for a blocked recording but the purge of old residue above, so a pass reads
    // only its manifest.
    if (status == store::status_blocked) return;

    auto context_read = store::v3_read_delivery_context(folder);
    if (!context_read || !*context_read) {
      if (!context_read)
        log::warn(kEngineTarget, "audio_v3 delivery: delivery context read failed for {}: {}", id, context_read.error());
      bool unparsable = !context_read && context_read.error().starts_with("Failed to parse");
      if ((context_read.has_value() || unparsable) && status != store::status_recording &&
          status != store::status_blocked && status != store::status_cancelled)
        block_without_context(folder, id);
      return;
    }
    const std::string client_instance_id = (*context_read)->client_instance_id;

    if (status == store::status_cancelled) {
      settle_cancellation(folder, id, client_instance_id);
      return;
    }
    if (status == store::status_recording) {
      if (!heartbeat(id, client_instance_id)) return;
    } else if (status == store::status_stopped) {
      if (!manifest.loss_reported && (manifest.lost_segment_count > 0 || manifest.lost_buffer_count > 0))
        report_capture_loss(folder, id, manifest);
    }

    auto files = store::v3_list_segment_files(folder);
    if (!files) {
      log::warn(kEngineTarget, "audio_v3 delivery: segment list failed for {}: {}", id, files.error());
      return;
    }
    if (status == store::status_recording && files->empty()) return;

    auto service = fetch_segment_status(client_, id);
    if (!service) {
      ++stats_.retryable_error_count;
      return;
    }
    const bool closed = service->audio_segments_closed_at.has_value();

    if (status == store::status_stopped && !closed) {
      auto stop = declare_stop(client_, id,
                               StopManifestRequest{client_instance_id, declared_segment_count(manifest, *files, *service)});
      if (stop) {
        ++stats_.declared_stop_count;
      } else if (stop.error().kind == DeliveryErrorKind::SegmentsClosed) {
        ++stats_.terminal_error_count;
      } else {
        ++stats_.retryable_error_count;
        return;
      }
    }

    if (!files->empty()) {
      std::unordered_set<uint64_t> confirmed(service->confirmed_segment_indexes.begin(),
                                             service->confirmed_segment_indexes.end());
      bool pending = std::any_of(files->begin(), files->end(), [&](const auto& f) { return !confirmed.contains(f.index); });
      if (pending && (closed || !accepting(service->recording_status))) {
        delivery_mark_blocked(folder, client_, id, stats_);
      } else {
        segment_loop(folder, id, status, client_instance_id, *files, confirmed);
      }
    }

    if (status == store::status_stopped && closed) remove_delivered(folder);
  }

  // Returns false when the recording's turn ends here (the service disowned it).
  bool heartbeat(const std::string& id, const std::string& client_instance_id) {
    uint64_t now = epoch_ms_now();
    auto last = memory_.heartbeat_map.find(id);
    if (last != memory_.heartbeat_map.end() && age_since(now, last->second) < kHeartbeatIntervalMs) return true;
    auto answer = send_heartbeat(client_, id, ClientInstanceRequest{client_instance_id});
    if (!answer) {
      ++stats_.retryable_error_count;
      return true;
    }
    ++stats_.heartbeat_count;
    memory_.heartbeat_map[id] = now;
    if (answer->status == "recording") return true;
    auto changed = guarded([&]() -> std::expected<bool, std::string> { return server_disavowal_set(disavowal_, id); });
    if (changed && *changed)
      report_incident_single(client_, id, "tauri_server_invalidated_recording", {"server_status", answer->status});
    return false;
  }

  void report_capture_loss(const fs::path& folder, const std::string& id, const store::RecordingManifest& m) {
    bool accepted = report_incident_pair(client_, id, "tauri_capture_data_loss",
                                         {"lost_segment_count", std::to_string(m.lost_segment_count)},
                                         {"lost_buffer_count", std::to_string(m.lost_buffer_count)});
    if (!accepted) return;
    auto marked = guarded([&] { return store::v3_mark_loss_reported(folder); });
    if (!marked)
      log::warn(kEngineTarget, "audio_v3 delivery: failed to mark capture loss reported for {}: {}", id, marked.error());
  }

  void purge_residue(const fs::path& folder, const std::string& id, const store::RecordingManifest& m) {
    uint64_t age_days = age_since(epoch_ms_now(), m.created_at_ms) / kDayMs;
    (void)report_incident_pair(client_, id, "tauri_local_residue_purged", {"residue_status", m.status},
                               {"age_days", std::to_string(age_days)});
    auto removed = guarded([&] { return store::v3_remove_recording_dir(folder); });
    if (removed) {
      ++stats_.expired_residue_count;
      log::info(kEngineTarget, "audio_v3 delivery: purged expired local residue {} (status={}, age_days={}).", id,
                m.status, age_days);
    } else {
      log::warn(kEngineTarget, "audio_v3 delivery: failed to purge expired residue {}: {}", id, removed.error());
    }
  }

  void settle_cancellation(const fs::path& folder, const std::string& id, const std::string& client_instance_id) {
    auto cancelled = send_cancel(client_, id, ClientInstanceRequest{client_instance_id});
    bool settled = cancelled || cancelled.error().kind == DeliveryErrorKind::SegmentsClosed ||
                   cancelled.error().kind == DeliveryErrorKind::Other;
    if (!settled) {
      ++stats_.retryable_error_count;
      return;
    }
    auto removed = guarded([&] { return store::v3_remove_recording_dir(folder); });
    if (removed)
      ++stats_.cancelled_recording_count;
    else
      log::warn(kEngineTarget, "audio_v3 delivery: cancelled recording cleanup failed: {}", removed.error());
  }

  // A recording that capture has left but that cannot be delivered yet: no usable delivery
  // context. Blocked once its manifest has been quiet for the grace time; a context that arrives
  // later lifts the block again (the store does that when it writes the context).
  void block_without_context(const fs::path& folder, const std::string& id) {
    auto quiet = manifest_quiet_for(folder, epoch_ms_now());
    if (!quiet || *quiet < kMissingContextGraceMs) return;
    auto marked = guarded([&] { return store::v3_mark_recording_blocked_without_context(folder); });
    if (!marked) {
      log::warn(kEngineTarget, "audio_v3 delivery: failed to mark recording {} blocked: {}", id, marked.error());
      return;
    }
    if (!*marked) return;  // the context arrived meanwhile
    ++stats_.blocked_recording_count;
    ++stats_.terminal_error_count;
    log::warn(kEngineTarget,
              "audio_v3 delivery: recording {} has no usable delivery context and cannot be delivered; marking it "
              "blocked and leaving it on disk.",
              id);
  }

  void block_locally(const fs::path& folder, const std::string& id, std::string_view why) {
    ++stats_.blocked_recording_count;
    ++stats_.terminal_error_count;
    auto marked = guarded([&] { return store::v3_mark_recording_blocked(folder); });
    if (marked)
      log::warn(kEngineTarget,
                "audio_v3 delivery: recording {} {} and cannot be delivered; marking it blocked and leaving it on disk.",
                id, why);
    else
      log::warn(kEngineTarget, "audio_v3 delivery: failed to mark recording {} blocked: {}", id, marked.error());
  }

  // The segments go out one after another, each with its three requests in their order. What
  // needs no request runs beside them: the next segment's file is read and its checksum worked
  // out while the current one is on the wire, and a confirmed segment's file is deleted (under
  // the lease, as always) while the next one goes out. Every delete has ended, and been counted,
  // before the loop returns.
  void segment_loop(const fs::path& folder, const std::string& id, const std::string& status,
                    const std::string& client_instance_id, const std::vector<store::SegmentFile>& files,
                    const std::unordered_set<uint64_t>& confirmed) {
    std::vector<std::pair<std::future<bool>, uint64_t*>> deletes;
    auto delete_file = [&](uint64_t index, uint64_t* counter) {
      deletes.emplace_back(deleter().submit([folder, index, lease = client_.lease] {
        return config::with_credential_lease(*lease, [&] { return store::v3_delete_segment(folder, index); })
            .has_value();
      }), counter);
    };
    // The file that the loop reads next, read ahead.
    std::optional<std::future<PreparedSegment>> ahead;
    std::size_t ahead_at = files.size();
    auto read_ahead_from = [&](std::size_t from) {
      ahead.reset();
      ahead_at = files.size();
      for (std::size_t j = from; j < files.size(); ++j) {
        if (confirmed.contains(files[j].index)) continue;
        ahead = reader().submit([folder, index = files[j].index, buffer = spare_buffer()]() mutable {
          return prepare_segment(folder, index, std::move(buffer));
        });
        ahead_at = j;
        return;
      }
    };

    bool undeliverable = false;
    bool completed = true;
    bool ended_blocked = false;
    read_ahead_from(0);
    for (std::size_t at = 0; at < files.size(); ++at) {
      const auto& file = files[at];
      if (!config::credential_lease_active(*client_.lease)) {
        completed = false;
        break;
      }
      if (confirmed.contains(file.index)) {
        delete_file(file.index, &stats_.dropped_confirmed_segment_count);
        continue;
      }
      PreparedSegment segment =
          at == ahead_at && ahead ? ahead->get() : prepare_segment(folder, file.index, spare_buffer());
      read_ahead_from(at + 1);
      auto key = std::make_pair(id, file.index);
      if (!segment.read) {
        if (segment.gone) continue;  // gone meanwhile
        log::warn(kEngineTarget, "audio_v3 delivery: read segment {} of {} failed: {}", file.index, id,
                  segment.read.error());
        if (++memory_.unreadable_segments[key] < kUnreadableSegmentPasses) {
          completed = false;
          break;
        }
        undeliverable = true;
        continue;
      }
      memory_.unreadable_segments.erase(key);
      if (!segment.shape) {
        log::error(kEngineTarget, "audio_v3 delivery: segment {} of {} is malformed: {}", file.index, id,
                   segment.shape.error());
        ++stats_.terminal_error_count;
        // The file stays; the others still go out.
        undeliverable = true;
        continue;
      }
      auto uploaded = upload(id, client_instance_id, file.index, segment);
      spare_ = std::move(segment.pcm);
      if (uploaded) {
        delete_file(file.index, &stats_.uploaded_segment_count);
        continue;
      }
      if (uploaded.error().kind == DeliveryErrorKind::SegmentsClosed) {
        log::warn(kEngineTarget, "audio_v3 delivery: upload of segment {} of {} refused as terminal.", file.index, id);
        delivery_mark_blocked(folder, client_, id, stats_);
        ended_blocked = true;
        break;
      }
      ++stats_.retryable_error_count;
      completed = false;
      break;
    }
    for (auto& [done, counter] : deletes)
      if (done.get()) ++*counter;
    if (ended_blocked) return;
    // Everything else has gone out; what is left can never be delivered. A recording still being
    // captured is left alone until capture ends.
    if (undeliverable && completed && status != store::status_recording)
      block_locally(folder, id, "has a segment file that cannot be read or is malformed");
  }

  // The PCM goes out from `segment.pcm` and stays there, for the next segment's read.
  DeliveryResult<void> upload(const std::string& id, const std::string& client_instance_id, uint64_t index,
                              PreparedSegment& segment) {
    SegmentUploadRequest request{client_instance_id, index, segment.pcm.size(), std::move(segment.checksum)};
    auto target = request_upload_url(client_, id, request);
    if (!target) return std::unexpected(target.error());
    auto put = presigned_upload_from(client_, *target, segment.pcm);
    if (!put) return put;
    return confirm_segment(client_, id, request);
  }

  // The buffer that the last segment went out from, for the next read: with the one read ahead,
  // two buffers take turns through a pass, and no segment's PCM is allocated (its pages faulted
  // in) afresh. They go with the pass.
  std::string spare_buffer() { return std::exchange(spare_, std::string()); }

  // Started at their first task: a pass with nothing to upload or delete starts no thread.
  SerialWorker& reader() {
    if (!reader_) reader_.emplace(kSegmentReaderThreadName);
    return *reader_;
  }
  SerialWorker& deleter() {
    if (!deleter_) deleter_.emplace(kSegmentDeleterThreadName);
    return *deleter_;
  }

  void remove_delivered(const fs::path& folder) {
    auto left = store::v3_list_segment_files(folder);
    if (!left) {
      log::warn(kEngineTarget, "audio_v3 delivery: cleanup list failed: {}", left.error());
      return;
    }
    if (!left->empty()) return;
    auto removed = guarded([&] { return store::v3_remove_recording_dir(folder); });
    if (removed)
      ++stats_.deleted_recording_count;
    else
      log::warn(kEngineTarget, "audio_v3 delivery: cleanup remove failed: {}", removed.error());
  }

  const fs::path& root_;
  const DeliveryClient& client_;
  const server_disavowal::ServerDisavowal& disavowal_;
  DeliveryPassMemory& memory_;
  DeliveryStats stats_;
  std::string spare_;
  // Last: their tasks have ended before anything above goes.
  std::optional<SerialWorker> reader_;
  std::optional<SerialWorker> deleter_;
};

}  // namespace

Json serialize_delivery_stats(const DeliveryStats& s) {
  Json j = Json::object();
  j["scanned_recording_count"] = s.scanned_recording_count;
  j["heartbeat_count"] = s.heartbeat_count;
  j["declared_stop_count"] = s.declared_stop_count;
  j["uploaded_segment_count"] = s.uploaded_segment_count;
  j["dropped_confirmed_segment_count"] = s.dropped_confirmed_segment_count;
  j["deleted_recording_count"] = s.deleted_recording_count;
  j["cancelled_recording_count"] = s.cancelled_recording_count;
  j["blocked_recording_count"] = s.blocked_recording_count;
  j["expired_residue_count"] = s.expired_residue_count;
  j["retryable_error_count"] = s.retryable_error_count;
  j["terminal_error_count"] = s.terminal_error_count;
  return j;
}

std::expected<DeliveryStats, std::string> delivery_engine_pass(const fs::path& root, const DeliveryClient& client,
                                                               const server_disavowal::ServerDisavowal& disavowal,
                                                               DeliveryPassMemory& memory) {
  return Pass(root, client, disavowal, memory).run();
}

void delivery_mark_blocked(const fs::path& folder, const DeliveryClient& client, std::string_view id,
                           DeliveryStats& stats) {
  ++stats.blocked_recording_count;
  ++stats.terminal_error_count;
  report_incident_single(client, id, "tauri_delivery_blocked", {"reason", "server_manifest_closed"});
  auto marked = with_credential_lease(*client.lease, [&] { return store::v3_mark_recording_blocked(folder); });
  if (marked)
    log::warn(kEngineTarget,
              "audio_v3 delivery: recording {} has unconfirmed local segments but the server manifest is closed; "
              "marking it blocked and leaving it on disk.",
              id);
  else
    log::warn(kEngineTarget, "audio_v3 delivery: failed to mark recording {} blocked: {}", id, marked.error());
}

void prune_heartbeat_map(HeartbeatMap& map, const std::vector<std::string>& listed_ids) {
  std::unordered_set<std::string_view> listed(listed_ids.begin(), listed_ids.end());
  std::erase_if(map, [&](const auto& entry) { return !listed.contains(entry.first); });
}

}  // namespace sarvo::audio_v3::recording::delivery::worker
