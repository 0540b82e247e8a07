#include "recorder/meeting/meeting_target.h"

#include <signal.h>

#include <cerrno>

namespace pellora {

bool MeetingTarget::isAlive() const {
  // pid 0 and negative ids address process groups, not one process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace pellora
