// Takes the clean argument list and prints it with the number of arguments
// the system shows for the process afterwards.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "desktop/desktop.h"

int main(int argc, char** argv) {
  auto args = velt::desktop::take_clean_arguments(argc, argv);
  size_t visible = 0;
  for (const auto& a : velt::desktop::process_arguments())
    if (!a.empty()) ++visible;
  std::printf("taken=%s visible=%zu\n", nlohmann::json(args).dump().c_str(), visible);
  return 0;
}
