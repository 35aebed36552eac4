// A recording stand-in for the three external entry points the driver calls.
// Each pardiso call is recorded with what PARDISO would see at entry; a test
// scripts what the next calls write back (error code and iparm outputs).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace recording {

struct Call {
    int phase = 0;
    int n = 0;
    void** pt = nullptr;
    bool stateClear = false;     // all 64 state pointers null at entry
    void* state0 = nullptr;      // pt[0] at entry
    int maxfct = 0, mnum = 0, mtype = 0;
    const int* maxfctPtr = nullptr;
    const int* mnumPtr = nullptr;
    const int* mtypePtr = nullptr;
    const int* nPtr = nullptr;
    const void* a = nullptr;
    const int* ia = nullptr;
    const int* ja = nullptr;
    int* perm = nullptr;
    const int* nrhsPtr = nullptr;
    int nrhs = -12345;           // value behind nrhsPtr, when not null
    int* iparmPtr = nullptr;
    std::array<int, 64> iparm{}; // copy at entry
    const int* msglvlPtr = nullptr;
    int msglvl = 0;
    void* b = nullptr;
    void* x = nullptr;
    int errorAtEntry = 0;
    // The matrix as PARDISO would read it at entry (when n > 0 and a/ia/ja are given).
    std::vector<double> values;
    std::vector<int> rowOffs; // n+1 entries
    std::vector<int> colIdxs;
    // b as PARDISO would read it at entry, in the phases that solve: n * nrhs values.
    std::vector<double> rightHandSide;
};

struct Reply {
    int error = 0;
    std::vector<std::pair<int, int>> iparmOut{};           // (index, value) written before returning
    std::vector<std::pair<std::size_t, double>> xOut{};    // (index, value) written into x before returning
};

struct Init {
    int type = 0;
    bool stateWasClear = false;
    bool iparmWasZero = false;
};

// What the stand-in's pardisoinit writes: iparm[i] = DEFAULT_BASE + i for every
// entry, and every state pointer set to a non-null token.
constexpr int DEFAULT_BASE = 1000;
void* initToken();
// What every pardiso call leaves in pt[0], as PARDISO keeps its handle there.
void* callToken();

extern std::vector<Call> calls;
extern std::vector<Init> inits;
extern std::vector<std::string> events; // "pardisoinit", "kmp_set_warnings_off", "pardiso <phase>"

void reset();
// Queued replies, consumed one per pardiso call; without one a call succeeds and writes nothing.
void script(Reply reply);
std::size_t pendingReplies();

} // namespace recording
