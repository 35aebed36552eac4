// JNI entry points of quelmor.solvers.PardisoSolver.
//
// Every entry point that takes a handle looks it up among the live solvers
// first, and every array is checked against the count it must hold before it
// is pinned: one mistake in Java code must never crash or corrupt the JVM.
// Results are the driver's int codes, unchanged; a call refused here returns
// PARDISO's own codes, -1 (inconsistent input) or -2 (pin failed, with the
// JVM's OutOfMemoryError left pending). Nothing here throws into the JVM.
#include "quelmor_solvers_PardisoSolver.h"

#include "pardisoMkl.h"

#include <mkl_service.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

constexpr jint REFUSED = Pardiso4::ERROR_INCONSISTENT_INPUT;
constexpr jint PIN_FAILED = Pardiso4::ERROR_NOT_ENOUGH_MEMORY;

// Live handles. The lock covers only the set, never a PARDISO phase, so
// solvers on different threads run in parallel. Built on first use: loading
// the library runs no initialiser of ours.
class LiveSolvers {
public:
    static LiveSolvers& instance() {
        static LiveSolvers live;
        return live;
    }
    bool add(Pardiso4* solver) {
        std::lock_guard<std::mutex> lock(mutex);
        return handles.insert(solver).second;
    }
    Pardiso4* find(jlong handle) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = handles.find(toSolver(handle));
        return found == handles.end() ? nullptr : *found;
    }
    Pardiso4* remove(jlong handle) {
        std::lock_guard<std::mutex> lock(mutex);
        return handles.erase(toSolver(handle)) == 1 ? toSolver(handle) : nullptr;
    }

private:
    static Pardiso4* toSolver(jlong handle) {
        return reinterpret_cast<Pardiso4*>(static_cast<std::intptr_t>(handle));
    }
    std::mutex mutex;
    std::unordered_set<Pardiso4*> handles;
};

Pardiso4* liveSolver(jlong handle) { return LiveSolvers::instance().find(handle); }

// A Java array pinned for the lifetime of this object. Read-only views are
// released with JNI_ABORT (no copy-back); locals are destroyed in reverse
// order, so several pins are released in reverse order of pinning.
template <typename Array, typename Element,
          Element* (JNIEnv::*Get)(Array, jboolean*),
          void (JNIEnv::*Release)(Array, Element*, jint)>
class Pinned {
public:
    Pinned(JNIEnv* env, Array array, jint releaseMode)
        : env(env), array(array), releaseMode(releaseMode), elements(nullptr) {
        if (array != nullptr) {
            jboolean isCopy;
            elements = (env->*Get)(array, &isCopy);
        }
    }
    ~Pinned() {
        if (elements != nullptr) (env->*Release)(array, elements, releaseMode);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    // A non-null array whose pin failed: the JVM has an OutOfMemoryError pending.
    bool failed() const { return array != nullptr && elements == nullptr; }
    Element* get() const { return elements; }

private:
    JNIEnv* env;
    Array array;
    jint releaseMode;
    Element* elements;
};

using PinnedDoubles = Pinned<jdoubleArray, jdouble, &JNIEnv::GetDoubleArrayElements,
                             &JNIEnv::ReleaseDoubleArrayElements>;
using PinnedInts = Pinned<jintArray, jint, &JNIEnv::GetIntArrayElements, &JNIEnv::ReleaseIntArrayElements>;

constexpr jint READ_ONLY = JNI_ABORT;
constexpr jint COPY_BACK = 0;

// The array exists and holds at least count elements (count may exceed an int).
bool holds(JNIEnv* env, jarray array, std::int64_t count) {
    return array != nullptr && count >= 0 && env->GetArrayLength(array) >= count;
}

// Optional values: null keeps the held values.
bool holdsOptional(JNIEnv* env, jarray array, std::int64_t count) {
    return array == nullptr || holds(env, array, count);
}

jint doSetMatrix(JNIEnv* env, Pardiso4* solver, jdoubleArray values, jintArray rowOffs,
                 jintArray colIdxs, jint size, jint numVals, jint type) {
    if (solver == nullptr || !holds(env, values, numVals) || !holds(env, rowOffs, size) ||
        !holds(env, colIdxs, numVals)) {
        return REFUSED;
    }
    PinnedDoubles pinnedValues(env, values, READ_ONLY);
    if (pinnedValues.failed()) return PIN_FAILED;
    PinnedInts pinnedRowOffs(env, rowOffs, READ_ONLY);
    if (pinnedRowOffs.failed()) return PIN_FAILED;
    PinnedInts pinnedColIdxs(env, colIdxs, READ_ONLY);
    if (pinnedColIdxs.failed()) return PIN_FAILED;
    return solver->setMatrix(pinnedValues.get(), pinnedRowOffs.get(), pinnedColIdxs.get(), size,
                             numVals, type);
}

template <typename Method, typename... Args>
jint forward(jlong handle, Method method, Args... args) {
    Pardiso4* solver = liveSolver(handle);
    return solver == nullptr ? REFUSED : (solver->*method)(args...);
}

void copy(const double* from, double* to, jint n) {
    for (jint i = 0; i < n; ++i) to[i] = from[i];
}

// The one-right-hand-side solves: b goes in through bBuffer (released before
// the driver runs), the solution comes out through xBuffer, whatever the
// result; values (null keeps the held ones) stay pinned throughout.
template <typename Solve>
jint solveThroughWorkVectors(JNIEnv* env, jlong handle, jdoubleArray values, jdoubleArray x,
                             jdoubleArray b, Solve solve) {
    Pardiso4* solver = liveSolver(handle);
    if (solver == nullptr) return REFUSED;
    const jint n = solver->getSize();
    if (!holdsOptional(env, values, solver->getNumVals()) || !holds(env, b, n) || !holds(env, x, n)) {
        return REFUSED;
    }
    PinnedDoubles pinnedValues(env, values, READ_ONLY);
    if (pinnedValues.failed()) return PIN_FAILED;
    {
        PinnedDoubles pinnedB(env, b, READ_ONLY);
        if (pinnedB.failed()) return PIN_FAILED;
        copy(pinnedB.get(), solver->bBuffer, n);
    }
    const jint result = solve(*solver, pinnedValues.get());
    PinnedDoubles pinnedX(env, x, COPY_BACK);
    if (pinnedX.failed()) return PIN_FAILED;
    copy(solver->xBuffer, pinnedX.get(), n);
    return result;
}

} // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_quelmor_solvers_PardisoSolver_doInit(JNIEnv*, jclass) {
    Pardiso4* solver = new (std::nothrow) Pardiso4();
    if (solver == nullptr) return 0;
    try {
        LiveSolvers::instance().add(solver);
    } catch (...) {
        delete solver;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(solver));
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetInitError(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getInitError);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return doSetMatrix(env, liveSolver(handle), values, rowOffs, colIdxs, size, numVals,
                       Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetSPDMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return doSetMatrix(env, liveSolver(handle), values, rowOffs, colIdxs, size, numVals,
                       Pardiso4::MATRIX_TYPE_REAL_SPD);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetSymmetricMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return doSetMatrix(env, liveSolver(handle), values, rowOffs, colIdxs, size, numVals,
                       Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE);
}

JNIEXPORT void JNICALL Java_quelmor_solvers_PardisoSolver_doRelease(JNIEnv*, jclass, jlong handle) {
    // 0, stale and double releases all find nothing to remove.
    delete LiveSolvers::instance().remove(handle);
}

JNIEXPORT void JNICALL Java_quelmor_solvers_PardisoSolver_doExit(JNIEnv*, jclass, jint status) {
    _exit(status);
}

// ---- factorisation and solves ----

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doFactorMatrix__J_3D(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values) {
    Pardiso4* solver = liveSolver(handle);
    if (solver == nullptr || !holdsOptional(env, values, solver->getNumVals())) return REFUSED;
    PinnedDoubles pinnedValues(env, values, READ_ONLY);
    if (pinnedValues.failed()) return PIN_FAILED;
    return solver->factorMatrix(pinnedValues.get());
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doFactorMatrix__J(JNIEnv*, jclass, jlong handle) {
    Pardiso4* solver = liveSolver(handle);
    return solver == nullptr ? REFUSED : solver->factorMatrix();
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doFactorAndSolve(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jdoubleArray x, jdoubleArray b, jint tolExp) {
    return solveThroughWorkVectors(env, handle, values, x, b, [tolExp](Pardiso4& solver, const double* newValues) {
        return solver.factorAndSolve(newValues, solver.xBuffer, solver.bBuffer, tolExp);
    });
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doIterativeSolve(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jdoubleArray x, jdoubleArray b, jint tolExp) {
    return solveThroughWorkVectors(env, handle, values, x, b, [tolExp](Pardiso4& solver, const double* newValues) {
        return solver.iterativeSolve(newValues, solver.xBuffer, solver.bBuffer, tolExp);
    });
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSolve__J_3D_3D(
    JNIEnv* env, jclass, jlong handle, jdoubleArray x, jdoubleArray b) {
    return solveThroughWorkVectors(env, handle, nullptr, x, b, [](Pardiso4& solver, const double*) {
        return solver.solveMatrix(solver.xBuffer, solver.bBuffer);
    });
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSolve__J_3D_3DI(
    JNIEnv* env, jclass, jlong handle, jdoubleArray x, jdoubleArray b, jint nrhs) {
    Pardiso4* solver = liveSolver(handle);
    if (solver == nullptr || nrhs < 1) return REFUSED;
    const std::int64_t length = static_cast<std::int64_t>(solver->getSize()) * nrhs;
    if (!holds(env, b, length) || !holds(env, x, length)) return REFUSED;
    PinnedDoubles pinnedB(env, b, READ_ONLY);
    if (pinnedB.failed()) return PIN_FAILED;
    PinnedDoubles pinnedX(env, x, COPY_BACK);
    if (pinnedX.failed()) return PIN_FAILED;
    return solver->solveMatrix(pinnedX.get(), pinnedB.get(), nrhs);
}

// ---- thread count (process-wide, no solver involved) ----

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetNumThreads(JNIEnv*, jclass, jlong, jint numThreads) {
    const int previous = MKL_Domain_Get_Max_Threads(MKL_DOMAIN_ALL);
    // 0 restores MKL's default; MKL would refuse a negative count outright.
    MKL_Domain_Set_Num_Threads(numThreads >= 0 ? numThreads : 0, MKL_DOMAIN_ALL);
    return previous;
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumThreads(JNIEnv*, jclass) {
    return MKL_Domain_Get_Max_Threads(MKL_DOMAIN_ALL);
}

// ---- settings ----

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetMaxRefinementSteps(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setMaxRefinementSteps, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetMaxRefinementSteps(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getMaxRefinementSteps);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetReorderMethod(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setReorderMethod, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetReorderMethod(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getReorderMethod);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetPivotPerturbation(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setPivotPerturbation, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetPivotPerturbation(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getPivotPerturbation);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetApplyScaling(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setApplyScaling, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetApplyScaling(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getApplyScaling);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetApplyWeightedMatchings(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setApplyWeightedMatchings, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetApplyWeightedMatchings(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getApplyWeightedMatchings);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetUse2x2Pivoting(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setUse2x2Pivoting, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetUse2x2Pivoting(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getUse2x2Pivoting);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetMatrixChecking(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setMatrixChecking, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetMatrixChecking(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getMatrixChecking);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetMessageLevel(JNIEnv*, jclass, jlong handle, jint value) {
    return forward(handle, &Pardiso4::setMessageLevel, value);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetMessageLevel(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getMessageLevel);
}

// ---- statistics ----

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumRefinementSteps(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getNumRefinementSteps);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumNegEigenvalues(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getNumNegEigenvalues);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumPosEigenvalues(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getNumPosEigenvalues);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumPerturbedPivots(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getNumPerturbedPivots);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetSPDZeroPivot(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getSPDZeroPivot);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetPeakAnalysisMemoryUsage(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getPeakAnalysisMemoryUsage);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetAnalysisMemoryUsage(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getAnalysisMemoryUsage);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetFactorSolveMemoryUsage(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getFactorSolveMemoryUsage);
}
JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetNumNonZerosInFactors(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getNumNonZerosInFactors);
}

} // extern "C"
