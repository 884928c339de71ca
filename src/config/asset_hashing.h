// Hashes of the interface's scripts for the page policy. Shared by the build step that embeds the
// interface (tools/embed_assets) and the program; it uses only the standard library and OpenSSL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarvo::config {

// "'sha256-<base64 of the SHA-256 of text>'" (53 characters).
std::string script_source_expression(std::string_view text);

// The listed hash of a script file: of its text with every CR LF written as LF (the audio
// worklets are stored with CR LF line endings; a file without CR hashes as stored).
std::string script_file_hash(std::string_view file_text);

// The exact text between the opening and the closing tag of each inline script element of an
// HTML page (a script element without a `src` attribute), in document order. Comments are
// skipped; tag and attribute names are matched without regard to case.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace sarvo::config
