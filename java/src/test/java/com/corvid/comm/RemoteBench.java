// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.Arrays;
import java.util.Locale;

/** Our client in the remote-port benchmark: 1-byte round trips, then COUNT bytes in. */
final class RemoteBench {
    private RemoteBench() {}

    public static void main(String[] args) throws Exception {
        String url = args[0];
        long count = Long.parseLong(args[1]);
        int trips = Integer.parseInt(args[2]);
        try (SerialPort port = SerialPort.open(url, SerialPortSettings.DEFAULT)) {
            byte[] one = {'x'};
            byte[] back = new byte[1];
            long[] times = new long[trips];
            for (int i = 0; i < trips; i++) {
                long t = System.nanoTime();
                port.write(one, 0, 1);
                if (port.read(back, 0, 1, 10000) != 1 || back[0] != 'x') {
                    throw new IOException("round trip failed");
                }
                times[i] = System.nanoTime() - t;
            }
            Arrays.sort(times);
            port.write(new byte[] {'S'}, 0, 1);
            byte[] buffer = new byte[65536];
            long t = System.nanoTime();
            long got = 0;
            while (got < count) {
                int n = port.read(buffer, 0, (int) Math.min(buffer.length, count - got), 10000);
                if (n <= 0) {
                    throw new IOException("stalled at " + got);
                }
                got += n;
            }
            double seconds = (System.nanoTime() - t) / 1e9;
            System.out.println(String.format(Locale.ROOT, "halcyon   %-40s %8.1f MiB/s  round trip %7.1f us",
                    url.split("\\?")[0], count / seconds / (1 << 20), times[trips / 2] / 1e3));
        }
    }
}
