// A library planted in the current directory under the name of one that a
// program of the build needs.  The dynamic loader must never take it; if it
// does, the program does not run as itself: the loader refuses the planted
// copy's missing symbol versions, or its constructor says so and ends the
// process.
#include <unistd.h>

namespace {

__attribute__((constructor)) void PlantedLibraryLoaded()
{
    static const char message[] = "planted library loaded from the current directory\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(97);
}

} // namespace
