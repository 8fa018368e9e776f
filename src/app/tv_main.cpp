// Entry point of `velqa-tv`, the TV receiver: the world families, then the receiver.
#include <string>
#include <vector>

#include "app/composition.h"
#include "tv/tv_app.h"

int main(int argc, char** argv) {
  velqa::app::registerWorldFamilies();
  return velqa::tv::runTv(std::vector<std::string>(argv + 1, argv + argc));
}
