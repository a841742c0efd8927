# Shared by the CLI benchmarks (sourced): the kav binary, a temporary folder removed at exit,
# and time_script, which runs $DIR/s.kav and prints one table row with the wall-clock time and
# the CPU time (user + system) of the whole run.
# usage in a benchmark: . "$(dirname "$0")/cli_timing.sh" "$@"
BUILD=${1:-build}
KAV=$BUILD/src/cli/kav
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
HERE=$(dirname "$0")

time_script() {  # label, label column width
  /usr/bin/time -f "%e %U %S" -o "$DIR/t.txt" "$KAV" "$DIR/s.kav" --quiet --log "$DIR/log.txt" \
    2>/dev/null
  read -r real user sys < "$DIR/t.txt"
  printf "| %-${2}s | %7.2f | %7.2f |\n" "$1" "$real" "$(echo "$user + $sys" | bc)"
}
