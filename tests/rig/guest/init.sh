#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# PID 1 of the rig's guest (busybox sh inside the initramfs). Loads the early modules, builds
# the guest's root from the host's root (read-only over 9p) under a tmpfs overlay, mounts the
# results share at the same path as on the host, runs the guest script from the source tree in
# that root, then resets the machine (QEMU runs with -no-reboot, so it exits).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for arg in $(cat /proc/cmdline); do
  case "$arg" in
    rig.src=*) RIG_SRC=${arg#rig.src=} ;;
    rig.out=*) RIG_OUT=${arg#rig.out=} ;;
  esac
done

while read -r module; do
  insmod "/modules/$module.ko" || echo "rig: cannot load $module" >&2
done < /modules/early

mkdir -p /mnt/lower /mnt/rw /mnt/root
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro hostroot /mnt/lower
mount -t tmpfs -o mode=0755 rig-rw /mnt/rw
mkdir -p /mnt/rw/upper /mnt/rw/work
mount -t overlay -o lowerdir=/mnt/lower,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work rig-root /mnt/root
r=/mnt/root
mount -t proc proc $r/proc
mount -t sysfs sysfs $r/sys
mount -t devtmpfs devtmpfs $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts -o ptmxmode=0666 devpts $r/dev/pts
# /tmp stays the overlay's own (writable, host contents visible): a checkout or build
# directory under the host's /tmp must be reachable in the guest.
mount -t tmpfs -o mode=0755 rig-run $r/run
mount -t tmpfs -o mode=1777 rig-shm $r/dev/shm
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rigout "$r$RIG_OUT"
mkdir -p $r/run/rig/modules
cp /modules/* $r/run/rig/modules/
cp /bin/busybox $r/run/rig/busybox

chroot $r /run/rig/busybox sh "$RIG_SRC/tests/rig/guest/run_tests.sh" "$RIG_SRC" "$RIG_OUT" \
  > "$r$RIG_OUT/guest.log" 2>&1
echo $? > "$r$RIG_OUT/guest.rc"
sync
umount "$r$RIG_OUT"
reboot -f
