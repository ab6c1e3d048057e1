# Sourced by the scripts that run Windows programs (test.sh, bench.sh,
# soak.sh) from the checkout's top folder: a private X display when there is
# none, the project's prefix and Wine settings, and one Wine session kept up
# until wine_session_end.
#
# The first program of a session starts Wine's own background processes,
# and they inherit that program's output; under CTest they would hold the
# test's output pipe open and make it look hung, and under a benchmark or
# the soak they would write into its report. Started here, they get
# /dev/null instead.
source scripts/xvfb.sh
export WINEPREFIX="${WINEPREFIX:-$PWD/.wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p 120 2>/dev/null || true
wine_session_keep=$(mktemp -d)
mkfifo "$wine_session_keep/fifo"
wine cmd.exe /k <"$wine_session_keep/fifo" >/dev/null 2>&1 &
exec 9>"$wine_session_keep/fifo"
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

wine_session_end() {
  exec 9>&-
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_session_keep"
}
