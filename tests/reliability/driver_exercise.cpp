// Walks Pardiso4 through every path it has, on the real MKL: each matrix
// type, each phase, storage growth and reuse, refused structures, phases out
// of order and a failed factorisation, with objects destroyed in every state.
// Meant to run under LeakSanitizer or valgrind: anything the object allocates
// and does not free, or any PARDISO memory not released, shows as a leak.
// Exit status 0 when every result is the expected one.
#include "pardisoMkl.h"
#include "sparse_matrices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int failures = 0;
int iterationsConverged = 0;

void expect(bool ok, const char* what, int value) {
    if (!ok) {
        std::fprintf(stderr, "driver_exercise: %s (%d)\n", what, value);
        ++failures;
    }
}

void solveEveryWay(Pardiso4& s, const CsrMatrix& a, int type) {
    std::vector<double> ones(a.size, 1.0);
    const std::vector<double> b = a.multiply(ones);
    std::vector<double> x(a.size);
    expect(load(s, a, type) == 0, "analysis", type);
    expect(s.factorMatrix() == 0, "factorisation", type);
    expect(s.solveMatrix(x.data(), const_cast<double*>(b.data())) == 0, "solve", type);
    expect(relativeResidual(a, x.data(), b.data()) < 1e-10, "residual of solve", type);

    std::vector<double> b3;
    for (int k = 0; k < 3; ++k) b3.insert(b3.end(), b.begin(), b.end());
    std::vector<double> x3(3 * a.size);
    expect(s.solveMatrix(x3.data(), b3.data(), 3) == 0, "solve with 3 right-hand sides", type);
    expect(relativeResidual(a, x3.data() + 2 * a.size, b.data()) < 1e-10, "residual of the third right-hand side",
           type);

    const std::vector<double> scaled = a.scaledValues(2.0);
    expect(s.factorMatrix(scaled.data()) == 0, "factorisation with new values", type);
    expect(s.factorAndSolve(a.values.data(), x.data(), const_cast<double*>(b.data()), 0) == 0,
           "factorisation and solve", type);
    expect(relativeResidual(a, x.data(), b.data()) < 1e-10, "residual of factorisation and solve", type);
    // x starts as NaN so that the direct solution above cannot pass for the iteration's.
    std::fill(x.begin(), x.end(), std::nan(""));
    const int report = s.iterativeSolve(nullptr, x.data(), const_cast<double*>(b.data()), 6);
    if (isTimingReport(report)) return;
    ++iterationsConverged;
    expect(report >= 0, "iterative solve report", report);
    expect(relativeResidual(a, x.data(), b.data()) < 1e-6, "residual of the iterative solve", type);
}

void misuse(Pardiso4& s, const CsrMatrix& good) {
    std::vector<double> x(good.size), b(good.size, 1.0);
    // Phases out of order on a fresh object.
    expect(s.factorMatrix() == -1, "factorisation with nothing loaded", 0);
    expect(s.solveMatrix(x.data(), b.data()) == -1, "solve with nothing loaded", 0);
    expect(s.iterativeSolve(nullptr, x.data(), b.data(), 6) < 0, "iterative solve with nothing loaded", 0);
    // Analysed but not factorised.
    expect(load(s, good, 11) == 0, "analysis before misuse", 0);
    expect(s.solveMatrix(x.data(), b.data()) == -1, "solve before factorisation", 0);
    expect(s.solveMatrix(x.data(), b.data(), 0) == -1, "solve with nrhs 0", 0);
    expect(s.factorAndSolve(nullptr, x.data(), b.data(), 308) == -1, "tolExp too large", 0);
    // Malformed structures: column past size, then unsorted columns, then a refused reload
    // after a good factorisation, which must leave nothing to solve with.
    CsrMatrix bad = good;
    bad.colIdxs.back() = good.size + 1;
    expect(load(s, bad, 11) == -1, "column past size", 0);
    expect(s.factorMatrix() == -1, "factorisation after a refused analysis", 0);
    bad = good;
    std::swap(bad.colIdxs[good.rowOffs[3] - 1], bad.colIdxs[good.rowOffs[3]]);
    expect(load(s, bad, 11) == -1, "columns out of order", 0);
    expect(load(s, good, 11) == 0 && s.factorMatrix() == 0, "good matrix after refusals", 0);
    bad.rowOffs[0] = 2;
    expect(load(s, bad, 11) == -1, "first row offset not 1", 0);
    expect(s.solveMatrix(x.data(), b.data()) == -1, "solve after a refused reload", 0);
    expect(s.setMatrix(good.values.data(), good.rowOffs.data(), good.colIdxs.data(), 0, 0, 11) == -1,
           "size 0", 0);
    expect(s.setMatrix(good.values.data(), good.rowOffs.data(), good.colIdxs.data(), good.size, -1, 11) == -1,
           "negative numVals", 0);
    // A positive definite matrix that is not: the factorisation fails, the solves are refused.
    const CsrMatrix indefinite = shiftedPoisson3d(3, 3.0);
    expect(load(s, indefinite, 2) == 0, "analysis of the not positive definite matrix", 0);
    expect(s.factorMatrix() == -4, "factorisation of the not positive definite matrix", 0);
    expect(s.solveMatrix(x.data(), b.data()) == -1, "solve after a failed factorisation", 0);
    expect(s.iterativeSolve(nullptr, x.data(), b.data(), 6) < 0, "iterative solve after a failure", 0);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const CsrMatrix spd = poisson3d(5), indefinite = shiftedPoisson3d(4, 2.0),
                    unsymmetric = convectionDiffusion3d(5, 0.3), small = convectionDiffusion3d(2, 0.3);
    for (int round = 0; round < rounds; ++round) {
        {
            // One object, every type in turn, growing and then reusing its storage.
            Pardiso4 s;
            s.setMaxRefinementSteps(3);
            s.setPivotPerturbation(10);
            solveEveryWay(s, small, 11);
            solveEveryWay(s, spd, 2);
            solveEveryWay(s, indefinite, -2);
            solveEveryWay(s, unsymmetric, 11);
            solveEveryWay(s, small, 11);
            expect(s.releaseMatrix() == 0, "release", 0);
            expect(s.releaseMatrix() == 0, "second release", 0);
        }
        {
            Pardiso4 s;
            misuse(s, unsymmetric);
        } // destroyed holding an analysed matrix whose factorisation failed
        {
            Pardiso4 s;
            expect(load(s, spd, 2) == 0 && s.factorMatrix() == 0, "factorised, then destroyed", 0);
        }
        {
            Pardiso4 s; // never loaded
        }
    }
    // The larger matrices take long enough to factorise that their iterations run.
    expect(iterationsConverged > 0, "no iterative solve ran its iteration", iterationsConverged);
    std::printf("driver_exercise: %d rounds, %d failures\n", rounds, failures);
    return failures == 0 ? 0 : 1;
}
