// Pardiso4: one sparse matrix in 1-based CSR form, driven through the phases
// of Intel MKL's PARDISO (32-bit integer interface).
#pragma once

extern "C" {
// The PARDISO entry points, as MKL exports them (MKL_INT is int in the LP64
// interface). Declared here rather than through mkl_pardiso.h so that the
// call-recording test binary can supply its own definitions.
void pardisoinit(void** pt, const int* mtype, int* iparm);
void pardiso(void** pt, const int* maxfct, const int* mnum, const int* mtype,
             const int* phase, const int* n, const void* a, const int* ia,
             const int* ja, int* perm, const int* nrhs, int* iparm,
             const int* msglvl, void* b, void* x, int* error);
// OpenMP runtime (libiomp5 interface).
void kmp_set_warnings_off();
}

class Pardiso4 {
public:
    static constexpr int MATRIX_TYPE_REAL_UNSYMMETRIC = 11;
    static constexpr int MATRIX_TYPE_REAL_SPD = 2;
    static constexpr int MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE = -2;

    static constexpr int SETTING_UNSET = -1;

    static constexpr int PHASE_ANALYSIS = 11;
    static constexpr int PHASE_FACTOR = 22;
    static constexpr int PHASE_FACTOR_SOLVE = 23;
    static constexpr int PHASE_SOLVE = 33;
    static constexpr int PHASE_RELEASE_ALL = -1;

    // PARDISO's own codes, reused for calls this class refuses before PARDISO
    // could misbehave on them, and (-4) for a solve that PARDISO reports as a
    // success with a solution that is not finite.
    static constexpr int ERROR_INCONSISTENT_INPUT = -1;
    static constexpr int ERROR_NOT_ENOUGH_MEMORY = -2;
    static constexpr int ERROR_NUMERICAL_FAILURE = -4;

    // Largest stopping-tolerance exponent whose tolerance 10^-tolExp is still a
    // normal double, and smallest whose iteration code 10*tolExp+K fits an int
    // (which only the iterative solve forms from a tolExp <= 0).
    static constexpr int MAX_TOL_EXP = 307;
    static constexpr int MIN_TOL_EXP = -214748364;

    Pardiso4();
    ~Pardiso4();
    Pardiso4(const Pardiso4&) = delete;
    Pardiso4& operator=(const Pardiso4&) = delete;

    void setSize(int n);
    int getSize() const;
    void setNumVals(int m);
    int getNumVals() const;

    int setMatrix(const double* values, const int* rowOffs, const int* colIdxs,
                  int size, int numVals, int type);
    int releaseMatrix();

    int factorMatrix(const double* values);
    int factorMatrix();
    int factorAndSolve(const double* values, double* x, double* b, int tolExp);
    int solveMatrix(double* x, double* b);
    int solveMatrix(double* x, double* b, int nrhs);
    int iterativeSolve(const double* values, double* x, double* b, int tolExp);

    int setReorderMethod(int value);
    int getReorderMethod();
    int setMaxRefinementSteps(int value);
    int getMaxRefinementSteps();
    int setPivotPerturbation(int value);
    int getPivotPerturbation();
    int setApplyScaling(int value);
    int getApplyScaling();
    int setApplyWeightedMatchings(int value);
    int getApplyWeightedMatchings();
    int setUse2x2Pivoting(int value);
    int getUse2x2Pivoting();
    int setMatrixChecking(int value);
    int getMatrixChecking() const;
    int setMessageLevel(int value);
    int getMessageLevel() const;

    int getInitError() const;
    int getNumNonZerosInFactors() const;
    int getNumNegEigenvalues() const;
    int getNumPosEigenvalues() const;
    int getNumPerturbedPivots() const;
    int getSPDZeroPivot() const;
    int getPeakAnalysisMemoryUsage() const;
    int getAnalysisMemoryUsage() const;
    int getFactorSolveMemoryUsage() const;
    int getNumRefinementSteps() const;

    double* values;
    int size;
    int sizeCapacity;
    int initError;
    int numVals;
    int numValsCapacity;
    int* rowOffs;
    int* colIdxs;
    int messageLevel;
    int matrixType;
    int nrhs;
    void* pardisoState[64];
    int iparm[64];
    int maxFactors;
    int matrixNumber;
    int numNonZerosInFactors;
    int numNegEigenvalues;
    int numPosEigenvalues;
    int numPerturbedPivots;
    int spdZeroPivot;
    int peakAnalysisMemoryUsage;
    int analysisMemoryUsage;
    int factorSolveMemoryUsage;
    int reorderMethod;
    int maxRefinementSteps;
    int numRefinementSteps;
    int pivotPerturbation;
    int applyScaling;
    int applyWeightedMatchings;
    int use2x2Pivoting;
    int matrixChecking;
    int requestedPivotPerturbation;
    int requestedMaxRefinementSteps;
    int requestedApplyScaling;
    int requestedApplyWeightedMatchings;
    int requestedUse2x2Pivoting;
    int requestedReorderMethod;
    double* xBuffer;
    double* bBuffer;
    // Scratch of the empty-column check of a load: one mark per column.
    bool* columnHasEntry;
    // The largest magnitude among the held values (NaN if one is NaN), worked
    // out when an iterative solve first needs it; UNKNOWN_MAGNITUDE until then.
    static constexpr double UNKNOWN_MAGNITUDE = -1.0;
    double largestHeldValue;

    // PARDISO crashes or returns garbage as success when a phase runs on a
    // state that lacks its prerequisite, so the object tracks both.
    bool analysed;   // the last setMatrix analysed its matrix successfully
    bool factorised; // a factorisation has succeeded since that analysis

private:
    int callPardiso(int phase, const double* a, const int* ia, const int* ja,
                    int* perm, const int* rhsCount, double* b, double* x);
    int runMatrixPhase(int phase);
    int runSolvePhase(int phase, double* x, double* b, const int* rhsCount, int bScaleExponent);
    int recordFactorisation(int error, const char* failureMessage);
    int refuse(const char* failureMessage);
    void copyValues(const double* newValues);
    void prepareAnalysis(int type);
    void prepareFactorisation();
    void prepareSolve();
    static bool isUsableTolExp(int tolExp);
    int iterationCode(int tolExp) const;
    enum class IterationPlan { Iterate, ZeroRightHandSide, ZeroMatrix, NoExactScaling };
    IterationPlan planIteration(const double* newValues, const double* b, int* bScaleExponent);
    int solve(double* x, double* b, const int* rhsCount);
};
