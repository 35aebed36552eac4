package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.IntSupplier;

/** Shared matrices, a solver that releases itself, and array bookkeeping for the tests. */
final class Fixtures {
    private Fixtures() {}

    /** The default limit on refinement steps that each type brings. */
    static int refinementLimit(MatrixType type) {
        return type == MatrixType.UNSYMMETRIC ? 2 : 1;
    }

    /** A small hand-made matrix of each type. */
    static CsrMatrix small(MatrixType type) {
        return switch (type) {
            // [4 1; 2 3], all four entries stored
            case UNSYMMETRIC -> new CsrMatrix(2, new double[] {4, 1, 2, 3}, new int[] {1, 3}, new int[] {1, 2, 1, 2}, false);
            // [4 1 0; 1 3 1; 0 1 2], upper triangle
            case SPD -> new CsrMatrix(3, new double[] {4, 1, 3, 1, 2}, new int[] {1, 3, 5}, new int[] {1, 2, 2, 3, 3}, true);
            // [1 2 0; 2 -1 1; 0 1 3], upper triangle; eigenvalues of both signs
            case INDEFINITE -> new CsrMatrix(3, new double[] {1, 2, -1, 1, 3}, new int[] {1, 3, 5}, new int[] {1, 2, 2, 3, 3}, true);
        };
    }

    /** A solver handle for try-with-resources. */
    static final class Solver implements AutoCloseable {
        final long handle;

        Solver() {
            handle = PardisoSolver.doInit();
            assertNotEquals(0L, handle, "doInit");
        }

        /** Loads and factorises a, asserting both succeed. */
        Solver factorised(MatrixType type, CsrMatrix a) {
            assertEquals(0, type.load(handle, a), "analysis");
            assertEquals(0, PardisoSolver.doFactorMatrix(handle), "factorisation");
            return this;
        }

        @Override
        public void close() {
            PardisoSolver.doRelease(handle);
        }
    }

    private static final Map<String, CsrMatrix> DATA = new ConcurrentHashMap<>();

    /** A matrix of tests/data, read once per JVM. */
    static CsrMatrix data(String file) {
        return DATA.computeIfAbsent(file, f -> {
            try {
                return CsrMatrix.readMatrixMarket(Path.of(System.getProperty("pardiso.testdata"), f));
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
    }

    /** A solution with distinct, non-trivial entries. */
    static double[] exactSolution(int n, int seed) {
        double[] x = new double[n];
        for (int i = 0; i < n; i++) x[i] = 1.0 + ((i * 37 + seed * 11) % 17) / 8.0 - (i % 3 == 0 ? 2.5 : 0.0);
        return x;
    }

    /** 1, 2, 3, 4, 5, 1, 2, ...: a known solution of small integers. */
    static double[] ramp(int n) {
        double[] v = new double[n];
        for (int i = 0; i < n; i++) v[i] = 1.0 + i % 5;
        return v;
    }

    static double[] filled(int length, double value) {
        double[] a = new double[length];
        Arrays.fill(a, value);
        return a;
    }

    /** Copies taken now, compared later: the library must never write these arrays. */
    static final class Snapshot {
        private final List<Object> arrays = new ArrayList<>();
        private final List<Object> copies = new ArrayList<>();

        <T> T track(T array) {
            arrays.add(array);
            copies.add(copyOf(array));
            return array;
        }

        boolean unchanged() {
            for (int i = 0; i < arrays.size(); i++) {
                if (!Objects.deepEquals(arrays.get(i), copies.get(i))) return false;
            }
            return true;
        }

        void assertUnchanged(String after) {
            for (int i = 0; i < arrays.size(); i++) {
                Object now = arrays.get(i);
                if (now instanceof double[] d) assertArrayEquals((double[]) copies.get(i), d, "array " + i + " changed by " + after);
                else assertArrayEquals((int[]) copies.get(i), (int[]) now, "array " + i + " changed by " + after);
            }
        }

        private static Object copyOf(Object array) {
            if (array instanceof double[] d) return d.clone();
            if (array instanceof int[] n) return n.clone();
            throw new IllegalArgumentException("not a double[] or int[]");
        }
    }

    /**
     * The longest run of MKL's timing reports seen in 20,000 tries on the 2x2
     * matrix, on a loaded machine, was 19 calls; their number fell by about a third
     * with each further call.
     */
    private static final int ITERATION_TRIES = 200;

    /**
     * MKL abandons its iteration with the report -10*it-5 ("the factorisation
     * is faster than iterating: use the direct method") when its clock rates
     * the factorisation faster than the iteration. On matrices of a few rows
     * that happens at random, in up to one call in three; x then holds the
     * direct solution, not the iteration's. No fault, but nothing to check the
     * iteration by: the solve is run again until it iterates, and returns the
     * report of its last run. Each run must refill x, so that a direct
     * solution left by an abandoned run cannot pass for the iteration's.
     */
    static int untilItIterates(IntSupplier iterativeSolve) {
        int report = iterativeSolve.getAsInt();
        for (int tries = 1; tries < ITERATION_TRIES && report < 0 && report % 10 == -5; tries++) {
            report = iterativeSolve.getAsInt();
        }
        return report;
    }

    /** The relative residual of the first a.n entries of x. */
    static void assertSolves(CsrMatrix a, double[] x, double[] b, String what) {
        double residual = a.relativeResidual(Arrays.copyOf(x, a.n), Arrays.copyOf(b, a.n));
        assertTrue(residual < 1e-10, what + ": relative residual " + residual);
    }
}
