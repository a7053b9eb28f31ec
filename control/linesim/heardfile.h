// Where the line channel saves what a caller heard (CALL save=, norvak-line
// --save-heard): the path is checked, and the file is written so that
// nothing but a WAV of the user's is ever replaced.
//
// What it does:
//   CheckSavePath refuses a path that is not absolute, whose directory is
//   missing or not writable, or that names something other than a file that
//   may be replaced: an existing entry is replaced only when it is a regular
//   file (not a symbolic link), owned by the effective user, with no other
//   hard link, that holds a WAV (RIFF/RF64 ... WAVE, or the start of one
//   cut short).  A text file, a link to
//   /etc/passwd, a device or another user's file is left alone.
//   SaveHeardFile writes 8 kHz 16-bit mono WAV there.
//
// How it works:
//   The WAV is written into a new file in the same directory (O_CREAT |
//   O_EXCL | O_NOFOLLOW, mode 0644 less the umask), then put at the path:
//   with link(2) when nothing is there (which fails rather than replace
//   anything that appeared meanwhile: O_EXCL semantics), else, after the
//   checks above once more, with rename(2), which replaces the directory
//   entry itself and never follows a link put there meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace linesim {

// True when path may be saved to; else false with *why (the path and the
// reason, one line).
bool CheckSavePath(const std::string& path, std::string* why);

// Writes samples (8 kHz mono) as a WAV at path as described above; false
// with *why when the path is refused or the file cannot be written (nothing
// is left behind then).
bool SaveHeardFile(const std::string& path, std::span<const std::int16_t> samples, std::string* why);

}  // namespace linesim
