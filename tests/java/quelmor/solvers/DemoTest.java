package quelmor.solvers;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import java.util.zip.GZIPOutputStream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The demo as a user runs it, in a child JVM, on the files people get wrong:
 * each ends with one line on stderr that names the file and says what is
 * wrong, the exit status of its kind, and no stack trace; whatever sizes a
 * header declares, it answers in the time of a small file.
 */
class DemoTest {
    private static final ExecutorService CHILDREN = Executors.newFixedThreadPool(8);
    private static final String GENERAL = "%%MatrixMarket matrix coordinate real general\n";
    private static final String SYMMETRIC = "%%MatrixMarket matrix coordinate real symmetric\n";
    /** [4 1 0; 1 3 1; 0 1 2], lower triangle. */
    private static final String SPD_3 = SYMMETRIC + "3 3 5\n1 1 4\n2 1 1\n2 2 3\n3 2 1\n3 3 2\n";
    private static final int SOLVED = 0, PHASE_FAILED = 1, CANNOT_START = 2;
    /** A child that reads a small file and stops takes well under this, -Xcheck:jni included. */
    private static final int SECONDS_FOR_A_SMALL_FILE = 10;

    /** A file the demo is given (null content: a folder; null name: an empty argument), and what it must say. */
    private record Case(String name, byte[] content, String type, int status, String fragment) {}

    @TempDir
    Path dir;

    @AfterAll
    static void stopChildren() {
        CHILDREN.shutdownNow();
    }

    private static Case file(String name, String content, int status, String fragment) {
        return typed(name, content, null, status, fragment);
    }

    private static Case typed(String name, String content, String type, int status, String fragment) {
        // ISO-8859-1: one byte per character, so a case can hold the byte it needs.
        return new Case(name, content.getBytes(StandardCharsets.ISO_8859_1), type, status, fragment);
    }

    private static List<Case> cases() {
        List<Case> cases = new ArrayList<>();
        cases.add(file("spd.mtx", SPD_3, SOLVED, null));
        cases.add(file("latin1-comment.mtx", GENERAL + "% caf\u00e9\n2 2 2\n1 1 1\n2 2 1\n", SOLVED, null));
        cases.add(file("huge-n.mtx", GENERAL + "2000000000 2000000000 2\n1 1 1\n2 2 1\n", CANNOT_START,
                "2000000000 rows and only 2 entries: some row has none, so the matrix is singular"));
        cases.add(file("huge-nnz.mtx", GENERAL + "3 3 2000000000\n1 1 1\n2 2 1\n", CANNOT_START,
                "ends after 2 of 2000000000 entries"));
        cases.add(file("nan.mtx", GENERAL + "2 2 2\n1 1 NaN\n2 2 1\n", CANNOT_START,
                "line 3: the value NaN of entry (1, 1) is not a finite double"));
        cases.add(file("overflow.mtx", GENERAL + "2 2 2\n1 1 1\n2 2 -1e400\n", CANNOT_START,
                "line 4: the value -1e400 of entry (2, 2) is not a finite double"));
        cases.add(file("zero.mtx", GENERAL + "2 2 2\n1 1 0\n2 2 0.0\n", CANNOT_START,
                "every value is zero, so the matrix is singular"));
        cases.add(file("rows-sum-to-zero.mtx", SYMMETRIC + "2 2 3\n1 1 1\n2 1 -1\n2 2 1\n", CANNOT_START,
                "every row sums to zero"));
        cases.add(file("empty-row.mtx", GENERAL + "3 3 3\n1 1 1\n2 2 1\n2 3 1\n", CANNOT_START,
                "row 3 has no entry, so the matrix is singular"));
        cases.add(file("empty-column.mtx", GENERAL + "2 2 2\n1 1 1\n2 1 1\n", CANNOT_START,
                "column 2 has no entry"));
        cases.add(file("extra.mtx", GENERAL + "2 2 2\n1 1 1\n2 2 1\n1 2 5\n", CANNOT_START,
                "line 5: an entry beyond the 2 the size line declares"));
        cases.add(file("duplicate.mtx", GENERAL + "2 2 3\n1 1 1\n2 2 1\n1 1 2\n", CANNOT_START,
                "line 5: entry (1, 1) repeats the position of line 3"));
        cases.add(file("both-triangles.mtx", SYMMETRIC + "2 2 4\n1 1 4\n1 2 1\n2 1 1\n2 2 3\n", CANNOT_START,
                "line 5: entry (2, 1) mirrors (1, 2) of line 4: a symmetric file stores one triangle only"));
        cases.add(new Case("compressed.mtx.gz", gzip(SPD_3), null, CANNOT_START,
                "gzip-compressed, not a Matrix Market file"));
        cases.add(new Case("folder", null, null, CANNOT_START, "a folder, not a Matrix Market file"));
        cases.add(new Case(null, null, null, CANNOT_START, "the file name is empty"));
        cases.add(file("truncated.mtx", GENERAL + "2 2 2\n1 1 1\n", CANNOT_START, "ends after 1 of 2 entries"));
        cases.add(file("no-diagonal.mtx", SYMMETRIC + "3 3 3\n1 1 4\n2 1 1\n3 2 1\n", PHASE_FAILED,
                "analysis failed with error -1: spd needs every diagonal entry stored, and the file stores 1 of 3:"
                        + " give indefinite"));
        // The library refuses the lower entry; without one it would solve the mirror image of the upper triangle.
        cases.add(typed("general-as-spd.mtx", GENERAL + "2 2 4\n1 1 4\n1 2 1\n2 1 2\n2 2 3\n", "spd",
                PHASE_FAILED, "analysis failed with error -1: input inconsistent: the library or PARDISO refused the"
                        + " matrix or the call; the file stores a general matrix"));
        cases.add(typed("upper-general-as-indefinite.mtx", GENERAL + "2 2 3\n1 1 4\n1 2 1\n2 2 3\n",
                "indefinite", CANNOT_START,
                "a general matrix, and a symmetric type takes the upper triangle only: give unsymmetric"));
        // b = A·1 overflows: PARDISO reports success with an x that is not finite, which the library turns into -4.
        cases.add(file("infinite-b.mtx", GENERAL + "2 2 3\n1 1 1e308\n1 2 1e308\n2 2 1\n", PHASE_FAILED,
                "solve failed with error -4: zero pivot, numerical factorisation or iterative refinement problem"));
        return cases;
    }

    private static byte[] gzip(String text) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (GZIPOutputStream out = new GZIPOutputStream(bytes)) {
            out.write(text.getBytes(StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return bytes.toByteArray();
    }

    @TestFactory
    Stream<DynamicTest> everyFileGetsOneLineOrASolution() throws IOException {
        Map<Case, String> files = new LinkedHashMap<>();
        Map<Case, Future<ChildJvm.Outcome>> outcomes = new LinkedHashMap<>();
        for (Case c : cases()) {
            String file = c.name() == null ? "" : dir.resolve(c.name()).toString();
            if (c.name() != null && c.content() == null) Files.createDirectory(Path.of(file));
            else if (c.name() != null) Files.write(Path.of(file), c.content());
            String[] args = c.type() == null ? new String[] {file} : new String[] {file, c.type()};
            files.put(c, file);
            outcomes.put(c, CHILDREN.submit(() -> {
                long start = System.nanoTime();
                ChildJvm.Outcome outcome = ChildJvm.run(Demo.class, args);
                assertTrue(System.nanoTime() - start < SECONDS_FOR_A_SMALL_FILE * 1_000_000_000L,
                        "took over " + SECONDS_FOR_A_SMALL_FILE + " s");
                return outcome;
            }));
        }
        return outcomes.entrySet().stream().map(e -> DynamicTest.dynamicTest(
                Objects.requireNonNullElse(e.getKey().name(), "empty file name"), () -> {
            Case c = e.getKey();
            ChildJvm.Outcome outcome = e.getValue().get();
            String all = outcome.stdout() + outcome.stderr();
            assertFalse(all.contains("Exception") || all.contains("Error:") || all.contains("\tat ")
                    || all.contains("WARNING in native method"),
                    outcome::report);
            assertEquals(c.status(), outcome.exitStatus(), outcome::report);
            if (c.status() == SOLVED) {
                assertEquals("", outcome.stderr());
                assertTrue(outcome.stdout().contains("residual ||Ax-b||/||b||"), outcome.stdout());
                return;
            }
            List<String> lines = outcome.stderr().lines().toList();
            assertEquals(1, lines.size(), outcome::report);
            String line = lines.get(0);
            assertTrue(line.startsWith("demo: " + files.get(c) + ": ") || c.name() == null, line);
            assertTrue(line.contains(c.fragment()), line);
        }));
    }
}
