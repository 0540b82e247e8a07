#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "recorder/meeting/atspi/atspi_transport.h"

namespace pellora::atspi {

// Pipelined method calls on one Transport. Calls are queued in order of their key and sent
// lowest key first, each with its own time-out on `clock` (the one the transport waits on);
// calls read ahead (any key but kNow) only while fewer than `maxInFlight` calls are out.
// Nothing runs between calls: replies are read only inside wait() and poll(), on the caller's
// thread, so waiting for one reply never runs the program's other sources (timers, stdin,
// signals) re-entrantly and no other thread ever touches a call.
class Requests {
 public:
  using Id = std::size_t;
  using TimePoint = MeetingClock::time_point;
  // Where a call stands in the queue: keys compare lexicographically, so the path of child
  // indexes that leads to an element orders its calls in depth-first, pre-order. The empty
  // key (kNow) goes ahead of every path: the caller is about to wait for it.
  using Key = std::vector<std::uint32_t>;
  static inline const Key kNow{};

  // Enough to keep the application's accessibility thread busy from the first call of a look to
  // its deadline: it answers back-to-back requests in 35-50 us each, far less than one round
  // trip through the bus. On the bench page 64 read more nodes per look than 16 or 32, both on
  // an idle machine and beside two busy cores (bench/meeting/atspi_compare.sh); a waited-for
  // call still goes out at once, ahead of every queued read-ahead.
  static constexpr std::size_t kDefaultMaxInFlight = 64;
  static constexpr std::chrono::milliseconds kTimeout{250};

  Requests(Transport& transport, MeetingClock& clock, std::size_t maxInFlight = kDefaultMaxInFlight,
           std::chrono::milliseconds timeout = kTimeout);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Runs on this thread, inside wait() or poll(), when a call completes; it may queue more
  // calls.
  using OnCompletion = std::function<void()>;

  // Queues a call with at most one argument, a string.
  Id call(const std::string& bus, const std::string& path, const char* interface,
          const char* method, std::optional<std::string> argument = std::nullopt,
          const Key& key = kNow, OnCompletion onCompletion = {});
  // Holds sending while it lives, so calls queued together leave in key order.
  class Batch {
   public:
    explicit Batch(Requests& requests) : requests_(requests) { ++requests_.holding_; }
    ~Batch() {
      if (--requests_.holding_ == 0) requests_.pump();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Requests& requests_;
  };

  // Moves a queued call to the front; nothing for calls already sent.
  void hurry(Id id);
  // Reads replies until the call has completed (a reply, an error, its time-out) or `until`
  // has passed; true when it completed.
  bool wait(Id id, TimePoint until = TimePoint::max());
  // Sends what may be sent and takes the replies that have arrived, waiting until `until`
  // for at least one.
  void poll(TimePoint until);
  // The method return, or nullptr when the call failed. Owned by this object until reset().
  DBusMessage* reply(Id id) const {
    const Slot& slot = slots_.at(id);
    return slot.message &&
                   dbus_message_get_type(slot.message.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN
               ? slot.message.get()
               : nullptr;
  }
  // What came back, the method return or an error; nullptr when nothing came (a time-out,
  // the connection lost, a call that could not be sent).
  DBusMessage* message(Id id) const { return slots_.at(id).message.get(); }
  // The peer answered, with a reply or an error of its own; false for a call that timed out or
  // lost its connection, whose question is still open.
  bool answered(Id id) const { return slots_.at(id).answered; }

  // Forgets every call; ids are invalid afterwards. A call in flight keeps its place among
  // the `maxInFlight` until its reply (dropped) or its time-out: the application answers in
  // order, so a new call could not be answered before it anyway, and the calls waiting here
  // can still be reordered.
  void reset();

  std::size_t inFlight() const { return bySerial_.size(); }
  std::size_t queued() const { return queue_.size(); }
  MeetingClock& clock() const { return clock_; }

 private:
  struct Slot {
    std::string bus;
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    std::optional<std::string> argument;
    dbus::MessagePtr message;
    OnCompletion onCompletion;
    std::multimap<Key, Id>::iterator queued;
    bool sent = false;
    bool completed = false;
    bool answered = false;
  };

  void pump();
  void send(Id id);
  void complete(Id id, dbus::MessagePtr message, bool answered);
  void expire();

  Transport& transport_;
  MeetingClock& clock_;
  std::size_t maxInFlight_;
  MeetingClock::duration timeout_;
  std::deque<Slot> slots_;
  std::multimap<Key, Id> queue_;
  // Calls in flight by serial; kForgotten for those of before reset().
  static constexpr Id kForgotten = static_cast<Id>(-1);
  std::unordered_map<std::uint32_t, Id> bySerial_;
  // Serials in the order they were sent, with their time-out: the front expires first.
  std::deque<std::pair<TimePoint, std::uint32_t>> deadlines_;
  std::vector<IncomingReply> incoming_;
  int holding_ = 0;
};

}  // namespace pellora::atspi
