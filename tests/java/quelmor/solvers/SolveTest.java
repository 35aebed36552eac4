package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static quelmor.solvers.PardisoSolver.*;

import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import quelmor.solvers.Fixtures.Snapshot;
import quelmor.solvers.Fixtures.Solver;

/** Factorisation and the solves, end to end through the Java arrays. */
class SolveTest {
    private static final double SENTINEL = 7.25;
    private static final int TAIL = 3;

    static Stream<Arguments> matrices() {
        return Stream.of(
                Arguments.of("west0067", MatrixType.UNSYMMETRIC, Fixtures.data("west0067.mtx")),
                Arguments.of("west0479", MatrixType.UNSYMMETRIC, Fixtures.data("west0479.mtx")),
                Arguments.of("bcsstk03", MatrixType.SPD, Fixtures.data("bcsstk03.mtx")),
                Arguments.of("494_bus", MatrixType.SPD, Fixtures.data("494_bus.mtx")),
                Arguments.of("tumorAntiAngiogenesis_2", MatrixType.INDEFINITE,
                        Fixtures.data("tumorAntiAngiogenesis_2.mtx")),
                Arguments.of("2x2 unsymmetric", MatrixType.UNSYMMETRIC, Fixtures.small(MatrixType.UNSYMMETRIC)),
                Arguments.of("3x3 spd", MatrixType.SPD, Fixtures.small(MatrixType.SPD)),
                Arguments.of("3x3 indefinite", MatrixType.INDEFINITE, Fixtures.small(MatrixType.INDEFINITE)),
                Arguments.of("convection 5^3", MatrixType.UNSYMMETRIC, CsrMatrix.poisson3d(5, 0, 0.3)),
                Arguments.of("shifted Laplacian 5^3", MatrixType.INDEFINITE, CsrMatrix.poisson3d(5, 2.0, 0)));
    }

    /**
     * One right-hand side through each solve that uses the work vectors; b and
     * x are longer than n: b's tail (NaN) must not be read, x's tail not written.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("matrices")
    void solvesEachTypeWithSmallResidual(String name, MatrixType type, CsrMatrix a) {
        int n = a.n;
        double[] b = Arrays.copyOf(a.multiply(Fixtures.exactSolution(n, 3)), n + TAIL);
        Arrays.fill(b, n, n + TAIL, Double.NaN);
        Snapshot inputs = new Snapshot();
        inputs.track(a.values);
        inputs.track(b);
        try (Solver solver = new Solver()) {
            assertEquals(0, type.load(solver.handle, a));
            assertEquals(0, doFactorMatrix(solver.handle));

            double[] x = Fixtures.filled(n + TAIL, SENTINEL);
            assertEquals(0, doSolve(solver.handle, x, b));
            assertSolvedWithTail(a, x, b, "doSolve");
            // PARDISO runs every step the type's limit allows on these matrices.
            assertEquals(Fixtures.refinementLimit(type), doGetNumRefinementSteps(solver.handle), "refinement steps");

            x = Fixtures.filled(n + TAIL, SENTINEL);
            assertEquals(0, doFactorAndSolve(solver.handle, null, x, b, 0));
            assertSolvedWithTail(a, x, b, "doFactorAndSolve");

            double[] iterated = new double[n + TAIL];
            int report = Fixtures.untilItIterates(() -> {
                Arrays.fill(iterated, SENTINEL);
                return doIterativeSolve(solver.handle, null, iterated, b, 8);
            });
            assertTrue(report > 0, "iteration report " + report);
            assertSolvedWithTail(a, iterated, b, "doIterativeSolve");
        }
        inputs.assertUnchanged("the solves");
    }

    private static void assertSolvedWithTail(CsrMatrix a, double[] x, double[] b, String what) {
        Fixtures.assertSolves(a, x, b, what);
        for (int i = a.n; i < x.length; i++) assertEquals(SENTINEL, x[i], what + " wrote x[" + i + "] beyond n");
    }

    /** Right-hand side k occupies b[k·n .. k·n+n-1], its solution the same slice of x. */
    @ParameterizedTest(name = "{0}")
    @EnumSource(MatrixType.class)
    void solvesSeveralRightHandSidesInOneCall(MatrixType type) {
        CsrMatrix a = switch (type) {
            case UNSYMMETRIC -> Fixtures.data("west0479.mtx");
            case SPD -> Fixtures.data("494_bus.mtx");
            case INDEFINITE -> Fixtures.data("tumorAntiAngiogenesis_2.mtx");
        };
        int n = a.n;
        int nrhs = 3;
        double[] b = new double[n * nrhs];
        for (int k = 0; k < nrhs; k++) System.arraycopy(a.multiply(Fixtures.exactSolution(n, k)), 0, b, k * n, n);
        double[] bBefore = b.clone();
        double[] x = Fixtures.filled(n * nrhs + TAIL, SENTINEL);
        try (Solver solver = new Solver().factorised(type, a)) {
            assertEquals(0, doSolve(solver.handle, x, b, nrhs));
            for (int k = 0; k < nrhs; k++) {
                Fixtures.assertSolves(a, Arrays.copyOfRange(x, k * n, k * n + n),
                        Arrays.copyOfRange(b, k * n, k * n + n), "right-hand side " + k);
            }
            for (int i = n * nrhs; i < x.length; i++) assertEquals(SENTINEL, x[i], "x beyond n·nrhs");
            assertArrayEquals(bBefore, b, "b written back");

            // The one-right-hand-side form afterwards still solves exactly one.
            double[] single = Fixtures.filled(n + TAIL, SENTINEL);
            assertEquals(0, doSolve(solver.handle, single, b));
            assertSolvedWithTail(a, single, b, "single solve after several");
            // nrhs = 1 is the same solve.
            double[] viaCount = new double[n];
            assertEquals(0, doSolve(solver.handle, viaCount, b, 1));
            assertArrayEquals(Arrays.copyOf(single, n), viaCount, 1e-12);
        }
    }

    /** The three ways to hand new values of the held pattern to the solver. */
    enum Route {
        FACTOR_MATRIX {
            int apply(long h, double[] values, double[] x, double[] b) {
                int error = doFactorMatrix(h, values);
                return error != 0 ? error : doSolve(h, x, b);
            }
        },
        FACTOR_AND_SOLVE {
            int apply(long h, double[] values, double[] x, double[] b) {
                return doFactorAndSolve(h, values, x, b, 0);
            }
        },
        ITERATIVE_SOLVE {
            int apply(long h, double[] values, double[] x, double[] b) {
                // The old factorisation preconditions; the report counts iterations.
                int report = doIterativeSolve(h, values, x, b, 10);
                return report > 0 ? 0 : report;
            }
        };

        abstract int apply(long handle, double[] values, double[] x, double[] b);
    }

    static Stream<Arguments> routes() {
        return Stream.of(Route.values()).flatMap(r -> Stream.of(MatrixType.values()).map(k -> Arguments.of(r, k)));
    }

    /**
     * New values replace the held ones: the call solves with them, and a later
     * factorisation without an array factorises them too. A null array keeps
     * the held values.
     */
    @ParameterizedTest(name = "{0} {1}")
    @MethodSource("routes")
    void newValuesOfTheSamePattern(Route route, MatrixType type) {
        CsrMatrix a = CsrMatrix.poisson3d(4, type == MatrixType.INDEFINITE ? 1.5 : 0,
                type == MatrixType.UNSYMMETRIC ? 0.2 : 0);
        // Close to the original so that the old factors precondition well.
        double[] newValues = a.values.clone();
        Arrays.setAll(newValues, i -> newValues[i] * (1.0 + 0.01 * (i % 5)));
        CsrMatrix changed = a.withValues(newValues);
        double[] b = a.multiply(Fixtures.exactSolution(a.n, 4));
        Snapshot inputs = new Snapshot();
        inputs.track(a.values);
        inputs.track(newValues);
        inputs.track(b);
        try (Solver solver = new Solver().factorised(type, a)) {
            double[] x = new double[a.n];
            assertEquals(0, route.apply(solver.handle, null, x, b), "null keeps the held values");
            Fixtures.assertSolves(a, x, b, "held values");

            assertEquals(0, route.apply(solver.handle, newValues, x, b), "new values");
            Fixtures.assertSolves(changed, x, b, "new values");

            assertEquals(0, doFactorMatrix(solver.handle));
            x = new double[a.n];
            assertEquals(0, doSolve(solver.handle, x, b));
            Fixtures.assertSolves(changed, x, b, "later factorisation of the held values");
        }
        inputs.assertUnchanged(route.toString());
    }

    @Test
    void factorAndSolveWithIterationFromTheStart() {
        CsrMatrix a = Fixtures.data("west0479.mtx");
        double[] b = a.multiply(Fixtures.exactSolution(a.n, 5));
        try (Solver solver = new Solver()) {
            assertEquals(0, MatrixType.UNSYMMETRIC.load(solver.handle, a));
            double[] x = new double[a.n];
            assertEquals(0, doFactorAndSolve(solver.handle, null, x, b, 6));
            Fixtures.assertSolves(a, x, b, "doFactorAndSolve with tolExp 6");
            // It factorised as well: a plain solve now works.
            x = new double[a.n];
            assertEquals(0, doSolve(solver.handle, x, b));
            Fixtures.assertSolves(a, x, b, "solve after doFactorAndSolve");
        }
    }
}
