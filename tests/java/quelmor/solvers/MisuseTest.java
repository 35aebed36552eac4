package quelmor.solvers;

import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

/**
 * Every mistake a Java caller can make with the native methods, from refused
 * calls to calls that overlap on one solver, each in its own child JVM: a
 * crash fails the case instead of ending the test run. The children start
 * together, 8 at a time, and each case's test waits for its own.
 */
class MisuseTest {
    private static final ExecutorService CHILDREN = Executors.newFixedThreadPool(8);

    @AfterAll
    static void stopChildren() {
        CHILDREN.shutdownNow();
    }

    @TestFactory
    Stream<DynamicTest> everyMisuseLeavesTheJvmAndTheSolverWorking() {
        Map<String, Future<ChildJvm.Outcome>> outcomes = new LinkedHashMap<>();
        for (String name : MisuseCase.names()) {
            outcomes.put(name, CHILDREN.submit(() -> ChildJvm.run(MisuseCase.class, name)));
        }
        return outcomes.entrySet().stream().map(e -> DynamicTest.dynamicTest(e.getKey(), () -> {
            ChildJvm.Outcome outcome = e.getValue().get();
            String all = outcome.stdout() + outcome.stderr();
            outcome.stdout().lines().filter(line -> line.startsWith("overlap: "))
                    .forEach(line -> System.out.println(e.getKey() + ": " + line.substring(9)));
            assertFalse(outcome.crashed(), () -> "child JVM crashed, " + outcome.report());
            assertEquals(0, outcome.exitStatus(), outcome::report);
            assertFalse(all.contains("WARNING in native method") || all.contains("FATAL ERROR in native method"),
                    () -> "JNI check: " + all);
        }));
    }
}
