// The fast smoothing: the same float operations per term and per voxel as the reference, many
// voxels at once along the contiguous axis (SmoothingRows.h), rows shared out among worker threads.
//
// The division. Each term is (noise * weight) / kernelSum, and the quotient must be the very float
// the division gives. Where kernelSum is a power of two, multiplying by its reciprocal rounds the
// same real number and so gives the same float for every input. Otherwise the quotient may come
// from q0 = p * r (r = 1 / s rounded), e = p - q0 * s and q = q0 + e * r, both fused, only after an
// exhaustive check has shown q == p / s bit for bit for every p in [1, 2) with this s. That check
// covers every |p| in [2^-79, 2^126) (with 1 <= s < 2^40): scaling p by 2^j scales the exact value
// of every step by 2^j; q0, q and p / s stay normal floats there, and the exact residual is a
// multiple of 2^(j-47) (p is a multiple of ulp(p) = 2^(j-23), q0 * s of ulp(q0) ulp(s) >=
// 2^(j-47)), so it is 0 or at least 2^-126 as well. Rounding commutes with such scaling, so the
// binade [1, 2) decides all of them, and the sign is symmetric. A row whose noise could give a
// product outside that range (a zero, a tiny or huge value, inf, NaN) divides instead.
#include "Smoothing.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "SmoothingDispatch.h"
#include "SmoothingRows.h"
#include "ThreadPool.h"
#include "nrutil.h"

namespace {

constexpr int kMaxWorkers = 1024;
// Work a worker takes at once, in terms: large enough that the shared counter costs nothing,
// small enough that the last rows spread over all workers.
constexpr long long kTermsPerTask = 1 << 18;
constexpr int kTasksPerWorker = 4;
constexpr float kReciprocalMinDivisor = 1.0f;
constexpr float kReciprocalMaxDivisor = 0x1p40f;
constexpr int kVerdictSlots = 8;
// MXCSR bits that change float results: denormals-are-zero (6), rounding (13, 14), flush-to-zero (15).
constexpr unsigned kCsrArithmeticBits = 0xE040u;

enum RowRange : unsigned char { kRangeUnknown = 0, kRangeInside = 1, kRangeOutside = 2 };

using RowKernel = void (*)(const SmoothingRowArgs &, TermDivision, int, int);

bool cpuHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool cpuHasAvx2Fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

SmoothingIsa usableIsa(SmoothingIsa requested) { return std::min(requested, bestSmoothingIsa()); }

RowKernel rowKernelFor(SmoothingIsa isa) {
  switch (isa) {
    case SmoothingIsa::kAvx512: return smoothRowAvx512;
    case SmoothingIsa::kAvx2: return smoothRowAvx2;
    case SmoothingIsa::kBaseline: break;
  }
  return smoothRowBaseline;
}

std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A power of two whose reciprocal is a normal float as well.
bool isPowerOfTwo(float value) {
  if (std::fpclassify(value) != FP_NORMAL) return false;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);
  return fraction == 0.5f && std::fabs(value) <= 0x1p126f;
}

struct Verdict {
  std::uint32_t divisorBits;
  unsigned csr;
  SmoothingIsa isa;
  bool exact;
};

std::mutex verdictLock;
Verdict verdicts[kVerdictSlots];
int verdictsKept = 0;
int nextVerdictSlot = 0;

struct Plan {
  TermDivision division = TermDivision::kDivide;
  float smallestWeight = 0.0f;  // magnitudes, for the range test of the noise
  float largestWeight = 0.0f;
};

Plan planDivision(const SmoothingOptions &options, const SmoothingKernel &kernel) {
  Plan plan;
  if (!options.allowReciprocal) return plan;
  if (isPowerOfTwo(kernel.sum)) {
    plan.division = TermDivision::kPowerOfTwo;
    return plan;
  }
  const int width = kernel.width();
  float smallest = INFINITY, largest = 0.0f;
  for (int a = 0; a < width; a++)
    for (int b = 0; b < width; b++)
      for (int c = 0; c < width; c++) {
        const float magnitude = std::fabs(kernel.weights[a][b][c]);
        if (!(magnitude > 0.0f && magnitude < INFINITY)) return plan;  // zero, inf or NaN weight: divide
        smallest = std::min(smallest, magnitude);
        largest = std::max(largest, magnitude);
      }
  if (!correctedReciprocalIsExact(kernel.sum, options.isa)) return plan;
  plan.division = TermDivision::kCorrectedReciprocal;
  plan.smallestWeight = smallest;
  plan.largestWeight = largest;
  return plan;
}

// Every product of a value of this noise row with any kernel weight lies in the proven range.
bool noiseRowInRange(const float *row, int length, float smallestWeight, float largestWeight) {
  bool inside = true;
  for (int k = 0; k < length; k++) {
    const float magnitude = std::fabs(row[k]);
    inside &= (magnitude * smallestWeight >= kReciprocalMinMagnitude) & (magnitude * largestWeight < kReciprocalMaxMagnitude);
  }
  return inside;
}

struct Job {
  SmoothingRowArgs args;
  Plan plan;
  RowKernel kernel;
  int dimY;
  int paddedY;
  long long rows;
  long long rowsPerTask;
  std::atomic<long long> nextRow{0};
  // Per padded noise row (x, y): whether the corrected reciprocal may be used on it; filled on
  // first need by whichever worker meets it (the same answer for all).
  std::unique_ptr<std::atomic<unsigned char>[]> rowRange;
};

bool noiseRowUsable(Job &job, int px, int py) {
  std::atomic<unsigned char> &state = job.rowRange[static_cast<long long>(px) * job.paddedY + py];
  unsigned char known = state.load(std::memory_order_relaxed);
  if (known == kRangeUnknown) {
    const bool inside = noiseRowInRange(job.args.noise[px][py], job.args.dimZ + job.args.width - 1,
                                        job.plan.smallestWeight, job.plan.largestWeight);
    known = inside ? kRangeInside : kRangeOutside;
    state.store(known, std::memory_order_relaxed);
  }
  return known == kRangeInside;
}

TermDivision divisionForRow(Job &job, int x, int y) {
  if (job.plan.division != TermDivision::kCorrectedReciprocal) return job.plan.division;
  for (int a = 0; a < job.args.width; a++)
    for (int b = 0; b < job.args.width; b++)
      if (!noiseRowUsable(job, x + a, y + b)) return TermDivision::kDivide;
  return TermDivision::kCorrectedReciprocal;
}

void runRows(void *argument, int) {
  Job *job = static_cast<Job *>(argument);
  for (;;) {
    const long long first = job->nextRow.fetch_add(job->rowsPerTask, std::memory_order_relaxed);
    if (first >= job->rows) return;
    const long long last = std::min(first + job->rowsPerTask, job->rows);
    for (long long row = first; row < last; row++) {
      const int x = static_cast<int>(row / job->dimY);
      const int y = static_cast<int>(row % job->dimY);
      job->kernel(job->args, divisionForRow(*job, x, y), x, y);
    }
  }
}

int defaultWorkers() {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return static_cast<int>(std::min<unsigned>(hardware, kMaxWorkers));
}

}  // namespace

SmoothingIsa bestSmoothingIsa() {
  if (cpuHasAvx512()) return SmoothingIsa::kAvx512;
  if (cpuHasAvx2Fma()) return SmoothingIsa::kAvx2;
  return SmoothingIsa::kBaseline;
}

const char *smoothingIsaName(SmoothingIsa isa) {
  switch (isa) {
    case SmoothingIsa::kAvx512: return "avx512";
    case SmoothingIsa::kAvx2: return "avx2";
    case SmoothingIsa::kBaseline: break;
  }
  return "baseline";
}

SmoothingOptions smoothingOptionsFromEnvironment() {
  SmoothingOptions options;
  options.isa = bestSmoothingIsa();
  options.workers = defaultWorkers();
  options.allowReciprocal = true;

  if (const char *threads = std::getenv(kSmoothingThreadsVariable)) {
    char *end = nullptr;
    const long value = std::strtol(threads, &end, 10);
    if (end != threads && *end == '\0' && value >= 1) options.workers = static_cast<int>(std::min<long>(value, kMaxWorkers));
  }
  if (const char *isa = std::getenv(kSmoothingIsaVariable)) {
    for (SmoothingIsa candidate : {SmoothingIsa::kBaseline, SmoothingIsa::kAvx2, SmoothingIsa::kAvx512})
      if (std::strcmp(isa, smoothingIsaName(candidate)) == 0) options.isa = usableIsa(candidate);
  }
  return options;
}

bool correctedReciprocalIsExact(float divisor, SmoothingIsa isa) {
  isa = usableIsa(isa);
  if (isa == SmoothingIsa::kBaseline) return false;
  if (!(divisor >= kReciprocalMinDivisor && divisor < kReciprocalMaxDivisor)) return false;
  const std::uint32_t bits = floatBits(divisor);
  const unsigned csr = _mm_getcsr() & kCsrArithmeticBits;

  std::lock_guard<std::mutex> hold(verdictLock);
  for (int k = 0; k < verdictsKept; k++)
    if (verdicts[k].divisorBits == bits && verdicts[k].csr == csr && verdicts[k].isa == isa) return verdicts[k].exact;
  const float reciprocal = 1.0f / divisor;
  const bool exact = isa == SmoothingIsa::kAvx512 ? reciprocalMatchesDivisionAvx512(divisor, reciprocal)
                                                  : reciprocalMatchesDivisionAvx2(divisor, reciprocal);
  verdicts[nextVerdictSlot] = Verdict{bits, csr, isa, exact};
  nextVerdictSlot = (nextVerdictSlot + 1) % kVerdictSlots;
  if (verdictsKept < kVerdictSlots) verdictsKept++;
  return exact;
}

TermDivision plannedTermDivision(const SmoothingOptions &options, const SmoothingKernel &kernel) {
  if (kernel.radius < 0) return TermDivision::kDivide;
  SmoothingOptions usable = options;
  usable.isa = usableIsa(options.isa);
  return planDivision(usable, kernel).division;
}

void smoothFieldWith(const SmoothingOptions &options, const FieldView &field, const SmoothingKernel &kernel) {
  const int kernelRadius = kernel.radius, dimX = field.dimX, dimY = field.dimY, dimZ = field.dimZ;
  if (kernelRadius < 0 || dimX <= 0 || dimY <= 0 || dimZ <= 0) return;
  SmoothingOptions usable = options;
  usable.isa = usableIsa(options.isa);

  Job job;
  job.args = SmoothingRowArgs{field.volume, field.noise, kernel.weights, kernel.width(), dimZ, kernel.sum,
                              1.0f / kernel.sum};
  job.plan = planDivision(usable, kernel);
  job.kernel = rowKernelFor(usable.isa);
  job.dimY = dimY;
  job.paddedY = dimY + 2 * kernelRadius;
  job.rows = static_cast<long long>(dimX) * dimY;
  if (job.plan.division == TermDivision::kCorrectedReciprocal) {
    const long long paddedRows = static_cast<long long>(dimX + 2 * kernelRadius) * job.paddedY;
    job.rowRange.reset(new (std::nothrow) std::atomic<unsigned char>[paddedRows]());
    if (!job.rowRange) nrerror("allocation failure in smoothField()");
  }

  const long long width = job.args.width;
  const long long termsPerRow = static_cast<long long>(dimZ) * width * width * width;
  const long long worthwhile = std::max(1LL, termsPerRow * job.rows / std::max(1LL, usable.minTermsPerWorker));
  const int workers = static_cast<int>(std::min({static_cast<long long>(std::max(usable.workers, 1)), job.rows, worthwhile}));
  const long long evenShare = std::max(1LL, job.rows / (static_cast<long long>(workers) * kTasksPerWorker));
  job.rowsPerTask = std::min(std::max(1LL, kTermsPerTask / termsPerRow), evenShare);
  // One slab per worker; each takes rows from the shared counter until none are left.
  libraryThreadPool().run(runRows, &job, workers, workers);
}

void smoothField(const FieldView &field, const SmoothingKernel &kernel) {
  smoothFieldWith(smoothingOptionsFromEnvironment(), field, kernel);
}
