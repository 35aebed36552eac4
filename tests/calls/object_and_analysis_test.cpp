// Construction, settings, storage, matrix loading with its analysis, and
// release, checked call by call against the recording stand-in.
#include "calls_fixture.h"

#include <algorithm>

using recording::Call;
using recording::DEFAULT_BASE;

namespace {

// iparm as the stand-in's pardisoinit leaves it, with the entries 0..20 that
// construction takes over.
std::array<int, 64> constructedIparm() {
    // Each entry starts out distinct, DEFAULT_BASE + i, so an entry that construction or a phase
    // writes by mistake shows up as a mismatch; for example, entry 40 is expected to read
    // DEFAULT_BASE + 40.
    std::array<int, 64> expected{};
    for (int i = 0; i < 64; ++i) expected[i] = DEFAULT_BASE + i;
    // Construction's own values for entries 0..20: entry 1 is the ordering (3), 7 the refinement
    // steps (2), 9 the pivot perturbation (13), 10 scaling, 12 weighted matchings and 20
    // two-by-two pivoting (each 1), matching the getters checked in the next test.
    const int own[21] = {1, 3, 0, 0, 0, 0, 0, 2, 0, 13, 1, 0, 1, 0, 0, 0, 0, -1, -1, 0, 1};
    for (int i = 0; i < 21; ++i) expected[i] = own[i];
    return expected;
}

} // namespace

// ---- construction ----

TEST_F(Calls, ConstructionInitialisesForIndefiniteTypeAndTakesOverEntries0To20) {
    {
        // Construction alone calls pardisoinit exactly once, with type -2, on a cleared state and
        // a zeroed iparm, even though the object then reports matrix type 11.
        Pardiso4 s;
        ASSERT_EQ(recording::inits.size(), 1u);
        EXPECT_EQ(recording::inits[0].type, -2);
        EXPECT_TRUE(recording::inits[0].stateWasClear);
        EXPECT_TRUE(recording::inits[0].iparmWasZero);
        // Warnings go off last, after PARDISO is initialised; no phase runs.
        EXPECT_EQ(recording::events, (std::vector<std::string>{"pardisoinit", "kmp_set_warnings_off"}));

        // Entries 21..63 (26 and 29 included) keep what pardisoinit put there.
        EXPECT_EQ(iparmOf(s), constructedIparm());
        EXPECT_EQ(s.pardisoState[0], recording::initToken());

        EXPECT_EQ(s.matrixType, 11);
        EXPECT_EQ(s.nrhs, 1);
        EXPECT_EQ(s.maxFactors, 1);
        EXPECT_EQ(s.matrixNumber, 1);
        // No matrix is held yet, so both counts and both capacities are zero and no array has been
        // allocated.
        EXPECT_EQ(s.getSize(), 0);
        EXPECT_EQ(s.getNumVals(), 0);
        EXPECT_EQ(s.sizeCapacity, 0);
        EXPECT_EQ(s.numValsCapacity, 0);
        EXPECT_EQ(s.values, nullptr);
        EXPECT_EQ(s.rowOffs, nullptr);
        EXPECT_EQ(s.colIdxs, nullptr);
        EXPECT_EQ(s.xBuffer, nullptr);
        EXPECT_EQ(s.bBuffer, nullptr);
        // Every statistic getter reads zero before any phase has run.
        const int results[] = {s.getInitError(), s.getNumNonZerosInFactors(), s.getNumNegEigenvalues(),
                               s.getNumPosEigenvalues(), s.getNumPerturbedPivots(), s.getSPDZeroPivot(),
                               s.getPeakAnalysisMemoryUsage(), s.getAnalysisMemoryUsage(),
                               s.getFactorSolveMemoryUsage(), s.getNumRefinementSteps()};
        for (int r : results) EXPECT_EQ(r, 0);
    }
    // Destroying an object that never held a matrix releases nothing.
    EXPECT_TRUE(recording::calls.empty());
}

// A fresh object reports the unsymmetric defaults, which are the type-11 row of the analysis table
// below, while every requested field holds -1, meaning nothing has been asked for.
TEST_F(Calls, NewObjectHasUnsymmetricDefaultsAndNoRequests) {
    Pardiso4 s;
    EXPECT_EQ(s.getReorderMethod(), 3);
    EXPECT_EQ(s.getMaxRefinementSteps(), 2);
    EXPECT_EQ(s.getPivotPerturbation(), 13);
    EXPECT_EQ(s.getApplyScaling(), 1);
    EXPECT_EQ(s.getApplyWeightedMatchings(), 1);
    EXPECT_EQ(s.getUse2x2Pivoting(), 1);
    EXPECT_EQ(s.getMatrixChecking(), 0);
    EXPECT_EQ(s.getMessageLevel(), 0);
    const int requested[] = {s.requestedReorderMethod, s.requestedMaxRefinementSteps,
                             s.requestedPivotPerturbation, s.requestedApplyScaling,
                             s.requestedApplyWeightedMatchings, s.requestedUse2x2Pivoting};
    for (int r : requested) EXPECT_EQ(r, -1);

    // Each setter returns the value the getter would have read before the call: 13, the default,
    // and then 10.
    EXPECT_EQ(s.setPivotPerturbation(10), 13);
    EXPECT_EQ(s.getPivotPerturbation(), 10);
    EXPECT_EQ(s.setMaxRefinementSteps(5), 2);
    EXPECT_EQ(s.setMatrixChecking(1), 0);
    EXPECT_EQ(s.setMessageLevel(2), 0);
    EXPECT_EQ(s.setMessageLevel(3), 2);
    // A negative value is stored as given and counts as "not given" when resolved.
    EXPECT_EQ(s.setPivotPerturbation(-5), 10);
    // The stored field holds -5 verbatim, so the setter hands back -5; only the getter resolves a
    // negative value to the type default, 13, and the following setter then returns 13.
    EXPECT_EQ(s.setPivotPerturbation(4), -5);
    EXPECT_EQ(s.setPivotPerturbation(-5), 4);
    EXPECT_EQ(s.getPivotPerturbation(), 13);
    EXPECT_EQ(s.setPivotPerturbation(7), 13);
    // Setters alone reach no PARDISO call and no iparm entry.
    EXPECT_TRUE(recording::calls.empty());
    // Entries 0..20 still hold construction's values, so settings reach iparm only when a phase
    // runs.
    EXPECT_EQ(iparmOf(s), constructedIparm());
}

// ---- storage ----

TEST_F(Calls, StorageGrowsToExactlyTheCountAndNeverShrinks) {
    Pardiso4 s;
    // Zero and negative counts are stored as given but allocate nothing: the capacities stay 0 and
    // the arrays stay null.
    s.setSize(0);
    s.setNumVals(-3);
    EXPECT_EQ(s.getSize(), 0);
    EXPECT_EQ(s.getNumVals(), -3);
    s.setSize(-2);
    EXPECT_EQ(s.getSize(), -2);
    EXPECT_EQ(s.sizeCapacity, 0);
    EXPECT_EQ(s.numValsCapacity, 0);
    EXPECT_EQ(s.rowOffs, nullptr);
    EXPECT_EQ(s.values, nullptr);

    // Growing to 5 allocates rowOffs, xBuffer and bBuffer with a capacity of exactly 5, and both
    // vectors come back zero-filled.
    s.setSize(5);
    EXPECT_EQ(s.sizeCapacity, 5);
    ASSERT_NE(s.rowOffs, nullptr);
    ASSERT_NE(s.xBuffer, nullptr);
    ASSERT_NE(s.bBuffer, nullptr);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.xBuffer[i], 0.0);
        EXPECT_EQ(s.bBuffer[i], 0.0);
    }
    s.rowOffs[5] = 0; // room for size+1 row offsets
    int* const rowOffs5 = s.rowOffs;
    double* const x5 = s.xBuffer;
    // Shrinking keeps capacity 5 and the same blocks; only the reported size changes.
    s.setSize(3);
    EXPECT_EQ(s.getSize(), 3);
    EXPECT_EQ(s.sizeCapacity, 5);
    EXPECT_EQ(s.rowOffs, rowOffs5);
    EXPECT_EQ(s.xBuffer, x5);
    // Growing past the capacity gives exactly 8 and not a rounded-up figure; writing rowOffs[8]
    // and index 7 of both buffers uses the new room.
    s.setSize(8);
    EXPECT_EQ(s.getSize(), 8);
    EXPECT_EQ(s.sizeCapacity, 8);
    s.rowOffs[8] = 0;
    s.xBuffer[7] = s.bBuffer[7] = 1.0;

    // values and colIdxs follow the same rule for the entry count: exactly 4, kept when shrinking
    // to 2, and exactly 6 when growing.
    s.setNumVals(4);
    EXPECT_EQ(s.numValsCapacity, 4);
    ASSERT_NE(s.values, nullptr);
    ASSERT_NE(s.colIdxs, nullptr);
    double* const values4 = s.values;
    s.setNumVals(2);
    EXPECT_EQ(s.getNumVals(), 2);
    EXPECT_EQ(s.numValsCapacity, 4);
    EXPECT_EQ(s.values, values4);
    s.setNumVals(6);
    EXPECT_EQ(s.numValsCapacity, 6);
    s.values[5] = 1.0;
    s.colIdxs[5] = 1;
    // Storage changes never reach PARDISO.
    EXPECT_TRUE(recording::calls.empty());
}

TEST_F(Calls, SmallerMatrixReusesTheHeldArraysAndALargerOneRegrowsThem) {
    Pardiso4 s;
    // Loading sizes every array to the matrix, leaving capacity 6 for rows and 11 for entries.
    ASSERT_EQ(load(s, bidiagonal(6), 11), 0);
    EXPECT_EQ(s.sizeCapacity, 6);
    EXPECT_EQ(s.numValsCapacity, 11);
    const double* values = s.values;
    const int* rowOffs = s.rowOffs;
    const int* colIdxs = s.colIdxs;
    const double* x = s.xBuffer;
    const bool* marks = s.columnHasEntry;

    // upper3 has 3 rows and 5 entries, which fit the held capacities, so every pointer, the column
    // marks included, stays the same.
    const CsrMatrix small = upper3();
    ASSERT_EQ(load(s, small, -2), 0);
    EXPECT_EQ(s.values, values);
    EXPECT_EQ(s.rowOffs, rowOffs);
    EXPECT_EQ(s.colIdxs, colIdxs);
    EXPECT_EQ(s.xBuffer, x);
    EXPECT_EQ(s.columnHasEntry, marks);
    EXPECT_EQ(s.sizeCapacity, 6);
    EXPECT_EQ(s.numValsCapacity, 11);
    EXPECT_EQ(s.getSize(), 3);
    EXPECT_EQ(s.getNumVals(), 5);
    const Call& analysis = recording::calls.back();
    EXPECT_EQ(analysis.values, small.values);
    // The analysis gets one-based offsets, and only size+1 of them are compared, although the held
    // array is larger.
    EXPECT_EQ(analysis.rowOffs, (std::vector<int>{1, 3, 5, 6}));
    EXPECT_EQ(analysis.colIdxs, small.colIdxs);

    // bidiagonal(7) needs 7 rows and 13 entries, both above what is held, so both capacities grow
    // exactly; the last offset, 14, is numVals+1.
    ASSERT_EQ(load(s, bidiagonal(7), 11), 0);
    EXPECT_EQ(s.sizeCapacity, 7);
    EXPECT_EQ(s.numValsCapacity, 13);
    EXPECT_EQ(recording::calls.back().rowOffs.back(), 14);
}

// ---- analysis ----

TEST_F(Calls, HeldCopyIsIndependentOfTheCallersArrays) {
    Pardiso4 s;
    CsrMatrix m = full2();
    // setMatrix copies the caller's three arrays into storage the object owns, so none of its
    // pointers equals the caller's.
    ASSERT_EQ(s.setMatrix(m.values.data(), m.rowOffs.data(), m.colIdxs.data(), m.size, m.numVals(), 11), 0);
    EXPECT_NE(s.values, m.values.data());
    EXPECT_NE(s.rowOffs, m.rowOffs.data());
    EXPECT_NE(s.colIdxs, m.colIdxs.data());
    EXPECT_EQ(recording::calls.back().rowOffs, (std::vector<int>{1, 3, 5}));

    const CsrMatrix original = full2();
    // The caller's vectors are overwritten after the load, yet factorisation still receives the
    // values and structure given at load time.
    m.values.assign(4, -99.0);
    m.rowOffs.assign(3, 77);
    m.colIdxs.assign(4, 77);
    ASSERT_EQ(s.factorMatrix(), 0);
    const Call& factor = recording::calls.back();
    EXPECT_EQ(factor.values, original.values);
    EXPECT_EQ(factor.rowOffs, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(factor.colIdxs, original.colIdxs);
}

// One row per matrix type: the entries the analysis is expected to write to iparm 9, 10, 12 and
// 20, and the refinement steps the first solve writes to entry 7.
struct TypeDefaults {
    const char* name;
    int type;
    int pivot, scaling, matching, twoByTwo, refinement;
};

// A failing row prints as its name.
void PrintTo(const TypeDefaults& defaults, std::ostream* os) { *os << defaults.name; }

// Parameterised fixture: the recording Calls fixture with a TypeDefaults row per instance.
class AnalysisByType : public Calls, public testing::WithParamInterface<TypeDefaults> {};

TEST_P(AnalysisByType, PassesTheHeldMatrixAndWritesTheTypeDefaults) {
    const TypeDefaults d = GetParam();
    Pardiso4 s;
    // A matrix of another type first, so its resolved settings must be forgotten.
    ASSERT_EQ(load(s, upper3(), d.type == 2 ? -2 : 2), 0);
    s.factorMatrix();
    s.solveMatrix(s.xBuffer, s.bBuffer);
    // Entries the analysis must reset or must leave alone.
    s.iparm[3] = 7;
    s.iparm[7] = 7;
    s.iparm[14] = 7;
    s.iparm[15] = 7;
    s.iparm[17] = 7;
    s.iparm[26] = 7;
    std::array<int, 64> expected = iparmOf(s);
    expected[1] = 3;
    expected[9] = d.pivot;
    expected[10] = d.scaling;
    expected[12] = d.matching;
    expected[20] = d.twoByTwo;
    expected[26] = 0;
    expected[3] = 0;
    expected[14] = 0;
    expected[15] = 0;
    expected[17] = -1;
    // Clearing the recording after building the expected array makes calls[0] the release of the
    // old matrix and calls[1] the analysis.
    recording::reset();

    const CsrMatrix m = upper3();
    std::string out;
    int rc = -100;
    out = printed([&] { rc = load(s, m, d.type); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(phases(), (std::vector<int>{-1, 11}));
    const Call& c = recording::calls[1];
    EXPECT_EQ(c.iparm, expected);
    EXPECT_EQ(c.n, 3);
    // PARDISO receives the addresses of the object's own size, type, maxFactors and matrixNumber
    // fields, not copies of them.
    EXPECT_EQ(c.nPtr, &s.size);
    EXPECT_EQ(c.mtype, d.type);
    EXPECT_EQ(c.mtypePtr, &s.matrixType);
    EXPECT_EQ(c.maxfct, 1);
    EXPECT_EQ(c.maxfctPtr, &s.maxFactors);
    EXPECT_EQ(c.mnum, 1);
    EXPECT_EQ(c.mnumPtr, &s.matrixNumber);
    expectMatrixPhaseFrame(c, s);
    EXPECT_TRUE(c.stateClear); // a fresh state for every analysis
    EXPECT_EQ(c.msglvlPtr, &s.messageLevel);
    // The error variable is zero on entry to the call.
    EXPECT_EQ(c.errorAtEntry, 0);
    EXPECT_EQ(c.values, m.values);
    EXPECT_EQ(c.rowOffs, (std::vector<int>{1, 3, 5, 6}));
    EXPECT_EQ(c.colIdxs, m.colIdxs);
    EXPECT_EQ(s.matrixType, d.type);

    // The refinement steps stay unresolved until a solve needs them.
    EXPECT_EQ(s.maxRefinementSteps, -1);
    // The first solve resolves the refinement steps to the type default, writes it into entry 7,
    // and the getter then reports it.
    ASSERT_EQ(s.factorMatrix(), 0);
    ASSERT_EQ(s.solveMatrix(s.xBuffer, s.bBuffer), 0);
    EXPECT_EQ(recording::calls.back().iparm[7], d.refinement);
    EXPECT_EQ(s.getMaxRefinementSteps(), d.refinement);
}

// spd turns scaling, matchings and two-by-two pivoting off; indefinite lowers the pivot
// perturbation to 8; both use 1 refinement step, against 2 for unsymmetric.
INSTANTIATE_TEST_SUITE_P(Types, AnalysisByType,
                         testing::Values(TypeDefaults{"unsymmetric", 11, 13, 1, 1, 1, 2},
                                         TypeDefaults{"spd", 2, 13, 0, 0, 0, 1},
                                         TypeDefaults{"indefinite", -2, 8, 1, 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Type 99 is refused with -1 before any PARDISO call (no matrix was held, so there is no release),
// yet the getters still resolve: the same values as unsymmetric, except 1 refinement step.
TEST_F(Calls, AnUnknownTypeIsRefusedButItsSettingsResolve) {
    Pardiso4 s;
    const CsrMatrix m = upper3();
    // The refusal message goes to stdout; it is captured only to keep the output quiet.
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.setMatrix(m.values.data(), m.rowOffs.data(), m.colIdxs.data(), m.size, m.numVals(), 99), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recording::calls.empty());
    EXPECT_EQ(s.getReorderMethod(), 3);
    EXPECT_EQ(s.getMaxRefinementSteps(), 1);
    EXPECT_EQ(s.getPivotPerturbation(), 13);
    EXPECT_EQ(s.getApplyScaling(), 1);
    EXPECT_EQ(s.getApplyWeightedMatchings(), 1);
    EXPECT_EQ(s.getUse2x2Pivoting(), 1);
}

TEST_F(Calls, RefinementStepsReadUnsetRightAfterALoad) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    // After a load the refinement steps still read -1, while the pivot perturbation already
    // returns 8, the indefinite default the analysis resolved.
    EXPECT_EQ(s.setMaxRefinementSteps(5), -1);
    EXPECT_EQ(s.setPivotPerturbation(9), 8); // the others are resolved by the analysis

    // The request of 5 made after the previous load survives this load.
    ASSERT_EQ(load(s, upper3(), -2), 0);
    EXPECT_EQ(s.getMaxRefinementSteps(), 5); // the request outlives the load
    // -1 withdraws the request, so the next resolution falls back to the indefinite default of 1,
    // which the following setter then hands back.
    s.setMaxRefinementSteps(-1);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    EXPECT_EQ(s.getMaxRefinementSteps(), 1);
    EXPECT_EQ(s.setMaxRefinementSteps(5), 1);
}

// Requests made before any load override every type's defaults, both in the analysis's iparm and
// in the solve's entry 7, across types 11, -2, 2 and 11 again.
TEST_F(Calls, RequestsOutliveNewMatricesOfEveryType) {
    Pardiso4 s;
    s.setReorderMethod(2);
    s.setPivotPerturbation(10);
    s.setApplyScaling(0);
    s.setApplyWeightedMatchings(0);
    s.setUse2x2Pivoting(0);
    s.setMaxRefinementSteps(7);
    for (int type : {11, -2, 2, 11}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(load(s, upper3(), type), 0);
        const Call& analysis = recording::calls.back();
        EXPECT_EQ(analysis.iparm[1], 2);
        EXPECT_EQ(analysis.iparm[9], 10);
        EXPECT_EQ(analysis.iparm[10], 0);
        EXPECT_EQ(analysis.iparm[12], 0);
        EXPECT_EQ(analysis.iparm[20], 0);
        ASSERT_EQ(s.factorMatrix(), 0);
        ASSERT_EQ(s.solveMatrix(s.xBuffer, s.bBuffer), 0);
        EXPECT_EQ(recording::calls.back().iparm[7], 7);
    }
    // A negative request hands the setting back to the type default.
    s.setPivotPerturbation(-1);
    s.setApplyScaling(-1);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    // With both requests withdrawn, the indefinite defaults return: pivot perturbation 8 and
    // scaling 1.
    EXPECT_EQ(recording::calls.back().iparm[9], 8);
    EXPECT_EQ(recording::calls.back().iparm[10], 1);
    // The ordering is no type default: it is not forgotten by a load.
    s.setReorderMethod(0);
    ASSERT_EQ(load(s, upper3(), 2), 0);
    EXPECT_EQ(recording::calls.back().iparm[1], 0);
}

// The setters return the values the analysis resolved (3, 1, 1, 8, 1) and -1 for the unresolved
// refinement steps.
TEST_F(Calls, SettingsChangedAfterTheAnalysisReachOnlyThePhasesThatWriteThem) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    EXPECT_EQ(s.setReorderMethod(1), 3);
    EXPECT_EQ(s.setApplyScaling(0), 1);
    EXPECT_EQ(s.setApplyWeightedMatchings(0), 1);
    EXPECT_EQ(s.setPivotPerturbation(4), 8);
    EXPECT_EQ(s.setUse2x2Pivoting(0), 1);
    EXPECT_EQ(s.setMaxRefinementSteps(6), -1);

    // Factorisation rewrites only pivot perturbation (9) and two-by-two pivoting (20); the
    // ordering, scaling and matchings keep the analysis's values, 3, 1 and 1.
    ASSERT_EQ(s.factorMatrix(), 0);
    const Call& factor = recording::calls.back();
    EXPECT_EQ(factor.iparm[1], 3);
    EXPECT_EQ(factor.iparm[10], 1);
    EXPECT_EQ(factor.iparm[12], 1);
    EXPECT_EQ(factor.iparm[9], 4);
    EXPECT_EQ(factor.iparm[20], 0);

    // The solve writes the refinement steps, 6, while ordering and scaling still hold the
    // analysis's values.
    ASSERT_EQ(s.solveMatrix(s.xBuffer, s.bBuffer), 0);
    const Call& solve = recording::calls.back();
    EXPECT_EQ(solve.iparm[7], 6);
    EXPECT_EQ(solve.iparm[1], 3);
    EXPECT_EQ(solve.iparm[10], 1);
}

TEST_F(Calls, MatrixCheckerRunsDuringTheAnalysisOnly) {
    Pardiso4 s;
    EXPECT_EQ(s.setMatrixChecking(1), 0);
    ASSERT_EQ(load(s, upper3(), 2), 0);
    // A checking setting of 1 reaches entry 26 of the analysis call.
    EXPECT_EQ(recording::calls.back().iparm[26], 1);

    std::vector<double> x(3), b(3, 1.0);
    ASSERT_EQ(s.factorMatrix(), 0);
    ASSERT_EQ(s.factorAndSolve(nullptr, x.data(), b.data(), 0), 0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data()), 0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data(), 1), 0);
    ASSERT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), 0);
    // The analysis plus five later calls (factorisation, factor-and-solve, two solves, an
    // iterative solve) make six; each of the five passes 0 in entry 26.
    ASSERT_EQ(recording::calls.size(), 6u);
    for (std::size_t i = 1; i < recording::calls.size(); ++i) {
        SCOPED_TRACE(recording::calls[i].phase);
        EXPECT_EQ(recording::calls[i].iparm[26], 0);
    }
    EXPECT_EQ(s.getMatrixChecking(), 1);
    ASSERT_EQ(load(s, upper3(), 2), 0);
    EXPECT_EQ(recording::calls.back().iparm[26], 1);
}

TEST_F(Calls, AnalysisRecordsItsStatisticsOnSuccessAndFailure) {
    Pardiso4 s;
    // Scripted responses are consumed in call order; entries 14, 15 and 17 become peak analysis
    // memory, analysis memory and nonzeros in the factors.
    recording::script(succeedWith({{14, 10}, {15, 20}, {17, 30}}));
    ASSERT_EQ(load(s, upper3(), -2), 0);
    EXPECT_EQ(s.getPeakAnalysisMemoryUsage(), 10);
    EXPECT_EQ(s.getAnalysisMemoryUsage(), 20);
    EXPECT_EQ(s.getNumNonZerosInFactors(), 30);

    recording::script(succeedWith({}));                               // release
    // Two responses are queued because a load makes two calls: the release of the held matrix,
    // then the analysis.
    recording::script(failWith(-3, {{14, 111}, {15, 222}, {17, 333}})); // analysis
    int rc = 0;
    // Even when the analysis fails with -3, the load keeps the new sizes and type and records the
    // figures PARDISO reported.
    std::string out = printed([&] { rc = load(s, full2(), 11); });
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(out, message("symbolic factorization", -3));
    EXPECT_EQ(s.getSize(), 2);
    EXPECT_EQ(s.getNumVals(), 4);
    EXPECT_EQ(s.getPeakAnalysisMemoryUsage(), 111);
    EXPECT_EQ(s.getAnalysisMemoryUsage(), 222);
    EXPECT_EQ(s.getNumNonZerosInFactors(), 333);
    EXPECT_EQ(s.matrixType, 11);

    // Where PARDISO reports nothing, the cleared entries show through.
    recording::script(succeedWith({}));
    // A failure that reports no entries shows the values the analysis clears them to before the
    // call: 0, 0 and -1.
    recording::script(failWith(-2));
    out = printed([&] { rc = load(s, upper3(), 2); });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(out, message("symbolic factorization", -2));
    EXPECT_EQ(s.getPeakAnalysisMemoryUsage(), 0);
    EXPECT_EQ(s.getAnalysisMemoryUsage(), 0);
    EXPECT_EQ(s.getNumNonZerosInFactors(), -1);
    // A failed analysis is still released before the next matrix.
    recording::calls.clear();
    recording::script(succeedWith({{14, 10}, {15, 20}, {17, 30}}));
    // The preceding matrix is still released (phase -1) before this analysis, even though its own
    // analysis failed.
    ASSERT_EQ(load(s, upper3(), 2), 0);
    EXPECT_EQ(phases(), (std::vector<int>{-1, 11}));

    // A matrix refused before the analysis reports the values set before the
    // call, never the figures of the matrix held until then.
    const CsrMatrix m = upper3();
    // Column index 4 exceeds size 3, so the structure check refuses the matrix with -1 before any
    // analysis.
    const int pastSize[] = {1, 2, 4, 3, 3};
    out = printed([&] { rc = s.setMatrix(m.values.data(), m.rowOffs.data(), pastSize, 3, 5, 2); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, message("symbolic factorization", -1));
    EXPECT_EQ(s.getPeakAnalysisMemoryUsage(), 0);
    EXPECT_EQ(s.getAnalysisMemoryUsage(), 0);
    EXPECT_EQ(s.getNumNonZerosInFactors(), -1);
}

// Factorisation results survive a later load and a release; only factorisation writes them.
TEST_F(Calls, FactorisationResultsOutliveAnalysesAndReleases) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    // Entries 13, 16, 21 and 22 become perturbed pivots, factor/solve memory, positive eigenvalues
    // and negative eigenvalues.
    recording::script(succeedWith({{13, 2}, {16, 300}, {21, 2}, {22, 1}}));
    ASSERT_EQ(s.factorMatrix(), 0);
    recording::script(succeedWith({}));
    // The analysis reports 9 in every result entry, 29 included, yet none of these getters
    // changes, and the SPD zero pivot still reads 0.
    recording::script(succeedWith({{13, 9}, {16, 9}, {21, 9}, {22, 9}, {29, 9}}));
    ASSERT_EQ(load(s, full2(), 11), 0);
    ASSERT_EQ(s.releaseMatrix(), 0);
    EXPECT_EQ(s.getNumPerturbedPivots(), 2);
    EXPECT_EQ(s.getFactorSolveMemoryUsage(), 300);
    EXPECT_EQ(s.getNumPosEigenvalues(), 2);
    EXPECT_EQ(s.getNumNegEigenvalues(), 1);
    EXPECT_EQ(s.getSPDZeroPivot(), 0);
}

// ---- structure checks ----

struct BadMatrix {
    const char* name;
    int type;
    int n;
    std::vector<double> values;
    std::vector<int> rowOffs;
    std::vector<int> colIdxs;
    int numVals; // as handed in; may disagree with the arrays
    // When set, a null pointer is passed in place of the values.
    bool nullValues;
};

// A failing row prints as its name.
void PrintTo(const BadMatrix& bad, std::ostream* os) { *os << bad.name; }

// Parameterised fixture: the recording Calls fixture with a BadMatrix row per instance.
class RefusedMatrix : public Calls, public testing::WithParamInterface<BadMatrix> {};

// A factorised matrix is held first, so each row shows the held matrix being released even though
// the new one is refused.
TEST_P(RefusedMatrix, IsRefusedWithoutAnalysisAfterReleasingTheHeldOne) {
    const BadMatrix& bad = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    recording::calls.clear();

    int rc = 0;
    const std::string out = printed([&] {
        rc = s.setMatrix(bad.nullValues ? nullptr : bad.values.data(), bad.rowOffs.data(),
                         bad.colIdxs.data(), bad.n, bad.numVals, bad.type);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, message("symbolic factorization", -1));
    EXPECT_EQ(phases(), (std::vector<int>{-1})); // the old matrix goes, nothing is analysed
    EXPECT_EQ(s.getSize(), 0);
    // The size is cleared but the type already takes the refused matrix's value.
    EXPECT_EQ(s.matrixType, bad.type);

    // Nothing is held that a later phase could use.
    recording::calls.clear();
    std::vector<double> x(3), b(3);
    // With nothing held, factorisation and solve fail with -1 and print their own messages without
    // calling PARDISO; release returns 0 without a call.
    EXPECT_EQ(printed([&] { rc = s.factorMatrix(); }), message("numeric factorization", -1));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed([&] { rc = s.solveMatrix(x.data(), b.data()); }), message("solution", -1));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(s.releaseMatrix(), 0);
    EXPECT_TRUE(recording::calls.empty());
}

// Each row breaks one rule, named after it; for example columnRepeated has offsets {1, 3}, so row
// 1 holds entries 1 and 2, both in column 1. Types 13, 1 and 99 are refused like any other bad
// structure.
INSTANTIATE_TEST_SUITE_P(
    Structure, RefusedMatrix,
    testing::Values(
        BadMatrix{"sizeZero", 11, 0, {}, {1}, {}, 0, false},
        BadMatrix{"sizeNegative", 11, -1, {}, {1}, {}, 0, false},
        BadMatrix{"numValsNegative", 11, 1, {1}, {1}, {1}, -1, false},
        BadMatrix{"firstOffsetNotOne", 11, 2, {1, 2}, {0, 2}, {1, 2}, 2, false},
        BadMatrix{"offsetsDecreasing", 11, 3, {1, 2, 3}, {1, 3, 2}, {1, 2, 3}, 3, false},
        BadMatrix{"offsetPastEnd", 11, 2, {1, 2}, {1, 4}, {1, 2}, 2, false},
        BadMatrix{"columnZero", 11, 2, {1, 2}, {1, 2}, {0, 2}, 2, false},
        BadMatrix{"columnPastSize", 11, 2, {1, 2}, {1, 2}, {1, 3}, 2, false},
        BadMatrix{"columnsUnsorted", 11, 2, {1, 2, 3}, {1, 3}, {2, 1, 2}, 3, false},
        BadMatrix{"columnRepeated", 11, 2, {1, 2, 3}, {1, 3}, {1, 1, 2}, 3, false},
        BadMatrix{"lowerEntrySpd", 2, 2, {1, 2, 3}, {1, 2}, {1, 1, 2}, 3, false},
        BadMatrix{"lowerEntryIndefinite", -2, 2, {1, 2, 3}, {1, 2}, {1, 1, 2}, 3, false},
        BadMatrix{"fullSymmetric", -2, 2, {4, 1, 1, 4}, {1, 3}, {1, 2, 1, 2}, 4, false},
        BadMatrix{"valuesMissing", 11, 2, {}, {1, 2}, {1, 2}, 2, true},
        BadMatrix{"noEntryAtAll", 11, 1, {}, {1}, {}, 0, false},
        BadMatrix{"emptyRow", 11, 2, {1, 2}, {1, 3}, {1, 2}, 2, false},
        BadMatrix{"emptyColumn", 11, 2, {1, 2}, {1, 2}, {1, 1}, 2, false},
        BadMatrix{"emptyRowAndColumnIndefinite", -2, 2, {1}, {1, 2}, {1}, 1, false},
        BadMatrix{"complexType", 13, 2, {4, 4}, {1, 2}, {1, 2}, 2, false},
        BadMatrix{"structurallySymmetricType", 1, 2, {4, 4}, {1, 2}, {1, 2}, 2, false},
        BadMatrix{"unknownType", 99, 2, {4, 4}, {1, 2}, {1, 2}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The column check's marks outlive each load in their scratch array: marks
// left by an earlier check must not hide an empty column.
TEST_F(Calls, EmptyColumnIsFoundWhateverTheScratchHeld) {
    // A load of full2 sets the column marks for two columns, which stay in the scratch array
    // afterwards.
    Pardiso4 s;
    ASSERT_EQ(load(s, full2(), 11), 0);
    // The marks and the right-hand side buffer are filled so that a check relying on leftovers in
    // either would miss the empty column.
    std::fill(s.columnHasEntry, s.columnHasEntry + 2, true);
    std::fill(s.bBuffer, s.bBuffer + 2, 1.0);
    const double values[] = {1.0, 1.0};
    const int rowOffs[] = {1, 2};
    const int colIdxs[] = {1, 1};
    int rc = 0;
    // Both entries of this matrix lie in column 1, so column 2 is empty and the matrix must be
    // refused.
    EXPECT_EQ(printed([&] { rc = s.setMatrix(values, rowOffs, colIdxs, 2, 2, 11); }),
              message("symbolic factorization", -1));
    EXPECT_EQ(rc, -1);
}

TEST_F(Calls, AcceptedEdgesOfTheStructure) {
    Pardiso4 s;
    // Lower entries are fine for an unsymmetric matrix.
    EXPECT_EQ(load(s, full2(), 11), 0);
    // A symmetric matrix may lack diagonal entries (the zero block of a saddle
    // point matrix): here row 3 stores nothing.
    EXPECT_EQ(load(s, CsrMatrix{3, true, {1, 3, 5, 5}, {1, 3, 2, 3}, {4, 1, 4, 1}}, -2), 0);
    // The empty last row reaches the analysis as a repeated final offset, 5 and 5.
    EXPECT_EQ(recording::calls.back().rowOffs, (std::vector<int>{1, 3, 5, 5}));
}

// ---- release ----

TEST_F(Calls, ReleasePassesSizeZeroNullArraysAndNoRightHandSide) {
    Pardiso4 s;
    s.setPivotPerturbation(6);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    recording::script(succeedWith({{13, 4}, {16, 50}, {21, 2}, {22, 1}}));
    ASSERT_EQ(s.factorMatrix(), 0);
    s.setMessageLevel(1);
    s.iparm[26] = 5; // the release writes no entry, this one included
    const std::array<int, 64> before = iparmOf(s);
    const double* values = s.values;
    recording::calls.clear();

    // The release prints nothing on success, and its single call carries size 0 and null arrays.
    int rc = -100;
    EXPECT_EQ(printed([&] { rc = s.releaseMatrix(); }), "");
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(recording::calls.size(), 1u);
    const Call& c = recording::calls[0];
    EXPECT_EQ(c.phase, -1);
    EXPECT_EQ(c.n, 0);
    EXPECT_EQ(c.nPtr, &s.size);
    EXPECT_EQ(c.a, nullptr);
    EXPECT_EQ(c.ia, nullptr);
    EXPECT_EQ(c.ja, nullptr);
    EXPECT_EQ(c.perm, nullptr);
    EXPECT_EQ(c.b, nullptr);
    EXPECT_EQ(c.x, nullptr);
    // The right-hand-side count passed to the release is a separate zero, not the object's nrhs
    // field, which stays untouched.
    ASSERT_NE(c.nrhsPtr, nullptr);
    EXPECT_NE(c.nrhsPtr, &s.nrhs);
    EXPECT_EQ(c.nrhs, 0);
    EXPECT_EQ(c.mtype, -2);
    EXPECT_EQ(c.maxfct, 1);
    EXPECT_EQ(c.mnum, 1);
    EXPECT_EQ(c.pt, s.pardisoState);
    EXPECT_EQ(c.iparmPtr, s.iparm);
    // The iparm handed to the release is exactly what the object held, so the release writes no
    // entry.
    EXPECT_EQ(c.iparm, before);
    EXPECT_EQ(c.msglvl, 1);
    EXPECT_EQ(c.errorAtEntry, 0);

    // Only the size goes: storage, count, type, settings and results stay.
    EXPECT_EQ(s.getSize(), 0);
    EXPECT_EQ(s.getNumVals(), 5);
    EXPECT_EQ(s.sizeCapacity, 3);
    EXPECT_EQ(s.numValsCapacity, 5);
    EXPECT_EQ(s.values, values);
    EXPECT_EQ(s.matrixType, -2);
    EXPECT_EQ(s.pivotPerturbation, 6);
    EXPECT_EQ(s.requestedPivotPerturbation, 6);
    EXPECT_EQ(s.getNumPerturbedPivots(), 4);
    EXPECT_EQ(s.getFactorSolveMemoryUsage(), 50);

    // A second release finds size 0 and makes no call; the next load then starts straight with the
    // analysis.
    EXPECT_EQ(s.releaseMatrix(), 0);
    EXPECT_EQ(recording::calls.size(), 1u);
    ASSERT_EQ(load(s, upper3(), 2), 0);
    EXPECT_EQ(phases(), (std::vector<int>{-1, 11})); // no release before this load
}

TEST_F(Calls, FailedReleaseIsReportedAndTheNextMatrixStillLoads) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    recording::script(failWith(-9));
    int rc = 0;
    // A failed release is printed and returned, but the size is cleared anyway, so a second
    // release makes no call.
    EXPECT_EQ(printed([&] { rc = s.releaseMatrix(); }), message("matrix release", -9));
    EXPECT_EQ(rc, -9);
    EXPECT_EQ(s.getSize(), 0);
    recording::calls.clear();
    EXPECT_EQ(s.releaseMatrix(), 0);
    EXPECT_TRUE(recording::calls.empty());

    // Inside a load the failed release is printed but the result is the analysis's.
    ASSERT_EQ(load(s, upper3(), -2), 0);
    recording::calls.clear();
    recording::script(failWith(-9));
    // Inside a load, a failed release is only printed; the load returns the analysis's 0, and the
    // new matrix is analysed and factorises.
    const std::string out = printed([&] { rc = load(s, full2(), 11); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, message("matrix release", -9));
    EXPECT_EQ(phases(), (std::vector<int>{-1, 11}));
    EXPECT_EQ(recording::calls[1].n, 2);
    EXPECT_EQ(recording::calls[1].rowOffs, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(s.factorMatrix(), 0);

    // Both failures print in call order, and the load returns the analysis's code, -3.
    recording::script(failWith(-9));
    recording::script(failWith(-3));
    EXPECT_EQ(printed([&] { rc = load(s, upper3(), 2); }),
              message("matrix release", -9) + message("symbolic factorization", -3));
    EXPECT_EQ(rc, -3);
}

TEST_F(Calls, DestructionReleasesTheHeldMatrixOnce) {
    {
        Pardiso4 s;
        ASSERT_EQ(load(s, upper3(), 2), 0);
        s.setMessageLevel(2);
        recording::calls.clear();
    }
    // The destructor releases the held matrix exactly once, with size 0 and the message level in
    // force at that moment, 2.
    ASSERT_EQ(phases(), (std::vector<int>{-1}));
    EXPECT_EQ(recording::calls[0].n, 0);
    EXPECT_EQ(recording::calls[0].msglvl, 2);
    {
        // After an explicit release, destruction makes no call.
        Pardiso4 s;
        ASSERT_EQ(load(s, upper3(), 2), 0);
        ASSERT_EQ(s.releaseMatrix(), 0);
        recording::calls.clear();
    }
    EXPECT_TRUE(recording::calls.empty());
}

TEST_F(Calls, MessageLevelInForceReachesEveryCall) {
    Pardiso4 s;
    std::vector<double> x(6), b(6, 1.0);
    EXPECT_EQ(s.setMessageLevel(1), 0);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    ASSERT_EQ(s.factorAndSolve(nullptr, x.data(), b.data(), 3), 0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data()), 0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data(), 2), 0);
    ASSERT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 3), 0);
    EXPECT_EQ(s.setMessageLevel(-4), 1); // stored as given, unchecked
    ASSERT_EQ(s.releaseMatrix(), 0);
    // Six calls carry level 1; the release, made after the setter, carries -4. Every call receives
    // the address of the object's messageLevel field.
    const std::vector<int> expectedLevels = {1, 1, 1, 1, 1, 1, -4};
    ASSERT_EQ(recording::calls.size(), expectedLevels.size());
    for (std::size_t i = 0; i < expectedLevels.size(); ++i) {
        SCOPED_TRACE(recording::calls[i].phase);
        EXPECT_EQ(recording::calls[i].msglvl, expectedLevels[i]);
        EXPECT_EQ(recording::calls[i].msglvlPtr, &s.messageLevel);
    }
}
