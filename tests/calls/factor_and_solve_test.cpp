// Numeric factorisation, the solves and the iterative solve, checked call by
// call against the recording stand-in.
#include "calls_fixture.h"

#include <cfloat>
#include <cmath>

using recording::Call;

namespace {

enum class Op { Factor, FactorSolve, Solve, SolveSeveral, Iterative };

const char* opName(Op op) {
    switch (op) {
    case Op::Factor: return "Factor";
    case Op::FactorSolve: return "FactorSolve";
    case Op::Solve: return "Solve";
    case Op::SolveSeveral: return "SolveSeveral";
    case Op::Iterative: return "Iterative";
    }
    return "?";
}

const char* failureStep(Op op) {
    switch (op) {
    case Op::Factor: return "numeric factorization";
    case Op::FactorSolve: return "numeric factor and solve";
    default: return "solution";
    }
}

std::string typeName(int type) { return type < 0 ? "minus" + std::to_string(-type) : std::to_string(type); }

// Vectors for up to two right-hand sides of the 3x3 test matrix.
struct Vectors {
    std::vector<double> x = std::vector<double>(6, 0.0);
    std::vector<double> b = std::vector<double>(6, 1.0);
};

int run(Pardiso4& s, Op op, Vectors& v, int tolExp = 6, const double* values = nullptr) {
    switch (op) {
    case Op::Factor: return s.factorMatrix(values);
    case Op::FactorSolve: return s.factorAndSolve(values, v.x.data(), v.b.data(), tolExp);
    case Op::Solve: return s.solveMatrix(v.x.data(), v.b.data());
    case Op::SolveSeveral: return s.solveMatrix(v.x.data(), v.b.data(), 2);
    case Op::Iterative: return s.iterativeSolve(values, v.x.data(), v.b.data(), tolExp);
    }
    return -100;
}

} // namespace

// ---- numeric factorisation ----

TEST_F(Calls, FactorisationClearsItsOutputsAndPassesAScratchRightHandSide) {
    Pardiso4 s;
    s.setMatrixChecking(1);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    // Leftovers of earlier phases that the factorisation must not pass on.
    s.iparm[3] = 61;
    s.iparm[16] = 5;
    s.iparm[29] = 5;
    s.iparm[9] = 99;
    s.iparm[20] = 99;
    std::array<int, 64> expected = iparmOf(s);
    expected[3] = 0;
    expected[9] = 8;
    expected[20] = 1;
    expected[26] = 0;
    expected[16] = 0;
    expected[29] = 0;
    recording::calls.clear();

    int rc = -100;
    EXPECT_EQ(printed([&] { rc = s.factorMatrix(); }), "");
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(recording::calls.size(), 1u);
    const Call& c = recording::calls[0];
    EXPECT_EQ(c.phase, 22);
    EXPECT_EQ(c.iparm, expected);
    EXPECT_EQ(c.n, 3);
    EXPECT_EQ(c.mtype, -2);
    expectMatrixPhaseFrame(c, s);
    EXPECT_EQ(c.state0, recording::callToken()); // the analysis's state, not a fresh one
}

// New values replace the held ones before the call and stay whatever the outcome.
class NewValues : public Calls, public testing::WithParamInterface<Op> {};

TEST_P(NewValues, ReplaceTheHeldValuesBeforeTheCall) {
    const Op op = GetParam();
    Pardiso4 s;
    const CsrMatrix m = upper3();
    ASSERT_EQ(load(s, m, 2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    Vectors v;

    recording::calls.clear();
    ASSERT_EQ(run(s, op, v, 6, nullptr), 0);
    EXPECT_EQ(recording::calls.back().values, m.values);

    const std::vector<double> fresh = {5, 6, 7, 8, 9};
    recording::script(failWith(-4, {{19, -2}}));
    printed([&] { run(s, op, v, 6, fresh.data()); });
    EXPECT_EQ(recording::calls.back().values, fresh);
    EXPECT_EQ(std::vector<double>(s.values, s.values + 5), fresh);
    // The failed call's values are what the next factorisation works on.
    ASSERT_EQ(s.factorMatrix(), 0);
    EXPECT_EQ(recording::calls.back().values, fresh);
}

INSTANTIATE_TEST_SUITE_P(Ops, NewValues, testing::Values(Op::Factor, Op::FactorSolve, Op::Iterative),
                         [](const auto& info) { return std::string(opName(info.param)); });

// What a factorisation (alone or with a solve) records, per type and outcome.
class FactorisationRecording : public Calls,
                               public testing::WithParamInterface<std::tuple<Op, int, int>> {};

TEST_P(FactorisationRecording, RecordsTheResultsOfItsOutcome) {
    const auto [op, type, error] = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), type), 0);
    // Figures of an earlier factorisation, which a failure must leave readable.
    s.numPosEigenvalues = 11;
    s.numNegEigenvalues = 12;
    s.factorSolveMemoryUsage = 13;
    s.spdZeroPivot = 14;
    s.numRefinementSteps = 15;
    s.numPerturbedPivots = 16;
    recording::script(recording::Reply{error, {{6, 3}, {13, 5}, {16, 600}, {21, 7}, {22, 2}, {29, 9}}});

    Vectors v;
    int rc = -100;
    const std::string out = printed([&] { rc = run(s, op, v); });
    EXPECT_EQ(rc, error);
    EXPECT_EQ(s.getNumPerturbedPivots(), 5);
    if (error == 0) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(s.getNumPosEigenvalues(), type == -2 ? 7 : -1);
        EXPECT_EQ(s.getNumNegEigenvalues(), type == -2 ? 2 : -1);
        EXPECT_EQ(s.getFactorSolveMemoryUsage(), 600);
        EXPECT_EQ(s.getSPDZeroPivot(), 14);
        EXPECT_EQ(s.getNumRefinementSteps(), op == Op::FactorSolve ? 3 : 15);
    } else {
        EXPECT_EQ(out, message(failureStep(op), error));
        EXPECT_EQ(s.getNumPosEigenvalues(), 11);
        EXPECT_EQ(s.getNumNegEigenvalues(), 12);
        EXPECT_EQ(s.getFactorSolveMemoryUsage(), 13);
        EXPECT_EQ(s.getSPDZeroPivot(), type == 2 ? 9 : 14);
        EXPECT_EQ(s.getNumRefinementSteps(), 15);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FactorisationRecording,
                         testing::Combine(testing::Values(Op::Factor, Op::FactorSolve),
                                          testing::Values(11, 2, -2), testing::Values(0, -4)),
                         [](const auto& info) {
                             return std::string(opName(std::get<0>(info.param))) + "_type" +
                                    typeName(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) == 0 ? "_succeeds" : "_fails");
                         });

// ---- solves ----

class SolveEntries : public Calls, public testing::WithParamInterface<Op> {};

TEST_P(SolveEntries, WriteTheirEntriesAndPassTheCallersVectors) {
    const Op op = GetParam();
    Pardiso4 s;
    s.setMatrixChecking(1);
    ASSERT_EQ(load(s, upper3(), -2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    // Leftovers: from an iterative solve (iparm[3]), a caller's iparm[5], and
    // factorisation outputs that only phase 23 may touch.
    s.iparm[3] = 77;
    s.iparm[5] = 1;
    s.iparm[7] = 99;
    s.iparm[26] = 1;
    s.iparm[9] = 55;
    s.iparm[16] = 55;
    s.iparm[20] = 55;
    s.iparm[29] = 55;
    std::array<int, 64> expected = iparmOf(s);
    expected[5] = 0;
    expected[7] = 1; // type -2 default
    expected[26] = 0;
    expected[3] = op == Op::Solve || op == Op::SolveSeveral ? 0 : 62;
    if (op == Op::FactorSolve) {
        expected[9] = 8;
        expected[20] = 1;
        expected[16] = 0;
        expected[29] = 0;
    }
    recording::calls.clear();

    Vectors v;
    ASSERT_EQ(run(s, op, v, 6), 0);
    ASSERT_EQ(recording::calls.size(), 1u);
    const Call& c = recording::calls[0];
    EXPECT_EQ(c.phase, op == Op::FactorSolve ? 23 : 33);
    EXPECT_EQ(c.iparm, expected);
    EXPECT_EQ(c.b, v.b.data());
    EXPECT_EQ(c.x, v.x.data());
    EXPECT_EQ(c.n, 3);
    EXPECT_EQ(c.nPtr, &s.size);
    EXPECT_EQ(c.a, s.values);
    EXPECT_EQ(c.ia, s.rowOffs);
    EXPECT_EQ(c.ja, s.colIdxs);
    EXPECT_NE(c.perm, nullptr);
    EXPECT_EQ(c.mtype, -2);
    EXPECT_EQ(c.pt, s.pardisoState);
    EXPECT_EQ(c.iparmPtr, s.iparm);
    if (op == Op::SolveSeveral) {
        EXPECT_EQ(c.nrhs, 2);
        EXPECT_NE(c.nrhsPtr, &s.nrhs);
    } else {
        EXPECT_EQ(c.nrhs, 1);
        EXPECT_EQ(c.nrhsPtr, &s.nrhs);
    }
    EXPECT_EQ(s.nrhs, 1);
}

INSTANTIATE_TEST_SUITE_P(Ops, SolveEntries,
                         testing::Values(Op::FactorSolve, Op::Solve, Op::SolveSeveral, Op::Iterative),
                         [](const auto& info) { return std::string(opName(info.param)); });

TEST_F(Calls, SeveralRightHandSidesTravelAsALocalCount) {
    Pardiso4 s;
    ASSERT_EQ(load(s, bidiagonal(4), 11), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    std::vector<double> x(12), b(12, 1.0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data(), 3), 0);
    EXPECT_EQ(recording::calls.back().nrhs, 3);
    EXPECT_EQ(recording::calls.back().b, b.data());
    EXPECT_EQ(recording::calls.back().x, x.data());
    EXPECT_EQ(s.nrhs, 1);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data()), 0);
    EXPECT_EQ(recording::calls.back().nrhs, 1);
    EXPECT_EQ(recording::calls.back().nrhsPtr, &s.nrhs);

    recording::calls.clear();
    for (int count : {0, -1}) {
        int rc = 0;
        EXPECT_EQ(printed([&] { rc = s.solveMatrix(x.data(), b.data(), count); }), message("solution", -1));
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(recording::calls.empty());
}

// Iteration code 10*tolExp + K: K = 2 for the symmetric types, 1 otherwise.
class IterationCode : public Calls, public testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(IterationCode, ReachesPardisoAsIparm3) {
    const auto [type, tolExp] = GetParam();
    const int code = 10 * tolExp + (type == 2 || type == -2 ? 2 : 1);
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), type), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    Vectors v;
    ASSERT_EQ(s.iterativeSolve(nullptr, v.x.data(), v.b.data(), tolExp), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], code);
    ASSERT_EQ(s.factorAndSolve(nullptr, v.x.data(), v.b.data(), tolExp), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], tolExp > 0 ? code : 0);
    // The plain solve switches the iteration off again.
    ASSERT_EQ(s.iterativeSolve(nullptr, v.x.data(), v.b.data(), tolExp), 0);
    ASSERT_EQ(s.solveMatrix(v.x.data(), v.b.data()), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], 0);
}

INSTANTIATE_TEST_SUITE_P(TypesAndTolerances, IterationCode,
                         testing::Combine(testing::Values(11, 2, -2), testing::Values(6, 0, -1)),
                         [](const auto& info) {
                             const int tolExp = std::get<1>(info.param);
                             return "type" + typeName(std::get<0>(info.param)) + "_tolExp" +
                                    (tolExp < 0 ? "minus" + std::to_string(-tolExp) : std::to_string(tolExp));
                         });

TEST_F(Calls, ToleranceExponentsOutsideTheUsableRangeAreRefused) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), 2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    Vectors v;
    // The limits themselves are passed on.
    ASSERT_EQ(s.iterativeSolve(nullptr, v.x.data(), v.b.data(), 307), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], 3072);
    ASSERT_EQ(s.iterativeSolve(nullptr, v.x.data(), v.b.data(), -214748364), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], -2147483638);
    ASSERT_EQ(s.factorAndSolve(nullptr, v.x.data(), v.b.data(), 307), 0);
    EXPECT_EQ(recording::calls.back().iparm[3], 3072);
    // tolExp <= 0 switches the iteration off in the factorisation with solve:
    // no code is formed from it, so none is too small.
    for (int tolExp : {-214748364, -214748365, -2147483647 - 1}) {
        SCOPED_TRACE(tolExp);
        ASSERT_EQ(s.factorAndSolve(nullptr, v.x.data(), v.b.data(), tolExp), 0);
        EXPECT_EQ(recording::calls.back().iparm[3], 0);
    }

    recording::calls.clear();
    for (int tolExp : {308, 1000, 2147483647}) {
        SCOPED_TRACE(tolExp);
        int rc = 0;
        EXPECT_EQ(printed([&] { rc = s.iterativeSolve(nullptr, v.x.data(), v.b.data(), tolExp); }), "");
        EXPECT_LT(rc, 0);
        EXPECT_EQ(printed([&] { rc = s.factorAndSolve(nullptr, v.x.data(), v.b.data(), tolExp); }),
                  message("numeric factor and solve", -1));
        EXPECT_EQ(rc, -1);
    }
    for (int tolExp : {-214748365, -2147483647 - 1}) {
        SCOPED_TRACE(tolExp);
        int rc = 0;
        EXPECT_EQ(printed([&] { rc = s.iterativeSolve(nullptr, v.x.data(), v.b.data(), tolExp); }), "");
        EXPECT_LT(rc, 0);
    }
    EXPECT_TRUE(recording::calls.empty());
    // A refused factorisation with solve leaves the factorisation in place.
    EXPECT_EQ(s.solveMatrix(v.x.data(), v.b.data()), 0);
}

// b = 0 has the exact answer x = 0. The factorisation with solve still
// factorises, with the iteration off (MKL's direct solve of a zero b is an
// exact zero); the iterative solve writes x = 0 itself and reports 0
// iterations, calling nothing.
class ZeroRightHandSide : public Calls, public testing::WithParamInterface<int> {};

TEST_P(ZeroRightHandSide, FactorisesWithoutTheIterationOrAnswersWithoutACall) {
    const int type = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), type), 0);
    Vectors ordinary;
    ASSERT_EQ(s.factorAndSolve(nullptr, ordinary.x.data(), ordinary.b.data(), 0), 0);
    const std::array<int, 64> direct = recording::calls.back().iparm;
    const std::vector<double> fresh = {5, 6, 7, 8, 9};
    std::vector<double> x(3, 7.0), b = {0.0, -0.0, 0.0};
    recording::calls.clear();
    recording::script(succeedWith({{6, 2}}));
    ASSERT_EQ(s.factorAndSolve(fresh.data(), x.data(), b.data(), 6), 0);
    ASSERT_EQ(recording::calls.size(), 1u);
    const Call& c = recording::calls[0];
    EXPECT_EQ(c.phase, 23);
    EXPECT_EQ(c.iparm, direct); // what tolExp 0 passes: iparm[3] stays 0
    EXPECT_EQ(c.values, fresh);
    EXPECT_EQ(c.b, b.data());
    EXPECT_EQ(c.x, x.data());
    EXPECT_EQ(s.getNumRefinementSteps(), 2);

    recording::calls.clear();
    recording::script(failWith(-4));
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = s.factorAndSolve(nullptr, x.data(), b.data(), 6); }),
              message("numeric factor and solve", -4));
    EXPECT_EQ(rc, -4); // the factorisation's own code
    ASSERT_EQ(s.factorMatrix(), 0);

    recording::calls.clear();
    const std::vector<double> other = {1, 2, 3, 4, 5};
    EXPECT_EQ(printed([&] { rc = s.iterativeSolve(other.data(), x.data(), b.data(), 6); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(recording::calls.empty());
    EXPECT_EQ(x, std::vector<double>(3, 0.0));
    EXPECT_EQ(s.getNumRefinementSteps(), 0);
    // The values passed are held, as with any iterative solve.
    EXPECT_EQ(std::vector<double>(s.values, s.values + 5), other);
}

INSTANTIATE_TEST_SUITE_P(Types, ZeroRightHandSide, testing::Values(11, 2, -2),
                         [](const auto& info) { return "type" + typeName(info.param); });

// A zero matrix has no answer for a b that is not zero, and MKL's iteration
// reports one as success (report 0, x left as the factors' own solution):
// both iterative routes refuse it before any call, and the factors held stay.
class ZeroMatrix : public Calls, public testing::WithParamInterface<int> {};

TEST_P(ZeroMatrix, IsRefusedBeforeTheIterationAndTheFactorsStay) {
    const int type = GetParam();
    Pardiso4 s;
    const CsrMatrix m = upper3();
    ASSERT_EQ(load(s, m, type), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    const std::vector<double> zeros(5, 0.0);
    std::vector<double> x(3, 7.0), b = {0.0, 1e-300, 0.0};
    recording::calls.clear();

    int rc = 0;
    EXPECT_EQ(printed([&] { rc = s.iterativeSolve(zeros.data(), x.data(), b.data(), 6); }), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed([&] { rc = s.factorAndSolve(zeros.data(), x.data(), b.data(), 6); }),
              message("numeric factor and solve", -1));
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(recording::calls.empty());
    EXPECT_EQ(x, std::vector<double>(3, 7.0));
    EXPECT_EQ(std::vector<double>(s.values, s.values + 5), m.values);

    // The held matrix and its factors still serve every solve.
    ASSERT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), 0);
    ASSERT_EQ(s.solveMatrix(x.data(), b.data()), 0);
    EXPECT_EQ(recording::calls.back().values, m.values);
    // Without the iteration the zero matrix goes to PARDISO as it is.
    ASSERT_EQ(s.factorAndSolve(zeros.data(), x.data(), b.data(), 0), 0);
    EXPECT_EQ(recording::calls.back().values, zeros);

    // Held zeros are refused too, however they came to be held: by a
    // factorisation after an iterative solve on other values, or by a load.
    ASSERT_EQ(s.factorMatrix(m.values.data()), 0);
    ASSERT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), 0);
    ASSERT_EQ(s.factorMatrix(zeros.data()), 0);
    ASSERT_EQ(load(s, CsrMatrix{3, true, m.rowOffs, m.colIdxs, zeros}, type), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    recording::calls.clear();
    EXPECT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), -1);
    ASSERT_EQ(load(s, m, type), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    ASSERT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), 0);
    ASSERT_EQ(s.factorMatrix(zeros.data()), 0);
    recording::calls.clear();
    EXPECT_EQ(s.iterativeSolve(nullptr, x.data(), b.data(), 6), -1);
    EXPECT_EQ(printed([&] { rc = s.factorAndSolve(nullptr, x.data(), b.data(), 6); }),
              message("numeric factor and solve", -1));
    EXPECT_TRUE(recording::calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Types, ZeroMatrix, testing::Values(11, 2, -2),
                         [](const auto& info) { return "type" + typeName(info.param); });

// Result and refinement steps of each solve, on success and on failure.
class SolveOutcome : public Calls, public testing::WithParamInterface<std::tuple<Op, int>> {};

TEST_P(SolveOutcome, RecordsRefinementStepsOnSuccessOnly) {
    const auto [op, error] = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), 11), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    s.numRefinementSteps = 15;
    recording::script(recording::Reply{error, {{6, 4}, {19, error == 0 ? 12 : -7}}});
    Vectors v;
    int rc = -100;
    const std::string out = printed([&] { rc = run(s, op, v); });
    if (op == Op::Iterative) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(rc, error == 0 ? 12 : -7); // the report, never the error code
    } else {
        EXPECT_EQ(out, error == 0 ? "" : message(failureStep(op), error));
        EXPECT_EQ(rc, error);
    }
    EXPECT_EQ(s.getNumRefinementSteps(), error == 0 ? 4 : 15);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SolveOutcome,
                         testing::Combine(testing::Values(Op::FactorSolve, Op::Solve, Op::SolveSeveral,
                                                          Op::Iterative),
                                          testing::Values(0, -4)),
                         [](const auto& info) {
                             return std::string(opName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 0 ? "_succeeds" : "_fails");
                         });

// MKL can report success with an x that is not finite. Every direct path
// (the factorisation with solve on a zero b, whatever its tolExp, is one) then
// returns -4 with its own message, having looked at all n * nrhs entries of x
// and no further. The factorisation with solve counts its factors failed; a
// solve keeps them, so the caller may try another b.
struct DirectRoute {
    const char* name;
    Op op;
    int tolExp;
    bool zeroB;
};

std::ostream& operator<<(std::ostream& os, const DirectRoute& route) { return os << route.name; }

const DirectRoute directRoutes[] = {
    {"FactorSolve_tolExp0", Op::FactorSolve, 0, false},
    {"FactorSolve_tolExp6_zeroB", Op::FactorSolve, 6, true},
    {"Solve", Op::Solve, 0, false},
    {"SolveSeveral", Op::SolveSeveral, 0, false},
};

class NonFiniteSuccess : public Calls, public testing::WithParamInterface<DirectRoute> {};

TEST_P(NonFiniteSuccess, IsAFailureWithMinusFour) {
    const DirectRoute route = GetParam();
    const std::size_t length = route.op == Op::SolveSeveral ? 6 : 3;
    auto prepared = [&](Pardiso4& s, Vectors& v) {
        ASSERT_EQ(load(s, upper3(), 11), 0);
        ASSERT_EQ(s.factorMatrix(), 0);
        s.numRefinementSteps = 15;
        v.x.assign(length + 1, 0.0); // one entry past x's end, which is not x's
        v.b.assign(length + 1, route.zeroB ? 0.0 : 1.0);
    };
    // First and last entry: for several right-hand sides, the first and the last column.
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        for (const std::size_t at : {std::size_t{0}, length - 1}) {
            SCOPED_TRACE(std::to_string(bad) + " at " + std::to_string(at));
            Pardiso4 s;
            Vectors v;
            prepared(s, v);
            recording::script(succeedWritingX({{at, bad}}));
            int rc = 0;
            EXPECT_EQ(printed([&] { rc = run(s, route.op, v, route.tolExp); }),
                      message(failureStep(route.op), -4));
            EXPECT_EQ(rc, -4);
            EXPECT_EQ(s.getNumRefinementSteps(), 15);
            if (route.op == Op::FactorSolve) {
                EXPECT_EQ(printed([&] { rc = s.solveMatrix(v.x.data(), v.b.data()); }), message("solution", -1));
                EXPECT_EQ(rc, -1);
            } else {
                v.x.assign(length + 1, 0.0); // the stand-in writes nothing into x unless scripted to
                EXPECT_EQ(s.solveMatrix(v.x.data(), v.b.data()), 0);
            }
        }
    }
    Pardiso4 s;
    Vectors v;
    prepared(s, v);
    recording::script(succeedWritingX({{0, DBL_MAX}, {length, std::nan("")}}));
    EXPECT_EQ(run(s, route.op, v, route.tolExp), 0);
    EXPECT_EQ(s.solveMatrix(v.x.data(), v.b.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, NonFiniteSuccess, testing::ValuesIn(directRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Calls, FailedIterativeSolveNeverReportsSuccess) {
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), -2), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    Vectors v;
    auto iterate = [&](recording::Reply reply) {
        recording::script(std::move(reply));
        int rc = -100;
        EXPECT_EQ(printed([&] { rc = s.iterativeSolve(nullptr, v.x.data(), v.b.data(), 6); }), "");
        return rc;
    };
    // Success passes the report on as it stands, a negative one included.
    EXPECT_EQ(iterate(succeedWith({{19, 12}})), 12);
    EXPECT_EQ(iterate(succeedWith({{19, -3}})), -3);
    EXPECT_EQ(iterate(succeedWith({{19, 12}})), 12);
    // Failing with iparm[19] untouched: the earlier run's 12 must not come back.
    EXPECT_EQ(iterate(failWith(-4)), -1);
    EXPECT_EQ(iterate(failWith(-4, {{19, 0}})), -1);
    EXPECT_EQ(iterate(failWith(-4, {{19, -5}})), -5);
    EXPECT_EQ(iterate(failWith(-4, {{19, -1}})), -1);

    // The iterative solve records no factorisation figure, and a failed one
    // leaves the factorisation usable.
    const int perturbed = s.getNumPerturbedPivots();
    EXPECT_EQ(iterate(succeedWith({{13, 77}, {16, 77}, {19, 3}, {21, 77}, {22, 77}, {29, 77}})), 3);
    EXPECT_EQ(s.getNumPerturbedPivots(), perturbed);
    EXPECT_NE(s.getFactorSolveMemoryUsage(), 77);
    EXPECT_NE(s.getNumPosEigenvalues(), 77);
    EXPECT_EQ(s.solveMatrix(v.x.data(), v.b.data()), 0);
}

// ---- phase order ----

enum class State { Fresh, AnalysisFailed, RefusedMatrix, Analysed, FactorFailed, FactorSolveFailed,
                   Factorised, FactorSolved, Released, Reloaded };

const char* stateName(State state) {
    switch (state) {
    case State::Fresh: return "Fresh";
    case State::AnalysisFailed: return "AnalysisFailed";
    case State::RefusedMatrix: return "RefusedMatrix";
    case State::Analysed: return "Analysed";
    case State::FactorFailed: return "FactorFailed";
    case State::FactorSolveFailed: return "FactorSolveFailed";
    case State::Factorised: return "Factorised";
    case State::FactorSolved: return "FactorSolved";
    case State::Released: return "Released";
    case State::Reloaded: return "Reloaded";
    }
    return "?";
}

void enter(Pardiso4& s, State state) {
    Vectors v;
    const CsrMatrix m = upper3();
    const int badRowOffs[] = {1, 4, 2};
    switch (state) {
    case State::Fresh: break;
    case State::AnalysisFailed:
        recording::script(failWith(-3));
        load(s, m, 2);
        break;
    case State::RefusedMatrix:
        load(s, m, 2);
        s.factorMatrix();
        s.setMatrix(m.values.data(), badRowOffs, m.colIdxs.data(), 3, 5, 2);
        break;
    case State::Analysed: load(s, m, 2); break;
    case State::FactorFailed:
        load(s, m, 2);
        s.factorMatrix();
        recording::script(failWith(-4));
        s.factorMatrix();
        break;
    case State::FactorSolveFailed:
        load(s, m, 2);
        s.factorMatrix();
        recording::script(failWith(-4));
        s.factorAndSolve(nullptr, v.x.data(), v.b.data(), 0);
        break;
    case State::Factorised:
        load(s, m, 2);
        s.factorMatrix();
        break;
    case State::FactorSolved:
        load(s, m, 2);
        s.factorAndSolve(nullptr, v.x.data(), v.b.data(), 0);
        break;
    case State::Released:
        load(s, m, 2);
        s.factorMatrix();
        s.releaseMatrix();
        break;
    case State::Reloaded:
        load(s, m, 2);
        s.factorMatrix();
        load(s, m, 2);
        break;
    }
}

class PhaseOrder : public Calls, public testing::WithParamInterface<std::tuple<State, Op>> {};

TEST_P(PhaseOrder, CallsPardisoOnlyWhenThePreviousPhaseSucceeded) {
    const auto [state, op] = GetParam();
    Pardiso4 s;
    testing::internal::CaptureStdout();
    enter(s, state);
    testing::internal::GetCapturedStdout();
    recording::calls.clear();

    const bool analysed = state == State::Analysed || state == State::FactorFailed ||
                          state == State::FactorSolveFailed || state == State::Factorised ||
                          state == State::FactorSolved || state == State::Reloaded;
    const bool factorised = state == State::Factorised || state == State::FactorSolved;
    const bool allowed = op == Op::Factor || op == Op::FactorSolve ? analysed : factorised;

    Vectors v;
    int rc = -100;
    const std::string out = printed([&] { rc = run(s, op, v, 6); });
    if (allowed) {
        EXPECT_EQ(recording::calls.size(), 1u);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
    } else {
        EXPECT_TRUE(recording::calls.empty());
        if (op == Op::Iterative) {
            EXPECT_LT(rc, 0); // a report that cannot read as a count of iterations
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(out, message(failureStep(op), -1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    StatesAndOps, PhaseOrder,
    testing::Combine(testing::Values(State::Fresh, State::AnalysisFailed, State::RefusedMatrix, State::Analysed,
                                     State::FactorFailed, State::FactorSolveFailed, State::Factorised,
                                     State::FactorSolved, State::Released, State::Reloaded),
                     testing::Values(Op::Factor, Op::FactorSolve, Op::Solve, Op::SolveSeveral, Op::Iterative)),
    [](const auto& info) {
        return std::string(stateName(std::get<0>(info.param))) + "_" + opName(std::get<1>(info.param));
    });

// ---- the iteration's right-hand side, scaled ----

// The iterative routes hand PARDISO b as it is while the estimates of x
// (|b| / |A|) and of x * b lie within 2^+-300 and 2^+-600; otherwise b times
// one power of two, every entry exact, that brings them there, and x comes
// back times its inverse. Checked by what PARDISO reads: x starts at 1, which
// the stand-in leaves as it is, so afterwards it holds the inverse power.
class IterationScaling : public Calls, public testing::WithParamInterface<Op> {};

TEST_P(IterationScaling, HandsPardisoBTimesOnePowerOfTwoAndScalesXBack) {
    const Op op = GetParam();
    const CsrMatrix m = upper3(); // largest entry 4
    struct Case {
        const char* name;
        std::vector<double> b;
        double valuesFactor;
        bool scaled;
    };
    const Case cases[] = {
        {"ordinary", {1.0, -2.0, 3.0}, 1.0, false},
        {"large, in reach", {1e50, 1.0, -1.0}, 1.0, false},
        {"huge b", {1e300, -3e299, 2e200}, 1.0, true},
        {"tiny b, one entry subnormal", {1e-300, 0.0, -5e-310}, 1.0, true},
        {"ordinary b on a huge matrix", {1.0, -2.0, 3.0}, std::ldexp(1.0, 700), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pardiso4 s;
        ASSERT_EQ(load(s, m, 11), 0);
        ASSERT_EQ(s.factorMatrix(), 0);
        const std::vector<double> values = m.scaledValues(c.valuesFactor);
        std::vector<double> b = c.b;
        std::vector<double> x(3, 1.0);
        const int rc = op == Op::FactorSolve ? s.factorAndSolve(values.data(), x.data(), b.data(), 6)
                                             : s.iterativeSolve(values.data(), x.data(), b.data(), 6);
        EXPECT_GE(rc, 0);
        EXPECT_EQ(b, c.b);
        const std::vector<double>& atEntry = recording::calls.back().rightHandSide;
        ASSERT_EQ(atEntry.size(), 3u);
        if (!c.scaled) {
            EXPECT_EQ(atEntry, c.b);
            EXPECT_EQ(x, std::vector<double>(3, 1.0));
            continue;
        }
        const int exponent = -std::ilogb(x[0]);
        EXPECT_NE(exponent, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(x[i], std::ldexp(1.0, -exponent)) << i;
            EXPECT_EQ(atEntry[i], std::ldexp(c.b[i], exponent)) << i;
            EXPECT_EQ(std::ldexp(atEntry[i], -exponent), c.b[i]) << i << ": not exact";
        }
        double largest = 0.0;
        for (double e : atEntry) largest = std::max(largest, std::fabs(e));
        const int solutionExponent = std::ilogb(largest) - std::ilogb(4.0 * c.valuesFactor);
        EXPECT_LE(std::abs(solutionExponent), 300);
        EXPECT_LE(std::abs(solutionExponent + std::ilogb(largest)), 600);
    }
}

// Refused before any call: no power of two brings x near 1e300 in reach and
// keeps 1e-300 a normal double. The factors held before stay.
TEST_P(IterationScaling, RefusesABThatNoExactPowerBringsInReach) {
    const Op op = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), 11), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    std::vector<double> b = {1e300, 1e-300, 0.0}, x(3, 7.0);
    const std::vector<double> bGiven = b;
    recording::calls.clear();
    int rc = 0;
    if (op == Op::FactorSolve) {
        EXPECT_EQ(printed([&] { rc = s.factorAndSolve(nullptr, x.data(), b.data(), 6); }),
                  message("numeric factor and solve", -1));
        EXPECT_EQ(rc, -1);
    } else {
        EXPECT_EQ(printed([&] { rc = s.iterativeSolve(nullptr, x.data(), b.data(), 6); }), "");
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(recording::calls.empty());
    EXPECT_EQ(b, bGiven);
    EXPECT_EQ(x, std::vector<double>(3, 7.0));
    EXPECT_EQ(s.solveMatrix(x.data(), b.data()), 0);
}

// MKL can report success with a NaN x (the stand-in, succeeding, leaves the
// NaN the caller's x held): a failure, -4 as MKL's own failed iterations.
// factorAndSolve counts its factorisation failed, as after MKL's -4; the
// iterative solve returns a report that cannot read as success and keeps them.
TEST_P(IterationScaling, ReportsANonFiniteXAfterSuccessAsAFailure) {
    const Op op = GetParam();
    Pardiso4 s;
    ASSERT_EQ(load(s, upper3(), 11), 0);
    ASSERT_EQ(s.factorMatrix(), 0);
    std::vector<double> b = {1.0, 2.0, 3.0};
    for (const double bad : {std::nan(""), HUGE_VAL}) {
        std::vector<double> x = {0.0, bad, 0.0};
        int rc = 0;
        if (op == Op::FactorSolve) {
            EXPECT_EQ(printed([&] { rc = s.factorAndSolve(nullptr, x.data(), b.data(), 6); }),
                      message("numeric factor and solve", -4));
            EXPECT_EQ(rc, -4);
            EXPECT_EQ(printed([&] { rc = s.solveMatrix(x.data(), b.data()); }), message("solution", -1));
            ASSERT_EQ(s.factorMatrix(), 0);
        } else {
            recording::script(succeedWith({{19, 2}}));
            EXPECT_EQ(printed([&] { rc = s.iterativeSolve(nullptr, x.data(), b.data(), 6); }), "");
            EXPECT_LT(rc, 0);
            std::vector<double> clean(3, 0.0);
            EXPECT_EQ(s.solveMatrix(clean.data(), b.data()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, IterationScaling, testing::Values(Op::FactorSolve, Op::Iterative),
                         [](const auto& info) { return std::string(opName(info.param)); });
