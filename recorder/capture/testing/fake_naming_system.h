#pragma once

// A fake /proc tree and applications folder in a temporary directory, for naming tests.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace pellora::testing {

class FakeSystem {
 public:
  struct Process {
    std::int32_t parent = 1;
    std::string comm{};
    std::string exe{};      // empty: no readable exe link
    std::string cmdline{};  // the cmdline file's bytes, arguments ending in NULs
    std::string environ{};
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    std::optional<std::string> flatpakInfo{};
    // Field 22 of stat: a new value is a new process with the same pid.
    std::uint64_t startTime = 1;
  };

  FakeSystem() {
    std::filesystem::create_directories(proc());
    std::filesystem::create_directories(applications());
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  std::filesystem::path proc() const { return root_ / "proc"; }
  std::filesystem::path applications() const { return root_ / "applications"; }
  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  void addProcess(std::int32_t pid, const Process& process) {
    const auto folder = proc() / std::to_string(pid);
    std::filesystem::create_directories(folder);
    write(folder / "stat", std::to_string(pid) + " (" + process.comm + ") S " +
                               std::to_string(process.parent) +
                               " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                               std::to_string(process.startTime) + " 0 0\n");
    write(folder / "comm", process.comm + "\n");
    write(folder / "environ", process.environ);
    write(folder / "cmdline", process.cmdline);
    write(folder / "cgroup", process.cgroup);
    if (!process.exe.empty()) std::filesystem::create_symlink(process.exe, folder / "exe");
    if (process.flatpakInfo) {
      std::filesystem::create_directories(folder / "root");
      write(folder / "root" / ".flatpak-info", *process.flatpakInfo);
    }
  }

  void removeProcess(std::int32_t pid) {
    std::filesystem::remove_all(proc() / std::to_string(pid));
  }

  // An executable file `relative` under the fake root; its absolute path. GIO loads a
  // desktop file only when the program of its Exec line exists.
  std::string addProgram(const std::string& relative) {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    write(file, "#!/bin/sh\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
  }

  // A desktop file `relative` (e.g. "zoom.desktop" or "kde/app.desktop") under the
  // applications folder.
  std::filesystem::path addDesktopFile(const std::string& relative, const std::string& name,
                                       const std::string& exec, const std::string& extra = "") {
    const auto file = applications() / relative;
    std::filesystem::create_directories(file.parent_path());
    write(file,
          "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    return file;
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

 private:
  pellora::testing::TempDir temp_{"pellora-watchmic"};
  const std::filesystem::path root_ = temp_.path();
};

}  // namespace pellora::testing
