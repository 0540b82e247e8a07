#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/common/glib_ptr.h"

namespace pellora::atspi {

// Pipelined method calls on one D-Bus connection. Calls are queued and sent asynchronously,
// at most `maxInFlight` at a time, each with its own time-out; their replies are delivered
// into a private main context that only this object iterates, so waiting for one reply never
// runs the program's other sources (timers, stdin, signals) re-entrantly.
//
// Thread role: one thread (the caller's, the main thread in the program). GDBus's worker
// thread does the I/O and posts completions to the private context.
class Requests {
 public:
  using Id = std::size_t;
  // Few: the application answers in order, so a deep backlog there delays the one reply the
  // walker waits for.
  static constexpr std::size_t kDefaultMaxInFlight = 8;
  static constexpr std::chrono::milliseconds kTimeout{250};

  Requests(GDBusConnection* connection, std::size_t maxInFlight = kDefaultMaxInFlight,
           std::chrono::milliseconds timeout = kTimeout);
  ~Requests();
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Runs on this thread, inside wait(), when a call completes; it may queue more calls.
  using Done = std::function<void()>;

  // Queues a call; `parameters` may be floating (it is sunk) or null. `urgent` calls go
  // ahead of everything queued (the caller is about to wait for them).
  Id call(const std::string& bus, const std::string& path, const char* interface,
          const char* method, GVariant* parameters, bool urgent = false, Done done = {});
  // Holds sending while it lives, so calls queued together go out in queue order (urgent
  // calls pushed last-first keep their intended order instead of leaving one by one).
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
  // Iterates the private context until the call has completed: a reply, an error, its
  // time-out or cancellation.
  void wait(Id id);
  bool done(Id id) const { return slots_.at(id).done; }
  // The reply, or nullptr when the call failed. Owned by this object until reset().
  GVariant* reply(Id id) const { return slots_.at(id).reply.get(); }
  // The peer answered, with a reply or an error of its own; false for a call that timed out,
  // was cancelled or lost its connection, whose question is still open.
  bool answered(Id id) const { return slots_.at(id).answered; }

  // Cancels everything queued or in flight and forgets every call; ids are invalid
  // afterwards. Returns once every outstanding completion has been delivered.
  void reset();

  std::size_t inFlight() const { return inFlight_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  struct Pending;
  struct Slot {
    std::string bus;
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    GVariantPtr parameters;
    GVariantPtr reply;
    Done done_;
    bool sent = false;
    bool done = false;
    bool answered = false;
  };

  void pump();
  void send(Id id);
  static void completed(GObject* source, GAsyncResult* result, gpointer data);

  GDBusConnection* connection_;
  std::size_t maxInFlight_;
  int timeoutMs_;
  GMainContextPtr context_;
  GObjectPtr<GCancellable> cancellable_;
  std::vector<Slot> slots_;
  std::deque<Id> queue_;
  std::size_t inFlight_ = 0;
  int holding_ = 0;
  // Bumped by reset(), so completions of cancelled calls are told apart from new calls.
  std::uint64_t generation_ = 0;
};

}  // namespace pellora::atspi
