#!/bin/sh
# /init of an emulated board with Debian's userland, in Debian's dash: what
# systemd and udev would do for a serial console, and no more.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /run
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=0755 run /run
dmesg -n 1
echo debian >/proc/sys/kernel/hostname
: >/run/utmp
chown jixin:jixin /home/jixin
chown guest:guest /home/guest
# Debian's udev rules: serial ports belong to the group dialout, mode 0660.
for port in /dev/tty[A-Z]*[0-9] /dev/ttymxc[0-9]*; do
  [ -e "$port" ] && chgrp dialout "$port" && chmod 0660 "$port"
done
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# The network card's driver, the loopback and QEMU's user network, and the
# SSH server on it (when the emulator gives the board a network).
while read -r module arguments; do
  insmod "/lib/modules/$module.ko" $arguments
done </etc/modules
ip link set lo up
if ip link set eth0 up 2>/dev/null; then
  ip addr add 10.0.2.15/24 dev eth0
  ip route add default via 10.0.2.2
  mkdir -p /run/sshd
  /usr/sbin/sshd
fi
console=$(sed 's/.* //' /sys/class/tty/console/active)
while :; do
  agetty -L 115200 "$console" vt100
done
