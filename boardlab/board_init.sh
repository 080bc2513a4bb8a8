#!/bin/busybox sh
# /init of the emulated boards, doing what a small board's own start-up
# does: mount the kernel's file systems, load the drivers listed in
# /etc/modules, then give the console a shell, or getty and login when the
# kernel command line says console_login=getty, again whenever it ends.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# The kernel's own counters, such as a MIPS kernel's count of emulated FP
# instructions.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
dmesg -n 1
while read -r module arguments; do
  insmod "/lib/modules/$module.ko" $arguments
done </etc/modules
export PATH=/usr/bin:/bin HOME=/root
console=$(sed 's/.* //' /sys/class/tty/console/active)
cd /
while :; do
  if [ "$console_login" = getty ]; then
    getty -L 115200 "$console" vt100
  else
    setsid cttyhack sh
  fi
done
