// netns.h - a private network for tests that use SIP and RTP sockets.
//
// EnterPrivateNetwork() moves the calling process (which must not have
// started any thread yet: call it first in main) into a network namespace
// of its own with only the loopback interface, up: in a user namespace
// first when the process is not root, as `unshare -rn` does.  Peers started
// afterwards (baresip, kamailio) inherit it, so tests may use fixed ports
// and run in parallel.
#pragma once

#include <string>

namespace norvakctl::sip::test {

// False with a reason when the namespace cannot be made (the tests skip).
bool EnterPrivateNetwork(std::string* why);

// The reason the last EnterPrivateNetwork failed, empty when it worked.
const std::string& PrivateNetworkError();

} // namespace norvakctl::sip::test
