/*
 * Replaces pardisoinit, kmp_set_warnings_off and pardiso with versions that log each call into the
 * shared calls, inits and events vectors, and that answer pardiso from a queue of scripted
 * replies. pardisoinit fills every state slot with the init token and iparm with DEFAULT_BASE + i.
 * Each pardiso call then leaves the call token in pt[0], so a test can tell which entry point last
 * touched the handle. All of this state is global and lasts until reset clears it.
 */
#include "recording_pardiso.h"

#include <deque>

#include "pardisoMkl.h"

namespace recording {

std::vector<Call> calls;
std::vector<Init> inits;
std::vector<std::string> events;

namespace {
std::deque<Reply> replies;
// Only the addresses of these bytes are used, as two distinct non-null tokens; their contents
// never matter.
char initTokenByte;
char callTokenByte;
} // namespace

void* initToken() { return &initTokenByte; }
void* callToken() { return &callTokenByte; }

void reset() {
    calls.clear();
    inits.clear();
    events.clear();
    replies.clear();
}

void script(Reply reply) { replies.push_back(std::move(reply)); }
std::size_t pendingReplies() { return replies.size(); }

} // namespace recording

using namespace recording;

extern "C" void pardisoinit(void** pt, const int* mtype, int* iparm) {
    Init init;
    init.type = *mtype;
    // Both flags start true, and the loop clears them if any of the 64 entries held something
    // before it is overwritten in the same iteration.
    init.stateWasClear = true;
    init.iparmWasZero = true;
    for (int i = 0; i < 64; ++i) {
        if (pt[i] != nullptr) init.stateWasClear = false;
        if (iparm[i] != 0) init.iparmWasZero = false;
        pt[i] = initToken();
        iparm[i] = DEFAULT_BASE + i;
    }
    inits.push_back(init);
    events.push_back("pardisoinit");
}

extern "C" void kmp_set_warnings_off() { events.push_back("kmp_set_warnings_off"); }

extern "C" void pardiso(void** pt, const int* maxfct, const int* mnum, const int* mtype,
                        const int* phase, const int* n, const void* a, const int* ia,
                        const int* ja, int* perm, const int* nrhs, int* iparm,
                        const int* msglvl, void* b, void* x, int* error) {
    Call c;
    c.phase = *phase;
    c.n = *n;
    c.nPtr = n;
    c.pt = pt;
    c.stateClear = true;
    for (int i = 0; i < 64; ++i)
        if (pt[i] != nullptr) c.stateClear = false;
    c.state0 = pt[0];
    c.maxfct = *maxfct;
    c.mnum = *mnum;
    c.mtype = *mtype;
    c.maxfctPtr = maxfct;
    c.mnumPtr = mnum;
    c.mtypePtr = mtype;
    c.a = a;
    c.ia = ia;
    c.ja = ja;
    c.perm = perm;
    c.nrhsPtr = nrhs;
    if (nrhs != nullptr) c.nrhs = *nrhs;
    c.iparmPtr = iparm;
    for (int i = 0; i < 64; ++i) c.iparm[i] = iparm[i];
    c.msglvlPtr = msglvl;
    c.msglvl = *msglvl;
    c.b = b;
    c.x = x;
    c.errorAtEntry = *error;
    // ia is one-based, so ia[n] - 1 is the stored count: n = 2 with ia = {1, 3, 4} copies 3 values
    // and 3 column indices.
    if (c.n > 0 && a != nullptr && ia != nullptr && ja != nullptr) {
        c.rowOffs.assign(ia, ia + c.n + 1);
        const int count = ia[c.n] - 1;
        const double* values = static_cast<const double*>(a);
        c.values.assign(values, values + count);
        c.colIdxs.assign(ja, ja + count);
    }
    const bool solves = c.phase == Pardiso4::PHASE_FACTOR_SOLVE || c.phase == Pardiso4::PHASE_SOLVE;
    // nrhs stays -12345 when nrhsPtr is null, so the nrhs > 0 test skips the copy; b is read as n
    // * nrhs doubles.
    if (solves && c.n > 0 && c.nrhs > 0 && b != nullptr) {
        const double* rhs = static_cast<const double*>(b);
        c.rightHandSide.assign(rhs, rhs + static_cast<std::size_t>(c.n) * c.nrhs);
    }
    calls.push_back(c);
    events.push_back("pardiso " + std::to_string(c.phase));

    // The token is written only after pt[0] was recorded as state0, so state0 shows what the
    // caller passed in.
    pt[0] = callToken();
    Reply reply;
    // With nothing queued, the default Reply applies: error 0 and no outputs written.
    if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
    }
    for (const auto& [index, value] : reply.iparmOut) iparm[index] = value;
    for (const auto& [index, value] : reply.xOut) static_cast<double*>(x)[index] = value;
    *error = reply.error;
}
