// PARDISO called straight from C++, with the iparm values Pardiso4 uses for
// each matrix type: the floor that no wrapper can beat. Prints rows in the
// format of the Java benchmark (see bench/java/quelmor/bench/Rows.java).
//
//   pardiso_direct [--repeats R] MATRIX            time the phases on one matrix
//   pardiso_direct --solve-overhead [--calls N]  one-rhs solve at n = 1000, 1 thread
//   pardiso_direct --check-iparm MATRIX            our iparm against a Pardiso4's
//   pardiso_direct --alloc-check                 does reloading allocate?
//   pardiso_direct --paired [--repeats R] MATRIX   Pardiso4 and direct calls alternating
//
// MATRIX is poisson:K:spd|indefinite|convection or file:PATH:spd|indefinite|unsymmetric.
#include "pardisoMkl.h"
#include "sparse_matrices.h"

#include <mkl_service.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

// ---- allocation counting ----
// operator new covers Pardiso4's own arrays; the --wrap'd malloc family
// (see CMakeLists.txt) covers what statically linked MKL asks of libc.
namespace {
long newCalls = 0;
long mallocCalls = 0;
}

void* operator new(std::size_t n) {
    ++newCalls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    ++newCalls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++newCalls;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    ++newCalls;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" {
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
int __real_posix_memalign(void**, std::size_t, std::size_t);
void* __wrap_malloc(std::size_t n) { ++mallocCalls; return __real_malloc(n); }
void* __wrap_calloc(std::size_t a, std::size_t b) { ++mallocCalls; return __real_calloc(a, b); }
void* __wrap_realloc(void* p, std::size_t n) { ++mallocCalls; return __real_realloc(p, n); }
int __wrap_posix_memalign(void** p, std::size_t a, std::size_t n) {
    ++mallocCalls;
    return __real_posix_memalign(p, a, n);
}
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double minimum(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct MatrixArg {
    std::string name;
    std::string kind; // spd | indefinite | unsymmetric (convection is unsymmetric)
    CsrMatrix a;
    int mtype() const {
        return kind == "spd" ? Pardiso4::MATRIX_TYPE_REAL_SPD
             : kind == "indefinite" ? Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE
             : Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC;
    }
};

// The indefinite shift sits between eigenvalues of the Laplacian for every k
// used here; the convection strength keeps the matrix far from singular.
constexpr double INDEFINITE_SHIFT = 0.73;
constexpr double CONVECTION = 0.3;

MatrixArg parseMatrixArg(const std::string& marg) {
    MatrixArg s;
    const size_t c1 = marg.find(':'), c2 = marg.rfind(':');
    if (c1 == std::string::npos || c2 == c1) {
        std::fprintf(stderr, "bad matrix argument %s\n", marg.c_str());
        std::exit(2);
    }
    const std::string what = marg.substr(0, c1), arg = marg.substr(c1 + 1, c2 - c1 - 1),
                      kind = marg.substr(c2 + 1);
    if (what == "poisson") {
        const int k = std::atoi(arg.c_str());
        s.name = "poisson-" + kind + "-k" + arg;
        s.kind = kind == "convection" ? "unsymmetric" : kind;
        s.a = kind == "indefinite"   ? shiftedPoisson3d(k, INDEFINITE_SHIFT)
              : kind == "convection" ? convectionDiffusion3d(k, CONVECTION)
                                     : poisson3d(k);
    } else {
        std::string base = arg.substr(arg.find_last_of('/') + 1);
        s.name = base.substr(0, base.rfind(".mtx"));
        s.kind = kind;
        try {
            s.a = readMatrixMarket(arg);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::exit(2);
        }
    }
    return s;
}

long procStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len + 1);
    return -1;
}

void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- PARDISO, called directly ----

struct Direct {
    void* pt[64] = {};
    int iparm[64] = {};
    int mtype;
    int n;
    const CsrMatrix& a;
    int maxfct = 1, mnum = 1, msglvl = 0;
    bool held = false;

    Direct(const CsrMatrix& matrix, int type) : mtype(type), n(matrix.size), a(matrix) {
        // Exactly what Pardiso4 hands PARDISO for this type (checked by --check-iparm).
        const int initType = Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE;
        pardisoinit(pt, &initType, iparm);
        const bool spd = type == Pardiso4::MATRIX_TYPE_REAL_SPD;
        iparm[0] = 1;
        iparm[1] = 3;
        iparm[2] = 0;
        iparm[3] = 0;
        iparm[4] = 0;
        iparm[5] = 0;
        iparm[6] = 0;
        iparm[7] = 2;  // what a new Pardiso4 holds; each solve writes the type's value
        iparm[8] = 0;
        iparm[9] = type == Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE ? 8 : 13;
        iparm[10] = spd ? 0 : 1;
        iparm[11] = 0;
        iparm[12] = spd ? 0 : 1;
        for (int i = 13; i <= 16; ++i) iparm[i] = 0;
        iparm[17] = -1;
        iparm[18] = -1;
        iparm[19] = 0;
        iparm[20] = spd ? 0 : 1;
        iparm[26] = 0;
        kmp_set_warnings_off();
    }
    ~Direct() { release(); }

    int refinement() const { return mtype == Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC ? 2 : 1; }

    int call(int phase, int nrhs, double* b, double* x) {
        int error = 0, perm = 0;
        double scratch = 0;
        pardiso(pt, &maxfct, &mnum, &mtype, &phase, &n, a.values.data(), a.rowOffs.data(),
                a.colIdxs.data(), &perm, &nrhs, iparm, &msglvl, b ? b : &scratch, x ? x : &scratch, &error);
        return error;
    }
    int release() {
        if (!held) return 0;
        held = false;
        int error = 0, phase = -1, zero = 0, nn = 0;
        pardiso(pt, &maxfct, &mnum, &mtype, &phase, &nn, nullptr, nullptr, nullptr, nullptr, &zero,
                iparm, &msglvl, nullptr, nullptr, &error);
        return error;
    }
    // What a native glue must do for a new matrix: drop the old one, analyse.
    int analyse() {
        release();
        for (void*& p : pt) p = nullptr;
        iparm[3] = 0;
        iparm[14] = iparm[15] = 0;
        iparm[17] = -1;
        held = true;
        return call(11, 1, nullptr, nullptr);
    }
    int factor() {
        iparm[3] = 0;
        iparm[26] = 0;
        iparm[16] = 0;
        iparm[29] = 0;
        return call(22, 1, nullptr, nullptr);
    }
    int solve(double* x, double* b, int nrhs) {
        iparm[5] = 0;
        iparm[7] = refinement();
        iparm[3] = 0;
        iparm[26] = 0;
        return call(33, nrhs, b, x);
    }
    int factorSolve(double* x, double* b) {
        iparm[5] = 0;
        iparm[7] = refinement();
        iparm[3] = 0;
        iparm[26] = 0;
        iparm[16] = 0;
        iparm[29] = 0;
        return call(23, 1, b, x);
    }
};

// Loads MKL's lazily created state and starts the OpenMP team, so that the
// resident-memory baseline holds what the Java side's warm-up also holds.
void prime() {
    CsrMatrix small = poisson3d(8);
    Direct d(small, Pardiso4::MATRIX_TYPE_REAL_SPD);
    std::vector<double> b(small.size, 1.0), x(small.size);
    d.analyse();
    d.factor();
    d.solve(x.data(), b.data(), 1);
}

int timePhases(const std::string& matrixText, int repeats) {
    MatrixArg s = parseMatrixArg(matrixText);
    const CsrMatrix& a = s.a;
    std::vector<double> ones(a.size, 1.0);
    const std::vector<double> b = a.multiply(ones);
    std::vector<double> x(a.size), b10(static_cast<size_t>(a.size) * 10), x10(b10.size());
    for (int r = 0; r < 10; ++r) std::copy(b.begin(), b.end(), b10.begin() + static_cast<long>(r) * a.size);
    prime();
    const long baseRss = procStatusKb("VmRSS:");
    resetPeakRss();

    Direct d(a, s.mtype());
    std::vector<double> tA, tF, tS, tS10, tFS;
    int error = 0;
    double residual = NAN;
    long factorNnz = -1;
    for (int rep = 0; rep <= repeats && error == 0; ++rep) { // rep 0 is the warm-up
        auto t0 = Clock::now();
        error = d.analyse();
        auto t1 = Clock::now();
        if (error == 0) error = d.factor();
        auto t2 = Clock::now();
        if (error == 0) error = d.solve(x.data(), const_cast<double*>(b.data()), 1);
        auto t3 = Clock::now();
        if (error == 0) error = d.solve(x10.data(), b10.data(), 10);
        auto t4 = Clock::now();
        if (error == 0) error = d.factorSolve(x.data(), const_cast<double*>(b.data()));
        auto t5 = Clock::now();
        if (rep == 0 || error != 0) continue;
        tA.push_back(seconds(t0, t1));
        tF.push_back(seconds(t1, t2));
        tS.push_back(seconds(t2, t3));
        tS10.push_back(seconds(t3, t4));
        tFS.push_back(seconds(t4, t5));
        residual = relativeResidual(a, x.data(), b.data());
        factorNnz = d.iparm[17];
    }
    const long peakRss = procStatusKb("VmHWM:");
    std::printf("ROW,direct,%s,%s,%d,%d,%.6g,%.6g,%.6g,%.6g,%.6g,%.3e,%ld,%ld,%ld,%s,%.6g,%.6g,%.6g\n",
                s.name.c_str(), s.kind.c_str(), a.size, a.numVals(), median(tA), median(tF), median(tS),
                median(tS10), median(tFS), residual, factorNnz, peakRss, baseRss,
                error == 0 ? "ok" : ("error " + std::to_string(error)).c_str(), minimum(tA), minimum(tF), minimum(tFS));
    return error == 0 ? 0 : 1;
}

// One-rhs solve at n = 1000 on one thread, where PARDISO's own work is small
// and steady enough for the wrapper's microseconds to show.
int solveOverhead(int calls) {
    mkl_set_num_threads(1);
    CsrMatrix a = poisson3d(10);
    std::vector<double> ones(a.size, 1.0);
    std::vector<double> b = a.multiply(ones), x(a.size), xb(a.size), bb(a.size);
    Direct d(a, Pardiso4::MATRIX_TYPE_REAL_SPD);
    if (d.analyse() != 0 || d.factor() != 0) return 1;
    d.solve(x.data(), b.data(), 1);
    const double residual = relativeResidual(a, x.data(), b.data());
    // Small batches: under other load, some of them run undisturbed, and the
    // fastest is the figure compared.
    const int batch = 10;
    std::vector<double> perCall, copies;
    for (int i = 0; i < calls / batch; ++i) {
        auto t0 = Clock::now();
        for (int j = 0; j < batch; ++j) d.solve(x.data(), b.data(), 1);
        auto t1 = Clock::now();
        perCall.push_back(seconds(t0, t1) / batch * 1e6);
    }
    // The two copies of n doubles that a wrapper with its own work vectors makes.
    for (int i = 0; i < 2000; ++i) {
        auto t0 = Clock::now();
        for (int j = 0; j < batch; ++j) {
            std::memcpy(bb.data(), b.data(), a.size * sizeof(double));
            asm volatile("" ::: "memory");
            std::memcpy(x.data(), xb.data(), a.size * sizeof(double));
            asm volatile("" ::: "memory");
        }
        auto t1 = Clock::now();
        copies.push_back(seconds(t0, t1) / batch * 1e6);
    }
    std::printf("OVERHEAD,direct,n=%d,solve_us=%.3f,solve_min_us=%.3f,two_copies_us=%.3f,residual=%.1e\n", a.size,
                median(perCall), minimum(perCall), minimum(copies), residual);
    return 0;
}

// Our iparm against what a Pardiso4 holds after the same analysis,
// factorisation and solve. Only the entries PARDISO reads are compared: the
// reports (memory, non-zeros, Mflops) vary from run to run with the parallel
// reordering.
int checkIparm(const std::string& matrixText) {
    MatrixArg s = parseMatrixArg(matrixText);
    Direct d(s.a, s.mtype());
    Pardiso4 p;
    int e1 = d.analyse();
    int e2 = p.setMatrix(s.a.values.data(), s.a.rowOffs.data(), s.a.colIdxs.data(), s.a.size, s.a.numVals(),
                         s.mtype());
    int mismatches = 0;
    auto compare = [&](const char* step) {
        for (int i = 0; i < 64; ++i) {
            const bool report = i == 6 || (i >= 13 && i <= 19) || i == 21 || i == 22 || i == 29 || i >= 59;
            if (!report && d.iparm[i] != p.iparm[i]) {
                std::printf("iparm[%d] after %s: direct %d, Pardiso4 %d\n", i, step, d.iparm[i], p.iparm[i]);
                ++mismatches;
            }
        }
    };
    compare("analysis");
    std::vector<double> ones(s.a.size, 1.0), b = s.a.multiply(ones), x1(s.a.size), x2(s.a.size);
    e1 |= d.factor();
    e2 |= p.factorMatrix();
    compare("factorisation");
    e1 |= d.solve(x1.data(), b.data(), 1);
    e2 |= p.solveMatrix(x2.data(), b.data());
    compare("solve");
    std::printf("CHECK,%s,errors %d/%d,%d differences in the iparm entries PARDISO reads\n", s.name.c_str(), e1, e2, mismatches);
    return mismatches == 0 && e1 == 0 && e2 == 0 ? 0 : 1;
}

// Pardiso4 against direct calls in one process, the two alternating round by
// round, so that other load on the machine hits both alike: the median of the
// per-round ratios shows what the driver adds, without the JVM. Pardiso4's
// factorisation with solve goes through its work vectors as the bridge does.
int paired(const std::string& matrixText, int rounds) {
    MatrixArg s = parseMatrixArg(matrixText);
    const CsrMatrix& a = s.a;
    std::vector<double> ones(a.size, 1.0), b = a.multiply(ones), x(a.size);
    Direct d(a, s.mtype());
    Pardiso4 p;
    std::vector<double> rA, rF, rFS;
    auto runDirect = [&](double* t) {
        auto t0 = Clock::now();
        int e = d.analyse();
        auto t1 = Clock::now();
        e |= d.factor();
        auto t2 = Clock::now();
        e |= d.factorSolve(x.data(), b.data());
        auto t3 = Clock::now();
        t[0] = seconds(t0, t1), t[1] = seconds(t1, t2), t[2] = seconds(t2, t3);
        return e;
    };
    auto runDriver = [&](double* t) {
        auto t0 = Clock::now();
        int e = p.setMatrix(a.values.data(), a.rowOffs.data(), a.colIdxs.data(), a.size, a.numVals(), s.mtype());
        auto t1 = Clock::now();
        e |= p.factorMatrix();
        auto t2 = Clock::now();
        std::memcpy(p.bBuffer, b.data(), a.size * sizeof(double));
        e |= p.factorAndSolve(nullptr, p.xBuffer, p.bBuffer, 0);
        std::memcpy(x.data(), p.xBuffer, a.size * sizeof(double));
        auto t3 = Clock::now();
        t[0] = seconds(t0, t1), t[1] = seconds(t1, t2), t[2] = seconds(t2, t3);
        return e;
    };
    double td[3], tp[3];
    int error = runDirect(td) | runDriver(tp); // warm-up
    for (int r = 0; r < rounds && error == 0; ++r) {
        if (r % 2 == 0) error = runDirect(td) | runDriver(tp);
        else error = runDriver(tp) | runDirect(td);
        rA.push_back(tp[0] / td[0]);
        rF.push_back(tp[1] / td[1]);
        rFS.push_back(tp[2] / td[2]);
    }
    std::printf("PAIRED,%s,%s,%d,%d,rounds=%d,analysis=%.4f,factorisation=%.4f,factor_solve=%.4f,%s\n",
                s.name.c_str(), s.kind.c_str(), a.size, a.numVals(), static_cast<int>(rA.size()), median(rA),
                median(rF), median(rFS), error == 0 ? "ok" : "error");
    return error == 0 ? 0 : 1;
}

// Loading a matrix no larger than any held before must not allocate: counts
// Pardiso4's own allocations (operator new) and PARDISO's calls into the
// malloc family separately, and checks that the held arrays stay put.
int allocCheck() {
    // Same pattern with other values: a shift below the smallest eigenvalue (0.067) keeps it definite.
    CsrMatrix big = poisson3d(20), same = shiftedPoisson3d(20, 0.03), small = poisson3d(15);
    Pardiso4 p;
    std::vector<double> b(big.size, 1.0), x(big.size);
    auto load = [&](const CsrMatrix& a, const char* what, bool report) {
        const void* before[5] = {p.values, p.rowOffs, p.colIdxs, p.xBuffer, p.bBuffer};
        const long n0 = newCalls, m0 = mallocCalls;
        const int error = p.setMatrix(a.values.data(), a.rowOffs.data(), a.colIdxs.data(), a.size, a.numVals(),
                                      Pardiso4::MATRIX_TYPE_REAL_SPD);
        const long n1 = newCalls, m1 = mallocCalls;
        p.factorMatrix();
        p.solveMatrix(p.xBuffer, p.bBuffer);
        const long n2 = newCalls;
        const void* after[5] = {p.values, p.rowOffs, p.colIdxs, p.xBuffer, p.bBuffer};
        const bool moved = !std::equal(before, before + 5, after);
        if (report)
            std::printf("ALLOC,%s,n=%d,nnz=%d,error=%d,object_allocations=%ld,arrays_moved=%s,"
                        "pardiso_malloc_calls=%ld,object_allocations_in_factor_and_solve=%ld\n",
                        what, a.size, a.numVals(), error, n1 - n0, moved ? "yes" : "no", m1 - m0, n2 - n1);
        return n1 - n0;
    };
    load(big, "first (k=20)", true);
    long extra = 0;
    extra += load(same, "same size (k=20)", true);
    extra += load(small, "smaller (k=15)", true);
    extra += load(big, "back to k=20", true);
    std::printf("ALLOC,summary,reloads_allocating=%ld\n", extra);
    return extra == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    int repeats = 5, calls = 30000;
    std::string mode = "time", marg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (arg == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
        else if (arg == "--solve-overhead") mode = "overhead";
        else if (arg == "--check-iparm") mode = "check";
        else if (arg == "--alloc-check") mode = "alloc";
        else if (arg == "--paired") mode = "paired";
        else marg = arg;
    }
    if (mode == "overhead") return solveOverhead(calls);
    if (mode == "alloc") return allocCheck();
    if (marg.empty()) {
        std::fprintf(stderr, "usage: pardiso_direct [--repeats R] [--paired] MATRIX | --solve-overhead | --check-iparm MATRIX | --alloc-check\n");
        return 2;
    }
    if (mode == "check") return checkIparm(marg);
    if (mode == "paired") return paired(marg, repeats);
    return timePhases(marg, repeats);
}
