package quelmor.solvers;

import java.util.LinkedHashMap;
import java.util.List;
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
import static org.junit.jupiter.api.Assertions.assertTrue;

/**
 * Every mistake a Java caller can make with the native methods, each in its
 * own child JVM: a crash fails the case instead of ending the test run. The
 * children start together, 8 at a time, and each case's test waits for its own.
 */
class MisuseTest {
    private static final ExecutorService CHILDREN = Executors.newFixedThreadPool(8);

    @AfterAll
    static void stopChildren() {
        CHILDREN.shutdownNow();
    }

    @TestFactory
    Stream<DynamicTest> everyMisuseLeavesTheJvmAndTheSolverWorking() {
        List<String> names = MisuseCase.names();
        assertTrue(names.size() >= 30, "the table has " + names.size() + " cases");
        Map<String, Future<ChildJvm.Outcome>> outcomes = new LinkedHashMap<>();
        for (String name : names) outcomes.put(name, CHILDREN.submit(() -> ChildJvm.run(MisuseCase.class, name)));
        return outcomes.entrySet().stream().map(e -> DynamicTest.dynamicTest(e.getKey(), () -> {
            ChildJvm.Outcome outcome = e.getValue().get();
            assertFalse(outcome.crashed(), () -> "child JVM crashed, status " + outcome.exitStatus()
                    + "\n" + outcome.stderr());
            assertEquals(0, outcome.exitStatus(), outcome::stderr);
        }));
    }
}
