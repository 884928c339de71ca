// Saving a document that the service exported (PDF or Word) where the user chooses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "bridge/app_handle.h"

namespace sarvo::document_export {

inline constexpr std::size_t max_document_bytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t min_name_bytes = 6;
inline constexpr std::size_t max_name_bytes = 100;

// What the checks recognised: shown as the dialog's single file-type filter.
struct ExportDocumentFormat {
  std::string_view label;      // "PDF" or "Word"
  std::string_view extension;  // "pdf" or "docx"
  friend bool operator==(const ExportDocumentFormat&, const ExportDocumentFormat&) = default;
};
inline constexpr ExportDocumentFormat pdf_format{"PDF", "pdf"};
inline constexpr ExportDocumentFormat word_format{"Word", "docx"};

// Checks the proposed name and the body; pure.
std::expected<ExportDocumentFormat, std::string> validate_export_document(
    std::string_view file_name, std::span<const uint8_t> body);

// Shows the save dialog (filter and preset name) and writes the body to the chosen file.
// true: written; false: the user cancelled. Blocks until the user answers.
std::expected<bool, std::string> save_document_with_dialog(const app::AppHandle& app,
                                                           std::string_view file_name,
                                                           std::span<const uint8_t> body,
                                                           ExportDocumentFormat format);

// Writes the body to `target` without ever leaving it half-written: a temporary file beside it
// is written and flushed, then renamed over it. A file that exists keeps its content when any
// step fails. The error is the operating system's reason (for tests; callers show a fixed text).
std::expected<void, std::string> write_document_file(const std::filesystem::path& target,
                                                     std::span<const uint8_t> body);

}  // namespace sarvo::document_export
