/*
 * Allocates and releases arrays whose indices start at a caller-chosen lower bound, and ends the
 * process when a block cannot be had. The typed public functions are thin wrappers over three
 * templates, which take every block from allocateBlock; that one sizes the request through
 * blockBytes and goes to nrerror on failure, so callers get no null handle to test. Handles are
 * shifted block addresses, so a release must be given the same lower bounds as the allocation to
 * recover the address malloc returned. The two view builders allocate row pointers only and leave
 * the elements with their owner.
 */
#include "nrutil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Bytes for `count` elements of `size` bytes, or 0 when the request is impossible (a negative
// count, or a product that does not fit). A request for no elements still gets a valid block.
std::size_t blockBytes(long count, std::size_t size) {
  if (count < 0) return 0;
  // One element's worth keeps the result distinct from the 0 that means impossible. It also gives
  // the matrix and tensor builders a real first pointer slot, which they write even when there are
  // no rows.
  if (count == 0) return size;
  // Dividing the limit avoids the multiplication that could wrap: with 8-byte elements, any count
  // above SIZE_MAX / 8 is turned down.
  if (static_cast<unsigned long>(count) > SIZE_MAX / size) return 0;
  return static_cast<std::size_t>(count) * size;
}

template <typename T>
T *allocateBlock(long count, const char *message) {
  std::size_t bytes = blockBytes(count, sizeof(T));
  // Zero bytes skips malloc, so an impossible size and an exhausted heap end in the same nrerror
  // call.
  void *block = bytes ? std::malloc(bytes) : nullptr;
  if (block == nullptr) nrerror(message);
  return static_cast<T *>(block);
}

// Element counts of a matrix or tensor multiply; an overflowing product is an impossible request.
long product(long a, long b) {
  // Checked before multiplying because two negative extents, such as -2 and -3, would otherwise
  // give a plausible 6. The -1 passes through a nested product call and is rejected by blockBytes.
  if (a < 0 || b < 0) return -1;
  long result;
  if (__builtin_mul_overflow(a, b, &result)) return -1;
  return result;
}

template <typename T>
T *rangedVector(long nl, long nh, const char *message) {
  // For bounds 1..3 this allocates three elements and returns the block address less one, so
  // handle[1] is the first element.
  return allocateBlock<T>(nh - nl + 1, message) - nl;
}

template <typename T>
T **rangedMatrix(long nrl, long nrh, long ncl, long nch) {
  long nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
  T **m = allocateBlock<T *>(nrow, "allocation failure 1 in matrix()") - nrl;
  m[nrl] = allocateBlock<T>(product(nrow, ncol), "allocation failure 2 in matrix()") - ncl;
  // Each row pointer already carries the -ncl shift, so adding ncol is enough. With rows 1..2 and
  // columns 1..3, m[2][1] is the fourth of six contiguous elements.
  for (long i = nrl + 1; i <= nrh; i++) m[i] = m[i - 1] + ncol;
  return m;
}

template <typename T>
T ***rangedTensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh, const char *msg1, const char *msg2,
                  const char *msg3) {
  long nrow = nrh - nrl + 1, ncol = nch - ncl + 1, ndep = ndh - ndl + 1;
  T ***t = allocateBlock<T **>(nrow, msg1) - nrl;
  t[nrl] = allocateBlock<T *>(product(nrow, ncol), msg2) - ncl;
  t[nrl][ncl] = allocateBlock<T>(product(product(nrow, ncol), ndep), msg3) - ndl;
  for (long j = ncl + 1; j <= nch; j++) t[nrl][j] = t[nrl][j - 1] + ndep;
  for (long i = nrl + 1; i <= nrh; i++) {
    t[i] = t[i - 1] + ncol;
    // A new slice starts ncol * ndep elements after the previous one. With bounds 1..2, 1..3 and
    // 1..4 the step is 12, and t[2][3][4] is the last of 24 elements.
    t[i][ncl] = t[i - 1][ncl] + ncol * ndep;
    for (long j = ncl + 1; j <= nch; j++) t[i][j] = t[i][j - 1] + ndep;
  }
  return t;
}

}  // namespace

void nrerror(const char error_text[]) {
  std::fprintf(stderr, "Numerical Recipes run-time error...\n");
  std::fprintf(stderr, "%s\n", error_text);
  std::fprintf(stderr, "...now exiting to system...\n");
  // exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the fatal path ends the whole process by design
}

float *vector(long nl, long nh) { return rangedVector<float>(nl, nh, "allocation failure in vector()"); }
int *ivector(long nl, long nh) { return rangedVector<int>(nl, nh, "allocation failure in ivector()"); }
unsigned char *cvector(long nl, long nh) {
  return rangedVector<unsigned char>(nl, nh, "allocation failure in cvector()");
}
unsigned long *lvector(long nl, long nh) {
  return rangedVector<unsigned long>(nl, nh, "allocation failure in lvector()");
}
double *dvector(long nl, long nh) { return rangedVector<double>(nl, nh, "allocation failure in dvector()"); }

float **matrix(long nrl, long nrh, long ncl, long nch) { return rangedMatrix<float>(nrl, nrh, ncl, nch); }
double **dmatrix(long nrl, long nrh, long ncl, long nch) { return rangedMatrix<double>(nrl, nrh, ncl, nch); }
int **imatrix(long nrl, long nrh, long ncl, long nch) { return rangedMatrix<int>(nrl, nrh, ncl, nch); }

float **submatrix(float **a, long oldrl, long oldrh, long oldcl, long /*oldch*/, long newrl, long newcl) {
  long nrow = oldrh - oldrl + 1;
  float **m = allocateBlock<float *>(nrow, "allocation failure in submatrix()") - newrl;
  long shift = oldcl - newcl;
  // Only row addresses are copied, so the view is valid only while the source's elements are.
  // Taking old row 2, column 3 as new 1, 1 gives a shift of 2, and m[1][1] is a[2][3].
  for (long i = oldrl, j = newrl; i <= oldrh; i++, j++) m[j] = a[i] + shift;
  return m;
}

float **convert_matrix(float *a, long nrl, long nrh, long ncl, long nch) {
  long nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
  float **m = allocateBlock<float *>(nrow, "allocation failure in convert_matrix()") - nrl;
  // The caller's array is used in place: writes through the view change it, and it must outlive
  // the view.
  m[nrl] = a - ncl;
  for (long i = 1, j = nrl + 1; i < nrow; i++, j++) m[j] = m[j - 1] + ncol;
  return m;
}

float ***f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  return rangedTensor<float>(nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in f3tensor()",
                             "allocation failure 2 in f3tensor()", "allocation failure 3 in f3tensor()");
}

unsigned char ***c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  return rangedTensor<unsigned char>(nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in c3tensor()",
                                     "allocation failure 2 in c3tensor()", "allocation failure 3 in c3tensor()");
}

void free_vector(float *v, long nl, long) { std::free(v + nl); }
void free_ivector(int *v, long nl, long) { std::free(v + nl); }
void free_cvector(unsigned char *v, long nl, long) { std::free(v + nl); }
void free_lvector(unsigned long *v, long nl, long) { std::free(v + nl); }
void free_dvector(double *v, long nl, long) { std::free(v + nl); }

void free_matrix(float **m, long nrl, long, long ncl, long) {
  // The data block goes first because its address is read from the row-pointer block released
  // next.
  std::free(m[nrl] + ncl);
  std::free(m + nrl);
}
void free_dmatrix(double **m, long nrl, long, long ncl, long) {
  std::free(m[nrl] + ncl);
  std::free(m + nrl);
}
void free_imatrix(int **m, long nrl, long, long ncl, long) {
  std::free(m[nrl] + ncl);
  std::free(m + nrl);
}
// Releases the row pointers alone; the elements belong to the matrix the view was made from.
void free_submatrix(float **b, long nrl, long, long, long) { std::free(b + nrl); }
void free_convert_matrix(float **b, long nrl, long, long, long) { std::free(b + nrl); }

void free_f3tensor(float ***t, long nrl, long, long ncl, long, long ndl, long) {
  // Released from the innermost block outwards, since each address is stored in the block freed
  // after it.
  std::free(t[nrl][ncl] + ndl);
  std::free(t[nrl] + ncl);
  std::free(t + nrl);
}
void free_c3tensor(unsigned char ***t, long nrl, long, long ncl, long, long ndl, long) {
  std::free(t[nrl][ncl] + ndl);
  std::free(t[nrl] + ncl);
  std::free(t + nrl);
}
