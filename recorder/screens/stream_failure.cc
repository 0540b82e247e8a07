#include "recorder/screens/stream_failure.h"

#include <utility>

namespace pellora {

StreamFailure::StreamFailure(std::string domain, int64_t code, std::string description,
                             std::string debugDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  debugDescription_ = debugDescription.empty()
                          ? "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                                description_ + "\""
                          : std::move(debugDescription);
}

}  // namespace pellora
