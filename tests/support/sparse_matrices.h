// Test matrices for the solver in the form it takes them: 1-based CSR, and for
// the symmetric types the upper triangle only, columns sorted within each row.
// Shared by the C++ tests and the benchmark.
#pragma once

#include <string>
#include <vector>

class Pardiso4;

struct CsrMatrix {
    int size = 0;
    bool upperTriangleOnly = false;  // symmetric: the lower triangle is implied
    std::vector<int> rowOffs;        // size + 1 entries, 1-based, last = numVals() + 1
    std::vector<int> colIdxs;        // 1-based
    std::vector<double> values;

    int numVals() const { return static_cast<int>(values.size()); }

    // y = A x, with the full matrix (the implied lower triangle included).
    std::vector<double> multiply(const std::vector<double>& x) const;
    // A copy with every value multiplied by factor: the same pattern.
    std::vector<double> scaledValues(double factor) const;
};

// Reads a Matrix Market coordinate file ("real" or "integer", "general" or
// "symmetric"). A symmetric file stores the lower triangle; it is transposed
// into the upper one. Throws std::runtime_error when the file cannot be read
// or holds anything else (another field or symmetry, a non-square matrix, an
// entry given twice).
CsrMatrix readMatrixMarket(const std::string& path);

// 7-point finite-difference Laplacian on a k x k x k grid (6 on the diagonal,
// -1 to each neighbour): symmetric positive definite, k^3 rows. With
// upperTriangleOnly false the full matrix is built, as an unsymmetric type takes it.
CsrMatrix poisson3d(int k, bool upperTriangleOnly = true);

// The same Laplacian, upper triangle, with shift taken off the diagonal: its
// eigenvalues move down by shift, so a shift between two of them makes it
// symmetric indefinite.
CsrMatrix shiftedPoisson3d(int k, double shift);

// The same Laplacian, full matrix, with convection added to each neighbour
// right of the diagonal and taken from each one left of it: unsymmetric, and
// kept far from singular while convection stays well below 1.
CsrMatrix convectionDiffusion3d(int k, double convection);

// Builds a CSR matrix from (row, col, value) triplets, 1-based, which must
// already be sorted by row and then by column.
CsrMatrix fromTriplets(int size, bool upperTriangleOnly,
                       const std::vector<int>& rows, const std::vector<int>& cols,
                       const std::vector<double>& values);

// ||A x - b|| / ||b|| for one right-hand side, in the Euclidean norm, from the
// full matrix: the check that does not trust the solver.
double relativeResidual(const CsrMatrix& a, const double* x, const double* b);

// setMatrix as a Java caller makes it: the caller holds size row offsets (the
// closing one is the solver's), so they are handed in an array of exactly that
// length, where a sanitized build catches any read past it.
int load(Pardiso4& solver, const CsrMatrix& m, int type);

// MKL abandons its iteration with the report -10*it-5 ("the factorisation is
// too fast for this matrix: use the direct method") when its clock rates the
// factorisation faster than the iteration. On matrices of a few rows that
// happens at random, in up to one call in three; x then holds the direct
// solution from the held factors, which need not be the iteration's answer.
// No fault, so a check of x applies only when the iteration ran.
inline bool isTimingReport(int report) { return report < 0 && report % 10 == -5; }
