// Puts the whole test process into a network namespace of its own with only a loopback
// interface, before main() and before any thread exists, so that nothing a test starts (a
// cast's advertisement, say) can reach a real network. Linked into test binaries that need
// it; privateNetwork() tells whether it worked (it needs root).
#pragma once

namespace velqa::test {
bool privateNetwork();
}
