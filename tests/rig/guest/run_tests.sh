#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The rig's guest side, run by the init script in the guest's root (the host's root under an
# overlay): makes the by-id links as devices come and go, loads the USB modules, waits for the
# ports, then runs every *RigTest class in one JVM against the library built on the host.
# Arguments: the source tree and the results directory (shared with the host).
set -u
src=$1 out=$2
bb=/run/rig/busybox
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
# RIG_BUILD, RIG_JAVA, RIG_JUNIT, RIG_CLASSES, RIG_SELECT: written by the host for this run.
. "$out/guest.env"

uptime_ms() {
  read -r up _ < /proc/uptime
  echo "${up%.*}${up#*.}0"
}

echo "rig: guest up after $(uptime_ms) ms"
mkdir -p /dev/serial/by-id /dev/serial/by-path
# The kernel's uevents also reach the library's own watch socket; this listener only makes the
# /dev/serial links that udev would make on a normal system.
$bb uevent $bb sh "$src/tests/rig/guest/serial_links.sh" 2>> "$out/serial_links.log" &

while read -r module; do
  $bb insmod "/run/rig/modules/$module.ko" || echo "rig: cannot load $module"
done < /run/rig/modules/late
# The line error injector, where the host could build it for this kernel; its tests skip with
# the reason otherwise.
inject=$RIG_BUILD/rig/inject
inject_why=
if [ -f "$inject/halcyon_inject.ko" ]; then
  $bb insmod "$inject/halcyon_inject.ko" || inject_why="insmod halcyon_inject.ko failed (see console.log)"
else
  inject_why=$(cat "$inject/missing" 2>/dev/null || echo "the host built no injector")
fi
echo "rig: line error injector: ${inject_why:-loaded}"

wait_for() {
  tries=0
  while [ ! -e "$1" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ]; then
      echo "rig: $1 did not appear"
      return 1
    fi
    $bb usleep 100000
  done
}
for dev in /dev/ttyS1 /dev/ttyS2 /dev/ttyUSB0 /dev/ttyACM0 /dev/ttyGS0 /dev/parport0; do
  wait_for "$dev"
done
# Both USB ports' by-id links (made by the event handler, which runs behind the device nodes).
tries=0
while [ "$(ls /dev/serial/by-id | wc -l)" -lt 2 ] && [ $tries -lt 300 ]; do
  tries=$((tries + 1))
  $bb usleep 100000
done
ls -l /dev/serial/by-id /dev/serial/by-path

control=
for port in /sys/class/virtio-ports/*; do
  if [ "$(cat "$port/name" 2>/dev/null)" = rig.control ]; then control=/dev/${port##*/}; fi
done
# Random reads over 9p are slow under emulation: copy the JDK's class image and the launcher's
# jar up into the overlay's tmpfs (a metadata change copies the whole file up).
java_home=${RIG_JAVA%/bin/java}
for f in "$java_home/lib/modules" \
    "$(readlink -f "$RIG_JUNIT")"; do
  [ -f "$f" ] && chmod u+w "$f"
done
echo "rig: devices ready after $(uptime_ms) ms; control channel $control"

set -f  # the class-name pattern in RIG_SELECT is no file glob
"$RIG_JAVA" -Xcheck:jni -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Djava.library.path="$RIG_BUILD/lib" \
  -Drig.control="$control" \
  -Drig.uart.telnet=/dev/ttyS1 -Drig.uart.plain=/dev/ttyS2 \
  -Drig.usb=/dev/ttyUSB0 -Drig.acm=/dev/ttyACM0 -Drig.gadget=/dev/ttyGS0 \
  -Drig.parport=/dev/parport0 -Drig.lp=/dev/lp0 \
  -Drig.modules=/run/rig/modules -Drig.busybox=$bb -Drig.inject.missing="$inject_why" \
  -Dhalcyon.test.build="$RIG_BUILD" -Dhalcyon.test.source="$src" \
  -jar "$RIG_JUNIT" -cp "$RIG_CLASSPATH" $RIG_SELECT \
  --disable-banner --details=tree --details-theme=ascii --disable-ansi-colors --fail-if-no-tests \
  --reports-dir "$out/junit"
rc=$?
echo "rig: tests ended after $(uptime_ms) ms with status $rc"
exit $rc
