// Least-squares fits: straight line, linear model by SVD, Levenberg-Marquardt, and the basis
// functions and model the module offers for them.
#include "fitting.h"

#include <cmath>

#include "linalg.h"
#include "nrutil.h"
#include "probability.h"

// Fits a straight line in closed form, a linear model by singular value decomposition, or a
// nonlinear model by damped iteration, and supplies basis and model callbacks for the last two.
// svdfit calls a basis function once per data point to build its matrix and again for chi-square.
// mrqmin_o gets curvature and gradient from mrqcof_o, solves for a step, and keeps its progress in
// g_marquardt between calls, so calls must run start, steps, finish. The globals here feed
// design_matrix, fleg2D and fleg3D, which receive only a data point number as x, so they must be
// set before a fit and stay unchanged during it.
float **DesignMatrix = nullptr;
int g_dim = 128;
int g_dim_z = 128;
int g_nbsfns_dim = 2;

namespace {

// Singular values below this fraction of the largest are removed in svdfit.
constexpr double kSvdfitTolerance = 1e-5;

// Levenberg-Marquardt damping: start value, and the factors on a step that lowers chi-square
// and on one that does not.
constexpr float kLambdaStart = 0.001f;
constexpr double kLambdaDown = 0.1;
constexpr float kLambdaUp = 10.0f;

// fleg2D works on a 256 by 256 grid addressed around its centre at 128; 1/128 maps it to [-1, 1).
constexpr int kGrid2D = 256;
constexpr int kGrid2DCentre = 128;
constexpr float kGrid2DScale = 0.0078125f;

inline float square(float v) { return v * v; }

// State of the fit in progress between mrqmin_o calls (one fit at a time).
struct MarquardtState {
  bool active = false;
  int ma = 0;
  int mfit = 0;
  // Chi-square at the last accepted parameters, the value each trial step has to beat.
  float ochisq = 0.0f;
  float *atry = nullptr;
  float *beta = nullptr;
  // Holds the parameter step first, then is reused for the trial gradient once the step has been
  // added to atry.
  float *da = nullptr;
  float **oneda = nullptr;
};
MarquardtState g_marquardt;

// Frees with the bounds stored at the start, not the caller's current arguments. Resetting the
// state clears active, so a second call returns at once.
void releaseMarquardt() {
  MarquardtState &s = g_marquardt;
  if (!s.active) return;
  free_matrix(s.oneda, 1, s.mfit, 1, 1);
  free_vector(s.da, 1, s.ma);
  free_vector(s.beta, 1, s.ma);
  free_vector(s.atry, 1, s.ma);
  s = MarquardtState{};
}

}  // namespace

void fit(float x[], float y[], int ndata, float sig[], int mwt, float *a, float *b, float *siga, float *sigb,
         float *chi2, float *q) {
  float sx = 0.0f, sy = 0.0f, st2 = 0.0f, ss;
  *b = 0.0f;
  if (mwt) {
    ss = 0.0f;
    for (int i = 1; i <= ndata; i++) {
      float wt = 1.0f / square(sig[i]);
      ss += wt;
      sx += x[i] * wt;
      sy += y[i] * wt;
    }
  } else {
    for (int i = 1; i <= ndata; i++) {
      sx += x[i];
      sy += y[i];
    }
    ss = static_cast<float>(ndata);
  }
  float sxoss = sx / ss;
  if (mwt) {
    for (int i = 1; i <= ndata; i++) {
      // Centring x on its weighted mean makes the slope a single quotient. Unweighted, x = 1, 2, 3
      // and y = 2, 4, 6 give t = -1, 0, 1, st2 = 2, b = 4 / 2 = 2 and a = (12 - 6 * 2) / 3 = 0.
      float t = (x[i] - sxoss) / sig[i];
      st2 += t * t;
      *b += t * y[i] / sig[i];
    }
  } else {
    for (int i = 1; i <= ndata; i++) {
      float t = x[i] - sxoss;
      st2 += t * t;
      *b += t * y[i];
    }
  }
  *b /= st2;
  *a = (sy - sx * (*b)) / ss;
  *siga = static_cast<float>(std::sqrt((1.0 + sx * sx / (ss * st2)) / ss));
  *sigb = static_cast<float>(std::sqrt(1.0 / st2));
  *chi2 = 0.0f;
  if (mwt == 0) {
    for (int i = 1; i <= ndata; i++) *chi2 += square(y[i] - (*a) - (*b) * x[i]);
    *q = 1.0f;
    // The errors so far assume unit sigma; this estimates the real one from the residuals with
    // ndata - 2 degrees of freedom. A chi2 of 32 over 10 points gives 2, doubling both errors.
    float sigdat = static_cast<float>(std::sqrt(static_cast<double>((*chi2) / (ndata - 2))));
    *siga *= sigdat;
    *sigb *= sigdat;
  } else {
    for (int i = 1; i <= ndata; i++) *chi2 += square((y[i] - (*a) - (*b) * x[i]) / sig[i]);
    *q = gammq(static_cast<float>(0.5 * (ndata - 2)), static_cast<float>(0.5 * (*chi2)));
  }
}

void svdfit(float x[], float y[], float sig[], int ndata, float a[], int ma, float **u, float **v, float w[],
            float *chisq, void (*funcs)(float, float[], int)) {
  float *b = vector(1, ndata);
  float *afunc = vector(1, ma);
  for (int i = 1; i <= ndata; i++) {
    (*funcs)(x[i], afunc, ma);
    // Dividing both the basis row and y by sigma makes the squared residual of the linear system
    // equal to chi-square.
    float tmp = 1.0f / sig[i];
    for (int j = 1; j <= ma; j++) u[i][j] = afunc[j] * tmp;
    b[i] = y[i] * tmp;
  }
  svdcmp(u, ndata, ma, w, v);
  float wmax = 0.0f;
  for (int j = 1; j <= ma; j++)
    if (w[j] > wmax) wmax = w[j];
  // The cutoff is relative: with wmax = 200, values below 0.002 become zero. svbksb skips zeros
  // instead of dividing by them, so nearly degenerate combinations of basis functions cannot blow
  // up the coefficients.
  float thresh = static_cast<float>(kSvdfitTolerance * wmax);
  for (int j = 1; j <= ma; j++)
    if (w[j] < thresh) w[j] = 0.0f;
  svbksb(u, w, v, ndata, ma, b, a);
  *chisq = 0.0f;
  for (int i = 1; i <= ndata; i++) {
    (*funcs)(x[i], afunc, ma);
    float sum = 0.0f;
    for (int j = 1; j <= ma; j++) sum += a[j] * afunc[j];
    *chisq += square((y[i] - sum) / sig[i]);
  }
  free_vector(afunc, 1, ma);
  free_vector(b, 1, ndata);
}

void mrqcof_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **alpha, float beta[],
              float *chisq, void (*funcs)(float, float[], float *, float[], int)) {
  float *dyda = vector(1, ma);
  int mfit = 0;
  for (int j = 1; j <= ma; j++)
    if (ia[j]) mfit++;
  for (int j = 1; j <= mfit; j++) {
    for (int k = 1; k <= j; k++) alpha[j][k] = 0.0f;
    beta[j] = 0.0f;
  }
  *chisq = 0.0f;
  for (int i = 1; i <= ndata; i++) {
    float ymod;
    (*funcs)(x[i], a, &ymod, dyda, ma);
    float sig2i = 1.0f / (sig[i] * sig[i]);
    float dy = y[i] - ymod;
    int j = 0;
    for (int l = 1; l <= ma; l++) {
      if (!ia[l]) continue;
      // l and m run over all parameters, j and k over the fitted ones only. With ia = 1, 0, 1,
      // parameter 3 lands in packed row 2. Only the lower triangle is summed here; the loop after
      // the data mirrors it.
      float wt = dyda[l] * sig2i;
      j++;
      int k = 0;
      for (int m = 1; m <= l; m++)
        if (ia[m]) alpha[j][++k] += wt * dyda[m];
      beta[j] += dy * wt;
    }
    *chisq += dy * dy * sig2i;
  }
  for (int j = 2; j <= mfit; j++)
    for (int k = 1; k < j; k++) alpha[k][j] = alpha[j][k];
  free_vector(dyda, 1, ma);
}

// Marquardt (1963): one damped Gauss-Newton step per call; alamda < 0 starts a fit, alamda = 0
// finishes it with the covariance.
void mrqmin_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **covar, float **alpha,
              float *chisq, void (*funcs)(float, float[], float *, float[], int), float *alamda) {
  MarquardtState &s = g_marquardt;
  if (*alamda < 0.0f) {
    releaseMarquardt();  // a fit left unfinished gives way to the new one
    s.ma = ma;
    s.atry = vector(1, ma);
    s.beta = vector(1, ma);
    s.da = vector(1, ma);
    s.mfit = 0;
    for (int j = 1; j <= ma; j++)
      if (ia[j]) s.mfit++;
    s.oneda = matrix(1, s.mfit, 1, 1);
    s.active = true;
    *alamda = kLambdaStart;
    mrqcof_o(x, y, sig, ndata, a, ia, ma, alpha, s.beta, chisq, funcs);
    s.ochisq = *chisq;
    for (int j = 1; j <= ma; j++) s.atry[j] = a[j];
  } else if (!s.active) {
    return;  // no fit in progress: there is no state to step or finish
  }
  // The packed size and buffers date from the starting call, so ma and ia must stay the same until
  // the fit is finished.
  int mfit = s.mfit;
  for (int j = 1; j <= mfit; j++) {
    for (int k = 1; k <= mfit; k++) covar[j][k] = alpha[j][k];
    // Damping touches the diagonal only. With *alamda = 0 the matrix is the plain curvature, whose
    // inverse, left in covar by gaussj, is the covariance.
    covar[j][j] = static_cast<float>(alpha[j][j] * (1.0 + *alamda));
    s.oneda[j][1] = s.beta[j];
  }
  gaussj(covar, mfit, s.oneda, 1);
  for (int j = 1; j <= mfit; j++) s.da[j] = s.oneda[j][1];
  if (*alamda == 0.0f) {
    covsrt(covar, ma, ia, mfit);
    releaseMarquardt();
    return;
  }
  for (int j = 0, l = 1; l <= ma; l++)
    if (ia[l]) s.atry[l] = a[l] + s.da[++j];
  // covar and da serve as scratch for the trial curvature and gradient, leaving alpha and beta
  // intact. A rejected step can then be solved again from the same point with stronger damping.
  mrqcof_o(x, y, sig, ndata, s.atry, ia, ma, covar, s.da, chisq, funcs);
  // The comparison is strict, and a NaN chi-square fails it too, so such a trial is rejected and a
  // stays as it was.
  if (*chisq < s.ochisq) {
    *alamda = static_cast<float>(*alamda * kLambdaDown);
    s.ochisq = *chisq;
    for (int j = 1; j <= mfit; j++) {
      for (int k = 1; k <= mfit; k++) alpha[j][k] = covar[j][k];
      s.beta[j] = s.da[j];
    }
    for (int l = 1; l <= ma; l++) a[l] = s.atry[l];
  } else {
    *alamda *= kLambdaUp;
    *chisq = s.ochisq;
  }
}

void covsrt(float **covar, int ma, int ia[], int mfit) {
  for (int i = mfit + 1; i <= ma; i++)
    for (int j = 1; j <= i; j++) covar[i][j] = covar[j][i] = 0.0f;
  int k = mfit;
  // Working from the last parameter down keeps k <= j, so no packed entry is overwritten before it
  // moves. With ia = 1, 0, 1 and mfit = 2, row and column 2 swap with 3, and the zeros end up at
  // the fixed parameter 2.
  for (int j = ma; j >= 1; j--) {
    if (!ia[j]) continue;
    for (int i = 1; i <= ma; i++) {
      float t = covar[i][k];
      covar[i][k] = covar[i][j];
      covar[i][j] = t;
    }
    for (int i = 1; i <= ma; i++) {
      float t = covar[k][i];
      covar[k][i] = covar[j][i];
      covar[j][i] = t;
    }
    k--;
  }
}

void fpoly(float x, float p[], int np) {
  if (np < 1) return;
  p[1] = 1.0f;
  for (int j = 2; j <= np; j++) p[j] = p[j - 1] * x;
}

// Legendre polynomials by the three-term recurrence (j) P_j = (2j - 1) x P_{j-1} - (j - 1) P_{j-2}.
void fleg(float x, float pl[], int nl) {
  if (nl < 1) return;
  pl[1] = 1.0f;
  if (nl < 2) return;  // a one-term vector has no room for the linear term
  pl[2] = x;
  if (nl > 2) {
    float twox = 2.0f * x, f2 = x, d = 1.0f;
    for (int j = 3; j <= nl; j++) {
      // f1 takes j - 2 and d then becomes j - 1, while f2 grows to (2j - 3) x. For j = 3 and x =
      // 0.5 this gives (1.5 * 0.5 - 1) / 2 = -0.125.
      float f1 = d++;
      f2 += twox;
      pl[j] = (f2 * pl[j - 1] - f1 * pl[j - 2]) / d;
    }
  }
}

void design_matrix(float x, float p[], int np) {
  int row = static_cast<int>(x) - 1;
  for (int j = 1; j <= np; j++) p[j] = DesignMatrix[row][j - 1];
}

void fleg2D(float x, float p[], int /*np*/) {
  int degree = g_nbsfns_dim;
  if (degree < 0) return;
  // Voxel 1 maps to (-1, -1), voxel 256 to ux = 127/128, and voxel 257 starts the next row.
  int voxel = static_cast<int>(x) - 1;
  int column = voxel % kGrid2D;
  int row = voxel / kGrid2D;
  float ux = static_cast<float>(column - kGrid2DCentre) * kGrid2DScale;
  float uy = static_cast<float>(row - kGrid2DCentre) * kGrid2DScale;
  float *px = vector(1, degree + 1);
  float *py = vector(1, degree + 1);
  fleg(ux, px, degree + 1);
  fleg(uy, py, degree + 1);
  // p needs room for every product the loops write, whatever the caller passes as np, so a fit's
  // ma must match that count.
  int next = 1;
  for (int i = 0; i <= degree; i++)
    for (int j = 0; j <= degree - i; j++) p[next++] = px[i + 1] * py[j + 1];
  free_vector(py, 1, degree + 1);
  free_vector(px, 1, degree + 1);
}

void fleg3D(float x, float p[], int /*np*/) {
  int degree = g_nbsfns_dim;
  long dim = g_dim;
  if (degree < 0 || dim < 1) return;  // no basis, or no grid to address
  long slice = dim * dim;
  long voxel = static_cast<long>(static_cast<int>(x)) - 1;
  // Slices vary slowest. On the default grid a slice is 16384 voxels, so x = 16385 gives s = 1, r
  // = 0, c = 0 and uz = -63/64.
  long s = voxel / slice;
  long r = (voxel % slice) / dim;
  long c = (voxel % slice) % dim;
  float halfX = static_cast<float>(g_dim / 2);
  float halfZ = static_cast<float>(g_dim_z / 2);
  float ux = static_cast<float>(c - g_dim / 2) / halfX;
  float uy = static_cast<float>(r - g_dim / 2) / halfX;
  float uz = static_cast<float>(s - g_dim_z / 2) / halfZ;
  float *px = vector(1, degree + 1);
  float *py = vector(1, degree + 1);
  float *pz = vector(1, degree + 1);
  fleg(ux, px, degree + 1);
  fleg(uy, py, degree + 1);
  fleg(uz, pz, degree + 1);
  int next = 1;
  // The innermost bound stops one short of the remaining degree, so i + j = degree adds nothing
  // and a degree of 0 writes no values.
  for (int i = 0; i <= degree; i++)
    for (int j = 0; j <= degree - i; j++)
      for (int k = 0; k <= degree - i - j - 1; k++) p[next++] = px[i + 1] * py[j + 1] * pz[k + 1];
  free_vector(pz, 1, degree + 1);
  free_vector(py, 1, degree + 1);
  free_vector(px, 1, degree + 1);
}

void fgauss(float x, float a[], float *y, float dyda[], int na) {
  *y = 0.0f;
  // Whole triples only: a trailing partial triple is not read.
  for (int i = 1; i + 2 <= na; i += 3) {
    float arg = (x - a[i + 1]) / a[i + 2];
    float ex = std::exp(-arg * arg);
    // This is the shared factor 2 a ex arg: divided by the width it is the derivative by the
    // centre, and times arg over the width the derivative by the width.
    float fac = static_cast<float>(static_cast<double>(a[i] * ex) * 2.0 * arg);
    *y += a[i] * ex;
    dyda[i] = ex;
    dyda[i + 1] = fac / a[i + 2];
    dyda[i + 2] = fac * arg / a[i + 2];
  }
}
