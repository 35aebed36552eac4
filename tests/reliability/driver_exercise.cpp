// Walks Pardiso4 through every path it has, on the real MKL: each matrix
// type, each phase, storage growth and reuse, refused structures, phases out
// of order and a failed factorisation, with objects destroyed in every state.
// Meant to run under LeakSanitizer or valgrind: anything the object allocates
// and does not free, or any PARDISO memory not released, shows as a leak.
// Exit status 0 when every result is the expected one.
#include "pardisoMkl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Csr {
    int n = 0;
    std::vector<int> rowOffs; // n entries, the closing one is the solver's
    std::vector<int> colIdxs;
    std::vector<double> values;
    bool upper = false;
    int numVals() const { return static_cast<int>(values.size()); }
};

// 7-point Laplacian on a k^3 grid, diagonal 6 - shift, convection makes it unsymmetric.
Csr poisson(int k, double shift, double convection) {
    Csr a;
    a.n = k * k * k;
    a.upper = convection == 0;
    const int offsets[] = {-k * k, -k, -1, 0, 1, k, k * k};
    for (int i = 0; i < a.n; ++i) {
        a.rowOffs.push_back(a.numVals() + 1);
        const int x = i % k, y = (i / k) % k, z = i / (k * k);
        const bool inside[] = {z > 0, y > 0, x > 0, true, x < k - 1, y < k - 1, z < k - 1};
        for (int d = 0; d < 7; ++d) {
            if (!inside[d] || (a.upper && offsets[d] < 0)) continue;
            a.colIdxs.push_back(i + offsets[d] + 1);
            a.values.push_back(offsets[d] == 0 ? 6.0 - shift : -1.0 + (offsets[d] > 0 ? convection : -convection));
        }
    }
    return a;
}

std::vector<double> multiply(const Csr& a, const std::vector<double>& x, int offset = 0) {
    std::vector<double> y(a.n, 0.0);
    for (int row = 0; row < a.n; ++row) {
        const int end = row + 1 < a.n ? a.rowOffs[row + 1] - 1 : a.numVals();
        for (int p = a.rowOffs[row] - 1; p < end; ++p) {
            const int col = a.colIdxs[p] - 1;
            y[row] += a.values[p] * x[offset + col];
            if (a.upper && col != row) y[col] += a.values[p] * x[offset + row];
        }
    }
    return y;
}

double residual(const Csr& a, const double* x, const std::vector<double>& b) {
    std::vector<double> xs(x, x + a.n);
    const std::vector<double> ax = multiply(a, xs);
    double r = 0, nb = 0;
    for (int i = 0; i < a.n; ++i) {
        r += (ax[i] - b[i]) * (ax[i] - b[i]);
        nb += b[i] * b[i];
    }
    return std::sqrt(r / nb);
}

int failures = 0;
int iterationsConverged = 0;

// MKL abandons its iteration with the report -10*it-5 ("the factorisation is
// too fast for this matrix: use the direct method") when its clock rates the
// factorisation faster than the iteration. That depends on timing alone: on the
// 8-row matrix here about one call in three, at random. It is no fault, and x
// then holds the direct solution from the held factors, not the iteration's.
bool isTimingReport(int report) { return report < 0 && report % 10 == -5; }

void expect(bool ok, const char* what, int value) {
    if (!ok) {
        std::fprintf(stderr, "driver_exercise: %s (%d)\n", what, value);
        ++failures;
    }
}

int load(Pardiso4& s, const Csr& a, int type) {
    return s.setMatrix(a.values.data(), a.rowOffs.data(), a.colIdxs.data(), a.n, a.numVals(), type);
}

void solveEveryWay(Pardiso4& s, const Csr& a, int type) {
    std::vector<double> ones(a.n, 1.0);
    const std::vector<double> b = multiply(a, ones);
    std::vector<double> x(a.n);
    expect(load(s, a, type) == 0, "analysis", type);
    expect(s.factorMatrix() == 0, "factorisation", type);
    expect(s.solveMatrix(x.data(), const_cast<double*>(b.data())) == 0, "solve", type);
    expect(residual(a, x.data(), b) < 1e-10, "residual of solve", type);

    std::vector<double> b3;
    for (int k = 0; k < 3; ++k) b3.insert(b3.end(), b.begin(), b.end());
    std::vector<double> x3(3 * a.n);
    expect(s.solveMatrix(x3.data(), b3.data(), 3) == 0, "solve with 3 right-hand sides", type);
    expect(residual(a, x3.data() + 2 * a.n, b) < 1e-10, "residual of the third right-hand side", type);

    std::vector<double> scaled(a.values);
    for (double& v : scaled) v *= 2.0;
    expect(s.factorMatrix(scaled.data()) == 0, "factorisation with new values", type);
    expect(s.factorAndSolve(a.values.data(), x.data(), const_cast<double*>(b.data()), 0) == 0,
           "factorisation and solve", type);
    expect(residual(a, x.data(), b) < 1e-10, "residual of factorisation and solve", type);
    // x starts as NaN so that the direct solution above cannot pass for the iteration's.
    std::fill(x.begin(), x.end(), std::nan(""));
    const int report = s.iterativeSolve(nullptr, x.data(), const_cast<double*>(b.data()), 6);
    if (isTimingReport(report)) return;
    ++iterationsConverged;
    expect(report >= 0, "iterative solve report", report);
    expect(residual(a, x.data(), b) < 1e-6, "residual of the iterative solve", type);
}

void misuse(Pardiso4& s, const Csr& good) {
    std::vector<double> x(good.n), b(good.n, 1.0);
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
    Csr bad = good;
    bad.colIdxs.back() = good.n + 1;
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
    expect(s.setMatrix(good.values.data(), good.rowOffs.data(), good.colIdxs.data(), good.n, -1, 11) == -1,
           "negative numVals", 0);
    // A positive definite matrix that is not: the factorisation fails, the solves are refused.
    const Csr indefinite = poisson(3, 3.0, 0);
    expect(load(s, indefinite, 2) == 0, "analysis of the not positive definite matrix", 0);
    expect(s.factorMatrix() == -4, "factorisation of the not positive definite matrix", 0);
    expect(s.solveMatrix(x.data(), b.data()) == -1, "solve after a failed factorisation", 0);
    expect(s.iterativeSolve(nullptr, x.data(), b.data(), 6) < 0, "iterative solve after a failure", 0);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const Csr spd = poisson(5, 0, 0), indefinite = poisson(4, 2.0, 0), unsymmetric = poisson(5, 0, 0.3);
    const Csr small = poisson(2, 0, 0.3);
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
