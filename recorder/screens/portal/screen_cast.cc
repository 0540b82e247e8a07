/*
 * Drives one ScreenCast portal session through a chain of asynchronous D-Bus steps: connect to the
 * session bus, check that the portal offers window sources, CreateSession, SelectSources and
 * Start, optionally name the granted window from the permission store and KWin, then
 * OpenPipeWireRemote. Each step starts the next from its completion callback, and most steps are
 * guarded by the one timer that arm replaces. The state is shared by the ScreenCast and every
 * callback; callbacks hold heap-allocated weak pointers and do nothing once the state is closed or
 * gone. Because end returns once closed is set, the first failure, cancellation, time-out or
 * session closure is the only one reported.
 */
#include "recorder/screens/portal/screen_cast.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gunixfdlist.h>

#include <utility>

#include "recorder/common/glib_ptr.h"
#include "recorder/common/session_bus_address.h"
#include "recorder/screens/portal/portal_availability.h"

namespace pellora::portal {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPermissionStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kPermissionStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kWindowManager = "org.kde.KWin";
constexpr const char* kWindowManagerPath = "/KWin";
constexpr uint32_t kPersistUntilRevoked = 2;

// Tokens are passed to sessionPath and requestPath to predict object paths, and D-Bus object path
// elements admit only letters, digits and underscores; masking the sign bit keeps the number
// non-negative, so no minus sign gets in.
std::string newToken() { return "pellora" + std::to_string(g_random_int() & 0x7fffffff); }

// An application of this id is installed: a desktop file of that name is found where the
// desktop looks for them.
bool isInstalledApp(const std::string& appId) {
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new((appId + ".desktop").c_str()));
  return info != nullptr;
}

std::string seconds(std::chrono::milliseconds span) {
  // Rounds up to whole seconds, so a deadline never reads shorter than it was: 10 000 ms gives "10
  // s", 1 500 ms gives "2 s".
  return std::to_string((span.count() + 999) / 1000) + " s";
}

}  // namespace

// Lives as long as the ScreenCast or an outstanding GDBus callback holds it; callbacks hold it
// weakly and find it closed (or gone) after `close`.
struct ScreenCast::State : std::enable_shared_from_this<State> {
  CastRequest request;
  Started started;
  Ended ended;

  // Cancelled by close, so every call still in flight completes with an error, which take then
  // discards.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GDBusConnection> bus;
  std::string sessionToken = newToken();
  std::string sessionHandle;  // known once CreateSession is sent
  // Object path of the Request whose Response is awaited; empty when none is, which close uses to
  // decide whether a request must be withdrawn.
  std::string pendingRequest;
  // Zero means no subscription; close drops both ids.
  guint responseSubscription = 0;
  guint closedSubscription = 0;
  // The single deadline for the current step: arm replaces it, and steps reset it when their
  // answer arrives.
  GSourcePtr timer;
  bool closed = false;
  bool sessionCreated = false;  // CreateSession answered
  bool running = false;         // `started` ran
  // Filled in step by step (stream, token, window, remote) and moved out to `started` at the end.
  CastGrant grant;

  // Holds the state weakly for a C callback; the callback deletes it.
  std::weak_ptr<State>* weakSelf() { return new std::weak_ptr<State>(weak_from_this()); }
  // For one-shot async callbacks: GIO runs each exactly once, even when cancelled, so the heap
  // weak pointer is freed here. A closed state yields null, which is how cancelled calls are
  // silenced.
  static std::shared_ptr<State> take(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<State>*>(data);
    std::shared_ptr<State> self = weak->lock();
    delete weak;
    if (self && self->closed) return nullptr;
    return self;
  }

  void begin() {
    const std::optional<std::string> address = sessionBusAddress();
    if (!address) return end(CastEnded::Why::failed, "there is no session bus");
    // Armed before the call: if connecting takes longer than stepTimeout, the cast ends as timed
    // out and the cancellable aborts the connect.
    arm("connecting to the session bus", request.stepTimeout);
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, &raw));
          GErrorPtr error(raw);
          if (const auto self = take(data)) self->connected(std::move(bus), error.get());
        },
        weakSelf());
  }

  void connected(GObjectPtr<GDBusConnection> connection, const GError* error) {
    if (!connection) return end(CastEnded::Why::failed, "no session bus: " + message(error));
    bus = std::move(connection);
    // So that losing the bus does not end the process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Computed before CreateSession so that Closed can be subscribed to before the session exists
    // and could emit it.
    sessionHandle = sessionPath(g_dbus_connection_get_unique_name(bus.get()), sessionToken);
    // Signal callbacks may fire many times, so they only lock the weak pointer instead of taking
    // it; the destroy notify frees it when the subscription goes.
    closedSubscription = g_dbus_connection_signal_subscribe(
        bus.get(), kPortal, "org.freedesktop.portal.Session", "Closed", sessionHandle.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          const auto* weak = static_cast<std::weak_ptr<State>*>(data);
          if (const auto self = weak->lock(); self && !self->closed) self->sessionClosed();
        },
        weakSelf(), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    arm("reading what the ScreenCast portal offers", request.stepTimeout);
    g_dbus_connection_call(
        bus.get(), kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, "AvailableSourceTypes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          GErrorPtr error(raw);
          if (const auto self = take(data)) self->offered(reply.get(), error.get());
        },
        weakSelf());
  }

  void offered(GVariant* reply, const GError* error) {
    // The answer came, so this step's deadline is dropped before deciding what follows.
    timer.reset();
    if (reply == nullptr) {
      return end(CastEnded::Why::failed, "no ScreenCast portal: " + message(error));
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    GVariantPtr types(value);
    // AvailableSourceTypes is a bitmask; bit 2 is the one checked for window sources, the same
    // value sent as `types` in SelectSources. A reply that is not a uint32 counts as offering
    // none.
    if (!g_variant_is_of_type(types.get(), G_VARIANT_TYPE_UINT32) ||
        (g_variant_get_uint32(types.get()) & 2) == 0) {
      return end(CastEnded::Why::failed, "the ScreenCast portal offers no window sources");
    }
    // call arms its own timer, so none is armed here.
    call(
        "CreateSession", request.stepTimeout,
        [this](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(sessionToken.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        [this](GVariant* results) {
          // When the portal reports its own session handle it replaces the path predicted in
          // connected; otherwise the prediction stays.
          if (const std::optional<std::string> handle = parseSessionHandle(results)) {
            sessionHandle = *handle;
          }
          selectSources();
        });
  }

  void selectSources() {
    call(
        "SelectSources", request.stepTimeout,
        [this](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(2));
          // With `multiple` false the person picks exactly one window.
          g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
          if (request.keepGrant || request.restoreToken) {
            // A grant asked with is kept again: its token is spent by this Start.
            g_variant_builder_add(&options, "{sv}", "persist_mode",
                                  g_variant_new_uint32(kPersistUntilRevoked));
          }
          if (request.restoreToken) {
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(request.restoreToken->c_str()));
          }
          return g_variant_new("(oa{sv})", sessionHandle.c_str(), &options);
        },
        [this](GVariant*) { start(); });
  }

  void start() {
    // Start uses answerTimeout because it may wait for the person in the desktop's dialog.
    call(
        "Start", request.answerTimeout,
        [this](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          // The empty string is the parent window identifier: none is given.
          return g_variant_new("(osa{sv})", sessionHandle.c_str(), "", &options);
        },
        [this](GVariant* results) {
          StartResults parsed = parseStartResults(results);
          if (parsed.streams.empty()) {
            return end(CastEnded::Why::failed, "the desktop started no stream");
          }
          // Only the first stream is used; SelectSources asked for one.
          grant.stream = parsed.streams.front();
          grant.restoreToken = std::move(parsed.restoreToken);
          // Without a restore token there is no permission store entry to look up, so the window
          // stays unnamed.
          if (grant.restoreToken) {
            lookUpWindow();
          } else {
            openRemote();
          }
        });
  }

  // The permission store names the window the token stands for; GNOME's portal tells nothing
  // else of it. Not finding it is no failure.
  void lookUpWindow() {
    arm("reading the permission store", request.stepTimeout);
    // With NO_AUTO_START a store that is not running is not started; the call then fails and the
    // chain carries on.
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.impl.portal.PermissionStore", kPermissionStorePath,
        kPermissionStore, "Lookup",
        g_variant_new("(ss)", "screencast", grant.restoreToken->c_str()),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Errors are not collected: any failure leaves grant.window as it was.
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          const auto self = take(data);
          if (!self) return;
          if (reply) {
            // Child 1 of (a{sas}v) is the entry's data variant; child 0, the per-application
            // permissions, is not used.
            GVariantPtr entry(g_variant_get_child_value(reply.get(), 1));
            if (auto window = parseGrantedWindow(entry.get())) self->grant.window = *window;
          }
          // Only a window named by id yet lacking a title needs the window manager.
          if (self->grant.window.windowId && !self->grant.window.title) {
            self->describeWindow();
          } else {
            self->openRemote();
          }
        },
        weakSelf());
  }

  // An entry that names the window by the compositor's own id (KDE's) leaves its title and
  // application to the window manager. No answer, no such service or an unknown window is no
  // failure: the call has its own time-out, and the window stays as the entry named it.
  void describeWindow() {
    // The step timer is dropped, not armed, because a time-out here must not end the cast; the
    // call's own time-out (stepTimeout in milliseconds) makes it fail instead, and the callback
    // moves on.
    timer.reset();
    g_dbus_connection_call(
        bus.get(), kWindowManager, kWindowManagerPath, kWindowManager, "getWindowInfo",
        g_variant_new("(s)", grant.window.windowId->c_str()), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(request.stepTimeout.count()),
        cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          const auto self = take(data);
          if (!self) return;
          if (reply) {
            // Child 0 is the a{sv} of window properties.
            GVariantPtr info(g_variant_get_child_value(reply.get(), 0));
            self->grant.window =
                withWindowManagerInfo(std::move(self->grant.window), info.get(), isInstalledApp);
          }
          self->openRemote();
        },
        weakSelf());
  }

  void openRemote() {
    // OpenPipeWireRemote answers directly rather than through a Request, so it is a plain call
    // under its own timer.
    arm("OpenPipeWireRemote", request.stepTimeout);
    g_dbus_connection_call_with_unix_fd_list(
        bus.get(), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", sessionHandle.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GUnixFDList* rawList = nullptr;
          GError* raw = nullptr;
          GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
              G_DBUS_CONNECTION(source), &rawList, result, &raw));
          GObjectPtr<GUnixFDList> fds(rawList);
          GErrorPtr error(raw);
          UniqueFd remote;
          if (reply && fds) {
            gint32 index = -1;
            // The (h) reply is an index into the returned fd list, not a descriptor.
            g_variant_get(reply.get(), "(h)", &index);
            // g_unix_fd_list_get returns a duplicate, so `remote` holds a descriptor of its own,
            // apart from the list released on return.
            remote.reset(g_unix_fd_list_get(fds.get(), index, nullptr));
          }
          if (const auto self = take(data)) self->remoteOpened(std::move(remote), error.get());
        },
        weakSelf());
  }

  void remoteOpened(UniqueFd remote, const GError* error) {
    timer.reset();
    if (!remote) {
      return end(CastEnded::Why::failed, "OpenPipeWireRemote failed: " + message(error));
    }
    grant.remote = std::move(remote);
    // Set before `started`, so a later Closed signal is described as the person stopping the
    // sharing.
    running = true;
    // Calling a local copy keeps the callable alive even if what the callback does releases the
    // state's copy.
    const Started done = started;
    done(std::move(grant));
  }

  void sessionClosed() {
    const bool wasRunning = running;
    const std::string description =
        wasRunning ? "the desktop stopped the sharing" : "the desktop closed the session";
    // Both cases count as failed; only the description tells a closed dialog from stopped sharing.
    end(CastEnded::Why::failed, description);
  }

  // Calls a method that answers through a Request object: the Response signal is subscribed
  // to before the call, so it cannot be missed.
  void call(const char* method, std::chrono::milliseconds timeout,
            const std::function<GVariant*(const std::string&)>& parameters,
            std::function<void(GVariant*)> next) {
    // The portal derives the Request object path from the caller's unique name and this token,
    // which is how the path is known before the call returns.
    const std::string token = newToken();
    pendingRequest = requestPath(g_dbus_connection_get_unique_name(bus.get()), token);
    // Only one request is tracked at a time: these fields are overwritten per call, and each call
    // is made only after the previous Response.
    onResponse = std::move(next);
    pendingMethod = method;
    responseSubscription = g_dbus_connection_signal_subscribe(
        bus.get(), kPortal, "org.freedesktop.portal.Request", "Response", pendingRequest.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* signal, gpointer data) {
          const auto* weak = static_cast<std::weak_ptr<State>*>(data);
          if (const auto self = weak->lock(); self && !self->closed) self->responded(signal);
        },
        weakSelf(), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    // Armed before the call, so the one timer covers both the method reply and the Response.
    arm(method, timeout);
    // `parameters` runs only now, after the subscription, with the same token the path was built
    // from.
    g_dbus_connection_call(
        bus.get(), kPortal, kPortalPath, kScreenCast, method, parameters(token),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          GErrorPtr error(raw);
          const auto self = take(data);
          // A successful reply only carries the Request path, already known; the results come
          // through Response. Only a failed call ends the cast here.
          if (self && !reply) {
            self->end(CastEnded::Why::failed,
                      self->pendingMethod + " failed: " + message(error.get()));
          }
        },
        weakSelf());
  }

  void responded(GVariant* signal) {
    uint32_t code = 2;
    GVariant* raw = nullptr;
    // A malformed signal is ignored; the step's timer still runs and ends the cast if no proper
    // Response comes.
    if (!g_variant_is_of_type(signal, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(signal, "(u@a{sv})", &code, &raw);
    GVariantPtr results(raw);
    // The subscription, timer and pending path are cleared before `next`, because `next` usually
    // calls the following method, which sets all three anew.
    unsubscribeResponse();
    timer.reset();
    pendingRequest.clear();
    switch (responseCode(code)) {
      case ResponseCode::success: {
        // std::exchange empties onResponse first, so the call made inside `next` can store its own
        // continuation without destroying the one running.
        const auto next = std::exchange(onResponse, nullptr);
        next(results.get());
        return;
      }
      case ResponseCode::cancelled:
        return end(CastEnded::Why::cancelled, "the person cancelled");
      case ResponseCode::ended:
        return end(CastEnded::Why::failed, "the desktop refused " + pendingMethod);
    }
  }

  void arm(const std::string& what, std::chrono::milliseconds timeout) {
    waitingFor = what;
    waitedFor = timeout;
    // g_timeout_source_new takes milliseconds; resetting the holder replaces any timer armed for
    // an earlier step.
    timer.reset(g_timeout_source_new(static_cast<guint>(timeout.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) {
          const auto* weak = static_cast<std::weak_ptr<State>*>(data);
          if (const auto self = weak->lock(); self && !self->closed) {
            // With a stepTimeout of 10 000 ms this reads "no answer to CreateSession within 10 s".
            self->end(CastEnded::Why::timedOut,
                      "no answer to " + self->waitingFor + " within " + seconds(self->waitedFor));
          }
          // One-shot: the source is removed after firing, and its destroy notify frees the weak
          // pointer.
          return G_SOURCE_REMOVE;
        },
        weakSelf(), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    // A null context attaches to the default main context, where all of this runs.
    g_source_attach(timer.get(), nullptr);
  }

  void unsubscribeResponse() {
    // The bus check covers endings that come before the connection exists.
    if (responseSubscription != 0 && bus) {
      g_dbus_connection_signal_unsubscribe(bus.get(), responseSubscription);
    }
    responseSubscription = 0;
  }

  void end(CastEnded::Why why, std::string description) {
    // Only the first ending reports; close runs before `ended`, so no callback can reach this
    // state while `ended` runs.
    if (closed) return;
    close();
    const Ended done = ended;
    done(CastEnded{why, std::move(description)});
  }

  void close() {
    if (closed) return;
    // Set first: callbacks that complete because of the cancellation below see it through take and
    // return without acting.
    closed = true;
    g_cancellable_cancel(cancellable.get());
    timer.reset();
    unsubscribeResponse();
    if (closedSubscription != 0 && bus) {
      g_dbus_connection_signal_unsubscribe(bus.get(), closedSubscription);
    }
    closedSubscription = 0;
    if (!bus) return;
    // No replies are waited for: a request or session that is already gone answers with an
    // error nobody reads. Once the session exists its Close alone ends the request in flight
    // and the dialog; closing both makes the desktop's portal tear the dialog down twice (GNOME
    // 43's backend exits on it). The flush puts the message on the wire before the process may
    // exit.
    if (sessionCreated) {
      g_dbus_connection_call(bus.get(), kPortal, sessionHandle.c_str(),
                             "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    } else if (!pendingRequest.empty()) {
      g_dbus_connection_call(bus.get(), kPortal, pendingRequest.c_str(),
                             "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }

  static std::string message(const GError* error) {
    // A null error means the call had no reply at all.
    if (error == nullptr) return "no answer";
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    std::string text = error->message;
    if (remote) {
      // "GDBus.Error:name: text" carries the name twice over.
      GErrorPtr stripped(g_error_copy(error));
      g_dbus_error_strip_remote_error(stripped.get());
      // For example "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no such name" becomes
      // "org.freedesktop.DBus.Error.ServiceUnknown: no such name".
      text = std::string(remote.get()) + ": " + stripped->message;
    }
    return text;
  }

  // The continuation of the request in flight; set by call, consumed once by responded on success.
  std::function<void(GVariant*)> onResponse;
  // Method of that request, used in error descriptions.
  std::string pendingMethod;
  // What arm last waited for, and for how long; read only when its timer fires.
  std::string waitingFor;
  std::chrono::milliseconds waitedFor{0};
};

ScreenCast::ScreenCast(CastRequest request, Started started, Ended ended)
    : state_(std::make_shared<State>()) {
  state_->request = std::move(request);
  state_->started = std::move(started);
  state_->ended = std::move(ended);
  // The first callbacks come from the main loop, never from inside this constructor.
  auto* weak = state_->weakSelf();
  // Deferring begin means `ended` never runs inside the constructor, even with no session bus;
  // closing before the idle runs keeps begin from running at all.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        const auto* weak = static_cast<std::weak_ptr<State>*>(data);
        if (const auto self = weak->lock(); self && !self->closed) self->begin();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

// Closing cancels the calls in flight and withdraws the dialog; callbacks left in the main loop
// then fail to lock the state or find it closed.
ScreenCast::~ScreenCast() { close(); }

void ScreenCast::close() { state_->close(); }

}  // namespace pellora::portal
