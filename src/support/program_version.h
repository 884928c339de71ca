// The program's version as text, for code that only passes it on. Its one definition
// (program_version.cpp) includes the generated support/version.h, so a build of another version
// recompiles that file alone, not every file that includes a header holding a default version.
#pragma once

namespace sarvo {
const char* program_version();
}  // namespace sarvo
