#include "app/run.h"

#include <cstdlib>

namespace sarvo::app {

[[noreturn]] void run() { std::exit(0); }

}  // namespace sarvo::app
