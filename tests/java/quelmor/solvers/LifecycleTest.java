package quelmor.solvers;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.junit.jupiter.api.Test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

/**
 * Many short solver lives in one JVM must not make the process grow: a leak
 * of a few KB per cycle shows as resident memory climbing after the warm-up.
 * The number of cycles comes from {@code pardiso.lifecycle.cycles}
 * (2,000 by default; 10,000 for the long run).
 */
class LifecycleTest {
    private static final int WARM_UP = 500;

    private static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    @Test
    void initLoadFactorSolveReleaseCyclesKeepResidentMemoryFlat() throws IOException {
        int cycles = Integer.getInteger("pardiso.lifecycle.cycles", 2000);
        // The three types in turn, so that every type's storage is grown and freed.
        CsrMatrix[] matrices = {CsrMatrix.poisson3d(4, 0, 0), CsrMatrix.poisson3d(4, 2.0, 0),
                CsrMatrix.poisson3d(4, 0, 0.3)};
        MatrixType[] types = {MatrixType.SPD, MatrixType.INDEFINITE, MatrixType.UNSYMMETRIC};
        double[][] rhs = new double[3][];
        for (int k = 0; k < 3; k++) rhs[k] = matrices[k].multiply(Fixtures.ramp(matrices[k].n));
        double[] x = new double[matrices[0].n];

        long afterWarmUp = 0;
        long started = System.nanoTime();
        for (int cycle = 1; cycle <= cycles; cycle++) {
            int k = cycle % 3;
            CsrMatrix a = matrices[k];
            long h = PardisoSolver.doInit();
            int load = types[k].load(h, a);
            int factor = PardisoSolver.doFactorMatrix(h);
            int solve = PardisoSolver.doSolve(h, x, rhs[k]);
            PardisoSolver.doRelease(h);
            if (load != 0 || factor != 0 || solve != 0) {
                assertEquals("0 0 0", load + " " + factor + " " + solve, "cycle " + cycle);
            }
            if (cycle % 100 == 0) assertTrue(a.relativeResidual(x, rhs[k]) < 1e-12, "cycle " + cycle);
            if (cycle == WARM_UP) afterWarmUp = residentKb();
        }
        long atEnd = residentKb();
        double seconds = (System.nanoTime() - started) / 1e9;
        double growth = (atEnd - afterWarmUp) / (double) afterWarmUp;
        System.out.printf("lifecycle: %d cycles in %.1f s, VmRSS after %d cycles %d kB, at the end %d kB (%+.2f%%)%n",
                cycles, seconds, WARM_UP, afterWarmUp, atEnd, 100 * growth);
        assertTrue(growth <= 0.05, "resident memory grew by " + 100 * growth + "% after the warm-up");
    }
}
