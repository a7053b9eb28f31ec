// paths.h - where the control finds norvak.conf and its data files.
//
// What it does: gives, for the process's environment, the directories in
// which norvak.conf and the data files (cp_default.cfg) are looked up, in
// order, and finds the first that holds a given file: a file missing at one
// place is looked for at the next.  docs/man/norvak.conf.5.scd is the
// reference of the order; in short:
//   $NORVAK_HOME (when set and not empty), else the control's ConfigPath
//   property (when it names an existing directory; the stored Windows path
//   does not): that directory, then only the built-in defaults, for
//   norvak.conf and the data files alike; else
//   norvak.conf:   $XDG_CONFIG_HOME/pelmora (~/.config/pelmora), each of
//                  $XDG_CONFIG_DIRS (/etc/xdg) + /pelmora, then the built-in
//                  defaults;
//   data files:    $XDG_DATA_HOME/pelmora/norvak (~/.local/share/pelmora/norvak),
//                  each of $XDG_DATA_DIRS (/usr/local/share:/usr/share) +
//                  /pelmora/norvak, then the built-in defaults;
//   built-in defaults: beside the module, <module dir>/norvak (the build
//                  tree's bin/norvak), then the installed share/pelmora/norvak
//                  as seen from the module's directory.
// How it works: the order is computed from a snapshot of the environment
// (SearchEnvironment), so that tests give it any environment; the XDG base
// directory rules apply: a relative or empty entry is ignored, an unset or
// empty variable takes its default, a home that is unknown gives no entry.
#pragma once

#include <string>
#include <vector>

namespace norvakctl {

struct SearchEnvironment {
    std::string norvakHome;    // $NORVAK_HOME
    std::string home;          // $HOME
    std::string xdgConfigHome; // $XDG_CONFIG_HOME
    std::string xdgConfigDirs; // $XDG_CONFIG_DIRS
    std::string xdgDataHome;   // $XDG_DATA_HOME
    std::string xdgDataDirs;   // $XDG_DATA_DIRS
    std::string configPath;    // the ConfigPath property (UTF-8), used when it is a directory
    std::vector<std::string> builtIn; // the built-in defaults, in order

    // The process's environment, ConfigPath and the module's built-in dirs.
    static SearchEnvironment Current(const std::string& configPathUtf8);
};

struct SearchPaths {
    std::vector<std::string> config; // directories that may hold norvak.conf
    std::vector<std::string> data;   // directories that may hold cp_default.cfg
};

SearchPaths SearchPathsFor(const SearchEnvironment& env);

// The first directory of dirs that holds a file called name (a regular file,
// or a link to one); empty when none does.
std::string FirstHolding(const std::vector<std::string>& dirs, const std::string& name);

// The first directory of dirs in which something is called name: a file, a
// folder, a link (even one to nothing)...; empty when none.  The start uses
// it so that a folder in a file's place is said, not stepped over.
std::string FirstNaming(const std::vector<std::string>& dirs, const std::string& name);
// Why dir/name cannot be read as a file ("a folder, not a file", the
// system's error of a link to nothing...); empty when it is a regular file
// (or a link to one).
std::string NotAFile(const std::string& path);
// The reason given when no directory of dirs holds name:
// "name: in none of dir1, dir2, ...".
std::string NotFoundIn(const std::vector<std::string>& dirs, const std::string& name);

// Where a file of the list is: the first holding it, else where it would
// be looked at first (empty list: empty).
std::string PathOf(const std::vector<std::string>& dirs, const std::string& name);

// The built-in defaults beside the module that holds this code: the build
// tree's <module dir>/norvak, then the installed data directory.
std::vector<std::string> BuiltInDirs();
// Directory of the loaded module that holds this code (no trailing slash).
std::string ModuleDir();
// Whether this code runs from an installed program: no data folder beside
// the module (a build tree's bin/norvak), and the installed data directory
// (share/pelmora/norvak as seen from the module) exists. A program copied
// into a folder of its own counts as not installed.
bool InstalledLayout();

} // namespace norvakctl
