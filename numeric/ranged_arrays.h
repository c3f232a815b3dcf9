// Owners of index-ranged arrays (nrutil.h): each keeps the bounds it was made with and releases
// its array when it goes out of scope, so no caller repeats the bounds to free it. get() hands
// the raw handle to the routines whose exported form takes one; the owner keeps the array.
//
//   RangedVector<T>  T in float, int, unsigned char, unsigned long, double   v[lo..hi]
//   RangedMatrix<T>  T in float, double, int                               m[rlo..rhi][clo..chi]
//   RangedTensor<T>  T in float, unsigned char                             t[..][..][..]
//
// An owner made with no bounds holds no array (get() is null) until one is assigned to it.
// Owners move and never copy. Allocation fails as nrutil does: through nrerror.
#pragma once

#include <utility>

#include "nrutil.h"

namespace ranged_detail {

inline void allocate(float *&v, long nl, long nh) { v = vector(nl, nh); }
inline void allocate(int *&v, long nl, long nh) { v = ivector(nl, nh); }
inline void allocate(unsigned char *&v, long nl, long nh) { v = cvector(nl, nh); }
inline void allocate(unsigned long *&v, long nl, long nh) { v = lvector(nl, nh); }
inline void allocate(double *&v, long nl, long nh) { v = dvector(nl, nh); }
inline void release(float *v, long nl, long nh) { free_vector(v, nl, nh); }
inline void release(int *v, long nl, long nh) { free_ivector(v, nl, nh); }
inline void release(unsigned char *v, long nl, long nh) { free_cvector(v, nl, nh); }
inline void release(unsigned long *v, long nl, long nh) { free_lvector(v, nl, nh); }
inline void release(double *v, long nl, long nh) { free_dvector(v, nl, nh); }

inline void allocate(float **&m, long nrl, long nrh, long ncl, long nch) { m = matrix(nrl, nrh, ncl, nch); }
inline void allocate(double **&m, long nrl, long nrh, long ncl, long nch) { m = dmatrix(nrl, nrh, ncl, nch); }
inline void allocate(int **&m, long nrl, long nrh, long ncl, long nch) { m = imatrix(nrl, nrh, ncl, nch); }
inline void release(float **m, long nrl, long nrh, long ncl, long nch) { free_matrix(m, nrl, nrh, ncl, nch); }
inline void release(double **m, long nrl, long nrh, long ncl, long nch) { free_dmatrix(m, nrl, nrh, ncl, nch); }
inline void release(int **m, long nrl, long nrh, long ncl, long nch) { free_imatrix(m, nrl, nrh, ncl, nch); }

inline void allocate(float ***&t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  t = f3tensor(nrl, nrh, ncl, nch, ndl, ndh);
}
inline void allocate(unsigned char ***&t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  t = c3tensor(nrl, nrh, ncl, nch, ndl, ndh);
}
inline void release(float ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  free_f3tensor(t, nrl, nrh, ncl, nch, ndl, ndh);
}
inline void release(unsigned char ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh) {
  free_c3tensor(t, nrl, nrh, ncl, nch, ndl, ndh);
}

}  // namespace ranged_detail

template <typename T>
class RangedVector {
 public:
  RangedVector() = default;
  RangedVector(long lo, long hi) : lo_(lo), hi_(hi) { ranged_detail::allocate(v_, lo, hi); }
  ~RangedVector() { reset(); }
  RangedVector(RangedVector &&other) noexcept { *this = std::move(other); }
  RangedVector &operator=(RangedVector &&other) noexcept {
    if (this != &other) {
      reset();
      std::swap(v_, other.v_);
      lo_ = other.lo_;
      hi_ = other.hi_;
    }
    return *this;
  }
  RangedVector(const RangedVector &) = delete;
  RangedVector &operator=(const RangedVector &) = delete;

  // Releases the array (if any); the owner then holds none.
  void reset() {
    if (v_ != nullptr) ranged_detail::release(v_, lo_, hi_);
    v_ = nullptr;
  }

  T *get() const { return v_; }
  T &operator[](long i) const { return v_[i]; }
  explicit operator bool() const { return v_ != nullptr; }
  long lo() const { return lo_; }
  long hi() const { return hi_; }
  long size() const { return hi_ - lo_ + 1; }

 private:
  T *v_ = nullptr;
  long lo_ = 0, hi_ = -1;
};

template <typename T>
class RangedMatrix {
 public:
  RangedMatrix() = default;
  RangedMatrix(long rlo, long rhi, long clo, long chi) : rlo_(rlo), rhi_(rhi), clo_(clo), chi_(chi) {
    ranged_detail::allocate(m_, rlo, rhi, clo, chi);
  }
  ~RangedMatrix() { reset(); }
  RangedMatrix(RangedMatrix &&other) noexcept { *this = std::move(other); }
  RangedMatrix &operator=(RangedMatrix &&other) noexcept {
    if (this != &other) {
      reset();
      std::swap(m_, other.m_);
      rlo_ = other.rlo_;
      rhi_ = other.rhi_;
      clo_ = other.clo_;
      chi_ = other.chi_;
    }
    return *this;
  }
  RangedMatrix(const RangedMatrix &) = delete;
  RangedMatrix &operator=(const RangedMatrix &) = delete;

  void reset() {
    if (m_ != nullptr) ranged_detail::release(m_, rlo_, rhi_, clo_, chi_);
    m_ = nullptr;
  }

  T **get() const { return m_; }
  T *operator[](long row) const { return m_[row]; }
  explicit operator bool() const { return m_ != nullptr; }
  long rowLo() const { return rlo_; }
  long rowHi() const { return rhi_; }
  long colLo() const { return clo_; }
  long colHi() const { return chi_; }

 private:
  T **m_ = nullptr;
  long rlo_ = 0, rhi_ = -1, clo_ = 0, chi_ = -1;
};

template <typename T>
class RangedTensor {
 public:
  RangedTensor() = default;
  RangedTensor(long rlo, long rhi, long clo, long chi, long dlo, long dhi)
      : rlo_(rlo), rhi_(rhi), clo_(clo), chi_(chi), dlo_(dlo), dhi_(dhi) {
    ranged_detail::allocate(t_, rlo, rhi, clo, chi, dlo, dhi);
  }
  ~RangedTensor() { reset(); }
  RangedTensor(RangedTensor &&other) noexcept { *this = std::move(other); }
  RangedTensor &operator=(RangedTensor &&other) noexcept {
    if (this != &other) {
      reset();
      std::swap(t_, other.t_);
      rlo_ = other.rlo_;
      rhi_ = other.rhi_;
      clo_ = other.clo_;
      chi_ = other.chi_;
      dlo_ = other.dlo_;
      dhi_ = other.dhi_;
    }
    return *this;
  }
  RangedTensor(const RangedTensor &) = delete;
  RangedTensor &operator=(const RangedTensor &) = delete;

  void reset() {
    if (t_ != nullptr) ranged_detail::release(t_, rlo_, rhi_, clo_, chi_, dlo_, dhi_);
    t_ = nullptr;
  }

  T ***get() const { return t_; }
  T **operator[](long row) const { return t_[row]; }
  explicit operator bool() const { return t_ != nullptr; }
  // The elements are one contiguous block, last index fastest, from this address.
  T *flat() const { return t_[rlo_][clo_] + dlo_; }
  long count() const { return (rhi_ - rlo_ + 1) * (chi_ - clo_ + 1) * (dhi_ - dlo_ + 1); }
  long rowLo() const { return rlo_; }
  long rowHi() const { return rhi_; }
  long colLo() const { return clo_; }
  long colHi() const { return chi_; }
  long depthLo() const { return dlo_; }
  long depthHi() const { return dhi_; }

 private:
  T ***t_ = nullptr;
  long rlo_ = 0, rhi_ = -1, clo_ = 0, chi_ = -1, dlo_ = 0, dhi_ = -1;
};
