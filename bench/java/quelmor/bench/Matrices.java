package quelmor.bench;

import java.io.IOException;
import java.nio.file.Path;

import quelmor.solvers.CsrMatrix;

/**
 * The benchmark's matrices, described by the same arguments the C++ program takes:
 * {@code poisson:K:spd|indefinite|convection} or {@code file:PATH:spd|indefinite|unsymmetric}.
 */
final class Matrices {
    /** Sits between eigenvalues of the 7-point Laplacian for every k used here. */
    static final double INDEFINITE_SHIFT = 0.73;
    static final double CONVECTION = 0.3;

    final String name;
    /** spd, indefinite or unsymmetric. */
    final String kind;
    final CsrMatrix a;

    private Matrices(String name, String kind, CsrMatrix a) {
        this.name = name;
        this.kind = kind;
        this.a = a;
    }

    static Matrices load(String marg) throws IOException {
        int c1 = marg.indexOf(':'), c2 = marg.lastIndexOf(':');
        if (c1 < 0 || c2 == c1) throw new IllegalArgumentException("bad matrix argument " + marg);
        String what = marg.substring(0, c1), arg = marg.substring(c1 + 1, c2), kind = marg.substring(c2 + 1);
        if (what.equals("poisson")) {
            int k = Integer.parseInt(arg);
            CsrMatrix a = CsrMatrix.poisson3d(k, kind.equals("indefinite") ? INDEFINITE_SHIFT : 0,
                    kind.equals("convection") ? CONVECTION : 0);
            return new Matrices("poisson-" + kind + "-k" + k, kind.equals("convection") ? "unsymmetric" : kind, a);
        }
        String base = Path.of(arg).getFileName().toString().replaceFirst("\\.mtx$", "");
        return new Matrices(base, kind, CsrMatrix.readMatrixMarket(Path.of(arg)));
    }

    /** b = A·1, so that the exact solution is all ones. */
    double[] rightHandSide() {
        double[] ones = new double[a.n];
        java.util.Arrays.fill(ones, 1.0);
        return a.multiply(ones);
    }

    static double median(double[] v, int count) {
        if (count == 0) return Double.NaN;
        double[] s = java.util.Arrays.copyOf(v, count);
        java.util.Arrays.sort(s);
        return count % 2 == 1 ? s[count / 2] : 0.5 * (s[count / 2 - 1] + s[count / 2]);
    }

    /** A field of /proc/self/status in kB, -1 if absent. */
    static long statusKb(String key) {
        try {
            for (String line : java.nio.file.Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith(key)) return Long.parseLong(line.substring(key.length()).trim().split("\\s+")[0]);
            }
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
        return -1;
    }

    /** Restarts the peak resident set (VmHWM) from the current one. */
    static void resetPeakRss() {
        try {
            java.nio.file.Files.writeString(Path.of("/proc/self/clear_refs"), "5");
        } catch (IOException e) {
            // Older kernels: the peak then includes what came before the baseline.
        }
    }

    static double minimum(double[] v, int count) {
        double min = Double.NaN;
        for (int i = 0; i < count; i++) if (!(v[i] >= min)) min = v[i];
        return min;
    }

    /** The row format pardiso_direct prints too; the last three are minima, steadier than medians under load. */
    static String row(String impl, Matrices m, double analysis, double factor, double solve, double solve10,
                      double factorSolve, double residual, long factorNnz, long peakRss, long baseRss, String status,
                      double minAnalysis, double minFactor, double minFactorSolve) {
        return String.format(java.util.Locale.ROOT,
                "ROW,%s,%s,%s,%d,%d,%.6g,%.6g,%.6g,%.6g,%.6g,%.3e,%d,%d,%d,%s,%.6g,%.6g,%.6g",
                impl, m.name, m.kind, m.a.n, m.a.numVals(), analysis, factor, solve, solve10, factorSolve, residual,
                factorNnz, peakRss, baseRss, status, minAnalysis, minFactor, minFactorSolve);
    }
}
