/*
 * Fills test arrays with repeatable uniform or normal values from a seed.
 */
#include "RandomFields.h"

#include "random.h"

namespace testsupport {

std::vector<float> noiseValues(int count, float low, float high, std::uint32_t seed) {
  TestNoise noise(seed);
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float &v : values) v = low + (high - low) * noise.uniform();
  return values;
}

void fillGasdev(float *out, long count, long seed) {
  // Set once outside the loop, as idum carries gasdev's state between draws.
  long idum = -seed;
  for (long k = 0; k < count; k++) out[k] = gasdev(&idum);
}

}  // namespace testsupport
