#!/bin/busybox sh
# /init of the emulated boards, doing what a small board's own start-up
# does: mount the kernel's file systems, load the drivers listed in
# /etc/modules, start the SSH server where there is one, then give the
# console a shell, or getty and login when the kernel command line says
# console_login=getty, again whenever it ends.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# The kernel's own counters, such as a MIPS kernel's count of emulated FP
# instructions.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
dmesg -n 1
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
while read -r module arguments; do
  insmod "/lib/modules/$module.ko" $arguments
done </etc/modules
export PATH=/usr/bin:/bin HOME=/root
# A router's SSH server on QEMU's user network, when the emulator gives the
# board one: dropbear, keys only, with a host key of this boot's own.
if [ -x /usr/sbin/dropbear ] && ip link set eth0 up 2>/dev/null; then
  ip link set lo up
  ip addr add 10.0.2.15/24 dev eth0
  ip route add default via 10.0.2.2
  mkdir -p /etc/dropbear /etc/ssh /var/run
  key=/etc/dropbear/dropbear_ed25519_host_key
  dropbearkey -t ed25519 -f $key >/dev/null 2>&1
  dropbearkey -y -f $key | grep '^ssh-ed25519' >/etc/ssh/ssh_host_ed25519_key.pub
  /usr/sbin/dropbear -s -r $key
fi
console=$(sed 's/.* //' /sys/class/tty/console/active)
cd /
while :; do
  if [ "$console_login" = getty ]; then
    getty -L 115200 "$console" vt100
  else
    setsid cttyhack sh
  fi
done
