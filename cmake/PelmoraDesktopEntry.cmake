# The installed desktop entry: the shipped one (assets/pelmora.desktop) with
# the installed executable's full path in Exec= and TryExec=.
#
# What it does:
#   A desktop that reads the entry runs the program by its path, so that the
#   menu (gtk-launch, gio launch, the desktop's own launcher) finds it right
#   after a first install into a prefix whose bin folder is not on PATH yet
#   (~/.local/bin before the next login).
#
# How it works:
#   pelmora_desktop_entry() reads the shipped entry, replaces its Exec and
#   TryExec lines and writes the result. Exec is a command line: the path
#   is quoted when it holds a reserved character (space, quote, "$", ...),
#   '"', '`', '$' and '\' in the quotes get a backslash, '%' is doubled, and
#   then every '\' is escaped again as a string value's. TryExec is a plain
#   string value: only '\' is escaped. A path with a control character
#   (newline, tab, ...) cannot be written and stops the install.
#
#   The install rule (assets/CMakeLists.txt) runs it at install time, so that
#   "cmake --install --prefix DIR" writes DIR's path; DESTDIR is not part of
#   the written path. Run as a script it writes one entry:
#     cmake -DENTRY=assets/pelmora.desktop -DEXECUTABLE=/opt/p/bin/PrjPelmora
#           -DOUTPUT=out.desktop -P cmake/PelmoraDesktopEntry.cmake

# The path as one argument of an Exec line, before the string escapes.
function(pelmora_desktop_exec_argument path out)
  set(arg "${path}")
  if(arg MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

# Replaces the value of the one line "KEY=..." of text.
function(pelmora_desktop_set_value text key value out)
  string(FIND "${text}" "\n${key}=" at)
  if(at LESS 0)
    message(FATAL_ERROR "desktop entry: no ${key}= line")
  endif()
  string(LENGTH "\n${key}=" keyLength)
  math(EXPR valueAt "${at} + ${keyLength}")
  string(SUBSTRING "${text}" 0 ${valueAt} before)
  string(SUBSTRING "${text}" ${valueAt} -1 rest)
  string(FIND "${rest}" "\n" lineEnd)
  string(SUBSTRING "${rest}" ${lineEnd} -1 after)
  string(FIND "${after}" "\n${key}=" again)
  if(NOT again LESS 0)
    message(FATAL_ERROR "desktop entry: more than one ${key}= line")
  endif()
  set(${out} "${before}${value}${after}" PARENT_SCOPE)
endfunction()

function(pelmora_desktop_entry entry executable output)
  if(NOT IS_ABSOLUTE "${executable}")
    message(FATAL_ERROR "desktop entry: the executable's path is not absolute: ${executable}")
  endif()
  if(executable MATCHES "[\t\r\n]")
    message(FATAL_ERROR "desktop entry: the executable's path holds a tab or a line break: ${executable}")
  endif()
  pelmora_desktop_exec_argument("${executable}" exec)
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\\" "\\\\" tryExec "${executable}")

  file(READ "${entry}" text)
  set(text "\n${text}")  # every line after a line break
  pelmora_desktop_set_value("${text}" Exec "${exec}" text)
  pelmora_desktop_set_value("${text}" TryExec "${tryExec}" text)
  string(SUBSTRING "${text}" 1 -1 text)
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pelmora_desktop_entry("${ENTRY}" "${EXECUTABLE}" "${OUTPUT}")
endif()
