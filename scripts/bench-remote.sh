#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remote ports on loopback, one run side by side: throughput (64 MiB in) and the median 1-byte
# round trip, our client against pyserial's on the same ser2net (RFC 2217), and ser2net against
# halcyon serve with the same client. Needs a build (scripts/build.sh), ser2net, python3-serial.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=$((64 * 1024 * 1024))
trips=2000
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.05; done; echo "no server on $1" >&2; exit 1; }
# Started in this shell (not in a command substitution), so the trap can stop it.
peer() { /usr/bin/python3 "$root/tests/bench/remote_peer.py" "$count" > "$dir/$1" 2>&1 & pids+=($!)
         until [ -s "$dir/$1" ]; do sleep 0.05; done; }
java=(java -Djava.library.path="$build/lib" -cp "$build/java/halcyon-comm.jar:$build/java/test-classes")

peer ser2net.slave; slave=$(cat "$dir/ser2net.slave")
s2n=$(free_port)
printf 'connection: &bench\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n' \
  "$s2n" "$slave" > "$dir/ser2net.yaml"
ser2net -n -u -c "$dir/ser2net.yaml" 2>/dev/null & pids+=($!)
wait_port "$s2n"
sleep 0.5  # the probe connection above is let go before the first client
peer serve.slave; slave2=$(cat "$dir/serve.slave")
srv=$(free_port)
"${java[@]}" com.corvid.comm.tool.Halcyon serve "$slave2" --listen "127.0.0.1:$srv" --rfc2217 > "$dir/serve.log" & pids+=($!)
until grep -q serving "$dir/serve.log" 2>/dev/null; do sleep 0.05; done

echo "client    server                                   throughput     1-byte round trip"
"${java[@]}" com.corvid.comm.RemoteBench "rfc2217://127.0.0.1:$s2n?timeout=3000" "$count" "$trips" | sed 's/127.0.0.1:[0-9]*/ser2net/'
sleep 0.5
/usr/bin/python3 "$root/tests/bench/remote_client.py" "rfc2217://127.0.0.1:$s2n?ign_set_control" "$count" "$trips" | sed 's/127.0.0.1:[0-9]*/ser2net/'
"${java[@]}" com.corvid.comm.RemoteBench "rfc2217://127.0.0.1:$srv?timeout=3000" "$count" "$trips" | sed 's/127.0.0.1:[0-9]*/halcyon serve/'
