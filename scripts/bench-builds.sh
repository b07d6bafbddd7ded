# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmark scripts that run the Java rows of two builds in one run: this tree's
# and, with "--before TREE", those of an earlier checkout of the project (built in TREE/build),
# each with the same benchmark classes (this tree's sources) compiled against its own jar.
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"

# Builds the checkout $1 (Release) into $2, its log in $2/build.log; HALCYON_BENCH_NO_BUILD=1
# takes the build as it is.
bench_build() {
  [ -n "${HALCYON_BENCH_NO_BUILD:-}" ] && [ -x "$2/lib/libHalcyonSerialParallel.so" -o -e "$2/java/halcyon-comm.jar" ] && return 0
  mkdir -p "$2"
  "$1/scripts/build.sh" "$2" -DCMAKE_BUILD_TYPE=Release >"$2/build.log" 2>&1 || { cat "$2/build.log" >&2; return 1; }
}

# The home of the newest JDK 21 or later ($HALCYON_NEW_JDK when set); fails when there is none.
bench_new_jdk() {
  if [ -n "${HALCYON_NEW_JDK:-}" ]; then echo "$HALCYON_NEW_JDK"; return 0; fi
  local best= feature=0 release v
  for release in /usr/lib/jvm/*/release; do
    v=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$release")
    if [ -n "$v" ] && [ "$v" -ge 21 ] && [ "$v" -gt "$feature" ] && [ -x "$(dirname "$release")/bin/javac" ]; then
      feature=$v
      best=$(dirname "$release")
    fi
  done
  [ -n "$best" ] && echo "$best"
}

# Compiles benchmark sources against the build $1 with the JDK $2 for release $3 into
# $1/bench-classes-$3 and prints the class path that puts them before the build's own classes.
bench_classes() {
  local build=$1 jdk=$2 release=$3
  shift 3
  local out=$build/bench-classes-$release
  local cp=$build/java/halcyon-comm.jar:$build/java/test-classes
  rm -rf "$out"
  mkdir -p "$out"
  "$jdk/bin/javac" -Xlint:all -Xlint:-serial -Werror --release "$release" -d "$out" -cp "$cp" "$@" >&2
  echo "$out:$cp"
}

# Reads the command line: the build directory (a first argument not starting with "--"; default
# $1/build-bench) into dir, "--before TREE" into bench_before, the rest into bench_args; and
# raises the descriptor limit for a thousand ports.
bench_parse() {
  dir=$1/build-bench
  shift
  if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    dir=$1
    shift
  fi
  bench_before=
  bench_args=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--before" ]; then
      bench_before=$(cd "$2" && pwd)
      shift 2
    else
      bench_args+=("$1")
      shift
    fi
  done
  ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# Builds this tree ($1) into $2 and the "--before" tree, if any, into its build/, compiles the
# benchmark sources $5... with the JDK $3 for release $4 against each, and sets bench_java_args
# to the driver's --classpath, --libpath and, with a "before" tree, --before-classpath and
# --before-libpath.
bench_java_builds() {
  local root=$1 dir=$2 jdk=$3 release=$4
  shift 4
  bench_build "$root" "$dir"
  bench_java_args=(--classpath "$(bench_classes "$dir" "$jdk" "$release" "$@")" --libpath "$dir/lib")
  if [ -n "$bench_before" ]; then
    bench_build "$bench_before" "$bench_before/build"
    bench_java_args+=(--before-classpath "$(bench_classes "$bench_before/build" "$jdk" "$release" "$@")"
                      --before-libpath "$bench_before/build/lib")
  fi
}
