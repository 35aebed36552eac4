package quelmor.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * Turns the raw rows of one bench/run into the CSV file, the printed table,
 * the plot's data and script, and the verdict on each target.
 * Usage: Report RAW OUTDIR
 */
public final class Report {
    private Report() {}

    private static final String[] IMPLS = {"library", "direct", "ejml"};

    /** One row: one matrix under one implementation. */
    private static final class Row {
        String impl, name, kind, status;
        int n;
        long nnz, factorNnz, peakKb, baseKb;
        double analysis, factor, solve, solve10, factorSolve, residual;
        double minAnalysis = Double.NaN, minFactor = Double.NaN, minFactorSolve = Double.NaN;

        double analysisFactor() {
            return Double.isNaN(analysis) ? factor : analysis + factor;
        }

        boolean ok() {
            return status.equals("ok");
        }
    }

    public static void main(String[] args) throws IOException {
        List<String> raw = Files.readAllLines(Path.of(args[0]));
        Path out = Path.of(args[1]);
        Files.createDirectories(out);
        Map<String, Map<String, Row>> byMatrix = new LinkedHashMap<>();
        List<String> extras = new ArrayList<>();
        for (String line : raw) {
            if (line.startsWith("ROW,")) {
                Row r = parse(line.split(",", -1));
                byMatrix.computeIfAbsent(r.name, k -> new LinkedHashMap<>()).put(r.impl, r);
            } else if (line.startsWith("OVERHEAD,") || line.startsWith("ALLOC,") || line.startsWith("CHECK,")
                    || line.startsWith("PAIRED,")) {
                extras.add(line);
            }
        }
        // Rows of runs that were cut off know only the matrix's name: borrow its size.
        for (Map<String, Row> rows : byMatrix.values()) {
            Row known = rows.values().stream().filter(r -> r.n > 0).findFirst().orElse(null);
            if (known == null) continue;
            for (Row r : rows.values()) {
                if (r.n <= 0) {
                    r.n = known.n;
                    r.nnz = known.nnz;
                    r.kind = known.kind;
                }
            }
        }
        writeCsv(out.resolve("results.csv"), byMatrix);
        StringBuilder table = new StringBuilder();
        table(table, byMatrix);
        verdicts(table, byMatrix, extras);
        Files.writeString(out.resolve("table.txt"), table.toString());
        System.out.print(table);
        plot(out, byMatrix);
    }

    private static Row parse(String[] f) {
        Row r = new Row();
        r.impl = f[1];
        r.name = f[2];
        r.kind = f[3];
        r.n = (int) num(f[4]);
        r.nnz = (long) num(f[5]);
        r.analysis = dbl(f[6]);
        r.factor = dbl(f[7]);
        r.solve = dbl(f[8]);
        r.solve10 = dbl(f[9]);
        r.factorSolve = dbl(f[10]);
        r.residual = dbl(f[11]);
        r.factorNnz = (long) num(f[12]);
        r.peakKb = (long) num(f[13]);
        r.baseKb = (long) num(f[14]);
        r.status = f[15];
        if (f.length >= 19) {
            r.minAnalysis = dbl(f[16]);
            r.minFactor = dbl(f[17]);
            r.minFactorSolve = dbl(f[18]);
        }
        return r;
    }

    private static double dbl(String s) {
        return s.isEmpty() || s.equals("nan") || s.equals("-nan") ? Double.NaN : Double.parseDouble(s);
    }

    private static double num(String s) {
        return s.isEmpty() ? -1 : Double.parseDouble(s);
    }

    private static void writeCsv(Path file, Map<String, Map<String, Row>> byMatrix) throws IOException {
        try (PrintWriter w = new PrintWriter(Files.newBufferedWriter(file))) {
            w.println("matrix,kind,n,nnz_stored,impl,analysis_s,factorisation_s,solve_s,solve_10rhs_s,"
                    + "factor_solve_s,residual,nnz_factors,peak_rss_mb,rss_growth_mb,status");
            for (Map<String, Row> rows : byMatrix.values()) {
                for (String impl : IMPLS) {
                    Row r = rows.get(impl);
                    if (r == null) continue;
                    w.printf(Locale.ROOT, "%s,%s,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s%n", r.name, r.kind, r.n, r.nnz,
                            r.impl, g(r.analysis), g(r.factor), g(r.solve), g(r.solve10), g(r.factorSolve),
                            r.ok() ? String.format(Locale.ROOT, "%.2e", r.residual) : "",
                            r.factorNnz >= 0 ? Long.toString(r.factorNnz) : "",
                            r.peakKb > 0 ? g(r.peakKb / 1024.0) : "",
                            r.peakKb > 0 ? g((r.peakKb - r.baseKb) / 1024.0) : "", r.status);
                }
            }
        }
    }

    private static String g(double v) {
        return Double.isNaN(v) ? "" : String.format(Locale.ROOT, "%.5g", v);
    }

    private static String ms(double seconds) {
        if (Double.isNaN(seconds)) return "-";
        double v = seconds * 1e3;
        return String.format(Locale.ROOT, v >= 100 ? "%.0f" : v >= 1 ? "%.2f" : "%.3f", v);
    }

    private static String ratio(double a, double b) {
        return Double.isNaN(a) || Double.isNaN(b) || b <= 0 ? "-" : String.format(Locale.ROOT, "%.3f", a / b);
    }

    private static void table(StringBuilder t, Map<String, Map<String, Row>> byMatrix) {
        t.append("Times in ms (median after warm-up). A = analysis, F = factorisation, S = one solve,\n")
         .append("S10 = solve with 10 right-hand sides, FS = factorisation with solve.\n\n");
        t.append(String.format(Locale.ROOT, "%-26s %7s %8s | %8s %8s %7s %7s %8s | %6s %6s %6s %6s %6s%n",
                "matrix", "n", "nnz", "lib A", "lib F", "lib S", "lib S10", "lib FS", "A", "F", "S", "S10", "FS"));
        t.append(String.format(Locale.ROOT, "%-26s %7s %8s | %44s | %34s%n", "", "", "", "library from Java",
                "ratio library / direct"));
        for (Map<String, Row> rows : byMatrix.values()) {
            Row l = rows.get("library"), d = rows.get("direct");
            if (l == null || d == null) continue;
            t.append(String.format(Locale.ROOT, "%-26s %7d %8d | %8s %8s %7s %7s %8s | %6s %6s %6s %6s %6s%s%n",
                    l.name, l.n, l.nnz, ms(l.analysis), ms(l.factor), ms(l.solve), ms(l.solve10), ms(l.factorSolve),
                    ratio(l.analysis, d.analysis), ratio(l.factor, d.factor), ratio(l.solve, d.solve),
                    ratio(l.solve10, d.solve10), ratio(l.factorSolve, d.factorSolve),
                    l.ok() && d.ok() ? "" : "  (" + l.status + " / " + d.status + ")"));
        }
        t.append("\nEJML (no fill-reducing ordering) against the library; residual ||Ax-b||/||b||; nnz in factors;\n")
         .append("resident memory growth over the process's baseline (MB).\n\n");
        t.append(String.format(Locale.ROOT, "%-26s %10s %10s %9s %9s | %8s %8s %8s | %10s %10s | %7s %7s %7s%n",
                "matrix", "EJML A+F", "lib A+F", "EJML/lib", "EJML/lib", "res lib", "res dir", "res EJML",
                "nnz(L) lib", "nnz EJML", "MB lib", "MB dir", "MB EJML"));
        t.append(String.format(Locale.ROOT, "%-26s %10s %10s %9s %9s |%n", "", "(ms)", "(ms)", "A+F", "S"));
        for (Map<String, Row> rows : byMatrix.values()) {
            Row l = rows.get("library"), d = rows.get("direct"), e = rows.get("ejml");
            if (l == null) continue;
            boolean eok = e != null && e.ok();
            t.append(String.format(Locale.ROOT, "%-26s %10s %10s %9s %9s | %8s %8s %8s | %10s %10s | %7s %7s %7s%s%n",
                    l.name, eok ? ms(e.analysisFactor()) : "-", ms(l.analysisFactor()),
                    eok ? ratio(e.analysisFactor(), l.analysisFactor()) : "-", eok ? ratio(e.solve, l.solve) : "-",
                    res(l), d == null ? "-" : res(d), eok ? res(e) : "-", l.factorNnz, eok ? Long.toString(e.factorNnz) : "-",
                    mb(l), d == null ? "-" : mb(d), eok ? mb(e) : "-",
                    e == null ? "  EJML not run" : eok ? "" : "  EJML: " + e.status));
        }
    }

    private static String res(Row r) {
        return r.ok() ? String.format(Locale.ROOT, "%.1e", r.residual) : "-";
    }

    private static String mb(Row r) {
        return r.peakKb > 0 ? String.format(Locale.ROOT, "%.1f", (r.peakKb - r.baseKb) / 1024.0) : "-";
    }

    private static boolean poissonFrom30(Row r) {
        if (!r.name.startsWith("poisson-")) return false;
        return Integer.parseInt(r.name.substring(r.name.lastIndexOf("-k") + 2)) >= 30;
    }

    private static void verdicts(StringBuilder t, Map<String, Map<String, Row>> byMatrix, List<String> extras) {
        t.append("\nTargets\n");
        // 1. library/direct from k = 30 up.
        String[] phases = {"analysis", "factorisation", "factorisation with solve"};
        for (int p = 0; p < 3; p++) {
            for (int useMin = 0; useMin < 2; useMin++) {
                double worst = 0, sum = 0;
                String worstName = "-";
                int over = 0, count = 0;
                for (Map<String, Row> rows : byMatrix.values()) {
                    Row l = rows.get("library"), d = rows.get("direct");
                    if (l == null || d == null || !l.ok() || !d.ok() || !poissonFrom30(l)) continue;
                    double lv = useMin == 0 ? (p == 0 ? l.analysis : p == 1 ? l.factor : l.factorSolve)
                            : (p == 0 ? l.minAnalysis : p == 1 ? l.minFactor : l.minFactorSolve);
                    double dv = useMin == 0 ? (p == 0 ? d.analysis : p == 1 ? d.factor : d.factorSolve)
                            : (p == 0 ? d.minAnalysis : p == 1 ? d.minFactor : d.minFactorSolve);
                    double q = lv / dv;
                    if (Double.isNaN(q)) continue;
                    count++;
                    sum += Math.log(q);
                    if (q > 1.03) over++;
                    if (q > worst) {
                        worst = q;
                        worstName = l.name;
                    }
                }
                t.append(String.format(Locale.ROOT,
                        "  library/direct <= 1.03, %-25s k>=30, %-7s geometric mean %.3f, worst %.3f (%s), %d of %d above%n",
                        phases[p] + ",", useMin == 0 ? "medians" : "minima", count > 0 ? Math.exp(sum / count) : Double.NaN,
                        worst, worstName, over, count));
            }
        }
        boolean header = false;
        for (String line : extras) {
            if (!line.startsWith("PAIRED,")) continue;
            if (!header) {
                t.append("  Pardiso4 / direct, alternating in one process (median of per-round ratios; no JVM):\n");
                t.append(String.format(Locale.ROOT, "    %-26s %8s %8s %8s %8s%n", "matrix", "rounds", "A", "F", "FS"));
                header = true;
            }
            String[] f = line.split(",");
            t.append(String.format(Locale.ROOT, "    %-26s %8s %8s %8s %8s%s%n", f[1], f[5].substring(7),
                    f[6].substring(9), f[7].substring(14), f[8].substring(13), f[9].equals("ok") ? "" : "  " + f[9]));
        }
        // 2. per-call cost of a one-rhs solve.
        Map<String, Double> lib = fields(extras, "OVERHEAD,library"), dir = fields(extras, "OVERHEAD,direct");
        if (lib.containsKey("solve_min_us") && dir.containsKey("solve_min_us")) {
            double extra = lib.get("solve_min_us") - dir.get("solve_min_us");
            double beyond = extra - dir.getOrDefault("two_copies_us", 0.0);
            t.append(String.format(Locale.ROOT,
                    "  one-rhs solve at n=1000, 1 thread, same core (fastest batch of 10 calls over all runs):%n"
                    + "    library %.2f us, direct %.2f us, difference %.2f us; two copies of n doubles %.2f us%n"
                    + "    -> beyond the copies %.2f us (at the resolution of two processes under load)%n"
                    + "    medians of batches: library %.2f us, direct %.2f us; nrhs form with 1 rhs %.2f us;%n"
                    + "    a JNI call that only looks its handle up %.3f us%n"
                    + "    the bridge alone (one-rhs doIterativeSolve turned away silently by the driver before PARDISO):%n"
                    + "    fastest %.2f us, median %.2f us -> beyond the two copies %.2f us (target <= 2 us: %s)%n"
                    + "    a one-rhs doSolve turned away the same way, writing its message to stdout: fastest %.2f us%n",
                    lib.get("solve_min_us"), dir.get("solve_min_us"), extra,
                    dir.getOrDefault("two_copies_us", Double.NaN), beyond,
                    lib.getOrDefault("solve_us", Double.NaN), dir.getOrDefault("solve_us", Double.NaN),
                    lib.getOrDefault("solve_nrhs1_min_us", Double.NaN),
                    lib.getOrDefault("trivial_call_min_us", Double.NaN), lib.getOrDefault("bridge_min_us", Double.NaN),
                    lib.getOrDefault("bridge_median_us", Double.NaN),
                    lib.getOrDefault("bridge_min_us", Double.NaN) - dir.getOrDefault("two_copies_us", 0.0),
                    lib.getOrDefault("bridge_min_us", Double.NaN) - dir.getOrDefault("two_copies_us", 0.0) <= 2
                            ? "met" : "missed",
                    lib.getOrDefault("refused_solve_min_us", Double.NaN)));
        }
        // 3. EJML/library at k = 30, positive definite.
        Map<String, Row> k30 = byMatrix.get("poisson-spd-k30");
        if (k30 != null && k30.get("library") != null) {
            Row l = k30.get("library"), e = k30.get("ejml");
            if (e != null && e.ok()) {
                double q = e.analysisFactor() / l.analysisFactor();
                double qMin = e.analysisFactor() / (l.minAnalysis + l.minFactor);
                t.append(String.format(Locale.ROOT,
                        "  EJML/library >= 100 for analysis+factorisation, poisson-spd-k30: %.0f on medians (%s),"
                        + " %.0f on the library's fastest runs (%s)%n",
                        q, q >= 100 ? "met" : "missed", qMin, qMin >= 100 ? "met" : "missed"));
            } else {
                t.append("  EJML/library at poisson-spd-k30: EJML did not finish ("
                        + (e == null ? "not run" : e.status) + "), so the ratio is above limit/library time\n");
            }
        }
        // 4. reloading allocates nothing.
        for (String line : extras) if (line.startsWith("ALLOC,")) t.append("  ").append(line).append('\n');
        // 5. extra resident memory of the Java path.
        double worst = -1;
        String worstName = "-";
        int over = 0, count = 0;
        for (Map<String, Row> rows : byMatrix.values()) {
            Row l = rows.get("library"), d = rows.get("direct");
            if (l == null || d == null || !l.ok() || !d.ok()) continue;
            double extraKb = (l.peakKb - l.baseKb) - (d.peakKb - d.baseKb);
            double boundKb = (l.nnz * 12.0 + (l.n + 1) * 4.0 + 2.0 * l.n * 8) / 1024;
            count++;
            if (extraKb > boundKb) over++;
            if (extraKb / boundKb > worst) {
                worst = extraKb / boundKb;
                worstName = String.format(Locale.ROOT, "%s: %.1f MB over direct, bound %.1f MB", l.name,
                        extraKb / 1024, boundKb / 1024);
            }
        }
        t.append(String.format(Locale.ROOT,
                "  extra resident memory, Java path over direct, against one matrix copy + two n-vectors:%n"
                + "    worst %.2f x the bound (%s), %d of %d matrices above%n", worst, worstName, over, count));
        for (String line : extras) if (line.startsWith("CHECK,")) t.append("  ").append(line).append('\n');
    }

    private static Map<String, Double> fields(List<String> extras, String prefix) {
        Map<String, Double> m = new LinkedHashMap<>();
        for (String line : extras) {
            if (!line.startsWith(prefix + ",")) continue;
            for (String f : line.split(",")) {
                int eq = f.indexOf('=');
                if (eq > 0) {
                    try {
                        // Several runs: keep the fastest, the one least disturbed by other load.
                        double v = Double.parseDouble(f.substring(eq + 1));
                        m.merge(f.substring(0, eq), v, Math::min);
                    } catch (NumberFormatException e) {
                        // a text field
                    }
                }
            }
        }
        return m;
    }

    /** The plot's data, one block per implementation and family, and its gnuplot script. */
    private static void plot(Path out, Map<String, Map<String, Row>> byMatrix) throws IOException {
        String[] families = {"spd", "indefinite", "convection", "other"};
        String[] familyTitle = {"Poisson SPD", "Poisson indefinite", "convection-diffusion", "shared matrices"};
        String[] implTitle = {"library from Java", "PARDISO from C++", "EJML"};
        String[] colour = {"#1f77b4", "#2ca02c", "#d62728"};
        int[] pointType = {7, 5, 9, 6};
        StringBuilder data = new StringBuilder(), script = new StringBuilder();
        List<String> plots = new ArrayList<>();
        int index = 0;
        for (int i = 0; i < IMPLS.length; i++) {
            for (int f = 0; f < families.length; f++) {
                StringBuilder block = new StringBuilder();
                for (Map<String, Row> rows : byMatrix.values()) {
                    Row r = rows.get(IMPLS[i]);
                    if (r == null || !r.ok()) continue;
                    String family = r.name.startsWith("poisson-") ? r.name.split("-")[1] : "other";
                    if (!family.equals(families[f])) continue;
                    block.append(String.format(Locale.ROOT, "%d %.6g # %s%n", r.n, r.analysisFactor(), r.name));
                }
                if (block.length() == 0) continue;
                data.append(block).append("\n\n");
                plots.add(String.format(Locale.ROOT,
                        "'time-vs-n.dat' index %d using 1:2 with %s pt %d lc rgb '%s' title '%s, %s'", index++,
                        f == 3 ? "points" : "linespoints", pointType[f], colour[i], implTitle[i], familyTitle[f]));
            }
        }
        script.append("set terminal pngcairo size 1250,720 noenhanced\n")
              .append("set output 'time-vs-n.png'\n")
              .append("set logscale xy\n")
              .append("set xlabel 'n (rows)'\n")
              .append("set ylabel 'analysis + factorisation (s)'\n")
              .append("set title 'Analysis and factorisation time against n (median of repeats)'\n")
              .append("set key outside right top font ',9'\n")
              .append("set grid\n")
              .append("plot ").append(String.join(", \\\n     ", plots)).append('\n');
        Files.writeString(out.resolve("time-vs-n.dat"), data.toString());
        Files.writeString(out.resolve("time-vs-n.gp"), script.toString());
    }
}
