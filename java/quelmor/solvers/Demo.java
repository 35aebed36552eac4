package quelmor.solvers;

import java.nio.file.Path;
import java.util.Arrays;

/**
 * Loads a Matrix Market file, analyses, factorises and solves A x = b with
 * b = A·1, and prints the residual, each phase's time and the statistics
 * the library reports.
 * Usage: Demo FILE [unsymmetric|spd|indefinite]
 */
public final class Demo {
    public static void main(String[] args) throws Exception {
        Path file = Path.of(args[0]);
        CsrMatrix a = CsrMatrix.readMatrixMarket(file);
        String type = args.length > 1 ? args[1] : (a.symmetric ? "spd" : "unsymmetric");
        double[] ones = new double[a.n];
        Arrays.fill(ones, 1.0);
        double[] b = a.multiply(ones);
        double[] x = new double[a.n];

        System.out.printf("%s: n = %d, stored entries = %d, type %s, %d threads%n",
                file.getFileName(), a.n, a.numVals(), type, PardisoSolver.doGetNumThreads());
        long solver = PardisoSolver.doInit();
        try {
            long t0 = System.nanoTime();
            int error = switch (type) {
                case "spd" -> PardisoSolver.doSetSPDMatrix(solver, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
                case "indefinite" -> PardisoSolver.doSetSymmetricMatrix(solver, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
                default -> PardisoSolver.doSetMatrix(solver, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
            };
            long t1 = System.nanoTime();
            report("analysis", error, t0, t1);
            error = PardisoSolver.doFactorMatrix(solver);
            long t2 = System.nanoTime();
            report("factorisation", error, t1, t2);
            error = PardisoSolver.doSolve(solver, x, b);
            long t3 = System.nanoTime();
            report("solve", error, t2, t3);
            if (error != 0) System.exit(1);

            System.out.printf("residual ||Ax-b||/||b||   %.3e%n", a.relativeResidual(x, b));
            System.out.printf("refinement steps          %d%n", PardisoSolver.doGetNumRefinementSteps(solver));
            System.out.printf("non-zeros in factors      %d%n", PardisoSolver.doGetNumNonZerosInFactors(solver));
            System.out.printf("perturbed pivots          %d%n", PardisoSolver.doGetNumPerturbedPivots(solver));
            System.out.printf("inertia (+/-)             %d / %d%n", PardisoSolver.doGetNumPosEigenvalues(solver),
                    PardisoSolver.doGetNumNegEigenvalues(solver));
            System.out.printf("peak analysis memory      %d KB%n", PardisoSolver.doGetPeakAnalysisMemoryUsage(solver));
            System.out.printf("analysis memory           %d KB%n", PardisoSolver.doGetAnalysisMemoryUsage(solver));
            System.out.printf("factor and solve memory   %d KB%n", PardisoSolver.doGetFactorSolveMemoryUsage(solver));
        } finally {
            PardisoSolver.doRelease(solver);
        }
    }

    private static void report(String phase, int error, long from, long to) {
        System.out.printf("%-25s %8.2f ms  (error %d)%n", phase, (to - from) / 1e6, error);
    }
}
