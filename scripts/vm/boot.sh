#!/usr/bin/env bash
# Boots the emulated machine once and waits for it to power itself off.
#   boot.sh <machine folder> <mode> <time limit in s> <console log> [qemu arguments...]
# The folder holds vmlinuz, initrd.img and root.img (see image.sh). <mode> is
# handed to the machine's init (guest-init.sh). Further arguments add disks.
# Ends with 0 when the machine powered off by itself, 124 when it did not
# within the limit (it is then stopped), or qemu's own failure.
#
# This kernel's KVM does not boot Debian's kernel, so the processor is
# emulated; SMAP is left out because 64-bit Wine processes crash at iretq
# under it in this emulation.
set -uo pipefail
dir=$1 mode=$2 limit=$3 log=$4; shift 4
root_opts=${TESSARIN_VM_ROOT_OPTS-snapshot=on}
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
  -accel tcg,thread=multi -cpu max,smap=off -M pc \
  -smp "${TESSARIN_VM_CPUS:-2}" -m 2048 -nodefaults -display none -no-reboot \
  -serial "file:$log" \
  -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
  -append "console=ttyS0 root=/dev/vda rw init=/tessarin/init tessarin.mode=$mode loglevel=4" \
  -drive "file=$dir/root.img,format=raw,if=virtio${root_opts:+,$root_opts}" \
  "$@" </dev/null
