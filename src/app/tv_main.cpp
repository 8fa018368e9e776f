// Entry point of `velqa-tv`, the TV receiver: the world families, then the receiver.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/composition.h"
#include "tv/tv_app.h"

int main(int argc, char** argv) {
  velqa::app::registerWorldFamilies();
  try {
    return velqa::tv::runTv(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // No window (no display), or no port to listen on.
    std::fprintf(stderr, "velqa-tv: %s\n", e.what());
    return 1;
  }
}
