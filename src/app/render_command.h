// `velqa render`: the frame loop headless on a fixed frame clock, to PNG frames and a trace.
#pragma once

#include <iosfwd>

#include "app/cli.h"

namespace velqa::app {

// Returns the process exit code; reports progress and errors on `err`.
int runRender(const RenderOptions& options, std::ostream& err);

}  // namespace velqa::app
