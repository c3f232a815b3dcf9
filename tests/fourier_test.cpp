// Fourier transforms and FFT convolution against numpy references and direct sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fourier.h"
#include "nrutil.h"
#include "support/TestArrays.h"

namespace {

using testsupport::Matrix;
using testsupport::Vector;

// Float transforms of at most 64 values of order 1 carry rounding of a few ulps times log2 N
// times the sum of the inputs' magnitudes; 2e-5 absolute covers that for these inputs.
constexpr float kFftTol = 2e-5f;

// got1 counts from 1 and expected from 0, hence the shift. Only as many values as expected holds
// are compared, so a longer work array can be passed, and a tolerance of 0 demands equality.
void expectValues(const float *got1, const std::vector<float> &expected, float tol, const std::string &what) {
  for (std::size_t k = 0; k < expected.size(); k++)
    EXPECT_NEAR(got1[k + 1], expected[k], tol) << what << " index " << k + 1;
}

// ---------------------------------------------------------------- four1

TEST(Four1, DeltaGivesOnesAndRoundTripMultipliesByLength) {
  // Complex values are stored as real, imaginary pairs, so a length of 4 takes 8 floats. A one at
  // time 0 gives 1 + 0i at each frequency with no rounding, which allows the zero tolerance.
  Vector data(1, 8);
  data.fill({1, 0, 0, 0, 0, 0, 0, 0});
  four1(data.get(), 4, 1);
  expectValues(data.get(), {1, 0, 1, 0, 1, 0, 1, 0}, 0.0f, "delta");

  const std::vector<float> input = {1, 2, -3, 0.5f, 4, -1, 0, 2};
  data.fill(input);
  four1(data.get(), 4, 1);
  // Neither direction divides by the length, so forward followed by backward returns the input
  // times 4. Callers that want the original values must scale them themselves.
  four1(data.get(), 4, -1);
  std::vector<float> times4;
  for (float x : input) times4.push_back(4 * x);
  expectValues(data.get(), times4, kFftTol, "round trip");
}

TEST(Four1, MatchesReferenceInBothSigns) {
  // z = re + i im with re = (1, 2, 0, -1, 3, 0.5, -2, 1), im = (0, 1, -1, 2, 0, 0.5, 1, -3).
  // isign 1: numpy.fft.ifft(z) * 8; isign -1: numpy.fft.fft(z); numpy 1.24.2.
  const std::vector<float> z = {1, 0, 2, 1, 0, -1, -1, 2, 3, 0, 0.5f, 0.5f, -2, 1, 1, -3};
  // The two expected lists hold the same values with frequency k and 8 - k exchanged: (-1.414,
  // -1.536) is at k = 1 for isign 1 and at k = 7 for isign -1. Frequencies 0 and 4 stay in place,
  // and frequency 0 is the plain sum, 4.5 + 0.5i.
  struct Case {
    int isign;
    std::vector<float> expected;
  } cases[] = {
      {1,
       {4.5f, 0.5f, -1.41421356f, -1.53553391f, 3.5f, 2.5f, -10.363961f, 0.828427125f, -0.5f, -0.5f, 1.41421356f,
        5.53553391f, 8.5f, -2.5f, 2.36396103f, -4.82842712f}},
      {-1,
       {4.5f, 0.5f, 2.36396103f, -4.82842712f, 8.5f, -2.5f, 1.41421356f, 5.53553391f, -0.5f, -0.5f, -10.363961f,
        0.828427125f, 3.5f, 2.5f, -1.41421356f, -1.53553391f}},
  };
  for (const Case &c : cases) {
    // The transform overwrites its input, so each sign needs a freshly filled array.
    Vector data(1, 16);
    data.fill(z);
    four1(data.get(), 8, c.isign);
    expectValues(data.get(), c.expected, kFftTol, "isign " + std::to_string(c.isign));
  }
}

TEST(Four1, SingleValueIsItsOwnTransform) {
  Vector data(1, 2);
  data.fill({3, -2});
  // With one complex value the only frequency is the sum of one term, so the result must be exact.
  four1(data.get(), 1, 1);
  expectValues(data.get(), {3, -2}, 0.0f, "n=1");
}

// ---------------------------------------------------------------- fourn

TEST(Fourn, TwoDimensionsMatchReference) {
  // 4 by 2 complex, real parts 1..8, imaginary parts (0.5, -1, 2, 0, 1, -0.5, 0, 3), last index
  // fastest; numpy.fft.ifftn * 8, numpy 1.24.2.
  Vector data(1, 16);
  data.fill({1, 0.5f, 2, -1, 3, 2, 4, 0, 5, 1, 6, -0.5f, 7, 0, 8, 3});
  // nn counts from 1, so nn[0] is padding. nn[1] = 4 is the slow index and nn[2] = 2 the fast one;
  // swapping them would describe a different layout of the same 16 floats.
  unsigned long nn[] = {0, 4, 2};
  fourn(data.get(), nn, 2, 1);
  expectValues(data.get(), {36, 5, -4, 2, -7, -9, -5, 0, -8, -5, 0, 4, -9, 7, 5, 0}, kFftTol, "4x2");
}

TEST(Fourn, ThreeDimensionsMatchReferenceAndRoundTrip) {
  // 2 by 4 by 2 complex, element k (flat, last index fastest) = cos(0.7 k) + i sin(0.3 k);
  // numpy.fft.ifftn * 16, numpy 1.24.2.
  Vector data(1, 32);
  std::vector<float> input;
  // k runs over the 2 * 4 * 2 = 16 complex elements, and each pushes its real and then its
  // imaginary part, giving the 32 floats of data.
  for (int k = 0; k < 16; k++) {
    input.push_back(float(std::cos(0.7 * k)));
    input.push_back(float(std::sin(0.3 * k)));
  }
  data.fill(input);
  unsigned long nn[] = {0, 2, 4, 2};
  fourn(data.get(), nn, 3, 1);
  expectValues(data.get(),
               {-0.942737079f, 3.51690554f, 0.577211454f,  0.429126784f,  5.5425634f,    2.8812246f,   -0.275390896f,
                2.17977745f,   1.33189192f, 0.878315933f,  0.289853245f,  -0.164420967f, 8.22934858f,  -1.68299301f,
                -0.548213583f, -2.6342309f, -0.562191429f, 7.30325578f,   -0.122347022f, -1.36717134f, 2.72265426f,
                -6.21151336f,  1.41588323f, 0.0632668114f, -0.282310769f, -2.79826014f,  0.172850961f, -0.341438904f,
                -1.92048137f,  -1.5227737f, 0.371415115f,  -0.529070592f},
               kFftTol, "2x4x2");
  fourn(data.get(), nn, 3, -1);
  std::vector<float> times16;
  for (float x : input) times16.push_back(16 * x);
  // The round trip multiplies by the product of all dimensions, 16. Values that much larger carry
  // larger absolute rounding, so the tolerance is widened as well.
  expectValues(data.get(), times16, kFftTol * 4, "round trip");
}

TEST(Fourn, OneDimensionAgreesWithFour1AndNoDimensionDoesNothing) {
  const std::vector<float> input = {1, 2, -3, 0.5f, 4, -1, 0, 2};
  Vector a(1, 8), b(1, 8);
  a.fill(input);
  b.fill(input);
  unsigned long nn[] = {0, 4};
  fourn(a.get(), nn, 1, -1);
  four1(b.get(), 4, -1);
  for (int k = 1; k <= 8; k++) EXPECT_NEAR(a[k], b[k], kFftTol) << k;
  // With zero or a negative number of dimensions fourn must return before it looks at nn or the
  // data.
  fourn(a.get(), nn, 0, 1);
  fourn(a.get(), nn, -1, 1);
  four1(b.get(), 4, 1);
  // b has been transformed back, so b[3] is 4 * -3 = -12, while a[3] still holds the real part of
  // frequency 1, which is -4.5. Had the second call on a run as a transform, the two would agree.
  EXPECT_NE(a[3], b[3]);  // a was left as it was
}

// ---------------------------------------------------------------- realft and twofft

TEST(Realft, MatchesReferenceAndRoundTripMultipliesByHalfLength) {
  // numpy.fft.ifft(r) * 8 (the exp(+) convention), numpy 1.24.2, packed as data[1] = X0,
  // data[2] = X4, then X1, X2, X3.
  const std::vector<float> r = {1, -2, 3, 0.5f, 2, -1, 0, 4};
  Vector data(1, 8);
  data.fill(r);
  // The length counts real values here, not complex pairs. For real input X0 and X4 have no
  // imaginary part, so both fit into the first pair: the plain sum 7.5 and the sum with
  // alternating signs 4.5.
  realft(data.get(), 8, 1);
  expectValues(data.get(), {7.5f, 4.5f, 0.767766953f, -0.181980515f, 0, -7.5f, -2.76776695f, -6.18198052f}, kFftTol,
               "forward");
  realft(data.get(), 8, -1);
  std::vector<float> times4;
  for (float x : r) times4.push_back(4 * x);
  expectValues(data.get(), times4, kFftTol, "round trip");
}

TEST(Realft, SmallestLengthsAreExact) {
  // For n = 2 the result is just the sum and the difference, 3 + 1 = 4 and 3 - 1 = 2, with no
  // further pairs. These small integers pass through without rounding, so the forward check uses a
  // tolerance of 0.
  struct Case {
    unsigned long n;
    std::vector<float> input, forward;
  } cases[] = {
      {2, {3, 1}, {4, 2}},
      // X0 = 4 and X2 = 4 (packed into the first slot), X1 = (1 - 3) + i (2 + 2) with exp(+)
      {4, {1, 2, 3, -2}, {4, 4, -2, 4}},
  };
  for (const Case &c : cases) {
    Vector data(1, long(c.n));
    data.fill(c.input);
    realft(data.get(), c.n, 1);
    expectValues(data.get(), c.forward, 0.0f, "n=" + std::to_string(c.n));
    realft(data.get(), c.n, -1);
    std::vector<float> scaled;
    // The way back multiplies by n / 2: the two-point case returns its input unchanged and the
    // four-point case returns it doubled.
    for (float x : c.input) scaled.push_back(x * float(c.n / 2));
    expectValues(data.get(), scaled, 1e-6f, "round trip n=" + std::to_string(c.n));
  }
}

TEST(Twofft, MatchesTwoFullTransforms) {
  // numpy.fft.ifft(d) * 8 for each array, numpy 1.24.2.
  Vector d1(1, 8), d2(1, 8), f1(1, 16), f2(1, 16);
  d1.fill({1, -2, 3, 0.5f, 2, -1, 0, 4});
  d2.fill({0.5f, 1, -1, 2, 0, 3, -2, 1});
  // The two real arrays go in together and come out as two full complex spectra of 16 floats each.
  // Unlike realft nothing is packed: d1 is the input of the realft test, and its 7.5 and 4.5 now
  // stand at frequencies 0 and 4 with explicit zero imaginary parts. The upper half repeats the
  // lower half conjugated, as at frequencies 1 and 7.
  twofft(d1.get(), d2.get(), f1.get(), f2.get(), 8);
  expectValues(f1.get(),
               {7.5f, 0, 0.767766953f, -0.181980515f, 0, -7.5f, -2.76776695f, -6.18198052f, 4.5f, 0, -2.76776695f,
                6.18198052f, 0, 7.5f, 0.767766953f, 0.181980515f},
               kFftTol, "fft1");
  expectValues(f2.get(),
               {4.5f, 0, -1.62132034f, 0.292893219f, 3.5f, 1, 2.62132034f, -1.70710678f, -9.5f, 0, 2.62132034f,
                1.70710678f, 3.5f, -1, -1.62132034f, -0.292893219f},
               kFftTol, "fft2");
}

// ---------------------------------------------------------------- convlv

// Circular convolution with a response of odd length m whose entry 1 is time 0, entries
// 2..(m+1)/2 positive times and the last (m-1)/2 entries negative times -(m-1)/2..-1.
std::vector<float> directConvolution(const std::vector<float> &data, const std::vector<float> &response) {
  // Sizes are converted to signed long because the loop below uses negative times and negative
  // index differences, which would wrap around in an unsigned type.
  long n = long(data.size()), m = long(response.size()), half = (m - 1) / 2;
  std::vector<float> out(n, 0.0f);
  for (long j = 0; j < n; j++) {
    double sum = 0.0;
    for (long k = -half; k <= half; k++) {
      // Negative times are read from the end of the response. With m = 5 and half = 2, time -1 is
      // response[4] and time -2 is response[3].
      double r = k >= 0 ? response[k] : response[m + k];
      // The remainder in C++ keeps the sign of the dividend, so n is added before a second
      // remainder. For j = 0, k = 2 and n = 16 this gives -2, then 14, the second-last sample.
      sum += double(data[((j - k) % n + n) % n]) * r;
    }
    out[j] = float(sum);
  }
  return out;
}

// data must have a power-of-two length of at least 2, and response an odd length no greater than
// that; for other lengths convlv does nothing and the comparison would fail.
struct ConvCase {
  const char *name;
  std::vector<float> data, response;
};

class ConvlvTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvlvTest, ConvolvesCircularlyAndDeconvolvesBack) {
  const ConvCase &c = GetParam();
  unsigned long n = c.data.size(), m = c.response.size();
  // respns has the full length n although only the first m entries are filled, because convlv
  // spreads the response over the whole array. ans has 2n floats as complex work space, of which
  // only the first n are results.
  Vector data(1, long(n)), respns(1, long(n)), ans(1, long(2 * n));
  data.fill(c.data);
  respns.fill(c.response);
  convlv(data.get(), n, respns.get(), m, 1, ans.get());
  // For smoothing3 the first value is 0.6 * 1 + 0.25 * 4 + 0.15 * -2 = 1.3: the sample before the
  // first is the last one, 4, and the sample after it is -2.
  std::vector<float> expected = directConvolution(c.data, c.response);
  expectValues(ans.get(), expected, kFftTol, std::string(c.name) + " convolution");

  // Deconvolving the result by the same response gives the data back. The response is given
  // afresh: the first call rearranged it.
  Vector conv(1, long(n)), ans2(1, long(2 * n));
  for (unsigned long i = 1; i <= n; i++) conv[i] = ans[i];
  respns.fill(c.response);
  convlv(conv.get(), n, respns.get(), m, -1, ans2.get());
  // Deconvolution divides by the transform of the response, which enlarges rounding errors. For
  // smoothing3 that transform falls to 0.6 - 0.25 - 0.15 = 0.2 at the highest frequency, a factor
  // of 5, so ten times the tolerance is allowed.
  expectValues(ans2.get(), c.data, kFftTol * 10, std::string(c.name) + " deconvolution");
}

// A new response must have no zero in its transform, or the deconvolution half of the test exits.
// asymmetric5 meets this because 3 exceeds the sum of the other magnitudes, 2.5. The case names
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Responses, ConvlvTest,
                         ::testing::Values(ConvCase{"identity", {1, -2, 3, 0.5f, 2, -1, 0, 4}, {1}},
                                           ConvCase{"twoPoints", {1, -2}, {1}},
                                           ConvCase{"smoothing3", {1, -2, 3, 0.5f, 2, -1, 0, 4}, {0.6f, 0.25f, 0.15f}},
                                           ConvCase{"asymmetric5",
                                                    {0, 1, 4, 2, -1, 0, 3, 1, 0.5f, -2, 0, 0, 1, 2, -1, 1},
                                                    {3, 1, 0.5f, -0.25f, 0.75f}}),
                         [](const ::testing::TestParamInfo<ConvCase> &info) { return std::string(info.param.name); });

TEST(Convlv, IdentityResponseReturnsDataExactlyEnough) {
  Vector data(1, 8), respns(1, 8), ans(1, 16);
  data.fill({1, -2, 3, 0.5f, 2, -1, 0, 4});
  // With m = 1 only time 0 counts, and a one there leaves the data unchanged.
  respns[1] = 1.0f;
  convlv(data.get(), 8, respns.get(), 1, 1, ans.get());
  for (int i = 1; i <= 8; i++) EXPECT_NEAR(ans[i], data[i], 1e-6f) << i;
}

TEST(ConvlvDeathTest, MeaninglessSignAndZeroResponse) {
  Vector data(1, 4), respns(1, 4), ans(1, 8);
  data.fill({1, 2, 3, 4});
  respns.fill({1, 0, 1, 0});
  // The lengths are valid, so the sign alone triggers this exit. The call runs in a child process,
  // and any rearranging of respns there does not reach the second call below, which needs the
  // response as filled.
  EXPECT_EXIT(convlv(data.get(), 4, respns.get(), 3, 0, ans.get()), ::testing::ExitedWithCode(1),
              "Numerical Recipes run-time error...\nNo meaning for isign in convlv\n");
  // Wrapped to (1, 0, 0, 1): its transform 1 + exp(3 pi i k / 2) vanishes at k = 2.
  EXPECT_EXIT(convlv(data.get(), 4, respns.get(), 3, -1, ans.get()), ::testing::ExitedWithCode(1),
              "Numerical Recipes run-time error...\nDeconvolving at response zero in convlv\n");
}

// ---------------------------------------------------------------- rlft3

float tensorSample(int k) { return float(std::sin(0.37 * k + 0.1 * k * k)); }

TEST(Rlft3, MatchesReferenceAndRoundTrips) {
  constexpr unsigned long nn1 = 2, nn2 = 4, nn3 = 8;
  RangedTensor<float> data(1, nn1, 1, nn2, 1, nn3);
  // A real row of 8 values has complex frequencies 0 to 4. Four of them fit into the row's own 8
  // floats; the fifth goes into speq, which therefore needs one pair, 2 floats, for each of the
  // nn2 rows.
  RangedMatrix<float> speq(1, nn1, 1, 2 * nn2);
  // Element k of the flat block (last index fastest) is sin(0.37 k + 0.1 k^2).
  float *flat = data.flat();
  for (int k = 0; k < int(nn1 * nn2 * nn3); k++) flat[k] = tensorSample(k);
  rlft3(data.get(), speq.get(), nn1, nn2, nn3, 1);

  // numpy.fft.ifftn(t) * 64 (the exp(+) convention), numpy 1.24.2: [:, :, 0:4] into data and
  // [:, :, 4] into speq.
  const std::vector<float> expectedData = {3.94034224f,   0,
                                           4.11378158f,   5.39962667f,
                                           -2.30178502f,  0.194030178f,
                                           -2.27172041f,  -0.217856233f,
                                           4.26234916f,   -2.14977186f,
                                           6.15128915f,   -0.189994675f,
                                           -3.23714448f,  -2.90671067f,
                                           0.133251621f,  -0.801729014f,
                                           2.57987675f,   0,
                                           2.98910231f,   0.755245692f,
                                           0.168577603f,  -1.34044435f,
                                           1.86700292f,   0.43530777f,
                                           4.26234916f,   2.14977186f,
                                           2.4471012f,    4.15771114f,
                                           -2.85983662f,  -0.586924181f,
                                           -0.646313356f, 3.03606642f,
                                           7.06628355f,   0,
                                           -7.48696482f,  0.293781954f,
                                           -4.34262776f,  -2.52200007f,
                                           2.40458725f,   -10.1824456f,
                                           0.564819512f,  -7.11006066f,
                                           -1.20150476f,  7.0250183f,
                                           4.35366195f,   -4.49038626f,
                                           -1.07271576f,  6.73460624f,
                                           -8.19445416f,  0,
                                           0.485974378f,  2.93154044f,
                                           0.32226844f,   2.98146743f,
                                           0.417814586f,  0.607978779f,
                                           0.564819512f,  7.11006066f,
                                           0.0264492007f, -1.84438341f,
                                           4.69464806f,   -9.90298117f,
                                           -9.34199456f,  -2.77031899f};
  const std::vector<float> expectedSpeq = {
      2.43057312f, 0, -0.0103728206f, 2.08982656f, -1.44958377f, 0, -0.0103728206f, -2.08982656f,
      1.26747931f, 0, -5.92585856f,   2.68676839f, 2.95180296f,  0, -5.92585856f,   -2.68676839f};
  for (int k = 0; k < 64; k++) EXPECT_NEAR(flat[k], expectedData[k], kFftTol * 2) << "data " << k;
  for (unsigned long i1 = 1; i1 <= nn1; i1++)
    for (unsigned long j = 1; j <= 2 * nn2; j++)
      EXPECT_NEAR(speq[i1][j], expectedSpeq[(i1 - 1) * 2 * nn2 + j - 1], kFftTol * 2) << "speq " << i1 << "," << j;

  // The way back reads both data and speq as the forward call left them, so neither may be changed
  // in between.
  rlft3(data.get(), speq.get(), nn1, nn2, nn3, -1);
  // The round trip multiplies by half the number of real values, 64 / 2 = 32, as realft does with
  // n / 2. The tolerance is scaled by the same factor.
  const float factor = nn1 * nn2 * nn3 / 2.0f;
  for (int k = 0; k < 64; k++) EXPECT_NEAR(flat[k], factor * tensorSample(k), kFftTol * factor) << "round trip " << k;
}

TEST(Rlft3DeathTest, SeparatelyAllocatedRowsEndSilentlyWithStatusOne) {
  constexpr unsigned long nn1 = 2, nn2 = 2, nn3 = 4;
  // A tensor whose rows of depth values were allocated one by one, so the data are not one block.
  float ***data = static_cast<float ***>(std::malloc((nn1 + 1) * sizeof(float **)));
  for (unsigned long i = 1; i <= nn1; i++) {
    data[i] = static_cast<float **>(std::malloc((nn2 + 1) * sizeof(float *)));
    for (unsigned long j = 1; j <= nn2; j++) {
      data[i][j] = static_cast<float *>(std::calloc(nn3 + 1, sizeof(float)));
    }
  }
  // speq has the correct shape, which leaves the layout of data as the only reason for the exit.
  RangedMatrix<float> speq(1, nn1, 1, 2 * nn2);
  // The pattern ^$ matches only empty error output, so a message added to this exit would fail the
  // test.
  EXPECT_EXIT(rlft3(data, speq.get(), nn1, nn2, nn3, 1), ::testing::ExitedWithCode(1), "^$");
  // The exit happened in the child process, so this process still owns the memory. Rows are freed
  // before the pointer arrays that lead to them.
  for (unsigned long i = 1; i <= nn1; i++) {
    for (unsigned long j = 1; j <= nn2; j++) std::free(data[i][j]);
    std::free(data[i]);
  }
  std::free(data);
}

// ---------------------------------------------------------------- lengths the transforms cannot use

TEST(InvalidLengths, LeaveEveryArrayUntouched) {
  // A value that is put into each array beforehand, so that any write, even a partial one, is
  // noticed.
  constexpr float kMark = 7.25f;
  struct Case {
    const char *name;
    long size;  // floats in each array, exactly what a caller of this length would allocate
    // One signature serves all the routines; a lambda leaves the arrays it does not need unnamed.
    // They capture nothing, which lets them convert to a plain function pointer.
    void (*call)(float *a, float *b, float *c, float *d);
  } cases[] = {
      {"four1 n=3", 6, [](float *a, float *, float *, float *) { four1(a, 3, 1); }},
      {"four1 n=0", 1, [](float *a, float *, float *, float *) { four1(a, 0, 1); }},
      {"fourn 2x3", 12,
       [](float *a, float *, float *, float *) {
         // The first dimension is valid and the second is not, so fourn has to check all
         // dimensions before it transforms along one of them.
         unsigned long nn[] = {0, 2, 3};
         fourn(a, nn, 2, 1);
       }},
      {"fourn zero dimension", 1,
       [](float *a, float *, float *, float *) {
         // A zero dimension makes the total length zero even though the 4 before it is usable.
         unsigned long nn[] = {0, 4, 0};
         fourn(a, nn, 2, 1);
       }},
      {"realft n=1", 1, [](float *a, float *, float *, float *) { realft(a, 1, 1); }},
      {"realft n=0", 1, [](float *a, float *, float *, float *) { realft(a, 0, -1); }},
      {"realft n=6", 6, [](float *a, float *, float *, float *) { realft(a, 6, 1); }},
      {"twofft n=0", 1, [](float *a, float *b, float *c, float *d) { twofft(a, b, c, d, 0); }},
      {"twofft n=6", 12, [](float *a, float *b, float *c, float *d) { twofft(a, b, c, d, 6); }},
      {"convlv n=1", 2, [](float *a, float *b, float *c, float *) { convlv(a, 1, b, 1, 1, c); }},
      {"convlv n=6", 12, [](float *a, float *b, float *c, float *) { convlv(a, 6, b, 3, 1, c); }},
      {"convlv m=0", 8, [](float *a, float *b, float *c, float *) { convlv(a, 4, b, 0, 1, c); }},
      {"convlv m>n", 8, [](float *a, float *b, float *c, float *) { convlv(a, 4, b, 5, 1, c); }},
  };
  for (const Case &c : cases) {
    // The arrays are made anew for each case, so a write in one case cannot hide or cause a
    // failure in the next.
    Vector a(1, c.size), b(1, c.size), cc(1, c.size), d(1, c.size);
    for (long i = 1; i <= c.size; i++) a[i] = b[i] = cc[i] = d[i] = kMark;
    c.call(a.get(), b.get(), cc.get(), d.get());
    for (long i = 1; i <= c.size; i++) {
      EXPECT_EQ(a[i], kMark) << c.name;
      EXPECT_EQ(b[i], kMark) << c.name;
      EXPECT_EQ(cc[i], kMark) << c.name;
      EXPECT_EQ(d[i], kMark) << c.name;
    }
  }
}

TEST(InvalidLengths, Rlft3WithoutAComplexValuePerRowDoesNothing) {
  // The last dimension is 1, but a complex value needs two floats, so no row can hold even one
  // frequency.
  RangedTensor<float> data(1, 2, 1, 2, 1, 1);
  RangedMatrix<float> speq(1, 2, 1, 4);
  float *flat = data.flat();
  for (int k = 0; k < 4; k++) flat[k] = 1.5f;
  rlft3(data.get(), speq.get(), 2, 2, 1, 1);
  // Here nn2 = 3 is also more than the two rows the tensor has, so the call must return before it
  // follows a row pointer.
  rlft3(data.get(), speq.get(), 2, 3, 1, 1);
  for (int k = 0; k < 4; k++) EXPECT_EQ(flat[k], 1.5f);
}

}  // namespace
