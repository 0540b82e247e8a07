// The element reads on a scripted connection: which calls an element costs, the order they
// leave in, what one look hands the next, and that nothing outlives a look.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "recorder/meeting/atspi/element_reader.h"
#include "recorder/meeting/atspi/testing/fake_transport.h"
#include "recorder/meeting/testing/simulated_meeting_clock.h"

namespace pellora::atspi {
namespace {

using namespace std::chrono_literals;
using pellora::testing::SimulatedMeetingClock;
using testing::FakeTransport;
using Methods = std::vector<std::string>;

// kApp is the bus name put into every child list and passed to every read.
constexpr const char* kApp = ":1.5";
constexpr std::uint32_t kPanel = 39, kLabel = 29, kEntry = 79;

// Describes one scripted element. Setting attributesInProperties to false leaves Attributes out of
// the GetAll reply.
struct Scripted {
  std::string path;
  std::uint32_t role = kPanel;
  std::vector<std::string> children{};
  bool editable = false;
  // The Accessible properties carry the object attributes (as the browser's do).
  bool attributesInProperties = true;
};

// Builds a GVariant text reply of (bus name, object path) pairs. An empty list needs the @a(so)
// annotation because [] alone has no type; {"/a"} gives ([(':1.5', objectpath '/a')],).
std::string childList(const std::vector<std::string>& paths) {
  if (paths.empty()) return "(@a(so) [],)";
  std::string list = "([";
  for (const std::string& path : paths) {
    // The list is "([" (two characters) until the first entry is added, so a separator goes before
    // every entry but the first.
    if (list.size() > 2) list += ", ";
    list += std::string("('") + kApp + "', objectpath '" + path + "')";
  }
  return list + "],)";
}

// Scripts all five replies the reader may ask of an element. Name is set to the path, so the
// titles a look reads back are the element paths.
void script(FakeTransport& transport, const Scripted& element) {
  transport.answer(element.path, "GetRole", "(uint32 " + std::to_string(element.role) + ",)");
  transport.answer(element.path, "GetState",
                   element.editable ? "([uint32 128, 0],)" : "([uint32 0, 0],)");
  transport.answer(element.path, "GetAll",
                   "({'Name': <'" + element.path + "'>, 'ChildCount': <int32 " +
                       std::to_string(element.children.size()) + ">" +
                       (element.attributesInProperties ? ", 'Attributes': <@a{ss} {}>" : "") +
                       "},)");
  transport.answer(element.path, "GetChildren", childList(element.children));
  transport.answer(element.path, "GetAttributes", "(@a{ss} {},)");
}

// A window with two panels of labels: /w { /a { /a1 /a2 } /b { /b1 } }.
void scriptWindow(FakeTransport& transport) {
  // The root of the application lists one window, /w.
  transport.answer(kRootPath, "GetChildren", childList({"/w"}));
  script(transport, {"/w", kPanel, {"/a", "/b"}});
  script(transport, {"/a", kPanel, {"/a1", "/a2"}});
  script(transport, {"/b", kPanel, {"/b1"}});
  for (const char* label : {"/a1", "/a2", "/b1"}) script(transport, {label, kLabel});
}

// The pre-order of scriptWindow's tree. It is also the title list look returns for it, since each
// Name equals its path.
const std::vector<std::string> kDepthFirst{"/w", "/a", "/a1", "/a2", "/b", "/b1"};

// A scripted connection and the time it runs on.
struct Bus {
  // transport is built from clock, so clock must stay declared first.
  SimulatedMeetingClock clock;
  FakeTransport transport{clock};
};

// One look: the application's windows walked whole; the titles read, depth-first.
std::vector<std::string> look(Requests& requests, ElementReader& reader,
                              ElementReader::Known& previous) {
  MeetingClock& clock = requests.clock();
  // The look's deadline is 10 s from now. previous hands startLook what the last look learnt.
  reader.startLook(clock.now() + 10s, previous);
  // The walker's limits are passed as given. It reads attributes through the reader and takes its
  // time from the same simulated clock.
  MeetingTreeWalker<Element, ElementHash> walker(
      {4000, 10000.0, 128}, [&](const Element& element) { return reader.attributes(element); },
      [&] { return clock.nowNs(); });
  const auto walked = walker.walk([&] { return reader.applicationChildren(kApp); }, false);
  // finish returns what this look learnt, which the next call receives as previous.
  previous = reader.finish();
  std::vector<std::string> titles;
  // Collects titles in pre-order, each node before its subtree. A missing title becomes an empty
  // string.
  const std::function<void(const std::vector<MeetingNode>&)> collect = [&](const auto& nodes) {
    for (const MeetingNode& node : nodes) {
      titles.push_back(node.title.value_or(""));
      collect(node.children);
    }
  };
  collect(walked.windows);
  return titles;
}

// Each case reads the single element /e and lists, in order, only the calls sent to /e.
TEST(ElementReader, AnElementCostsOnlyTheCallsItsRepliesLeaveOpen) {
  const struct {
    std::string name;
    Scripted element;
    std::optional<std::string> properties;  // replaces the scripted GetAll reply when set
    Methods calls;
  } cases[] = {
      {"a leaf", {"/e", kLabel}, std::nullopt, {"GetRole", "GetState", "GetAll"}},
      {"a parent",
       {"/e", kPanel, {"/c"}},
       std::nullopt,
       {"GetRole", "GetState", "GetAll", "GetChildren"}},
      {"an editable element with children",
       {"/e", kEntry, {"/c"}, true},
       std::nullopt,
       {"GetRole", "GetState", "GetAll"}},
      {"properties without attributes",
       {"/e", kLabel, {}, false, false},
       std::nullopt,
       {"GetRole", "GetState", "GetAll", "GetAttributes"}},
      {"properties the application refused",
       {"/e", kLabel},
       "",
       {"GetRole", "GetState", "GetAll", "GetChildren", "GetAttributes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    FakeTransport& transport = bus.transport;
    script(transport, c.element);
    // A set value turns the GetAll answer into nullopt, which the fake answers as an error; the
    // string itself is not used. A refused GetAll leaves the child count and attributes unknown,
    // so GetChildren and GetAttributes follow.
    if (c.properties) transport.answers["/e GetAll"] = std::nullopt;
    Requests requests(transport, bus.clock);
    ElementReader reader(requests);
    // The result only needs to be present; the calls sent are what the case checks.
    ASSERT_TRUE(reader.attributes({kApp, "/e"}));
    Methods calls;
    for (const auto& sent : transport.sent) {
      if (sent.path == "/e") calls.push_back(sent.method);
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// With a one-hour lifetime the second look reuses each role, so GetRole is sent once per path. A
// zero lifetime makes every path's role be read again, twice in all, while GetState is sent at
// both looks either way.
TEST(ElementReader, ARoleIsReadOncePerPathAndTheStateAtEveryLook) {
  for (const auto lifetime : {std::chrono::hours(1), std::chrono::hours(0)}) {
    SCOPED_TRACE(lifetime.count());
    Bus bus;
    FakeTransport& transport = bus.transport;
    scriptWindow(transport);
    Requests requests(transport, bus.clock);
    ElementReader reader(requests, lifetime);
    ElementReader::Known previous;
    EXPECT_EQ(look(requests, reader, previous), kDepthFirst);
    EXPECT_EQ(look(requests, reader, previous), kDepthFirst);
    const std::size_t roleReads = lifetime.count() > 0 ? 1 : 2;
    for (const std::string& path : kDepthFirst) {
      SCOPED_TRACE(path);
      EXPECT_EQ(std::ranges::count(transport.pathsOf("GetRole"), path), roleReads);
      EXPECT_EQ(std::ranges::count(transport.pathsOf("GetState"), path), 2);
    }
  }
}

TEST(ElementReader, CallsLeaveInDepthFirstOrderAndALookAsksForThePreviousOneFirst) {
  Bus bus;
  FakeTransport& transport = bus.transport;
  scriptWindow(transport);
  // One call at a time, answered one per poll: the queue alone decides the order.
  Requests requests(transport, bus.clock, 1);
  ElementReader reader(requests);
  reader.startLook(bus.clock.now() + 10s);
  ASSERT_EQ(reader.applicationChildren(kApp).size(), 1u);
  while (requests.inFlight() + requests.queued() > 0) requests.poll(bus.clock.now() + 1s);
  EXPECT_EQ(transport.pathsOf("GetAll"), kDepthFirst);
  reader.finish();

  // A look of the walker, then the next look's reads before anything is walked.
  ElementReader::Known previous;
  look(requests, reader, previous);
  ASSERT_EQ(previous.size(), kDepthFirst.size());
  transport.sent.clear();
  // Starting a look with previous sends reads for the known elements before anything is walked.
  reader.startLook(bus.clock.now() + 10s, previous);
  while (requests.inFlight() + requests.queued() > 0) requests.poll(bus.clock.now() + 1s);
  EXPECT_EQ(transport.pathsOf("GetState"), kDepthFirst);
  // Roles kept from the earlier looks are not asked again.
  EXPECT_EQ(transport.pathsOf("GetRole"), Methods{});
  // An element that had children is asked for them with its first calls, not a round later.
  ASSERT_GE(transport.sent.size(), 3u);
  // The third call sent is /w's GetChildren.
  EXPECT_EQ(transport.sent[2], (FakeTransport::Sent{"/w", "GetChildren", kApp}));
  reader.finish();
}

TEST(ElementReader, ALookShowsTheRowsThePageHasNowAndNoneItDropped) {
  Bus bus;
  FakeTransport& transport = bus.transport;
  transport.answer(kRootPath, "GetChildren", childList({"/list"}));
  script(transport, {"/list", kPanel, {"/r1", "/r2"}});
  script(transport, {"/r1", kLabel});
  script(transport, {"/r2", kLabel});
  Requests requests(transport, bus.clock);
  ElementReader reader(requests);
  ElementReader::Known previous;
  EXPECT_EQ(look(requests, reader, previous), (Methods{"/list", "/r1", "/r2"}));

  // /r1 leaves (its object is gone: errors), /r3 comes.
  script(transport, {"/list", kPanel, {"/r2", "/r3"}});
  // Every read of /r1 now answers with an error, as for an object that is gone.
  for (const char* method : {"GetRole", "GetState", "GetAll", "GetChildren"}) {
    transport.answer("/r1", method, std::nullopt);
  }
  script(transport, {"/r3", kLabel});
  EXPECT_EQ(look(requests, reader, previous), (Methods{"/list", "/r2", "/r3"}));
  // A third look still leaves /r1 out, so an element handed on in previous does not bring back a
  // row the page dropped.
  EXPECT_EQ(look(requests, reader, previous), (Methods{"/list", "/r2", "/r3"}));
}

TEST(ElementReader, NoWaitOutlastsTheLookAndNothingOutlastsItsEnd) {
  Bus bus;
  FakeTransport& transport = bus.transport;
  script(transport, {"/slow", kLabel});
  // An erased answer is never given, unlike a nullopt answer, which is an error reply.
  transport.answers.erase("/slow GetAll");  // never answered
  // A time-out far past the look: the look's end, not the time-out, ends the wait.
  Requests requests(transport, bus.clock, Requests::kDefaultMaxInFlight, 60s);
  ElementReader reader(requests);
  const auto start = bus.clock.now();
  reader.startLook(start + 20ms);
  // attributes gives up when the look's 20 ms deadline is reached, and the simulated clock stops
  // exactly there.
  EXPECT_EQ(reader.attributes({kApp, "/slow"}), std::nullopt);
  EXPECT_EQ(bus.clock.now(), start + 20ms);
  EXPECT_EQ(requests.inFlight(), 1u);
  reader.finish();
  // Forgotten, the call keeps its place in flight until its answer comes; the answer belongs
  // to no call.
  EXPECT_EQ(requests.inFlight(), 1u);
  // Scripting the reply now lets the next poll answer the forgotten call, leaving nothing in
  // flight or queued.
  script(transport, {"/slow", kLabel});
  requests.poll(bus.clock.now());
  EXPECT_EQ(requests.inFlight() + requests.queued(), 0u);
}

// wait returns true in all four cases. A reply is answered and has a reply; an error is answered
// with none. A missing answer waits out the full 20 ms time-out and counts as unanswered, and a
// lost connection ends the call at once with no reply.
TEST(Requests, ACallEndsWithItsReplyItsErrorItsTimeOutOrTheConnection) {
  const struct {
    std::string name;
    // An outer nullopt leaves the call unscripted, while an inner nullopt scripts an error reply.
    std::optional<std::optional<std::string>> answer;  // none: never answered
    bool connected;
    bool hasReply;
    bool answered;
    std::chrono::milliseconds waited;
  } cases[] = {
      {"a reply", std::optional<std::string>("(uint32 7,)"), true, true, true, 0ms},
      {"an error of the application", std::optional<std::string>(), true, false, true, 0ms},
      {"no answer in time", std::nullopt, true, false, false, 20ms},
      {"the connection gone", std::optional<std::string>("(uint32 7,)"), false, false, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    FakeTransport& transport = bus.transport;
    transport.isConnected = c.connected;
    if (c.answer) transport.answers["/e GetRole"] = *c.answer;
    // At most two calls in flight, with a 20 ms time-out.
    Requests requests(transport, bus.clock, 2, 20ms);
    const auto start = bus.clock.now();
    const Requests::Id id = requests.call(kApp, "/e", "org.a11y.atspi.Accessible", "GetRole");
    ASSERT_TRUE(requests.wait(id));
    EXPECT_EQ(bus.clock.now() - start, c.waited);
    EXPECT_EQ(requests.reply(id) != nullptr, c.hasReply);
    EXPECT_EQ(requests.answered(id), c.answered);
  }
}

TEST(Requests, AtMostTheLimitIsInFlightAndTheRestLeavesInKeyOrder) {
  Bus bus;
  FakeTransport& transport = bus.transport;
  // With a limit of two, /3 and /1 leave at once in call order. /0 and /2 wait in the queue and
  // leave by key, lowest first, not in the order they were called.
  Requests requests(transport, bus.clock, 2);
  const struct {
    const char* path;
    std::uint32_t key;
  } calls[] = {{"/3", 3}, {"/1", 1}, {"/2", 2}, {"/0", 0}};
  for (const auto& call : calls) {
    // The braced value is the call's ordering key, used only while the call waits in the queue.
    requests.call(kApp, call.path, "org.a11y.atspi.Accessible", "GetRole", std::nullopt,
                  {call.key});
  }
  EXPECT_EQ(requests.inFlight(), 2u);
  for (const char* path : {"/3", "/1", "/2", "/0"})
    transport.answer(path, "GetRole", "(uint32 1,)");
  while (requests.inFlight() + requests.queued() > 0) requests.poll(bus.clock.now() + 1s);
  // The first two left at once; the queued ones by key.
  EXPECT_EQ(transport.pathsOf("GetRole"), (Methods{"/3", "/1", "/0", "/2"}));
}

}  // namespace
}  // namespace pellora::atspi
