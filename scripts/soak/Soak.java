// SPDX-License-Identifier: Apache-2.0
import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.PtyPair;
import java.io.File;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Soak through the Java API on pty pairs: rounds of open, concurrent write and read with every
 * byte checked, then a close or a hang-up of the far end. Prints the figures at the end and
 * exits 1 on a wrong byte or on descriptors or threads left behind.
 */
public final class Soak {
    private static final AtomicLong bytesChecked = new AtomicLong();
    private static final AtomicLong errors = new AtomicLong();

    public static void main(String[] args) throws Exception {
        long seconds = Long.parseLong(args[0]);
        int fdsBefore = openFds();
        int threadsBefore = Thread.activeCount();
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        long rounds = 0;
        long hangUps = 0;
        while (System.nanoTime() < end) {
            boolean hangUp = rounds % 3 == 2;
            round(rounds, hangUp);
            rounds++;
            if (hangUp) {
                hangUps++;
            }
        }
        System.gc();
        Thread.sleep(500);
        int fdsAfter = openFds();
        int threadsAfter = Thread.activeCount();
        Runtime rt = Runtime.getRuntime();
        System.out.printf("rounds %d (hang-ups %d), bytes checked %d, wrong bytes or errors %d%n", rounds,
                hangUps, bytesChecked.get(), errors.get());
        System.out.printf("descriptors %d -> %d, threads %d -> %d, heap used %d MiB, rss %s%n", fdsBefore,
                fdsAfter, threadsBefore, threadsAfter, (rt.totalMemory() - rt.freeMemory()) >> 20, rss());
        System.exit(errors.get() == 0 && fdsAfter <= fdsBefore + 2 && threadsAfter <= threadsBefore + 1 ? 0 : 1);
    }

    private static void round(long round, boolean hangUp) throws Exception {
        PtyPair pair = PtyPair.open();
        try (SerialPort port = SerialPort.open(pair.slavePath())) {
            int length = 4096 + (int) (round % 7) * 1000;
            byte[] sent = new byte[length];
            for (int i = 0; i < length; i++) {
                sent[i] = (byte) (i * 7 + round);
            }
            Thread writer = new Thread(() -> {
                try {
                    pair.write(sent);
                } catch (Exception e) {
                    errors.incrementAndGet();
                }
            });
            writer.start();
            byte[] got = new byte[length];
            int done = 0;
            while (done < length) {
                int n = port.read(got, done, length - done, 5000);
                if (n <= 0) {
                    break;
                }
                done += n;
            }
            writer.join();
            for (int i = 0; i < length; i++) {
                if (i >= done || got[i] != sent[i]) {
                    errors.incrementAndGet();
                    break;
                }
            }
            bytesChecked.addAndGet(done);
            // The other way: the port writes, the far end reads.
            port.write(sent, 0, 256);
            byte[] back = pair.readExactly(256, 5000);
            for (int i = 0; i < 256; i++) {
                if (back[i] != sent[i]) {
                    errors.incrementAndGet();
                    break;
                }
            }
            bytesChecked.addAndGet(256);
            if (hangUp) {
                pair.close();
                long deadline = System.nanoTime() + 5_000_000_000L;
                while (port.read(got, 0, 1, 100) >= 0 && System.nanoTime() < deadline) {
                    // until end of stream
                }
            }
        } finally {
            pair.close();
        }
    }

    private static int openFds() {
        String[] names = new File("/proc/self/fd").list();
        return names == null ? -1 : names.length;
    }

    private static String rss() throws Exception {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return line.substring(6).trim();
            }
        }
        return "?";
    }
}
