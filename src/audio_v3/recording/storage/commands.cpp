// The store's three commands: list and read segments, discard a recording.
#include "audio_v3/recording/storage/commands.h"
#include "audio_v3/recording/storage/storage.h"

namespace sarvo::audio_v3::recording::storage {

// Each parser here only checks that the fields can be read; the id's form is checked later, when
// v3_recording_dir turns it into a path.
std::expected<V3SegmentListOptions, std::string> V3SegmentListOptions::from_json(const Json& j) {
  auto id = app::read_field<std::string>(j, "recording_id");
  if (!id) return std::unexpected(id.error());
  return V3SegmentListOptions{std::move(*id)};
}

std::expected<V3SegmentReadOptions, std::string> V3SegmentReadOptions::from_json(const Json& j) {
  auto id = app::read_field<std::string>(j, "recording_id");
  if (!id) return std::unexpected(id.error());
  // Read after the id, so when both fields are bad the caller hears about the id.
  auto index = app::read_field<uint64_t>(j, "segment_index");
  if (!index) return std::unexpected(index.error());
  return V3SegmentReadOptions{std::move(*id), *index};
}

std::expected<V3DiscardRecordingOptions, std::string> V3DiscardRecordingOptions::from_json(
    const Json& j) {
  auto id = app::read_field<std::string>(j, "recording_id");
  if (!id) return std::unexpected(id.error());
  return V3DiscardRecordingOptions{std::move(*id)};
}

// Entries come in ascending index order, as the store sorts them. A recording whose folder does
// not exist gives an empty list, not an error.
std::expected<std::vector<V3SegmentInfo>, std::string> v3_list_segments(
    const app::AppHandle& app, const V3SegmentListOptions& options) {
  auto folder = v3_recording_dir(app, options.recording_id);
  if (!folder) return std::unexpected(folder.error());
  auto files = v3_list_segment_files(*folder);
  if (!files) return std::unexpected(files.error());
  std::vector<V3SegmentInfo> out;
  out.reserve(files->size());
  for (const auto& f : *files) out.push_back({f.index, f.size});
  return out;
}

// Returns the segment file's bytes, header included. Unlike the listing, a missing segment is an
// error here.
std::expected<std::vector<uint8_t>, std::string> v3_recorder_read_segment(
    const app::AppHandle& app, const V3SegmentReadOptions& options) {
  auto folder = v3_recording_dir(app, options.recording_id);
  if (!folder) return std::unexpected(folder.error());
  return v3_read_segment(*folder, options.segment_index);
}

std::expected<void, std::string> v3_recorder_discard_recording(
    const app::AppHandle& app, const V3DiscardRecordingOptions& options) {
  auto folder = v3_recording_dir(app, options.recording_id);
  if (!folder) return std::unexpected(folder.error());
  // An early check that gives the user a helpful text. It is not the guard itself: a recording
  // could start right after it, so v3_remove_recording_dir checks again under the folder lock.
  if (v3_recording_is_being_written(*folder))
    return std::unexpected(
        std::string("Cannot discard the recording that is being recorded; stop or cancel it first."));
  return v3_remove_recording_dir(*folder);
}

}  // namespace sarvo::audio_v3::recording::storage

namespace sarvo::app {
namespace {
// Shared by the three handlers below, which must test req.app before they dereference it.
CommandResult no_app(const CommandRequest& req) {
  return reply_error(fmt::format("command {} has no application handle", req.name));
}
}  // namespace

// Each handler follows the same path: bind the options, require the application handle, call the
// store, turn the result into a reply.
void register_storage_commands(CommandTable& table) {
  namespace st = audio_v3::recording::storage;
  table.add("audio_v3_recorder_list_segments", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(options, required_arg<st::V3SegmentListOptions>(req, "options"));
    if (!req.app) return no_app(req);
    // The lambda shapes a successful listing only; with no segments it yields an empty JSON array,
    // not null.
    return reply_with(st::v3_list_segments(*req.app, options), [](const auto& list) {
      Json out = Json::array();
      for (const auto& info : list) out.push_back(info.to_json());
      return out;
    });
  });
  table.add("audio_v3_recorder_read_segment", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(options, required_arg<st::V3SegmentReadOptions>(req, "options"));
    if (!req.app) return no_app(req);
    // Segment bytes go out through reply_bytes and not as JSON, and are moved so that a whole
    // segment is not copied again.
    auto bytes = st::v3_recorder_read_segment(*req.app, options);
    if (!bytes) return reply_error(std::move(bytes.error()));
    return reply_bytes(std::move(*bytes));
  });
  table.add("audio_v3_recorder_discard_recording", Mode::Sync,
            [](CommandRequest& req) -> CommandResult {
              SARVO_BIND(options, required_arg<st::V3DiscardRecordingOptions>(req, "options"));
              if (!req.app) return no_app(req);
              // Discarding a recording whose folder is already gone succeeds, so repeating the
              // command does no harm.
              return reply_unit(st::v3_recorder_discard_recording(*req.app, options));
            });
}

}  // namespace sarvo::app
