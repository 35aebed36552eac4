package quelmor.bench;

import quelmor.solvers.CsrMatrix;
import quelmor.solvers.MatrixType;
import quelmor.solvers.PardisoSolver;

/**
 * Times the library from Java: the same phases, in the same order, as
 * pardiso_direct, so that the two rows differ only by what the library and
 * the JVM add.
 *
 * <pre>
 *   LibraryBench [--repeats R] MATRIX
 *   LibraryBench --solve-overhead [--calls N]
 * </pre>
 */
public final class LibraryBench {
    private LibraryBench() {}

    public static void main(String[] args) throws Exception {
        int repeats = 5, calls = 30000;
        String marg = null;
        boolean overhead = false;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--repeats" -> repeats = Integer.parseInt(args[++i]);
                case "--calls" -> calls = Integer.parseInt(args[++i]);
                case "--solve-overhead" -> overhead = true;
                default -> marg = args[i];
            }
        }
        if (overhead) {
            solveOverhead(calls);
            return;
        }
        System.exit(timePhases(Matrices.load(marg), repeats));
    }

    /** Loads MKL's lazy state and starts the OpenMP team before the baseline, as pardiso_direct does. */
    private static void prime() {
        CsrMatrix small = CsrMatrix.poisson3d(8, 0, 0);
        double[] b = new double[small.n], x = new double[small.n];
        java.util.Arrays.fill(b, 1.0);
        long h = PardisoSolver.doInit();
        MatrixType.SPD.load(h, small);
        PardisoSolver.doFactorMatrix(h);
        PardisoSolver.doSolve(h, x, b);
        PardisoSolver.doRelease(h);
    }

    private static int timePhases(Matrices m, int repeats) {
        CsrMatrix a = m.a;
        MatrixType type = MatrixType.ofArgument(m.kind);
        double[] b = m.rightHandSide();
        double[] x = new double[a.n];
        double[] b10 = new double[a.n * 10], x10 = new double[a.n * 10];
        for (int r = 0; r < 10; r++) System.arraycopy(b, 0, b10, r * a.n, a.n);
        prime();
        long baseRss = Matrices.statusKb("VmRSS:");
        Matrices.resetPeakRss();

        long h = PardisoSolver.doInit();
        double[] tA = new double[repeats], tF = new double[repeats], tS = new double[repeats],
                 tS10 = new double[repeats], tFS = new double[repeats];
        int done = 0, error = 0;
        double residual = Double.NaN;
        long factorNnz = -1;
        for (int rep = 0; rep <= repeats && error == 0; rep++) { // rep 0 is the warm-up
            long t0 = System.nanoTime();
            error = type.load(h, a);
            long t1 = System.nanoTime();
            if (error == 0) error = PardisoSolver.doFactorMatrix(h);
            long t2 = System.nanoTime();
            if (error == 0) error = PardisoSolver.doSolve(h, x, b);
            long t3 = System.nanoTime();
            if (error == 0) error = PardisoSolver.doSolve(h, x10, b10, 10);
            long t4 = System.nanoTime();
            if (error == 0) error = PardisoSolver.doFactorAndSolve(h, null, x, b, 0);
            long t5 = System.nanoTime();
            if (rep == 0 || error != 0) continue;
            tA[done] = (t1 - t0) * 1e-9;
            tF[done] = (t2 - t1) * 1e-9;
            tS[done] = (t3 - t2) * 1e-9;
            tS10[done] = (t4 - t3) * 1e-9;
            tFS[done] = (t5 - t4) * 1e-9;
            done++;
            residual = a.relativeResidual(x, b);
            factorNnz = PardisoSolver.doGetNumNonZerosInFactors(h);
        }
        long peakRss = Matrices.statusKb("VmHWM:");
        PardisoSolver.doRelease(h);
        System.out.println(Matrices.row("library", m, Matrices.median(tA, done), Matrices.median(tF, done),
                Matrices.median(tS, done), Matrices.median(tS10, done), Matrices.median(tFS, done), residual,
                factorNnz, peakRss, baseRss, error == 0 ? "ok" : "error " + error, Matrices.minimum(tA, done),
                Matrices.minimum(tF, done), Matrices.minimum(tFS, done)));
        return error == 0 ? 0 : 1;
    }

    /**
     * The one-rhs solve at n = 1000 on one thread, in batches (median of batch
     * means), plus the cost of a JNI call that only looks its handle up, as a
     * floor for what any entry point pays.
     */
    private static void solveOverhead(int calls) {
        PardisoSolver.doSetNumThreads(0, 1);
        CsrMatrix a = CsrMatrix.poisson3d(10, 0, 0);
        double[] ones = new double[a.n];
        java.util.Arrays.fill(ones, 1.0);
        double[] b = a.multiply(ones), x = new double[a.n];
        long h = PardisoSolver.doInit();
        if (MatrixType.SPD.load(h, a) != 0 || PardisoSolver.doFactorMatrix(h) != 0) throw new IllegalStateException("setup failed");
        // Small batches, as in pardiso_direct: the fastest is the figure compared.
        int batch = 10;
        // Warm-up: let the JIT compile the loop and the JNI stubs.
        for (int i = 0; i < 5000; i++) PardisoSolver.doSolve(h, x, b);
        double[] perCall = new double[calls / batch];
        for (int i = 0; i < perCall.length; i++) {
            long t0 = System.nanoTime();
            for (int j = 0; j < batch; j++) PardisoSolver.doSolve(h, x, b);
            perCall[i] = (System.nanoTime() - t0) / 1e3 / batch;
        }
        double[] nrhsForm = new double[calls / batch / 4];
        for (int i = 0; i < nrhsForm.length; i++) {
            long t0 = System.nanoTime();
            for (int j = 0; j < batch; j++) PardisoSolver.doSolve(h, x, b, 1);
            nrhsForm[i] = (System.nanoTime() - t0) / 1e3 / batch;
        }
        // The bridge alone: a one-rhs call through the work vectors on a solver
        // that has analysed but not factorised, which the driver turns away
        // before PARDISO runs. Everything else a one-rhs solve does (JNI, handle
        // lookup, pinning b and x, both copies through the work vectors) still
        // happens. The iterative solve is turned away silently; doSolve, timed
        // apart, also writes the driver's message to stdout, as a solve that
        // succeeds never does.
        long unfactorised = PardisoSolver.doInit();
        MatrixType.SPD.load(unfactorised, a);
        double[] scratch = new double[a.n];
        for (int i = 0; i < 100; i++) PardisoSolver.doIterativeSolve(unfactorised, null, scratch, b, 0);
        double[] bridge = new double[300];
        for (int i = 0; i < bridge.length; i++) {
            long t0 = System.nanoTime();
            for (int j = 0; j < batch; j++) PardisoSolver.doIterativeSolve(unfactorised, null, scratch, b, 0);
            bridge[i] = (System.nanoTime() - t0) / 1e3 / batch;
        }
        for (int i = 0; i < 100; i++) PardisoSolver.doSolve(unfactorised, scratch, b);
        double[] refusedSolve = new double[300];
        for (int i = 0; i < refusedSolve.length; i++) {
            long t0 = System.nanoTime();
            for (int j = 0; j < batch; j++) PardisoSolver.doSolve(unfactorised, scratch, b);
            refusedSolve[i] = (System.nanoTime() - t0) / 1e3 / batch;
        }
        PardisoSolver.doRelease(unfactorised);
        double[] trivial = new double[2000];
        int sink = 0;
        for (int i = 0; i < trivial.length; i++) {
            long t0 = System.nanoTime();
            for (int j = 0; j < batch; j++) sink += PardisoSolver.doGetNumRefinementSteps(h);
            trivial[i] = (System.nanoTime() - t0) / 1e3 / batch;
        }
        System.out.printf(java.util.Locale.ROOT,
                "%nOVERHEAD,library,n=%d,solve_us=%.3f,solve_min_us=%.3f,solve_nrhs1_min_us=%.3f,bridge_min_us=%.3f,"
                + "bridge_median_us=%.3f,refused_solve_min_us=%.3f,trivial_call_min_us=%.3f,residual=%.1e,sink=%d%n",
                a.n, Matrices.median(perCall, perCall.length), Matrices.minimum(perCall, perCall.length),
                Matrices.minimum(nrhsForm, nrhsForm.length), Matrices.minimum(bridge, bridge.length),
                Matrices.median(bridge, bridge.length), Matrices.minimum(refusedSolve, refusedSolve.length),
                Matrices.minimum(trivial, trivial.length),
                a.relativeResidual(x, b), sink);
        PardisoSolver.doRelease(h);
    }
}
