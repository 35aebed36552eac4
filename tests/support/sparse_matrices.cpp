/*
 * Builds the test matrices in 1-based CSR and checks solutions against them. The Matrix Market
 * reader and the 7-point generator both yield a CsrMatrix. multiply applies it, adding the
 * mirrored lower triangle when only the upper one is stored, and relativeResidual relies on
 * multiply so that a solution is checked without the solver. fromTriplets derives the row offsets
 * by counting entries per row and then summing the counts.
 */
#include "sparse_matrices.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

std::vector<double> CsrMatrix::multiply(const std::vector<double>& x) const {
    std::vector<double> y(size, 0.0);
    for (int row = 0; row < size; ++row) {
        // Offsets and columns are 1-based, so each is lowered by one before it indexes the 0-based
        // vectors.
        for (int pos = rowOffs[row] - 1; pos < rowOffs[row + 1] - 1; ++pos) {
            const int col = colIdxs[pos] - 1;
            y[row] += values[pos] * x[col];
            // A stored off-diagonal (row, col) of the upper triangle also stands for (col, row),
            // so it is applied a second time, transposed; the diagonal is applied once.
            if (upperTriangleOnly && col != row) y[col] += values[pos] * x[row];
        }
    }
    return y;
}

std::vector<double> CsrMatrix::scaledValues(double factor) const {
    std::vector<double> scaled(values);
    for (double& v : scaled) v *= factor;
    return scaled;
}

CsrMatrix fromTriplets(int size, bool upperTriangleOnly, const std::vector<int>& rows,
                       const std::vector<int>& cols, const std::vector<double>& values) {
    CsrMatrix m;
    m.size = size;
    m.upperTriangleOnly = upperTriangleOnly;
    m.colIdxs = cols;
    m.values = values;
    m.rowOffs.assign(size + 1, 0);
    // The count for 1-based row r lands at index r, so index 0 stays free for the starting offset.
    // Rows {1,1,3} with size 3 give [0,2,0,1]; after the next two lines that becomes [1,3,3,4], so
    // row 2 is empty and the last entry equals numVals() + 1.
    for (int r : rows) ++m.rowOffs[r];
    m.rowOffs[0] = 1;
    for (int r = 1; r <= size; ++r) m.rowOffs[r] += m.rowOffs[r - 1];
    return m;
}

CsrMatrix readMatrixMarket(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    std::getline(in, line);
    std::string banner, object, format, field, symmetry;
    std::istringstream(line) >> banner >> object >> format >> field >> symmetry;
    if (banner != "%%MatrixMarket" || format != "coordinate" || (field != "real" && field != "integer") ||
        (symmetry != "general" && symmetry != "symmetric"))
        throw std::runtime_error("unsupported Matrix Market header in " + path + ": " + line);
    const bool symmetric = symmetry == "symmetric";

    // Skips blank lines and comment lines, so the loop ends on the size line.
    while (std::getline(in, line) && (line.empty() || line[0] == '%')) {
    }
    int rows = 0, cols = 0, entries = 0;
    std::istringstream(line) >> rows >> cols >> entries;
    if (rows <= 0 || rows != cols || entries < 0)
        throw std::runtime_error("not a square matrix: " + path);

    std::vector<std::tuple<int, int, double>> triplets;
    triplets.reserve(entries);
    for (int k = 0; k < entries; ++k) {
        int i = 0, j = 0;
        double v = 0.0;
        if (!(in >> i >> j >> v)) throw std::runtime_error("truncated file: " + path);
        // The file holds the lower triangle; the solver wants the upper one.
        if (symmetric && i > j) std::swap(i, j);
        triplets.emplace_back(i, j, v);
    }
    // Sorting by row and then by column gives the order fromTriplets needs and puts repeated
    // entries side by side, so the check below catches them. This includes a symmetric file that
    // lists both (i, j) and (j, i).
    std::sort(triplets.begin(), triplets.end());
    std::vector<int> is, js;
    std::vector<double> vs;
    for (const auto& [i, j, v] : triplets) {
        if (!is.empty() && is.back() == i && js.back() == j)
            throw std::runtime_error("duplicate entry in " + path);
        is.push_back(i);
        js.push_back(j);
        vs.push_back(v);
    }
    return fromTriplets(rows, symmetric, is, js, vs);
}

namespace {

// The one 7-point generator behind the variants below. Each row lists its
// neighbours in increasing column order, so it is sorted; the construction is
// the Java benchmark's too, so both sides time the same matrix.
CsrMatrix laplacian7(int k, bool upperTriangleOnly, double shift, double convection) {
    CsrMatrix m;
    m.size = k * k * k;
    m.upperTriangleOnly = upperTriangleOnly;
    // Offsets run from most negative to most positive, so the columns of each row come out sorted.
    const int offsets[] = {-k * k, -k, -1, 0, 1, k, k * k};
    for (int i = 0; i < m.size; ++i) {
        m.rowOffs.push_back(m.numVals() + 1);
        const int x = i % k, y = (i / k) % k, z = i / (k * k);
        // Each flag says whether that neighbour lies inside the grid. For k = 2 and row 0 only the
        // last four hold, which gives columns 1, 2, 3 and 5 in the full matrix.
        const bool inside[] = {z > 0, y > 0, x > 0, true, x < k - 1, y < k - 1, z < k - 1};
        for (int d = 0; d < 7; ++d) {
            if (!inside[d] || (upperTriangleOnly && offsets[d] < 0)) continue;
            m.colIdxs.push_back(i + offsets[d] + 1);
            m.values.push_back(offsets[d] == 0 ? 6.0 - shift
                                               : -1.0 + (offsets[d] > 0 ? convection : -convection));
        }
    }
    // The closing offset, numVals() + 1, which makes size + 1 entries in all.
    m.rowOffs.push_back(m.numVals() + 1);
    return m;
}

} // namespace

CsrMatrix poisson3d(int k, bool upperTriangleOnly) { return laplacian7(k, upperTriangleOnly, 0.0, 0.0); }

CsrMatrix shiftedPoisson3d(int k, double shift) { return laplacian7(k, true, shift, 0.0); }

CsrMatrix convectionDiffusion3d(int k, double convection) { return laplacian7(k, false, 0.0, convection); }

double relativeResidual(const CsrMatrix& a, const double* x, const double* b) {
    const std::vector<double> ax = a.multiply(std::vector<double>(x, x + a.size));
    double r2 = 0.0, b2 = 0.0;
    for (int i = 0; i < a.size; ++i) {
        r2 += (ax[i] - b[i]) * (ax[i] - b[i]);
        b2 += b[i] * b[i];
    }
    return std::sqrt(r2) / std::sqrt(b2);
}
