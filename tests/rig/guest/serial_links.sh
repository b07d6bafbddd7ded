#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Called for each kernel uevent (busybox uevent puts the event in the environment): keeps
# /dev/serial/by-id and /dev/serial/by-path links for USB serial ttys, named the way udev's
# rules name them, e.g. usb-QEMU_QEMU_USB_SERIAL_1-0000:00:10.0-1-if00-port0.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
[ "${SUBSYSTEM:-}" = tty ] || exit 0
case "${DEVNAME:-}" in
  ttyUSB*|ttyACM*) ;;
  *) exit 0 ;;
esac
bb=/run/rig/busybox

# udev's cleaning of an identity string: runs of white space become one "_", then anything
# outside [0-9A-Za-z#+.:=@_-] becomes "_".
clean() {
  printf '%s' "$1" | $bb sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    -e 's/[[:space:]][[:space:]]*/_/g' -e 's/[^0-9A-Za-z#+.:=@_-]/_/g'
}

remove_links_to() {
  for link in /dev/serial/by-id/* /dev/serial/by-path/*; do
    [ -L "$link" ] && [ "$($bb readlink "$link")" = "../../$1" ] && $bb rm -f "$link"
  done
}

case "$ACTION" in
  remove) remove_links_to "$DEVNAME"; exit 0 ;;
  add) ;;
  *) exit 0 ;;
esac

dir=$($bb readlink -f "/sys$DEVPATH/device")
port=
[ -e "$dir/port_number" ] && port=$(cat "$dir/port_number")
while [ -n "$dir" ] && [ "$dir" != /sys ] && [ ! -e "$dir/bInterfaceNumber" ]; do dir=${dir%/*}; done
[ -e "$dir/bInterfaceNumber" ] || exit 0
interface=$dir usb=${dir%/*}

vendor=$(cat "$usb/manufacturer" 2>/dev/null) || vendor=
[ -n "$vendor" ] || vendor=$(cat "$usb/idVendor")
model=$(cat "$usb/product" 2>/dev/null) || model=
[ -n "$model" ] || model=$(cat "$usb/idProduct")
serial=$(cat "$usb/serial" 2>/dev/null) || serial=
id="$(clean "$vendor")_$(clean "$model")"
[ -n "$serial" ] && id="${id}_$(clean "$serial")"
suffix="-if$(cat "$interface/bInterfaceNumber")"
[ -n "$port" ] && suffix="$suffix-port$port"
mkdir -p /dev/serial/by-id /dev/serial/by-path
$bb ln -sfn "../../$DEVNAME" "/dev/serial/by-id/usb-$id$suffix"

# by-path: the host controller (pci-ADDRESS or platform-NAME), then usb-0:PORTS:CONFIG.INTERFACE.
controller=$usb
while [ -n "$controller" ]; do
  controller=${controller%/*}
  case "${controller##*/}" in
    usb[0-9]*|[0-9]*-*) ;;
    *) break ;;
  esac
done
bus=$($bb readlink -f "$controller/subsystem")
name=${interface##*/}
path="${bus##*/}-${controller##*/}-usb-0:${name#*-}"
pathsuffix=
[ -n "$port" ] && pathsuffix="-port$port"
$bb ln -sfn "../../$DEVNAME" "/dev/serial/by-path/$path$pathsuffix"
exit 0
