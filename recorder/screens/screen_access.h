#pragma once

namespace pellora {

// Screen-capture permission. Every probe opens the display connection first. Main thread.
class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;

  // Makes sure the process is connected to the display server before any capture call.
  virtual void openDisplayConnection() = 0;
  // Whether capture is allowed now; never asks the user.
  virtual bool isGranted() = 0;
  // Asks for capture permission where the system has such a prompt; answers the outcome.
  virtual bool request() = 0;
};

}  // namespace pellora
