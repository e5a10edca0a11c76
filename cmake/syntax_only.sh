#!/bin/sh
# Compiler launcher of the benchmark checks: runs the compile command it is given, which has -fsyntax-only
# and so writes no object, then leaves an empty file at the object's path (-o) so that the build counts the
# source as checked until it or a header it includes changes.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" || exit
[ -n "$out" ] && : >"$out"
