#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace pellora {

// Installed versions of executables, each searched once, on a worker thread: finding the
// package that owns a file reads every package's file list, which takes far longer than a
// look may hold the main thread. The worker starts with the first question and is stopped and
// joined with the object; a search in progress sees the stop between files.
//
// `version` is called on one thread (the main thread); the worker touches only the queue and
// the results, under `lock_`, and never holds it across a search.
// A version as far as it is known: still being looked for, or settled, with the version found
// or none when the search ended without one.
struct VersionLookup {
  bool settled = false;
  std::optional<std::string> version;  // once settled

  static VersionLookup found(std::optional<std::string> version) {
    return {true, std::move(version)};
  }
  bool operator==(const VersionLookup&) const = default;
};

class ExecutableVersions {
 public:
  using Search =
      std::function<std::optional<std::string>(const std::filesystem::path&, std::stop_token)>;

  explicit ExecutableVersions(Search search) : search_(std::move(search)) {}
  ~ExecutableVersions();
  ExecutableVersions(const ExecutableVersions&) = delete;
  ExecutableVersions& operator=(const ExecutableVersions&) = delete;

  // Settled once the search for `executable` ended (which may have found none); not settled
  // while it is still searched. The first question about an executable queues its search.
  VersionLookup version(const std::filesystem::path& executable);

 private:
  void run(std::stop_token stop);

  Search search_;
  std::mutex lock_;
  std::condition_variable_any queued_;
  std::deque<std::filesystem::path> queue_;
  // An entry for every executable asked about, settled once the search ended.
  std::map<std::filesystem::path, VersionLookup> results_;
  // Last, so it stops and joins before the members it uses go.
  std::jthread worker_;
};

}  // namespace pellora
