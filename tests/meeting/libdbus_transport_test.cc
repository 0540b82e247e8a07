// Opening the libdbus connection: a bus out of reach says why, in libdbus's words or in the
// connection's own, for the person who reads ax-trust's stderr. No bus daemon is needed.
#include "recorder/meeting/atspi/libdbus_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "recorder/common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace pellora::atspi {
namespace {

using namespace std::chrono_literals;

// A socket that takes connections into its backlog and never answers, as a stopped bus
// daemon's does.
UniqueFd silentListener(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket.get(), 4) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  return socket;
}

TEST(LibdbusTransport, ABusOutOfReachSaysWhy) {
  testing::TempDir dir("pellora-transport");
  const UniqueFd silent = silentListener(dir.file("silent"));
  const struct {
    std::string name;
    std::string address;
    std::string why;  // a part of the failure
  } cases[] = {
      {"no socket", "unix:path=" + dir.file("none"),
       dir.file("none") + ": No such file or directory"},
      {"an address libdbus cannot read", "pellora:", "Unknown address type"},
      {"a socket that never answers", "unix:path=" + dir.file("silent"), "no answer within 50 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LibdbusTransport::Opened opened = LibdbusTransport::open(c.address, 50ms);
    EXPECT_EQ(opened.transport, nullptr);
    EXPECT_NE(opened.failure.find(c.why), std::string::npos) << opened.failure;
  }
}

}  // namespace
}  // namespace pellora::atspi
