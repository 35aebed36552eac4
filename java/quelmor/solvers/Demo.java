package quelmor.solvers;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;

/**
 * Loads a Matrix Market file, analyses, factorises and solves A x = b with
 * b = A·1, and prints the residual, each phase's time and the statistics
 * the library reports. It stops at the first phase that fails and says what
 * the error code means; anything that keeps it from starting is one line too.
 *
 * <pre>
 *   java -Dpardiso.library=/path/to/libPardisoMkl.so quelmor.solvers.Demo FILE.mtx [unsymmetric|spd|indefinite]
 * </pre>
 *
 * The type defaults to spd for a symmetric file and unsymmetric otherwise.
 */
public final class Demo {
    private static final int PHASE_FAILED = 1;
    private static final int CANNOT_START = 2;

    /** PARDISO's error codes, which the library returns unchanged (its own refusals are -1 too). */
    private static final Map<Integer, String> ERROR_MEANINGS = Map.ofEntries(
            Map.entry(-1, "input inconsistent: the library or PARDISO refused the matrix or the call"),
            Map.entry(-2, "not enough memory"),
            Map.entry(-3, "reordering problem"),
            Map.entry(-4, "zero pivot, numerical factorisation or iterative refinement problem"),
            Map.entry(-5, "unclassified internal error"),
            Map.entry(-6, "reordering failed"),
            Map.entry(-7, "diagonal matrix is singular"),
            Map.entry(-8, "32-bit integer overflow"),
            Map.entry(-9, "not enough memory for out-of-core solving"),
            Map.entry(-10, "cannot open the out-of-core files"),
            Map.entry(-11, "read or write error on the out-of-core files"));

    private static final String GENERAL_AS_SYMMETRIC =
            "the file stores a general matrix, and a symmetric type takes the upper triangle only: give unsymmetric";

    /** Ends the demo with one line on stderr. */
    private static final class Stop extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Stop(int status, String message) {
            super(message, null, false, false);
            this.status = status;
        }
    }

    private Demo() {}

    public static void main(String[] args) {
        try {
            run(args);
        } catch (Stop stop) {
            System.out.flush();
            System.err.println("demo: " + stop.getMessage());
            System.exit(stop.status);
        }
    }

    private static void run(String[] args) throws Stop {
        if (args.length < 1 || args.length > 2) {
            throw new Stop(CANNOT_START, "usage: Demo FILE.mtx [unsymmetric|spd|indefinite]");
        }
        // An empty name would be the current folder.
        if (args[0].isEmpty()) throw new Stop(CANNOT_START, "the file name is empty: give FILE.mtx");
        MatrixType requested = args.length > 1 ? parseType(args[1]) : null;
        Path file = Path.of(args[0]);
        CsrMatrix stored = read(file);
        double[] b = rightHandSide(file, stored);
        MatrixType type = requested != null ? requested : stored.symmetric ? MatrixType.SPD : MatrixType.UNSYMMETRIC;
        // The library refuses a general matrix's lower entries; one without any would be
        // taken as the symmetric matrix its upper triangle makes, which is not the file's.
        if (type != MatrixType.UNSYMMETRIC && !stored.symmetric && count(stored, (row, col) -> row > col) == 0
                && count(stored, (row, col) -> row < col) > 0) {
            throw new Stop(CANNOT_START, file + ": " + GENERAL_AS_SYMMETRIC);
        }
        // The unsymmetric loader takes every entry: the triangle a symmetric file stores would be another matrix.
        CsrMatrix a = type == MatrixType.UNSYMMETRIC ? stored.full() : stored;
        int threads = loadLibrary();

        double[] x = new double[a.n];
        System.out.printf("%s: n = %d, %d entries%s, type %s, %d threads%n", file.getFileName(), a.n, a.numVals(),
                a == stored ? "" : " (both triangles of the symmetric file)", type.argument(), threads);
        long solver = PardisoSolver.doInit();
        if (solver == 0) throw new Stop(PHASE_FAILED, "the solver could not be created");
        try {
            long t0 = System.nanoTime();
            phase(file, "analysis", type.load(solver, a), t0, solver, type, stored);
            long t1 = System.nanoTime();
            phase(file, "factorisation", PardisoSolver.doFactorMatrix(solver), t1, solver, type, stored);
            long t2 = System.nanoTime();
            phase(file, "solve", PardisoSolver.doSolve(solver, x, b), t2, solver, type, stored);

            double residual = a.relativeResidual(x, b);
            if (!Double.isFinite(residual)) {
                throw new Stop(PHASE_FAILED, file + ": the solve reported success, but the residual ||Ax-b||/||b|| is "
                        + residual);
            }
            System.out.printf("residual ||Ax-b||/||b||   %.3e%n", residual);
            System.out.printf("refinement steps          %d%n", PardisoSolver.doGetNumRefinementSteps(solver));
            System.out.printf("non-zeros in factors      %d%n", PardisoSolver.doGetNumNonZerosInFactors(solver));
            System.out.printf("perturbed pivots          %d%n", PardisoSolver.doGetNumPerturbedPivots(solver));
            if (type == MatrixType.INDEFINITE) {
                System.out.printf("inertia (+/-)             %d / %d%n", PardisoSolver.doGetNumPosEigenvalues(solver),
                        PardisoSolver.doGetNumNegEigenvalues(solver));
            }
            System.out.printf("peak analysis memory      %d KB%n", PardisoSolver.doGetPeakAnalysisMemoryUsage(solver));
            System.out.printf("analysis memory           %d KB%n", PardisoSolver.doGetAnalysisMemoryUsage(solver));
            System.out.printf("factor and solve memory   %d KB%n", PardisoSolver.doGetFactorSolveMemoryUsage(solver));
        } finally {
            PardisoSolver.doRelease(solver);
        }
    }

    private static MatrixType parseType(String argument) throws Stop {
        try {
            return MatrixType.ofArgument(argument);
        } catch (IllegalArgumentException e) {
            throw new Stop(CANNOT_START, e.getMessage());
        }
    }

    private static CsrMatrix read(Path file) throws Stop {
        try {
            return CsrMatrix.readMatrixMarket(file);
        } catch (IOException e) {
            throw new Stop(CANNOT_START, e.getMessage());
        }
    }

    /**
     * b = A·1, or a Stop for a matrix that no type can solve with it, before
     * the library's bare -1 or a residual of 0/0 could stand for the reason.
     */
    private static double[] rightHandSide(Path file, CsrMatrix a) throws Stop {
        if (a.n == 0) throw new Stop(CANNOT_START, file + ": a 0 x 0 matrix: nothing to solve");
        String empty = emptyRowOrColumn(a);
        if (empty != null) {
            throw new Stop(CANNOT_START, file + ": " + empty + " has no entry, so the matrix is singular");
        }
        if (Arrays.stream(a.values).allMatch(v -> v == 0)) {
            throw new Stop(CANNOT_START, file + ": every value is zero, so the matrix is singular");
        }
        double[] ones = new double[a.n];
        Arrays.fill(ones, 1.0);
        double[] b = a.multiply(ones);
        if (Arrays.stream(b).allMatch(v -> v == 0)) {
            throw new Stop(CANNOT_START, file + ": every row sums to zero (A·1 = 0), so the matrix is singular");
        }
        return b;
    }

    /** The first row, or else column, of the full matrix without a stored entry, or null. */
    private static String emptyRowOrColumn(CsrMatrix a) {
        boolean[] inRow = new boolean[a.n], inColumn = new boolean[a.n];
        for (int row = 0; row < a.n; row++) {
            for (int k = a.rowOffs[row] - 1; k < a.rowEnd(row); k++) {
                int col = a.colIdxs[k] - 1;
                inRow[row] = inColumn[col] = true;
                if (a.symmetric) inRow[col] = inColumn[row] = true;
            }
        }
        for (int i = 0; i < a.n; i++) if (!inRow[i]) return "row " + (i + 1);
        for (int i = 0; i < a.n; i++) if (!inColumn[i]) return "column " + (i + 1);
        return null;
    }

    /** Loads the library through the first native call; returns the thread count in force. */
    private static int loadLibrary() throws Stop {
        String library = System.getProperty("pardiso.library");
        if (library == null) {
            throw new Stop(CANNOT_START, "no library given: run with -Dpardiso.library=/path/to/libPardisoMkl.so"
                    + " (scripts/demo does)");
        }
        try {
            return PardisoSolver.doGetNumThreads();
        } catch (UnsatisfiedLinkError e) {
            throw new Stop(CANNOT_START, "cannot load the library: " + e.getMessage());
        }
    }

    /** Prints the phase's time, or stops with what its error code means. */
    private static void phase(Path file, String name, int error, long start, long solver, MatrixType type,
            CsrMatrix stored) throws Stop {
        if (error == 0) {
            System.out.printf("%-25s %8.2f ms%n", name, (System.nanoTime() - start) / 1e6);
            return;
        }
        String meaning = ERROR_MEANINGS.getOrDefault(error, "an error code PARDISO does not document");
        if (error == -1 && type != MatrixType.UNSYMMETRIC && !stored.symmetric) {
            meaning += "; " + GENERAL_AS_SYMMETRIC;
        } else if (error == -1 && type == MatrixType.SPD && count(stored, (row, col) -> row == col) < stored.n) {
            meaning = "spd needs every diagonal entry stored, and the file stores "
                    + count(stored, (row, col) -> row == col) + " of " + stored.n
                    + ": give indefinite, which takes such a matrix";
        } else if (error == -4 && type == MatrixType.SPD && PardisoSolver.doGetSPDZeroPivot(solver) > 0) {
            meaning = "the matrix is not positive definite (pivot " + PardisoSolver.doGetSPDZeroPivot(solver)
                    + " failed): give indefinite";
        }
        throw new Stop(PHASE_FAILED, file + ": " + name + " failed with error " + error + ": " + meaning);
    }

    private interface Position {
        boolean test(int row, int col);
    }

    /** How many stored entries lie where {@code where} says. */
    private static int count(CsrMatrix a, Position where) {
        int count = 0;
        for (int row = 0; row < a.n; row++) {
            for (int k = a.rowOffs[row] - 1; k < a.rowEnd(row); k++) if (where.test(row, a.colIdxs[k] - 1)) count++;
        }
        return count;
    }
}
