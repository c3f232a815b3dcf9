// The null-field peer: a Monte Carlo null-field iteration written the way the field's standard
// cluster-size tool works (../shared/peer/null_field_peer.cpp: xoshiro lanes and Box-Muller in
// AVX2, separable FIR Gaussian through rings of planes, rescale, two-sided threshold, flood fill),
// built beside the benchmarks when its source is there (bench/CMakeLists.txt) and run as its own
// program. It is the yardstick for the speed of a null simulation; it prints the wall time per
// iteration over all its threads, which excludes its start-up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

#ifdef ORVALIS_PEER_PATH
constexpr bool kPeerBuilt = true;
#else
constexpr bool kPeerBuilt = false;
#endif

inline const char *peerAbsence() {
  return "the null-field peer is not built: its source (../shared/peer/null_field_peer.cpp beside the "
         "project, or ORVALIS_PEER_DIR) was not found when the build was configured";
}

struct PeerResult {
  bool ok = false;
  double perIterationMs = 0;
  std::string error;
};

// `iterations` peer iterations of an nx x ny x nz grid at `fwhm` voxels on `threads` threads.
inline PeerResult runPeer(int nx, int ny, int nz, double fwhm, int iterations, int threads, unsigned long seed) {
  PeerResult result;
#ifdef ORVALIS_PEER_PATH
  const std::string command = std::string("'") + ORVALIS_PEER_PATH + "' --nx " + std::to_string(nx) + " --ny " +
                              std::to_string(ny) + " --nz " + std::to_string(nz) + " --fwhm " + std::to_string(fwhm) +
                              " --iters " + std::to_string(iterations) + " --threads " + std::to_string(threads) +
                              " --seed " + std::to_string(seed) + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.error = "the peer could not be started";
    return result;
  }
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  const std::string key = "per_iter_ms=";
  const std::size_t at = output.find(key);
  if (status != 0 || at == std::string::npos) {
    result.error = "the peer failed: " + output;
    return result;
  }
  result.perIterationMs = std::strtod(output.c_str() + at + key.size(), nullptr);
  result.ok = result.perIterationMs > 0;
  if (!result.ok) result.error = "the peer reported no time: " + output;
#else
  (void)nx, (void)ny, (void)nz, (void)fwhm, (void)iterations, (void)threads, (void)seed;
  result.error = peerAbsence();
#endif
  return result;
}

}  // namespace bench
