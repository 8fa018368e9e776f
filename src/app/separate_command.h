// `velqa separate FILE --out DIR`: separates a song into four stems with the built-in
// separator (through the stem cache) and writes them as WAV files, with a progress bar.
#pragma once

#include <iosfwd>

#include "app/cli.h"

namespace velqa::app {

// Returns the process exit code; the progress bar and errors go to `err`.
int runSeparate(const SeparateOptions& options, std::ostream& err);

}  // namespace velqa::app
