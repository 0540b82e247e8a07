#pragma once

#include <turbojpeg.h>

#include <memory>

// Owners of libjpeg-turbo's handles and the buffers it allocates: the one place where their
// release calls are named.
namespace pellora::turbojpeg {

namespace detail {
struct HandleDestroy {
  void operator()(tjhandle handle) const { tjDestroy(handle); }
};
struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
}  // namespace detail

// A compressor or decompressor (tjInitCompress, tjInitDecompress).
using HandlePtr = std::unique_ptr<void, detail::HandleDestroy>;
// Output that the compressor allocated (tjAlloc).
using BufferPtr = std::unique_ptr<unsigned char, detail::BufferFree>;

}  // namespace pellora::turbojpeg
