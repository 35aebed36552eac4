// Pardiso4 against the real Intel MKL: what the solver reports for real
// matrices of each type, residuals checked against the matrix itself, and the
// refusals that keep MKL away from input and call orders that crash it or make
// it return garbage as success.
#include "pardisoMkl.h"
#include "sparse_matrices.h"

#include <gtest/gtest.h>
#include <mkl_service.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr int UNSYMMETRIC = Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC;
constexpr int SPD = Pardiso4::MATRIX_TYPE_REAL_SPD;
constexpr int INDEFINITE = Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;

const char* const ANALYSIS_MESSAGE = "\nPardiso: ERROR during symbolic factorization: %d\n";
const char* const FACTOR_MESSAGE = "\nPardiso: ERROR during numeric factorization: %d\n";
const char* const FACTOR_SOLVE_MESSAGE = "\nPardiso: ERROR during numeric factor and solve: %d\n";
const char* const SOLVE_MESSAGE = "\nPardiso: ERROR during solution: %d\n";

std::string message(const char* format, int code) {
    char text[128];
    std::snprintf(text, sizeof text, format, code);
    return text;
}

CsrMatrix dataFile(const std::string& name) {
    return readMatrixMarket(std::string(TEST_DATA_DIR) + "/" + name + ".mtx");
}

// A solution with no two neighbouring entries alike, so that a permuted or
// shifted answer cannot pass.
std::vector<double> knownSolution(int size, int seed = 0) {
    std::vector<double> x(size);
    for (int i = 0; i < size; ++i) x[i] = 1.0 + 0.25 * ((i + seed) % 7) - 0.1 * ((i * 3 + seed) % 5);
    return x;
}

double relativeDifference(const std::vector<double>& x, const std::vector<double>& y) {
    double d2 = 0.0, y2 = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        d2 += (x[i] - y[i]) * (x[i] - y[i]);
        y2 += y[i] * y[i];
    }
    return std::sqrt(d2) / std::sqrt(y2);
}

std::vector<double> scaled(const std::vector<double>& v, double factor) {
    std::vector<double> out(v);
    for (double& e : out) e *= factor;
    return out;
}

CsrMatrix withValues(CsrMatrix m, const std::vector<double>& values) {
    m.values = values;
    return m;
}

// [[1 2] [2 1]]: symmetric with eigenvalues 3 and -1, so a Cholesky
// factorisation meets a negative pivot in its second equation.
CsrMatrix indefinite2x2() { return fromTriplets(2, true, {1, 1, 2}, {1, 2, 2}, {1.0, 2.0, 1.0}); }

// A saddle-point matrix [[2 0 1] [0 3 1] [1 1 0]]: its zero diagonal entry is
// not stored. Inertia 2+ / 1-.
CsrMatrix saddlePoint3x3() {
    return fromTriplets(3, true, {1, 1, 2, 2}, {1, 3, 2, 3}, {2.0, 1.0, 3.0, 1.0});
}

// ---------------------------------------------------------------------------
// Analysis and storage

TEST(Analysis, ReportsFactorSizeAndMemoryForEachTypeAndReleases) {
    struct Case { const char* file; int type; };
    for (const Case& c : {Case{"bcsstk03", SPD}, Case{"tumorAntiAngiogenesis_2", INDEFINITE},
                          Case{"west0479", UNSYMMETRIC}}) {
        SCOPED_TRACE(std::string(c.file) + " type " + std::to_string(c.type));
        const CsrMatrix m = dataFile(c.file);
        Pardiso4 solver;
        CaptureStdout();
        ASSERT_EQ(0, load(solver, m, c.type));
        EXPECT_EQ("", GetCapturedStdout());
        EXPECT_EQ(m.size, solver.getSize());
        EXPECT_EQ(m.numVals(), solver.getNumVals());
        // The factors hold at least the stored pattern.
        EXPECT_GE(solver.getNumNonZerosInFactors(), m.numVals());
        EXPECT_GT(solver.getAnalysisMemoryUsage(), 0);
        EXPECT_GE(solver.getPeakAnalysisMemoryUsage(), solver.getAnalysisMemoryUsage());

        const int capacity = solver.sizeCapacity;
        const int valsCapacity = solver.numValsCapacity;
        EXPECT_EQ(0, solver.releaseMatrix());
        EXPECT_EQ(0, solver.getSize());
        EXPECT_EQ(m.numVals(), solver.getNumVals());
        EXPECT_EQ(capacity, solver.sizeCapacity);
        EXPECT_EQ(valsCapacity, solver.numValsCapacity);
        EXPECT_EQ(0, solver.releaseMatrix());  // nothing left to release
    }
}

TEST(Analysis, SmallerMatrixReusesTheStorageAndLargerOneGrowsIt) {
    const CsrMatrix big = dataFile("494_bus");
    const CsrMatrix small = dataFile("west0067");
    Pardiso4 solver;
    ASSERT_EQ(0, load(solver, big, SPD));
    EXPECT_EQ(big.size, solver.sizeCapacity);
    EXPECT_EQ(big.numVals(), solver.numValsCapacity);
    // The work vectors reach Java callers: never uninitialised memory.
    for (int i = 0; i < big.size; ++i) {
        ASSERT_EQ(0.0, solver.xBuffer[i]) << i;
        ASSERT_EQ(0.0, solver.bBuffer[i]) << i;
    }

    const double* values = solver.values;
    const int* rowOffs = solver.rowOffs;
    const int* colIdxs = solver.colIdxs;
    const double* xBuffer = solver.xBuffer;
    const double* bBuffer = solver.bBuffer;
    ASSERT_EQ(0, load(solver, small, UNSYMMETRIC));
    EXPECT_EQ(values, solver.values);
    EXPECT_EQ(rowOffs, solver.rowOffs);
    EXPECT_EQ(colIdxs, solver.colIdxs);
    EXPECT_EQ(xBuffer, solver.xBuffer);
    EXPECT_EQ(bBuffer, solver.bBuffer);
    EXPECT_EQ(big.size, solver.sizeCapacity);
    EXPECT_EQ(big.numVals(), solver.numValsCapacity);
    EXPECT_EQ(small.size, solver.getSize());
    EXPECT_EQ(small.numVals(), solver.getNumVals());
    EXPECT_EQ(small.numVals() + 1, solver.rowOffs[small.size]);
    // The figures are the small matrix's own, as a new object reports them.
    Pardiso4 reference;
    ASSERT_EQ(0, load(reference, small, UNSYMMETRIC));
    EXPECT_EQ(reference.getNumNonZerosInFactors(), solver.getNumNonZerosInFactors());
    EXPECT_EQ(reference.getAnalysisMemoryUsage(), solver.getAnalysisMemoryUsage());

    // The reused arrays really hold the small matrix: it solves.
    std::vector<double> b = small.multiply(knownSolution(small.size)), x(small.size);
    ASSERT_EQ(0, solver.factorAndSolve(nullptr, x.data(), b.data(), 0));
    EXPECT_LE(relativeResidual(small, x.data(), b.data()), 1e-10);

    const CsrMatrix bigger = poisson3d(10);
    ASSERT_EQ(0, load(solver, bigger, SPD));
    EXPECT_EQ(bigger.size, solver.sizeCapacity);
    EXPECT_EQ(bigger.numVals(), solver.numValsCapacity);
    for (int i = 0; i < bigger.size; ++i) ASSERT_EQ(0.0, solver.xBuffer[i]) << i;
    b = bigger.multiply(knownSolution(bigger.size));
    x.assign(bigger.size, 0.0);
    ASSERT_EQ(0, solver.factorAndSolve(nullptr, x.data(), b.data(), 0));
    EXPECT_LE(relativeResidual(bigger, x.data(), b.data()), 1e-10);
}

// MKL's Intel threading layer on this OpenMP runtime fails every analysis that
// runs on two threads or more with -3; only a large enough matrix makes the
// analysis go parallel at all.
TEST(Analysis, MultiThreadedAnalysisOfA27000RowPoissonMatrix) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "single-core machine";
    ASSERT_GE(MKL_Domain_Get_Max_Threads(MKL_DOMAIN_ALL), 2)
        << "MKL runs on one thread: this test needs the default thread count "
           "(unset MKL_NUM_THREADS / OMP_NUM_THREADS)";
    struct Case { bool upperOnly; int type; };
    for (const Case& c : {Case{true, SPD}, Case{false, UNSYMMETRIC}}) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const CsrMatrix m = poisson3d(30, c.upperOnly);
        ASSERT_EQ(27000, m.size);
        Pardiso4 solver;
        ASSERT_EQ(0, load(solver, m, c.type));
        EXPECT_GT(solver.getNumNonZerosInFactors(), m.numVals());
        std::vector<double> b = m.multiply(knownSolution(m.size)), x(m.size);
        ASSERT_EQ(0, solver.factorAndSolve(nullptr, x.data(), b.data(), 0));
        EXPECT_LE(relativeResidual(m, x.data(), b.data()), 1e-10);
    }
}

// ---------------------------------------------------------------------------
// Factorisation and solves over a table of matrices and types

struct MatrixCase {
    std::string name;
    std::function<CsrMatrix()> build;
    int type;
    double tolerance;       // on ||Ax - b|| / ||b||
    int positiveEigenvalues;  // expected inertia; -1 and -1 unless type -2
    int negativeEigenvalues;
};

std::ostream& operator<<(std::ostream& os, const MatrixCase& c) { return os << c.name; }

// Every matrix here is well enough conditioned for a backward-stable solve to
// reach 1e-10 (seen: 1e-15 and below); the tolerance is per matrix so that a
// harder one can be added with its own figure.
const MatrixCase matrixCases[] = {
    {"bcsstk03_spd", [] { return dataFile("bcsstk03"); }, SPD, 1e-10, -1, -1},
    {"bcsstk03_indefinite", [] { return dataFile("bcsstk03"); }, INDEFINITE, 1e-10, 112, 0},
    {"bus494_spd", [] { return dataFile("494_bus"); }, SPD, 1e-10, -1, -1},
    {"tumor_indefinite", [] { return dataFile("tumorAntiAngiogenesis_2"); }, INDEFINITE, 1e-10, 183, 122},
    {"saddle3_indefinite", saddlePoint3x3, INDEFINITE, 1e-10, 2, 1},
    {"west0067_unsymmetric", [] { return dataFile("west0067"); }, UNSYMMETRIC, 1e-10, -1, -1},
    {"west0479_unsymmetric", [] { return dataFile("west0479"); }, UNSYMMETRIC, 1e-10, -1, -1},
    {"poisson8_spd", [] { return poisson3d(8); }, SPD, 1e-10, -1, -1},
    {"poisson8_indefinite", [] { return poisson3d(8); }, INDEFINITE, 1e-10, 512, 0},
    {"poisson8_full_unsymmetric", [] { return poisson3d(8, false); }, UNSYMMETRIC, 1e-10, -1, -1},
};

class SolveRealMatrix : public testing::TestWithParam<MatrixCase> {
protected:
    void SetUp() override {
        m = GetParam().build();
        tolerance = GetParam().tolerance;
        xTrue = knownSolution(m.size);
        b = m.multiply(xTrue);
        ASSERT_EQ(0, load(solver, m, GetParam().type));
    }

    void expectInertia() {
        EXPECT_EQ(GetParam().positiveEigenvalues, solver.getNumPosEigenvalues());
        EXPECT_EQ(GetParam().negativeEigenvalues, solver.getNumNegEigenvalues());
    }

    CsrMatrix m;
    double tolerance = 0;
    std::vector<double> xTrue, b;
    Pardiso4 solver;
};

TEST_P(SolveRealMatrix, ResidualsAfterEachWayOfSolving) {
    std::vector<double> x(m.size, 0.0);
    solver.numRefinementSteps = -99;
    ASSERT_EQ(0, solver.factorAndSolve(nullptr, x.data(), b.data(), 0));
    EXPECT_LE(relativeResidual(m, x.data(), b.data()), tolerance) << "factorAndSolve";
    EXPECT_GE(solver.getNumRefinementSteps(), 0);
    expectInertia();

    x.assign(m.size, 0.0);
    solver.numPerturbedPivots = -99;
    ASSERT_EQ(0, solver.factorMatrix());
    expectInertia();
    EXPECT_GE(solver.getNumPerturbedPivots(), 0);
    solver.numRefinementSteps = -99;
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_LE(relativeResidual(m, x.data(), b.data()), tolerance) << "factorMatrix + solveMatrix";
    EXPECT_GE(solver.getNumRefinementSteps(), 0);

    // Three right-hand sides one after another, each with its own solution.
    const int n = m.size;
    std::vector<double> b3, x3(3 * n, 0.0);
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> bk = m.multiply(knownSolution(n, 3 * k + 1));
        b3.insert(b3.end(), bk.begin(), bk.end());
    }
    ASSERT_EQ(0, solver.solveMatrix(x3.data(), b3.data(), 3));
    for (int k = 0; k < 3; ++k)
        EXPECT_LE(relativeResidual(m, x3.data() + k * n, b3.data() + k * n), tolerance)
            << "right-hand side " << k << " of 3";
    EXPECT_EQ(1, solver.nrhs);

    // The one-right-hand-side form afterwards touches one vector only.
    std::vector<double> xTail(3 * n, 7.0);
    ASSERT_EQ(0, solver.solveMatrix(xTail.data(), b3.data()));
    EXPECT_LE(relativeResidual(m, xTail.data(), b3.data()), tolerance);
    for (int i = n; i < 3 * n; ++i) ASSERT_EQ(7.0, xTail[i]) << i;
}

// Each step takes another multiple of the values, so a step that ignored its
// values would land on the previous step's solution.
TEST_P(SolveRealMatrix, NewValuesOfTheSamePatternChangeTheSolution) {
    std::vector<double> x1(m.size, 0.0), x(m.size, 0.0);
    ASSERT_EQ(0, solver.factorMatrix());
    ASSERT_EQ(0, solver.solveMatrix(x1.data(), b.data()));

    const std::vector<double> values2 = m.scaledValues(2.0);
    ASSERT_EQ(0, solver.factorMatrix(values2.data()));
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_LE(relativeDifference(x, scaled(x1, 0.5)), 1e-8) << "factorMatrix(values)";
    EXPECT_LE(relativeResidual(withValues(m, values2), x.data(), b.data()), tolerance);

    const std::vector<double> values4 = m.scaledValues(4.0);
    x.assign(m.size, 0.0);
    ASSERT_EQ(0, solver.factorAndSolve(values4.data(), x.data(), b.data(), 0));
    EXPECT_LE(relativeDifference(x, scaled(x1, 0.25)), 1e-8) << "factorAndSolve(values)";
    EXPECT_LE(relativeResidual(withValues(m, values4), x.data(), b.data()), tolerance);

    // The factors of 4A precondition the iteration on 8A.
    const std::vector<double> values8 = m.scaledValues(8.0);
    x.assign(m.size, 0.0);
    const int report = solver.iterativeSolve(values8.data(), x.data(), b.data(), 12);
    if (!isTimingReport(report)) {
        EXPECT_GT(report, 0);
        EXPECT_LE(relativeDifference(x, scaled(x1, 0.125)), 1e-8) << "iterativeSolve(values)";
    }

    // The iterative solve left 8A held: a plain factorisation now uses it.
    x.assign(m.size, 0.0);
    ASSERT_EQ(0, solver.factorMatrix());
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_LE(relativeDifference(x, scaled(x1, 0.125)), 1e-8) << "held values after iterativeSolve";
    expectInertia();  // a positive multiple keeps the inertia
}

TEST_P(SolveRealMatrix, IterativeSolveConvergesAndRecordsRefinementSteps) {
    std::vector<double> x(m.size, 0.0);
    ASSERT_EQ(0, solver.factorMatrix());
    solver.numRefinementSteps = -99;
    CaptureStdout();
    const int report = solver.iterativeSolve(nullptr, x.data(), b.data(), 10);
    EXPECT_EQ("", GetCapturedStdout());
    // MKL reports the number of iterations it took; the factors of A itself
    // make it converge at once.
    if (!isTimingReport(report)) {
        EXPECT_GT(report, 0);
        EXPECT_LE(report, 10);
        EXPECT_GE(solver.getNumRefinementSteps(), 0);
        EXPECT_LE(relativeResidual(m, x.data(), b.data()), tolerance);
    }

    // A plain solve after it is a direct solve again.
    x.assign(m.size, 0.0);
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_LE(relativeResidual(m, x.data(), b.data()), tolerance);
}

INSTANTIATE_TEST_SUITE_P(RealMkl, SolveRealMatrix, testing::ValuesIn(matrixCases),
                         [](const testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Right-hand sides of every scale on each route to a solution. MKL's iteration
// works with inner products of x and b and with squares of x: unguarded, its
// conjugate-gradient iteration never returns on a zero b or a solution below
// about 2e-162 (as here: bcsstk03's entries reach 1.7e11), and its unsymmetric
// iteration fails on both with a NaN x; once x * b passes about 1e304 every
// type fails, the symmetric ones often with a NaN x reported as success, and
// once it falls below about 1e-308 an iteration that really iterates (the
// route on new values) returns a wrong x as success or fails.

enum class Rhs { Zero, Tiny, Ordinary, Huge, HugeOnHugeMatrix, TinyOnTinyMatrix };
enum class Route { FactorAndSolveDirect, FactorAndSolveIterative, IterativeSolve, IterativeSolveNewValues };

using RhsCase = std::tuple<int, Rhs, Route>;

// The matrix is a real one times `matrix`, the solution a known one times
// `solution`: b is near their product times the matrix's own entries.
struct RhsScale {
    const char* name;
    double solution;
    double matrix;
};

RhsScale rhsScale(Rhs rhs) {
    switch (rhs) {
    case Rhs::Zero: return {"zero_b", 0.0, 1.0};
    case Rhs::Tiny: return {"tiny_b", 1e-200, 1.0};
    case Rhs::Ordinary: return {"ordinary_b", 1.0, 1.0};
    case Rhs::Huge: return {"huge_b", 1e250, 1.0};
    case Rhs::HugeOnHugeMatrix: return {"huge_b_huge_matrix", 1e80, 1e200};
    case Rhs::TinyOnTinyMatrix: return {"tiny_b_tiny_matrix", 1e-80, 1e-200};
    }
    return {"?", 0.0, 0.0};
}

std::ostream& operator<<(std::ostream& os, Rhs rhs) { return os << rhsScale(rhs).name; }
std::ostream& operator<<(std::ostream& os, Route route) {
    return os << (route == Route::FactorAndSolveDirect      ? "factorAndSolve tolExp 0"
                  : route == Route::FactorAndSolveIterative ? "factorAndSolve tolExp 8"
                  : route == Route::IterativeSolve          ? "iterativeSolve"
                                                            : "iterativeSolve on new values");
}

std::string rhsCaseName(const testing::TestParamInfo<RhsCase>& info) {
    const auto [type, rhs, route] = info.param;
    const char* types[] = {"indefinite", "spd", "unsymmetric"};
    const char* routes[] = {"factorAndSolve_tolExp0", "factorAndSolve_tolExp8", "iterativeSolve",
                            "iterativeSolve_newValues"};
    return std::string(types[type == INDEFINITE ? 0 : type == SPD ? 1 : 2]) + "_" + rhsScale(rhs).name + "_" +
           routes[static_cast<int>(route)];
}

class RightHandSideScale : public testing::TestWithParam<RhsCase> {};

TEST_P(RightHandSideScale, SolvesTheSystemAsGivenAndKeepsTheFactorisation) {
    const auto [type, rhs, route] = GetParam();
    const RhsScale scale = rhsScale(rhs);
    CsrMatrix m = dataFile(type == SPD ? "bcsstk03" : type == INDEFINITE ? "tumorAntiAngiogenesis_2" : "west0479");
    // The matrix is loaded at its own scale: MKL's unsymmetric analysis fixes
    // a scaling that a factorisation of values 1e13 times smaller no longer fits.
    m.values = m.scaledValues(scale.matrix);
    const int n = m.size;
    Pardiso4 solver;
    ASSERT_EQ(0, load(solver, m, type));
    ASSERT_EQ(0, solver.factorMatrix());
    // The solution of the unscaled right-hand side, by the plain solve.
    const std::vector<double> b0 = m.multiply(knownSolution(n));
    std::vector<double> x0(n);
    ASSERT_EQ(0, solver.solveMatrix(x0.data(), const_cast<double*>(b0.data())));

    std::vector<double> b = scaled(b0, scale.solution);
    const std::vector<double> bGiven = b;
    std::vector<double> x(n, std::nan(""));
    // The factorisations take new values, 2A, so that keeping the old
    // factors instead of factorising shows in the solutions; the iteration
    // on new values runs on 1.5A with the factors of A.
    const std::vector<double> doubled = m.scaledValues(2.0);
    const std::vector<double> oneAndAHalf = m.scaledValues(1.5);
    double solutionFactor = 0.5;
    double tolerance = 1e-9;
    int result = 0;
    switch (route) {
    case Route::FactorAndSolveDirect:
        result = solver.factorAndSolve(doubled.data(), x.data(), b.data(), 0);
        break;
    case Route::FactorAndSolveIterative:
        result = solver.factorAndSolve(doubled.data(), x.data(), b.data(), 8);
        break;
    case Route::IterativeSolve:
        solutionFactor = 1.0;
        result = solver.iterativeSolve(nullptr, x.data(), b.data(), 8);
        break;
    case Route::IterativeSolveNewValues:
        solutionFactor = 1.0 / 1.5;
        tolerance = 1e-8;
        result = solver.iterativeSolve(oneAndAHalf.data(), x.data(), b.data(), 12);
        break;
    }
    const bool iterative = route == Route::IterativeSolve || route == Route::IterativeSolveNewValues;
    if (!iterative || rhs == Rhs::Zero) {
        EXPECT_EQ(0, result);
    } else {
        EXPECT_TRUE(result >= 0 || isTimingReport(result)) << result;
    }
    EXPECT_EQ(bGiven, b) << "b is the caller's, bit for bit";
    if (rhs == Rhs::Zero) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(0.0, x[i]) << i;
    } else if (route != Route::IterativeSolveNewValues || !isTimingReport(result)) {
        EXPECT_LE(relativeDifference(scaled(x, 1.0 / scale.solution), scaled(x0, solutionFactor)), tolerance);
    }

    // The factors now held serve a plain solve. (After the iteration on new
    // values a plain solve refines the old factors' answer against the new
    // values held, which answers neither system: that route ends here.)
    if (route == Route::IterativeSolveNewValues) return;
    std::vector<double> xAfter(n);
    ASSERT_EQ(0, solver.solveMatrix(xAfter.data(), const_cast<double*>(b0.data())));
    EXPECT_LE(relativeDifference(xAfter, scaled(x0, solutionFactor)), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(RealMkl, RightHandSideScale,
                         testing::Combine(testing::Values(SPD, INDEFINITE, UNSYMMETRIC),
                                          testing::Values(Rhs::Zero, Rhs::Tiny, Rhs::Ordinary, Rhs::Huge,
                                                          Rhs::HugeOnHugeMatrix, Rhs::TinyOnTinyMatrix),
                                          testing::Values(Route::FactorAndSolveDirect,
                                                          Route::FactorAndSolveIterative,
                                                          Route::IterativeSolve,
                                                          Route::IterativeSolveNewValues)),
                         rhsCaseName);

// What must stay clear of underflow is the solution, not b: an ordinary b on a
// matrix of entries near 1e200 needs the scaling as much as a tiny b does.
TEST(RightHandSideScale, OrdinaryBOnAHugeMatrix) {
    for (const int type : {SPD, INDEFINITE, UNSYMMETRIC}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const CsrMatrix m = poisson3d(5, type != UNSYMMETRIC);
        const std::vector<double> huge = m.scaledValues(1e200);
        Pardiso4 solver;
        ASSERT_EQ(0, load(solver, m, type));
        ASSERT_EQ(0, solver.factorMatrix());
        std::vector<double> b = m.multiply(knownSolution(m.size)), x0(m.size), x(m.size, std::nan(""));
        ASSERT_EQ(0, solver.solveMatrix(x0.data(), b.data()));

        ASSERT_EQ(0, solver.factorAndSolve(huge.data(), x.data(), b.data(), 8));
        EXPECT_LE(relativeDifference(scaled(x, 1e200), x0), 1e-9) << "factorAndSolve";
        x.assign(m.size, std::nan(""));
        const int report = solver.iterativeSolve(nullptr, x.data(), b.data(), 8);
        EXPECT_TRUE(report >= 0 || isTimingReport(report)) << report;
        EXPECT_LE(relativeDifference(scaled(x, 1e200), x0), 1e-9) << "iterativeSolve";
    }
}

// ---------------------------------------------------------------------------
// A success carries a finite solution. MKL's direct solve reports success
// with x all NaN, and no perturbed pivot to warn, when its default scaling of
// an unsymmetric matrix meets a row of stored zeros or of subnormal numbers
// (not singular), and on every type when the solution lies beyond the range
// of doubles. Each direct path must answer with a failure or a finite x, and
// with x = 0 exactly for b = 0.

// The same matrix with the stored entries of one row multiplied by factor.
CsrMatrix withRowScaled(CsrMatrix m, int row, double factor) {
    for (int pos = m.rowOffs[row] - 1; pos < m.rowOffs[row + 1] - 1; ++pos) m.values[pos] *= factor;
    return m;
}

struct NetCase {
    const char* name;
    std::function<CsrMatrix()> build;
    int type;
    std::function<std::vector<double>(const CsrMatrix&)> rightHandSide;
};

std::vector<double> consistentB(const CsrMatrix& m) { return m.multiply(knownSolution(m.size)); }

// 3D Poisson times 1e-10 with b = 1e300: x near 1e309 and beyond.
CsrMatrix tinyPoisson(int type) {
    CsrMatrix m = poisson3d(8, type != UNSYMMETRIC);
    m.values = m.scaledValues(1e-10);
    return m;
}
std::vector<double> hugeB(const CsrMatrix& m) { return std::vector<double>(m.size, 1e300); }

const NetCase netCases[] = {
    // [[2 1] [0 0]] with both zeros stored, and a b it has no answer for.
    {"zero_row_2x2", [] { return fromTriplets(2, false, {1, 1, 2, 2}, {1, 2, 1, 2}, {2.0, 1.0, 0.0, 0.0}); },
     UNSYMMETRIC, [](const CsrMatrix&) { return std::vector<double>{1.0, 1.0}; }},
    {"west0479_zero_row", [] { return withRowScaled(dataFile("west0479"), 239, 0.0); }, UNSYMMETRIC, consistentB},
    {"west0067_subnormal_row", [] { return withRowScaled(dataFile("west0067"), 33, 1e-310); }, UNSYMMETRIC,
     consistentB},
    {"poisson_overflow_unsymmetric", [] { return tinyPoisson(UNSYMMETRIC); }, UNSYMMETRIC, hugeB},
    {"poisson_overflow_spd", [] { return tinyPoisson(SPD); }, SPD, hugeB},
    {"poisson_overflow_indefinite", [] { return tinyPoisson(INDEFINITE); }, INDEFINITE, hugeB},
};

enum class DirectPath { FactorAndSolve, FactorAndSolveZeroB, Solve, SolveSeveral };

const char* pathName(DirectPath path) {
    const char* names[] = {"factorAndSolve_tolExp0", "factorAndSolve_tolExp8_zeroB", "solveMatrix",
                           "solveMatrix_2rhs"};
    return names[static_cast<int>(path)];
}

std::ostream& operator<<(std::ostream& os, const NetCase& c) { return os << c.name; }
std::ostream& operator<<(std::ostream& os, DirectPath path) { return os << pathName(path); }

using NetParam = std::tuple<NetCase, DirectPath>;

std::string netCaseName(const testing::TestParamInfo<NetParam>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + pathName(std::get<1>(info.param));
}

class FiniteSolution : public testing::TestWithParam<NetParam> {};

TEST_P(FiniteSolution, OrAFailureOnEveryDirectPath) {
    const auto& [c, path] = GetParam();
    const CsrMatrix m = c.build();
    const bool zeroB = path == DirectPath::FactorAndSolveZeroB;
    std::vector<double> b = zeroB ? std::vector<double>(m.size, 0.0) : c.rightHandSide(m);
    if (path == DirectPath::SolveSeveral) {
        const std::vector<double> column = b;
        b.insert(b.end(), column.begin(), column.end());
    }
    std::vector<double> x(b.size(), 7.0);
    Pardiso4 solver;
    ASSERT_EQ(0, load(solver, m, c.type));
    const bool solves = path == DirectPath::Solve || path == DirectPath::SolveSeveral;
    if (solves) {
        ASSERT_EQ(0, solver.factorMatrix());
    }

    int result = 0;
    CaptureStdout();
    switch (path) {
    case DirectPath::FactorAndSolve: result = solver.factorAndSolve(nullptr, x.data(), b.data(), 0); break;
    case DirectPath::FactorAndSolveZeroB: result = solver.factorAndSolve(nullptr, x.data(), b.data(), 8); break;
    case DirectPath::Solve: result = solver.solveMatrix(x.data(), b.data()); break;
    case DirectPath::SolveSeveral: result = solver.solveMatrix(x.data(), b.data(), 2); break;
    }
    const std::string printed = GetCapturedStdout();
    if (result != 0) {
        EXPECT_EQ(message(solves ? SOLVE_MESSAGE : FACTOR_SOLVE_MESSAGE, result), printed);
        return;
    }
    EXPECT_EQ("", printed);
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(std::isfinite(x[i])) << "x[" << i << "] = " << x[i] << " after a success";
        if (zeroB) {
            ASSERT_EQ(0.0, x[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RealMkl, FiniteSolution,
                         testing::Combine(testing::ValuesIn(netCases),
                                          testing::Values(DirectPath::FactorAndSolve, DirectPath::FactorAndSolveZeroB,
                                                          DirectPath::Solve, DirectPath::SolveSeveral)),
                         netCaseName);

// ---------------------------------------------------------------------------
// A positive definite factorisation that fails

TEST(PositiveDefiniteFailure, ReportsItsCodeAndPivotAndKeepsEarlierFigures) {
    Pardiso4 solver;
    ASSERT_EQ(0, load(solver, dataFile("tumorAntiAngiogenesis_2"), INDEFINITE));
    ASSERT_EQ(0, solver.factorMatrix());
    ASSERT_EQ(183, solver.getNumPosEigenvalues());
    ASSERT_EQ(122, solver.getNumNegEigenvalues());
    const int memory = solver.getFactorSolveMemoryUsage();
    ASSERT_GT(memory, 0);

    const CsrMatrix m = indefinite2x2();
    ASSERT_EQ(0, load(solver, m, SPD));
    CaptureStdout();
    EXPECT_EQ(-4, solver.factorMatrix());
    EXPECT_EQ(message(FACTOR_MESSAGE, -4), GetCapturedStdout());
    EXPECT_EQ(1, solver.getSPDZeroPivot());  // MKL names the first equation whose pivot is not positive
    EXPECT_EQ(183, solver.getNumPosEigenvalues());
    EXPECT_EQ(122, solver.getNumNegEigenvalues());
    EXPECT_EQ(memory, solver.getFactorSolveMemoryUsage());

    std::vector<double> x(2, 0.0), b = {1.0, 1.0};
    solver.spdZeroPivot = 0;
    CaptureStdout();
    EXPECT_EQ(-4, solver.factorAndSolve(nullptr, x.data(), b.data(), 0));
    EXPECT_EQ(message(FACTOR_SOLVE_MESSAGE, -4), GetCapturedStdout());
    EXPECT_EQ(1, solver.getSPDZeroPivot());
    EXPECT_EQ(183, solver.getNumPosEigenvalues());
    EXPECT_EQ(memory, solver.getFactorSolveMemoryUsage());

    // New values of the same pattern that are positive definite: [[2 1] [1 2]].
    const std::vector<double> definite = {2.0, 1.0, 2.0};
    ASSERT_EQ(0, solver.factorMatrix(definite.data()));
    EXPECT_EQ(-1, solver.getNumPosEigenvalues());
    EXPECT_EQ(-1, solver.getNumNegEigenvalues());
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_NEAR(1.0 / 3.0, x[0], 1e-14);
    EXPECT_NEAR(1.0 / 3.0, x[1], 1e-14);
}

// ---------------------------------------------------------------------------
// Calls out of order, and arguments that MKL cannot take, are refused with -1
// before MKL sees them; the object stays usable.

enum class State { Fresh, Analysed, FailedAnalysis, RefusedMatrix, FailedFactorisation, Factorised, Released };
enum class Call {
    Factor, FactorNewValues, FactorAndSolve, Solve, Solve3, Iterative,
    SolveNrhs0, SolveNrhsNegative, FactorAndSolveTol308, IterativeTol308,
    IterativeTolTooNegative,
};

struct GuardCase {
    std::string name;
    State state;
    Call call;
};

std::ostream& operator<<(std::ostream& os, const GuardCase& c) { return os << c.name; }

const GuardCase guardCases[] = {
    {"factor_on_new_object", State::Fresh, Call::Factor},
    {"factor_and_solve_on_new_object", State::Fresh, Call::FactorAndSolve},
    {"solve_on_new_object", State::Fresh, Call::Solve},
    {"iterative_on_new_object", State::Fresh, Call::Iterative},
    // MKL crashes on these without the guard.
    {"factor_after_failed_analysis", State::FailedAnalysis, Call::Factor},
    {"factor_and_solve_after_failed_analysis", State::FailedAnalysis, Call::FactorAndSolve},
    {"solve_after_failed_analysis", State::FailedAnalysis, Call::Solve},
    {"iterative_after_failed_analysis", State::FailedAnalysis, Call::Iterative},
    {"factor_after_refused_matrix", State::RefusedMatrix, Call::Factor},
    {"factor_new_values_after_refused_matrix", State::RefusedMatrix, Call::FactorNewValues},
    {"factor_and_solve_after_refused_matrix", State::RefusedMatrix, Call::FactorAndSolve},
    {"solve_after_refused_matrix", State::RefusedMatrix, Call::Solve},
    // MKL answers these with NaN or a wrong x reported as success.
    {"solve_before_factorisation", State::Analysed, Call::Solve},
    {"solve3_before_factorisation", State::Analysed, Call::Solve3},
    {"iterative_before_factorisation", State::Analysed, Call::Iterative},
    {"solve_after_failed_factorisation", State::FailedFactorisation, Call::Solve},
    {"solve3_after_failed_factorisation", State::FailedFactorisation, Call::Solve3},
    {"iterative_after_failed_factorisation", State::FailedFactorisation, Call::Iterative},
    {"factor_after_release", State::Released, Call::Factor},
    {"factor_new_values_after_release", State::Released, Call::FactorNewValues},
    {"factor_and_solve_after_release", State::Released, Call::FactorAndSolve},
    {"solve_after_release", State::Released, Call::Solve},
    {"solve3_after_release", State::Released, Call::Solve3},
    {"iterative_after_release", State::Released, Call::Iterative},
    {"solve_with_no_right_hand_side", State::Factorised, Call::SolveNrhs0},
    {"solve_with_negative_right_hand_sides", State::Factorised, Call::SolveNrhsNegative},
    // 10^-308 is no longer a normal double: MKL's iteration never ends.
    {"factor_and_solve_tolerance_exponent_308", State::Factorised, Call::FactorAndSolveTol308},
    {"iterative_tolerance_exponent_308", State::Factorised, Call::IterativeTol308},
    // 10 * tolExp would overflow an int.
    {"iterative_tolerance_exponent_overflow", State::Factorised, Call::IterativeTolTooNegative},
};

class Guard : public testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesWithMinusOneAndTheObjectStaysUsable) {
    const GuardCase& c = GetParam();
    const CsrMatrix good = poisson3d(4);  // positive definite, 64 rows
    const int n = good.size;
    Pardiso4 solver;
    switch (c.state) {
    case State::Fresh:
        break;
    case State::Analysed:
        ASSERT_EQ(0, load(solver, good, SPD));
        break;
    case State::FailedAnalysis: {
        // Factors of an earlier matrix are still about; then a well-formed
        // matrix with an ordering code MKL does not know: its analysis runs, and fails.
        ASSERT_EQ(0, load(solver, good, SPD));
        ASSERT_EQ(0, solver.factorMatrix());
        solver.numNonZerosInFactors = 12345;
        solver.setReorderMethod(99);
        CaptureStdout();
        const int result = load(solver, good, SPD);
        const std::string printed = GetCapturedStdout();
        solver.setReorderMethod(3);
        ASSERT_NE(0, result);
        ASSERT_NE(12345, solver.getNumNonZerosInFactors()) << "refused instead of analysed";
        EXPECT_EQ(message(ANALYSIS_MESSAGE, result), printed);
        break;
    }
    case State::RefusedMatrix: {
        ASSERT_EQ(0, load(solver, good, SPD));
        ASSERT_EQ(0, solver.factorMatrix());
        CsrMatrix bad = good;
        bad.colIdxs[1] = n + 1;
        CaptureStdout();
        ASSERT_EQ(-1, load(solver, bad, SPD));
        GetCapturedStdout();
        break;
    }
    case State::FailedFactorisation:
    case State::Factorised:
    case State::Released: {
        ASSERT_EQ(0, load(solver, good, SPD));
        ASSERT_EQ(0, solver.factorMatrix());
        // A successful iteration leaves its count behind in MKL's report, where
        // a later refused iterative solve must not pick it up as its own.
        std::vector<double> x(n), b = good.multiply(knownSolution(n));
        const int report = solver.iterativeSolve(nullptr, x.data(), b.data(), 8);
        ASSERT_TRUE(report > 0 || isTimingReport(report)) << report;
        if (c.state == State::Released) {
            ASSERT_EQ(0, solver.releaseMatrix());
        }
        if (c.state == State::FailedFactorisation) {
            // The same pattern with a negative diagonal is not positive definite.
            const std::vector<double> negative = good.scaledValues(-1.0);
            CaptureStdout();
            ASSERT_EQ(-4, solver.factorMatrix(negative.data()));
            GetCapturedStdout();
        }
        break;
    }
    }

    // Room for three right-hand sides; a refused call writes nothing into x.
    std::vector<double> b3 = good.multiply(knownSolution(n)), x3(3 * n, 7.0);
    b3.resize(3 * n, 1.0);
    const std::vector<double> values = good.scaledValues(2.0);
    double* x = x3.data();
    double* b = b3.data();
    int result = 0;
    std::string expectedMessage;
    CaptureStdout();
    switch (c.call) {
    case Call::Factor:
        result = solver.factorMatrix();
        expectedMessage = message(FACTOR_MESSAGE, -1);
        break;
    case Call::FactorNewValues:
        result = solver.factorMatrix(values.data());
        expectedMessage = message(FACTOR_MESSAGE, -1);
        break;
    case Call::FactorAndSolve:
        result = solver.factorAndSolve(values.data(), x, b, 0);
        expectedMessage = message(FACTOR_SOLVE_MESSAGE, -1);
        break;
    case Call::FactorAndSolveTol308:
        result = solver.factorAndSolve(nullptr, x, b, 308);
        expectedMessage = message(FACTOR_SOLVE_MESSAGE, -1);
        break;
    case Call::Solve:
        result = solver.solveMatrix(x, b);
        expectedMessage = message(SOLVE_MESSAGE, -1);
        break;
    case Call::Solve3:
        result = solver.solveMatrix(x, b, 3);
        expectedMessage = message(SOLVE_MESSAGE, -1);
        break;
    case Call::SolveNrhs0:
        result = solver.solveMatrix(x, b, 0);
        expectedMessage = message(SOLVE_MESSAGE, -1);
        break;
    case Call::SolveNrhsNegative:
        result = solver.solveMatrix(x, b, -1);
        expectedMessage = message(SOLVE_MESSAGE, -1);
        break;
    // The iterative solve reports through its iteration count and prints nothing.
    case Call::Iterative:
        result = solver.iterativeSolve(values.data(), x, b, 6);
        break;
    case Call::IterativeTol308:
        result = solver.iterativeSolve(nullptr, x, b, 308);
        break;
    case Call::IterativeTolTooNegative:
        result = solver.iterativeSolve(nullptr, x, b, -214748365);
        break;
    }
    const std::string printed = GetCapturedStdout();
    const bool iterative = c.call == Call::Iterative || c.call == Call::IterativeTol308 ||
                           c.call == Call::IterativeTolTooNegative;
    if (iterative)
        EXPECT_LT(result, 0) << "an iteration report that reads as success";
    else
        EXPECT_EQ(-1, result);
    EXPECT_EQ(expectedMessage, printed);
    for (int i = 0; i < 3 * n; ++i) ASSERT_EQ(7.0, x3[i]) << "x written at " << i;

    // The same object takes a good matrix afterwards.
    const CsrMatrix next = dataFile("west0067");
    std::vector<double> nextB = next.multiply(knownSolution(next.size)), nextX(next.size);
    ASSERT_EQ(0, load(solver, next, UNSYMMETRIC));
    ASSERT_EQ(0, solver.factorMatrix());
    ASSERT_EQ(0, solver.solveMatrix(nextX.data(), nextB.data()));
    EXPECT_LE(relativeResidual(next, nextX.data(), nextB.data()), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(RealMkl, Guard, testing::ValuesIn(guardCases),
                         [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Malformed structures: MKL crashes on indices out of range and returns
// garbage as success on the others, so setMatrix refuses them.

// What the caller hands in: size row offsets (the closing one is the solver's).
struct RawMatrix {
    int size;
    int numVals;
    int type;
    std::vector<int> rowOffs;
    std::vector<int> colIdxs;
    std::vector<double> values;
    bool nullValues = false;
    bool nullRowOffs = false;
};

// The upper triangle of
//   [ 4 -1  0 -1 ]
//   [-1  4 -1  0 ]
//   [ 0 -1  4 -1 ]
//   [-1  0 -1  4 ]
RawMatrix wellFormed(int type) {
    return {4, 8, type, {1, 4, 6, 8}, {1, 2, 4, 2, 3, 3, 4, 4},
            {4.0, -1.0, -1.0, 4.0, -1.0, 4.0, -1.0, 4.0}};
}

// The same matrix with both triangles stored.
RawMatrix fullyStored(int type) {
    return {4, 12, type, {1, 4, 7, 10}, {1, 2, 4, 1, 2, 3, 2, 3, 4, 1, 3, 4},
            {4.0, -1.0, -1.0, -1.0, 4.0, -1.0, -1.0, 4.0, -1.0, -1.0, -1.0, 4.0}};
}

struct StructureCase {
    std::string name;
    std::function<RawMatrix()> build;
    bool refused;
};

std::ostream& operator<<(std::ostream& os, const StructureCase& c) { return os << c.name; }

RawMatrix edited(RawMatrix m, const std::function<void(RawMatrix&)>& edit) {
    edit(m);
    return m;
}

const StructureCase structureCases[] = {
    {"column_index_zero", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.colIdxs[2] = 0; }); }, true},
    {"column_index_negative", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.colIdxs[7] = -4; }); }, true},
    {"column_index_past_size", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.colIdxs[2] = 5; }); }, true},
    {"column_index_past_size_unsymmetric", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.colIdxs[7] = 5; }); }, true},
    {"zero_based_arrays", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) {
         for (int& r : m.rowOffs) --r;
         for (int& c : m.colIdxs) --c;
     }); }, true},
    {"first_row_offset_not_one", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.rowOffs[0] = 2; }); }, true},
    {"row_offsets_decreasing", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.rowOffs = {1, 6, 4, 8}; }); }, true},
    {"row_offset_past_num_vals_plus_one", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.rowOffs[3] = 10; }); }, true},
    {"unsorted_columns", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.colIdxs[1] = 4; m.colIdxs[2] = 2; }); }, true},
    {"duplicate_column", [] { return edited(wellFormed(INDEFINITE), [](RawMatrix& m) { m.colIdxs[2] = 2; }); }, true},
    {"entry_below_diagonal_spd", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.colIdxs[5] = 2; }); }, true},
    {"entry_below_diagonal_indefinite", [] { return edited(wellFormed(INDEFINITE), [](RawMatrix& m) { m.colIdxs[5] = 2; }); }, true},
    {"both_triangles_spd", [] { return fullyStored(SPD); }, true},
    {"both_triangles_indefinite", [] { return fullyStored(INDEFINITE); }, true},
    {"size_zero", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.size = 0; m.numVals = 0; }); }, true},
    {"size_negative", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.size = -4; }); }, true},
    {"num_vals_negative", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.numVals = -1; }); }, true},
    {"null_values", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.nullValues = true; }); }, true},
    // MKL's reordering reads uninitialised memory on these and may crash.
    {"missing_diagonal_entry_spd", [] { return edited(wellFormed(SPD), [](RawMatrix& m) {
         m.numVals = 7;
         m.rowOffs = {1, 4, 6, 7};
         m.colIdxs = {1, 2, 4, 2, 3, 4, 4};
         m.values = {4.0, -1.0, -1.0, 4.0, -1.0, -1.0, 4.0};
     }); }, true},
    {"zero_diagonal_left_out_of_file_spd", [] {
         const CsrMatrix m = dataFile("tumorAntiAngiogenesis_2");
         return RawMatrix{m.size, m.numVals(), SPD, m.rowOffs, m.colIdxs, m.values};
     }, true},
    {"null_row_offsets", [] { return edited(wellFormed(SPD), [](RawMatrix& m) { m.nullRowOffs = true; }); }, true},
    // What the checks must let through.
    {"both_triangles_unsymmetric", [] { return fullyStored(UNSYMMETRIC); }, false},
    {"upper_triangle_unsymmetric", [] { return wellFormed(UNSYMMETRIC); }, false},
    {"missing_diagonal_entry_indefinite", [] { return edited(wellFormed(INDEFINITE), [](RawMatrix& m) {
         // Row 3 keeps only (3,4): a zero diagonal entry left out.
         m.numVals = 7;
         m.rowOffs = {1, 4, 6, 7};
         m.colIdxs = {1, 2, 4, 2, 3, 4, 4};
         m.values = {4.0, -1.0, -1.0, 4.0, -1.0, -1.0, 4.0};
     }); }, false},
    // Structurally singular: MKL's symbolic factorisation reads out of bounds on these.
    {"empty_row_unsymmetric", [] { return edited(wellFormed(UNSYMMETRIC), [](RawMatrix& m) { m.rowOffs = {1, 4, 6, 6}; m.numVals = 5; }); }, true},
    {"empty_column_unsymmetric", [] {
         // Every row stores something, but no row reaches column 4.
         return RawMatrix{4, 7, UNSYMMETRIC, {1, 3, 5, 7}, {1, 2, 1, 2, 2, 3, 3},
                          {4.0, -1.0, -1.0, 4.0, -1.0, 4.0, 4.0}};
     }, true},
    {"empty_row_and_column_indefinite", [] { return edited(wellFormed(INDEFINITE), [](RawMatrix& m) {
         // Row 4 stores nothing and no row above reaches column 4.
         m.numVals = 5;
         m.rowOffs = {1, 3, 5, 6};
         m.colIdxs = {1, 2, 2, 3, 3};
         m.values = {4.0, -1.0, 4.0, -1.0, 4.0};
     }); }, true},
    {"no_entry_at_all", [] { return RawMatrix{3, 0, UNSYMMETRIC, {1, 1, 1}, {}, {}}; }, true},
    {"complex_type", [] { RawMatrix m = wellFormed(UNSYMMETRIC); m.type = 13; return m; }, true},
};

class MalformedStructure : public testing::TestWithParam<StructureCase> {};

TEST_P(MalformedStructure, IsRefusedWithMinusOneAndTheObjectStaysUsable) {
    const RawMatrix raw = GetParam().build();
    const CsrMatrix good = poisson3d(5);
    Pardiso4 solver;
    // A matrix held before: any new matrix, refused or not, releases it.
    ASSERT_EQ(0, load(solver, good, SPD));
    ASSERT_EQ(0, solver.factorMatrix());

    CaptureStdout();
    const int result = solver.setMatrix(raw.nullValues ? nullptr : raw.values.data(),
                                        raw.nullRowOffs ? nullptr : raw.rowOffs.data(),
                                        raw.colIdxs.data(), raw.size, raw.numVals, raw.type);
    const std::string printed = GetCapturedStdout();
    if (GetParam().refused) {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(message(ANALYSIS_MESSAGE, -1), printed);
        EXPECT_EQ(0, solver.getSize());
        // Nothing held that a later phase could use, the old factors included.
        std::vector<double> x(good.size, 7.0), b(good.size, 1.0);
        CaptureStdout();
        EXPECT_EQ(-1, solver.factorMatrix());
        EXPECT_EQ(-1, solver.solveMatrix(x.data(), b.data()));
        GetCapturedStdout();
        EXPECT_EQ(7.0, x[0]);
    } else {
        EXPECT_EQ(0, result);
        EXPECT_EQ("", printed);
        EXPECT_EQ(raw.size, solver.getSize());
    }

    std::vector<double> b = good.multiply(knownSolution(good.size)), x(good.size, 0.0);
    ASSERT_EQ(0, load(solver, good, INDEFINITE));
    ASSERT_EQ(0, solver.factorMatrix());
    ASSERT_EQ(0, solver.solveMatrix(x.data(), b.data()));
    EXPECT_LE(relativeResidual(good, x.data(), b.data()), 1e-10);
    EXPECT_EQ(good.size, solver.getNumPosEigenvalues());
}

INSTANTIATE_TEST_SUITE_P(RealMkl, MalformedStructure, testing::ValuesIn(structureCases),
                         [](const testing::TestParamInfo<StructureCase>& info) { return info.param.name; });

}  // namespace
