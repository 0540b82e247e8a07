#include "recorder/meeting/atspi/atspi_requests.h"

#include <algorithm>
#include <utility>

namespace pellora::atspi {

Requests::Requests(Transport& transport, MeetingClock& clock, std::size_t maxInFlight,
                   std::chrono::milliseconds timeout)
    : transport_(transport),
      clock_(clock),
      maxInFlight_(std::max<std::size_t>(maxInFlight, 1)),
      timeout_(timeout) {}

Requests::Id Requests::call(const std::string& bus, const std::string& path, const char* interface,
                            const char* method, std::optional<std::string> argument, const Key& key,
                            OnCompletion onCompletion) {
  const Id id = slots_.size();
  Slot& slot = slots_.emplace_back();
  slot.bus = bus;
  slot.path = path;
  slot.interface = interface;
  slot.method = method;
  slot.argument = std::move(argument);
  slot.onCompletion = std::move(onCompletion);
  // After the calls of an equal key: those queued together leave in the order they came.
  slot.queued = queue_.emplace(key, id);
  pump();
  return id;
}

void Requests::hurry(Id id) {
  Slot& slot = slots_.at(id);
  if (slot.sent || slot.completed) return;
  queue_.erase(slot.queued);
  slot.queued = queue_.emplace(kNow, id);
  pump();
}

void Requests::pump() {
  if (holding_ > 0) return;
  // Calls waited for leave at once: only the calls that read ahead are held to the limit, so
  // a waited-for call is never behind more than `maxInFlight` of them at the application.
  while (!queue_.empty() && (queue_.begin()->first == kNow || bySerial_.size() < maxInFlight_)) {
    const Id id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    send(id);
  }
}

void Requests::send(Id id) {
  Slot& slot = slots_[id];
  slot.sent = true;
  const std::uint32_t serial = transport_.send({slot.bus, slot.path, slot.interface, slot.method,
                                                slot.argument ? &*slot.argument : nullptr});
  if (serial == 0) {
    // Never left: fails at once, like a call whose connection is gone.
    complete(id, nullptr, false);
    return;
  }
  bySerial_.emplace(serial, id);
  deadlines_.emplace_back(clock_.now() + timeout_, serial);
}

void Requests::complete(Id id, dbus::MessagePtr message, bool answered) {
  Slot& slot = slots_[id];
  slot.message = std::move(message);
  slot.completed = true;
  slot.answered = answered;
  OnCompletion onCompletion = std::move(slot.onCompletion);
  // Last: the hook may queue calls.
  if (onCompletion) onCompletion();
}

void Requests::expire() {
  const auto now = clock_.now();
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto found = bySerial_.find(deadlines_.front().second);
    deadlines_.pop_front();
    if (found == bySerial_.end()) continue;  // answered
    const Id id = found->second;
    // Its reply, should it still come, finds no serial and is dropped.
    bySerial_.erase(found);
    if (id != kForgotten) complete(id, nullptr, false);
  }
}

void Requests::poll(TimePoint until) {
  pump();
  // Never past the next time-out, which ends a call as surely as a reply does.
  while (!deadlines_.empty() && !bySerial_.contains(deadlines_.front().second)) {
    deadlines_.pop_front();
  }
  if (!deadlines_.empty()) until = std::min(until, deadlines_.front().first);
  if (!transport_.connected()) {
    // Nothing can come any more: everything in flight fails now.
    for (const auto& [serial, id] : std::exchange(bySerial_, {})) {
      if (id != kForgotten) complete(id, nullptr, false);
    }
    deadlines_.clear();
    return;
  }
  incoming_.clear();
  transport_.poll(until, incoming_);
  for (IncomingReply& reply : incoming_) {
    const auto found = bySerial_.find(reply.serial);
    if (found == bySerial_.end()) continue;
    const Id id = found->second;
    bySerial_.erase(found);
    if (id != kForgotten) complete(id, std::move(reply.message), reply.answered);
  }
  expire();
  pump();
}

bool Requests::wait(Id id, TimePoint until) {
  if (!slots_.at(id).sent) hurry(id);
  while (!slots_[id].completed) {
    if (clock_.now() >= until) return false;
    poll(until);
  }
  return true;
}

void Requests::reset() {
  queue_.clear();
  for (auto& [serial, id] : bySerial_) id = kForgotten;
  slots_.clear();
}

}  // namespace pellora::atspi
