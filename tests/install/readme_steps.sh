#!/usr/bin/env bash
# Follows the README's "Using the library" and sim/README.md's "Running your
# own program against the simulated instrument" word for word, taking each
# command from the documents themselves: install the tested build tree into
# a private prefix under a fresh HOME, set PKG_CONFIG_PATH and
# LD_LIBRARY_PATH as shown, compile the README's C example with pkg-config,
# and run it against the simulated instrument over the USB link as shown.
# A document whose commands stop working fails this test.
#
#   readme_steps.sh SOURCE_DIR BUILD_DIR WORK_DIR C_COMPILER [SANITIZE]
#
# The build itself is the tree under test (the documents' first command);
# a sanitized tree compiles the example with the same sanitizers.
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3 c_compiler=$4 sanitize=${5:-}

rm -rf "$work"
mkdir -p "$work/home" "$work/clone"
export HOME="$work/home"
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR LD_LIBRARY_PATH QARN_SIM_CONFIG QARN_TIMING_PORT
# The documents' commands run from the source folder, whose build/ is the
# tree under test.
ln -s "$build_dir" "$work/clone/build"
cd "$work/clone"

# The indented (four blanks) block of FILE whose first line starts with
# TEXT, without its indentation.
block() {
  awk -v start="$2" '
    found && !/^    / { exit }
    found { print substr($0, 5); next }
    index($0, "    " start) == 1 { found = 1; print substr($0, 5) }
  ' "$1"
}
# Runs a block, failing with its text when it is missing or fails.
step() {
  local what=$1 text=$2
  if [ -z "$text" ]; then echo "FAILED: $what: no such commands in the documents" >&2; exit 1; fi
  echo "== $what"
  printf '%s\n' "$text"
  eval "$text" || { echo "FAILED: $what" >&2; exit 1; }
}

install_line=$(block "$source_dir/README.md" "cmake --install build" | head -n 1)
step "install (README)" "$install_line"
step "environment for the prefix (README)" "$(block "$source_dir/README.md" "export PKG_CONFIG_PATH=")"

awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$source_dir/README.md" > counts.c
[ -s counts.c ] || { echo "FAILED: the README has no C example" >&2; exit 1; }
# The README's compiler is "cc"; a sanitized library needs its sanitizers in
# the program too.
cc() { "$c_compiler" ${sanitize:+-fsanitize=$sanitize -fno-omit-frame-pointer} "$@"; }
step "compile the C example with pkg-config (README)" "$(block "$source_dir/README.md" "cc counts.c" | head -n 1)"

run_text=$(block "$source_dir/sim/README.md" 'sim="$HOME/qarn-sim"')
echo "== run it against the simulated instrument (sim/README.md)"
printf '%s\n' "$run_text"
out=$(eval "$run_text") || { echo "FAILED: the example's run:"; echo "$out"; exit 1; } >&2
echo "$out"
if ! [[ "$out" =~ ^counts\ ([0-9]+)\ [0-9]+\ [0-9]+\ [0-9]+$ ]] || [ "${BASH_REMATCH[1]}" -eq 0 ]; then
  echo "FAILED: expected \"counts N N N N\" with counts on input 0, got: $out" >&2
  exit 1
fi

# The same run with no instrument to find: the example names the failure
# and why nothing answered, not an empty reason after "open: ".
echo "== the example with no instrument"
none_text=${run_text//ftdi.modules = 1/ftdi.modules = 0}
if none_out=$(eval "$none_text" 2>&1); then
  echo "FAILED: the example succeeded without an instrument: $none_out" >&2
  exit 1
fi
echo "$none_out"
if ! [[ "$none_out" =~ ^open:\ not\ found\ \(no\ FTDI\ FIFO\ module\ is\ attached\;\ no\ serial\ port ]]; then
  echo "FAILED: expected \"open: not found (\" and why nothing answered without an instrument, got: $none_out" >&2
  exit 1
fi
rm -rf "$work"
echo "the documents' steps work"
