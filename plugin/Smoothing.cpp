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
// product outside that range (a zero, a tiny or huge value, inf, NaN) divides instead. Where the
// reciprocal is proven, a kernel may still divide some of its vectors (SmoothingRowBody.h): both
// give the same float, and the divider works beside the multiply-add pipes.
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
#include <vector>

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

using RowKernel = void (*)(const SmoothingRowArgs &, TermDivision);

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

// Every product of a value of this noise line with any kernel weight lies in the proven range.
bool noiseLineInRange(const float *line, int length, float smallestWeight, float largestWeight) {
  bool inside = true;
  for (int k = 0; k < length; k++) {
    const float magnitude = std::fabs(line[k]);
    inside &=
        (magnitude * smallestWeight >= kReciprocalMinMagnitude) & (magnitude * largestWeight < kReciprocalMaxMagnitude);
  }
  return inside;
}

// Where the rows of a field lie, in either layout. A row is the line of voxels along the volume's
// contiguous axis at (u, v): u is y, v the remaining axis (x in the [x][y][z] layout, z in the
// flat one). A noise line is the same along the noise's contiguous axis, at (u', v') of the padded
// extent. Row (u, v) reads the noise lines (u + j, v + k), 0 <= j, k <= 2R.
struct Layout {
  bool flat;
  float ***volume;  // [x][y][z]
  float ***noise;
  float *flatVolume;  // flat, x fastest
  const float *flatNoise;
  int dimX, dimY, dimZ, width;
  long paddedX, paddedY, paddedZ;

  int rowLength() const { return flat ? dimX : dimZ; }
  int rowsAcross() const { return flat ? dimZ : dimX; }  // values of v
  int lineLength() const { return static_cast<int>(flat ? paddedX : paddedZ); }
  long lineCount() const { return paddedY * (flat ? paddedZ : paddedX); }
  const float *line(long u, long v) const { return flat ? flatNoise + paddedX * (u + paddedY * v) : noise[v][u]; }
  float *row(long u, long v) const { return flat ? flatVolume + dimX * (u + dimY * v) : volume[v][u]; }
  // The noise of term (a, b, 0) for the row's first voxel, and the step from c to c + 1.
  long termStride() const { return flat ? paddedX * paddedY : 1; }
  void termRows(int u, int v, const float **rows) const {
    for (int a = 0; a < width; a++)
      for (int b = 0; b < width; b++) rows[a * width + b] = flat ? line(u + b, v) + a : line(u + b, v + a);
  }
};

constexpr long kLinesPerTask = 256;

struct Job {
  Layout layout;
  SmoothingRowArgs args;  // the row's own entries are filled per row
  Plan plan;
  RowKernel kernel;
  long long rows;
  long long rowsPerTask;
  std::atomic<long long> nextRow{0};
  // Per noise line (u' + paddedY v'): whether the corrected reciprocal may be used on it, each
  // checked once per field; anyOutside when one may not.
  std::unique_ptr<unsigned char[]> lineInside;
  std::atomic<bool> anyOutside{false};
  int rowSlabs = 0;  // slabs of runRows in the pool's run; the side work's follow
  SmoothingSideWork side;
};

// Slab k: noise lines k kLinesPerTask onwards.
void checkLines(void *argument, int slab) {
  Job &job = *static_cast<Job *>(argument);
  const long first = slab * kLinesPerTask, last = std::min(first + kLinesPerTask, job.layout.lineCount());
  bool outside = false;
  for (long k = first; k < last; k++) {
    const bool inside = noiseLineInRange(job.layout.line(k % job.layout.paddedY, k / job.layout.paddedY),
                                         job.layout.lineLength(), job.plan.smallestWeight, job.plan.largestWeight);
    job.lineInside[k] = inside;
    outside |= !inside;
  }
  if (outside) job.anyOutside.store(true, std::memory_order_relaxed);
}

TermDivision divisionForRow(const Job &job, int u, int v) {
  if (job.plan.division != TermDivision::kCorrectedReciprocal || !job.anyOutside.load(std::memory_order_relaxed))
    return job.plan.division;
  const long paddedY = job.layout.paddedY;
  for (int k = 0; k < job.layout.width; k++)
    for (int j = 0; j < job.layout.width; j++)
      if (!job.lineInside[(u + j) + paddedY * (v + k)]) return TermDivision::kDivide;
  return TermDivision::kCorrectedReciprocal;
}

void runRows(void *argument, int) {
  Job &job = *static_cast<Job *>(argument);
  const Layout &layout = job.layout;
  std::vector<const float *> noiseRows(static_cast<std::size_t>(layout.width) * layout.width);
  SmoothingRowArgs args = job.args;
  args.noiseRows = noiseRows.data();
  for (;;) {
    const long long first = job.nextRow.fetch_add(job.rowsPerTask, std::memory_order_relaxed);
    if (first >= job.rows) return;
    const long long last = std::min(first + job.rowsPerTask, job.rows);
    for (long long r = first; r < last; r++) {
      const int u = static_cast<int>(r % layout.dimY), v = static_cast<int>(r / layout.dimY);
      layout.termRows(u, v, noiseRows.data());
      args.out = layout.row(u, v);
      job.kernel(args, divisionForRow(job, u, v));
    }
  }
}

// The row slabs first, then the side work's: a worker takes side slabs once the rows run out.
void runRowsThenSide(void *argument, int slab) {
  Job &job = *static_cast<Job *>(argument);
  if (slab < job.rowSlabs)
    runRows(argument, slab);
  else
    job.side.task(job.side.argument, slab - job.rowSlabs);
}

void smoothRows(const SmoothingOptions &options, const Layout &layout, const SmoothingKernel &kernel,
                const SmoothingSideWork &side = SmoothingSideWork{}) {
  const int sideSlabs = side.task != nullptr ? std::max(side.slabs, 0) : 0;
  if (kernel.radius < 0 || layout.dimX <= 0 || layout.dimY <= 0 || layout.dimZ <= 0) {
    for (int slab = 0; slab < sideSlabs; slab++) side.task(side.argument, slab);
    return;
  }
  SmoothingOptions usable = options;
  usable.isa = usableIsa(options.isa);

  Job job;
  job.layout = layout;
  job.args = SmoothingRowArgs{nullptr,       layout.rowLength(), layout.flat, nullptr,          layout.termStride(),
                              kernel.flat(), kernel.width(),     kernel.sum,  1.0f / kernel.sum};
  job.plan = planDivision(usable, kernel);
  job.kernel = rowKernelFor(usable.isa);
  job.rows = static_cast<long long>(layout.rowsAcross()) * layout.dimY;

  const long long width = kernel.width();
  const long long termsPerRow = static_cast<long long>(layout.rowLength()) * width * width * width;
  const long long worthwhile = std::max(1LL, termsPerRow * job.rows / std::max(1LL, usable.minTermsPerWorker));
  const int workers =
      static_cast<int>(std::min({static_cast<long long>(std::max(usable.workers, 1)), job.rows, worthwhile}));
  const long long evenShare = std::max(1LL, job.rows / (static_cast<long long>(workers) * kTasksPerWorker));
  job.rowsPerTask = std::min(std::max(1LL, kTermsPerTask / termsPerRow), evenShare);

  ThreadPool &pool = libraryThreadPool();
  if (job.plan.division == TermDivision::kCorrectedReciprocal) {
    const long lines = layout.lineCount();
    job.lineInside.reset(new (std::nothrow) unsigned char[lines]);
    if (!job.lineInside) nrerror("allocation failure in smoothField()");
    pool.run(checkLines, &job, static_cast<int>((lines + kLinesPerTask - 1) / kLinesPerTask), workers);
  }
  // One slab per worker; each takes rows from the shared counter until none are left.
  job.rowSlabs = workers;
  job.side = side;
  pool.run(runRowsThenSide, &job, workers + sideSlabs, workers);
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
    if (end != threads && *end == '\0' && value >= 1)
      options.workers = static_cast<int>(std::min<long>(value, kMaxWorkers));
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
  const long padding = 2L * kernel.radius;
  const Layout layout{false,          field.volume,         field.noise,          nullptr,
                      nullptr,        field.dimX,           field.dimY,           field.dimZ,
                      kernel.width(), field.dimX + padding, field.dimY + padding, field.dimZ + padding};
  smoothRows(options, layout, kernel);
}

void smoothFlatFieldWith(const SmoothingOptions &options, const FlatFieldView &field, const SmoothingKernel &kernel,
                         const SmoothingSideWork &side) {
  const long padding = 2L * kernel.radius;
  const Layout layout{
      true,       nullptr,    nullptr,        field.volume,         field.noise,          field.dimX,
      field.dimY, field.dimZ, kernel.width(), field.dimX + padding, field.dimY + padding, field.dimZ + padding};
  smoothRows(options, layout, kernel, side);
}

void smoothFlatFieldWith(const SmoothingOptions &options, const FlatFieldView &field, const SmoothingKernel &kernel) {
  smoothFlatFieldWith(options, field, kernel, SmoothingSideWork{});
}

void smoothField(const FieldView &field, const SmoothingKernel &kernel) {
  smoothFieldWith(smoothingOptionsFromEnvironment(), field, kernel);
}
