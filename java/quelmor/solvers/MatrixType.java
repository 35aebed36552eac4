package quelmor.solvers;

import java.util.Locale;

/**
 * The three loaders of {@link PardisoSolver}, by the matrix type each one
 * gives the solver: the demo, the tests and the benchmark pick a loader here.
 */
public enum MatrixType {
    UNSYMMETRIC, SPD, INDEFINITE;

    /** Loads and analyses a with this type's loader; PARDISO's error code. */
    public int load(long handle, CsrMatrix a) {
        return switch (this) {
            case UNSYMMETRIC -> PardisoSolver.doSetMatrix(handle, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
            case SPD -> PardisoSolver.doSetSPDMatrix(handle, a.values, a.rowOffs, a.colIdxs, a.n, a.numVals());
            case INDEFINITE -> PardisoSolver.doSetSymmetricMatrix(handle, a.values, a.rowOffs, a.colIdxs, a.n,
                    a.numVals());
        };
    }

    /** The name command lines give this type. */
    public String argument() {
        return name().toLowerCase(Locale.ROOT);
    }

    /** The type a command line names; anything else is an IllegalArgumentException that says what it takes. */
    public static MatrixType ofArgument(String argument) {
        for (MatrixType type : values()) {
            if (type.argument().equals(argument)) return type;
        }
        throw new IllegalArgumentException("unknown matrix type \"" + argument
                + "\": give unsymmetric, spd or indefinite");
    }
}
