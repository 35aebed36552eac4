package quelmor.solvers;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

import org.junit.jupiter.api.Test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

/**
 * Solvers on different Java threads run at the same time and share only the
 * process-wide thread count: each thread's solutions must match a serial run,
 * also while other threads keep changing that count, and nothing may hang.
 * Calls on one solver wait for each other. (Overlapping calls on one solver
 * and releases under running calls may crash when they go wrong: MisuseCase
 * runs those in child JVMs.)
 */
class ConcurrencyTest {
    private static final int SOLVING_THREADS = 8;
    private static final int ROUNDS = 50;

    record Problem(String name, CsrMatrix a, MatrixType type, double[] b) {}

    private static List<Problem> problems() {
        List<Problem> p = new ArrayList<>();
        p.add(problem("poisson 8^3 spd", CsrMatrix.poisson3d(8, 0, 0), MatrixType.SPD));
        p.add(problem("poisson 7^3 indefinite", CsrMatrix.poisson3d(7, 2.5, 0), MatrixType.INDEFINITE));
        p.add(problem("poisson 8^3 unsymmetric", CsrMatrix.poisson3d(8, 0, 0.4), MatrixType.UNSYMMETRIC));
        p.add(problem("poisson 6^3 spd", CsrMatrix.poisson3d(6, 0, 0), MatrixType.SPD));
        p.add(problem("494_bus", Fixtures.data("494_bus.mtx"), MatrixType.SPD));
        p.add(problem("bcsstk03", Fixtures.data("bcsstk03.mtx"), MatrixType.SPD));
        p.add(problem("west0067", Fixtures.data("west0067.mtx"), MatrixType.UNSYMMETRIC));
        p.add(problem("tumorAntiAngiogenesis_2", Fixtures.data("tumorAntiAngiogenesis_2.mtx"), MatrixType.INDEFINITE));
        return p;
    }

    private static Problem problem(String name, CsrMatrix a, MatrixType type) {
        double[] x = new double[a.n];
        for (int i = 0; i < a.n; i++) x[i] = 1.0 + (i % 7) * 0.25;
        return new Problem(name, a, type, a.multiply(x));
    }

    /** One round on a fresh solver: load, factorise, solve; the solution, or an exception. */
    private static double[] solve(Problem p) {
        long h = PardisoSolver.doInit();
        try {
            CsrMatrix a = p.a();
            int load = p.type().load(h, a);
            int factor = PardisoSolver.doFactorMatrix(h);
            double[] x = new double[a.n];
            int solve = PardisoSolver.doSolve(h, x, p.b());
            if (load != 0 || factor != 0 || solve != 0) {
                throw new IllegalStateException(p.name() + ": load " + load + ", factor " + factor + ", solve " + solve);
            }
            return x;
        } finally {
            PardisoSolver.doRelease(h);
        }
    }

    private static double relativeDifference(double[] x, double[] reference) {
        double diff = 0, norm = 0;
        for (int i = 0; i < x.length; i++) {
            diff = Math.max(diff, Math.abs(x[i] - reference[i]));
            norm = Math.max(norm, Math.abs(reference[i]));
        }
        return diff / norm;
    }

    /**
     * While one solver factorises, a call on another solver returns at once,
     * and a call on the busy solver waits for the factorisation and then sees
     * what it recorded.
     */
    @Test
    void aRunningFactorisationHoldsUpCallsOnItsOwnSolverOnly() throws Exception {
        int threadsBefore = PardisoSolver.doGetNumThreads();
        PardisoSolver.doSetNumThreads(0, 1); // a long factorisation: some 300 ms
        long busy = PardisoSolver.doInit();
        long other = PardisoSolver.doInit();
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            CsrMatrix a = CsrMatrix.poisson3d(36, 0, 0);
            assertEquals(0, PardisoSolver.doSetSPDMatrix(busy, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals()));
            assertEquals(0, PardisoSolver.doGetFactorSolveMemoryUsage(busy), "nothing recorded before");
            CountDownLatch calling = new CountDownLatch(1);
            long[] factorisationEnded = new long[1];
            Future<Long> factorisation = pool.submit(() -> {
                calling.countDown();
                long t0 = System.nanoTime();
                int error = PardisoSolver.doFactorMatrix(busy);
                factorisationEnded[0] = System.nanoTime();
                if (error != 0) throw new IllegalStateException("factorisation " + error);
                return factorisationEnded[0] - t0;
            });
            calling.await();
            Thread.sleep(80);
            long t0 = System.nanoTime();
            int otherValue = PardisoSolver.doGetMessageLevel(other);
            long otherNs = System.nanoTime() - t0;
            long busyCalled = System.nanoTime();
            int recorded = PardisoSolver.doGetFactorSolveMemoryUsage(busy);
            long factorNs = factorisation.get(120, TimeUnit.SECONDS);
            System.out.printf("one solver factorising for %.0f ms: a getter on another took %.3f ms%n",
                    factorNs / 1e6, otherNs / 1e6);
            assertTrue(busyCalled < factorisationEnded[0],
                    "the factorisation took only " + factorNs / 1e6 + " ms: over before the calls, too short to show anything");
            assertEquals(0, otherValue);
            assertTrue(otherNs < factorNs / 4, "a getter on another solver waited " + otherNs / 1e6 + " ms");
            assertTrue(recorded > 0, "a getter on the factorising solver did not wait for the factorisation");
            assertEquals(recorded, PardisoSolver.doGetFactorSolveMemoryUsage(busy));
        } finally {
            pool.shutdownNow();
            PardisoSolver.doRelease(busy);
            PardisoSolver.doRelease(other);
            PardisoSolver.doSetNumThreads(0, threadsBefore);
        }
    }

    @Test
    void eightSolversInParallelMatchTheSerialRunWhileTheThreadCountChanges() throws Exception {
        List<Problem> problems = problems();
        List<double[]> serial = new ArrayList<>();
        for (Problem p : problems) serial.add(solve(p));

        int threadsBefore = PardisoSolver.doGetNumThreads();
        ExecutorService pool = Executors.newFixedThreadPool(SOLVING_THREADS + 2);
        AtomicBoolean solving = new AtomicBoolean(true);
        CountDownLatch start = new CountDownLatch(1);
        try {
            List<Future<Double>> solvers = new ArrayList<>();
            for (int t = 0; t < SOLVING_THREADS; t++) {
                Problem p = problems.get(t);
                double[] reference = serial.get(t);
                solvers.add(pool.submit(() -> {
                    start.await();
                    double worst = 0;
                    for (int round = 0; round < ROUNDS; round++) {
                        worst = Math.max(worst, relativeDifference(solve(p), reference));
                    }
                    return worst;
                }));
            }
            List<Future<Integer>> changers = new ArrayList<>();
            for (int t = 0; t < 2; t++) {
                int offset = t;
                changers.add(pool.submit(() -> {
                    start.await();
                    int changes = 0;
                    while (solving.get()) {
                        PardisoSolver.doSetNumThreads(0, 1 + (changes + offset) % 4);
                        if (PardisoSolver.doGetNumThreads() < 1) throw new IllegalStateException("no threads");
                        changes++;
                        Thread.sleep(1);
                    }
                    return changes;
                }));
            }
            start.countDown();
            double worst = 0;
            for (int t = 0; t < SOLVING_THREADS; t++) {
                // A deadlock shows as a timeout here, not as a hung test run.
                double d = solvers.get(t).get(120, TimeUnit.SECONDS);
                worst = Math.max(worst, d);
                // Pivoting and refinement may take another path with another
                // thread count: equal up to rounding of a well-solved system.
                assertTrue(d <= 1e-9, problems.get(t).name() + ": solution differs from the serial one by " + d);
            }
            solving.set(false);
            int changes = 0;
            for (Future<Integer> c : changers) changes += c.get(30, TimeUnit.SECONDS);
            System.out.printf("concurrency: %d threads x %d rounds, %d thread-count changes meanwhile, "
                    + "largest relative difference from the serial run %.2e%n", SOLVING_THREADS, ROUNDS, changes, worst);
            assertTrue(changes > 0);
        } finally {
            solving.set(false);
            pool.shutdownNow();
            PardisoSolver.doSetNumThreads(0, threadsBefore);
        }
        assertEquals(threadsBefore, PardisoSolver.doGetNumThreads());
    }
}
