// This binary's non-throwing operator new[], the form Pardiso4 grows its
// arrays with, fails on demand: the paths of a failed allocation, which a real
// machine takes only when memory runs out, can then be taken at will.
#pragma once

namespace failingAllocation {

// Lets the next `successes` non-throwing array allocations through and fails
// the one after them; allocations after that one succeed again.
void failAfter(int successes);
// Whether the allocation armed by failAfter has failed yet.
bool failed();
// No allocation fails until failAfter is called again.
void disarm();

} // namespace failingAllocation
