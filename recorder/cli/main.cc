#include <cstdlib>
#include <string>
#include <vector>

#include "recorder/cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Exit directly: sessions may leave detached threads (the stdin reader) blocked in reads.
  std::_Exit(pellora::runRecorder(arguments));
}
