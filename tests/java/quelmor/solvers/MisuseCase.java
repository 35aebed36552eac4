package quelmor.solvers;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Consumer;
import java.util.function.LongToIntFunction;
import java.util.stream.IntStream;

import static quelmor.solvers.PardisoSolver.*;

/**
 * One misuse of the native methods per run, meant for a child JVM so that a
 * crash is seen as a crash: {@code MisuseCase NAME} runs case NAME, checks
 * its result, what it noted on the way and that every Java array it handed
 * over is as it was, then checks that a solver of the same process still
 * loads, factorises and solves good matrices. Exit status 0 when all holds,
 * 1 with the reasons on stderr.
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
    /** Result recorded by cases whose checks are all noted on the way. */
    static final int CHECKED = 0;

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
        /** Failures seen on the way, from any thread. */
        private final List<String> failures = Collections.synchronizedList(new ArrayList<>());
        private long stale;
        private long successor;
        private List<Integer> successorState;

        void fail(String what) {
            failures.add(what);
        }

        /** Registers an array whose content the case must not change. */
        <T> T keep(T array) {
            if (array instanceof double[] d) kept.put(array, d.clone());
            else if (array instanceof int[] i) kept.put(array, i.clone());
            return array;
        }

        double[] doubles(int length) {
            return keep(Fixtures.filled(length, 7.0));
        }

        double[] rhs(CsrMatrix a) {
            return keep(a.multiply(Fixtures.filled(a.n, 1.0)));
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
        int load(CsrMatrix m, MatrixType type) {
            return type.load(solver, new CsrMatrix(m.n, keep(m.values.clone()), keep(m.rowOffs.clone()),
                    keep(m.colIdxs.clone()), m.symmetric));
        }

        int loadAndFactor(CsrMatrix m, MatrixType type) {
            int error = load(m, type);
            return error != 0 ? error : doFactorMatrix(solver);
        }

        /**
         * A handle that was live once and has been released. A new solver
         * is created right after the first release and may well take the
         * released one's memory; the harness checks that nothing done with a
         * released handle reaches it.
         */
        long staleHandle() {
            long h = doInit();
            if (MatrixType.UNSYMMETRIC.load(h, UNSYMMETRIC) != 0 || doFactorMatrix(h) != 0) {
                throw new IllegalStateException("could not prepare the stale handle");
            }
            doRelease(h);
            stale = h;
            if (successor == 0) {
                successor = doInit();
                if (successor == h) fail("doInit handed out a released handle again");
                if (MatrixType.SPD.load(successor, SPD) != 0 || doFactorMatrix(successor) != 0) {
                    throw new IllegalStateException("could not prepare the successor");
                }
                doSetMaxRefinementSteps(successor, 4);
                doSetPivotPerturbation(successor, 11);
                successorState = stateOf(successor);
            }
            return h;
        }

        /** The successor of a stale handle still holds its settings, statistics and factors. */
        private void checkSuccessor() {
            if (successor == 0) return;
            if (!stateOf(successor).equals(successorState)) {
                fail("successor's settings or statistics changed: " + successorState + " -> " + stateOf(successor));
            }
            checkSolves(successor, SPD, "successor");
            doRelease(stale); // once more: still nothing happens
            checkSolves(successor, SPD, "successor, after the stale handle's second release");
            doRelease(successor);
        }

        void checkSolves(long h, CsrMatrix a, String what) {
            double[] b = a.multiply(Fixtures.ramp(a.n));
            double[] x = new double[a.n];
            int solve = doSolve(h, x, b);
            if (solve != 0 || !(a.relativeResidual(x, b) < 1e-12)) {
                fail(what + ": solve " + solve + ", residual " + a.relativeResidual(x, b));
            }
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

    /** Every getter, settings and statistics alike. */
    static final List<LongToIntFunction> GETTERS = List.of(PardisoSolver::doGetInitError,
            PardisoSolver::doGetMaxRefinementSteps, PardisoSolver::doGetReorderMethod,
            PardisoSolver::doGetPivotPerturbation, PardisoSolver::doGetApplyScaling,
            PardisoSolver::doGetApplyWeightedMatchings, PardisoSolver::doGetUse2x2Pivoting,
            PardisoSolver::doGetMatrixChecking, PardisoSolver::doGetMessageLevel,
            PardisoSolver::doGetNumRefinementSteps, PardisoSolver::doGetNumNegEigenvalues,
            PardisoSolver::doGetNumPosEigenvalues, PardisoSolver::doGetNumPerturbedPivots,
            PardisoSolver::doGetSPDZeroPivot, PardisoSolver::doGetPeakAnalysisMemoryUsage,
            PardisoSolver::doGetAnalysisMemoryUsage, PardisoSolver::doGetFactorSolveMemoryUsage,
            PardisoSolver::doGetNumNonZerosInFactors);

    static List<Integer> stateOf(long h) {
        return GETTERS.stream().map(g -> g.applyAsInt(h)).toList();
    }

    /** A call on a handle, for the tables of handles that are not live. */
    @FunctionalInterface
    interface HandleCall {
        int run(Context c, long handle);
    }

    /** Every native method that takes a handle and returns an int. */
    static final Map<String, HandleCall> INT_METHODS = new LinkedHashMap<>();
    static {
        Map<String, HandleCall> m = INT_METHODS;
        m.put("doGetInitError", (c, h) -> doGetInitError(h));
        m.put("doSetMaxRefinementSteps", (c, h) -> doSetMaxRefinementSteps(h, 3));
        m.put("doGetMaxRefinementSteps", (c, h) -> doGetMaxRefinementSteps(h));
        m.put("doGetNumRefinementSteps", (c, h) -> doGetNumRefinementSteps(h));
        m.put("doGetNumNegEigenvalues", (c, h) -> doGetNumNegEigenvalues(h));
        m.put("doGetNumPosEigenvalues", (c, h) -> doGetNumPosEigenvalues(h));
        m.put("doGetNumPerturbedPivots", (c, h) -> doGetNumPerturbedPivots(h));
        m.put("doGetSPDZeroPivot", (c, h) -> doGetSPDZeroPivot(h));
        m.put("doGetPeakAnalysisMemoryUsage", (c, h) -> doGetPeakAnalysisMemoryUsage(h));
        m.put("doGetAnalysisMemoryUsage", (c, h) -> doGetAnalysisMemoryUsage(h));
        m.put("doGetFactorSolveMemoryUsage", (c, h) -> doGetFactorSolveMemoryUsage(h));
        m.put("doSetReorderMethod", (c, h) -> doSetReorderMethod(h, 2));
        m.put("doGetReorderMethod", (c, h) -> doGetReorderMethod(h));
        m.put("doSetPivotPerturbation", (c, h) -> doSetPivotPerturbation(h, 10));
        m.put("doGetPivotPerturbation", (c, h) -> doGetPivotPerturbation(h));
        m.put("doSetApplyScaling", (c, h) -> doSetApplyScaling(h, 0));
        m.put("doGetApplyScaling", (c, h) -> doGetApplyScaling(h));
        m.put("doSetApplyWeightedMatchings", (c, h) -> doSetApplyWeightedMatchings(h, 0));
        m.put("doGetApplyWeightedMatchings", (c, h) -> doGetApplyWeightedMatchings(h));
        m.put("doSetUse2x2Pivoting", (c, h) -> doSetUse2x2Pivoting(h, 0));
        m.put("doGetUse2x2Pivoting", (c, h) -> doGetUse2x2Pivoting(h));
        m.put("doSetMatrixChecking", (c, h) -> doSetMatrixChecking(h, 1));
        m.put("doGetMatrixChecking", (c, h) -> doGetMatrixChecking(h));
        m.put("doSetMessageLevel", (c, h) -> doSetMessageLevel(h, 7));
        m.put("doGetMessageLevel", (c, h) -> doGetMessageLevel(h));
        m.put("doGetNumNonZerosInFactors", (c, h) -> doGetNumNonZerosInFactors(h));
        m.put("doSetMatrix", (c, h) -> doSetMatrix(h, c.keep(UNSYMMETRIC.values.clone()),
                c.keep(UNSYMMETRIC.rowOffs.clone()), c.keep(UNSYMMETRIC.colIdxs.clone()), N, UNSYMMETRIC.numVals()));
        m.put("doSetSPDMatrix", (c, h) -> doSetSPDMatrix(h, c.keep(SPD.values.clone()),
                c.keep(SPD.rowOffs.clone()), c.keep(SPD.colIdxs.clone()), N, SPD.numVals()));
        m.put("doSetSymmetricMatrix", (c, h) -> doSetSymmetricMatrix(h, c.keep(INDEFINITE.values.clone()),
                c.keep(INDEFINITE.rowOffs.clone()), c.keep(INDEFINITE.colIdxs.clone()), N, INDEFINITE.numVals()));
        m.put("doFactorMatrix", (c, h) -> doFactorMatrix(h));
        m.put("doFactorMatrixValues", (c, h) -> doFactorMatrix(h, c.keep(SPD.values.clone())));
        m.put("doFactorAndSolve", (c, h) -> doFactorAndSolve(h, c.keep(SPD.values.clone()), c.doubles(N),
                c.rhs(SPD), 0));
        m.put("doSolve", (c, h) -> doSolve(h, c.doubles(N), c.rhs(SPD)));
        m.put("doSolveNrhs", (c, h) -> doSolve(h, c.doubles(N), c.rhs(SPD), 1));
        m.put("doIterativeSolve", (c, h) -> doIterativeSolve(h, c.keep(SPD.values.clone()), c.doubles(N),
                c.rhs(SPD), 6));
    }

    /** A malformed unsymmetric (or symmetric, for the triangle cases) structure. */
    static Case malformed(String name, MatrixType type, CsrMatrix base, Consumer<CsrMatrix> damage) {
        return new Case(name, REFUSED, c -> {
            CsrMatrix bad = new CsrMatrix(base.n, base.values.clone(), base.rowOffs.clone(), base.colIdxs.clone(),
                    base.symmetric);
            damage.accept(bad);
            int error = c.load(bad, type);
            // The refused matrix must not be left behind for a factorisation.
            int factor = doFactorMatrix(c.solver);
            if (factor != REFUSED) c.fail("factorisation after the refused load returned " + factor);
            return error;
        });
    }

    /**
     * A load that the bridge refuses before the driver sees the arrays, on a
     * solver holding a factorised matrix: as after a load the driver refuses,
     * nothing is held afterwards, so the earlier matrix must not be solved.
     */
    static Case refusedLoad(String name, Misuse load) {
        return new Case(name, REFUSED, c -> {
            if (c.loadAndFactor(SPD, MatrixType.SPD) != 0) c.fail("set-up");
            int error = load.run(c);
            int solve = doSolve(c.solver, c.doubles(N), c.rhs(SPD));
            int factor = doFactorMatrix(c.solver);
            if (solve != REFUSED || factor != REFUSED) {
                c.fail("after the refused load: solve " + solve + ", factorisation " + factor);
            }
            return error;
        });
    }

    /** A call refused on a factorised solver: the matrix and its factors must stay in place. */
    static Case refusedWhenFactorised(String name, CsrMatrix a, MatrixType type, Misuse call) {
        return new Case(name, REFUSED, c -> {
            if (c.loadAndFactor(a, type) != 0) c.fail("set-up");
            int result = call.run(c);
            c.checkSolves(c.solver, a, "the held factors after the refused call");
            return result;
        });
    }

    static final List<Case> CASES = new ArrayList<>();
    static {
        List<Case> t = CASES;
        CsrMatrix u = UNSYMMETRIC;
        int nv = u.numVals();

        // Handles: none, released (with a newer solver about), never issued.
        for (Map.Entry<String, HandleCall> e : INT_METHODS.entrySet()) {
            HandleCall call = e.getValue();
            t.add(new Case("handle0_" + e.getKey(), REFUSED, c -> call.run(c, 0L)));
            t.add(new Case("staleHandle_" + e.getKey(), REFUSED, c -> call.run(c, c.staleHandle())));
        }
        t.add(new Case("neverIssuedHandles_solve", REFUSED, c -> {
            for (long h : new long[] {-1L, Long.MIN_VALUE, Long.MAX_VALUE, c.solver + 64}) {
                int result = doSolve(h, c.doubles(N), c.rhs(u));
                if (result != REFUSED) return result;
            }
            return REFUSED;
        }));
        t.add(new Case("release0_and_doubleRelease", REFUSED, c -> {
            doRelease(0L);
            long h = c.staleHandle();
            doRelease(h);
            doRelease(h);
            return doFactorMatrix(h);
        }));

        // Loader arrays and counts, refused by the bridge before pinning.
        t.add(refusedLoad("setMatrix_nullValues",
                c -> doSetMatrix(c.solver, null, c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(refusedLoad("setMatrix_nullRowOffs",
                c -> doSetMatrix(c.solver, c.keep(u.values.clone()), null, c.keep(u.colIdxs.clone()), N, nv)));
        t.add(refusedLoad("setSPDMatrix_nullColIdxs", c -> doSetSPDMatrix(c.solver, c.keep(SPD.values.clone()),
                c.keep(SPD.rowOffs.clone()), null, N, SPD.numVals())));
        t.add(refusedLoad("setMatrix_shortValues", c -> doSetMatrix(c.solver,
                c.keep(Arrays.copyOf(u.values, nv - 1)), c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(refusedLoad("setMatrix_shortRowOffs", c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(Arrays.copyOf(u.rowOffs, N - 1)), c.keep(u.colIdxs.clone()), N, nv)));
        t.add(refusedLoad("setSPDMatrix_shortColIdxs", c -> doSetSPDMatrix(c.solver, c.keep(SPD.values.clone()),
                c.keep(SPD.rowOffs.clone()), c.keep(Arrays.copyOf(SPD.colIdxs, SPD.numVals() - 1)), N, SPD.numVals())));
        t.add(refusedLoad("setMatrix_negativeSize", c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), -N, nv)));
        t.add(refusedLoad("setSymmetricMatrix_negativeNumVals", c -> doSetSymmetricMatrix(c.solver,
                c.keep(INDEFINITE.values.clone()), c.keep(INDEFINITE.rowOffs.clone()),
                c.keep(INDEFINITE.colIdxs.clone()), N, -1)));
        t.add(refusedLoad("setMatrix_hugeNumVals", c -> doSetMatrix(c.solver, c.keep(u.values.clone()),
                c.keep(u.rowOffs.clone()), c.keep(u.colIdxs.clone()), N, Integer.MAX_VALUE)));
        t.add(new Case("setMatrix_sizeZero", REFUSED, c -> doSetMatrix(c.solver, c.keep(new double[0]),
                c.keep(new int[0]), c.keep(new int[0]), 0, 0)));
        t.add(new Case("bridgeRefusedLoad_leavesWhatADriverRefusedLoadLeaves", REFUSED, c -> {
            long driverRefused = doInit();
            for (long h : new long[] {c.solver, driverRefused}) {
                if (MatrixType.UNSYMMETRIC.load(h, u) != 0 || doFactorMatrix(h) != 0
                        || doSolve(h, new double[N], u.multiply(Fixtures.ramp(N))) != 0) {
                    c.fail("set-up");
                }
                doSetApplyScaling(h, 1);
                doSetMaxRefinementSteps(h, 5);
            }
            int[] notUpperTriangle = SPD.colIdxs.clone();
            notUpperTriangle[SPD.rowOffs[13] - 1] = 13;
            int driverError = doSetSPDMatrix(driverRefused, SPD.values, SPD.rowOffs, notUpperTriangle, N, SPD.numVals());
            int bridgeError = doSetSPDMatrix(c.solver, c.keep(SPD.values.clone()), null, c.keep(SPD.colIdxs.clone()),
                    N, SPD.numVals());
            if (driverError != REFUSED) c.fail("the driver accepted a matrix below the diagonal: " + driverError);
            if (!stateOf(c.solver).equals(stateOf(driverRefused))) {
                c.fail("settings and statistics after the bridge's refusal " + stateOf(c.solver)
                        + ", after the driver's " + stateOf(driverRefused));
            }
            doRelease(driverRefused);
            return bridgeError;
        }));

        // Structures that PARDISO would crash on or silently get wrong: the driver refuses them.
        t.add(malformed("csr_columnZero", MatrixType.UNSYMMETRIC, u, m -> m.colIdxs[5] = 0));
        t.add(malformed("csr_columnPastSize", MatrixType.UNSYMMETRIC, u, m -> m.colIdxs[m.colIdxs.length - 1] = N + 1));
        t.add(malformed("csr_rowOffsDecreasing", MatrixType.UNSYMMETRIC, u, m -> {
            int swap = m.rowOffs[4];
            m.rowOffs[4] = m.rowOffs[5];
            m.rowOffs[5] = swap;
        }));
        t.add(malformed("csr_rowOffsPastNumValsPlusOne", MatrixType.UNSYMMETRIC, u,
                m -> m.rowOffs[N - 1] = m.numVals() + 2));
        t.add(malformed("csr_firstRowOffsetNotOne", MatrixType.UNSYMMETRIC, u, m -> m.rowOffs[0] = 2));
        t.add(malformed("csr_columnsOutOfOrder", MatrixType.UNSYMMETRIC, u, m -> {
            int first = m.rowOffs[13] - 1;
            int swap = m.colIdxs[first];
            m.colIdxs[first] = m.colIdxs[first + 1];
            m.colIdxs[first + 1] = swap;
        }));
        t.add(malformed("csr_duplicateColumn", MatrixType.UNSYMMETRIC, u, m -> {
            int first = m.rowOffs[13] - 1;
            m.colIdxs[first + 1] = m.colIdxs[first];
        }));
        t.add(malformed("csr_spdEntryBelowDiagonal", MatrixType.SPD, SPD, m -> {
            m.colIdxs[m.rowOffs[13] - 1] = 13; // row 14's diagonal moved to column 13
        }));
        t.add(malformed("csr_indefiniteEntryBelowDiagonal", MatrixType.INDEFINITE, INDEFINITE, m -> {
            m.colIdxs[m.rowOffs[N - 1] - 1] = 1;
        }));

        // Arrays of the factorisation and the solves, and right-hand-side counts,
        // refused on a factorised solver, whose factors must survive.
        t.add(refusedWhenFactorised("factorMatrix_shortValues", u, MatrixType.UNSYMMETRIC,
                c -> doFactorMatrix(c.solver, c.keep(Arrays.copyOf(u.values, nv - 1)))));
        t.add(refusedWhenFactorised("factorAndSolve_shortValues", u, MatrixType.UNSYMMETRIC,
                c -> doFactorAndSolve(c.solver, c.keep(Arrays.copyOf(u.values, 3)), c.doubles(N), c.rhs(u), 0)));
        t.add(refusedWhenFactorised("factorAndSolve_nullX", u, MatrixType.UNSYMMETRIC,
                c -> doFactorAndSolve(c.solver, null, null, c.rhs(u), 0)));
        t.add(refusedWhenFactorised("factorAndSolve_nullB", u, MatrixType.UNSYMMETRIC,
                c -> doFactorAndSolve(c.solver, null, c.doubles(N), null, 0)));
        t.add(refusedWhenFactorised("factorAndSolve_shortB", u, MatrixType.UNSYMMETRIC,
                c -> doFactorAndSolve(c.solver, null, c.doubles(N), c.doubles(N - 1), 0)));
        t.add(refusedWhenFactorised("solve_nullB", u, MatrixType.UNSYMMETRIC,
                c -> doSolve(c.solver, c.doubles(N), null)));
        t.add(refusedWhenFactorised("solve_nullX", u, MatrixType.UNSYMMETRIC, c -> doSolve(c.solver, null, c.rhs(u))));
        t.add(refusedWhenFactorised("solve_shortX", u, MatrixType.UNSYMMETRIC,
                c -> doSolve(c.solver, c.doubles(N - 1), c.rhs(u))));
        t.add(refusedWhenFactorised("solveNrhs_zero", SPD, MatrixType.SPD,
                c -> doSolve(c.solver, c.doubles(N), c.rhs(SPD), 0)));
        t.add(refusedWhenFactorised("solveNrhs_negative", SPD, MatrixType.SPD,
                c -> doSolve(c.solver, c.doubles(N), c.rhs(SPD), -3)));
        t.add(refusedWhenFactorised("solveNrhs_bShorterThanTwoRhs", SPD, MatrixType.SPD,
                c -> doSolve(c.solver, c.doubles(2 * N), c.doubles(2 * N - 1), 2)));
        t.add(refusedWhenFactorised("solveNrhs_xShorterThanTwoRhs", SPD, MatrixType.SPD,
                c -> doSolve(c.solver, c.doubles(N), c.doubles(2 * N), 2)));
        // N · nrhs = 2^32 + 5: an int product would wrap to 5 and pass.
        t.add(refusedWhenFactorised("solveNrhs_countOverflowingInt", SPD, MatrixType.SPD,
                c -> doSolve(c.solver, c.doubles(N), c.doubles(N), (int) ((1L << 32) / N + 1))));
        t.add(refusedWhenFactorised("iterativeSolve_shortValues", SPD, MatrixType.SPD,
                c -> doIterativeSolve(c.solver, c.keep(new double[1]), c.doubles(N), c.rhs(SPD), 6)));
        t.add(refusedWhenFactorised("iterativeSolve_nullB", SPD, MatrixType.SPD,
                c -> doIterativeSolve(c.solver, null, c.doubles(N), null, 6)));
        t.add(refusedWhenFactorised("iterativeSolve_shortB", SPD, MatrixType.SPD,
                c -> doIterativeSolve(c.solver, null, c.doubles(N), c.doubles(N - 1), 6)));
        t.add(refusedWhenFactorised("iterativeSolve_shortX", SPD, MatrixType.SPD,
                c -> doIterativeSolve(c.solver, null, c.doubles(1), c.rhs(SPD), 6)));

        // Phases out of order: the driver refuses; work-vector forms still hand back xBuffer.
        t.add(new Case("factorMatrix_onFreshSolver", REFUSED, c -> doFactorMatrix(c.solver)));
        t.add(new Case("factorAndSolve_onFreshSolver", REFUSED,
                c -> doFactorAndSolve(c.solver, c.keep(u.values.clone()), c.doubles(N), c.rhs(u), 0)));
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
            c.load(u, MatrixType.UNSYMMETRIC);
            return doSolve(c.solver, c.xFromUnwrittenWorkVector(N + 2, N), c.rhs(u));
        }));
        t.add(new Case("solveNrhs_afterAnalysisOnly", REFUSED, c -> {
            c.load(INDEFINITE, MatrixType.INDEFINITE);
            return doSolve(c.solver, c.doubles(N), c.rhs(INDEFINITE), 1);
        }));
        t.add(new Case("iterativeSolve_afterAnalysisOnly", REFUSED, c -> {
            c.load(SPD, MatrixType.SPD);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 6);
        }));
        t.add(new Case("factor_spdNotPositiveDefinite", NOT_POSITIVE_DEFINITE,
                c -> c.loadAndFactor(INDEFINITE, MatrixType.SPD)));
        t.add(new Case("solve_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, MatrixType.SPD) != NOT_POSITIVE_DEFINITE) c.fail("set-up");
            return doSolve(c.solver, c.xFromUnwrittenWorkVector(N, N), c.rhs(INDEFINITE));
        }));
        t.add(new Case("solveNrhs_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, MatrixType.SPD) != NOT_POSITIVE_DEFINITE) c.fail("set-up");
            return doSolve(c.solver, c.doubles(3 * N), c.doubles(3 * N), 3);
        }));
        t.add(new Case("iterativeSolve_afterFailedFactorisation", REFUSED, c -> {
            if (c.loadAndFactor(INDEFINITE, MatrixType.SPD) != NOT_POSITIVE_DEFINITE) c.fail("set-up");
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(INDEFINITE), 6);
        }));
        t.add(new Case("iterativeSolve_afterGoodSolveThenFailedFactorisation", REFUSED, c -> {
            // A converged run leaves its count in the solver's report: it must not read as success later.
            c.loadAndFactor(SPD, MatrixType.SPD);
            if (doIterativeSolve(c.solver, null, new double[N], c.rhs(SPD), 6) < 0) c.fail("set-up: iterative solve");
            double[] notPositive = SPD.values.clone();
            for (int k = 0; k < notPositive.length; k++) notPositive[k] = -notPositive[k];
            if (doFactorMatrix(c.solver, c.keep(notPositive)) != NOT_POSITIVE_DEFINITE) c.fail("set-up: factorisation");
            return doIterativeSolve(c.solver, null, new double[N], c.rhs(SPD), 6);
        }));
        t.add(new Case("solve_afterRefusedReload", REFUSED, c -> {
            c.loadAndFactor(u, MatrixType.UNSYMMETRIC);
            doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), null, N, nv);
            int[] cols = u.colIdxs.clone();
            cols[1] = 0;
            c.keep(cols);
            doSetMatrix(c.solver, c.keep(u.values.clone()), c.keep(u.rowOffs.clone()), cols, N, nv);
            return doSolve(c.solver, c.doubles(N), c.rhs(u));
        }));
        t.add(new Case("factorAndSolve_tolExpTooLarge", REFUSED, c -> {
            c.load(SPD, MatrixType.SPD);
            return doFactorAndSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 308);
        }));
        t.add(new Case("iterativeSolve_tolExpTooLarge", REFUSED, c -> {
            c.loadAndFactor(SPD, MatrixType.SPD);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(SPD), 1000);
        }));
        t.add(new Case("iterativeSolve_tolExpOverflowingCode", REFUSED, c -> {
            c.loadAndFactor(u, MatrixType.UNSYMMETRIC);
            return doIterativeSolve(c.solver, null, c.xFromUnwrittenWorkVector(N, N), c.rhs(u), Integer.MIN_VALUE);
        }));

        // One solver used from several threads at once, and released under running calls.
        t.add(new Case("releaseDuringFactorisation", CHECKED, c -> Overlap.releaseDuringCalls(c, true)));
        t.add(new Case("releaseDuringSolve", CHECKED, c -> Overlap.releaseDuringCalls(c, false)));
        t.add(new Case("threeThreadsOnOneHandle", CHECKED, Overlap::threeThreadsOnOneHandle));
    }

    /** Calls on one solver that overlap in time; every failure is noted in the context. */
    static final class Overlap {
        private Overlap() {}

        /** Delays between a worker's first call and the release; PARDISO's phases take ms here. */
        static final int[] RELEASE_DELAYS_US = {0, 100, 500, 1000, 2000, 5000, 10000, 20000, 40000};

        /**
         * A worker factorises and solves (or only solves) a matrix in a loop
         * until its calls are refused, while this thread releases the solver
         * after each delay in turn. Every call that succeeds must give a
         * correct solution; the handle must be dead afterwards.
         */
        static int releaseDuringCalls(Context c, boolean factorising) {
            // n = 8,000: a factorisation takes ms, a solve about one.
            CsrMatrix a = CsrMatrix.poisson3d(20, 0, 0);
            double[] b = a.multiply(Fixtures.ramp(a.n));
            int midCall = 0;
            for (int delay : RELEASE_DELAYS_US) {
                long h = doInit();
                if (MatrixType.SPD.load(h, a) != 0 || (!factorising && doFactorMatrix(h) != 0)) {
                    c.fail("set-up");
                    return CHECKED;
                }
                AtomicBoolean inCall = new AtomicBoolean();
                int[] solved = new int[1];
                Thread worker = new Thread(() -> {
                    double[] x = new double[a.n];
                    for (int round = 0; ; round++) {
                        inCall.set(true);
                        if (factorising) {
                            int factor = doFactorMatrix(h);
                            if (factor == REFUSED) return;
                            if (factor != 0) c.fail("delay " + delay + " us: factorisation " + factor);
                        }
                        Arrays.fill(x, Double.NaN);
                        int solve = round % 2 == 0 ? doSolve(h, x, b) : doSolve(h, x, b, 1);
                        inCall.set(false);
                        if (solve == REFUSED) return;
                        if (solve != 0 || !(a.relativeResidual(x, b) < 1e-10)) {
                            c.fail("delay " + delay + " us: solve " + solve + ", residual " + a.relativeResidual(x, b));
                            return;
                        }
                        solved[0]++;
                    }
                });
                worker.start();
                while (!inCall.get() && worker.isAlive()) Thread.onSpinWait();
                long until = System.nanoTime() + delay * 1000L;
                while (System.nanoTime() < until) Thread.onSpinWait();
                if (inCall.get()) midCall++;
                doRelease(h);
                join(c, worker);
                if (doGetInitError(h) != REFUSED || doSolve(h, new double[a.n], b) != REFUSED) {
                    c.fail("delay " + delay + " us: handle still live after the release");
                }
                System.out.printf("overlap: delay %d us, %d solves before the release%n", delay, solved[0]);
            }
            System.out.printf("overlap: %d of %d releases met a running call%n", midCall, RELEASE_DELAYS_US.length);
            if (midCall == 0) c.fail("no release met a running call");
            return CHECKED;
        }

        /**
         * Three threads on one handle, factorising, solving and reloading the
         * same matrix, until the handle is released under them. Calls run one
         * after another: a reload leaves the matrix analysed but not
         * factorised, so a solve may then be refused, but every solve that
         * succeeds gives a correct x. Calls that start after the release
         * has returned are refused.
         */
        static final int SUCCESSES_BEFORE_RELEASE = 30;

        static int threeThreadsOnOneHandle(Context c) {
            CsrMatrix a = CsrMatrix.poisson3d(12, 0, 0.3); // unsymmetric, n = 1,728
            double[] b = a.multiply(Fixtures.ramp(a.n));
            long h = doInit();
            if (MatrixType.UNSYMMETRIC.load(h, a) != 0 || doFactorMatrix(h) != 0) {
                c.fail("set-up");
                return CHECKED;
            }
            AtomicBoolean releasing = new AtomicBoolean();
            AtomicBoolean released = new AtomicBoolean();
            AtomicBoolean stop = new AtomicBoolean();
            // Per thread: calls that succeeded, refused, refused once the release began.
            AtomicIntegerArray counts = new AtomicIntegerArray(9);
            Thread[] threads = new Thread[3];
            for (int t = 0; t < 3; t++) {
                int role = t;
                threads[t] = new Thread(() -> {
                    Random random = new Random(role);
                    double[] x = new double[a.n];
                    for (int round = 0; !stop.get(); round++) {
                        boolean afterRelease = released.get();
                        int result = switch (role) {
                            case 0 -> doFactorMatrix(h);
                            case 1 -> {
                                Arrays.fill(x, Double.NaN);
                                yield round % 2 == 0 ? doSolve(h, x, b) : doSolve(h, x, b, 1);
                            }
                            default -> doSetMatrix(h, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
                        };
                        String call = new String[] {"factorisation", "solve", "reload"}[role];
                        if (afterRelease && result != REFUSED) c.fail(call + " after the release returned " + result);
                        if (result != 0 && result != REFUSED) c.fail(call + " returned " + result);
                        // Only a solve may be refused while the handle is live: after a reload.
                        if (result == REFUSED && role != 1 && !releasing.get()) c.fail(call + " refused on a live handle");
                        if (role == 1 && result == 0 && !(a.relativeResidual(x, b) < 1e-10)) {
                            c.fail("solve returned 0 with residual " + a.relativeResidual(x, b));
                        }
                        counts.incrementAndGet(3 * role + (result == 0 ? 0 : releasing.get() ? 2 : 1));
                        // Calls take turns in order of arrival: a random pause now and
                        // then varies the order in which the three come round.
                        if (random.nextBoolean()) LockSupport.parkNanos(random.nextInt(300_000));
                    }
                });
            }
            for (Thread thread : threads) thread.start();
            // Long enough for each thread to succeed some 30 times, however loaded the machine.
            long giveUp = System.nanoTime() + 60_000_000_000L;
            while (Math.min(counts.get(0), Math.min(counts.get(3), counts.get(6))) < SUCCESSES_BEFORE_RELEASE
                    && System.nanoTime() < giveUp) {
                sleep(10);
            }
            releasing.set(true);
            doRelease(h);
            released.set(true);
            sleep(50);
            stop.set(true);
            for (Thread thread : threads) join(c, thread);
            String report = String.format("factorisations %d, %d, %d; solves %d, %d, %d; reloads %d, %d, %d "
                    + "(succeeded, refused, refused once the release began)", IntStream.range(0, 9)
                    .mapToObj(counts::get).toArray());
            System.out.println("overlap: " + report);
            if (System.nanoTime() >= giveUp) c.fail("a thread did not succeed " + SUCCESSES_BEFORE_RELEASE + " times: " + report);
            return CHECKED;
        }

        private static void join(Context c, Thread thread) {
            try {
                thread.join(60_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (thread.isAlive()) c.fail("a thread did not finish within 60 s");
        }

        private static void sleep(long ms) {
            try {
                Thread.sleep(ms);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    static List<String> names() {
        return CASES.stream().map(Case::name).toList();
    }

    /** Loads, factorises and solves each type on the solver; null when all is well. */
    static String goodSolves(long solver) {
        Object[][] types = {{UNSYMMETRIC, MatrixType.UNSYMMETRIC}, {SPD, MatrixType.SPD},
                {INDEFINITE, MatrixType.INDEFINITE}};
        for (Object[] t : types) {
            CsrMatrix a = (CsrMatrix) t[0];
            MatrixType type = (MatrixType) t[1];
            double[] b = a.multiply(Fixtures.ramp(a.n));
            double[] x = new double[a.n];
            int load = type.load(solver, a);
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

    public static void main(String[] args) {
        Case theCase = CASES.stream().filter(k -> k.name().equals(args[0])).findFirst()
                .orElseThrow(() -> new IllegalArgumentException("no case " + args[0]));
        Context c = new Context();
        int result = theCase.misuse().run(c);
        List<String> failures = new ArrayList<>(c.failures);
        if (result != theCase.expected()) failures.add("result " + result + ", expected " + theCase.expected());
        for (String changed : c.changedArrays()) failures.add("array changed: " + changed);
        c.failures.clear();
        c.checkSuccessor();
        failures.addAll(c.failures);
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
