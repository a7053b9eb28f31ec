#!/bin/sh
# rpath_check.sh BUILD_DIR PLANTED_LIBRARY
#
# 1. Every ELF binary of the build tree has a run-time search path
#    (RPATH/RUNPATH) without empty entries (which search the current
#    directory) and without relative ones: each entry is $ORIGIN-based or
#    absolute.
# 2. A library planted in the current directory under the name of a library
#    that a program needs is not loaded: pelregsvr and norvak-line, started
#    from a directory holding such copies, run as themselves.
set -u
build=$1
planted=$2
status=0
checked=0
say() { printf '%s\n' "$*" >&2; }

command -v readelf >/dev/null 2>&1 || { say "readelf (binutils) is missing"; exit 1; }

for f in $(find "$build" -path '*/CMakeFiles' -prune -o -type f -print); do
    [ "$(head -c 4 "$f" 2>/dev/null | od -An -c | tr -d ' \n')" = '177ELF' ] || continue
    readelf -h "$f" 2>/dev/null | grep -Eq 'Type:[[:space:]]+(EXEC|DYN)' || continue
    checked=$((checked + 1))
    for path in $(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' | tr ' ' '?'); do
        # An entry list "a:b:c": an empty entry is one at either end or "::".
        case ":$path:" in
        *::*) say "$f: empty entry in its search path '$path' (the current directory)"; status=1 ;;
        esac
        old_ifs=$IFS
        IFS=:
        for entry in $path; do
            case $entry in
            '$ORIGIN' | '$ORIGIN/'* | /*) ;;
            '') ;;
            *) say "$f: relative entry '$entry' in its search path '$path'"; status=1 ;;
            esac
        done
        IFS=$old_ifs
    done
done
for must in bin/libpelcom.so bin/libnorvak.so bin/pelregsvr bin/norvak-line; do
    [ -f "$build/$must" ] || { say "$build/$must was not built"; status=1; }
done
[ "$checked" -ge 4 ] || { say "only $checked binaries found in $build"; status=1; }

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
for exe in pelregsvr norvak-line; do
    for lib in $(readelf -d "$build/bin/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        cp "$planted" "$dir/$lib"
    done
    out=$(cd "$dir" && "$build/bin/$exe" --version 2>&1)
    code=$?
    case $out in
    "$exe "[0-9]*) [ $code -eq 0 ] || { say "$exe --version exited with $code: $out"; status=1; } ;;
    *) say "$exe run from a directory with planted libraries ($(ls "$dir" | tr '\n' ' ')): exit $code: $out"; status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "$checked binaries: search paths without empty or relative entries; planted libraries not loaded"
exit $status
