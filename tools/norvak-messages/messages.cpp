// messages.cpp - see messages.h.
#include "tools/norvak-messages/messages.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <ostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "control/board/config.h"
#include "control/board/paths.h"
#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/media/archive.h"
#include "control/media/caller.h"
#include "control/media/filecopy.h"
#include "control/media/messagecontent.h"
#include "control/media/messagestore.h"
#include "tools/norvak-messages/marks.h"
#include "tools/norvak-messages/web/webcommand.h"

namespace norvakmessages {

namespace {

using norvakctl::ArchivedMessage;

// The name put before error lines and into the version text. It is fixed here because main passes
// on only the arguments after argv[0], so Run never learns how the program was called.
const char* kTool = "norvak-messages";

// Filled by ParseArgs from the command line, or by FindArchive from the values it is given. With
// no command typed, "list" stands and its operand count is checked like that of a typed one.
struct Options {
  std::string command = "list";
  std::vector<std::string> operands;
  std::vector<std::string> archives;  // --archive, in the order given
  std::string message;
  bool force = false;
};

// "out/a.wav" gives "out" and "a.wav" gives ".". "/a.wav" gives an empty text, to which CopyTo
// adds the slash that makes it the root folder again.
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The data directory, norvak.conf and the tones, as the control reads them.
struct Setup {
  norvakctl::BoardConfig config;
  norvakctl::CallProgressConfig tones;
  std::vector<std::string> archives;  // the folders named (--archive, or the control's one)
};

// A message of one of the archives listed.
struct Listed {
  ArchivedMessage message;
  std::string archive;  // the folder that holds it (its marks are there)
};

bool LoadSetup(const Options& o, Setup* s, std::ostream& err) {
  // The order the control reads them in (paths.h), without its ConfigPath.
  const norvakctl::SearchPaths paths = norvakctl::SearchPathsFor(norvakctl::SearchEnvironment::Current(""));
  // Finding no norvak.conf is no error: the settings then keep their defaults. One that is found
  // but does not load makes the whole setup fail.
  const std::string confDir = norvakctl::FirstHolding(paths.config, "norvak.conf");
  const std::string dataDir = norvakctl::FirstHolding(paths.data, "cp_default.cfg");
  std::string error;
  if (!confDir.empty() && !norvakctl::LoadBoardConfig(confDir + "/norvak.conf", &s->config, &error)) {
    err << kTool << ": " << error << "\n";
    return false;
  }
  // The tones cannot make the setup fail: with no file, or one that does not load, the built-in
  // ones are used and the text left in error is not shown.
  if (dataDir.empty() || !norvakctl::LoadCallProgressConfig(dataDir + "/cp_default.cfg", &s->tones, &error))
    s->tones = norvakctl::BuiltInCallProgressConfig();
  // Folders given with --archive win: the configured archive and --message are then not looked at.
  // Either branch leaves at least one folder in the list when --archive is absent or given, and
  // FindArchive takes the first without checking.
  if (!o.archives.empty()) {
    for (const auto& a : o.archives) s->archives.push_back(norvakctl::ExpandArchiveSetting(a));
  } else {
    // The program records into gravacao.wav in its own folder, which holds
    // this tool too (build tree and install alike).
    std::string message = o.message.empty() ? norvakctl::ModuleDir() + "/gravacao.wav" : o.message;
    s->archives.push_back(
        norvakctl::ResolveArchiveDir("", s->config.archive, message, norvakctl::InstalledLayout()));
  }
  return true;
}

const norvakctl::CountryTones& Country(const Setup& s) {
  const norvakctl::CountryTones* c = s.tones.Find(s.config.country);
  if (!c) c = s.tones.Find("");
  if (!c) c = norvakctl::BuiltInCallProgressConfig().Find("");
  return *c;
}

// Frames divided by the sample rate: 80000 frames at 8000 a second are 10.0 seconds. A file that
// cannot be opened, or that gives no rate, yields -1, which the list prints as "?".
double LengthSeconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return -1;
  sf_close(f);
  return info.samplerate > 0 ? double(info.frames) / info.samplerate : -1;
}

std::string LocalDateTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format gives 19 characters for a four-digit year, such as "2026-12-18 11:15:00", the width
  // the list sets aside for its date column.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The port column: the number, or "path" for a message that was found at
// the message path (its port unknown).
std::string PortText(int port) { return port == norvakctl::kUnknownPort ? "path" : std::to_string(port); }

// The caller column: the caller the recording's strings name (text only,
// see control/media/caller.h), or "unknown".
std::string CallerOf(const std::string& path) {
  norvakctl::MessageTags tags;
  if (!norvakctl::ReadMessageTags(path, &tags) || tags.caller.empty()) return "unknown";
  return tags.caller;
}

// The subfolders of dir, one level down (not hidden ones: the marks'
// folder), sorted.
std::vector<std::string> Subfolders(const std::string& dir) {
  std::vector<std::string> subs;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return subs;
  while (dirent* e = ::readdir(d)) {
    // This also skips "." and "..", which would otherwise list the archive a second time and its
    // parent as well.
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    // stat follows links, so a symbolic link to a folder counts as a subfolder. An entry that
    // cannot be examined is left out.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subs.push_back(path);
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps the order of the folders, and with it the numbers of
  // messages that otherwise tie, the same from one run to the next.
  std::sort(subs.begin(), subs.end());
  return subs;
}

// The messages of every archive named and of their subfolders one level
// down (a folder that gathers the archives of several machines), merged
// newest first; *byFolder gets each folder read with its own messages. An
// archive named that cannot be read fails (false, with *error and errno);
// a subfolder that cannot be read is passed over.
bool ListAll(const std::vector<std::string>& archives, std::vector<Listed>* all,
             std::vector<std::pair<std::string, std::vector<ArchivedMessage>>>* byFolder, std::string* error) {
  all->clear();
  byFolder->clear();
  for (const auto& archive : archives) {
    std::vector<ArchivedMessage> messages;
    if (!norvakctl::ListArchive(archive, &messages, error)) return false;
    // The archive itself comes first and has already been read into messages above, so the loop
    // calls ListArchive only from index 1 on.
    std::vector<std::string> folders = {archive};
    for (const auto& sub : Subfolders(archive)) folders.push_back(sub);
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i > 0 && !norvakctl::ListArchive(folders[i], &messages, nullptr)) continue;
      // Covers an archive given twice and also a subfolder that is named as an archive of its own.
      // Without it their messages would appear twice, and selecting one by its name would be
      // refused as ambiguous.
      bool seen = false;  // an archive named twice is read once
      for (const auto& f : *byFolder) seen = seen || f.first == folders[i];
      if (seen) continue;
      // The copies have to be taken before the next statement moves the vector away. Each folder
      // keeps its own listing because PruneMarks needs exactly that: with the merged list, a mark
      // would outlive its message if another archive held the same name.
      for (const auto& m : messages) all->push_back({m, folders[i]});
      byFolder->emplace_back(folders[i], std::move(messages));
    }
  }
  // The reversed comparison puts the latest start first, then the higher sequence, then the later
  // name. Two archives holding the same file name compare equal, and the stable sort leaves them
  // in the order they were read. A message's number is its place in this order.
  std::stable_sort(all->begin(), all->end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.message.started, a.message.sequence, a.message.name) >
           std::tie(b.message.started, b.message.sequence, b.message.name);
  });
  return true;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ", ") + i;
  return text;
}

// The message named by its number (1 = newest) or file name; a name that
// two archives hold is refused, naming them.
int Select(const std::vector<Listed>& all, const std::string& which, Listed* m, std::ostream& err) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(which.c_str(), &end, 10);
  // The text is a number only if strtol used all of it. "12" is one; in
  // "2026-12-18_11-15-00_porta2.wav" it stops at the first dash, so the text is looked up as a
  // name. A number too large for long sets errno and is looked up as a name too.
  if (!which.empty() && *end == 0 && errno == 0) {
    // Numbers start at 1, so 0 is refused here. They hold for this run's listing only: after a new
    // recording, the message that was number 1 is number 2.
    if (n >= 1 && size_t(n) <= all.size()) {
      *m = all[size_t(n) - 1];
      return kExitOk;
    }
    err << kTool << ": no message number " << which << " (the archive holds " << all.size() << ")\n";
    return kExitNoSuchMessage;
  }
  std::vector<std::string> choices;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].message.name == which) {
      // The first match is stored at once, even if a second one turns up later, so the caller may
      // use *m only when kExitOk is returned.
      if (choices.empty()) *m = all[i];
      // The number shown is the one the list prints for the same archives, so the user can type it
      // in place of the ambiguous name.
      choices.push_back(std::to_string(i + 1) + " in " + all[i].archive);
    }
  if (choices.size() == 1) return kExitOk;
  if (choices.empty()) {
    err << kTool << ": no message named \"" << which << "\" in the archive\n";
    return kExitNoSuchMessage;
  }
  err << kTool << ": \"" << which << "\" is in " << choices.size() << " archives (" << Joined(choices)
      << "): name it by its number, or choose its archive with --archive\n";
  return kExitAmbiguous;
}

// Without force the copy is written straight to dst, which must not exist yet. With force an
// existing dst stays as it is until the finished copy is renamed over it, so a copy that breaks
// off does not cost the user the old file.
bool CopyTo(const std::string& src, const std::string& dst, bool force, std::string* error) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = src + ": " + std::strerror(errno);
    return false;
  }
  // Into a new file; with --force beside the target and renamed over it.
  std::string target = force ? Dir(dst) + "/." + dst.substr(dst.rfind('/') + 1) + "." +
                                   std::to_string(::getpid()) + ".tmp"
                             : dst;
  // A bare file name gets its temporary name without a folder part: "a.wav" in process 42 becomes
  // ".a.wav.42.tmp". "out/a.wav" becomes "out/.a.wav.42.tmp", in the same folder as the target,
  // since rename cannot cross file systems.
  if (force && dst.find('/') == std::string::npos) target = "." + dst + "." + std::to_string(::getpid()) + ".tmp";
  // O_EXCL makes the test for an existing file and its creation one step, so no file that appears
  // in between is overwritten.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = dst + ": " + std::strerror(errno) + (errno == EEXIST ? " (--force replaces it)" : "");
    ::close(in);
    return false;
  }
  bool ok = norvakctl::CopyFileBytes(in, src, out, dst, error);
  ::close(in);
  // Some file systems report a failed write only on close, so its result counts as well. If the
  // copy had already failed, that first error text is kept.
  if (::close(out) != 0 && ok) {
    *error = dst + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok && force && ::rename(target.c_str(), dst.c_str()) != 0) {
    *error = dst + ": " + std::strerror(errno);
    ok = false;
  }
  // Reached only after the open above created the target, so this removes an unfinished copy made
  // here and not a file that was there before.
  if (!ok) ::unlink(target.c_str());
  return ok;
}

// Runs xdg-open with the path as its one argument: no shell.
int Play(const std::string& path, std::ostream& err) {
  // The child becomes xdg-open and the parent waits for its exit status, which decides whether Run
  // marks the message heard.
  pid_t child = ::fork();
  if (child < 0) {
    err << kTool << ": cannot start xdg-open: " << std::strerror(errno) << "\n";
    return kExitFailed;
  }
  if (child == 0) {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
    ::execvp("xdg-open", argv);
    // execvp returns only when it fails. The child reports the reason itself, as errno is known
    // only there, and leaves with _exit so that the parent's copied buffers and exit handlers are
    // not run a second time.
    std::fprintf(stderr, "%s: cannot run xdg-open: %s\n", kTool, std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; it is then taken up again, so that the child's status is not
  // lost.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitOk;
  // Status 127 stays silent here because the child has already printed its message. An end by
  // signal is shown as 128 plus the signal's number, so signal 9 reads as 137.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 127))
    err << kTool << ": xdg-open could not open " << path << " (status "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << ")\n";
  return kExitFailed;
}

bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* error, bool* help,
               bool* version) {
  // Set by the first plain word or by --count-new. Plain words after that are operands, so options
  // may stand before, between or after them.
  bool commandSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again. An empty value is refused like a missing one, and a value may begin with a dash.
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *into = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      *help = true;
    } else if (a == "-V" || a == "--version") {
      *version = true;
    } else if (a == "--archive") {
      std::string archive;
      if (!value(&archive)) return false;
      o->archives.push_back(archive);
    } else if (a == "--message") {
      if (!value(&o->message)) return false;
    } else if (a == "-f" || a == "--force") {
      o->force = true;
    } else if (a == "--count-new") {
      // Only a command typed earlier is caught here. In "--count-new list" the word "list" becomes
      // an operand, and the count check at the end refuses it.
      if (commandSeen) {
        *error = "--count-new takes no command";
        return false;
      }
      commandSeen = true;
      o->command = "count-new";
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (!commandSeen) {
      commandSeen = true;
      o->command = a;
    } else {
      o->operands.push_back(a);
    }
  }
  // Help and version skip the checks of command and operands, but the loop has gone through the
  // whole line by now, so an unknown option is still an error beside --help.
  if (*help || *version) return true;
  // The number of operands for each command. Run reads operands[0] and, for export, operands[1]
  // without a check of its own, so a new command needs its right count here.
  struct {
    const char* name;
    size_t operands;
  } commands[] = {{"list", 0}, {"count-new", 0}, {"path", 1}, {"play", 1}, {"delete", 1}, {"export", 2}};
  for (const auto& c : commands)
    if (o->command == c.name) {
      if (o->operands.size() != c.operands) {
        *error = o->command + " takes " +
                 (c.operands == 0 ? std::string("no message") : c.operands == 1 ? "a message" : "a message and a file");
        return false;
      }
      return true;
    }
  *error = "unknown command \"" + o->command + "\"";
  return false;
}

}  // namespace

const char* ContentName(Content content) { return norvakctl::MessageContentName(content); }

Content Classify(const std::string& path, const norvakctl::CountryTones& tones) {
  return norvakctl::ClassifyMessage(path, tones);
}

MessageFacts Describe(const ArchivedMessage& m, const norvakctl::CountryTones& tones) {
  MessageFacts f;
  // The length, the content and the caller are each read from the file in a step of their own, so
  // one that fails does not keep the others from being filled.
  f.seconds = LengthSeconds(m.path);
  // The file name's date, time and port, the same that order the list and
  // that retention goes by; never the WAV's strings, which a copy or a
  // message found at the message path carries from elsewhere.
  f.when = LocalDateTime(m.started);
  f.port = m.port;
  f.machine = m.instance;
  f.content = Classify(m.path, tones);
  norvakctl::MessageTags tags;
  // Without readable tags the caller stays as MessageFacts starts it. The text "unknown" comes
  // from CallerOf, which the list uses for its column instead of this field.
  if (norvakctl::ReadMessageTags(m.path, &tags)) f.caller = tags.caller;
  return f;
}

bool FindArchive(const std::string& archiveOption, const std::string& messageOption, std::string* archive,
                 norvakctl::CountryTones* tones, std::ostream& err) {
  // Fills the options as a command line would, so that the same rules of LoadSetup choose the
  // archive here. An empty argument counts as not given, and of the archives found only the first
  // is handed back.
  Options o;
  if (!archiveOption.empty()) o.archives.push_back(archiveOption);
  o.message = messageOption;
  Setup setup;
  if (!LoadSetup(o, &setup, err)) return false;
  *archive = setup.archives.front();
  *tones = Country(setup);
  return true;
}

std::string VersionText() { return std::string(kTool) + " " + NORVAK_MESSAGES_VERSION + "\n"; }

// One literal, printed as it stands. The commands, options and exit statuses are written out by
// hand, so a change in ParseArgs or in the exit codes has to be repeated here.
std::string UsageText() {
  return R"(Usage: norvak-messages [OPTION]... [list]
       norvak-messages [OPTION]... path|play|delete MESSAGE
       norvak-messages [OPTION]... export MESSAGE FILE
       norvak-messages [OPTION]... --count-new
       norvak-messages [OPTION]... passwd USER
       norvak-messages [OPTION]... serve [--listen ADDRESS[:PORT]] [--cert FILE --key FILE]
The messages that the simulated boards recorded, from their archive.

Commands:
  list                 list the messages, newest first (the default): number,
                       date and time and port as the file name gives them
                       (port "path": a message found at the message path,
                       its port unknown), length in seconds, what it holds
                       (sound, silence, tone), the file, the machine that
                       recorded it (its instance; "-" for a name without
                       one), who called (as the line knew the caller;
                       "unknown" otherwise) and whether it is new or was
                       heard; with several archives, the archive of each
  --count-new          print the number of new messages (not yet heard);
                       exit status 0 when there are none, 5 when there are
  path MESSAGE         print the message's path
  play MESSAGE         open the message with the desktop's audio player (xdg-open)
  delete MESSAGE       remove the message from the archive
  export MESSAGE FILE  copy the message to FILE (an existing FILE only with --force)
  passwd USER          set the web page's password of USER (read without echo)
  serve                serve the messages on a web page (see norvak-messages(1))
MESSAGE is the message's number in the list (1 = newest) or its file name (a name
that two archives hold is refused: name it by its number).
Playing or exporting a message marks it heard (ARCHIVE/.ouvidas/FILE).

Options:
  --archive DIR        the archive folder (default: norvak.conf's `archive` as the
                       control reads it; empty: gravacao_arquivo beside the program
                       in a build tree, $XDG_DATA_HOME/pelmora/gravacao_arquivo
                       for an installed program); given again, one more archive:
                       their messages are merged newest first. The subfolders of
                       each, one level down, are archives too (a folder that
                       gathers several machines' archives)
  --message PATH       the message path whose archive is meant (default:
                       gravacao.wav beside the program)
  -f, --force          export over an existing file
  --listen ADDRESS[:PORT]
                       serve: where to listen (default 127.0.0.1:8765);
                       an address other than loopback only with --cert and --key
  --cert FILE, --key FILE
                       serve: HTTPS with this certificate and key (PEM)
  --passwd-file FILE   serve, passwd: the password file (default
                       $XDG_CONFIG_HOME/pelmora/norvak-messages.passwd)
  -h, --help           print this help and exit
  -V, --version        print the version and exit

Exit status:
  0  done
  1  malformed command line
  2  the archive cannot be read
  3  no such message
  4  playing, exporting or deleting failed
  5  --count-new: there are new messages
  6  serve: the web page cannot be served; passwd: the password was not set
  7  the message's name is in more than one archive
)";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Asked before ParseArgs, whose table knows neither serve nor passwd and would refuse them as
  // unknown commands.
  if (web::IsWebCommand(args)) return web::RunWebCommand(args, out, err);
  Options o;
  std::string error;
  bool help = false, version = false;
  if (!ParseArgs(args, &o, &error, &help, &version)) {
    err << kTool << ": " << error << "\nTry 'norvak-messages --help' for more information.\n";
    return kExitUsage;
  }
  if (help) {
    out << UsageText();
    return kExitOk;
  }
  if (version) {
    out << VersionText();
    return kExitOk;
  }
  Setup setup;
  // Help and version are answered above, so they work even with a norvak.conf that does not load.
  if (!LoadSetup(o, &setup, err)) return kExitNoArchive;
  std::vector<Listed> all;
  std::vector<std::pair<std::string, std::vector<ArchivedMessage>>> byFolder;
  if (!ListAll(setup.archives, &all, &byFolder, &error)) {
    // Before the first recording the folder may not exist, which for a single archive means no
    // messages and not a failure. Other commands, or a missing folder among several, go on to the
    // error below. The test relies on the errno that ListAll leaves behind, so nothing may come
    // between the two.
    if (errno == ENOENT && o.command == "count-new" && setup.archives.size() == 1) {
      out << "0\n";
      return kExitOk;
    }
    if (errno == ENOENT && o.command == "list" && setup.archives.size() == 1) {
      out << "No messages (" << setup.archives[0] << " does not exist yet).\n";
      return kExitOk;
    }
    err << kTool << ": the archive cannot be read: " << error << "\n";
    return kExitNoArchive;
  }
  std::vector<std::string> folders;
  for (const auto& f : byFolder) folders.push_back(f.first);
  // Counts the folders actually read, subfolders included: one --archive with a single readable
  // subfolder already gives two and brings in the Archive column.
  const bool several = folders.size() > 1;
  if (o.command == "list") {
    if (all.empty()) {
      out << "No messages in " << Joined(folders) << ".\n";
      return kExitOk;
    }
    const norvakctl::CountryTones& tones = Country(setup);
    std::map<std::string, std::set<std::string>> heard;  // by folder: each archive keeps its own marks
    for (const auto& [folder, messages] : byFolder) {
      // Pruning goes by the listing read above and comes before the marks are read. Even a plain
      // list can thus delete marks, though not messages.
      PruneMarks(folder, messages);
      heard[folder] = HeardNames(folder);
    }
    // The file, machine and caller columns as wide as their longest entry,
    // so that every column starts where its heading does, whatever the
    // callers are (a caller's width counted in characters).
    size_t fileWidth = 4, machineWidth = 7, callerWidth = 6;
    std::vector<std::string> callers;
    for (const Listed& l : all) {
      fileWidth = std::max(fileWidth, l.message.name.size());
      machineWidth = std::max(machineWidth, l.message.instance.size());
      // Kept in the order of all, so callers[i] belongs to all[i] when the rows are printed, and
      // the file's tags need not be read again for this column.
      callers.push_back(CallerOf(l.message.path));
      callerWidth = std::max(callerWidth, norvakctl::Utf8Length(callers.back()));
    }
    auto padded = [](const std::string& text, size_t width) {
      // setw counts bytes and would pad a name with accents too little. Here "José", 4 characters
      // in 5 bytes, gets 7 + 2 - 4 = 5 spaces in a column of width 7. The min keeps the
      // subtraction from going below the two spaces of the gap.
      return text + std::string(width + 2 - std::min(width, norvakctl::Utf8Length(text)), ' ');
    };
    out << "Messages in " << Joined(folders) << ", newest first:\n";
    // setw holds for the next item only, while left and right stay in force until changed. The
    // widths must match those of the rows below, or headings and columns drift apart.
    out << std::setw(4) << "#" << "  " << std::left << std::setw(19) << "Date and time" << std::right
        << std::setw(6) << "Port" << std::setw(10) << "Seconds" << "  " << std::left << std::setw(10)
        << "Holds" << std::setw(int(fileWidth) + 2) << "File" << std::setw(int(machineWidth) + 2) << "Machine"
        << padded("Caller", callerWidth) << (several ? "Status  Archive" : "Status") << std::right << "\n";
    for (size_t i = 0; i < all.size(); ++i) {
      const ArchivedMessage& m = all[i].message;
      const MessageFacts f = Describe(m, tones);
      std::ostringstream len;
      if (f.seconds >= 0)
        len << std::fixed << std::setprecision(1) << f.seconds;
      else
        len << "?";
      const std::string machine = m.instance.empty() ? "-" : m.instance;
      out << std::setw(4) << (i + 1) << "  " << std::left << std::setw(19) << f.when
          << std::right << std::setw(6) << PortText(f.port) << std::setw(10) << len.str() << "  " << std::left
          << std::setw(10) << ContentName(f.content) << std::setw(int(fileWidth) + 2) << m.name
          << std::setw(int(machineWidth) + 2) << machine << padded(callers[i], callerWidth);
      // Looked up in the marks of the message's own folder: the same file name can be heard in one
      // archive and new in another.
      const char* status = heard[all[i].archive].count(m.name) ? "heard" : "new";
      if (several)
        out << std::setw(8) << status << all[i].archive;
      else
        out << status;
      // Back to right alignment, which the number at the start of the next row needs.
      out << std::right << "\n";
    }
    return kExitOk;
  }
  if (o.command == "count-new") {
    size_t fresh = 0;
    for (const auto& [folder, messages] : byFolder) {
      PruneMarks(folder, messages);
      // Added up folder by folder, since a mark counts only for the archive it lies in. A name
      // held by two archives and marked in one of them adds 1.
      fresh += CountNew(folder, messages);
    }
    out << fresh << "\n";
    // The exit status carries the answer as well, so a script can test for new messages without
    // reading the number.
    return fresh == 0 ? kExitOk : kExitNewMessages;
  }
  Listed selected;
  // The commands from here on work on one message. ParseArgs has made sure that the first operand
  // exists.
  if (int status = Select(all, o.operands[0], &selected, err); status != kExitOk) return status;
  const ArchivedMessage& m = selected.message;
  const std::string& archive = selected.archive;
  if (o.command == "path") {
    out << m.path << "\n";
    return kExitOk;
  }
  if (o.command == "play") {
    const int rc = Play(m.path, err);
    // Marked only after xdg-open reports success, so a message that did not open stays new.
    // Failing to write the mark gives a warning but leaves the exit status at success.
    if (rc == kExitOk && !MarkHeard(archive, m.name, &error))
      err << kTool << ": cannot mark " << m.name << " heard: " << error << "\n";
    return rc;
  }
  if (o.command == "delete") {
    // Works from the folder and the file name, so the message and its mark are removed in the same
    // archive, even if another one holds the same name.
    if (!DeleteMessage(archive, m.name, &error)) {
      err << kTool << ": " << error << "\n";
      return kExitFailed;
    }
    out << "Deleted " << m.name << "\n";
    return kExitOk;
  }
  // export
  if (!CopyTo(m.path, o.operands[1], o.force, &error)) {
    err << kTool << ": " << error << "\n";
    return kExitFailed;
  }
  // The copy is already in place, so a mark that cannot be written is only a warning and the
  // export still counts as done.
  if (!MarkHeard(archive, m.name, &error))
    err << kTool << ": cannot mark " << m.name << " heard: " << error << "\n";
  out << "Exported " << m.name << " to " << o.operands[1] << "\n";
  return kExitOk;
}

}  // namespace norvakmessages
