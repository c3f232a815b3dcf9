// Records the plugin exchanges with the host: the header of the map set of the current VMR and
// the parameter record of one map. Only the fields the plugin reads or writes are named; the
// host's records are longer, so each record carries reserved space up to kHostRecordBytes and
// the host may write its full record into our storage without running past it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kHostRecordBytes = 4096;

struct NRVMPsHeader {
  int32_t NrOfMaps = 0;               // 0 means no map
  unsigned char reserved4[356] = {};  // bytes 4..359, not read by the plugin
  int32_t XStart = 0;                 // bounding box in VMR voxels
  int32_t XEnd = 0;
  int32_t YStart = 0;
  int32_t YEnd = 0;
  int32_t ZStart = 0;
  int32_t ZEnd = 0;
  int32_t Resolution = 0;  // edge of one map voxel in VMR voxels
  unsigned char reservedTail[kHostRecordBytes - 388] = {};
};

struct NRVMPParameters {
  unsigned char reserved0[8] = {};       // bytes 0..7, not touched
  int32_t MapType = 0;                   // 1 t; 2 and 3 correlation; 4 F
  float Threshold = 0.0f;                // voxel-level threshold in units of the statistic
  unsigned char reserved16[8] = {};      // bytes 16..23, not touched
  int32_t ClusterSizeThreshold = 0;      // written by the run
  int32_t ClusterSizeThresholdFlag = 0;  // written as 1 with ClusterSizeThreshold
  int32_t DegreesOfFreedom1 = 0;
  int32_t DegreesOfFreedom2 = 0;
  unsigned char reserved40[64] = {};  // bytes 40..103, not touched
  int32_t ClusterOptionFlag = 0;      // written as 1 with ClusterSizeThreshold
  unsigned char reservedTail[kHostRecordBytes - 108] = {};
};

static_assert(offsetof(NRVMPsHeader, NrOfMaps) == 0, "host layout");
static_assert(offsetof(NRVMPsHeader, XStart) == 360, "host layout");
static_assert(offsetof(NRVMPsHeader, XEnd) == 364, "host layout");
static_assert(offsetof(NRVMPsHeader, YStart) == 368, "host layout");
static_assert(offsetof(NRVMPsHeader, YEnd) == 372, "host layout");
static_assert(offsetof(NRVMPsHeader, ZStart) == 376, "host layout");
static_assert(offsetof(NRVMPsHeader, ZEnd) == 380, "host layout");
static_assert(offsetof(NRVMPsHeader, Resolution) == 384, "host layout");
static_assert(sizeof(NRVMPsHeader) == kHostRecordBytes, "host layout");

static_assert(offsetof(NRVMPParameters, MapType) == 8, "host layout");
static_assert(offsetof(NRVMPParameters, Threshold) == 12, "host layout");
static_assert(offsetof(NRVMPParameters, ClusterSizeThreshold) == 24, "host layout");
static_assert(offsetof(NRVMPParameters, ClusterSizeThresholdFlag) == 28, "host layout");
static_assert(offsetof(NRVMPParameters, DegreesOfFreedom1) == 32, "host layout");
static_assert(offsetof(NRVMPParameters, DegreesOfFreedom2) == 36, "host layout");
static_assert(offsetof(NRVMPParameters, ClusterOptionFlag) == 104, "host layout");
static_assert(sizeof(NRVMPParameters) == kHostRecordBytes, "host layout");
