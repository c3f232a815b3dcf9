// Radix-2 Fourier transforms (Danielson-Lanczos, as popularised by Cooley and Tukey 1965) on
// interleaved complex data, real-data transforms and FFT convolution. Every array is 1-based.
#include "fourier.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>

#include "nrutil.h"

namespace {

// The constants of the twiddle recurrence, as carried by the transforms.
constexpr double kTwoPi = 6.28318530717959;
constexpr double kPi = 3.141592653589793;

inline bool isPowerOfTwo(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

inline void swapFloats(float &a, float &b) {
  float t = a;
  a = b;
  b = t;
}

// Advances the twiddle factor w = wr + i wi by one step of angle theta, where wpr = cos(theta) - 1
// and wpi = sin(theta): w <- w + w (wpr + i wpi).
inline void advanceTwiddle(double &wr, double &wi, double wpr, double wpi) {
  double wtemp = wr;
  wr = wtemp * wpr - wi * wpi + wr;
  wi = wi * wpr + wtemp * wpi + wi;
}

// cos(theta) - 1 in the stable form -2 sin^2(theta / 2).
inline double cosineMinusOne(double theta) {
  double half = std::sin(0.5 * theta);
  return -2.0 * half * half;
}

}  // namespace

void four1(float data[], unsigned long nn, int isign) {
  if (!isPowerOfTwo(nn)) return;
  unsigned long n = nn << 1;

  // Bit-reversal reordering of the complex elements (odd float indices).
  unsigned long j = 1;
  for (unsigned long i = 1; i < n; i += 2) {
    if (j > i) {
      swapFloats(data[j], data[i]);
      swapFloats(data[j + 1], data[i + 1]);
    }
    unsigned long m = nn;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }

  // Butterflies, doubling the transform length each stage; mmax counts floats.
  unsigned long mmax = 2;
  while (n > mmax) {
    unsigned long istep = mmax << 1;
    double theta = isign * (kTwoPi / mmax);
    double wpr = cosineMinusOne(theta);
    double wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (unsigned long m = 1; m < mmax; m += 2) {
      for (unsigned long i = m; i <= n; i += istep) {
        unsigned long k = i + mmax;
        float tempr = static_cast<float>(wr * data[k] - wi * data[k + 1]);
        float tempi = static_cast<float>(wr * data[k + 1] + wi * data[k]);
        data[k] = data[i] - tempr;
        data[k + 1] = data[i + 1] - tempi;
        data[i] += tempr;
        data[i + 1] += tempi;
      }
      advanceTwiddle(wr, wi, wpr, wpi);
    }
    mmax = istep;
  }
}

void fourn(float data[], unsigned long nn[], int ndim, int isign) {
  if (ndim <= 0) return;
  unsigned long ntot = 1;
  for (int idim = 1; idim <= ndim; idim++) {
    if (!isPowerOfTwo(nn[idim])) return;
    ntot *= nn[idim];
  }

  unsigned long nprev = 1;
  for (int idim = ndim; idim >= 1; idim--) {
    unsigned long n = nn[idim];
    unsigned long nrem = ntot / (n * nprev);
    unsigned long ip1 = nprev << 1;  // float stride of one step along this dimension
    unsigned long ip2 = ip1 * n;
    unsigned long ip3 = ip2 * nrem;

    // Bit reversal along this dimension.
    unsigned long i2rev = 1;
    for (unsigned long i2 = 1; i2 <= ip2; i2 += ip1) {
      if (i2 < i2rev) {
        for (unsigned long i1 = i2; i1 <= i2 + ip1 - 2; i1 += 2) {
          for (unsigned long i3 = i1; i3 <= ip3; i3 += ip2) {
            unsigned long i3rev = i2rev + i3 - i2;
            swapFloats(data[i3], data[i3rev]);
            swapFloats(data[i3 + 1], data[i3rev + 1]);
          }
        }
      }
      unsigned long ibit = ip2 >> 1;
      while (ibit >= ip1 && i2rev > ibit) {
        i2rev -= ibit;
        ibit >>= 1;
      }
      i2rev += ibit;
    }

    // Butterflies along this dimension.
    unsigned long ifp1 = ip1;
    while (ifp1 < ip2) {
      unsigned long ifp2 = ifp1 << 1;
      double theta = isign * kTwoPi / (ifp2 / ip1);
      double wpr = cosineMinusOne(theta);
      double wpi = std::sin(theta);
      double wr = 1.0, wi = 0.0;
      for (unsigned long i3 = 1; i3 <= ifp1; i3 += ip1) {
        float fwr = static_cast<float>(wr), fwi = static_cast<float>(wi);
        for (unsigned long i1 = i3; i1 <= i3 + ip1 - 2; i1 += 2) {
          for (unsigned long i2 = i1; i2 <= ip3; i2 += ifp2) {
            unsigned long k1 = i2, k2 = k1 + ifp1;
            float tempr = fwr * data[k2] - fwi * data[k2 + 1];
            float tempi = fwr * data[k2 + 1] + fwi * data[k2];
            data[k2] = data[k1] - tempr;
            data[k2 + 1] = data[k1 + 1] - tempi;
            data[k1] += tempr;
            data[k1 + 1] += tempi;
          }
        }
        advanceTwiddle(wr, wi, wpr, wpi);
      }
      ifp1 = ifp2;
    }
    nprev *= n;
  }
}

void realft(float data[], unsigned long n, int isign) {
  // Two real values are the least that form one complex value.
  if (n < 2 || !isPowerOfTwo(n)) return;
  const float c1 = 0.5f;
  float c2;
  double theta = kPi / static_cast<double>(n >> 1);
  if (isign == 1) {
    c2 = -0.5f;
    four1(data, n >> 1, 1);
  } else {
    c2 = 0.5f;
    theta = -theta;
  }
  double wpr = cosineMinusOne(theta);
  double wpi = std::sin(theta);
  double wr = 1.0 + wpr;
  double wi = wpi;
  unsigned long np3 = n + 3;
  // Separate the transforms of the even and odd samples, a pair of frequencies at a time.
  for (unsigned long i = 2; i <= (n >> 2); i++) {
    unsigned long i1 = i + i - 1, i2 = 1 + i1, i3 = np3 - i2, i4 = 1 + i3;
    float h1r = c1 * (data[i1] + data[i3]);
    float h1i = c1 * (data[i2] - data[i4]);
    float h2r = -c2 * (data[i2] + data[i4]);
    float h2i = c2 * (data[i1] - data[i3]);
    data[i1] = static_cast<float>(h1r + wr * h2r - wi * h2i);
    data[i2] = static_cast<float>(h1i + wr * h2i + wi * h2r);
    data[i3] = static_cast<float>(h1r - wr * h2r + wi * h2i);
    data[i4] = static_cast<float>(-h1i + wr * h2i + wi * h2r);
    advanceTwiddle(wr, wi, wpr, wpi);
  }
  float h1r = data[1];
  if (isign == 1) {
    // Zero and highest frequency, both real, share the first complex slot.
    data[1] = h1r + data[2];
    data[2] = h1r - data[2];
  } else {
    data[1] = c1 * (h1r + data[2]);
    data[2] = c1 * (h1r - data[2]);
    four1(data, n >> 1, -1);
  }
}

void twofft(float data1[], float data2[], float fft1[], float fft2[], unsigned long n) {
  if (!isPowerOfTwo(n)) return;
  unsigned long nn2 = 2 + n + n, nn3 = nn2 + 1;
  for (unsigned long j = 1, jj = 2; j <= n; j++, jj += 2) {
    fft1[jj - 1] = data1[j];
    fft1[jj] = data2[j];
  }
  four1(fft1, n, 1);
  fft2[1] = fft1[2];
  fft1[2] = fft2[2] = 0.0f;
  // The transform of real data is conjugate-symmetric; that separates the two.
  for (unsigned long j = 3; j <= n + 1; j += 2) {
    float rep = static_cast<float>(0.5 * (fft1[j] + fft1[nn2 - j]));
    float rem = static_cast<float>(0.5 * (fft1[j] - fft1[nn2 - j]));
    float aip = static_cast<float>(0.5 * (fft1[j + 1] + fft1[nn3 - j]));
    float aim = static_cast<float>(0.5 * (fft1[j + 1] - fft1[nn3 - j]));
    fft1[j] = rep;
    fft1[j + 1] = aim;
    fft1[nn2 - j] = rep;
    fft1[nn3 - j] = -aim;
    fft2[j] = aip;
    fft2[j + 1] = -rem;
    fft2[nn2 - j] = aip;
    fft2[nn3 - j] = rem;
  }
}

void convlv(float data[], unsigned long n, float respns[], unsigned long m, int isign, float ans[]) {
  // The transforms need a power of two of at least 2; the response must fit into data's length.
  if (n < 2 || !isPowerOfTwo(n) || m < 1 || m > n) return;
  float *fft = vector(1, static_cast<long>(n << 1));

  // Wrap-around order: the response's negative-time half moves to the end, the gap is zeroed.
  for (unsigned long i = 1; i <= (m - 1) / 2; i++) respns[n + 1 - i] = respns[m + 1 - i];
  for (unsigned long i = (m + 3) / 2; i <= n - (m - 1) / 2; i++) respns[i] = 0.0f;

  twofft(data, respns, fft, ans, n);
  unsigned long no2 = n >> 1;
  for (unsigned long i = 2; i <= n + 2; i += 2) {
    if (isign == 1) {
      float dum = ans[i - 1];
      ans[i - 1] = (fft[i - 1] * dum - fft[i] * ans[i]) / no2;
      ans[i] = (fft[i] * dum + fft[i - 1] * ans[i]) / no2;
    } else if (isign == -1) {
      float mag2 = ans[i - 1] * ans[i - 1] + ans[i] * ans[i];
      if (mag2 == 0.0f) nrerror("Deconvolving at response zero in convlv");
      float dum = ans[i - 1];
      ans[i - 1] = (fft[i - 1] * dum + fft[i] * ans[i]) / mag2 / no2;
      ans[i] = (fft[i] * dum - fft[i - 1] * ans[i]) / mag2 / no2;
    } else {
      nrerror("No meaning for isign in convlv");
    }
  }
  ans[2] = ans[n + 1];
  realft(ans, n, -1);
  free_vector(fft, 1, static_cast<long>(n << 1));
}

void rlft3(float ***data, float **speq, unsigned long nn1, unsigned long nn2, unsigned long nn3, int isign) {
  // The last dimension must hold at least one complex value.
  if (!isPowerOfTwo(nn1) || !isPowerOfTwo(nn2) || nn3 < 2 || !isPowerOfTwo(nn3)) return;

  // The transform runs over the tensor as one flat block; a tensor built otherwise would be
  // read and written out of place, so the process stops at once, silently, as documented.
  std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&data[1][1][1]);
  std::uintptr_t last = reinterpret_cast<std::uintptr_t>(&data[nn1][nn2][nn3]);
  std::uintptr_t expectedSpan = (nn1 * nn2 * nn3 - 1) * sizeof(float);
  if (last < first || last - first != expectedSpan) _exit(1);

  const float c1 = 0.5f;
  const float c2 = static_cast<float>(-0.5 * isign);
  double theta = isign * (kTwoPi / nn3);
  double wpr = cosineMinusOne(theta);
  double wpi = std::sin(theta);
  unsigned long nn[4] = {0, nn1, nn2, nn3 >> 1};
  float *flat = &data[1][1][1] - 1;

  if (isign == 1) {
    fourn(flat, nn, 3, isign);
    for (unsigned long i1 = 1; i1 <= nn1; i1++)
      for (unsigned long i2 = 1, j2 = 0; i2 <= nn2; i2++) {
        speq[i1][++j2] = data[i1][i2][1];
        speq[i1][++j2] = data[i1][i2][2];
      }
  }
  for (unsigned long i1 = 1; i1 <= nn1; i1++) {
    unsigned long j1 = (i1 != 1 ? nn1 - i1 + 2 : 1);  // the mirror frequency along dimension 1
    double wr = 1.0, wi = 0.0;
    for (unsigned long ii3 = 1, i3 = 1; i3 <= (nn3 >> 2) + 1; i3++, ii3 += 2) {
      for (unsigned long i2 = 1; i2 <= nn2; i2++) {
        if (i3 == 1) {
          // Zero frequency of the last dimension pairs with its highest, kept in speq.
          unsigned long j2 = (i2 != 1 ? ((nn2 - i2) << 1) + 3 : 1);
          float h1r = c1 * (data[i1][i2][1] + speq[j1][j2]);
          float h1i = c1 * (data[i1][i2][2] - speq[j1][j2 + 1]);
          float h2i = c2 * (data[i1][i2][1] - speq[j1][j2]);
          float h2r = -c2 * (data[i1][i2][2] + speq[j1][j2 + 1]);
          data[i1][i2][1] = h1r + h2r;
          data[i1][i2][2] = h1i + h2i;
          speq[j1][j2] = h1r - h2r;
          speq[j1][j2 + 1] = h2i - h1i;
        } else {
          unsigned long j2 = (i2 != 1 ? nn2 - i2 + 2 : 1);
          unsigned long j3 = nn3 + 3 - (i3 << 1);
          float h1r = c1 * (data[i1][i2][ii3] + data[j1][j2][j3]);
          float h1i = c1 * (data[i1][i2][ii3 + 1] - data[j1][j2][j3 + 1]);
          float h2i = c2 * (data[i1][i2][ii3] - data[j1][j2][j3]);
          float h2r = -c2 * (data[i1][i2][ii3 + 1] + data[j1][j2][j3 + 1]);
          data[i1][i2][ii3] = static_cast<float>(h1r + wr * h2r - wi * h2i);
          data[i1][i2][ii3 + 1] = static_cast<float>(h1i + wr * h2i + wi * h2r);
          data[j1][j2][j3] = static_cast<float>(h1r - wr * h2r + wi * h2i);
          data[j1][j2][j3 + 1] = static_cast<float>(-h1i + wr * h2i + wi * h2r);
        }
      }
      advanceTwiddle(wr, wi, wpr, wpi);
    }
  }
  if (isign == -1) fourn(flat, nn, 3, isign);
}
