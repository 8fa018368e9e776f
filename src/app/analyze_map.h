// `velqa analyze FILE --map OUT.json`: the track map of the decoded audio, written to a file,
// with the map maker's progress on standard error.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace velqa::app {

// Returns the process exit code: 0 with the map written, 1 when the audio yields no map or
// the file cannot be written (said on `err`).
int writeAnalyzedMap(std::span<const float> left, std::span<const float> right, double sampleRate,
                     const std::string& path, std::ostream& err);

}  // namespace velqa::app
