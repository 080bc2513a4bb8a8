#!/bin/busybox sh
# /init of the emulated board: runs the commands the host sends on the
# console, one per line, and answers each with its output, its error output
# (both in hex, so every byte survives the console) and its exit status.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp
dmesg -n 1
stty -echo -onlcr
export PATH=/usr/bin:/bin
cd /tmp
echo BOARD-READY
while IFS= read -r line; do
  [ "$line" = poweroff ] && break
  sh -c "$line" >/tmp/out 2>/tmp/err </dev/null
  status=$?
  echo "BOARD-OUT $(od -An -v -tx1 /tmp/out | tr -d ' \n')"
  echo "BOARD-ERR $(od -An -v -tx1 /tmp/err | tr -d ' \n')"
  echo "BOARD-STATUS $status"
done
poweroff -f
