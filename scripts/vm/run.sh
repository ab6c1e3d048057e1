#!/usr/bin/env bash
# Runs a job in the emulated machine (image.sh builds it on first use) and
# prints the job's output; ends with the job's exit code.
#   run.sh <job folder> <time limit in s>
# The job folder holds "run", a shell script the machine runs as root from /,
# and optionally "root", a tree copied over the machine's / first (so files
# can sit at the same paths as on this host). The machine's Wine prefix is
# WINEPREFIX=/opt/tessarin/prefix, its server already started. The machine
# runs from a copy-on-write view of the cached image: no job changes it.
# A machine that does not boot, or does not finish within the limit, fails
# with a message saying so and the end of its console.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
job=$1 limit=$2
say() { echo "vm: $*" >&2; }

machine=$(bash "$here/image.sh") || { say "no emulated machine (see above)"; exit 1; }
[ -f "$job/run" ] || { say "$job/run is missing"; exit 1; }

tmp=$(mktemp -d /tmp/tessarin-vm-run.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The job disk: big enough for the job's files and some room.
kb=$(du -sk "$job" | cut -f1)
if ! mkfs.ext4 -q -F -d "$job" "$tmp/job.img" "$(( kb * 2 + 65536 ))k" >"$tmp/mkfs.log" 2>&1 ||
   ! mkfs.ext4 -q -F "$tmp/out.img" 256M >>"$tmp/mkfs.log" 2>&1; then
  cat "$tmp/mkfs.log" >&2
  say "cannot make the job's disks"
  exit 1
fi

start=$(date +%s)
r=0
bash "$here/boot.sh" "$machine" run "$limit" "$tmp/console.log" \
  -drive "file=$tmp/job.img,format=raw,if=virtio" \
  -drive "file=$tmp/out.img,format=raw,if=virtio" || r=$?
took=$(( $(date +%s) - start ))

console_tail() {
  echo "--- last lines of the machine's console:" >&2
  tail -n 60 "$tmp/console.log" >&2
}
booted() { grep -q "tessarin: init" "$tmp/console.log"; }
if [ "$r" -eq 124 ]; then
  if booted; then
    say "the machine did not finish the job within $limit s"
  else
    say "the machine did not boot within $limit s"
  fi
  console_tail
  exit 1
elif [ "$r" -ne 0 ]; then
  say "qemu failed with exit code $r"
  console_tail
  exit 1
fi
debugfs -R "rdump /result $tmp" "$tmp/out.img" >/dev/null 2>&1
if [ ! -f "$tmp/result/rc" ]; then
  [ -f "$tmp/result/output.txt" ] && cat "$tmp/result/output.txt"
  if booted; then
    say "the machine booted but the job left no exit code (${took} s)"
  else
    say "the machine did not boot (${took} s)"
  fi
  console_tail
  exit 1
fi
cat "$tmp/result/output.txt"
rc=$(cat "$tmp/result/rc")
say "job ended with exit code $rc in the emulated machine (${took} s with boot)"
exit "$rc"
