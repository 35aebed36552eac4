package quelmor.solvers;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Locale;

/**
 * A real sparse matrix in the solver's 1-based CSR layout: {@code rowOffs}
 * holds the first {@code n} row offsets (the closing one, numVals+1, is implied),
 * and a symmetric matrix stores only its upper triangle, columns sorted.
 */
public final class CsrMatrix {
    public final int n;
    public final double[] values;
    public final int[] rowOffs;
    public final int[] colIdxs;
    /** Only the upper triangle is stored; the lower one mirrors it. */
    public final boolean symmetric;

    public CsrMatrix(int n, double[] values, int[] rowOffs, int[] colIdxs, boolean symmetric) {
        this.n = n;
        this.values = values;
        this.rowOffs = rowOffs;
        this.colIdxs = colIdxs;
        this.symmetric = symmetric;
    }

    public int numVals() {
        return values.length;
    }

    /** Where row {@code row} (0-based) ends: one past its last entry, as a 0-based index. */
    public int rowEnd(int row) {
        return row + 1 < n ? rowOffs[row + 1] - 1 : values.length;
    }

    /** y = A x, with the lower triangle of a symmetric matrix mirrored. */
    public double[] multiply(double[] x) {
        double[] y = new double[n];
        for (int row = 0; row < n; row++) {
            for (int k = rowOffs[row] - 1; k < rowEnd(row); k++) {
                int col = colIdxs[k] - 1;
                y[row] += values[k] * x[col];
                if (symmetric && col != row) y[col] += values[k] * x[row];
            }
        }
        return y;
    }

    /** ‖A x − b‖₂ / ‖b‖₂. */
    public double relativeResidual(double[] x, double[] b) {
        double[] ax = multiply(x);
        // Both sums scaled by b's largest entry, so that squaring a b near either end
        // of the double range does not turn a good solution's residual into 0/0.
        double scale = 0;
        for (int i = 0; i < n; i++) scale = Math.max(scale, Math.abs(b[i]));
        double r = 0, nb = 0;
        for (int i = 0; i < n; i++) {
            double ri = (ax[i] - b[i]) / scale, bi = b[i] / scale;
            r += ri * ri;
            nb += bi * bi;
        }
        return Math.sqrt(r) / Math.sqrt(nb);
    }

    public CsrMatrix withValues(double[] newValues) {
        return new CsrMatrix(n, newValues, rowOffs, colIdxs, symmetric);
    }

    /** The same matrix with both triangles stored: what the unsymmetric loader takes. */
    public CsrMatrix full() {
        if (!symmetric) return this;
        int offDiagonal = 0;
        for (int row = 0; row < n; row++) {
            for (int k = rowOffs[row] - 1; k < rowEnd(row); k++) if (colIdxs[k] - 1 != row) offDiagonal++;
        }
        int m = values.length + offDiagonal;
        int[] rows = new int[m];
        int[] cols = new int[m];
        double[] vals = new double[m];
        int next = 0;
        for (int row = 0; row < n; row++) {
            for (int k = rowOffs[row] - 1; k < rowEnd(row); k++) {
                rows[next] = row + 1;
                cols[next] = colIdxs[k];
                vals[next++] = values[k];
                if (colIdxs[k] - 1 != row) {
                    rows[next] = colIdxs[k];
                    cols[next] = row + 1;
                    vals[next++] = values[k];
                }
            }
        }
        return fromTriplets(n, rows, cols, vals, false);
    }

    /**
     * Reads a Matrix Market coordinate file of a square real (or integer)
     * matrix, general or symmetric. A symmetric file's lower triangle becomes
     * the upper one. Anything else, or a malformed file, is an IOException
     * whose message names the file and says what and where.
     */
    public static CsrMatrix readMatrixMarket(Path file) throws IOException {
        // Opening a folder succeeds and only the first read fails, with a message that names nothing.
        if (Files.isDirectory(file)) throw new IOException(file + ": a folder, not a Matrix Market file");
        // The format is ASCII. Read as ISO-8859-1 every byte is a character, so a stray
        // byte in a comment passes and one anywhere else makes a line that does not parse.
        try (BufferedReader in = Files.newBufferedReader(file, StandardCharsets.ISO_8859_1)) {
            return readMatrixMarket(file, in);
        } catch (NoSuchFileException e) {
            throw new IOException(file + ": no such file", e);
        } catch (AccessDeniedException e) {
            throw new IOException(file + ": cannot be read: permission denied", e);
        }
    }

    private static CsrMatrix readMatrixMarket(Path file, BufferedReader in) throws IOException {
        String banner = in.readLine();
        if (banner != null && banner.startsWith("\u001f\u008b")) {
            throw new IOException(file + ": gzip-compressed, not a Matrix Market file: decompress it first");
        }
        String[] header = banner == null ? new String[0] : banner.trim().toLowerCase(Locale.ROOT).split("\\s+");
        if (header.length != 5 || !header[0].equals("%%matrixmarket") || !header[1].equals("matrix")
                || !header[2].equals("coordinate")) {
            throw new IOException(file + ": not a Matrix Market coordinate file");
        }
        String field = header[3], symmetry = header[4];
        if (!(field.equals("real") || field.equals("integer"))
                || !(symmetry.equals("general") || symmetry.equals("symmetric"))) {
            throw new IOException(file + ": a " + field + " " + symmetry
                    + " matrix; only real or integer, general or symmetric ones are read");
        }
        boolean symmetric = symmetry.equals("symmetric");
        int lineNumber = 1;
        String line;
        do {
            line = in.readLine();
            lineNumber++;
        } while (line != null && (line.startsWith("%") || line.isBlank()));
        if (line == null) throw new IOException(file + ": no size line");
        int n, columns, entries;
        try {
            String[] size = threeFields(line);
            n = Integer.parseInt(size[0]);
            columns = Integer.parseInt(size[1]);
            entries = Integer.parseInt(size[2]);
        } catch (NumberFormatException e) {
            n = columns = entries = -1;
        }
        if (n < 0 || columns < 0 || entries < 0) {
            throw new IOException(file + ": line " + lineNumber + ": a bad size line: " + line.trim());
        }
        if (n != columns) throw new IOException(file + ": a " + n + " x " + columns + " matrix is not square");
        // Every row needs an entry (one of a symmetric file covers two rows); checked
        // first, this also keeps the CSR arrays no larger than the entries read.
        if ((symmetric ? 2L * entries : entries) < n) {
            throw new IOException(file + ": " + n + " rows and only " + entries
                    + " entries: some row has none, so the matrix is singular");
        }
        // The arrays grow as entries arrive: a size line alone must not claim memory.
        int capacity = Math.min(entries, 1 << 12);
        int[] rows = new int[capacity];
        int[] cols = new int[capacity];
        double[] vals = new double[capacity];
        int firstEntryLine = lineNumber + 1;
        for (int k = 0; k < entries; k++) {
            line = in.readLine();
            lineNumber++;
            if (line == null) throw new IOException(file + ": ends after " + k + " of " + entries + " entries");
            if (k == capacity) {
                capacity = (int) Math.min(entries, 2L * capacity);
                rows = Arrays.copyOf(rows, capacity);
                cols = Arrays.copyOf(cols, capacity);
                vals = Arrays.copyOf(vals, capacity);
            }
            int i, j;
            String[] entry;
            try {
                entry = threeFields(line);
                i = Integer.parseInt(entry[0]);
                j = Integer.parseInt(entry[1]);
                vals[k] = Double.parseDouble(entry[2]);
            } catch (NumberFormatException e) {
                throw new IOException(file + ": line " + lineNumber + ": a bad entry: " + line.trim());
            }
            if (i < 1 || i > n || j < 1 || j > n) {
                throw new IOException(file + ": line " + lineNumber + ": entry (" + i + ", " + j
                        + ") lies outside the " + n + " x " + n + " matrix");
            }
            if (!Double.isFinite(vals[k])) {
                throw new IOException(file + ": line " + lineNumber + ": the value " + entry[2] + " of entry (" + i
                        + ", " + j + ") is not a finite double");
            }
            rows[k] = i;
            cols[k] = j;
        }
        while ((line = in.readLine()) != null) {
            lineNumber++;
            if (!line.isBlank()) {
                throw new IOException(file + ": line " + lineNumber + ": an entry beyond the " + entries
                        + " the size line declares");
            }
        }
        refuseRepeatedPositions(file, rows, cols, symmetric, firstEntryLine);
        if (symmetric) {
            for (int k = 0; k < entries; k++) {
                if (rows[k] > cols[k]) {
                    int swap = rows[k];
                    rows[k] = cols[k];
                    cols[k] = swap;
                }
            }
        }
        return fromTriplets(n, rows, cols, vals, symmetric);
    }

    /**
     * Two entries at one position would be one matrix entry stored twice;
     * in a symmetric file (i, j) and (j, i) are one position too.
     */
    private static void refuseRepeatedPositions(Path file, int[] rows, int[] cols, boolean symmetric,
            int firstEntryLine) throws IOException {
        long[] keys = new long[rows.length];
        for (int k = 0; k < keys.length; k++) keys[k] = positionKey(rows[k], cols[k], symmetric);
        Arrays.sort(keys);
        for (int s = 1; s < keys.length; s++) {
            if (keys[s] != keys[s - 1]) continue;
            int first = -1;
            for (int k = 0; ; k++) {
                if (positionKey(rows[k], cols[k], symmetric) != keys[s]) continue;
                if (first < 0) {
                    first = k;
                    continue;
                }
                String where = file + ": line " + (firstEntryLine + k) + ": entry (" + rows[k] + ", " + cols[k] + ") ";
                if (rows[k] == rows[first]) {
                    throw new IOException(where + "repeats the position of line " + (firstEntryLine + first));
                }
                throw new IOException(where + "mirrors (" + rows[first] + ", " + cols[first] + ") of line "
                        + (firstEntryLine + first) + ": a symmetric file stores one triangle only"
                        + " (one that stores both is general)");
            }
        }
    }

    private static long positionKey(int row, int col, boolean symmetric) {
        return symmetric && row > col ? (long) col << 32 | row : (long) row << 32 | col;
    }

    /** The fields of a size or entry line, which has three. */
    private static String[] threeFields(String line) {
        String[] fields = line.trim().split("\\s+");
        if (fields.length != 3) throw new NumberFormatException("not three fields");
        return fields;
    }

    /** Builds CSR from 1-based (row, col, value) triplets; columns sorted within rows. */
    public static CsrMatrix fromTriplets(int n, int[] rows, int[] cols, double[] vals, boolean symmetric) {
        int m = vals.length;
        Integer[] order = new Integer[m];
        for (int k = 0; k < m; k++) order[k] = k;
        Arrays.sort(order, (a, b) -> rows[a] != rows[b] ? Integer.compare(rows[a], rows[b])
                                                          : Integer.compare(cols[a], cols[b]));
        double[] values = new double[m];
        int[] colIdxs = new int[m];
        int[] rowOffs = new int[n];
        int next = 0;
        for (int row = 1; row <= n; row++) {
            rowOffs[row - 1] = next + 1;
            while (next < m && rows[order[next]] == row) {
                values[next] = vals[order[next]];
                colIdxs[next] = cols[order[next]];
                next++;
            }
        }
        return new CsrMatrix(n, values, rowOffs, colIdxs, symmetric);
    }

    /**
     * The 7-point finite-difference Laplacian on a k×k×k grid, shifted by
     * {@code -shift} on the diagonal (a shift beyond the smallest eigenvalue
     * makes it indefinite), with a first-order convection term of strength
     * {@code convection} (non-zero makes it unsymmetric, stored in full).
     */
    public static CsrMatrix poisson3d(int k, double shift, double convection) {
        boolean symmetric = convection == 0;
        int n = k * k * k;
        int perRow = symmetric ? 4 : 7;
        double[] values = new double[n * perRow];
        int[] colIdxs = new int[n * perRow];
        int[] rowOffs = new int[n];
        int m = 0;
        int[] offsets = {-k * k, -k, -1, 0, 1, k, k * k};
        for (int i = 0; i < n; i++) {
            rowOffs[i] = m + 1;
            int x = i % k, y = (i / k) % k, z = i / (k * k);
            for (int d = 0; d < offsets.length; d++) {
                int off = offsets[d];
                if (symmetric && off < 0) continue;
                boolean inside = switch (d) {
                    case 0 -> z > 0;
                    case 1 -> y > 0;
                    case 2 -> x > 0;
                    case 4 -> x < k - 1;
                    case 5 -> y < k - 1;
                    case 6 -> z < k - 1;
                    default -> true;
                };
                if (!inside) continue;
                colIdxs[m] = i + off + 1;
                values[m] = off == 0 ? 6.0 - shift : -1.0 + (off > 0 ? convection : -convection);
                m++;
            }
        }
        return new CsrMatrix(n, Arrays.copyOf(values, m), rowOffs, Arrays.copyOf(colIdxs, m), symmetric);
    }
}
