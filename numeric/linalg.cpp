// Dense single-precision linear algebra: product routines on 0-based arrays, the singular value
// decomposition and what is built on it, Jacobi eigen-decomposition and Gauss-Jordan elimination.
#include "linalg.h"

#include <cmath>

#include "nrutil.h"

bool NoConvergenceInSVD = false;

namespace {

// QR sweeps allowed per singular value before it is given up as not converged.
constexpr int kSvdMaxIterations = 100;
// Absolute size below which a bidiagonal element counts as zero. The matrices this module sees
// are of moderate scale, so the test is against a fixed bound rather than the matrix norm.
constexpr float kSvdNegligible = 1e-6f;
// Relative cut for singular values in the pseudo-inverse.
constexpr double kInverseRelativeCut = 1e-6;

constexpr int kJacobiMaxSweeps = 50;
// Sweeps that use a nonzero rotation threshold, and the sweep after which tiny elements are
// dropped without a rotation.
constexpr int kJacobiThresholdSweeps = 3;
constexpr int kJacobiDropAfterSweep = 4;
constexpr double kJacobiThresholdFactor = 0.2;
constexpr float kJacobiDropFactor = 100.0f;

inline float magnitudeWithSign(float magnitude, float sign) {
  return sign >= 0.0f ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// Plane rotation of the pair (x, y) by the Jacobi rotation with sine s and tau = s / (1 + c).
inline void jacobiRotate(float &x, float &y, float s, float tau) {
  float g = x, h = y;
  x = g - s * (h + g * tau);
  y = h + s * (g - h * tau);
}

}  // namespace

void matrix_matrix_mult(float **A, float **B, float **C, int n, int m, int p) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < p; j++) {
      float sum = 0.0f;
      for (int k = 0; k < m; k++) sum += A[i][k] * B[k][j];
      C[i][j] = sum;
    }
}

void transposematrix_matrix_mult(float **A, float **C, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      float sum = 0.0f;
      for (int k = 0; k < m; k++) sum += A[i][k] * A[j][k];
      C[i][j] = sum;
    }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) C[j][i] = C[i][j];
}

void fast_matrix_matrix_mult(float **A, float ** /*B*/, float **C, int n, int /*m*/, int p, bool /*aTransposed*/,
                             bool /*bTransposed*/) {
  transposematrix_matrix_mult(A, C, n, p);
}

void matrix_vector_mult(float **A, float x[], float y[], int n, int m) {
  for (int i = 0; i < n; i++) {
    float sum = 0.0f;
    for (int j = 0; j < m; j++) sum += A[i][j] * x[j];
    y[i] = sum;
  }
}

void fast_matrix_vector_mult(float **A, float x[], float y[], int n, int m) { matrix_vector_mult(A, x, y, n, m); }

float vector_vector_mult(float x[], float y[], int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; i++) sum += x[i] * y[i];
  return sum;
}

void matrix_transpose(float **A, float **B, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) B[j][i] = A[i][j];
}

void diagmatrix_matrix_mult(float d[], float **A, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) A[i][j] = A[i][j] * d[i];
}

void copy_matrix(float **source, float **destination, int n, int m, int mode) {
  switch (mode) {
    case 0:
      for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) destination[i][j] = source[i][j];
      break;
    case 1:
      for (int i = 1; i <= n; i++)
        for (int j = 1; j <= m; j++) destination[i][j] = source[i][j];
      break;
    case 2:
      for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) destination[i + 1][j + 1] = source[i][j];
      break;
    case 3:
      for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) destination[i][j] = source[i + 1][j + 1];
      break;
    default: break;
  }
}

float pythag(float a, float b) {
  float absa = std::fabs(a), absb = std::fabs(b);
  if (absa > absb) {
    float ratio = absb / absa;
    float ratioSquared = ratio * ratio;
    return absa * static_cast<float>(std::sqrt(1.0 + ratioSquared));
  }
  if (absb == 0.0f) return 0.0f;
  float ratio = absa / absb;
  float ratioSquared = ratio * ratio;
  return absb * static_cast<float>(std::sqrt(1.0 + ratioSquared));
}

// Golub and Reinsch (1970): Householder reduction to bidiagonal form, accumulation of the
// transformations, then implicit-shift QR on the bidiagonal. Departs from the usual form in the
// absolute negligibility bound, the iteration limit and in reporting non-convergence through
// NoConvergenceInSVD instead of stopping.
void svdcmp(float **a, int m, int n, float w[], float **v) {
  NoConvergenceInSVD = false;
  if (n <= 0) return;
  float *rv1 = vector(1, n);
  float g = 0.0f, scale = 0.0f;
  int l = 1;

  // Householder reduction: a left reflection clears column i below the diagonal, a right
  // reflection clears row i beyond the superdiagonal. The superdiagonal goes to rv1.
  for (int i = 1; i <= n; i++) {
    l = i + 1;
    rv1[i] = scale * g;
    g = 0.0f;
    scale = 0.0f;
    float s = 0.0f;
    if (i <= m) {
      for (int k = i; k <= m; k++) scale += std::fabs(a[k][i]);
      if (scale != 0.0f) {
        for (int k = i; k <= m; k++) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        float f = a[i][i];
        g = -magnitudeWithSign(std::sqrt(s), f);
        float h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j <= n; j++) {
          float dot = 0.0f;
          for (int k = i; k <= m; k++) dot += a[k][i] * a[k][j];
          float factor = dot / h;
          for (int k = i; k <= m; k++) a[k][j] += factor * a[k][i];
        }
        for (int k = i; k <= m; k++) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = 0.0f;
    scale = 0.0f;
    s = 0.0f;
    if (i <= m && i != n) {
      for (int k = l; k <= n; k++) scale += std::fabs(a[i][k]);
      if (scale != 0.0f) {
        for (int k = l; k <= n; k++) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        float f = a[i][l];
        g = -magnitudeWithSign(std::sqrt(s), f);
        float h = f * g - s;
        a[i][l] = f - g;
        for (int k = l; k <= n; k++) rv1[k] = a[i][k] / h;
        for (int j = l; j <= m; j++) {
          float dot = 0.0f;
          for (int k = l; k <= n; k++) dot += a[j][k] * a[i][k];
          for (int k = l; k <= n; k++) a[j][k] += dot * rv1[k];
        }
        for (int k = l; k <= n; k++) a[i][k] *= scale;
      }
    }
  }

  // Right-hand transformations, accumulated into v from the last row up.
  for (int i = n; i >= 1; i--) {
    if (i < n) {
      if (g != 0.0f) {
        // Two divisions in this order keep the quotient clear of underflow.
        for (int j = l; j <= n; j++) v[j][i] = (a[i][j] / a[i][l]) / g;
        for (int j = l; j <= n; j++) {
          float dot = 0.0f;
          for (int k = l; k <= n; k++) dot += a[i][k] * v[k][j];
          for (int k = l; k <= n; k++) v[k][j] += dot * v[k][i];
        }
      }
      for (int j = l; j <= n; j++) v[i][j] = v[j][i] = 0.0f;
    }
    v[i][i] = 1.0f;
    g = rv1[i];
    l = i;
  }

  // Left-hand transformations, accumulated in place into a, which becomes U.
  for (int i = (m < n ? m : n); i >= 1; i--) {
    l = i + 1;
    g = w[i];
    for (int j = l; j <= n; j++) a[i][j] = 0.0f;
    if (g != 0.0f) {
      g = 1.0f / g;
      for (int j = l; j <= n; j++) {
        float dot = 0.0f;
        for (int k = l; k <= m; k++) dot += a[k][i] * a[k][j];
        float factor = (dot / a[i][i]) * g;
        for (int k = i; k <= m; k++) a[k][j] += factor * a[k][i];
      }
      for (int j = i; j <= m; j++) a[j][i] *= g;
    } else {
      for (int j = i; j <= m; j++) a[j][i] = 0.0f;
    }
    a[i][i] += 1.0f;
  }

  // Diagonalisation of the bidiagonal form, one singular value at a time from the bottom.
  for (int k = n; k >= 1; k--) {
    for (int iteration = 1; iteration <= kSvdMaxIterations; iteration++) {
      // Find the top l of the unreduced block ending at k. rv1[1] is always zero, so the search
      // stops at l = 1 at the latest and w[0] is never read.
      bool cancel = true;
      int nm = 0;
      for (l = k; l >= 1; l--) {
        nm = l - 1;
        if (std::fabs(rv1[l]) < kSvdNegligible) {
          cancel = false;
          break;
        }
        if (std::fabs(w[nm]) < kSvdNegligible) break;
      }
      if (cancel) {
        // w[nm] is negligible: rotate rv1[l] away against the rows of the block.
        float c = 0.0f, s = 1.0f;
        for (int i = l; i <= k; i++) {
          float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (std::fabs(f) < kSvdNegligible) break;
          g = w[i];
          float h = pythag(f, g);
          w[i] = h;
          h = 1.0f / h;
          c = g * h;
          s = -f * h;
          for (int j = 1; j <= m; j++) {
            float y = a[j][nm], z = a[j][i];
            a[j][nm] = y * c + z * s;
            a[j][i] = z * c - y * s;
          }
        }
      }
      float z = w[k];
      if (l == k) {
        // Converged: singular values are made non-negative.
        if (z < 0.0f) {
          w[k] = -z;
          for (int j = 1; j <= n; j++) v[j][k] = -v[j][k];
        }
        break;
      }
      if (iteration == kSvdMaxIterations) NoConvergenceInSVD = true;

      // Shift from the bottom 2 by 2 minor, then one implicit QR sweep over l..k.
      float x = w[l];
      nm = k - 1;
      float y = w[nm];
      g = rv1[nm];
      float h = rv1[k];
      float f = static_cast<float>(((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y));
      g = pythag(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + magnitudeWithSign(g, f))) - h)) / x;
      float c = 1.0f, s = 1.0f;
      for (int j = l; j <= nm; j++) {
        int i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 1; jj <= n; jj++) {
          float vx = v[jj][j], vz = v[jj][i];
          v[jj][j] = vx * c + vz * s;
          v[jj][i] = vz * c - vx * s;
        }
        z = pythag(f, h);
        w[j] = z;
        if (z != 0.0f) {
          z = 1.0f / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 1; jj <= m; jj++) {
          float ay = a[jj][j], az = a[jj][i];
          a[jj][j] = ay * c + az * s;
          a[jj][i] = az * c - ay * s;
        }
      }
      rv1[l] = 0.0f;
      rv1[k] = f;
      w[k] = x;
    }
  }
  free_vector(rv1, 1, n);
}

void svbksb(float **u, float w[], float **v, int m, int n, float b[], float x[]) {
  if (n <= 0) return;
  float *tmp = vector(1, n);
  for (int j = 1; j <= n; j++) {
    float s = 0.0f;
    if (w[j] != 0.0f) {
      for (int i = 1; i <= m; i++) s += u[i][j] * b[i];
      s /= w[j];
    }
    tmp[j] = s;
  }
  for (int j = 1; j <= n; j++) {
    float s = 0.0f;
    for (int jj = 1; jj <= n; jj++) s += v[j][jj] * tmp[jj];
    x[j] = s;
  }
  free_vector(tmp, 1, n);
}

void svdvar(float **v, int ma, float w[], float **cvm) {
  if (ma <= 0) return;
  float *wti = vector(1, ma);
  for (int i = 1; i <= ma; i++) {
    wti[i] = 0.0f;
    if (w[i] != 0.0f) wti[i] = 1.0f / (w[i] * w[i]);
  }
  for (int i = 1; i <= ma; i++)
    for (int j = 1; j <= i; j++) {
      float sum = 0.0f;
      for (int k = 1; k <= ma; k++) sum += v[i][k] * v[j][k] * wti[k];
      cvm[j][i] = cvm[i][j] = sum;
    }
  free_vector(wti, 1, ma);
}

bool getInverseMatrixUsingSVD(float **A, float **Ainv, int n) {
  if (n <= 0) return true;  // nothing to invert; also keeps the work arrays from negative sizes
  float **U = matrix(1, n, 1, n);
  float **V = matrix(1, n, 1, n);
  float *w = vector(1, n);
  float **B = matrix(0, n - 1, 0, n - 1);
  float **C = matrix(0, n - 1, 0, n - 1);
  float **D = matrix(0, n - 1, 0, n - 1);

  copy_matrix(A, U, n, n, 2);
  svdcmp(U, n, n, w, V);
  if (NoConvergenceInSVD)
    for (int i = 1; i <= n; i++) w[i] = std::fabs(w[i]);

  float wmax = 0.0f;
  for (int i = 1; i <= n; i++)
    if (w[i] > wmax) wmax = w[i];
  float thresh = static_cast<float>(wmax * kInverseRelativeCut);
  for (int i = 1; i <= n; i++) w[i] = (w[i] < thresh) ? 0.0f : 1.0f / w[i];

  copy_matrix(U, D, n, n, 3);
  matrix_transpose(D, B, n, n);            // B = U^T
  diagmatrix_matrix_mult(w + 1, B, n, n);  // B = diag(1/w) U^T
  copy_matrix(V, D, n, n, 3);
  copy_matrix(D, C, n, n, 0);  // C = V
  matrix_matrix_mult(C, B, Ainv, n, n, n);

  free_matrix(B, 0, n - 1, 0, n - 1);
  free_matrix(C, 0, n - 1, 0, n - 1);
  free_matrix(D, 0, n - 1, 0, n - 1);
  free_matrix(V, 1, n, 1, n);
  free_matrix(U, 1, n, 1, n);
  free_vector(w, 1, n);
  return true;
}

// Cyclic Jacobi method (Jacobi 1846; threshold strategy after Rutishauser 1971).
void jacobi(float **a, int n, float d[], float **v, int *nrot) {
  for (int ip = 1; ip <= n; ip++) {
    for (int iq = 1; iq <= n; iq++) v[ip][iq] = 0.0f;
    v[ip][ip] = 1.0f;
  }
  *nrot = 0;
  if (n <= 1) {
    if (n == 1) d[1] = a[1][1];
    return;
  }
  float *b = vector(1, n);
  float *z = vector(1, n);
  for (int ip = 1; ip <= n; ip++) {
    b[ip] = d[ip] = a[ip][ip];
    z[ip] = 0.0f;
  }
  for (int sweep = 1; sweep <= kJacobiMaxSweeps; sweep++) {
    float sm = 0.0f;
    for (int ip = 1; ip <= n - 1; ip++)
      for (int iq = ip + 1; iq <= n; iq++) sm += std::fabs(a[ip][iq]);
    if (sm == 0.0f) {
      free_vector(z, 1, n);
      free_vector(b, 1, n);
      return;
    }
    float tresh = sweep <= kJacobiThresholdSweeps ? static_cast<float>(kJacobiThresholdFactor * sm / (n * n)) : 0.0f;
    for (int ip = 1; ip <= n - 1; ip++) {
      for (int iq = ip + 1; iq <= n; iq++) {
        float g = kJacobiDropFactor * std::fabs(a[ip][iq]);
        // Once the sweeps have settled, an element too small to change either diagonal entry in
        // float is simply dropped.
        if (sweep > kJacobiDropAfterSweep && static_cast<float>(std::fabs(d[ip]) + g) == std::fabs(d[ip]) &&
            static_cast<float>(std::fabs(d[iq]) + g) == std::fabs(d[iq])) {
          a[ip][iq] = 0.0f;
        } else if (std::fabs(a[ip][iq]) > tresh) {
          float h = d[iq] - d[ip];
          float t;
          if (static_cast<float>(std::fabs(h) + g) == std::fabs(h)) {
            t = a[ip][iq] / h;
          } else {
            float theta = static_cast<float>(0.5 * h / a[ip][iq]);
            t = static_cast<float>(1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta)));
            if (theta < 0.0f) t = -t;
          }
          float c = static_cast<float>(1.0 / std::sqrt(static_cast<double>(1 + t * t)));
          float s = t * c;
          float tau = static_cast<float>(s / (1.0 + c));
          h = t * a[ip][iq];
          z[ip] -= h;
          z[iq] += h;
          d[ip] -= h;
          d[iq] += h;
          a[ip][iq] = 0.0f;
          for (int j = 1; j <= ip - 1; j++) jacobiRotate(a[j][ip], a[j][iq], s, tau);
          for (int j = ip + 1; j <= iq - 1; j++) jacobiRotate(a[ip][j], a[j][iq], s, tau);
          for (int j = iq + 1; j <= n; j++) jacobiRotate(a[ip][j], a[iq][j], s, tau);
          for (int j = 1; j <= n; j++) jacobiRotate(v[j][ip], v[j][iq], s, tau);
          ++*nrot;
        }
      }
    }
    for (int ip = 1; ip <= n; ip++) {
      b[ip] += z[ip];
      d[ip] = b[ip];
      z[ip] = 0.0f;
    }
  }
  nrerror("Too many iterations in routine jacobi");
}

void eigsrt(float d[], float **v, int n) {
  for (int i = 1; i < n; i++) {
    int k = i;
    float p = d[i];
    for (int j = i + 1; j <= n; j++)
      if (d[j] >= p) {
        k = j;
        p = d[j];
      }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (int j = 1; j <= n; j++) {
        float t = v[j][i];
        v[j][i] = v[j][k];
        v[j][k] = t;
      }
    }
  }
}

// Gauss-Jordan elimination with full pivoting.
void gaussj(float **a, int n, float **b, int m) {
  if (n <= 0) return;
  int *indxc = ivector(1, n);
  int *indxr = ivector(1, n);
  int *ipiv = ivector(1, n);
  for (int j = 1; j <= n; j++) ipiv[j] = 0;
  for (int i = 1; i <= n; i++) {
    float big = 0.0f;
    int irow = 0, icol = 0;
    for (int j = 1; j <= n; j++) {
      if (ipiv[j] == 1) continue;
      for (int k = 1; k <= n; k++) {
        if (ipiv[k] == 0) {
          // A not-a-number candidate never wins a comparison; the first free position stands in
          // for it so that the pivot indices are always valid and the result is not a number.
          if (irow == 0) {
            irow = j;
            icol = k;
          }
          if (std::fabs(a[j][k]) >= big) {
            big = std::fabs(a[j][k]);
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          nrerror("gaussj: Singular Matrix-1");
        }
      }
    }
    ++ipiv[icol];
    if (irow != icol) {
      for (int l = 1; l <= n; l++) {
        float t = a[irow][l];
        a[irow][l] = a[icol][l];
        a[icol][l] = t;
      }
      for (int l = 1; l <= m; l++) {
        float t = b[irow][l];
        b[irow][l] = b[icol][l];
        b[icol][l] = t;
      }
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (a[icol][icol] == 0.0f) nrerror("gaussj: Singular Matrix-2");
    float pivinv = 1.0f / a[icol][icol];
    a[icol][icol] = 1.0f;
    for (int l = 1; l <= n; l++) a[icol][l] *= pivinv;
    for (int l = 1; l <= m; l++) b[icol][l] *= pivinv;
    for (int ll = 1; ll <= n; ll++) {
      if (ll == icol) continue;
      float dum = a[ll][icol];
      a[ll][icol] = 0.0f;
      for (int l = 1; l <= n; l++) a[ll][l] -= a[icol][l] * dum;
      for (int l = 1; l <= m; l++) b[ll][l] -= b[icol][l] * dum;
    }
  }
  for (int l = n; l >= 1; l--) {
    if (indxr[l] == indxc[l]) continue;
    for (int k = 1; k <= n; k++) {
      float t = a[k][indxr[l]];
      a[k][indxr[l]] = a[k][indxc[l]];
      a[k][indxc[l]] = t;
    }
  }
  free_ivector(ipiv, 1, n);
  free_ivector(indxr, 1, n);
  free_ivector(indxc, 1, n);
}
