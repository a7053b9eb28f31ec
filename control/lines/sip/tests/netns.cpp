/*
 * Moves the process into a network namespace of its own and brings up the loopback interface
 * there. A direct unshare is tried first; if that is refused, a user namespace that maps the
 * caller to root supplies the missing right. The outcome is kept in one string, which
 * PrivateNetworkError returns later.
 */
#include "control/lines/sip/tests/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace norvakctl::sip::test {

namespace {

// Starts non-empty, so a test that asks before EnterPrivateNetwork has run sees a failure.
std::string gError = "not entered";

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace

bool EnterPrivateNetwork(std::string* why)
{
    auto fail = [&](const std::string& what) {
        gError = what + ": " + std::strerror(errno);
        if (why)
            *why = gError;
        return false;
    };
    // Both ids are read before any unshare: inside a new user namespace without a map they would
    // read as the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNET) != 0) {
        // Not allowed as this user: a user namespace first, mapping us to root in it.
        if (::unshare(CLONE_NEWUSER) != 0)
            return fail("unshare(CLONE_NEWUSER)");
        // Without this the kernel refuses gid_map from an unprivileged process.
        WriteFile("/proc/self/setgroups", "deny");
        // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for one id.
        if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"))
            return fail("uid_map");
        if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return fail("gid_map");
        if (::unshare(CLONE_NEWNET) != 0)
            return fail("unshare(CLONE_NEWNET)");
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail("socket");
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(s);
        return fail("SIOCGIFFLAGS lo");
    }
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(s);
        return fail("SIOCSIFFLAGS lo");
    }
    ::close(s);
    gError.clear();
    return true;
}

const std::string& PrivateNetworkError() { return gError; }

} // namespace norvakctl::sip::test
