#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/common/glib_ptr.h"
#include "recorder/common/xcb_ptr.h"
#include "recorder/screens/x11/shared_memory_use.h"

namespace pellora::x11 {

// The atoms the back end reads, interned once when the connection opens.
enum class Atom : uint8_t {
  netSupportingWmCheck,
  netClientListStacking,
  netClientList,
  netWmPid,
  netWmName,
  utf8String,
  netWmWindowType,
  netWmWindowTypeNormal,
  netWmWindowTypeDialog,
  netWmState,
  netWmStateHidden,
  wmState,
  count,
};

// The process's one X connection, opened on first use and driven from the GLib default main
// context by a source on the connection's fd: events are read there, on the main thread, and
// handed to the registered listeners. There is no second thread; every member is main-thread
// only.
//
// When the server goes away the connection is marked lost once: the source detaches, the
// lost handler runs (from the source's dispatch), and every later call answers as if there
// were no display.
class Connection {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void handle(const xcb_generic_event_t& event) = 0;
  };

  // The connection, or null when no display can be opened or it was lost.
  static Connection* get();
  // Runs once, on the main thread, when an open connection breaks. Replaces any earlier one.
  static void setLostHandler(std::function<void()> handler);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* raw() const { return connection_.get(); }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(Atom which) const { return atoms_[static_cast<size_t>(which)]; }
  bool lost() const { return lost_; }

  // Composite 0.2 or newer (named window pixmaps).
  bool hasComposite() const { return hasComposite_; }
  bool hasDamage() const { return hasDamage_; }
  uint8_t damageEventBase() const { return damageEventBase_; }
  // Whether reads go through MIT-SHM: present, and not refused by the server for good.
  SharedMemoryUse& sharedMemory() { return sharedMemory_; }
  bool hasRandrMonitors() const { return hasRandrMonitors_; }
  bool hasResource() const { return hasResource_; }
  // Bits per pixel of ZPixmap images at `depth`; 0 when the server has no such format.
  uint8_t bitsPerPixel(uint8_t depth) const;
  bool lsbFirst() const { return lsbFirst_; }

  void addListener(Listener* listener);
  void removeListener(Listener* listener);

  // A property of `window` as 32-bit values (atoms, windows, cardinals); empty when absent.
  std::vector<uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

 private:
  Connection() = default;
  bool open();
  void dispatch();
  void markLost();

  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatchSource(GSource* source, GSourceFunc, gpointer);

  xcb::ConnectionPtr connection_;
  xcb_window_t root_ = 0;
  xcb_atom_t atoms_[static_cast<size_t>(Atom::count)] = {};
  bool hasComposite_ = false;
  bool hasDamage_ = false;
  uint8_t damageEventBase_ = 0;
  SharedMemoryUse sharedMemory_;
  bool hasRandrMonitors_ = false;
  bool hasResource_ = false;
  bool lsbFirst_ = true;
  bool lost_ = false;
  GSourcePtr source_;
  gpointer fdTag_ = nullptr;
  xcb::Event queued_;  // an event read ahead by `prepare`
  std::vector<Listener*> listeners_;
};

// Runs `work` once on the main context, soon. Main thread.
void later(std::function<void()> work);
// Runs `work` once on the main context after `ms` milliseconds; answers a source id for
// g_source_remove. Main thread.
unsigned afterMs(unsigned ms, std::function<void()> work);

// Text of a failing request, for failures and log lines.
std::string errorText(const xcb_generic_error_t& error);

}  // namespace pellora::x11
