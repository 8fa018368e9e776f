// `velqa-tv`: the TV receiver. It advertises itself on the local network, takes pushes from a
// desktop, pulls LAN casts it finds (or the one given with --ws), plays what it receives and
// renders it with the TV policies, with the home grid driven by the arrow keys and Enter.
#pragma once

#include <string>
#include <vector>

namespace velqa::tv {

// Runs the receiver until its window closes (or --seconds ran out). `args` without the
// program name. The world families must be registered before.
int runTv(const std::vector<std::string>& args);

}  // namespace velqa::tv
