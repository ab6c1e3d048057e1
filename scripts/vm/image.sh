#!/usr/bin/env bash
# Prints the folder of a ready emulated machine that runs 32-bit (and
# 64-bit) Windows programs under Wine, building it first when the cache has
# none for the present version of these scripts.
#
# The machine is made from Debian's packages only: Debian's kernel (which
# runs 32-bit code), a minimal Debian root with wine, wine64 and
# wine32:i386, and a Wine prefix made once inside the machine
# (/opt/tessarin/prefix). The folder holds vmlinuz, initrd.img and root.img;
# boot.sh starts it, run.sh runs a job in it.
#
# Cache: $TESSARIN_VM_CACHE (default /var/cache/tessarin/vm), one folder per
# hash of the files that make the machine, so every checkout of the same
# scripts shares it. It is built under a temporary name and renamed when
# complete, under a lock, so concurrent callers wait for one build.
# Messages go to stderr; stdout carries only the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${TESSARIN_VM_CACHE:-/var/cache/tessarin/vm}
mirror=${TESSARIN_VM_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
key=$( (cd "$here" && cat image.sh boot.sh guest-init.sh prefix.reg) | sha256sum | cut -c1-16)
dest=$cache/$key

say() { echo "vm image: $*" >&2; }

if [ -f "$dest/ready" ]; then echo "$dest"; exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
  say "building the machine needs root (debootstrap, chroot); $dest is not built yet"
  exit 1
fi
for tool in debootstrap qemu-system-x86_64 mkfs.ext4 debugfs chroot timeout flock; do
  command -v "$tool" >/dev/null || { say "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done

mkdir -p "$cache"
exec 8>"$cache/$key.lock"
if ! flock -n 8; then
  say "another run is building $dest; waiting for it"
  flock 8
fi
if [ -f "$dest/ready" ]; then echo "$dest"; exit 0; fi

started=$(date +%s)
work=$(mktemp -d "$cache/$key.building.XXXXXX")
chmod 755 "$work"
root=$work/root
log=$work/build.log
failed_log=$cache/$key.failed.log

cleanup() {
  # Never remove the tree while the host's /proc is mounted inside it.
  if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc" || umount -l "$root/proc"; fi
  if mountpoint -q "$root/proc" 2>/dev/null; then
    say "cannot unmount $root/proc; leaving $work in place"
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# fail <what failed>: the reason, the end of the step's log, and where the
# whole log is kept.
fail() {
  cp "$log" "$failed_log" 2>/dev/null || true
  say "FAILED: $*"
  if [ -s "$log" ]; then
    echo "--- last lines of the log ($failed_log):" >&2
    tail -n 25 "$log" >&2
  fi
  exit 1
}
step() { say "$* ($(( $(date +%s) - started )) s)"; }

# in_root <time limit in s> <command...>: runs a command inside the root.
in_root() {
  local limit=$1; shift
  timeout "$limit" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

# Downloaded packages are kept beside the images, so a rebuild for changed
# scripts fetches only what is new.
debs=$cache/debs
mkdir -p "$debs"

step "building $dest: a minimal Debian $suite root from $mirror"
timeout 1200 debootstrap --variant=minbase --cache-dir="$debs" "$suite" "$root" "$mirror" >>"$log" 2>&1 \
  || fail "debootstrap of Debian $suite from $mirror (network, mirror or disk space)"

step "installing Debian's kernel and Wine (64 and 32-bit) into the root"
mount -t proc proc "$root/proc" || fail "cannot mount /proc in the root"
# No service may start inside the build root.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
in_root 60 dpkg --add-architecture i386 >>"$log" 2>&1 || fail "dpkg --add-architecture i386"
in_root 600 apt-get update >>"$log" 2>&1 || fail "apt-get update inside the root"
cp "$debs"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
in_root 1800 apt-get install -y --no-install-recommends \
  linux-image-amd64 initramfs-tools wine wine64 wine32:i386 >>"$log" 2>&1 \
  || fail "apt-get install of linux-image-amd64, wine, wine64, wine32:i386 inside the root"
cp -n "$root"/var/cache/apt/archives/*.deb "$debs/" 2>/dev/null || true
# The kernel finds its root on a virtio disk: the initrd must carry those
# drivers (the image has no udev to load them otherwise).
printf 'virtio_pci\nvirtio_blk\next4\n' >> "$root/etc/initramfs-tools/modules"
in_root 600 update-initramfs -u >>"$log" 2>&1 || fail "update-initramfs inside the root"
in_root 60 apt-get clean >>"$log" 2>&1 || true
rm -rf "$root"/var/lib/apt/lists/* "$root/usr/sbin/policy-rc.d"
umount "$root/proc" || fail "cannot unmount /proc of the root"

mkdir -p "$root/tessarin"
install -m 755 "$here/guest-init.sh" "$root/tessarin/init"
install -m 644 "$here/prefix.reg" "$root/tessarin/prefix.reg"
cp -L "$root/vmlinuz" "$work/vmlinuz" 2>/dev/null || cp "$root"/boot/vmlinuz-* "$work/vmlinuz" \
  || fail "no kernel in the root"
cp -L "$root/initrd.img" "$work/initrd.img" 2>/dev/null || cp "$root"/boot/initrd.img-* "$work/initrd.img" \
  || fail "no initrd in the root"

step "making the disk image"
# A Wine prefix takes about 1.3 GB: room to spare. The file is sparse.
mkfs.ext4 -q -F -L tessarin-root -d "$root" "$work/root.img" 6G >>"$log" 2>&1 || fail "mkfs.ext4 -d of the root"
rm -rf --one-file-system "$root"

step "making the Wine prefix inside the machine (a few minutes: the processor is emulated)"
r=0
TESSARIN_VM_ROOT_OPTS= bash "$here/boot.sh" "$work" bake 1200 "$work/bake-console.log" || r=$?
cat "$work/bake-console.log" >> "$log"
[ "$r" -eq 124 ] && fail "the machine did not finish making the Wine prefix within 1200 s"
[ "$r" -ne 0 ] && fail "qemu failed (exit code $r) while making the Wine prefix"
if [ "$(debugfs -R 'cat /tessarin/baked' "$work/root.img" 2>/dev/null)" != baked ]; then
  fail "the machine did not make a complete Wine prefix"
fi

rm -f "$work/bake-console.log"
mv "$log" "$work/build.log.kept"
touch "$work/ready"
mv -T "$work" "$dest" || { log=$work/build.log.kept; fail "cannot rename $work to $dest"; }
trap - EXIT
rm -f "$failed_log"
step "ready: $dest"
echo "$dest"
