/*
 * Turns the seed variable's text into a number, writing the caller's seed only once every check
 * has passed.
 */
#include "NoiseSeed.h"

#include <cerrno>
#include <cstdlib>

bool noiseSeedFromEnvironment(long &seed) {
  const char *text = std::getenv(kNoiseSeedVariable);
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale error would reject a good seed.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kNoiseSeedMax) return false;
  seed = value;
  return true;
}
