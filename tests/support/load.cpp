// Apart from the matrices, so that a program which never loads one into a
// solver does not need the driver linked.
#include "pardisoMkl.h"
#include "sparse_matrices.h"

#include <vector>

int load(Pardiso4& solver, const CsrMatrix& m, int type) {
    const std::vector<int> callersRowOffs(m.rowOffs.begin(), m.rowOffs.begin() + m.size);
    return solver.setMatrix(m.values.data(), callersRowOffs.data(), m.colIdxs.data(), m.size, m.numVals(),
                            type);
}
