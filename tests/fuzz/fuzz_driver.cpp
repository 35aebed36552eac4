// libFuzzer target: bytes become a small CSR matrix (mostly well formed,
// sometimes damaged), a matrix type and a sequence of calls on one Pardiso4
// over the real MKL. Whatever the bytes, no call may crash, hang, touch
// memory it does not own or leak; results themselves are not checked here
// beyond the rules that must hold for any input.
#include "pardisoMkl.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool bit() {
        if (bitsLeft == 0) {
            bits = byte();
            bitsLeft = 8;
        }
        --bitsLeft;
        return (bits >> bitsLeft) & 1;
    }
    int small(int range) { return byte() % range; }
    int word() {
        int w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
    // Values of either sign and various magnitudes, zero among them.
    double value() {
        const int b = byte();
        // Extreme but not absurd scales: MKL's conjugate-gradient iteration
        // never returns when its squared residual underflows, which values
        // near the ends of the double range bring about in ways no check
        // before the call can foresee.
        static const double magnitudes[] = {0.0, 1e-30, 1e-8, 0.5, 1.0, 3.0, 1e8, 1e30};
        return ((b & 1) ? -1.0 : 1.0) * magnitudes[(b >> 1) & 7] * (1 + (b >> 4));
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    int bits = 0;
    int bitsLeft = 0;
};

int chooseType(Bytes& in) {
    const int t = in.small(16);
    if (t < 5) return Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC;
    if (t < 10) return Pardiso4::MATRIX_TYPE_REAL_SPD;
    if (t < 15) return Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
    // A code the Java bridge never passes: PARDISO's other real types and nonsense.
    static const int others[] = {1, 0, -1, 3, 6, 13, -4, 12345};
    return others[in.small(8)];
}

int chooseTolExp(Bytes& in) {
    const int t = in.small(32);
    if (t < 28) return t % 14 - 3;
    static const int extremes[] = {307, 308, INT_MIN, INT_MAX};
    return extremes[t - 28];
}

struct Matrix {
    int n = 0;
    std::vector<int> rowOffs;
    std::vector<int> colIdxs;
    std::vector<double> values;
    int numVals() const { return static_cast<int>(values.size()); }
};

Matrix makeMatrix(Bytes& in, int type) {
    Matrix m;
    m.n = 1 + in.small(20);
    const bool upper = type == Pardiso4::MATRIX_TYPE_REAL_SPD ||
                       type == Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
    const int density = 1 + in.small(4); // an off-diagonal entry needs `density` set bits
    for (int row = 1; row <= m.n; ++row) {
        m.rowOffs.push_back(m.numVals() + 1);
        for (int col = upper ? row : 1; col <= m.n; ++col) {
            bool stored;
            if (col == row) {
                stored = !(in.bit() && in.bit() && in.bit()); // diagonal usually present
            } else {
                stored = true;
                for (int d = 0; d < density; ++d) stored = in.bit() && stored;
            }
            if (!stored) continue;
            m.colIdxs.push_back(col);
            m.values.push_back(col == row ? 4.0 * m.n + in.value() : in.value());
        }
    }
    // At least one entry: MKL 2020.4 keeps about 7 KB for good when it fails
    // the analysis of a matrix with none, whatever is released afterwards
    // (a known finding, not something to rediscover on every run).
    if (m.values.empty()) {
        m.colIdxs.push_back(1);
        m.values.push_back(1.0);
        for (int row = 1; row < m.n; ++row) m.rowOffs[row] = 2;
    }
    // Now and then one entry of the structure is damaged.
    if (in.small(8) == 0) {
        const int what = in.small(4);
        const int bad = in.small(4) == 0 ? in.word() : in.small(m.n + 3) - 1;
        if (what < 2 && !m.colIdxs.empty()) {
            m.colIdxs[in.small(m.numVals())] = bad;
        } else {
            m.rowOffs[in.small(m.n)] = bad;
        }
    }
    return m;
}

// FUZZ_TRACE=1 prints each call and its result to stderr, for replaying a finding.
bool tracing() {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const char* call, int argument, int result) {
    if (tracing()) std::fprintf(stderr, "%s(%d) -> %d\n", call, argument, result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    int type = chooseType(in);
    const Matrix m = makeMatrix(in, type);
    if (tracing()) {
        std::fprintf(stderr, "type %d, n %d, numVals %d\nrowOffs", type, m.n, m.numVals());
        for (int r : m.rowOffs) std::fprintf(stderr, " %d", r);
        std::fprintf(stderr, "\ncolIdxs");
        for (int c : m.colIdxs) std::fprintf(stderr, " %d", c);
        std::fprintf(stderr, "\nvalues");
        for (double v : m.values) std::fprintf(stderr, " %a", v);
        std::fprintf(stderr, "\n");
    }
    Pardiso4 solver;
    const int n = m.n;
    std::vector<double> x(3 * n), b(3 * n), zeroB(3 * n, 0.0), scaledB(3 * n), values(m.values);
    for (int i = 0; i < 3 * n; ++i) b[i] = 1.0 + i % 3;
    // The right-hand sides the iterative paths treat apart: zero, and far from
    // the matrix's scale either way, down to the smallest subnormal and up to
    // the largest doubles; now and then spread over both ends at once.
    static const double scales[] = {1e-170, 1e-200, 1e-300, 4.9e-324, 1e150, 1e200, 1e280, 5e307};
    const double scale = scales[in.small(8)];
    const bool spread = in.small(4) == 0;
    const double otherEnd = std::fmin(1.0 / scale, 1e300);
    for (int i = 0; i < 3 * n; ++i) scaledB[i] = b[i] * (spread && i % 2 == 1 ? otherEnd : scale);
    // Which one an iterative path gets.
    auto chooseB = [&]() -> double* {
        const int kind = in.small(4);
        return kind == 0 ? zeroB.data() : kind == 1 ? scaledB.data() : b.data();
    };
    int loadedSize = 0; // what the solver holds, for the rules checked below
    // Whatever it does, a solve hands the caller's b back bit for bit, and
    // one that reports success has a finite x in all of its columns.
    std::vector<double> bGiven;
    auto checkSolve = [&](const double* rhs, int columns, bool succeeded) {
        const int count = n * columns;
        for (int i = 0; i < count; ++i)
            if (std::memcmp(&rhs[i], &bGiven[i], sizeof(double)) != 0) std::abort();
        if (succeeded && loadedSize > 0)
            for (int i = 0; i < count; ++i)
                if (!std::isfinite(x[i])) std::abort();
    };

    for (int step = 0; step < 12 && !in.empty(); ++step) {
        switch (in.small(16)) {
        case 0:
        case 1: {
            if (in.small(4) == 0) type = chooseType(in);
            const int result = solver.setMatrix(m.values.data(), m.rowOffs.data(), m.colIdxs.data(), n,
                                                m.numVals(), type);
            loadedSize = result == 0 ? n : 0;
            trace("setMatrix", type, result);
            break;
        }
        case 2:
            trace("factorMatrix", 0, solver.factorMatrix());
            break;
        case 3:
            for (double& v : values) v = in.value() + (in.bit() ? 4.0 * n : 0.0);
            trace("factorMatrix(values)", 0, solver.factorMatrix(values.data()));
            break;
        case 4: {
            const int tolExp = chooseTolExp(in);
            double* rhs = chooseB();
            if (tracing()) std::fprintf(stderr, "factorAndSolve(%d) b[0] %a ...\n", tolExp, rhs[0]);
            bGiven.assign(rhs, rhs + n);
            const int result = solver.factorAndSolve(in.bit() ? values.data() : nullptr, x.data(), rhs, tolExp);
            trace("factorAndSolve", tolExp, result);
            checkSolve(rhs, 1, result == 0);
            // A zero b that succeeds has the exact answer, whichever route solved it.
            if (rhs == zeroB.data() && result == 0)
                for (int i = 0; i < n; ++i)
                    if (x[i] != 0.0) std::abort();
            break;
        }
        case 5:
        case 6: {
            bGiven = b;
            const int result = solver.solveMatrix(x.data(), b.data());
            trace("solveMatrix", 1, result);
            checkSolve(b.data(), 1, result == 0);
            break;
        }
        case 7: {
            const int nrhs = in.small(5) - 1; // -1..3
            bGiven = b;
            const int result = solver.solveMatrix(x.data(), b.data(), nrhs);
            trace("solveMatrix nrhs", nrhs, result);
            checkSolve(b.data(), nrhs, result == 0);
            break;
        }
        case 8:
        case 9: {
            const int tolExp = chooseTolExp(in);
            double* rhs = chooseB();
            if (tracing()) std::fprintf(stderr, "iterativeSolve(%d) b[0] %a ...\n", tolExp, rhs[0]);
            bGiven.assign(rhs, rhs + n);
            const int report = solver.iterativeSolve(in.bit() ? values.data() : nullptr, x.data(), rhs, tolExp);
            trace("iterativeSolve", tolExp, report);
            checkSolve(rhs, 1, report >= 0);
            // With nothing analysed and factorised, no report may read as success.
            if (loadedSize == 0 && report >= 0) std::abort();
            // A zero b that succeeds has the exact answer.
            if (rhs == zeroB.data() && report >= 0)
                for (int i = 0; i < n; ++i)
                    if (x[i] != 0.0) std::abort();
            break;
        }
        case 10:
            trace("releaseMatrix", 0, solver.releaseMatrix());
            loadedSize = 0;
            break;
        case 11: {
            const int value = in.small(4) == 0 ? in.word() : in.small(20);
            solver.setPivotPerturbation(value);
            trace("setPivotPerturbation", value, 0);
            break;
        }
        case 12:
            trace("setMaxRefinementSteps", 0, solver.setMaxRefinementSteps(in.small(12) - 4));
            break;
        case 13:
            trace("setApplyScaling", 0, solver.setApplyScaling(in.small(3) - 1));
            trace("setApplyWeightedMatchings", 0, solver.setApplyWeightedMatchings(in.small(3) - 1));
            break;
        case 14:
            trace("setUse2x2Pivoting", 0, solver.setUse2x2Pivoting(in.small(3) - 1));
            trace("setMatrixChecking", 0, solver.setMatrixChecking(in.small(2)));
            break;
        case 15: {
            static const int methods[] = {0, 2, 3, -1};
            trace("setReorderMethod", 0, solver.setReorderMethod(methods[in.small(4)]));
            break;
        }
        }
        // The solver never claims more than it holds.
        if (solver.getSize() > n) std::abort();
    }
    return 0;
}
