// JNI entry points of quelmor.solvers.PardisoSolver.
//
// Every entry point that takes a handle runs on a live solver only, and every
// array is checked against the count it must hold before it is pinned: one
// mistake in Java code must never crash or corrupt the JVM. Results are the
// driver's int codes, unchanged; a call refused here returns PARDISO's own
// codes, -1 (inconsistent input) or -2 (a pin failed; HotSpot raises no
// OutOfMemoryError there, so the code is all the caller learns). Nothing here
// throws into the JVM.
#include "quelmor_solvers_PardisoSolver.h"

#include "pardisoMkl.h"

#include <mkl_service.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

constexpr jint REFUSED = Pardiso4::ERROR_INCONSISTENT_INPUT;
constexpr jint PIN_FAILED = Pardiso4::ERROR_NOT_ENOUGH_MEMORY;

// One solver, and its turns: Java may call on a handle from several threads
// at once and release it from yet another. Calls take turns in order of
// arrival, each whole; the solver is destroyed when it has been released and
// no call is inside any more. All but the driver belong to the registry's lock.
struct Solver {
    Pardiso4 driver;
    std::condition_variable turnChanged;
    std::uint64_t nextTicket = 0;
    std::uint64_t nowServing = 0; // the ticket of the call that runs now, or runs next
    int callsInside = 0;          // the running call and those waiting for their turn
    bool released = false;
};

// The live solvers by handle. A handle is an id from a counter that never
// repeats, so a released handle stays refused for the rest of the process even
// when a new solver takes over the old one's memory. The lock covers only the
// map and the turns, never the work of a call (PARDISO runs with no lock held,
// so solvers run in parallel), and it is the only lock here, so nothing can
// deadlock. std::mutex reports errors only for misuse that cannot happen here;
// they are caught all the same, as nothing may throw into the JVM.
class Registry {
public:
    // Never destroyed: Java threads may still be calling in while the process
    // exits. Built on first use, so loading the library runs no initialiser of ours.
    static Registry& instance() {
        alignas(Registry) static unsigned char storage[sizeof(Registry)];
        static Registry* const registry = ::new (storage) Registry();
        return *registry;
    }

    // The new solver's handle, or 0 if it could not be registered.
    jlong add(Solver* solver) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex);
            if (lastHandle == std::numeric_limits<jlong>::max()) return 0; // handles must never repeat
            solvers.emplace(lastHandle + 1, solver);
            return ++lastHandle;
        } catch (...) {
            return 0;
        }
    }

    // Waits for the call's turn on the handle's solver; null if the handle is
    // not live, or was released while the call waited.
    Solver* beginCall(jlong handle) noexcept {
        Solver* abandoned = nullptr;
        try {
            std::unique_lock<std::mutex> lock(mutex);
            const auto found = solvers.find(handle);
            if (found == solvers.end()) return nullptr;
            Solver* solver = found->second;
            const std::uint64_t ticket = solver->nextTicket++;
            ++solver->callsInside;
            while (solver->nowServing != ticket && !solver->released) solver->turnChanged.wait(lock);
            if (!solver->released) return solver;
            if (--solver->callsInside == 0) abandoned = solver;
        } catch (...) {
            return nullptr;
        }
        delete abandoned;
        return nullptr;
    }

    // Hands the turn on to the next call, or destroys a released solver that the call was the last inside.
    void endCall(Solver* solver) noexcept {
        bool last = false;
        try {
            std::lock_guard<std::mutex> lock(mutex);
            ++solver->nowServing;
            last = --solver->callsInside == 0 && solver->released;
            if (solver->callsInside > 0) solver->turnChanged.notify_all();
        } catch (...) {
            return;
        }
        if (last) delete solver;
    }

    // The handle is dead at once: calls waiting for their turn leave refused,
    // a running call finishes, and the last call inside destroys the solver.
    void release(jlong handle) noexcept {
        Solver* unused = nullptr;
        try {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = solvers.find(handle);
            if (found == solvers.end()) return;
            Solver* solver = found->second;
            solvers.erase(found);
            solver->released = true;
            if (solver->callsInside == 0) unused = solver;
            else solver->turnChanged.notify_all();
        } catch (...) {
            return;
        }
        delete unused;
    }

private:
    Registry() = default;
    std::mutex mutex;
    std::unordered_map<jlong, Solver*> solvers;
    jlong lastHandle = 0;
};

// The call's turn on a solver, handed on when the call leaves by any path: a
// turn never handed on would hold every later call on the handle forever.
class Turn {
public:
    explicit Turn(jlong handle) noexcept : solver(Registry::instance().beginCall(handle)) {}
    ~Turn() {
        if (solver != nullptr) Registry::instance().endCall(solver);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Solver* get() const { return solver; }

private:
    Solver* const solver;
};

// Runs body on the handle's solver in the call's turn; REFUSED if the handle is
// not live. Nothing in the bodies throws; were it ever to, the JVM gets -1.
template <typename Body>
jint onLiveSolver(jlong handle, Body body) noexcept {
    Turn turn(handle);
    if (turn.get() == nullptr) return REFUSED;
    try {
        return body(turn.get()->driver);
    } catch (...) {
        return REFUSED;
    }
}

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

    // A non-null array whose pin failed (HotSpot leaves no exception pending).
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

// A load refused here leaves the solver as a load the driver refuses does,
// holding no matrix, so that a later solve cannot answer with the previous
// one: the driver is handed an empty load (size 0, no arrays), which it turns
// away before reading anything, releasing what it held and taking the new type.
jint refuseLoad(Pardiso4& solver, jint type, jint code) {
    solver.setMatrix(nullptr, nullptr, nullptr, 0, 0, type);
    return code;
}

jint setMatrix(JNIEnv* env, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
               jint size, jint numVals, jint type) {
    return onLiveSolver(handle, [&](Pardiso4& solver) {
        if (!holds(env, values, numVals) || !holds(env, rowOffs, size) || !holds(env, colIdxs, numVals)) {
            return refuseLoad(solver, type, REFUSED);
        }
        PinnedDoubles pinnedValues(env, values, READ_ONLY);
        if (pinnedValues.failed()) return refuseLoad(solver, type, PIN_FAILED);
        PinnedInts pinnedRowOffs(env, rowOffs, READ_ONLY);
        if (pinnedRowOffs.failed()) return refuseLoad(solver, type, PIN_FAILED);
        PinnedInts pinnedColIdxs(env, colIdxs, READ_ONLY);
        if (pinnedColIdxs.failed()) return refuseLoad(solver, type, PIN_FAILED);
        return solver.setMatrix(pinnedValues.get(), pinnedRowOffs.get(), pinnedColIdxs.get(), size,
                                numVals, type);
    });
}

template <typename Method, typename... Args>
jint forward(jlong handle, Method method, Args... args) {
    return onLiveSolver(handle, [&](Pardiso4& solver) { return (solver.*method)(args...); });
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
    return onLiveSolver(handle, [&](Pardiso4& solver) {
        const jint n = solver.getSize();
        if (!holdsOptional(env, values, solver.getNumVals()) || !holds(env, b, n) || !holds(env, x, n)) {
            return REFUSED;
        }
        PinnedDoubles pinnedValues(env, values, READ_ONLY);
        if (pinnedValues.failed()) return PIN_FAILED;
        {
            PinnedDoubles pinnedB(env, b, READ_ONLY);
            if (pinnedB.failed()) return PIN_FAILED;
            copy(pinnedB.get(), solver.bBuffer, n);
        }
        const jint result = solve(solver, pinnedValues.get());
        PinnedDoubles pinnedX(env, x, COPY_BACK);
        if (pinnedX.failed()) return PIN_FAILED;
        copy(solver.xBuffer, pinnedX.get(), n);
        return result;
    });
}

} // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_quelmor_solvers_PardisoSolver_doInit(JNIEnv*, jclass) {
    Solver* solver = new (std::nothrow) Solver();
    if (solver == nullptr) return 0;
    const jlong handle = Registry::instance().add(solver);
    if (handle == 0) delete solver;
    return handle;
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doGetInitError(JNIEnv*, jclass, jlong handle) {
    return forward(handle, &Pardiso4::getInitError);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return setMatrix(env, handle, values, rowOffs, colIdxs, size, numVals,
                     Pardiso4::MATRIX_TYPE_REAL_UNSYMMETRIC);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetSPDMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return setMatrix(env, handle, values, rowOffs, colIdxs, size, numVals, Pardiso4::MATRIX_TYPE_REAL_SPD);
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doSetSymmetricMatrix(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values, jintArray rowOffs, jintArray colIdxs,
    jint size, jint numVals) {
    return setMatrix(env, handle, values, rowOffs, colIdxs, size, numVals,
                     Pardiso4::MATRIX_TYPE_REAL_SYMMETRIC_INDEFINITE);
}

JNIEXPORT void JNICALL Java_quelmor_solvers_PardisoSolver_doRelease(JNIEnv*, jclass, jlong handle) {
    // 0, stale and double releases find nothing to remove.
    Registry::instance().release(handle);
}

JNIEXPORT void JNICALL Java_quelmor_solvers_PardisoSolver_doExit(JNIEnv*, jclass, jint status) {
    _exit(status);
}

// ---- factorisation and solves ----

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doFactorMatrix__J_3D(
    JNIEnv* env, jclass, jlong handle, jdoubleArray values) {
    return onLiveSolver(handle, [&](Pardiso4& solver) {
        if (!holdsOptional(env, values, solver.getNumVals())) return REFUSED;
        PinnedDoubles pinnedValues(env, values, READ_ONLY);
        if (pinnedValues.failed()) return PIN_FAILED;
        return solver.factorMatrix(pinnedValues.get());
    });
}

JNIEXPORT jint JNICALL Java_quelmor_solvers_PardisoSolver_doFactorMatrix__J(JNIEnv*, jclass, jlong handle) {
    return onLiveSolver(handle, [](Pardiso4& solver) { return solver.factorMatrix(); });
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
    return onLiveSolver(handle, [&](Pardiso4& solver) {
        if (nrhs < 1) return REFUSED;
        const std::int64_t length = static_cast<std::int64_t>(solver.getSize()) * nrhs;
        if (!holds(env, b, length) || !holds(env, x, length)) return REFUSED;
        PinnedDoubles pinnedB(env, b, READ_ONLY);
        if (pinnedB.failed()) return PIN_FAILED;
        PinnedDoubles pinnedX(env, x, COPY_BACK);
        if (pinnedX.failed()) return PIN_FAILED;
        return solver.solveMatrix(pinnedX.get(), pinnedB.get(), nrhs);
    });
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
