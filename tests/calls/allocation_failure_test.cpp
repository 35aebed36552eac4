// A failed allocation while the held arrays grow: the object rolls back to no
// storage for the arrays that could not grow, stays usable and destructible
// (the sanitized build checks for leaks), and setMatrix refuses the matrix
// with -2. Each allocation a growth makes is failed in turn, whichever array
// it is for.
#include "calls_fixture.h"

namespace {

// Runs grow on a new object (readied by prepare) once per allocation it makes,
// failing that allocation, and hands each object whose growth failed to check.
// Returns how many allocations were failed.
template <class Prepare, class Grow, class Check>
int failEachAllocation(Prepare prepare, Grow grow, Check check) {
    for (int successes = 0;; ++successes) {
        SCOPED_TRACE("allocations let through before the failing one: " + std::to_string(successes));
        Pardiso4 s;
        prepare(s);
        failingAllocation::failAfter(successes);
        grow(s);
        const bool failed = failingAllocation::failed();
        failingAllocation::disarm();
        if (!failed) return successes;
        check(s);
    }
}

void expectNoSizeStorage(const Pardiso4& s) {
    EXPECT_EQ(s.getSize(), 0);
    EXPECT_EQ(s.sizeCapacity, 0);
    EXPECT_EQ(s.rowOffs, nullptr);
    EXPECT_EQ(s.xBuffer, nullptr);
    EXPECT_EQ(s.bBuffer, nullptr);
    EXPECT_EQ(s.columnHasEntry, nullptr);
}

void expectNoValueStorage(const Pardiso4& s) {
    EXPECT_EQ(s.numValsCapacity, 0);
    EXPECT_EQ(s.values, nullptr);
    EXPECT_EQ(s.colIdxs, nullptr);
}

} // namespace

TEST_F(Calls, FailedSizeGrowthLeavesNoStorageAndTheNextGrowthWorks) {
    const auto holdFour = [](Pardiso4& s) { s.setSize(4); };
    const auto growToNine = [](Pardiso4& s) { s.setSize(9); };
    const int failures = failEachAllocation(holdFour, growToNine, [&](Pardiso4& s) {
        expectNoSizeStorage(s);
        growToNine(s);
        EXPECT_EQ(s.getSize(), 9);
        EXPECT_EQ(s.sizeCapacity, 9);
        ASSERT_NE(s.rowOffs, nullptr);
        ASSERT_NE(s.xBuffer, nullptr);
        ASSERT_NE(s.bBuffer, nullptr);
        ASSERT_NE(s.columnHasEntry, nullptr);
        s.rowOffs[9] = 0; // room for size + 1 row offsets
        EXPECT_EQ(s.xBuffer[8], 0.0);
        EXPECT_EQ(s.bBuffer[8], 0.0);
    });
    EXPECT_GE(failures, 4); // rowOffs, xBuffer, bBuffer and columnHasEntry at least
}

TEST_F(Calls, FailedValueGrowthLeavesNoStorageAndTheNextGrowthWorks) {
    const auto holdFour = [](Pardiso4& s) { s.setNumVals(4); };
    const auto growToNine = [](Pardiso4& s) { s.setNumVals(9); };
    const int failures = failEachAllocation(holdFour, growToNine, [&](Pardiso4& s) {
        expectNoValueStorage(s);
        EXPECT_EQ(s.getNumVals(), 0);
        growToNine(s);
        EXPECT_EQ(s.getNumVals(), 9);
        EXPECT_EQ(s.numValsCapacity, 9);
        ASSERT_NE(s.values, nullptr);
        ASSERT_NE(s.colIdxs, nullptr);
        s.values[8] = 1.0;
        s.colIdxs[8] = 1;
    });
    EXPECT_GE(failures, 2); // values and colIdxs
}

TEST_F(Calls, FailedGrowthInALoadRefusesTheMatrixWithMinusTwoAndHoldsNothing) {
    const CsrMatrix held = bidiagonal(3), larger = bidiagonal(8);
    int rc = 0;
    std::string out;
    bool sizeGrowthFailed = false, valueGrowthFailed = false;
    failEachAllocation(
        [&](Pardiso4& s) {
            ASSERT_EQ(load(s, held, 11), 0);
            ASSERT_EQ(s.factorMatrix(), 0);
            recording::calls.clear();
        },
        [&](Pardiso4& s) { out = printed([&] { rc = load(s, larger, 11); }); },
        [&](Pardiso4& s) {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(out, message("symbolic factorization", -2));
            EXPECT_EQ(phases(), (std::vector<int>{-1})); // the held matrix goes, nothing is analysed
            EXPECT_EQ(s.getSize(), 0);
            if (s.sizeCapacity < larger.size) {
                sizeGrowthFailed = true;
                expectNoSizeStorage(s);
            }
            if (s.numValsCapacity < larger.numVals()) {
                valueGrowthFailed = true;
                expectNoValueStorage(s);
            }

            // Nothing held that a later phase could use.
            recording::calls.clear();
            std::vector<double> x(larger.size, 7.0), b(larger.size, 1.0);
            int phaseRc = 0;
            EXPECT_EQ(printed([&] { phaseRc = s.factorMatrix(); }), message("numeric factorization", -1));
            EXPECT_EQ(phaseRc, -1);
            EXPECT_EQ(printed([&] { phaseRc = s.factorAndSolve(nullptr, x.data(), b.data(), 0); }),
                      message("numeric factor and solve", -1));
            EXPECT_EQ(phaseRc, -1);
            EXPECT_EQ(printed([&] { phaseRc = s.solveMatrix(x.data(), b.data()); }), message("solution", -1));
            EXPECT_EQ(phaseRc, -1);
            EXPECT_LT(s.iterativeSolve(nullptr, x.data(), b.data(), 6), 0);
            EXPECT_EQ(s.releaseMatrix(), 0);
            EXPECT_TRUE(recording::calls.empty());
            EXPECT_EQ(x[0], 7.0);

            // Usable again: a smaller matrix, then the larger one.
            ASSERT_EQ(load(s, upper3(), -2), 0);
            EXPECT_EQ(phases(), (std::vector<int>{11}));
            EXPECT_EQ(recording::calls.back().rowOffs, upper3().rowOffs);
            ASSERT_EQ(s.factorMatrix(), 0);
            ASSERT_EQ(load(s, larger, 11), 0);
            EXPECT_EQ(s.sizeCapacity, larger.size);
            EXPECT_EQ(s.numValsCapacity, larger.numVals());
            const recording::Call& analysis = recording::calls.back();
            EXPECT_EQ(analysis.values, larger.values);
            EXPECT_EQ(analysis.rowOffs, larger.rowOffs);
            EXPECT_EQ(analysis.colIdxs, larger.colIdxs);
            ASSERT_EQ(s.factorMatrix(), 0);
            EXPECT_EQ(s.solveMatrix(x.data(), b.data()), 0);
        });
    // Both groups of arrays were made to fail: the ones sized by the row
    // count and the ones sized by the entry count.
    EXPECT_TRUE(sizeGrowthFailed);
    EXPECT_TRUE(valueGrowthFailed);
}
