#!/usr/bin/env bash
# Checks that the folders of library/ and gui/ include one way: a file
# includes only from its own folder and the folders below it. Folders of one
# rank (files/ and analysis/, the two experiment folders) stay apart.
#
#   tools/check-layers.sh [source folder, default: this checkout]
#
# library/ includes name the folder ("device/Device.hpp"); gui/ includes
# name the header alone, which is looked up in the other gui/ folders.
# Prints every include that runs upwards or sideways; exit status 1 when
# there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

declare -A library_rank=([ftdi]=0 [device]=1 [files]=2 [analysis]=2 [c_api]=3)
declare -A gui_rank=([device_controller]=0 [experiment_framework]=1 [counting_experiments]=2
                     [correlation_frequency_experiments]=2 [main_window]=3)

includes_of() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

# upwards <file> <its folder> <included> <folder of included> <ranks>
upwards() {
  local -n rank=$5
  if [ "$4" != "$2" ] && [ "${rank[$4]}" -ge "${rank[$2]}" ]; then
    echo "${1#"$root"/} includes $3 from $4/, which is not below $2/"
  fi
}

scan() {
  local folder file included to
  for folder in "${!library_rank[@]}"; do
    for file in "$root/library/$folder"/*; do
      [ -f "$file" ] || continue
      while IFS= read -r included; do
        to=${included%%/*}
        [ "$to" != "$included" ] && [ -n "${library_rank[$to]+x}" ] || continue
        upwards "$file" "$folder" "$included" "$to" library_rank
      done < <(includes_of "$file")
    done
  done
  for folder in "${!gui_rank[@]}"; do
    for file in "$root/gui/$folder"/*; do
      [ -f "$file" ] || continue
      while IFS= read -r included; do
        [ -e "$root/gui/$folder/$included" ] && continue
        for to in "${!gui_rank[@]}"; do
          if [ -e "$root/gui/$to/$included" ]; then upwards "$file" "$folder" "$included" "$to" gui_rank; fi
        done
      done < <(includes_of "$file")
    done
  done
}

for dir in library gui; do
  [ -d "$root/$dir" ] || { echo "check-layers: $root/$dir not found" >&2; exit 2; }
done
found=$(scan | sort)
if [ -n "$found" ]; then
  echo "$found"
  exit 1
fi
echo "check-layers: every include of library/ and gui/ runs downwards"
