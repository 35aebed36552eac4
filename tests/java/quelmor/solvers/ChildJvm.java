package quelmor.solvers;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class in a child JVM with this JVM's class path, library and
 * JNI checks, so that a crash shows up as an exit status rather than killing
 * the test run.
 */
public final class ChildJvm {
    /** What a child JVM left behind. */
    public record Outcome(int exitStatus, String stdout, String stderr) {
        /** HotSpot prints its fatal-error report to stdout and may then exit with any status. */
        public boolean crashed() {
            return exitStatus >= 128 || (stdout + stderr).contains("A fatal error has been detected");
        }

        /** What to show when the child failed: stderr, and stdout's fatal-error report if there is one. */
        public String report() {
            int fatal = stdout.indexOf("# A fatal error has been detected");
            return "exit status " + exitStatus + "\n" + stderr + (fatal < 0 ? "" : stdout.substring(fatal));
        }
    }

    private ChildJvm() {}

    public static Outcome run(Class<?> mainClass, String... args) throws IOException, InterruptedException {
        return run(120, mainClass, args);
    }

    public static Outcome run(long timeoutSeconds, Class<?> mainClass, String... args)
            throws IOException, InterruptedException {
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        List<String> command = new ArrayList<>(List.of(java.toString(), "-Xcheck:jni",
                "-XX:-CreateCoredumpOnCrash", "-XX:ErrorFile=/dev/null",
                "-Dpardiso.library=" + System.getProperty("pardiso.library"),
                "-Dpardiso.testdata=" + System.getProperty("pardiso.testdata", ""),
                "-cp", System.getProperty("java.class.path"), mainClass.getName()));
        command.addAll(List.of(args));
        Path out = Files.createTempFile("child-jvm", ".out");
        Path err = Files.createTempFile("child-jvm", ".err");
        try {
            Process process = new ProcessBuilder(command)
                    .redirectOutput(out.toFile()).redirectError(err.toFile()).start();
            if (!process.waitFor(timeoutSeconds, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
                throw new IllegalStateException("child JVM did not finish within " + timeoutSeconds + " s");
            }
            return new Outcome(process.exitValue(), Files.readString(out, StandardCharsets.UTF_8),
                    Files.readString(err, StandardCharsets.UTF_8));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }
}
