// Prints the rank over GF(5) of the matrix in an SMS text file, computed by LinBox with sparse
// Gaussian elimination. Used to confirm conirank's rank with an engine of its own.
//
// usage: linbox_rank FILE    prints "ROWS COLS RANK" on standard output; status 1 on failure.
#include <linbox/algorithms/gauss.h>
#include <linbox/matrix/sparse-matrix.h>
#include <linbox/ring/modular.h>
#include <linbox/solutions/rank.h>

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: linbox_rank FILE\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 1;
    }
    using Field = Givaro::Modular<double>;
    const Field field(5);
    LinBox::SparseMatrix<Field, LinBox::SparseMatrixFormat::SparseSeq> matrix(field);
    matrix.read(in);
    std::size_t rank = 0;
    // Sparse elimination, not a black-box (Wiedemann) method: over a field this small the
    // randomised methods can return a rank that is too low.
    LinBox::rank(rank, matrix, LinBox::Method::SparseElimination());
    std::cout << matrix.rowdim() << ' ' << matrix.coldim() << ' ' << rank << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "linbox_rank: " << e.what() << "\n";
    return 1;
  } catch (...) {
    std::cerr << "linbox_rank: failure while reading or reducing " << argv[1] << "\n";
    return 1;
  }
}
