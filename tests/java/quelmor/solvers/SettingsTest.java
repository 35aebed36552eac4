package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quelmor.solvers.PardisoSolver.*;

import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import quelmor.solvers.Fixtures.Solver;

/** The settings, the statistics and the process-wide thread count. */
class SettingsTest {
    interface Getter { int get(long handle); }
    interface Setter { int set(long handle, int value); }

    /**
     * One setting: its value on a new solver, a different valid value, and what
     * the getter gives after a negative value was set (the type's default for
     * the settings with defaults, the negative value itself for the plain ones).
     */
    record Setting(String name, Getter get, Setter set, int fresh, int other, int afterNegative) {
        @Override
        public String toString() {
            return name;
        }
    }

    static final Setting REORDER = new Setting("reorder method", PardisoSolver::doGetReorderMethod, PardisoSolver::doSetReorderMethod, 3, 2, 3);
    static final Setting REFINEMENT = new Setting("max refinement steps", PardisoSolver::doGetMaxRefinementSteps, PardisoSolver::doSetMaxRefinementSteps, 2, 5, 2);
    static final Setting PERTURBATION = new Setting("pivot perturbation", PardisoSolver::doGetPivotPerturbation, PardisoSolver::doSetPivotPerturbation, 13, 10, 13);
    static final Setting SCALING = new Setting("scaling", PardisoSolver::doGetApplyScaling, PardisoSolver::doSetApplyScaling, 1, 0, 1);
    static final Setting MATCHING = new Setting("weighted matching", PardisoSolver::doGetApplyWeightedMatchings, PardisoSolver::doSetApplyWeightedMatchings, 1, 0, 1);
    static final Setting PIVOTING_2X2 = new Setting("2x2 pivoting", PardisoSolver::doGetUse2x2Pivoting, PardisoSolver::doSetUse2x2Pivoting, 1, 0, 1);
    static final Setting CHECKING = new Setting("matrix checking", PardisoSolver::doGetMatrixChecking, PardisoSolver::doSetMatrixChecking, 0, 1, -1);
    static final Setting MESSAGES = new Setting("message level", PardisoSolver::doGetMessageLevel, PardisoSolver::doSetMessageLevel, 0, 1, -1);

    static List<Setting> settings() {
        return List.of(REORDER, REFINEMENT, PERTURBATION, SCALING, MATCHING, PIVOTING_2X2, CHECKING, MESSAGES);
    }

    /** Each setter returns exactly the value it replaces; each getter reads back. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("settings")
    void settingOnNewSolver(Setting s) {
        try (Solver solver = new Solver()) {
            long h = solver.handle;
            assertEquals(s.fresh, s.get.get(h), "new solver");
            assertEquals(s.fresh, s.set.set(h, s.other), "set replaces the default");
            assertEquals(s.other, s.get.get(h));
            assertEquals(s.other, s.set.set(h, -1), "set replaces the earlier value");
            assertEquals(s.afterNegative, s.get.get(h), "after a negative value");
        }
    }

    static final Getter[] STATISTICS = {
        PardisoSolver::doGetNumNonZerosInFactors, PardisoSolver::doGetPeakAnalysisMemoryUsage,
        PardisoSolver::doGetAnalysisMemoryUsage, PardisoSolver::doGetFactorSolveMemoryUsage,
        PardisoSolver::doGetNumPerturbedPivots, PardisoSolver::doGetNumPosEigenvalues,
        PardisoSolver::doGetNumNegEigenvalues, PardisoSolver::doGetSPDZeroPivot,
        PardisoSolver::doGetNumRefinementSteps,
    };

    @Test
    void statisticsOfNewSolverAreZero() {
        try (Solver solver = new Solver()) {
            for (int i = 0; i < STATISTICS.length; i++) assertEquals(0, STATISTICS[i].get(solver.handle), "statistic " + i);
        }
    }

    /** The defaults each loader's matrix type brings, in the order of settings(). */
    static Stream<Arguments> typeDefaults() {
        return Stream.of(
                Arguments.of(MatrixType.UNSYMMETRIC, new int[] {3, 2, 13, 1, 1, 1}),
                Arguments.of(MatrixType.SPD, new int[] {3, 1, 13, 0, 0, 0}),
                Arguments.of(MatrixType.INDEFINITE, new int[] {3, 1, 8, 1, 1, 1}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("typeDefaults")
    void loaderDecidesTheDefaults(MatrixType type, int[] expected) {
        List<Setting> withDefaults = settings().subList(0, 6);
        try (Solver reader = new Solver(); Solver writer = new Solver()) {
            assertEquals(0, type.load(reader.handle, Fixtures.small(type)));
            assertEquals(0, type.load(writer.handle, Fixtures.small(type)));
            assertAll(withDefaults.stream().map(s -> (Executable) () -> assertEquals(
                    expected[withDefaults.indexOf(s)], s.get.get(reader.handle), s.name + " getter")));
            // A load forgets the refinement limit, which stays unresolved until
            // next needed; the other five are resolved by the analysis itself.
            assertAll(withDefaults.stream().map(s -> (Executable) () -> assertEquals(
                    s == REFINEMENT ? -1 : expected[withDefaults.indexOf(s)], s.set.set(writer.handle, 0), s.name + " setter")));
            // The plain settings do not depend on the type.
            assertEquals(0, doGetMatrixChecking(reader.handle));
            assertEquals(0, doGetMessageLevel(reader.handle));
        }
    }

    /** A request wins over every later type's default until it is withdrawn. */
    @Test
    void requestOutlivesNewMatrices() {
        CsrMatrix a = Fixtures.small(MatrixType.INDEFINITE);
        try (Solver solver = new Solver()) {
            assertEquals(13, doSetPivotPerturbation(solver.handle, 10));
            assertEquals(0, MatrixType.INDEFINITE.load(solver.handle, a));
            assertEquals(10, doGetPivotPerturbation(solver.handle));
            assertEquals(10, doSetPivotPerturbation(solver.handle, -1));
            assertEquals(0, MatrixType.INDEFINITE.load(solver.handle, a));
            assertEquals(8, doGetPivotPerturbation(solver.handle));
        }
    }

    static Stream<Arguments> factorisedStatistics() {
        return Stream.of(
                Arguments.of("tumorAntiAngiogenesis_2.mtx", MatrixType.INDEFINITE, 183, 122),
                Arguments.of("bcsstk03.mtx", MatrixType.SPD, -1, -1),
                Arguments.of("west0479.mtx", MatrixType.UNSYMMETRIC, -1, -1));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("factorisedStatistics")
    void statisticsAfterFactorisationAndSolve(String file, MatrixType type, int positive, int negative) {
        CsrMatrix a = Fixtures.data(file);
        try (Solver solver = new Solver().factorised(type, a)) {
            long h = solver.handle;
            double[] x = new double[a.n];
            assertEquals(0, doSolve(h, x, a.multiply(Fixtures.exactSolution(a.n, 6))));
            int nonZeros = doGetNumNonZerosInFactors(h);
            int peak = doGetPeakAnalysisMemoryUsage(h);
            int permanent = doGetAnalysisMemoryUsage(h);
            int steps = doGetNumRefinementSteps(h);
            assertAll(
                    () -> assertEquals(positive, doGetNumPosEigenvalues(h), "positive eigenvalues"),
                    () -> assertEquals(negative, doGetNumNegEigenvalues(h), "negative eigenvalues"),
                    () -> assertTrue(nonZeros >= a.numVals(), "non-zeros in factors " + nonZeros),
                    () -> assertTrue(permanent > 0 && peak >= permanent, "analysis memory " + peak + "/" + permanent),
                    () -> assertTrue(doGetFactorSolveMemoryUsage(h) > 0, "factor and solve memory"),
                    () -> assertEquals(0, doGetNumPerturbedPivots(h), "perturbed pivots"),
                    () -> assertEquals(0, doGetSPDZeroPivot(h), "no failed SPD factorisation"),
                    () -> assertEquals(Fixtures.refinementLimit(type), steps, "refinement steps"));
        }
    }

    /**
     * A 3x3 matrix of ones has rank one: both pivots after the first are zero
     * and perturbed. (A positive definite factorisation fails instead.)
     */
    @ParameterizedTest(name = "{0}")
    @EnumSource(value = MatrixType.class, names = {"UNSYMMETRIC", "INDEFINITE"})
    void perturbedPivotsAreCounted(MatrixType type) {
        CsrMatrix ones = type == MatrixType.UNSYMMETRIC
                ? new CsrMatrix(3, Fixtures.filled(9, 1), new int[] {1, 4, 7}, new int[] {1, 2, 3, 1, 2, 3, 1, 2, 3}, false)
                : new CsrMatrix(3, Fixtures.filled(6, 1), new int[] {1, 4, 6}, new int[] {1, 2, 3, 2, 3, 3}, true);
        try (Solver solver = new Solver().factorised(type, ones)) {
            assertEquals(2, doGetNumPerturbedPivots(solver.handle));
        }
    }

    /** A matrix that is not positive definite, loaded as one: the failing pivot is reported. */
    @Test
    void failedSpdFactorisationReportsItsPivot() {
        CsrMatrix indefinite = CsrMatrix.poisson3d(3, 4, 0);
        try (Solver solver = new Solver()) {
            assertEquals(0, MatrixType.SPD.load(solver.handle, indefinite));
            assertNotEquals(0, doFactorMatrix(solver.handle));
            int pivot = doGetSPDZeroPivot(solver.handle);
            assertTrue(pivot >= 1 && pivot <= indefinite.n, "failing pivot " + pivot);
            // The inertia is written only by a successful factorisation.
            assertEquals(0, doGetNumPosEigenvalues(solver.handle));
            assertEquals(0, doGetFactorSolveMemoryUsage(solver.handle));
        }
    }

    /** The count is process-wide: no solver takes part, so none exists during this test. */
    @Test
    void threadCount() {
        int original = doGetNumThreads();
        try {
            assertEquals(original, doSetNumThreads(0, 2), "returns the count in force");
            assertEquals(2, doGetNumThreads());
            assertEquals(2, doSetNumThreads(12345L, 3), "the first parameter is ignored");
            assertEquals(3, doSetNumThreads(0, 0));
            int defaultCount = doGetNumThreads();
            assertTrue(defaultCount >= 1);
            assertEquals(defaultCount, doSetNumThreads(0, 1));
            assertEquals(1, doSetNumThreads(0, -4), "a negative count");
            assertEquals(defaultCount, doGetNumThreads(), "a negative count restores the default");
        } finally {
            doSetNumThreads(0, original);
        }
    }
}
