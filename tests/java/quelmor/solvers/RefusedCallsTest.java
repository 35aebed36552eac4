package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quelmor.solvers.PardisoSolver.*;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Calls the library must turn away with -1 rather than crash the JVM or write
 * a Java array. Any of them could kill the process if the library regressed,
 * so they all run in one child JVM, each on fresh solvers, and report back.
 */
class RefusedCallsTest {

    /** Fresh solvers in each state a refused call may meet, and the arrays it may see. */
    static final class Fixture {
        final CsrMatrix a = CsrMatrix.poisson3d(3, 0, 0.2); // unsymmetric, n = 27
        final int n = a.n;
        final long live;     // loaded and factorised
        final long fresh;    // no matrix
        final long analysed; // loaded, not factorised
        final long stale;    // released
        final Fixtures.Snapshot arrays = new Fixtures.Snapshot();
        final double[] values = track(a.values.clone());
        final int[] rowOffs = track(a.rowOffs.clone());
        final int[] colIdxs = track(a.colIdxs.clone());
        final double[] b = track(a.multiply(Fixtures.exactSolution(n, 7)));
        final double[] x = track(Fixtures.filled(n, 42));
        // A phase the solver itself refuses still hands its work vector back
        // into x, as every failed solve does; only values and b must stay put.
        final double[] scratchX = new double[n];

        Fixture() {
            live = doInit();
            fresh = doInit();
            analysed = doInit();
            stale = doInit();
            doRelease(stale); // last: no later doInit can reuse its address
            check(doSetMatrix(live, values, rowOffs, colIdxs, n, a.numVals()) == 0 && doFactorMatrix(live) == 0
                    && doSetMatrix(analysed, values, rowOffs, colIdxs, n, a.numVals()) == 0, "fixture setup");
        }

        <T> T track(T array) {
            return arrays.track(array);
        }

        /** A refused call must leave the live solver's matrix and factors as they were. */
        boolean liveStillSolves() {
            double[] solution = new double[n];
            return doSolve(live, solution, b) == 0 && a.relativeResidual(solution, b) < 1e-10;
        }

        void release() {
            doRelease(live);
            doRelease(fresh);
            doRelease(analysed);
        }

        private static void check(boolean ok, String what) {
            if (!ok) throw new IllegalStateException(what);
        }
    }

    interface Call { int run(Fixture f, long handle); }

    /** Every native method that returns an int and takes a handle. */
    static final Map<String, Call> INT_METHODS = new LinkedHashMap<>();
    static {
        Map<String, Call> m = INT_METHODS;
        m.put("doGetInitError", (f, h) -> doGetInitError(h));
        m.put("doSetMaxRefinementSteps", (f, h) -> doSetMaxRefinementSteps(h, 3));
        m.put("doGetMaxRefinementSteps", (f, h) -> doGetMaxRefinementSteps(h));
        m.put("doGetNumRefinementSteps", (f, h) -> doGetNumRefinementSteps(h));
        m.put("doGetNumNegEigenvalues", (f, h) -> doGetNumNegEigenvalues(h));
        m.put("doGetNumPosEigenvalues", (f, h) -> doGetNumPosEigenvalues(h));
        m.put("doGetNumPerturbedPivots", (f, h) -> doGetNumPerturbedPivots(h));
        m.put("doGetSPDZeroPivot", (f, h) -> doGetSPDZeroPivot(h));
        m.put("doGetPeakAnalysisMemoryUsage", (f, h) -> doGetPeakAnalysisMemoryUsage(h));
        m.put("doGetAnalysisMemoryUsage", (f, h) -> doGetAnalysisMemoryUsage(h));
        m.put("doGetFactorSolveMemoryUsage", (f, h) -> doGetFactorSolveMemoryUsage(h));
        m.put("doSetReorderMethod", (f, h) -> doSetReorderMethod(h, 2));
        m.put("doGetReorderMethod", (f, h) -> doGetReorderMethod(h));
        m.put("doSetPivotPerturbation", (f, h) -> doSetPivotPerturbation(h, 10));
        m.put("doGetPivotPerturbation", (f, h) -> doGetPivotPerturbation(h));
        m.put("doSetApplyScaling", (f, h) -> doSetApplyScaling(h, 0));
        m.put("doGetApplyScaling", (f, h) -> doGetApplyScaling(h));
        m.put("doSetApplyWeightedMatchings", (f, h) -> doSetApplyWeightedMatchings(h, 0));
        m.put("doGetApplyWeightedMatchings", (f, h) -> doGetApplyWeightedMatchings(h));
        m.put("doSetUse2x2Pivoting", (f, h) -> doSetUse2x2Pivoting(h, 0));
        m.put("doGetUse2x2Pivoting", (f, h) -> doGetUse2x2Pivoting(h));
        m.put("doSetMatrixChecking", (f, h) -> doSetMatrixChecking(h, 1));
        m.put("doGetMatrixChecking", (f, h) -> doGetMatrixChecking(h));
        m.put("doSetMessageLevel", (f, h) -> doSetMessageLevel(h, 1));
        m.put("doGetMessageLevel", (f, h) -> doGetMessageLevel(h));
        m.put("doGetNumNonZerosInFactors", (f, h) -> doGetNumNonZerosInFactors(h));
        m.put("doSetMatrix", (f, h) -> doSetMatrix(h, f.values, f.rowOffs, f.colIdxs, f.n, f.a.numVals()));
        m.put("doSetSPDMatrix", (f, h) -> doSetSPDMatrix(h, f.values, f.rowOffs, f.colIdxs, f.n, f.a.numVals()));
        m.put("doSetSymmetricMatrix", (f, h) -> doSetSymmetricMatrix(h, f.values, f.rowOffs, f.colIdxs, f.n, f.a.numVals()));
        m.put("doFactorMatrix(values)", (f, h) -> doFactorMatrix(h, f.values));
        m.put("doFactorMatrix()", (f, h) -> doFactorMatrix(h));
        m.put("doFactorAndSolve", (f, h) -> doFactorAndSolve(h, f.values, f.x, f.b, 0));
        m.put("doSolve", (f, h) -> doSolve(h, f.x, f.b));
        m.put("doSolve(nrhs)", (f, h) -> doSolve(h, f.x, f.b, 1));
        m.put("doIterativeSolve", (f, h) -> doIterativeSolve(h, f.values, f.x, f.b, 6));
    }

    interface Case { int run(Fixture f); }

    /** Name → refused call; each must return -1. */
    static final Map<String, Case> CASES = new LinkedHashMap<>();
    static {
        Map<String, Case> c = CASES;
        INT_METHODS.forEach((name, call) -> c.put("released handle: " + name, f -> call.run(f, f.stale)));
        c.put("released twice, then used", f -> {
            doRelease(f.stale);
            return doFactorMatrix(f.stale);
        });
        c.put("handle 0: doSetMatrix", f -> INT_METHODS.get("doSetMatrix").run(f, 0));
        c.put("handle 0: doSolve", f -> INT_METHODS.get("doSolve").run(f, 0));
        c.put("handle inside a live solver: doSolve", f -> INT_METHODS.get("doSolve").run(f, f.live + 8));

        // Loads on the live solver: refused before the driver runs, so its matrix survives.
        c.put("load: null values", f -> doSetMatrix(f.live, null, f.rowOffs, f.colIdxs, f.n, f.a.numVals()));
        c.put("load: null column indices", f -> doSetSPDMatrix(f.live, f.values, f.rowOffs, null, f.n, f.a.numVals()));
        c.put("load: row offsets shorter than size", f -> doSetMatrix(f.live, f.values, f.rowOffs, f.colIdxs, f.n + 1, f.a.numVals()));
        c.put("load: column indices shorter than numVals", f -> doSetSymmetricMatrix(f.live,
                f.track(Arrays.copyOf(f.values, f.a.numVals() + 5)), f.rowOffs, f.colIdxs, f.n, f.a.numVals() + 5));
        c.put("load: negative size", f -> doSetMatrix(f.live, f.values, f.rowOffs, f.colIdxs, -1, f.a.numVals()));
        c.put("load: negative numVals", f -> doSetMatrix(f.live, f.values, f.rowOffs, f.colIdxs, f.n, -3));

        c.put("doFactorMatrix: values shorter than numVals",
                f -> doFactorMatrix(f.live, f.track(Arrays.copyOf(f.values, f.a.numVals() - 1))));
        c.put("doIterativeSolve: values shorter than numVals",
                f -> doIterativeSolve(f.live, f.track(new double[1]), f.x, f.b, 6));
        c.put("doFactorAndSolve: null b", f -> doFactorAndSolve(f.live, null, f.x, null, 0));
        c.put("doSolve: null x", f -> doSolve(f.live, null, f.b));
        c.put("doSolve: x shorter than n", f -> doSolve(f.live, f.track(Fixtures.filled(f.n - 1, 42)), f.b));
        c.put("doIterativeSolve: b shorter than n", f -> doIterativeSolve(f.live, null, f.x, f.track(new double[f.n - 1]), 6));
        c.put("doSolve(nrhs): nrhs 0", f -> doSolve(f.live, f.x, f.b, 0));
        c.put("doSolve(nrhs): arrays for one, nrhs 2", f -> doSolve(f.live, f.x, f.b, 2));
        // 27 · 159072863 = 2^32 + 5: an int product would wrap to 5 and pass.
        c.put("doSolve(nrhs): n·nrhs overflows an int", f -> doSolve(f.live, f.x, f.b, 159072863));

        // Phases out of order, refused by the solver itself.
        c.put("doFactorMatrix before any matrix", f -> doFactorMatrix(f.fresh));
        c.put("doFactorAndSolve before any matrix", f -> doFactorAndSolve(f.fresh, f.values, f.scratchX, f.b, 0));
        c.put("doSolve before a factorisation", f -> doSolve(f.analysed, f.scratchX, f.b));
        c.put("doSolve(nrhs) before a factorisation", f -> doSolve(f.analysed, f.scratchX, f.b, 1));
        c.put("doIterativeSolve before a factorisation", f -> doIterativeSolve(f.analysed, f.values, f.scratchX, f.b, 6));
    }

    /** Runs every case and prints one line each: name, result, arrays untouched, live solver intact. */
    public static final class Child {
        public static void main(String[] args) {
            for (Map.Entry<String, Case> e : CASES.entrySet()) {
                Fixture f = new Fixture();
                int result = e.getValue().run(f);
                System.out.println(e.getKey() + "\t" + result + "\t" + f.arrays.unchanged() + "\t" + f.liveStillSolves());
                f.release();
            }
            System.out.println("done");
        }
    }

    private static ChildJvm.Outcome outcome;
    private static final Map<String, String[]> REPORTS = new LinkedHashMap<>();

    @BeforeAll
    static void runChild() throws Exception {
        outcome = ChildJvm.run(Child.class);
        for (String line : outcome.stdout().split("\n")) {
            String[] fields = line.split("\t");
            if (fields.length == 4) REPORTS.put(fields[0], fields);
        }
    }

    @Test
    void childJvmSurvivesEveryCase() {
        String all = outcome.stdout() + outcome.stderr();
        assertAll(
                () -> assertEquals(0, outcome.exitStatus(), outcome.stderr()),
                () -> assertFalse(outcome.crashed(), outcome.stderr()),
                () -> assertTrue(outcome.stdout().contains("done"), "child did not finish"),
                () -> assertFalse(all.contains("WARNING in native method"), "JNI check: " + all),
                () -> assertFalse(all.contains("FATAL ERROR in native method"), "JNI check: " + all));
    }

    static Stream<String> cases() {
        return new ArrayList<>(CASES.keySet()).stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void refusedWithMinusOne(String name) {
        String[] report = REPORTS.get(name);
        assertNotNull(report, "no report: the child JVM died before or in this case\n" + outcome.stderr());
        assertAll(
                () -> assertEquals("-1", report[1], "result"),
                () -> assertEquals("true", report[2], "Java arrays untouched"),
                () -> assertEquals("true", report[3], "live solver still solves its matrix"));
    }
}
