#include "pardisoMkl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

const char* const ANALYSIS_FAILED = "\nPardiso: ERROR during symbolic factorization: %d\n";
const char* const RELEASE_FAILED = "\nPardiso: ERROR during matrix release: %d\n";
const char* const FACTORISATION_FAILED = "\nPardiso: ERROR during numeric factorization: %d\n";
const char* const FACTOR_SOLVE_FAILED = "\nPardiso: ERROR during numeric factor and solve: %d\n";
const char* const SOLUTION_FAILED = "\nPardiso: ERROR during solution: %d\n";

// A JVM writes its System.out to the same descriptor, so a message goes out
// as one write, whole: through stdio's buffer it would be cut wherever the
// buffer filled, and what was left in it lost at doExit's _exit. What PARDISO
// printed through stdio before it (its statistics) goes first, in order.
void printMessage(const char* format, int error) {
    char text[128];
    const int length = std::snprintf(text, sizeof text, format, error);
    if (length < 0) return;
    const std::size_t total = std::min(static_cast<std::size_t>(length), sizeof text - 1);
    std::fflush(stdout);
    for (std::size_t written = 0; written < total;) {
        const ssize_t count = ::write(STDOUT_FILENO, text + written, total - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return; // nowhere to print: the code still tells the caller
        written += static_cast<std::size_t>(count);
    }
}

// The iparm entries this class writes or reads after construction, counted
// from 0 as C indexes them (MKL's documentation counts from 1).
enum IparmEntry : int {
    FILL_REDUCING_ORDERING = 1,
    ITERATION_CODE = 3,              // 0: none; 10*tolExp+K: CGS (K=1) or CG (K=2) iteration
    SOLUTION_INTO_B = 5,
    REFINEMENT_STEPS_DONE = 6,       // out
    MAX_REFINEMENT_STEPS = 7,
    PIVOT_PERTURBATION = 9,
    MATRIX_SCALING = 10,
    WEIGHTED_MATCHING = 12,
    PERTURBED_PIVOTS = 13,           // out
    PEAK_ANALYSIS_MEMORY = 14,       // out
    ANALYSIS_MEMORY = 15,            // out
    FACTOR_SOLVE_MEMORY = 16,        // out
    NON_ZEROS_IN_FACTORS = 17,       // in: -1 asks for the count; out: the count
    ITERATION_REPORT = 19,           // out
    TWO_BY_TWO_PIVOTING = 20,
    POSITIVE_EIGENVALUES = 21,       // out
    NEGATIVE_EIGENVALUES = 22,       // out
    MATRIX_CHECKER = 26,
    SPD_ZERO_PIVOT = 29,             // out
};

// A getter of a setting with a default: the value in effect if there is one,
// else the caller's request, else the default; the outcome becomes the value in effect.
int resolve(int& current, int requested, int typeDefault) {
    if (current >= 0) return current;
    current = requested >= 0 ? requested : typeDefault;
    return current;
}

int replace(int& current, int& requested, int value) {
    int previous = current;
    requested = value;
    current = value;
    return previous;
}

int replace(int& plain, int value) {
    int previous = plain;
    plain = value;
    return previous;
}

bool isSymmetricType(int type) {
    return type == Pardiso4::MATRIX_TYPE_REAL_SPD ||
           type == Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
}

// PARDISO crashes on indices out of range and silently computes garbage on
// unsorted rows, decreasing offsets or (for symmetric types) entries below the
// diagonal, so the structure is checked before PARDISO ever sees it. Only the
// three types this class knows get through: PARDISO reads the values and
// solutions of its complex types as pairs of doubles, past the ends of the
// arrays, and its structurally symmetric type crashes on a pattern that is not.
// A positive definite matrix has a positive diagonal, so one without a stored
// diagonal entry in some row cannot be one; MKL's reordering reads
// uninitialised memory on such a matrix, fails with -3 or crashes, so it is
// refused too. Symmetric indefinite matrices may leave zero diagonal entries out.
// One pass, O(size + numVals).
bool isWellFormed(const int* rowOffs, const int* colIdxs, int size, int numVals, int type) {
    if (type != Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC && !isSymmetricType(type)) return false;
    if (size < 1 || numVals < 0 || numVals == INT_MAX) return false;
    if (rowOffs == nullptr || (numVals > 0 && colIdxs == nullptr)) return false;
    if (rowOffs[0] != 1) return false;
    const bool upperOnly = isSymmetricType(type);
    for (int row = 1; row <= size; ++row) {
        const int begin = rowOffs[row - 1];
        const int end = row < size ? rowOffs[row] : numVals + 1;
        if (end < begin || end > numVals + 1) return false;
        if (type == Pardiso4::MATRIX_TYPE_REAL_SPD && (begin == end || colIdxs[begin - 1] != row))
            return false;
        int previousCol = upperOnly ? row - 1 : 0;
        for (int pos = begin; pos < end; ++pos) {
            const int col = colIdxs[pos - 1];
            if (col <= previousCol || col > size) return false;
            previousCol = col;
        }
    }
    return true;
}

// A row or column with no stored entry at all (in the full matrix, the mirrored
// triangle included) makes the matrix structurally singular, and MKL's
// symbolic factorisation of such a pattern reads out of bounds and crashes.
// columnHasEntry is scratch with room for size marks, whatever it held before.
bool hasEmptyRowOrColumn(const int* rowOffs, const int* colIdxs, int size, int numVals, int type,
                         bool* columnHasEntry) {
    std::fill(columnHasEntry, columnHasEntry + size, false);
    const bool symmetric = isSymmetricType(type);
    bool emptyRow = false;
    for (int row = 1; row <= size; ++row) {
        const int begin = rowOffs[row - 1];
        const int end = row < size ? rowOffs[row] : numVals + 1;
        // A symmetric row's entries mark its own column too, through the mirror.
        if (begin == end) emptyRow = emptyRow || !symmetric;
        else if (symmetric) columnHasEntry[row - 1] = true;
        for (int pos = begin; pos < end; ++pos) columnHasEntry[colIdxs[pos - 1] - 1] = true;
    }
    return emptyRow || std::find(columnHasEntry, columnHasEntry + size, false) != columnHasEntry + size;
}

// MKL's iterations work with inner products of the solution and b and with
// squares of the solution, and fail once these leave the range of doubles
// (measured on every type, 1 to 8000 rows): once the squares of x underflow,
// below about 2e-162 (2^-537), the conjugate-gradient iteration never returns;
// with x * b outside about 1e-308 to 1e304 (2^-1023 to 2^1011) they end with a
// NaN or wrong x reported as success, with -4, or (unsymmetric) never return.
// |b| / |A| estimates x: x is at least that over the entries in a row, and
// larger by at most the condition number. While the estimates of x and of
// x * b lie within 2^+-SOLUTION_EXPONENT_LIMIT and 2^+-PRODUCT_EXPONENT_LIMIT,
// hundreds of binades inside those ends, b goes to MKL as it is; otherwise it
// is scaled by the power of two that brings x * b nearest 1 with x still in
// its range. A power of two changes no digit while every entry of b stays a
// normal double: the scaled b and x carry exactly the caller's numbers.
constexpr int SOLUTION_EXPONENT_LIMIT = 300;
constexpr int PRODUCT_EXPONENT_LIMIT = 600;
constexpr int SMALLEST_NORMAL_EXPONENT = -1022;

void scaleByPowerOfTwo(double* v, std::size_t count, int exponent) {
    if (exponent == 0) return;
    for (std::size_t i = 0; i < count; ++i) v[i] = std::scalbn(v[i], exponent);
}

// The largest magnitude in v, 0 when every entry is zero and NaN when any
// entry is NaN, and the smallest magnitude that is not zero (infinity when
// there is none), in one pass. Without their sign bit, doubles order as
// integers as their magnitudes do, NaN above infinity, so the pass is an
// integer maximum and minimum; zero, less one, wraps round to the top.
struct Magnitudes {
    double largest;
    double smallestNonZero;
};

Magnitudes magnitudes(const double* v, int count) {
    const std::uint64_t infinityBits = 0x7ff0000000000000;
    std::uint64_t largest = 0;
    std::uint64_t smallestLessOne = infinityBits - 1;
    for (int i = 0; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &v[i], sizeof bits);
        bits &= ~(std::uint64_t{1} << 63);
        largest = std::max(largest, bits);
        smallestLessOne = std::min(smallestLessOne, bits - 1);
    }
    const std::uint64_t smallest = smallestLessOne + 1;
    Magnitudes result;
    std::memcpy(&result.largest, &largest, sizeof result.largest);
    std::memcpy(&result.smallestNonZero, &smallest, sizeof result.smallestNonZero);
    return result;
}

bool allFinite(const double* v, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Floor and ceiling of n / 2, for negative n too.
int halfDown(int n) { return n >= 0 ? n / 2 : -((1 - n) / 2); }
int halfUp(int n) { return -halfDown(-n); }

} // namespace

Pardiso4::Pardiso4()
    : values(nullptr), size(0), sizeCapacity(0), initError(0), numVals(0), numValsCapacity(0),
      rowOffs(nullptr), colIdxs(nullptr), messageLevel(0), matrixType(MATRIX_TYPE_REAL_UNSYMMETRIC),
      nrhs(1), pardisoState(), iparm(), maxFactors(1), matrixNumber(1), numNonZerosInFactors(0),
      numNegEigenvalues(0), numPosEigenvalues(0), numPerturbedPivots(0), spdZeroPivot(0),
      peakAnalysisMemoryUsage(0), analysisMemoryUsage(0), factorSolveMemoryUsage(0),
      reorderMethod(SETTING_UNSET), maxRefinementSteps(SETTING_UNSET), numRefinementSteps(0),
      pivotPerturbation(SETTING_UNSET), applyScaling(SETTING_UNSET),
      applyWeightedMatchings(SETTING_UNSET), use2x2Pivoting(SETTING_UNSET), matrixChecking(0),
      requestedPivotPerturbation(SETTING_UNSET), requestedMaxRefinementSteps(SETTING_UNSET),
      requestedApplyScaling(SETTING_UNSET), requestedApplyWeightedMatchings(SETTING_UNSET),
      requestedUse2x2Pivoting(SETTING_UNSET), requestedReorderMethod(SETTING_UNSET),
      xBuffer(nullptr), bBuffer(nullptr), columnHasEntry(nullptr), largestHeldValue(UNKNOWN_MAGNITUDE),
      analysed(false), factorised(false) {
    // PARDISO's own defaults are taken for a symmetric indefinite matrix; the
    // entries below override what this class controls.
    const int initType = MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
    pardisoinit(pardisoState, &initType, iparm);
    iparm[0] = 1;                          // use the values below, not PARDISO's defaults
    iparm[1] = getReorderMethod();         // fill-reducing ordering
    iparm[2] = 0;                          // reserved
    iparm[3] = 0;                          // no iterative (CGS/CG) solve
    iparm[4] = 0;                          // no user permutation
    iparm[5] = 0;                          // solution goes to x, b untouched
    iparm[6] = 0;                          // out: refinement steps performed
    iparm[7] = getMaxRefinementSteps();    // maximum refinement steps
    iparm[8] = 0;                          // reserved
    iparm[9] = getPivotPerturbation();     // pivot perturbation 10^-value
    iparm[10] = getApplyScaling();         // scaling vectors
    iparm[11] = 0;                         // solve with A, not its transpose
    iparm[12] = getApplyWeightedMatchings(); // weighted matching
    iparm[13] = 0;                         // out: perturbed pivots
    iparm[14] = 0;                         // out: peak analysis memory
    iparm[15] = 0;                         // out: permanent analysis memory
    iparm[16] = 0;                         // out: factorisation and solve memory
    iparm[17] = -1;                        // in/out: report non-zeros in the factors
    iparm[18] = -1;                        // in/out: report factorisation Mflops
    iparm[19] = 0;                         // out: iterative solve report
    iparm[20] = getUse2x2Pivoting();       // 1x1 and 2x2 Bunch-Kaufman pivoting
    kmp_set_warnings_off();
}

Pardiso4::~Pardiso4() {
    releaseMatrix();
    if (sizeCapacity > 0) {
        delete[] rowOffs;
        delete[] xBuffer;
        delete[] bBuffer;
        delete[] columnHasEntry;
    }
    if (numValsCapacity > 0) {
        delete[] colIdxs;
        delete[] values;
    }
}

// Growth never throws: a failed allocation leaves the object with no storage
// at all (capacity 0, null arrays), still consistent and destructible.
void Pardiso4::setSize(int n) {
    if (n > sizeCapacity) {
        delete[] rowOffs;
        delete[] xBuffer;
        delete[] bBuffer;
        delete[] columnHasEntry;
        rowOffs = new (std::nothrow) int[static_cast<std::size_t>(n) + 1];
        // Zero-filled so that no caller is ever handed uninitialised memory.
        xBuffer = new (std::nothrow) double[n]();
        bBuffer = new (std::nothrow) double[n]();
        columnHasEntry = new (std::nothrow) bool[n];
        if (rowOffs == nullptr || xBuffer == nullptr || bBuffer == nullptr || columnHasEntry == nullptr) {
            delete[] rowOffs;
            delete[] xBuffer;
            delete[] bBuffer;
            delete[] columnHasEntry;
            rowOffs = nullptr;
            xBuffer = bBuffer = nullptr;
            columnHasEntry = nullptr;
            sizeCapacity = 0;
            size = 0;
            return;
        }
        sizeCapacity = n;
    }
    size = n;
}

int Pardiso4::getSize() const { return size; }

void Pardiso4::setNumVals(int m) {
    if (m > numValsCapacity) {
        delete[] values;
        delete[] colIdxs;
        values = new (std::nothrow) double[m];
        colIdxs = new (std::nothrow) int[m];
        if (values == nullptr || colIdxs == nullptr) {
            delete[] values;
            delete[] colIdxs;
            values = nullptr;
            colIdxs = nullptr;
            numValsCapacity = 0;
            numVals = 0;
            return;
        }
        numValsCapacity = m;
    }
    numVals = m;
}

int Pardiso4::getNumVals() const { return numVals; }

// ---- settings ----

int Pardiso4::setReorderMethod(int value) { return replace(reorderMethod, requestedReorderMethod, value); }
int Pardiso4::getReorderMethod() { return resolve(reorderMethod, requestedReorderMethod, 3); }

int Pardiso4::setMaxRefinementSteps(int value) {
    return replace(maxRefinementSteps, requestedMaxRefinementSteps, value);
}
int Pardiso4::getMaxRefinementSteps() {
    return resolve(maxRefinementSteps, requestedMaxRefinementSteps,
                   matrixType == MATRIX_TYPE_REAL_UNSYMMETRIC ? 2 : 1);
}

int Pardiso4::setPivotPerturbation(int value) {
    return replace(pivotPerturbation, requestedPivotPerturbation, value);
}
int Pardiso4::getPivotPerturbation() {
    return resolve(pivotPerturbation, requestedPivotPerturbation,
                   matrixType == MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE ? 8 : 13);
}

int Pardiso4::setApplyScaling(int value) { return replace(applyScaling, requestedApplyScaling, value); }
int Pardiso4::getApplyScaling() {
    return resolve(applyScaling, requestedApplyScaling, matrixType == MATRIX_TYPE_REAL_SPD ? 0 : 1);
}

int Pardiso4::setApplyWeightedMatchings(int value) {
    return replace(applyWeightedMatchings, requestedApplyWeightedMatchings, value);
}
int Pardiso4::getApplyWeightedMatchings() {
    return resolve(applyWeightedMatchings, requestedApplyWeightedMatchings,
                   matrixType == MATRIX_TYPE_REAL_SPD ? 0 : 1);
}

int Pardiso4::setUse2x2Pivoting(int value) { return replace(use2x2Pivoting, requestedUse2x2Pivoting, value); }
int Pardiso4::getUse2x2Pivoting() {
    return resolve(use2x2Pivoting, requestedUse2x2Pivoting, matrixType == MATRIX_TYPE_REAL_SPD ? 0 : 1);
}

int Pardiso4::setMatrixChecking(int value) { return replace(matrixChecking, value); }
int Pardiso4::getMatrixChecking() const { return matrixChecking; }
int Pardiso4::setMessageLevel(int value) { return replace(messageLevel, value); }
int Pardiso4::getMessageLevel() const { return messageLevel; }

// ---- results ----

int Pardiso4::getInitError() const { return initError; }
int Pardiso4::getNumNonZerosInFactors() const { return numNonZerosInFactors; }
int Pardiso4::getNumNegEigenvalues() const { return numNegEigenvalues; }
int Pardiso4::getNumPosEigenvalues() const { return numPosEigenvalues; }
int Pardiso4::getNumPerturbedPivots() const { return numPerturbedPivots; }
int Pardiso4::getSPDZeroPivot() const { return spdZeroPivot; }
int Pardiso4::getPeakAnalysisMemoryUsage() const { return peakAnalysisMemoryUsage; }
int Pardiso4::getAnalysisMemoryUsage() const { return analysisMemoryUsage; }
int Pardiso4::getFactorSolveMemoryUsage() const { return factorSolveMemoryUsage; }
int Pardiso4::getNumRefinementSteps() const { return numRefinementSteps; }

// ---- phases ----

// The one place that calls PARDISO: every phase shares this frame.
int Pardiso4::callPardiso(int phase, const double* a, const int* ia, const int* ja, int* perm,
                          const int* rhsCount, double* b, double* x) {
    int error = 0;
    pardiso(pardisoState, &maxFactors, &matrixNumber, &matrixType, &phase, &size, a, ia, ja, perm,
            rhsCount, iparm, &messageLevel, b, x, &error);
    return error;
}

// Analysis and factorisation: no right-hand side, so b and x point at a scratch double.
int Pardiso4::runMatrixPhase(int phase) {
    int scratchPerm = 0;
    double scratch = 0.0;
    return callPardiso(phase, values, rowOffs, colIdxs, &scratchPerm, &nrhs, &scratch, &scratch);
}

// Every solve, direct or iterative. b is scaled in place for the call (by the
// power of two an iterative route planned; 0 leaves it alone) and restored
// exactly afterwards. MKL can report success with an x that is not finite:
// its default scaling of an unsymmetric matrix with a row of zeros or of
// subnormal numbers, a solution beyond the range of doubles, an iteration
// that met an x far beyond its estimate. That is a failure, reported as MKL
// reports the numerical failures it notices itself, with -4. x holds
// size * rhsCount doubles, which need not fit an int.
int Pardiso4::runSolvePhase(int phase, double* x, double* b, const int* rhsCount, int bScaleExponent) {
    const std::size_t length = static_cast<std::size_t>(size) * static_cast<std::size_t>(*rhsCount);
    scaleByPowerOfTwo(b, length, bScaleExponent);
    int scratchPerm = 0;
    const int error = callPardiso(phase, values, rowOffs, colIdxs, &scratchPerm, rhsCount, b, x);
    scaleByPowerOfTwo(b, length, -bScaleExponent);
    scaleByPowerOfTwo(x, length, -bScaleExponent);
    return error == 0 && !allFinite(x, length) ? ERROR_NUMERICAL_FAILURE : error;
}

int Pardiso4::refuse(const char* failureMessage) {
    printMessage(failureMessage, ERROR_INCONSISTENT_INPUT);
    return ERROR_INCONSISTENT_INPUT;
}

void Pardiso4::copyValues(const double* newValues) {
    if (newValues == nullptr) return;
    largestHeldValue = UNKNOWN_MAGNITUDE;
    for (int i = 0; i < numVals; ++i) values[i] = newValues[i];
}

// Everything the analysis of a new matrix of this type reads: the type, the
// settings (those whose default depends on the type forget their resolved
// value and resolve again, all but the refinement steps), a fresh state, and
// cleared outputs. A refused matrix goes through it too.
void Pardiso4::prepareAnalysis(int type) {
    pivotPerturbation = SETTING_UNSET;
    maxRefinementSteps = SETTING_UNSET;
    applyScaling = SETTING_UNSET;
    applyWeightedMatchings = SETTING_UNSET;
    use2x2Pivoting = SETTING_UNSET;
    matrixType = type;
    iparm[FILL_REDUCING_ORDERING] = getReorderMethod();
    iparm[PIVOT_PERTURBATION] = getPivotPerturbation();
    iparm[MATRIX_SCALING] = getApplyScaling();
    iparm[WEIGHTED_MATCHING] = getApplyWeightedMatchings();
    iparm[TWO_BY_TWO_PIVOTING] = getUse2x2Pivoting();
    iparm[MATRIX_CHECKER] = getMatrixChecking(); // analysis only
    iparm[PEAK_ANALYSIS_MEMORY] = 0;
    iparm[ANALYSIS_MEMORY] = 0;
    iparm[ITERATION_CODE] = 0;
    for (void*& pointer : pardisoState) pointer = nullptr;
    iparm[NON_ZEROS_IN_FACTORS] = -1;
}

// What every factorisation, alone or with a solve, passes.
void Pardiso4::prepareFactorisation() {
    iparm[ITERATION_CODE] = 0;
    iparm[PIVOT_PERTURBATION] = getPivotPerturbation();
    iparm[TWO_BY_TWO_PIVOTING] = getUse2x2Pivoting();
    iparm[MATRIX_CHECKER] = 0;
    iparm[FACTOR_SOLVE_MEMORY] = 0; // cleared: reported by PARDISO
    iparm[SPD_ZERO_PIVOT] = 0;      // cleared: reported by PARDISO
}

// What every solve passes; each sets the iteration code itself.
void Pardiso4::prepareSolve() {
    iparm[SOLUTION_INTO_B] = 0;
    iparm[MAX_REFINEMENT_STEPS] = getMaxRefinementSteps();
    iparm[MATRIX_CHECKER] = 0;
}

int Pardiso4::setMatrix(const double* newValues, const int* newRowOffs, const int* newColIdxs,
                        int newSize, int newNumVals, int type) {
    if (size > 0) releaseMatrix();
    analysed = false;
    factorised = false;
    largestHeldValue = UNKNOWN_MAGNITUDE;

    int refusal = 0;
    if (!isWellFormed(newRowOffs, newColIdxs, newSize, newNumVals, type) ||
        (newNumVals > 0 && newValues == nullptr)) {
        refusal = ERROR_INCONSISTENT_INPUT;
    } else {
        setNumVals(newNumVals);
        setSize(newSize);
        if (sizeCapacity < newSize || numValsCapacity < newNumVals) {
            setSize(0);
            refusal = ERROR_NOT_ENOUGH_MEMORY;
        } else if (hasEmptyRowOrColumn(newRowOffs, newColIdxs, newSize, newNumVals, type, columnHasEntry)) {
            setSize(0);
            refusal = ERROR_INCONSISTENT_INPUT;
        }
    }
    if (refusal == 0) {
        for (int i = 0; i < numVals; ++i) {
            values[i] = newValues[i];
            colIdxs[i] = newColIdxs[i];
        }
        for (int i = 0; i < size; ++i) rowOffs[i] = newRowOffs[i];
        rowOffs[size] = numVals + 1;
    }

    prepareAnalysis(type);
    // A refused matrix skips only the call: its figures are then the values
    // set before it (memory 0, non-zeros -1), never an earlier matrix's.
    const int error = refusal != 0 ? refusal : runMatrixPhase(PHASE_ANALYSIS);
    peakAnalysisMemoryUsage = iparm[PEAK_ANALYSIS_MEMORY];
    analysisMemoryUsage = iparm[ANALYSIS_MEMORY];
    if (error != 0) printMessage(ANALYSIS_FAILED, error);
    numNonZerosInFactors = iparm[NON_ZEROS_IN_FACTORS];
    analysed = error == 0;
    return error;
}

int Pardiso4::releaseMatrix() {
    analysed = false;
    factorised = false;
    if (size <= 0) return 0;
    size = 0;
    const int noRightHandSides = 0;
    const int error = callPardiso(PHASE_RELEASE_ALL, nullptr, nullptr, nullptr, nullptr,
                                  &noRightHandSides, nullptr, nullptr);
    if (error != 0) {
        printMessage(RELEASE_FAILED, error);
        return error;
    }
    return 0;
}

int Pardiso4::recordFactorisation(int error, const char* failureMessage) {
    numPerturbedPivots = iparm[PERTURBED_PIVOTS];
    factorised = error == 0;
    if (error != 0) {
        printMessage(failureMessage, error);
        if (matrixType == MATRIX_TYPE_REAL_SPD) spdZeroPivot = iparm[SPD_ZERO_PIVOT];
        return error;
    }
    const bool indefinite = matrixType == MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
    numPosEigenvalues = indefinite ? iparm[POSITIVE_EIGENVALUES] : -1;
    numNegEigenvalues = indefinite ? iparm[NEGATIVE_EIGENVALUES] : -1;
    factorSolveMemoryUsage = iparm[FACTOR_SOLVE_MEMORY];
    return 0;
}

int Pardiso4::factorMatrix(const double* newValues) {
    if (!analysed) return refuse(FACTORISATION_FAILED);
    copyValues(newValues);
    prepareFactorisation();
    return recordFactorisation(runMatrixPhase(PHASE_FACTOR), FACTORISATION_FAILED);
}

int Pardiso4::factorMatrix() { return factorMatrix(nullptr); }

bool Pardiso4::isUsableTolExp(int tolExp) { return tolExp >= MIN_TOL_EXP && tolExp <= MAX_TOL_EXP; }

int Pardiso4::iterationCode(int tolExp) const {
    return 10 * tolExp + (isSymmetricType(matrixType) ? 2 : 1);
}

// What an iterative path does with b: a zero b has the exact answer x = 0
// and no iteration to run; a zero matrix has no answer for any other b
// (and MKL's iteration reports one as success); a b out of the iteration's
// reach is scaled first, and one that no power of two brings within it
// exactly is refused. The held values' pass is made once and kept until they
// change: iterative solves that keep the held values pay one pass over b alone.
Pardiso4::IterationPlan Pardiso4::planIteration(const double* newValues, const double* b,
                                                int* bScaleExponent) {
    *bScaleExponent = 0;
    const Magnitudes bMagnitudes = magnitudes(b, size);
    if (bMagnitudes.largest == 0.0) return IterationPlan::ZeroRightHandSide;
    double largestA;
    if (newValues != nullptr) {
        largestA = magnitudes(newValues, numVals).largest;
    } else {
        if (largestHeldValue == UNKNOWN_MAGNITUDE) largestHeldValue = magnitudes(values, numVals).largest;
        largestA = largestHeldValue;
    }
    if (largestA == 0.0) return IterationPlan::ZeroMatrix;
    // NaN and infinite entries go to MKL as they are: it reports them as failures.
    if (!std::isfinite(bMagnitudes.largest) || !std::isfinite(largestA)) return IterationPlan::Iterate;
    const int bExponent = std::ilogb(bMagnitudes.largest);
    const int solutionExponent = bExponent - std::ilogb(largestA);
    const int productExponent = solutionExponent + bExponent;
    // The powers 2^s that bring both estimates in range (x scales by 2^s,
    // x * b by 2^2s) and keep b exact: scaling up always does (the largest
    // entry ends below 2^812), scaling down while the smallest stays normal.
    const int exactDown = std::min(0, SMALLEST_NORMAL_EXPONENT - std::ilogb(bMagnitudes.smallestNonZero));
    const int lowest = std::max({-SOLUTION_EXPONENT_LIMIT - solutionExponent,
                                 halfUp(-PRODUCT_EXPONENT_LIMIT - productExponent), exactDown});
    const int highest = std::min(SOLUTION_EXPONENT_LIMIT - solutionExponent,
                                 halfDown(PRODUCT_EXPONENT_LIMIT - productExponent));
    if (lowest > highest) return IterationPlan::NoExactScaling;
    if (lowest > 0 || highest < 0) *bScaleExponent = std::clamp(halfDown(-productExponent), lowest, highest);
    return IterationPlan::Iterate;
}

// A refusal here keeps the factors held before: nothing is copied or called.
// A tolExp <= 0 switches the iteration off, so only its upper limit applies.
int Pardiso4::factorAndSolve(const double* newValues, double* x, double* b, int tolExp) {
    if (!analysed || tolExp > MAX_TOL_EXP) return refuse(FACTOR_SOLVE_FAILED);
    bool iterate = tolExp > 0;
    int bScaleExponent = 0;
    if (iterate) {
        switch (planIteration(newValues, b, &bScaleExponent)) {
        case IterationPlan::ZeroMatrix:
        case IterationPlan::NoExactScaling:
            return refuse(FACTOR_SOLVE_FAILED);
        case IterationPlan::ZeroRightHandSide:
            iterate = false; // the direct solve gives x = 0 exactly
            break;
        case IterationPlan::Iterate:
            break;
        }
    }
    copyValues(newValues);
    prepareSolve();
    prepareFactorisation();
    if (iterate) iparm[ITERATION_CODE] = iterationCode(tolExp);
    // A success with an x that is not finite counts as a failed factorisation,
    // whichever route ran: its factors are not to be trusted for later solves.
    const int error = recordFactorisation(runSolvePhase(PHASE_FACTOR_SOLVE, x, b, &nrhs, bScaleExponent),
                                          FACTOR_SOLVE_FAILED);
    if (error == 0) numRefinementSteps = iparm[REFINEMENT_STEPS_DONE];
    return error;
}

int Pardiso4::solveMatrix(double* x, double* b) { return solve(x, b, &nrhs); }

// The member nrhs stays 1: several right-hand sides travel as a local count.
int Pardiso4::solveMatrix(double* x, double* b, int rhsCount) { return solve(x, b, &rhsCount); }

int Pardiso4::solve(double* x, double* b, const int* rhsCount) {
    if (!factorised || *rhsCount < 1) return refuse(SOLUTION_FAILED);
    prepareSolve();
    iparm[ITERATION_CODE] = 0;
    // A failure, -4 for an x that is not finite included, keeps the factors:
    // the caller may refactorise or try another b.
    const int error = runSolvePhase(PHASE_SOLVE, x, b, rhsCount, 0);
    if (error != 0) {
        printMessage(SOLUTION_FAILED, error);
        return error;
    }
    numRefinementSteps = iparm[REFINEMENT_STEPS_DONE];
    return 0;
}

int Pardiso4::iterativeSolve(const double* newValues, double* x, double* b, int tolExp) {
    // Refused silently: the iteration report is the only result, so a
    // negative report says the iteration did not run.
    if (!factorised || !isUsableTolExp(tolExp)) return ERROR_INCONSISTENT_INPUT;
    int bScaleExponent = 0;
    switch (planIteration(newValues, b, &bScaleExponent)) {
    case IterationPlan::ZeroMatrix:
    case IterationPlan::NoExactScaling:
        return ERROR_INCONSISTENT_INPUT;
    case IterationPlan::ZeroRightHandSide:
        // Report 0, as MKL's own when its start already meets the tolerance:
        // x = 0 is exact, and no iteration step was needed.
        copyValues(newValues);
        std::fill(x, x + size, 0.0);
        numRefinementSteps = 0;
        return 0;
    case IterationPlan::Iterate:
        break;
    }
    copyValues(newValues);
    prepareSolve();
    iparm[ITERATION_CODE] = iterationCode(tolExp);
    const int error = runSolvePhase(PHASE_SOLVE, x, b, &nrhs, bScaleExponent);
    if (error == 0) {
        numRefinementSteps = iparm[REFINEMENT_STEPS_DONE];
        return iparm[ITERATION_REPORT];
    }
    // The report is not cleared before the call, so after a failure it may
    // still hold an earlier run's count: never let that read as success.
    return iparm[ITERATION_REPORT] < 0 ? iparm[ITERATION_REPORT] : ERROR_INCONSISTENT_INPUT;
}
