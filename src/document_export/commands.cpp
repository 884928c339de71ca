// The command that saves an exported document: raw body plus the "x-export-filename" header.
#include "document_export/commands.h"
#include "document_export/document_export.h"

namespace sarvo::document_export {
namespace {

bool header_bytes_allowed(std::string_view value) {
  for (unsigned char c : value)
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

app::CommandResult save_export_document(app::CommandRequest& req) {
  const auto* body = std::get_if<app::Bytes>(&req.payload);
  if (!body) return app::reply_error("Expected a binary document");
  auto header = req.headers.find("x-export-filename");
  if (header == req.headers.end() || !header_bytes_allowed(header->second))
    return app::reply_error("Missing document filename");
  const std::string& name = header->second;
  auto format = validate_export_document(name, *body);
  if (!format) return app::reply_error(format.error());
  if (!req.app) return app::reply_error("Document save task failed");
  // Asynchronous commands already run on the runtime's blocking pool, so the dialog and the write
  // run right here, without a time limit: the user takes their time.
  std::expected<bool, std::string> saved;
  try {
    saved = save_document_with_dialog(*req.app, name, *body, *format);
  } catch (...) {
    return app::reply_error("Document save task failed");
  }
  if (!saved) return app::reply_error(saved.error());
  return app::reply_value(Json(*saved));
}

}  // namespace
}  // namespace sarvo::document_export

namespace sarvo::app {

void register_document_export_commands(CommandTable& table) {
  table.add("save_export_document", Mode::Async, &document_export::save_export_document);
}

}  // namespace sarvo::app
