/*
 * Matches a pid to an application's unique bus name, asking the daemon only about names not yet in
 * pids_. A pid or an explicit no-process answer is cached, but a missing answer is not, so the
 * next call asks again. A failed match is marked uncertain when some answer was missing.
 */
#include "recorder/meeting/atspi/application_directory.h"

namespace pellora::atspi {

ApplicationDirectory::Found ApplicationDirectory::find(BusDirectory& directory, std::int32_t pid) {
  const std::optional<std::vector<std::string>> applications = directory.applications();
  if (!applications) return {std::nullopt, false};
  std::vector<std::string> asked;
  for (const std::string& name : *applications) {
    if (!pids_.contains(name)) asked.push_back(name);
  }
  bool certain = true;
  if (!asked.empty()) {
    const std::vector<BusDirectory::ProcessId> answers = directory.processIds(asked);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      // When there are fewer answers than names, the rest default to noAnswer.
      const BusDirectory::ProcessId answer =
          i < answers.size() ? answers[i] : BusDirectory::ProcessId{};
      switch (answer.kind) {
        case BusDirectory::ProcessId::Kind::pid:
          pids_[asked[i]] = answer.pid;
          break;
        case BusDirectory::ProcessId::Kind::none:
          pids_[asked[i]] = kNoProcess;
          break;
        case BusDirectory::ProcessId::Kind::noAnswer:
          certain = false;
          break;
      }
    }
  }
  for (const std::string& name : *applications) {
    const auto known = pids_.find(name);
    if (known != pids_.end() && known->second == pid) return {name, true};
  }
  return {std::nullopt, certain};
}

}  // namespace pellora::atspi
