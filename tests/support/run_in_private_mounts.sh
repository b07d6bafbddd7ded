#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a private mount namespace with a fresh tmpfs on /opt (and, with --dev, on
# /dev with its own devpts instance and the usual character devices), so tests can build the
# fixed paths the library looks at without touching the machine. Exits 77 (skip) where that
# is not possible (not root, or namespaces not allowed).
set -euo pipefail
with_dev=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dev) with_dev=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ "${HALCYON_PRIVATE_MOUNTS:-}" = 1 ]; then
  exec "$@"
fi
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "SKIPPED: needs root and mount namespaces (unshare -m) for private /opt and /dev" >&2
  exit 77
fi
export HALCYON_PRIVATE_MOUNTS=1 HALCYON_PRIVATE_DEV=$with_dev
exec unshare -m --propagation private bash -c '
  set -e
  mount -t tmpfs -o mode=0755 halcyon-opt /opt
  if [ "$HALCYON_PRIVATE_DEV" = 1 ]; then
    mount -t tmpfs -o mode=0755 halcyon-dev /dev
    mknod -m 0666 /dev/null c 1 3
    mknod -m 0666 /dev/zero c 1 5
    mknod -m 0666 /dev/random c 1 8
    mknod -m 0666 /dev/urandom c 1 9
    mknod -m 0666 /dev/tty c 5 0
    mkdir -m 0755 /dev/pts /dev/shm
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    mount -t tmpfs -o mode=1777 halcyon-shm /dev/shm
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
  fi
  exec "$@"
' halcyon-ns "$@"
