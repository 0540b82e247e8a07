// `pellora-recorder disk-protection` on this machine's own disks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"

namespace pellora {
namespace {

// Runs the recorder's disk-protection command on a path, checks that it exits 0 and prints exactly
// one line, and returns that line parsed; with no output it returns an empty JSON value.
nlohmann::json probe(const std::string& path) {
  const testing::ProcessResult result =
      testing::runProcess({PELLORA_RECORDER_PATH, "disk-protection", "--path", path});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.lines.size(), 1u) << result.out;
  if (result.lines.empty()) return {};
  const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
  // Every member is written, absent ones as null, in this order.
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this list proves all eight members are present;
  // the raw-text prefix check below is what pins the written order.
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "id", "name", "raw", "scheme", "state", "type",
                                            "v"}));
  EXPECT_EQ(line["v"], 1);
  EXPECT_EQ(line["type"], "diskProtection");
  // rfind with start 0 can only match at the front, so this is a starts-with test on the unparsed
  // line.
  EXPECT_EQ(result.lines[0].rfind(R"({"v":1,"type":"diskProtection","state":)", 0), 0u);
  return line;
}

TEST(DiskProtectionCommandTest, ReadsTheStartupDisk) {
  const nlohmann::json line = probe("/");
  EXPECT_EQ(line["disk"], "system");
  EXPECT_EQ(line["id"], "system");
  EXPECT_EQ(line["scheme"], "dm-crypt");
  EXPECT_TRUE(line["name"].is_null());
  const std::string state = line["state"];
  // Whether this machine's startup disk is encrypted varies, so either a definite state with its
  // matching raw text or unknown with no raw text passes.
  if (state == "on" || state == "off") {
    EXPECT_EQ(line["raw"], std::string("dm-crypt=") + (state == "on" ? "true" : "false"));
  } else {
    EXPECT_EQ(state, "unknown");
    EXPECT_TRUE(line["raw"].is_null());
  }
}

TEST(DiskProtectionCommandTest, MissingPathIsUnknown) {
  const nlohmann::json line = probe("/no/such/folder/anywhere");
  EXPECT_EQ(line["state"], "unknown");
  EXPECT_EQ(line["disk"], "other");
  EXPECT_TRUE(line["scheme"].is_null());
  EXPECT_TRUE(line["raw"].is_null());
}

}  // namespace
}  // namespace pellora
