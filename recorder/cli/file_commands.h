#pragma once

#include "recorder/cli/command.h"
#include "recorder/cli/messages.h"

namespace pellora {

// The one-shot commands that read files and volumes. Main thread; each blocks until done.

// Converts the input to WAV and reads the written file back. Every failure becomes
// RecorderFailure::fileIOFailed with the failure's own description.
ConvertedMessage convertFile(const cmd::Convert& command);

// Reads the disk protection of the path's volume (the tool gets 5 seconds). Never fails.
DiskProtectionMessage readDiskProtection(const cmd::DiskProtection& command);

}  // namespace pellora
