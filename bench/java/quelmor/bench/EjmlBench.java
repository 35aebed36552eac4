package quelmor.bench;

import org.ejml.data.DMatrixRMaj;
import org.ejml.data.DMatrixSparseCSC;
import org.ejml.interfaces.linsol.LinearSolverSparse;
import org.ejml.sparse.FillReducing;
import org.ejml.sparse.csc.decomposition.chol.CholeskyUpLooking_DSCC;
import org.ejml.sparse.csc.decomposition.lu.LuUpLooking_DSCC;
import org.ejml.sparse.csc.factory.LinearSolverFactory_DSCC;

import quelmor.solvers.CsrMatrix;

/**
 * EJML's sparse direct solvers on the same matrices: up-looking Cholesky for
 * positive definite ones, up-looking LU with partial pivoting otherwise.
 * EJML 0.41 offers no fill-reducing ordering (FillReducing has only NONE,
 * RANDOM and IDENTITY), so NONE is used. Its Cholesky has a symbolic phase of
 * its own (the analysis); its LU finds the structure during the numeric
 * factorisation, so it has none. bench/run ends the JVM at the time limit.
 *
 * <pre>
 *   EjmlBench [--repeats R] MATRIX
 * </pre>
 */
public final class EjmlBench {
    private EjmlBench() {}

    /** Beyond this, a phase is measured once instead of repeated. */
    private static final double REPEAT_BELOW_SECONDS = 1.0;

    public static void main(String[] args) throws Exception {
        int repeats = 5;
        String marg = null;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--repeats")) repeats = Integer.parseInt(args[++i]);
            else marg = args[i];
        }
        Matrices m = Matrices.load(marg);
        DMatrixSparseCSC a = toCsc(m.a);
        double[] bv = m.rightHandSide();
        DMatrixRMaj b = new DMatrixRMaj(m.a.n, 1, true, bv);
        DMatrixRMaj x = new DMatrixRMaj(m.a.n, 1);
        DMatrixRMaj b10 = new DMatrixRMaj(m.a.n, 10);
        for (int i = 0; i < m.a.n; i++) for (int r = 0; r < 10; r++) b10.unsafe_set(i, r, bv[i]);
        DMatrixRMaj x10 = new DMatrixRMaj(m.a.n, 10);
        System.gc();
        long baseRss = Matrices.statusKb("VmRSS:");
        Matrices.resetPeakRss();

        boolean cholesky = m.kind.equals("spd");
        double analysis = Double.NaN, factor, analysisFactor;
        final LinearSolverSparse<DMatrixSparseCSC, DMatrixRMaj> solver = cholesky
                ? LinearSolverFactory_DSCC.cholesky(FillReducing.NONE)
                : LinearSolverFactory_DSCC.lu(FillReducing.NONE);
        if (cholesky) {
            CholeskyUpLooking_DSCC chol = solver.getDecomposition();
            long t0 = System.nanoTime();
            if (!solver.setA(a)) {
                fail(m, "not positive definite");
                return;
            }
            analysisFactor = (System.nanoTime() - t0) * 1e-9;
            progress(m, "analysis+factorisation", analysisFactor);
            // From here on setA runs the numeric factorisation alone, on the structure found.
            solver.setStructureLocked(true);
            analysis = repeat(repeats, () -> chol.performSymbolic(a));
            factor = analysisFactor < REPEAT_BELOW_SECONDS ? repeat(repeats, () -> solver.setA(a))
                    : analysisFactor - analysis;
            analysisFactor = analysis + factor;
        } else {
            long t0 = System.nanoTime();
            if (!solver.setA(a)) {
                fail(m, "singular");
                return;
            }
            factor = (System.nanoTime() - t0) * 1e-9;
            progress(m, "factorisation", factor);
            if (factor < REPEAT_BELOW_SECONDS) factor = repeat(repeats, () -> solver.setA(a));
            analysisFactor = factor;
        }
        final LinearSolverSparse<DMatrixSparseCSC, DMatrixRMaj> s = solver;
        double solve = repeat(repeats, () -> s.solve(b, x));
        double residual = m.a.relativeResidual(x.data, bv);
        double solve10 = repeat(repeats, () -> s.solve(b10, x10));
        // Factorisation with solve: measured when cheap, else the sum of its parts.
        double factorSolve = factor < REPEAT_BELOW_SECONDS
                ? repeat(repeats, () -> {
                    s.setA(a);
                    s.solve(b, x);
                })
                : factor + solve;
        long factorNnz = cholesky ? ((CholeskyUpLooking_DSCC) solver.getDecomposition()).getL().nz_length
                : nnzLu(solver.getDecomposition());
        long peakRss = Matrices.statusKb("VmHWM:");
        System.out.println(Matrices.row("ejml", m, analysis, factor, solve, solve10, factorSolve, residual, factorNnz,
                peakRss, baseRss, "ok", Double.NaN, Double.NaN, Double.NaN));
    }

    private static long nnzLu(LuUpLooking_DSCC lu) {
        return (long) lu.getL().nz_length + lu.getU().nz_length;
    }

    private static void fail(Matrices m, String why) {
        System.out.println(Matrices.row("ejml", m, Double.NaN, Double.NaN, Double.NaN, Double.NaN, Double.NaN,
                Double.NaN, -1, -1, -1, why, Double.NaN, Double.NaN, Double.NaN));
    }

    private static void progress(Matrices m, String what, double seconds) {
        System.err.printf(java.util.Locale.ROOT, "  ejml %s: %s %.3f s%n", m.name, what, seconds);
    }

    /** Median of repeated runs after one warm-up, stopping early past 10 s. */
    private static double repeat(int repeats, Runnable r) {
        r.run();
        double[] t = new double[repeats];
        int done = 0;
        long start = System.nanoTime();
        while (done < repeats && (done == 0 || System.nanoTime() - start < 10_000_000_000L)) {
            long t0 = System.nanoTime();
            r.run();
            t[done++] = (System.nanoTime() - t0) * 1e-9;
        }
        return Matrices.median(t, done);
    }

    /** Compressed columns of the whole matrix: a symmetric one is mirrored. Rows come out sorted. */
    static DMatrixSparseCSC toCsc(CsrMatrix a) {
        int n = a.n, m = a.numVals();
        int[] count = new int[n + 1];
        for (int row = 0; row < n; row++) {
            for (int k = a.rowOffs[row] - 1; k < a.rowEnd(row); k++) {
                int col = a.colIdxs[k] - 1;
                count[col + 1]++;
                if (a.symmetric && col != row) count[row + 1]++;
            }
        }
        for (int c = 0; c < n; c++) count[c + 1] += count[c];
        DMatrixSparseCSC csc = new DMatrixSparseCSC(n, n, count[n]);
        System.arraycopy(count, 0, csc.col_idx, 0, n + 1);
        int[] next = java.util.Arrays.copyOf(count, n);
        for (int row = 0; row < n; row++) {
            for (int k = a.rowOffs[row] - 1; k < a.rowEnd(row); k++) {
                int col = a.colIdxs[k] - 1;
                csc.nz_rows[next[col]] = row;
                csc.nz_values[next[col]++] = a.values[k];
                if (a.symmetric && col != row) {
                    csc.nz_rows[next[row]] = col;
                    csc.nz_values[next[row]++] = a.values[k];
                }
            }
        }
        csc.nz_length = count[n];
        csc.indicesSorted = true;
        if (m == 0) csc.nz_length = 0;
        return csc;
    }
}
