// `velqa analyze FILE`: decodes an audio file, runs the musical analyzer over it on a fixed
// 60 fps frame clock and prints one JSON object (tempo, beats, downbeats, key, sections);
// `--frames FILE` also writes one JSON line per analysed frame.
#pragma once

#include <iosfwd>
#include <string>

#include "app/cli.h"

namespace velqa::app {

// Returns the process exit code; the result goes to `out`, progress and errors to `err`.
int runAnalyze(const AnalyzeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velqa::app
