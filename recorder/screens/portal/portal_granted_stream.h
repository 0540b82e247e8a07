#pragma once

#include <memory>
#include <string>

#include "recorder/screens/granted_window.h"
#include "recorder/screens/portal/portal_video.h"
#include "recorder/screens/portal/screen_cast.h"

// A window granted before, captured through the ScreenCast portal with its restore token: the
// desktop restores the choice without a dialog when it honours the token, else asks again.
namespace pellora::portal {

class PortalGrantedStream : public GrantedWindowStream {
 public:
  PortalGrantedStream(std::string token, GrantedWindowEvents events);
  ~PortalGrantedStream() override;

 private:
  void started(CastGrant grant);
  void ended(CastEnded end);
  void failed(std::string description);
  void release();

  GrantedWindowEvents events_;
  std::unique_ptr<ScreenCast> cast_;
  std::unique_ptr<PortalVideo> video_;
  bool isRunning_ = false;
  bool isOver_ = false;
};

}  // namespace pellora::portal
