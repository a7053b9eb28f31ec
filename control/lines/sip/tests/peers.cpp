/*
 * Runs baresip and kamailio as child processes on loopback for the SIP tests. Each Start writes a
 * configuration into the given directory, launches the program and returns only once it answers,
 * or fails with a reason that can include the program's output. Baresip is steered over a TCP
 * control connection: a reader thread sorts incoming messages into events and responses under one
 * mutex, and Command and WaitEvent wait on its condition variable. Kamailio has no control channel
 * and is probed with OPTIONS requests until it replies.
 */
#include "control/lines/sip/tests/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvakctl::sip::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened gives an empty string, so Output also works before a log exists.
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Retries every 20 ms because the child needs time to open its port. Each try uses a new socket,
// since one whose connect failed can't be relied on for another. The caller owns the returned
// descriptor; -1 means the time ran out.
int ConnectTcp(int port, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b". The text must not hold control
// characters, which would go out as they are.
std::string JsonString(const std::string& s)
{
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            r += '\\';
        r += c;
    }
    return r + "\"";
}

} // namespace

bool Baresip::Available(std::string* why)
{
    // The control module is checked as well as the program, since Start depends on it for its
    // connection.
    if (e2e::FindInPath("baresip").empty() || !fs::exists("/usr/lib/baresip/modules/ctrl_tcp.so")) {
        *why = "baresip (package baresip-core) is not installed";
        return false;
    }
    return true;
}

bool Baresip::Start(const Options& o, std::string* why)
{
    o_ = o;
    fs::create_directories(o.dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child starts and reads it. The same holds for the accounts file.
    std::ofstream(o.dir + "/config") << "poll_method epoll\n"
                                     << "sip_listen 127.0.0.1:" << o.sipPort << "\n"
                                     << "net_interface 127.0.0.1\n"
                                     << "audio_source aufile," << o.wav << "\n"
                                     << "audio_alert aufile,/dev/null\n"
                                     << "module_path /usr/lib/baresip/modules\n"
                                     << "module g711.so\nmodule aufile.so\nmodule_tmp account.so\n"
                                     << "module_app menu.so\nmodule ctrl_tcp.so\n"
                                     << "ctrl_tcp_listen 127.0.0.1:" << o.ctrlPort << "\n"
                                     << "call_max_calls 4\n";
    std::ofstream(o.dir + "/accounts") << o.account << "\n";
    child_ = e2e::Child::Start({e2e::FindInPath("baresip"), "-f", o.dir}, {}, o.dir + "/out.txt", o.dir + "/err.txt");
    if (child_.pid < 0) {
        *why = "baresip did not start";
        return false;
    }
    fd_ = ConnectTcp(o.ctrlPort, 5s);
    if (fd_ < 0) {
        *why = "baresip's ctrl_tcp did not answer; its output:\n" + Output();
        Stop();
        return false;
    }
    // Started last, when the descriptor is already set; Stop joins the thread before it changes
    // the descriptor.
    reader_ = std::thread([this] { Read(); });
    return true;
}

// Body of the reader thread. It ends when poll fails or when read returns 0 or an error, which is
// also how Stop ends it.
void Baresip::Read()
{
    std::string buf;
    char chunk[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) < 0)
            break;
        if (!(p.revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<std::size_t>(n));
        // Netstrings: LEN:DATA,
        for (;;) {
            // A read can end in the middle of a message, so the rest stays in buf for the next
            // round. For "5:hello," the colon is at 1 and len is 5: 1 + 1 + 5 + 1 = 8 bytes must
            // be there, and 8 are erased.
            const auto colon = buf.find(':');
            if (colon == std::string::npos)
                break;
            const std::size_t len = std::stoul(buf.substr(0, colon));
            if (buf.size() < colon + 1 + len + 1)
                break;
            std::string msg = buf.substr(colon + 1, len);
            buf.erase(0, colon + 1 + len + 1);
            std::lock_guard lk(mu_);
            // The match is on exact text, without a space after the colon. A message that lacks it
            // counts as a response.
            if (msg.find("\"event\":true") != std::string::npos)
                events_.push_back(msg);
            else
                responses_.push_back(msg);
            cv_.notify_all();
        }
    }
}

// Sends one command and waits up to 3 seconds for the response that carries its token. True means
// that a response came, not that it reports success.
bool Baresip::Command(const std::string& command, const std::string& params)
{
    if (fd_ < 0)
        return false;
    std::string token;
    std::size_t before;
    {
        std::lock_guard lk(mu_);
        token = "t" + std::to_string(++token_);
        // Taken before the write, so a response that arrives before the wait begins is still
        // found, while older ones are not searched.
        before = responses_.size();
    }
    const std::string json = "{\"command\":" + JsonString(command) + ",\"params\":" + JsonString(params) +
                             ",\"token\":" + JsonString(token) + "}";
    const std::string ns = std::to_string(json.size()) + ":" + json + ",";
    // Written without the lock, so the reader can go on storing messages meanwhile.
    if (::write(fd_, ns.data(), ns.size()) != static_cast<ssize_t>(ns.size()))
        return false;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 3s, [&] {
        for (std::size_t i = before; i < responses_.size(); ++i)
            if (responses_[i].find(token) != std::string::npos)
                return true;
        return false;
    });
}

// Takes the oldest event of the type that no earlier call has taken, including one that came
// before this call. Two waits for the same type therefore need two events. On a timeout json is
// left unchanged.
bool Baresip::WaitEvent(const std::string& type, std::chrono::milliseconds timeout, std::string* json)
{
    std::unique_lock lk(mu_);
    const std::string key = "\"type\":\"" + type + "\"";
    return cv_.wait_for(lk, timeout, [&] {
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (!taken_.count(i) && events_[i].find(key) != std::string::npos) {
                // Events are marked by index and stay in the list, so Events still returns them.
                // The indices hold because the list only grows.
                taken_.insert(i);
                if (json)
                    *json = events_[i];
                return true;
            }
        return false;
    });
}

std::vector<std::string> Baresip::Events() const
{
    // Returns a copy made under the lock, since the reader may append at any moment.
    std::lock_guard lk(mu_);
    return events_;
}

std::string Baresip::Output() const { return ReadAll(o_.dir + "/out.txt") + ReadAll(o_.dir + "/err.txt"); }

// The order matters: shutdown wakes the reader, join waits for it, and only then is the descriptor
// closed, so its number can't be reused while the reader still polls it. The resets to -1 make a
// second call harmless, and Start can call this before the reader exists.
void Baresip::Stop()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (child_.pid > 0) {
        child_.Stop();
        child_.pid = -1;
    }
}

bool Kamailio::Available(std::string* why)
{
    // The fixed path is tried too, because an ordinary user's PATH may lack the sbin directory.
    if (e2e::FindInPath("kamailio").empty() && !fs::exists("/usr/sbin/kamailio")) {
        *why = "kamailio is not installed";
        return false;
    }
    return true;
}

// Each user is "name:password", split at the first colon, so a password may contain further
// colons. Both parts go into the configuration unescaped and must not hold quotes.
bool Kamailio::Start(const std::string& dir, int port, const std::vector<std::string>& users, std::string* why)
{
    dir_ = dir;
    fs::create_directories(dir);
    // The users' passwords, checked by the routes below.
    std::string checks;
    for (const std::string& u : users) {
        const auto colon = u.find(':');
        // For "u1:x" this adds: if ($au == "u1") { $var(pw) = "x"; }. An unknown name leaves the
        // password empty, and the routes then challenge again.
        checks += "    if ($au == \"" + u.substr(0, colon) + "\") { $var(pw) = \"" + u.substr(colon + 1) + "\"; }\n";
    }
    // REGISTER and INVITE are each challenged until they carry credentials; the user checks come
    // after that test because $au is taken from those credentials. Requests inside a dialog are
    // relayed earlier, without a challenge. Registrations are held in memory only, so each start
    // begins with none.
    std::ofstream(dir + "/kamailio.cfg")
        << "#!KAMAILIO\n"
        << "debug=2\nlog_stderror=yes\nfork=yes\nchildren=2\ntcp_children=1\nauto_aliases=no\n"
        << "listen=udp:127.0.0.1:" << port << "\n"
        << "alias=\"127.0.0.1:" << port << "\"\n"
        << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
        << "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
        << "loadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
        << "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"xlog.so\"\n"
        << "loadmodule \"sanity.so\"\nloadmodule \"auth.so\"\nloadmodule \"kex.so\"\nloadmodule \"corex.so\"\n"
        << "loadmodule \"tmx.so\"\n"
        << "modparam(\"usrloc\", \"db_mode\", 0)\n"
        << "modparam(\"auth\", \"nonce_expire\", 300)\n"
        << "request_route {\n"
        << "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
        << "  if (is_method(\"OPTIONS\")) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
        << "  if (has_totag()) { if (loose_route()) { t_relay(); exit; } if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; } t_relay(); exit; }\n"
        << "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
        << "  $var(pw) = \"\";\n"
        << "  if (is_method(\"REGISTER\")) {\n"
        << "    if (!is_present_hf(\"Authorization\")) { www_challenge(\"127.0.0.1\", \"0\"); exit; }\n"
        << checks
        << "    if ($var(pw) == \"\" || !pv_www_authenticate(\"127.0.0.1\", \"$var(pw)\", \"0\")) { www_challenge(\"127.0.0.1\", \"0\"); exit; }\n"
        << "    save(\"location\"); exit;\n"
        << "  }\n"
        << "  if (is_method(\"INVITE\")) {\n"
        << "    if (!is_present_hf(\"Proxy-Authorization\")) { proxy_challenge(\"127.0.0.1\", \"0\"); exit; }\n"
        << checks
        << "    if ($var(pw) == \"\" || !pv_proxy_authenticate(\"127.0.0.1\", \"$var(pw)\", \"0\")) { proxy_challenge(\"127.0.0.1\", \"0\"); exit; }\n"
        << "    consume_credentials();\n"
        << "    record_route();\n"
        << "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
        << "    t_relay(); exit;\n"
        << "  }\n"
        << "  sl_send_reply(\"405\", \"Method Not Allowed\");\n"
        << "}\n";
    const std::string exe = e2e::FindInPath("kamailio").empty() ? "/usr/sbin/kamailio" : e2e::FindInPath("kamailio");
    // The configuration is parsed in a separate run first, so a mistake in it is reported with the
    // parser's message and not as a server that never answers.
    const auto check = e2e::RunCommand({exe, "-c", "-f", dir + "/kamailio.cfg"}, {}, dir, 20s);
    if (check.exitCode != 0) {
        *why = "kamailio refused its configuration:\n" + check.out + check.err;
        return false;
    }
    // -DD keeps the main process in the foreground, so the pid held here is the one to stop. -E
    // sends the log to stderr and so into err.txt.
    child_ = e2e::Child::Start({exe, "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir, "-w", dir}, {},
                               dir + "/out.txt", dir + "/err.txt");
    if (child_.pid < 0) {
        *why = "kamailio did not start";
        return false;
    }
    // Ready when it answers OPTIONS.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in me = a;
    // The Via header below names this port, and replies are sent there, so the probe must be bound
    // to it.
    me.sin_port = htons(5999);
    ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    bool up = false;
    // At most 100 tries of 100 ms, about 10 seconds. The branch and Call-ID change with i, so each
    // probe is a new request and not a retransmission.
    for (int i = 0; i < 100 && !up; ++i) {
        const std::string m = "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                              " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKk" + std::to_string(i) +
                              "\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:k@127.0.0.1>\r\nCall-ID: k" +
                              std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLIN, 0};
        // Any datagram counts as an answer; its content is not read.
        up = ::poll(&p, 1, 100) > 0;
    }
    ::close(fd);
    if (!up) {
        *why = "kamailio does not answer; its output:\n" + Output();
        Stop();
        return false;
    }
    return true;
}

void Kamailio::Stop()
{
    if (child_.pid > 0) {
        child_.Stop();
        child_.pid = -1;
    }
}

// Standard output comes first, then the error log, so the lines are not in time order. Both files
// can still be read after Stop.
std::string Kamailio::Output() const { return ReadAll(dir_ + "/out.txt") + ReadAll(dir_ + "/err.txt"); }

} // namespace norvakctl::sip::test
