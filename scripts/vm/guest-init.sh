#!/bin/sh
# The first and only process of the emulated machine (its init). The kernel
# command line says what to do:
#   tessarin.mode=bake  make the Wine prefix at /opt/tessarin/prefix, once,
#                       when the image is built;
#   tessarin.mode=run   run the job on the second disk (its "run" script,
#                       after copying its "root" folder over /) and leave its
#                       output and exit code in "result" on the third disk.
# Either way the machine powers itself off at the end.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
# The initrd may have mounted some of these already.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

power_off() {
  sync
  echo o > /proc/sysrq-trigger
  sleep 600
}

export WINEPREFIX=/opt/tessarin/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mode=$(sed -n 's/.*tessarin\.mode=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "tessarin: init, mode $mode"
case "$mode" in
  bake)
    rm -f /tessarin/baked
    mkdir -p "$WINEPREFIX"
    wineboot -i
    wineserver -w
    wine regedit /S 'Z:\tessarin\prefix.reg'
    wineserver -w
    if [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
      echo baked > /tessarin/baked
    fi
    echo "tessarin: bake done"
    ;;
  run)
    mkdir -p /job /out
    if mount -o ro /dev/vdb /job && mount /dev/vdc /out; then
      mkdir -p /out/result
      [ -d /job/root ] && cp -a /job/root/. /
      # The server once, ahead of the programs: each would pay its start.
      wineserver -p
      # The output goes to the console as well, so a job that does not
      # finish in time still shows how far it got.
      (sh /job/run; echo $? > /out/result/rc) 2>&1 | tee /out/result/output.txt > /dev/console
      wineserver -k 2>/dev/null
      umount /out
    else
      echo "tessarin: the job disks cannot be mounted"
    fi
    echo "tessarin: run done"
    ;;
  *)
    echo "tessarin: unknown mode '$mode'"
    ;;
esac
power_off
