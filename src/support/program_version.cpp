/*
 * Returns the version constant through a function, so callers need only its declaration.
 */
#include "support/program_version.h"

#include "support/version.h"

namespace sarvo {
const char* program_version() { return kVersion; }
}  // namespace sarvo
