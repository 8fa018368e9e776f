// libFuzzer target for the admission of a WebSocket client: whatever a client sends as its
// opening request (request line, headers, the token in the query), the admission answers,
// refuses or fails it without a crash, and admits only a request whose query carries the
// right token.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/admission_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velqa::test::AdmissionHarness harness;
  const auto outcome = harness.run(data, size);
  if (outcome == velqa::test::AdmissionHarness::Outcome::Admitted &&
      std::string(reinterpret_cast<const char*>(data), size)
              .find(std::string("token=") + velqa::test::AdmissionHarness::TOKEN) ==
          std::string::npos) {
    std::abort();
  }
  return 0;
}
