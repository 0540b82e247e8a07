/*
 * Filters the capture service's window list down to the requested numbers and recognises the
 * user's refusal of screen capture, whether the failure arrives as an exception object or as a
 * stored exception pointer.
 */
#include "recorder/screens/shareable_windows.h"

#include "recorder/screens/stream_failure.h"

namespace pellora {

ShareableWindows::Windows ShareableWindows::keep(const std::vector<ShareableWindow>& all,
                                                 const std::set<uint32_t>& ids) {
  Windows kept;
  for (const ShareableWindow& window : all) {
    // A duplicate windowID in `all` keeps its first entry, because emplace never replaces an
    // existing key.
    if (ids.contains(window.windowID)) kept.emplace(window.windowID, window);
  }
  return kept;
}

bool ShareableWindows::isPermissionError(const std::exception& failure) {
  const auto* stream = dynamic_cast<const StreamFailure*>(&failure);
  return stream != nullptr && stream->domain() == StreamFailure::kStreamErrorDomain &&
         stream->code() == StreamFailure::kUserDeclined;
}

bool ShareableWindows::isPermissionError(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return isPermissionError(error);
  } catch (...) {
    return false;
  }
}

}  // namespace pellora
