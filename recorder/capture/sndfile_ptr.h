#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <memory>

namespace pellora {

// Owners of libsndfile and libsoxr handles. Closing a file through its owner drops
// sf_close's status: whoever needs it (a header rewrite that failed) closes with `release`.
struct SndFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

}  // namespace pellora
