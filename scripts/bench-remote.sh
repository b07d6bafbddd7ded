#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remote ports on loopback, in one run side by side: throughput (64 MiB in) and the median
# 1-byte round trip, our client against pyserial's and a plain C socket loop's on the same ser2net
# (RFC 2217), and ser2net against halcyon serve with our client and the C loop; ratios to the C
# loop on the same server. Needs a build (scripts/build.sh), ser2net, python3-serial.
#   scripts/bench-remote.sh [build-dir] [MiB, default 64]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=$((${2:-64} * 1024 * 1024))
trips=${BENCH_TRIPS:-2000}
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

# Each client prints "NAME  SERVER  N MiB/s  round trip N us". Three rounds of the C loop and
# our client on each server (pyserial, at under 1 MiB/s, once); the table has the medians and
# the median of each round's ratio to the plain C socket loop (tests/bench/remote_bench.cpp) on
# the same server.
run() { "$@" | sed "s/^/$round /" >> "$dir/results"; sleep 0.5; }
for round in 1 2 3; do
  run "$build/tests/remote_bench" 127.0.0.1 "$s2n" "$count" "$trips" "rfc2217://ser2net"
  run "${java[@]}" com.corvid.comm.RemoteBench "rfc2217://127.0.0.1:$s2n?timeout=3000" "$count" "$trips"
  [ $round -gt 1 ] || run /usr/bin/python3 "$root/tests/bench/remote_client.py" \
    "rfc2217://127.0.0.1:$s2n?ign_set_control" "$count" "$trips"
  run "$build/tests/remote_bench" 127.0.0.1 "$srv" "$count" "$trips" "rfc2217://halcyon serve"
  run "${java[@]}" com.corvid.comm.RemoteBench "rfc2217://127.0.0.1:$srv?timeout=3000" "$count" "$trips"
done
sed -e "s/127.0.0.1:$s2n/ser2net/" -e "s/127.0.0.1:$srv/halcyon serve/" "$dir/results" | /usr/bin/python3 -c '
import re, statistics, sys
runs = {}  # (client, server) -> {round: (MiB/s, us)}
for line in sys.stdin:
    m = re.match(r"(\d+) (\S+)\s+(.+?)\s+([\d.]+) MiB/s\s+round trip\s+([\d.]+) us", line)
    if m:
        runs.setdefault((m[2], m[3]), {})[int(m[1])] = (float(m[4]), float(m[5]))
print("%-36s %10s %8s %14s %8s" % ("client    server", "MiB/s", "/C loop", "round trip us", "/C loop"))
for (client, server), by in runs.items():
    base = runs[("C", server)]
    ratio = lambda i: statistics.median(by[r][i] / base[r][i] for r in by)
    print("%-9s %-26s %10.1f %8.2f %14.1f %8.2f" % ("C loop" if client == "C" else client, server,
          statistics.median(v[0] for v in by.values()), ratio(0),
          statistics.median(v[1] for v in by.values()), ratio(1)))
'
