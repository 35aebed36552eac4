package quelmor.solvers;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.IdentityHashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import static quelmor.solvers.PardisoSolver.*;

/**
 * One misuse of the native methods per run, meant for a child JVM so that a
 * crash is seen as a crash: {@code MisuseCase NAME} runs case NAME, checks
 * its result and that every Java array it handed over is as it was, then
 * checks that the same solver still loads, factorises and solves good
 * matrices. Exit status 0 when all holds, 1 with the reason on stderr.
 */
public final class MisuseCase {
    /** The calls of one case; returns the result that the case checks. */
    @FunctionalInterface
    interface Misuse {
        int run(Context c);
    }

    record Case(String name, int expected, Misuse misuse) {}

    static final int REFUSED = -1;
    static final int NOT_POSITIVE_DEFINITE = -4;
    /** Result recorded for void calls (doRelease). */
    static final int VOID = 0;

    // Small, well-conditioned matrices with 27 rows.
    static final CsrMatrix SPD = CsrMatrix.poisson3d(3, 0, 0);
    static final CsrMatrix INDEFINITE = CsrMatrix.poisson3d(3, 3.0, 0);
    static final CsrMatrix UNSYMMETRIC = CsrMatrix.poisson3d(3, 0, 0.3);
    static final int N = SPD.n;

    /** What a case works on; arrays it hands over go through {@link #keep}. */
    static final class Context {
        final long solver = doInit();
        private final Map<Object, Object> kept = new IdentityHashMap<>();
        /** Arrays that legitimately receive the n values of the solver's xBuffer. */
        private final Map<double[], Integer> receivesWorkVector = new IdentityHashMap<>();

        /** Registers an array whose content the case must not change. */
        <T> T keep(T array) {
            if (array instanceof double[] d) kept.put(array, d.clone());
            else if (array instanceof int[] i) kept.put(array, i.clone());
            return array;
        }

        double[] doubles(int length) {
            double[] a = new double[length];
            Arrays.fill(a, 7.0);
            return keep(a);
        }

        double[] rhs(CsrMatrix a) {
            double[] ones = new double[a.n];
            Arrays.fill(ones, 1.0);
            return keep(a.multiply(ones));
        }

        /**
         * x of a solve that the driver refuses after the bridge took it:
         * the bridge still copies the work vector out, which no solve has
         * written yet, so the first n entries must come back zero.
         */
        double[] xFromUnwrittenWorkVector(int length, int n) {
            double[] x = doubles(length);
            receivesWorkVector.put(x, n);
            return x;
        }

        /** Values, row offsets and columns of m, each registered as kept. */
        int load(CsrMatrix m, int type) {
            return loadArrays(type, solver, keep(m.values.clone()), keep(m.rowOffs.clone()),
                    keep(m.colIdxs.clone()), m.n, m.numVals());
        }

        int loadAndFactor(CsrMatrix m, int type) {
            int error = load(m, type);
            return error != 0 ? error : doFactorMatrix(solver);
        }

        /** A handle that was live once and has been released. */
        long staleHandle() {
            long h = doInit();
            if (loadArrays(11, h, UNSYMMETRIC.values, UNSYMMETRIC.rowOffs, UNSYMMETRIC.colIdxs, N,
                    UNSYMMETRIC.numVals()) != 0 || doFactorMatrix(h) != 0) {
                throw new IllegalStateException("could not prepare the stale handle");
            }
            doRelease(h);
            return h;
        }

        List<String> changedArrays() {
            List<String> changed = new ArrayList<>();
            for (Map.Entry<Object, Object> e : kept.entrySet()) {
                Object now = e.getKey();
                Object before = e.getValue();
                if (now instanceof double[] d && receivesWorkVector.containsKey(d)) {
                    int n = receivesWorkVector.get(d);
                    double[] expected = ((double[]) before).clone();
                    Arrays.fill(expected, 0, n, 0.0);
                    if (!Arrays.equals(d, expected)) changed.add("x " + Arrays.toString(d));
                } else if (now instanceof double[] d && !Arrays.equals(d, (double[]) before)) {
                    changed.add("double[" + d.length + "] " + Arrays.toString(d));
                } else if (now instanceof int[] i && !Arrays.equals(i, (int[]) before)) {
                    changed.add("int[" + i.length + "] " + Arrays.toString(i));
                }
            }
            return changed;
        }
    }

    static int loadArrays(int type, long h, double[] values, int[] rowOffs, int[] colIdxs, int size, int numVals) {
        return switch (type) {
            case 2 -> doSetSPDMatrix(h, values, rowOffs, colIdxs, size, numVals);
            case -2 -> doSetSymmetricMatrix(h, values, rowOffs, colIdxs, size, numVals);
            default -> doSetMatrix(h, values, rowOffs, colIdxs, size, numVals);
        };
    }

    /** A call on a handle, for the table of handles that are not live. */
    @FunctionalInterface
    interface HandleCall {
        int run(Context c, long handle);
    }

    static final Map<String, HandleCall> EVERY_KIND_OF_METHOD = new LinkedHashMap<>();
    static {
        Map<String, HandleCall> m = EVERY_KIND_OF_METHOD;
        m.put("getInitError", (c, h) -> doGetInitError(h));
        m.put("getter", (c, h) -> doGetPivotPerturbation(h));
        m.put("statistic", (c, h) -> doGetNumNonZerosInFactors(h));
        m.put("setter", (c, h) -> doSetMaxRefinementSteps(h, 5));
        m.put("setMatrix", (c, h) -> doSetMatrix(h, c.keep(UNSYMMETRIC.values.clone()),
                c.keep(UNSYMMETRIC.rowOffs.clone()), c.keep(UNSYMMETRIC.colIdxs.clone()), N, UNSYMMETRIC.numVals()));
        m.put("setSPDMatrix", (c, h) -> doSetSPDMatrix(h, c.keep(SPD.values.clone()),
                c.keep(SPD.rowOffs.clone()), c.keep(SPD.colIdxs.clone()), N, SPD.numVals()));
        m.put("setSymmetricMatrix", (c, h) -> doSetSymmetricMatrix(h, c.keep(INDEFINITE.values.clone()),
                c.keep(INDEFINITE.rowOffs.clone()), c.keep(INDEFINITE.colIdxs.clone()), N, INDEFINITE.numVals()));
        m.put("factorMatrix", (c, h) -> doFactorMatrix(h));
        m.put("factorMatrixValues", (c, h) -> doFactorMatrix(h, c.keep(UNSYMMETRIC.values.clone())));
        m.put("factorAndSolve", (c, h) -> doFactorAndSolve(h, c.keep(UNSYMMETRIC.values.clone()), c.doubles(N),
                c.rhs(UNSYMMETRIC), 0));
        m.put("solve", (c, h) -> doSolve(h, c.doubles(N), c.rhs(UNSYMMETRIC)));
        m.put("solveNrhs", (c, h) -> doSolve(h, c.doubles(N), c.rhs(UNSYMMETRIC), 1));
        m.put("iterativeSolve", (c, h) -> doIterativeSolve(h, c.keep(UNSYMMETRIC.values.clone()), c.doubles(N),
                c.rhs(UNSYMMETRIC), 6));
    }

    /** A malformed unsymmetric (or symmetric, for the triangle cases) structure. */
    static Case malformed(String name, int type, CsrMatrix base, java.util.function.Consumer<CsrMatrix> damage) {
        return new Case(name, REFUSED, c -> {
            CsrMatrix bad = new CsrMatrix(base.n, base.values.clone(), base.rowOffs.clone(), base.colIdxs.clone(),
                    base.symmetric);
            damage.accept(bad);
            int error = c.load(bad, type);
            // The refused matrix must not be left behind for a factorisation.
            int factor = doFactorMatrix(c.solver);
            return factor == REFUSED ? error : 1000 + factor;
        });
    }

    static final List<Case> CASES = new ArrayList<>();
    static {
        List<Case> t = CASES;
        // Handles: none, released, never issued.
        for (Map.Entry<String, HandleCall> e : EVERY_KIND_OF_METHOD.entrySet()) {
            HandleCall call = e.getValue();
            t.add(new Case("handle0_" + e.getKey(), REFUSED, c -> call.run(c, 0L)));
            t.add(new Case("staleHandle_" + e.getKey(), REFUSED, c -> call.run(c, c.staleHandle())));
        }
        t.add(new Case("neverIssuedHandle_solve", REFUSED, c -> {
            // An address that looks plausible: the solver's own, shifted.
            return doSolve(c.solver + 64, c.doubles(N), c.rhs(UNSYMMETRIC));
        }));
        t.add(new Case("release0_and_doubleRelease", VOID, c -> {
            doRelease(0L);
            long h = c.staleHandle();
            doRelease(h);
            doRelease(h);
            return VOID;
        }));

        // Loader arrays and counts, refused by the bridge before pinning.
        CsrMatrix u = UNSYMMETRIC;
        int nv = u.numVals();
        t.add(new Case("setMatrix_nullValues", REFUSED,
                c -> doSetMatrix(c.solver, null, c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(new Case("setMatrix_nullRowOffs", REFUSED,
                c -> doSetMatrix(c.solver, c.keep(u.values.clone()), null, c.keep(u.colIdxs.clone()), N, nv)));
        t.add(new Case("setMatrix_nullColIdxs", REFUSED,
                c -> doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), null, N, nv)));
        t.add(new Case("setMatrix_shortValues", REFUSED, c -> doSetMatrix(c.solver,
                c.keep(Arrays.copyOf(u.values, nv - 1)), c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(new Case("setMatrix_shortRowOffs", REFUSED, c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(Arrays.copyOf(u.rowOffs, N - 1)), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(new Case("setSPDMatrix_shortColIdxs", REFUSED, c -> doSetSPDMatrix(c.solver, c.keep(SPD.values.clone()),
                c.keep(SPD.rowOffs.clone()), c.keep(Arrays.copyOf(SPD.colIdxs, SPD.numVals() - 1)), N, SPD.numVals())));
        t.add(new Case("setMatrix_negativeSize", REFUSED, c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), -N, nv)));
        t.add(new Case("setSymmetricMatrix_negativeNumVals", REFUSED, c -> doSetSymmetricMatrix(c.solver,
                c.keep(INDEFINITE.values.clone()), c.keep(INDEFINITE.rowOffs.clone()),
                c.keep(INDEFINITE.colIdxs.clone()), N, -1)));
        t.add(new Case("setMatrix_hugeNumVals", REFUSED, c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, Integer.MAX_VALUE)));
        t.add(new Case("setMatrix_sizeZero", REFUSED, c -> doSetMatrix(c.solver, c.keep(new double[0]),
                c.keep(new int[0]), c.keep(new int[0]), 0, 0)));

        // Structures that PARDISO would crash on or silently get wrong: the driver refuses them.
        t.add(malformed("csr_columnZero", 11, u, m -> m.colIdxs[5] = 0));
        t.add(malformed("csr_columnPastSize", 11, u, m -> m.colIdxs[m.colIdxs.length - 1] = N + 1));
        t.add(malformed("csr_rowOffsDecreasing", 11, u, m -> {
            int swap = m.rowOffs[4];
            m.rowOffs[4] = m.rowOffs[5];
            m.rowOffs[5] = swap;
        }));
        t.add(malformed("csr_rowOffsPastNumValsPlusOne", 11, u, m -> m.rowOffs[N - 1] = m.numVals() + 2));
        t.add(malformed("csr_firstRowOffsetNotOne", 11, u, m -> m.rowOffs[0] = 2));
        t.add(malformed("csr_columnsOutOfOrder", 11, u, m -> {
            int first = m.rowOffs[13] - 1;
            int swap = m.colIdxs[first];
            m.colIdxs[first] = m.colIdxs[first + 1];
            m.colIdxs[first + 1] = swap;
        }));
        t.add(malformed("csr_duplicateColumn", 11, u, m -> {
            int first = m.rowOffs[13] - 1;
            m.colIdxs[first + 1] = m.colIdxs[first];
        }));
        t.add(malformed("csr_spdEntryBelowDiagonal", 2, SPD, m -> {
            m.colIdxs[m.rowOffs[13] - 1] = 13; // row 14's diagonal moved to column 13
        }));
        t.add(malformed("csr_indefiniteEntryBelowDiagonal", -2, INDEFINITE, m -> {
            m.colIdxs[m.rowOffs[N - 1] - 1] = 1;
        }));

        // Factorisation arrays.
        t.add(new Case("factorMatrix_shortValues", REFUSED, c -> {
            c.load(u, 11);
            return doFactorMatrix(c.solver, c.keep(Arrays.copyOf(u.values, nv - 1)));
        }));
        t.add(new Case("factorAndSolve_shortValues", REFUSED, c -> {
            c.load(u, 11);
            return doFactorAndSolve(c.solver, c.keep(Arrays.copyOf(u.values, 3)), c.doubles(N), c.rhs(u), 0);
        }));
        t.add(new Case("factorAndSolve_nullX", REFUSED, c -> {
            c.load(u, 11);
            return doFactorAndSolve(c.solver, null, null, c.rhs(u), 0);
        }));
        t.add(new Case("factorAndSolve_shortB", REFUSED, c -> {
            c.load(u, 11);
            return doFactorAndSolve(c.solver, null, c.doubles(N), c.doubles(N - 1), 0);
        }));

        // Solve arrays and right-hand-side counts.
        t.add(new Case("solve_nullB", REFUSED, c -> {
            c.loadAndFactor(u, 11);
            return doSolve(c.solver, c.doubles(N), null);
        }));
        t.add(new Case("solve_shortX", REFUSED, c -> {
            c.loadAndFactor(u, 11);
            return doSolve(c.solver, c.doubles(N - 1), c.rhs(u));
        }));
        t.add(new Case("solveNrhs_zero", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doSolve(c.solver, c.doubles(N), c.rhs(SPD), 0);
        }));
        t.add(new Case("solveNrhs_negative", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doSolve(c.solver, c.doubles(N), c.rhs(SPD), -3);
        }));
        t.add(new Case("solveNrhs_bShorterThanTwoRhs", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doSolve(c.solver, c.doubles(2 * N), c.doubles(2 * N - 1), 2);
        }));
        t.add(new Case("solveNrhs_countOverflowingInt", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            // N * nrhs wraps to a small int if computed in 32 bits.
            int nrhs = (int) ((1L << 32) / N + 1);
            return doSolve(c.solver, c.doubles(N), c.doubles(N), nrhs);
        }));
        t.add(new Case("iterativeSolve_nullB", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doIterativeSolve(c.solver, null, c.doubles(N), null, 6);
        }));
        t.add(new Case("iterativeSolve_shortX", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doIterativeSolve(c.solver, null, c.doubles(1), c.rhs(SPD), 6);
        }));

        // Phases out of order: the driver refuses; work-vector forms still hand back xBuffer.
        t.add(new Case("factor_afterRefusedAnalysis", REFUSED, c -> {
            int[] cols = u.colIdxs.clone();
            cols[0] = N + 5;
            c.keep(cols);
            doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), cols, N, nv);
            return doFactorMatrix(c.solver, c.keep(u.values.clone()));
        }));
        t.add(new Case("factorAndSolve_afterRefusedAnalysis", REFUSED, c -> {
            doSetSPDMatrix(c.solver, c.keep(SPD.values.clone()), c.keep(SPD.rowOffs.clone()),
                    c.keep(SPD.colIdxs.clone()), N, -5);
            // Nothing is held (n = 0), so nothing is copied either way.
            return doFactorAndSolve(c.solver, null, c.doubles(N), c.rhs(SPD), 0);
        }));
        t.add(new Case("solve_onFreshSolver", REFUSED, c -> doSolve(c.solver, c.doubles(N), c.rhs(u))));
        t.add(new Case("solve_afterAnalysisOnly", REFUSED, c -> {
            c.load(u, 11);
            return doSolve(c.solver, c.xFromUnwrittenWorkVector(N + 2, N), c.rhs(u));
        }));
        t.add(new Case("solveNrhs_afterAnalysisOnly", REFUSED, c -> {
            c.load(INDEFINITE, -2);
            return doSolve(c.solver, c.doubles(N), c.rhs(INDEFINITE), 1);
        }));
        t.add(new Case("iterativeSolve_afterAnalysisOnly", REFUSED, c -> {
            c.load(SPD, 2);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 6);
        }));
        t.add(new Case("factor_spdNotPositiveDefinite", NOT_POSITIVE_DEFINITE, c -> c.loadAndFactor(INDEFINITE, 2)));
        t.add(new Case("solve_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, 2) != NOT_POSITIVE_DEFINITE) return 1000;
            return doSolve(c.solver, c.xFromUnwrittenWorkVector(N, N), c.rhs(INDEFINITE));
        }));
        t.add(new Case("solveNrhs_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, 2) != NOT_POSITIVE_DEFINITE) return 1000;
            return doSolve(c.solver, c.doubles(3 * N), c.doubles(3 * N), 3);
        }));
        t.add(new Case("iterativeSolve_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, 2) != NOT_POSITIVE_DEFINITE) return 1000;
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(INDEFINITE), 6);
        }));
        t.add(new Case("iterativeSolve_afterGoodSolveThenFailedFactorisation", REFUSED, c -> {
            // A converged run leaves its count in the solver's report: it must not read as success later.
            c.loadAndFactor(SPD, 2);
            if (doIterativeSolve(c.solver, null, new double[N], c.rhs(SPD), 6) < 0) return 1000;
            double[] notPositive = SPD.values.clone();
            for (int k = 0; k < notPositive.length; k++) notPositive[k] = -notPositive[k];
            if (doFactorMatrix(c.solver, c.keep(notPositive)) != NOT_POSITIVE_DEFINITE) return 1001;
            return doIterativeSolve(c.solver, null, new double[N], c.rhs(SPD), 6);
        }));
        t.add(new Case("solve_afterRefusedReload", REFUSED, c -> {
            c.loadAndFactor(u, 11);
            doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), null, N, nv);
            int[] cols = u.colIdxs.clone();
            cols[1] = 0;
            c.keep(cols);
            doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), cols, N, nv);
            return doSolve(c.solver, c.doubles(N), c.rhs(u));
        }));
        t.add(new Case("factorAndSolve_tolExpTooLarge", REFUSED, c -> {
            c.load(SPD, 2);
            return doFactorAndSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 308);
        }));
        t.add(new Case("iterativeSolve_tolExpTooLarge", REFUSED, c -> {
            c.loadAndFactor(SPD, 2);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 1000);
        }));
        t.add(new Case("iterativeSolve_tolExpOverflowingCode", REFUSED, c -> {
            c.loadAndFactor(u, 11);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(u), Integer.MIN_VALUE);
        }));
    }

    static List<String> names() {
        return CASES.stream().map(Case::name).toList();
    }

    /** Loads, factorises and solves each type on the solver; null when all is well. */
    static String goodSolves(long solver) {
        Object[][] types = {{UNSYMMETRIC, 11}, {SPD, 2}, {INDEFINITE, -2}};
        for (Object[] t : types) {
            CsrMatrix a = (CsrMatrix) t[0];
            int type = (Integer) t[1];
            double[] b = a.multiply(ramp(a.n));
            double[] x = new double[a.n];
            int load = loadArrays(type, solver, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
            int factor = doFactorMatrix(solver);
            int solve = doSolve(solver, x, b);
            double residual = a.relativeResidual(x, b);
            if (load != 0 || factor != 0 || solve != 0 || !(residual < 1e-12)) {
                return "type " + type + ": load " + load + ", factor " + factor + ", solve " + solve
                        + ", residual " + residual;
            }
        }
        return null;
    }

    static double[] ramp(int n) {
        double[] v = new double[n];
        for (int i = 0; i < n; i++) v[i] = 1.0 + i % 5;
        return v;
    }

    public static void main(String[] args) {
        Case theCase = CASES.stream().filter(k -> k.name().equals(args[0])).findFirst()
                .orElseThrow(() -> new IllegalArgumentException("no case " + args[0]));
        Context c = new Context();
        List<String> failures = new ArrayList<>();
        int result = theCase.misuse().run(c);
        if (result != theCase.expected()) failures.add("result " + result + ", expected " + theCase.expected());
        for (String changed : c.changedArrays()) failures.add("array changed: " + changed);
        String afterwards = goodSolves(c.solver);
        if (afterwards != null) failures.add("good matrix afterwards: " + afterwards);
        doRelease(c.solver);
        System.out.flush();
        if (!failures.isEmpty()) {
            System.err.println(theCase.name() + ": " + String.join("; ", failures));
            System.exit(1);
        }
        System.exit(0);
    }
}
