package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static quelmor.solvers.PardisoSolver.*;

import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quelmor.solvers.Fixtures.Snapshot;
import quelmor.solvers.Fixtures.Solver;

/** Solver handles, the three loaders, the process exit and the driver's messages on stdout. */
class HandlesTest {

    @Test
    void solversAreIndependentAndOutliveEachOthersRelease() {
        CsrMatrix unsymmetric = Fixtures.data("west0067.mtx");
        CsrMatrix spd = Fixtures.small(MatrixType.SPD);
        long first = doInit();
        boolean firstReleased = false;
        try (Solver second = new Solver()) {
            assertNotEquals(0L, first);
            assertNotEquals(first, second.handle);
            assertEquals(0, doGetInitError(first));
            assertEquals(0, doGetInitError(second.handle));

            assertEquals(0, MatrixType.SPD.load(first, spd));
            assertEquals(0, MatrixType.UNSYMMETRIC.load(second.handle, unsymmetric));
            // Settings and types belong to one solver: changing one leaves the other alone.
            assertEquals(13, doSetPivotPerturbation(first, 5));
            assertEquals(13, doGetPivotPerturbation(second.handle));
            assertEquals(0, doGetApplyScaling(first));
            assertEquals(1, doGetApplyScaling(second.handle));
            assertEquals(0, doFactorMatrix(first));
            assertEquals(0, doFactorMatrix(second.handle));

            doRelease(first);
            firstReleased = true;
            doRelease(0); // a handle of 0 is ignored

            double[] b = unsymmetric.multiply(Fixtures.exactSolution(unsymmetric.n, 1));
            double[] x = new double[unsymmetric.n];
            assertEquals(0, doSolve(second.handle, x, b));
            Fixtures.assertSolves(unsymmetric, x, b, "survivor");
            assertEquals(0, doFactorMatrix(second.handle), "survivor refactorises");
        } finally {
            // Releasing twice is harmless too, but a regression there would kill
            // this JVM; MisuseCase tries it in a child JVM.
            if (!firstReleased) doRelease(first);
        }
    }

    static Stream<Arguments> loaders() {
        return Stream.of(
                Arguments.of(MatrixType.UNSYMMETRIC, Fixtures.data("west0479.mtx")),
                Arguments.of(MatrixType.SPD, Fixtures.data("bcsstk03.mtx")),
                Arguments.of(MatrixType.INDEFINITE, Fixtures.data("tumorAntiAngiogenesis_2.mtx")));
    }

    /**
     * A load reads the Java arrays and writes none of them, and the solver keeps
     * its own copy: the arrays may be scribbled over as soon as the call returns.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("loaders")
    void loadCopiesTheMatrixAndLeavesTheArraysAlone(MatrixType type, CsrMatrix original) {
        CsrMatrix a = new CsrMatrix(original.n, original.values.clone(), original.rowOffs.clone(),
                original.colIdxs.clone(), original.symmetric);
        Snapshot snapshot = new Snapshot();
        snapshot.track(a.values);
        snapshot.track(a.rowOffs);
        snapshot.track(a.colIdxs);
        try (Solver solver = new Solver()) {
            assertEquals(0, type.load(solver.handle, a));
            snapshot.assertUnchanged("the load");

            // Still a valid matrix with the same pattern, so a solver that kept
            // pointing at the Java array would quietly factorise these values.
            Arrays.setAll(a.values, i -> a.values[i] * 3);
            assertEquals(0, doFactorMatrix(solver.handle));
            double[] expected = Fixtures.exactSolution(a.n, 2);
            double[] b = original.multiply(expected);
            double[] x = new double[a.n];
            assertEquals(0, doSolve(solver.handle, x, b));
            Fixtures.assertSolves(original, x, b, "the values given at loading");
        }
    }

    private static final int INTERLEAVED_CALLS = 2000;

    /**
     * Prints a line of its own after each of 2,000 refused solves, each of
     * which prints the driver's message on the same descriptor, then ends as
     * the first argument says.
     */
    public static final class InterleavingChild {
        public static void main(String[] args) {
            Runtime.getRuntime().addShutdownHook(new Thread(() -> System.err.println("shutdown hook ran")));
            long solver = doInit();
            double[] x = new double[1];
            double[] b = new double[1];
            for (int i = 0; i < INTERLEAVED_CALLS; i++) {
                System.out.println("solve " + i + " without a matrix: " + doSolve(solver, x, b));
            }
            if (args[0].equals("exit")) doExit(3);
            doRelease(solver);
        }
    }

    /**
     * stdout is a file here, where the C library would buffer the driver's
     * messages and flush them in blocks, cutting them and the program's lines
     * apart, and would lose what it still held at doExit. Every line of both
     * must arrive whole and in order, doExit or not.
     */
    @Test
    void messagesArriveWholeAndInOrderAndExitEndsTheProcessAtOnce() throws Exception {
        StringBuilder lines = new StringBuilder();
        for (int i = 0; i < INTERLEAVED_CALLS; i++) {
            lines.append("\nPardiso: ERROR during solution: -1\n").append("solve ").append(i)
                    .append(" without a matrix: -1\n");
        }
        String expected = lines.toString();

        ChildJvm.Outcome normal = ChildJvm.run(InterleavingChild.class, "return");
        assertAll("normal end",
                () -> assertEquals(0, normal.exitStatus(), normal.report()),
                () -> assertSameOutput(expected, normal.stdout()),
                () -> assertTrue(normal.stderr().contains("shutdown hook ran"), normal.stderr()));

        ChildJvm.Outcome exited = ChildJvm.run(InterleavingChild.class, "exit");
        assertAll("doExit(3)",
                () -> assertEquals(3, exited.exitStatus(), exited.report()),
                () -> assertSameOutput(expected, exited.stdout()),
                () -> assertFalse(exited.stderr().contains("shutdown hook ran"), exited.stderr()));
    }

    /** Names the first line that differs rather than printing 8,000 lines twice. */
    private static void assertSameOutput(String expected, String actual) {
        if (expected.equals(actual)) return;
        String[] want = expected.split("\n", -1);
        String[] got = actual.split("\n", -1);
        int line = 0;
        while (line < want.length && line < got.length && want[line].equals(got[line])) line++;
        fail("stdout differs first at line " + (line + 1) + " of " + got.length + ": expected \""
                + (line < want.length ? want[line] : "<end>") + "\", got \"" + (line < got.length ? got[line] : "<end>")
                + "\"");
    }
}
