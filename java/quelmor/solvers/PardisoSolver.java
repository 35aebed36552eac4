package quelmor.solvers;

/**
 * The native methods of the solver library, declared as the application's
 * class declares them. The library is loaded from the absolute path in the
 * system property {@code pardiso.library}.
 */
public final class PardisoSolver {
    static {
        System.load(System.getProperty("pardiso.library"));
    }

    private PardisoSolver() {}

    public static native long doInit();
    public static native int doGetInitError(long handle);
    public static native int doSetNumThreads(long unused, int numThreads);
    public static native int doGetNumThreads();
    public static native int doSetMaxRefinementSteps(long handle, int value);
    public static native int doGetMaxRefinementSteps(long handle);
    public static native int doGetNumRefinementSteps(long handle);
    public static native int doGetNumNegEigenvalues(long handle);
    public static native int doGetNumPosEigenvalues(long handle);
    public static native int doGetNumPerturbedPivots(long handle);
    public static native int doGetSPDZeroPivot(long handle);
    public static native int doGetPeakAnalysisMemoryUsage(long handle);
    public static native int doGetAnalysisMemoryUsage(long handle);
    public static native int doGetFactorSolveMemoryUsage(long handle);
    public static native int doSetReorderMethod(long handle, int value);
    public static native int doGetReorderMethod(long handle);
    public static native int doSetPivotPerturbation(long handle, int value);
    public static native int doGetPivotPerturbation(long handle);
    public static native int doSetApplyScaling(long handle, int value);
    public static native int doGetApplyScaling(long handle);
    public static native int doSetApplyWeightedMatchings(long handle, int value);
    public static native int doGetApplyWeightedMatchings(long handle);
    public static native int doSetUse2x2Pivoting(long handle, int value);
    public static native int doGetUse2x2Pivoting(long handle);
    public static native int doSetMatrixChecking(long handle, int value);
    public static native int doGetMatrixChecking(long handle);
    public static native int doSetMessageLevel(long handle, int value);
    public static native int doGetMessageLevel(long handle);
    public static native int doGetNumNonZerosInFactors(long handle);
    public static native int doSetMatrix(long handle, double[] values, int[] rowOffs, int[] colIdxs, int size, int numVals);
    public static native int doSetSPDMatrix(long handle, double[] values, int[] rowOffs, int[] colIdxs, int size, int numVals);
    public static native int doSetSymmetricMatrix(long handle, double[] values, int[] rowOffs, int[] colIdxs, int size, int numVals);
    public static native int doFactorMatrix(long handle, double[] values);
    public static native int doFactorMatrix(long handle);
    public static native int doFactorAndSolve(long handle, double[] values, double[] x, double[] b, int tolExp);
    public static native int doSolve(long handle, double[] x, double[] b);
    public static native int doSolve(long handle, double[] x, double[] b, int nrhs);
    public static native int doIterativeSolve(long handle, double[] values, double[] x, double[] b, int tolExp);
    public static native void doRelease(long handle);
    public static native void doExit(int status);
}
