/*
 * Turns norvak.conf text into a BoardConfig and checks it as far as that is possible before a
 * message is recorded. LoadBoardConfig reads the file and hands its text to ParseBoardConfig,
 * which takes it line by line and then makes the checks that need several keys together. Parsing
 * works on a copy, so the caller's BoardConfig changes only when the whole text is accepted.
 * CheckArchiveSetting comes after that: it looks at the file system and reports with the line
 * number that parsing kept.
 */
#include "control/board/config.h"

#include "control/board/onmessage.h"
#include "control/lines/line.h"
#include "control/lines/sip/sipline.h"
#include "control/media/archive.h"
#include "control/media/messagestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace norvakctl {

namespace {

std::string Trim(const std::string& s)
{
    // An all-blank string brings a up to b and gives an empty result. isspace also counts '\r', so
    // files with CRLF line ends parse the same. The casts matter: a negative char, such as a UTF-8
    // byte, is undefined for isspace.
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

bool ToInt(const std::string& v, int lo, int hi, int* out)
{
    char* end = nullptr;
    // strtol stops at the first character it cannot use, so *end refuses "4x"; an empty string
    // needs its own test, because there *end is the terminator. Numbers too large for long come
    // back as LONG_MAX or LONG_MIN and fail the range test. *out is written only on success.
    long x = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || x < lo || x > hi)
        return false;
    *out = static_cast<int>(x);
    return true;
}

bool ToDouble(const std::string& v, double lo, double hi, double* out)
{
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts and which fails each
    // comparison, is refused too.
    if (v.empty() || *end || !(x >= lo && x <= hi))
        return false;
    *out = x;
    return true;
}

constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Where a comment starts after the start of the line: a '#' that follows
// a blank, or that starts the value; npos when none does.
std::size_t TrailingComment(const std::string& t)
{
    // Without a '=' eq + 1 wraps to 0, an index the loop does not visit. In "boards = 2 # two" the
    // '#' at 11 follows a blank and is returned, while "archive = /a#b" gives npos.
    const std::size_t eq = t.find('=');
    for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i] == '#' && (std::isspace(static_cast<unsigned char>(t[i - 1])) || i == eq + 1))
            return i;
    return std::string::npos;
}

} // namespace

bool ParseBoardConfig(const std::string& text, BoardConfig* config, std::string* error)
{
    // Starting from *config means that a key absent from the text keeps the caller's value.
    BoardConfig c = *config;
    // Editors may write a byte-order mark at the start of a UTF-8 file.
    std::istringstream in(text.compare(0, 3, kByteOrderMark) == 0 ? text.substr(3) : text);
    std::string line;
    int n = 0;
    std::map<std::string, int> given; // key -> the line that gave it
    auto fail = [&](const std::string& what) {
        if (error)
            *error = "line " + std::to_string(n) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        // Values end at a NUL byte for the C library (numbers, paths): such
        // a line would be read as something it does not say.
        if (line.find('\0') != std::string::npos)
            return fail("NUL byte in the line");
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        if (const auto hash = TrailingComment(t); hash != std::string::npos)
            return fail("a comment must be on a line of its own (\"" + t.substr(hash) + "\" after \"" +
                        Trim(t.substr(0, hash)) + "\")");
        // The first '=' splits, so a value may hold more of them: "on_message = run a=b" gives
        // "run a=b".
        auto eq = t.find('=');
        if (eq == std::string::npos)
            return fail("expected key = value");
        std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        {
            // The same key twice: which one was meant is not known.  (A board's
            // lines by its number: lines.1 and lines.01 are one key.)
            std::string id = key;
            int board = 0;
            if (key.rfind("lines.", 0) == 0 && ToInt(key.substr(6), 1, 64, &board))
                id = "lines." + std::to_string(board);
            const auto [at, first] = given.emplace(id, n);
            if (!first)
                return fail(key + " given twice (first on line " + std::to_string(at->second) + ")");
        }
        if (key == "boards") {
            if (!ToInt(value, 1, 64, &c.boards))
                return fail("boards must be 1..64");
        } else if (key == "ports_per_board") {
            if (!ToInt(value, 1, 1024, &c.portsPerBoard))
                return fail("ports_per_board must be 1..1024");
        } else if (key == "time_scale") {
            if (value == "lockstep") {
                c.lockstep = true;
            } else {
                // Reset explicitly, as the copy may have come in with lockstep set.
                c.lockstep = false;
                if (!ToDouble(value, 0.01, 1e6, &c.timeScale))
                    return fail("time_scale must be a number from 0.01 to 1000000, or \"lockstep\"");
            }
        } else if (key == "media_threads") {
            if (!ToInt(value, 1, 64, &c.mediaThreads))
                return fail("media_threads must be 1..64");
        } else if (key == "country") {
            c.country = value;
            c.countryLine = n;
        } else if (key == "tone_level_dbfs") {
            if (!ToDouble(value, -60, 0, &c.toneLevelDbfs))
                return fail("tone_level_dbfs must be -60..0");
        } else if (key == "busy_delay_ms") {
            if (!ToInt(value, 0, 60000, &c.busyDelayMs))
                return fail("busy_delay_ms must be 0..60000");
        } else if (key == "busy_tone_ms") {
            if (!ToInt(value, 0, 3600000, &c.busyToneMs))
                return fail("busy_tone_ms must be 0..3600000");
        } else if (key == "disconnect_release_ms") {
            if (!ToInt(value, 0, 3600000, &c.disconnectReleaseMs))
                return fail("disconnect_release_ms must be 0..3600000");
        } else if (key == "instance") {
            if (!value.empty() && !IsInstanceName(value))
                return fail("instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\"" +
                            value + "\")");
            c.instance = value;
        } else if (key == "archive") {
            c.archive = value;
            c.archiveLine = n;
        } else if (key == "keep_messages") {
            if (!ToInt(value, 0, 100000000, &c.keepMessages))
                return fail("keep_messages must be 0 (any number) or a count of messages");
        } else if (key == "keep_days") {
            if (!ToInt(value, 0, 1000000, &c.keepDays))
                return fail("keep_days must be 0 (any age) or a number of days");
        } else if (key == "on_message") {
            std::string why;
            if (!SplitCommandWords(value, &c.onMessage, &why))
                return fail("on_message: " + why);
        } else if (key == "on_message_timeout_s") {
            if (!ToInt(value, 1, 86400, &c.onMessageTimeoutS))
                return fail("on_message_timeout_s must be 1..86400");
        } else if (key == "discard_empty") {
            if (value == "yes")
                c.discardEmpty = true;
            else if (value == "no")
                c.discardEmpty = false;
            else
                return fail("discard_empty must be yes or no");
        } else if (key == "line_socket") {
            c.lineSocket = value;
        } else if (key == "lines" || key.rfind("lines.", 0) == 0) {
            if (!LineKinds().count(value)) {
                std::string known;
                for (const auto& [name, f] : LineKinds())
                    known += (known.empty() ? "" : ", ") + name;
                return fail(key + ": unknown kind of line \"" + value + "\" (known: " + known + ")");
            }
            if (key == "lines") {
                c.lines = value;
            } else {
                // Up to 64 is taken here whatever boards says, because boards may stand further
                // down; the comparison with it waits until the loop ends.
                int board = 0;
                if (!ToInt(key.substr(6), 1, 64, &board))
                    return fail("lines.N: N must be a board number 1..64");
                c.boardLines[board] = value;
            }
        } else if (key.rfind("sip.", 0) == 0) {
            std::string why;
            // This call sees one key and its value; whether the port has a SIP line depends on
            // boards and lines, so that waits for the end too.
            if (!CheckSipConfigKey(key.substr(4), value, &why))
                return fail(key + ": " + why);
            c.sip.emplace_back(key.substr(4), value);
        } else if (key.find(kByteOrderMark) != std::string::npos) {
            return fail("a UTF-8 byte-order mark (EF BB BF) is taken only at the start of the file");
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    // With the ranges above the product is at most 64 * 1024 = 65536, so it cannot overflow int.
    // 64 boards of 512 ports make 32768 and are refused.
    if (c.PortCount() > 32767)
        return fail("too many ports");
    // The map is sorted, so its last key is the highest board: with boards = 2, lines.3 is refused
    // wherever it stands.
    if (!c.boardLines.empty() && c.boardLines.rbegin()->first > c.boards)
        return fail("lines." + std::to_string(c.boardLines.rbegin()->first) + ": there are only " +
                    std::to_string(c.boards) + " boards");
    // A port's own SIP setting must name a SIP line (a typo would go unnoticed).
    for (const auto& [key, value] : c.sip) {
        const auto dot = key.find('.');
        if (dot == std::string::npos)
            continue;
        // For "5.user" this is 5; with 4 ports per board LineKindOf puts it on board (5 - 1) / 4 +
        // 1 = 2. Keys without a dot hold for every SIP line and were skipped.
        const int port = std::atoi(key.substr(0, dot).c_str());
        if (port > c.PortCount() || c.LineKindOf(port) != "sip")
            return fail("sip." + key + ": port " + std::to_string(port) + " is not a SIP line");
    }
    *config = c;
    return true;
}

// A missing file leaves *config as passed in, so the defaults are whatever the caller put there.
bool LoadBoardConfig(const std::string& path, BoardConfig* config, std::string* error)
{
    std::ifstream f(path);
    if (!f) {
        // Saved before another call can change errno.
        const int why = errno;
        if (why == ENOENT)
            return true; // no file: defaults
        if (error)
            *error = path + ": " + std::strerror(why);
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
        if (error)
            *error = path + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    std::string e;
    if (!ParseBoardConfig(ss.str(), config, &e)) {
        if (error)
            *error = path + ": " + e;
        return false;
    }
    return true;
}

std::string DefaultInstanceName()
{
    // gethostname need not terminate a name it cuts short; the zeroed array and the size less one
    // keep a NUL at the end.
    char host[256] = {};
    std::string name;
    if (::gethostname(host, sizeof host - 1) == 0)
        name = host;
    name = name.substr(0, name.find('.')); // the host's own name, without its domain
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-')
            ch = '-';
    if (name.size() > 32)
        name.resize(32);
    // Catches an empty name, left by a failed gethostname or a host name that begins with a dot.
    // "pbx_01.lab.local" comes through as "pbx_01".
    return IsInstanceName(name) ? name : "norvak";
}

std::string InstanceName(const BoardConfig& config)
{
    return config.instance.empty() ? DefaultInstanceName() : config.instance;
}

// Only looks, and creates nothing. stat follows symbolic links, so a link to a folder counts as a
// folder.
std::string ArchiveFolderProblem(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return dir + ": " + (S_ISREG(st.st_mode) ? "a file, not a folder" : "not a folder");
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            return dir + ": the messages cannot be written into it (" + std::strerror(errno) + ")";
        return {};
    }
    // ENOTDIR means that something other than a folder stands along the path; the climb below goes
    // on until it can name it.
    if (errno != ENOENT && errno != ENOTDIR)
        return dir + ": " + std::strerror(errno);
    // Not there yet: the first recording makes it, in its nearest existing
    // folder (a file on the way is one in its place).
    std::string up = dir;
    // Climbs one folder at a time: for /srv/a/b with only /srv there, it tries /srv/a, then /srv,
    // and judges that one.
    for (;;) {
        // With a slash left at the end, the parent of "/srv/a/" would come out as "/srv/a" itself.
        // The size test keeps "/" whole.
        while (up.size() > 1 && up.back() == '/')
            up.pop_back();
        const auto slash = up.rfind('/');
        if (slash == std::string::npos)
            return {};
        up = slash == 0 ? std::string("/") : up.substr(0, slash);
        if (::stat(up.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return dir + ": cannot be made, " + up + " is " +
                       (S_ISREG(st.st_mode) ? "a file, not a folder" : "not a folder");
            if (::access(up.c_str(), W_OK | X_OK) != 0)
                return dir + ": cannot be made in " + up + " (" + std::strerror(errno) + ")";
            return {};
        }
        if (errno != ENOENT && errno != ENOTDIR)
            return dir + ": " + up + ": " + std::strerror(errno);
        // The parent of "/" is "/" again, so the loop would not end without this.
        if (up == "/")
            return {};
    }
}

bool CheckArchiveSetting(const BoardConfig& config, std::string* error)
{
    const std::string dir = ExpandArchiveSetting(config.archive);
    // Absolute paths alone go on to ArchiveFolderProblem, so its climb can end at "/".
    if (dir.empty() || dir[0] != '/')
        return true;
    const std::string why = ArchiveFolderProblem(dir);
    if (why.empty())
        return true;
    if (error)
        *error = "line " + std::to_string(config.archiveLine) + ": archive: " + why;
    return false;
}

} // namespace norvakctl
