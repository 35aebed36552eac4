#!/bin/sh
# Checks what libPardisoMkl.so shows the dynamic linker: the JVM binds the
# native methods by name, MKL must stay hidden inside, and the OpenMP runtime
# must be found beside the library.
# Usage: check-symbols.sh path/to/libPardisoMkl.so path/to/quelmor_solvers_PardisoSolver.h
set -u
lib=$1
header=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[ -f "$lib" ] || { echo "no library at $lib"; exit 2; }
[ -f "$header" ] || { echo "no JNI header at $header"; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Defined dynamic symbols, with their versions as readelf shows them (name@VERSION).
readelf --dyn-syms --wide "$lib" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" && $4 != "SECTION" && $4 != "FILE" { print $8 }' \
    | sort -u >"$tmp/defined"
readelf --dyn-syms --wide "$lib" | awk '$7 == "UND" { print $8 }' | sort -u >"$tmp/undefined"

# --- exactly the native methods the generated header declares, overloads under their long names ---
grep -o 'Java_quelmor_solvers_PardisoSolver_[A-Za-z0-9_]*' "$header" | sort -u >"$tmp/expected-jni"
[ -s "$tmp/expected-jni" ] || fail "no native methods declared in $header"
grep '^Java_' "$tmp/defined" >"$tmp/jni"
if ! cmp -s "$tmp/expected-jni" "$tmp/jni"; then
    fail "JNI exports differ from the native methods of $header (< declared, not exported; > exported, not declared):"
    diff "$tmp/expected-jni" "$tmp/jni" | grep '^[<>]'
fi

# --- the public members of Pardiso4 ---
nm -D --defined-only -C "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //' | sort -u >"$tmp/demangled"
while IFS= read -r member; do
    grep -qxF "Pardiso4::$member" "$tmp/demangled" || fail "Pardiso4 member not exported: $member"
done <<'EOF'
Pardiso4()
~Pardiso4()
setSize(int)
getSize() const
setNumVals(int)
getNumVals() const
setMatrix(double const*, int const*, int const*, int, int, int)
releaseMatrix()
factorMatrix(double const*)
factorMatrix()
factorAndSolve(double const*, double*, double*, int)
solveMatrix(double*, double*)
solveMatrix(double*, double*, int)
iterativeSolve(double const*, double*, double*, int)
setReorderMethod(int)
getReorderMethod()
setMaxRefinementSteps(int)
getMaxRefinementSteps()
setPivotPerturbation(int)
getPivotPerturbation()
setApplyScaling(int)
getApplyScaling()
setApplyWeightedMatchings(int)
getApplyWeightedMatchings()
setUse2x2Pivoting(int)
getUse2x2Pivoting()
setMatrixChecking(int)
getMatrixChecking() const
setMessageLevel(int)
getMessageLevel() const
getInitError() const
getNumNonZerosInFactors() const
getNumNegEigenvalues() const
getNumPosEigenvalues() const
getNumPerturbedPivots() const
getSPDZeroPivot() const
getPeakAnalysisMemoryUsage() const
getAnalysisMemoryUsage() const
getFactorSolveMemoryUsage() const
getNumRefinementSteps() const
EOF

# --- nothing else: no MKL, no C++ runtime, no JNI_OnLoad ---
others=$(grep -v -e '^Java_quelmor_solvers_PardisoSolver_' -e '^_ZN8Pardiso4' -e '^_ZNK8Pardiso4' \
    -e '^__wrap_memcpy$' "$tmp/defined")
[ -z "$others" ] || fail "unexpected exports:
$others"
mkl=$(grep -v -e '^Java_quelmor_solvers_PardisoSolver_' -e 'Pardiso4' "$tmp/defined" | grep -i -e 'mkl' -e 'pardiso')
[ -z "$mkl" ] || fail "MKL symbols exported: $mkl"
grep -q 'JNI_OnLoad' "$tmp/defined" "$tmp/undefined" && fail "JNI_OnLoad present"

# --- the copy shim: exported without a version, bound to memcpy@GLIBC_2.2.5 ---
grep -qx '__wrap_memcpy' "$tmp/defined" || fail "__wrap_memcpy not exported unversioned: $(grep wrap_memcpy "$tmp/defined")"
grep -qx 'memcpy@GLIBC_2.2.5' "$tmp/undefined" || fail "memcpy@GLIBC_2.2.5 not needed"

# --- loading: the OpenMP runtime beside the library ---
dynamic=$(readelf --dynamic "$lib")
echo "$dynamic" | grep -q '(RUNPATH).*\[\$ORIGIN\]$' || fail "RUNPATH is not \$ORIGIN: $(echo "$dynamic" | grep -E 'RUNPATH|RPATH')"
echo "$dynamic" | grep -q '(NEEDED).*\[libiomp5\.so\]' || fail "libiomp5.so not in NEEDED"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "symbol table of $lib as expected: $(wc -l <"$tmp/jni") JNI methods, $(grep -c Pardiso4 "$tmp/defined") Pardiso4 members"
