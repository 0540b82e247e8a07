// The test sound as a real PipeWire playback stream of this process, in the session of
// scripts/test-env.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "recorder/capture/test_sound.h"
#include "tests/support/audio_test_env.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

// The global id of the node named `name` in a pw-dump, or -1.
std::int64_t nodeNamed(const Json& graph, const std::string& name) {
  for (const Json& object : graph) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const Json props = object["info"].value("props", Json::object());
    if (props.value("node.name", "") == name) return object["id"].get<std::int64_t>();
  }
  return -1;
}

// pw-dump asks every node for its parameters, our stream too: this process's PipeWire loop
// has to keep running meanwhile.
Json dumpWhilePumping() {
  auto dump = std::async(std::launch::async, graphDump);
  pumpUntil([&] { return dump.wait_for(0s) == std::future_status::ready; }, 20s);
  return Json::parse(dump.get());
}

bool linked(const Json& graph, std::int64_t from, std::int64_t to) {
  for (const Json& object : graph) {
    if (object.value("type", "") != "PipeWire:Interface:Link") continue;
    const Json& info = object["info"];
    if (info.value("output-node-id", -1) == from && info.value("input-node-id", -1) == to) {
      return true;
    }
  }
  return false;
}

TEST(TestSoundE2E, PlaysAsThisProcessesStreamIntoTheDefaultOutput) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  std::unique_ptr<TestSound> sound = makeSystemTestSound();
  sound->restart();
  Json graph;
  std::int64_t node = -1;
  const bool ready = pumpUntil(
      [&] {
        graph = dumpWhilePumping();
        node = nodeNamed(graph, "pellora-test-sound");
        return node >= 0 && linked(graph, node, nodeNamed(graph, kSpeakers));
      },
      10s);
  ASSERT_TRUE(ready) << "the sound never reached the default output";
  // Its owner is this process, as its client tells.
  std::string pid;
  for (const Json& object : graph) {
    if (object.value("id", -1) != node) continue;
    const Json props = object["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Stream/Output/Audio");
    const Json client = props.value("client.id", Json());
    for (const Json& other : graph) {
      if (other.value("type", "") == "PipeWire:Interface:Client" && other["id"] == client) {
        pid = other["info"]["props"].value("application.process.id", Json()).dump();
      }
    }
  }
  // A number or a string, as the client wrote it.
  const Json ownPid = std::to_string(getpid());
  EXPECT_TRUE(pid == ownPid.get<std::string>() || pid == ownPid.dump()) << pid;
  sound.reset();
  EXPECT_TRUE(
      pumpUntil([] { return nodeNamed(dumpWhilePumping(), "pellora-test-sound") < 0; }, 5s));
}

TEST(TestSoundE2E, SurvivesBeingDestroyedWhilePlaying) {
  PELLORA_REQUIRE_AUDIO_SESSION();
  // Each sound goes away while its data thread is filling buffers.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<TestSound> sound = makeSystemTestSound();
    sound->restart();
    pumpUntil([] { return false; }, 120ms);
    sound.reset();
  }
}

}  // namespace
}  // namespace pellora
