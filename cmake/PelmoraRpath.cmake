# pelmora_runpath_without_empty_entries()
#
# The run-time search path (RUNPATH) of the build tree's binaries, without
# empty entries: an empty entry, like ".", makes the dynamic loader search
# the current directory, so a library planted where the program is started
# would be loaded.
#
# CMake builds a binary that is installed with a different RPATH with its
# build-tree RPATH padded by ':' to the length of the install RPATH, so that
# its own ELF editor can write the install RPATH in place at install time
# ("$ORIGIN:::::..."; libpelcom.so got nothing but colons).  The Ninja
# generator cannot relink at install instead (CMAKE_NO_BUILTIN_CHRPATH).
# Every binary in the common output folder (bin/) finds the project's
# libraries through $ORIGIN, so these are built with their install RPATH
# ($ORIGIN:$ORIGIN/../lib/pelmora) at once: no padding, nothing to change at
# install.  Binaries in folders of their own (tests, benchmarks) are not
# installed and keep their build RPATH ($ORIGIN/../../bin), unpadded.
# tests/rpath/rpath_check.sh checks every binary of the build tree.
function(pelmora_runpath_without_empty_entries)
  set(bin ${PROJECT_BINARY_DIR}/bin)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
      elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
      else()
        continue()
      endif()
      if(out STREQUAL bin)
        set_target_properties(${t} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
      endif()
    endforeach()
  endwhile()
endfunction()
