#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"

#include "recorder/meeting/atspi/atspi_bus.h"
#include "recorder/meeting/atspi/libdbus_transport.h"
#include "recorder/meeting/meeting_app_reader.h"
#include "recorder/meeting/system_meeting_accessibility.h"

namespace pellora::atspi {

namespace {

using AppReader = MeetingAppReader<Element, ElementHash>;

// One running process for a watch. The application object is looked up until the process
// shows up on the bus and then kept for the reader's life. Everything a read asks the bus
// counts in its time: the registry and process-id lookups, switching the browser's web tree
// on, and the walk, which gets what they left of the budget.
class AtspiProcessReader final : public MeetingProcessReader {
 public:
  AtspiProcessReader(AtspiMeetingAccessibility& bus, MeetingTarget target,
                     const MeetingAdapter& adapter)
      : bus_(bus),
        target_(target),
        usesWebAccessibility_(adapter.usesWebAccessibility()),
        scoped_(adapter.scope().has_value()),
        reader_(std::move(target), adapter,
                MeetingAppPlatform<Element>{
                    [this] {
                      return application_ ? bus_.elements().applicationChildren(*application_)
                                          : std::vector<Element>{};
                    },
                    [this](const Element& element) { return bus_.elements().attributes(element); },
                    [this] { return bus_.clock().nowNs(); },
                    // Switched on in read(), inside the read's time.
                    {}}) {}

  const MeetingTarget& target() const override { return target_; }

  MeetingRead read(const MeetingWalkBudget& budget) override {
    const std::uint64_t startedNs = bus_.clock().nowNs();
    if (!bus_.connected()) return unreachable();
    if (!application_ || connection_ != bus_.connectionNumber()) {
      // Unique names belong to the connection that heard them: the application's, and those
      // of every element the last look read, mean nothing on another.
      application_.reset();
      previous_.clear();
      const ApplicationDirectory::Found found = bus_.applicationBus(target_.pid);
      // The lookup finds a bus that went away since the check above and connects again; when
      // that fails, nothing is left to read with.
      if (!bus_.isOpen()) return unreachable();
      application_ = found.bus;
      certain_ = found.certain;
      connection_ = bus_.connectionNumber();
    }
    if (application_ && usesWebAccessibility_) {
      WebAccessibility::shared().ensureOn(bus_.requests(), *application_, target_.pid);
    }
    const double lookupMs = static_cast<double>(bus_.clock().nowNs() - startedNs) / 1e6;
    MeetingRead read;
    if (lookupMs < budget.maxMilliseconds) {
      const double walkMs = budget.maxMilliseconds - lookupMs;
      // A discovery walk may take longer than the look (the scoped reader widens its budget):
      // no reply is waited for past the longer of the two.
      const double waitMs =
          scoped_ ? std::max(walkMs, ScopedMeetingReader<Element>::discoveryMilliseconds) : walkMs;
      bus_.elements().startLook(
          bus_.clock().now() + std::chrono::duration_cast<MeetingClock::duration>(
                                   std::chrono::duration<double, std::milli>(waitMs)),
          previous_, application_);
      read = reader_.read({budget.maxNodes, walkMs, budget.maxDepth});
      read.walk.truncated = read.walk.truncated || bus_.elements().expired();
    } else {
      read.walk.truncated = true;
    }
    read.walk.ms += lookupMs;
    // The look's deadline: nothing of this read stays queued or in flight. What it read is
    // asked for first at the next look.
    previous_ = bus_.elements().finish();
    return read;
  }

  void scopedReadFailed() override { reader_.scopedReadFailed(); }
  bool isOnBus() const override { return application_.has_value() || !certain_; }

 private:
  // No look: the bus is out of reach, and nothing is known of the process on it.
  MeetingRead unreachable() {
    application_.reset();
    previous_.clear();
    certain_ = false;
    return {};
  }

  AtspiMeetingAccessibility& bus_;
  MeetingTarget target_;
  bool usesWebAccessibility_;
  bool scoped_;
  // The elements the last look read, with their places in the tree.
  ElementReader::Known previous_;
  std::optional<std::string> application_;
  // The last lookup heard every answer, so a missing application means absent.
  bool certain_ = false;
  std::uint64_t connection_ = 0;
  AppReader reader_;
};

// The registry and the bus daemon, asked through the connection's pipelined requests.
class RequestsDirectory final : public BusDirectory {
 public:
  explicit RequestsDirectory(Requests& requests) : requests_(requests) {}
  ~RequestsDirectory() override { requests_.reset(); }

  std::optional<std::vector<std::string>> applications() override {
    const Requests::Id registry = requests_.call("org.a11y.atspi.Registry", kRootPath,
                                                 "org.a11y.atspi.Accessible", "GetChildren");
    requests_.wait(registry);
    if (requests_.reply(registry) == nullptr) return std::nullopt;
    std::vector<std::string> names;
    for (const Element& application : parseChildren(requests_.reply(registry))) {
      names.push_back(application.bus);
    }
    return names;
  }

  std::vector<ProcessId> processIds(const std::vector<std::string>& names) override {
    std::vector<Requests::Id> ids;
    for (const std::string& name : names) {
      ids.push_back(requests_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID", name));
    }
    std::vector<ProcessId> answers;
    for (const Requests::Id id : ids) {
      requests_.wait(id);
      const auto pid = parseUint(requests_.reply(id));
      if (pid) {
        answers.push_back({ProcessId::Kind::pid, static_cast<std::int32_t>(*pid)});
      } else {
        answers.push_back(
            {requests_.answered(id) ? ProcessId::Kind::none : ProcessId::Kind::noAnswer});
      }
    }
    return answers;
  }

 private:
  Requests& requests_;
};

}  // namespace

WebAccessibility& WebAccessibility::shared() {
  static WebAccessibility instance;
  return instance;
}

bool WebAccessibility::ensureOn(Requests& requests, const std::string& bus, std::int32_t pid) {
  {
    std::lock_guard guard(lock_);
    if (turnedOn_.contains(pid)) return false;
  }
  const Requests::Id id =
      requests.call(bus, kRootPath, "org.a11y.atspi.Accessible", "GetAttributes");
  requests.wait(id);
  if (requests.reply(id) == nullptr) return false;
  std::lock_guard guard(lock_);
  return turnedOn_.insert(pid).second;
}

WebAccessibility::Previous WebAccessibility::previous(std::int32_t pid) const {
  std::lock_guard guard(lock_);
  return turnedOn_.contains(pid) ? Previous::on : Previous::unknown;
}

std::vector<std::int32_t> WebAccessibility::restoreAll() {
  std::set<std::int32_t> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(turnedOn_);
  }
  return {taken.begin(), taken.end()};
}

AtspiMeetingAccessibility::BusConnection AtspiMeetingAccessibility::connectToDesktopBus() {
  const BusAddress found = findBusAddress();
  if (found.address.empty()) return {nullptr, "no address: " + found.failure};
  LibdbusTransport::Opened opened = LibdbusTransport::open(found.address, kConnectTimeout);
  if (!opened.transport) return {nullptr, found.address + ": " + opened.failure};
  return {std::move(opened.transport), {}};
}

AtspiMeetingAccessibility::AtspiMeetingAccessibility(Connect connect, MeetingClock& clock,
                                                     AppNaming::Roots roots)
    : connect_(std::move(connect)), clock_(clock), targets_(std::move(roots)) {}

AtspiMeetingAccessibility::~AtspiMeetingAccessibility() {
  // The reader and the requests refer to the transport: they go first.
  elements_.reset();
  requests_.reset();
}

bool AtspiMeetingAccessibility::connected() {
  if (transport_) {
    // Reads what has arrived without waiting, which is how a bus that went away shows.
    requests_->poll(clock_.now());
    if (transport_->connected()) return true;
  }
  elements_.reset();
  requests_.reset();
  transport_.reset();
  applications_.forget();
  BusConnection connection = connect_();
  failure_ = std::move(connection.failure);
  transport_ = std::move(connection.transport);
  if (!transport_) return false;
  ++connectionNumber_;
  requests_ = std::make_unique<Requests>(*transport_, clock_);
  elements_ = std::make_unique<ElementReader>(*requests_);
  return true;
}

bool AtspiMeetingAccessibility::isTrusted() { return connected(); }

std::vector<MeetingTarget> AtspiMeetingAccessibility::targets(
    std::span<const std::string_view> appIds, std::span<const std::string_view> executables) {
  return targets_.list(appIds, executables);
}

ApplicationDirectory::Found AtspiMeetingAccessibility::applicationBus(std::int32_t pid) {
  if (!connected()) return {std::nullopt, false};
  RequestsDirectory directory(*requests_);
  return applications_.find(directory, pid);
}

std::unique_ptr<MeetingProcessReader> AtspiMeetingAccessibility::reader(
    const MeetingTarget& target, const MeetingAdapter& adapter) {
  return std::make_unique<AtspiProcessReader>(*this, target, adapter);
}

CapturedWindows AtspiMeetingAccessibility::capture(const MeetingTarget& target,
                                                   const MeetingWalkBudget& budget,
                                                   bool enableWebAccessibility) {
  const auto application = applicationBus(target.pid).bus;
  if (!application) return {};
  if (enableWebAccessibility)
    WebAccessibility::shared().ensureOn(*requests_, *application, target.pid);
  elements_->startLook(clock_.now() +
                       std::chrono::duration_cast<MeetingClock::duration>(
                           std::chrono::duration<double, std::milli>(budget.maxMilliseconds)));
  MeetingTreeWalker<Element, ElementHash> walker(
      budget, [this](const Element& element) { return elements_->attributes(element); },
      [this] { return clock_.nowNs(); });
  auto walked = walker.walk([&] { return elements_->applicationChildren(*application); }, false);
  walked.walk.truncated = walked.walk.truncated || elements_->expired();
  elements_->finish();
  return {std::move(walked.windows), walked.walk};
}

std::vector<std::int32_t> AtspiMeetingAccessibility::restoreWebAccessibility() {
  return WebAccessibility::shared().restoreAll();
}

}  // namespace pellora::atspi

namespace pellora {

std::unique_ptr<MeetingAccessibility> makeSystemMeetingAccessibility() {
  return std::make_unique<atspi::AtspiMeetingAccessibility>();
}

}  // namespace pellora
