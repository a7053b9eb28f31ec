// Fuzzes the class registration files (registry.h) through the public API:
// the input is the registry file (PELCOM_REGISTRY), then classes are looked
// up, registered and unregistered in it.  Beyond "no crash" it checks the
// lookups against the documented format ({CLSID} TAB path TAB name, '#'
// comments, relative paths beside the file, the first line of a class
// wins), that registering a class replaces its line in place and keeps
// every other line, that unregistering removes it and nothing else, and
// that GUIDs survive their text form.  Nothing is ever loaded.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string gDir;
std::string gFile;

// Lines as the documented format reads them: LF ends a line, one CR
// before it is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The reference reading of one line: a class and its server, or nothing.
bool Entry(const std::string& line, GUID* clsid, std::string* resolved) {
  if (line.empty() || line[0] == '#') return false;
  if (line.find('\0') != std::string::npos) return false;
  std::size_t tab1 = line.find('\t');
  if (tab1 == std::string::npos || tab1 != 38) return false;
  std::size_t tab2 = line.find('\t', tab1 + 1);
  std::string module = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
  if (module.empty() || !GuidFromText(line.substr(0, tab1).c_str(), clsid)) return false;
  *resolved = module[0] == '/' ? module : gDir + "/" + module;
  return true;
}

struct Less {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
using Classes = std::map<GUID, std::string, Less>;

Classes Expected(const std::vector<std::string>& lines) {
  Classes classes;
  for (const std::string& line : lines) {
    GUID id;
    std::string resolved;
    if (Entry(line, &id, &resolved)) classes.emplace(id, resolved);  // the first line wins
  }
  return classes;
}

std::string FileText() {
  std::ifstream in(gFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void CheckLookups(const Classes& classes, const char* when) {
  std::size_t checked = 0;
  for (const auto& [id, resolved] : classes) {
    if (++checked > 16) break;
    std::string module;
    HRESULT hr = CoGetServerModulePath(id, &module);
    FUZZ_CHECK(hr == S_OK, "%s: %s not found (0x%08X)", when, GuidToText(id).text, static_cast<unsigned>(hr));
    FUZZ_CHECK(module == resolved, "%s: %s gives '%s', the file says '%s'", when, GuidToText(id).text,
               module.c_str(), resolved.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // On tmpfs where there is one: every write of the registry is fsync'ed.
  std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/registry_fuzz.XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  if (!dir) std::abort();
  gDir = dir;
  gFile = gDir + "/classes";
  setenv("PELCOM_REGISTRY", gFile.c_str(), 1);
  std::atexit([] {
    std::remove((gFile + ".lock").c_str());
    std::remove(gFile.c_str());
    rmdir(gDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::vector<std::string> lines = Lines(text);
  Classes classes = Expected(lines);
  CheckLookups(classes, "as written");

  // GUIDs of the input, and any 16 bytes, survive their text form.
  if (size >= sizeof(GUID)) {
    GUID g;
    std::memcpy(&g, data, sizeof g);
    GUID back;
    FUZZ_CHECK(GuidFromText(GuidToText(g).text, &back) && back == g, "GUID text round trip");
  }

  // A class of the file (the first) or a new one.
  GUID probe{0x5EED0001, 0xF022, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  if (!classes.empty()) probe = classes.begin()->first;
  else {
    std::string none;
    FUZZ_CHECK(CoGetServerModulePath(probe, &none) == REGDB_E_CLASSNOTREG, "unregistered class found");
  }
  const std::string probeLine = std::string(GuidToText(probe).text) + "\t/opt/probe/libprobe.so\tProbe";
  HRESULT hr = CoRegisterServerModule(probe, "/opt/probe/libprobe.so", "Probe");
  FUZZ_CHECK(hr == S_OK, "register: 0x%08X", static_cast<unsigned>(hr));
  // Expected: the class's first line replaced in place, its others gone,
  // every other line kept as it was.
  std::vector<std::string> expected;
  bool placed = false;
  for (const std::string& line : lines) {
    GUID id;
    std::string resolved;
    if (Entry(line, &id, &resolved) && id == probe) {
      if (!placed) expected.push_back(probeLine);
      placed = true;
      continue;
    }
    expected.push_back(line);
  }
  if (!placed) expected.push_back(probeLine);
  std::vector<std::string> after = Lines(FileText());
  FUZZ_CHECK(after == expected, "registering changed other lines (%zu lines, %zu expected)", after.size(),
             expected.size());
  Classes registered = classes;
  registered[probe] = "/opt/probe/libprobe.so";
  CheckLookups(registered, "registered");

  hr = CoUnregisterServerModule(probe);
  FUZZ_CHECK(hr == S_OK, "unregister: 0x%08X", static_cast<unsigned>(hr));
  std::string none;
  FUZZ_CHECK(CoGetServerModulePath(probe, &none) == REGDB_E_CLASSNOTREG, "unregistered class still found: '%s'",
             none.c_str());
  expected.erase(std::remove(expected.begin(), expected.end(), probeLine), expected.end());
  FUZZ_CHECK(Lines(FileText()) == expected, "unregistering changed other lines");
  Classes left = classes;
  left.erase(probe);
  CheckLookups(left, "unregistered");
  return 0;
}
