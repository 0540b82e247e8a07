#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/meeting/atspi/application_directory.h"

namespace pellora::atspi::testing {

// A scriptable bus: the registry's answer and each name's answer are set by the test; every
// question is recorded.
class FakeBusDirectory : public BusDirectory {
 public:
  std::optional<std::vector<std::string>> applications() override {
    ++registryLookups;
    return registry;
  }
  std::vector<ProcessId> processIds(const std::vector<std::string>& names) override {
    std::vector<ProcessId> answers;
    for (const std::string& name : names) {
      asked.push_back(name);
      const auto answer = pids.find(name);
      answers.push_back(answer != pids.end() ? answer->second : ProcessId{});
    }
    return answers;
  }

  // Nothing: the registry does not answer.
  std::optional<std::vector<std::string>> registry = std::vector<std::string>{};
  // A name missing here does not answer in time.
  std::map<std::string, ProcessId> pids;

  int registryLookups = 0;
  std::vector<std::string> asked;
};

}  // namespace pellora::atspi::testing
