// Shared pieces of the exact-call tests: small CSR matrices, the stand-in
// reset and checked per test, and stdout capture.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "pardisoMkl.h"
#include "recording_pardiso.h"
#include "sparse_matrices.h"

// 3x3, upper triangle only: valid for every type.
inline CsrMatrix upper3() { return {3, true, {1, 3, 5, 6}, {1, 2, 2, 3, 3}, {4, -1, 4, -1, 4}}; }

// 2x2 with all four entries: unsymmetric storage.
inline CsrMatrix full2() { return {2, false, {1, 3, 5}, {1, 2, 1, 2}, {4, 1, 2, 3}}; }

// n x n upper bidiagonal: 2n-1 entries, valid for every type.
inline CsrMatrix bidiagonal(int n) {
    CsrMatrix m{n, true, {}, {}, {}};
    for (int row = 1; row <= n; ++row) {
        m.rowOffs.push_back(m.numVals() + 1);
        m.values.push_back(2.0);
        m.colIdxs.push_back(row);
        if (row < n) {
            m.values.push_back(-1.0);
            m.colIdxs.push_back(row + 1);
        }
    }
    m.rowOffs.push_back(m.numVals() + 1);
    return m;
}

inline std::array<int, 64> iparmOf(const Pardiso4& solver) {
    std::array<int, 64> copy{};
    for (int i = 0; i < 64; ++i) copy[i] = solver.iparm[i];
    return copy;
}

template <class F>
std::string printed(F&& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

inline std::string message(const char* step, int code) {
    return std::string("\nPardiso: ERROR during ") + step + ": " + std::to_string(code) + "\n";
}

inline std::vector<int> phases() {
    std::vector<int> result;
    for (const auto& c : recording::calls) result.push_back(c.phase);
    return result;
}

inline recording::Reply failWith(int error, std::vector<std::pair<int, int>> out = {}) {
    return recording::Reply{error, std::move(out)};
}
inline recording::Reply succeedWith(std::vector<std::pair<int, int>> out) {
    return recording::Reply{0, std::move(out)};
}
inline recording::Reply succeedWritingX(std::vector<std::pair<std::size_t, double>> x) {
    return recording::Reply{0, {}, std::move(x)};
}

// What every analysis and factorisation passes: the held matrix, one
// right-hand side, and one scratch double as both b and x.
inline void expectMatrixPhaseFrame(const recording::Call& c, Pardiso4& s) {
    EXPECT_EQ(c.pt, s.pardisoState);
    EXPECT_EQ(c.iparmPtr, s.iparm);
    EXPECT_EQ(c.a, s.values);
    EXPECT_EQ(c.ia, s.rowOffs);
    EXPECT_EQ(c.ja, s.colIdxs);
    EXPECT_NE(c.perm, nullptr);
    EXPECT_EQ(c.nrhsPtr, &s.nrhs);
    EXPECT_EQ(c.nrhs, 1);
    EXPECT_NE(c.b, nullptr);
    EXPECT_EQ(c.b, c.x);
}

class Calls : public testing::Test {
protected:
    void SetUp() override { recording::reset(); }
    void TearDown() override {
        failingAllocation::disarm();
        // A scripted reply no call consumed means the call it was meant for never reached PARDISO.
        EXPECT_EQ(recording::pendingReplies(), 0u) << "scripted replies left unconsumed";
        recording::reset();
    }
};
