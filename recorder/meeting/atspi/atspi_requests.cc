#include "recorder/meeting/atspi/atspi_requests.h"

#include <algorithm>

namespace pellora::atspi {

namespace {

// Errors that say nothing about the question: no answer came (in time, or at all).
bool isNoAnswer(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

}  // namespace

// Travels with one call to its completion. Completions of a reset generation only decrease
// the in-flight count.
struct Requests::Pending {
  Requests* owner;
  std::uint64_t generation;
  Id id;
};

Requests::Requests(GDBusConnection* connection, std::size_t maxInFlight,
                   std::chrono::milliseconds timeout)
    : connection_(connection),
      maxInFlight_(std::max<std::size_t>(maxInFlight, 1)),
      timeoutMs_(static_cast<int>(timeout.count())),
      context_(g_main_context_new()),
      cancellable_(g_cancellable_new()) {}

Requests::~Requests() { reset(); }

Requests::Id Requests::call(const std::string& bus, const std::string& path, const char* interface,
                            const char* method, GVariant* parameters, bool urgent, Done done) {
  const Id id = slots_.size();
  Slot slot;
  slot.bus = bus;
  slot.path = path;
  slot.interface = interface;
  slot.method = method;
  slot.parameters = adoptVariant(parameters);
  slot.done_ = std::move(done);
  slots_.push_back(std::move(slot));
  if (urgent) {
    queue_.push_front(id);
  } else {
    queue_.push_back(id);
  }
  pump();
  return id;
}

void Requests::hurry(Id id) {
  if (slots_.at(id).sent) return;
  const auto at = std::find(queue_.begin(), queue_.end(), id);
  if (at != queue_.end()) queue_.erase(at);
  queue_.push_front(id);
  pump();
}

void Requests::pump() {
  if (holding_ > 0) return;
  while (inFlight_ < maxInFlight_ && !queue_.empty()) {
    const Id id = queue_.front();
    queue_.pop_front();
    send(id);
  }
}

void Requests::send(Id id) {
  Slot& slot = slots_[id];
  slot.sent = true;
  ++inFlight_;
  // The completion is delivered to the thread-default context at the time of the call.
  g_main_context_push_thread_default(context_.get());
  g_dbus_connection_call(connection_, slot.bus.c_str(), slot.path.c_str(), slot.interface,
                         slot.method, slot.parameters ? slot.parameters.get() : nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs_, cancellable_.get(),
                         &Requests::completed, new Pending{this, generation_, id});
  g_main_context_pop_thread_default(context_.get());
}

void Requests::completed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  GErrorPtr owned(error);
  Requests& owner = *pending->owner;
  --owner.inFlight_;
  if (pending->generation != owner.generation_) {
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  Slot& slot = owner.slots_[pending->id];
  slot.reply.reset(reply);
  slot.done = true;
  slot.answered = reply != nullptr || !isNoAnswer(error);
  Done done = std::move(slot.done_);
  owner.pump();
  // Last: the hook may queue calls, which can move the slots.
  if (done) done();
}

void Requests::wait(Id id) {
  if (!slots_.at(id).sent) hurry(id);
  while (!slots_[id].done) g_main_context_iteration(context_.get(), TRUE);
}

void Requests::reset() {
  queue_.clear();
  // From here on completions belong to a finished generation: no hook runs, nothing is queued.
  ++generation_;
  g_cancellable_cancel(cancellable_.get());
  // Cancelled calls still complete (with G_IO_ERROR_CANCELLED), promptly and on this context.
  while (inFlight_ > 0) g_main_context_iteration(context_.get(), TRUE);
  slots_.clear();
  cancellable_.reset(g_cancellable_new());
}

}  // namespace pellora::atspi
