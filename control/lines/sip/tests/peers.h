// peers.h - real SIP peers for the tests: baresip as a caller, kamailio as
// registrar and proxy, each a child process in the test's own network
// namespace (netns.h), with a configuration written by the test.
#pragma once

#include "support/process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvakctl::sip::test {

// baresip-core with aufile (the caller's WAV) and ctrl_tcp (its commands).
class Baresip {
public:
    struct Options {
        std::string dir;          // its configuration and output go here
        std::string wav;          // what the caller says (8 kHz mono)
        int sipPort = 5070;
        int ctrlPort = 4444;
        std::string account = "<sip:caller@127.0.0.1>;regint=0";
    };
    ~Baresip() { Stop(); }
    static bool Available(std::string* why);
    bool Start(const Options& o, std::string* why);
    void Stop();
    // A ctrl_tcp command ("dial", "hangup"); false when it was not accepted.
    bool Command(const std::string& command, const std::string& params = "");
    // Waits for an event of this type ("CALL_ESTABLISHED", "CALL_CLOSED"),
    // returns its JSON text.
    bool WaitEvent(const std::string& type, std::chrono::milliseconds timeout, std::string* json = nullptr);
    std::vector<std::string> Events() const;
    std::string Output() const;

private:
    void Read();
    e2e::Child child_;
    Options o_;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::set<std::size_t> taken_; // events a WaitEvent returned
    std::vector<std::string> responses_;
    int token_ = 0;
};

// kamailio as registrar (digest authentication of REGISTER) and proxy
// (digest authentication of INVITE) on udp:127.0.0.1:port, users and
// passwords in its configuration.
class Kamailio {
public:
    ~Kamailio() { Stop(); }
    static bool Available(std::string* why);
    // users: "name:password" pairs.
    bool Start(const std::string& dir, int port, const std::vector<std::string>& users, std::string* why);
    void Stop();
    std::string Output() const;

private:
    e2e::Child child_;
    std::string dir_;
};

} // namespace norvakctl::sip::test
