// The host's functions as the plugin binds them: the signatures of the 18 it calls and the
// names of all 150 in binding order. The stand-in host is built to the same signatures.
#pragma once

#include "HostRecords.h"

extern "C" {
// These are function types, not pointer types, so a binding holds a pointer to one, such as
// hmGetVersionOfHelmara_fn *. The _fn suffix is load-bearing: a CALLED entry in the list below
// finds its type by pasting name##_fn, so renaming one side alone breaks the expansion. The
// version comes back through three int pointers, since the function itself returns nothing.
typedef void hmGetVersionOfHelmara_fn(int *major, int *minor, int *sub);
typedef void hmShowLogTab_fn(void);
// Takes finished text and no format arguments, so lines built from a format such as
// ORVALIS_ITERATION_LINE_FORMAT have to be printed into a buffer before the call.
typedef void hmLogText_fn(const char *text);
// Returns nothing, so it can inform but not ask. The warning about fewer than 500 iterations goes
// this way, and the run continues after it.
typedef void hmMessageBox_fn(const char *text);
// The reply is an int rather than a bool; for the mask question it is compared in meaning with
// kMaskAnswerYes, so 1 is yes, and the benchmark scripts 0 to run without a mask.
typedef int hmYesNoMessageBox_fn(const char *question);
// The three numbers are default, lowest, highest, in that order. They share one type, so a swapped
// pair still compiles. The iterations question, for example, has 10, 10 and 10000.
typedef int hmGetIntegerInput_fn(const char *prompt, int defaultValue, int minValue, int maxValue);
// Same order as the integer question, in single precision. The default may sit on a limit: the
// alpha question offers 0.05 with a range of 0.00045 to 0.05.
typedef float hmGetFloatInput_fn(const char *prompt, float defaultValue, float minValue, float maxValue);
// No size travels with nameBuffer, so its capacity is purely an agreement between both sides: a
// caller that passes fewer than kFileNameBufferBytes bytes risks an overrun that the signature
// cannot reveal.
typedef bool hmGetOpenFileName_fn(const char *caption, const char *startFolder, const char *filter, char *nameBuffer);
typedef void hmUpdateActiveWindow_fn(void);
// Takes no argument and returns no handle, so pairing it with hmStopBusyCursor is up to the
// caller, including on paths that end a run early.
typedef void hmShowBusyCursor_fn(void);
typedef void hmStopBusyCursor_fn(void);
// The untyped pointer says nothing about the voxel type; the three dimensions come back through
// the int pointers.
typedef void *hmGetCurrentVMR_fn(int *dim1, int *dim2, int *dim3);
// Needs a whole NRVMPsHeader, because the host may write its full record there. NrOfMaps of 0
// means there is no map to ask for. The box is in VMR voxels, so an edge of 256 at Resolution 4 is
// 64 map voxels.
typedef void *hmGetNRVMPsOfCurrentVMR_fn(NRVMPsHeader *header);
// Hands back the map's values as floats and fills params in the same call. No length comes with
// the pointer; the extents follow from the header's box and Resolution, 64 x 64 x 64 = 262144
// values in the benchmark. MapType tells which statistic the values and Threshold are in.
typedef float *hmGetNRVMPOfCurrentVMR_fn(int mapIndex, NRVMPParameters *params);
// Passes a whole record, so start from the one hmGetNRVMPOfCurrentVMR filled and change the
// cluster fields in it; a fresh NRVMPParameters would hand over zeros in the reserved bytes.
typedef bool hmSetNRVMPParametersOfCurrentVMR_fn(int mapIndex, NRVMPParameters *params);
// Takes no map index. A bare name such as kSavedMapsFileName lands in the process's current
// folder, which is why the benchmark switches to a temporary one first.
typedef bool hmSaveNRVMPsOfCurrentVMR_fn(const char *fileName);
typedef int hmLoadMaskToCurrentVMR_fn(const char *fileName);
// Has no parameter to name a mask, so hmLoadMaskToCurrentVMR has to come first. The bytes arrive
// without a length.
typedef unsigned char *hmGetMaskOfCurrentVMR_fn(void);
}

// Capacity of the file-name buffer handed to hmGetOpenFileName: the host writes at most
// kFileNameBufferBytes - 1 characters and the terminating zero.
constexpr int kFileNameBufferBytes = 4096;

// X-macro over the 150 host functions in binding order. CALLED(name) marks the 18 the plugin
// calls (typed as name##_fn above); UNCALLED(name) the 132 it binds and never calls.
#define ORVALIS_HOST_FUNCTIONS(CALLED, UNCALLED) \
  CALLED(hmGetVersionOfHelmara) \
  UNCALLED(hmGetHelmaraPath) \
  UNCALLED(hmGetPluginsPath) \
  UNCALLED(hmShowLogPane) \
  CALLED(hmShowLogTab) \
  CALLED(hmLogText) \
  CALLED(hmMessageBox) \
  CALLED(hmYesNoMessageBox) \
  CALLED(hmGetIntegerInput) \
  CALLED(hmGetFloatInput) \
  UNCALLED(hmGetTextInput) \
  CALLED(hmGetOpenFileName) \
  UNCALLED(hmGetSaveFileName) \
  CALLED(hmUpdateActiveWindow) \
  CALLED(hmShowBusyCursor) \
  CALLED(hmStopBusyCursor) \
  UNCALLED(hmGetNumberOfDocsInWorkspace) \
  UNCALLED(hmGetDocumentType) \
  UNCALLED(hmGetDocumentTypeName) \
  UNCALLED(hmGetIDOfCurrentDocument) \
  UNCALLED(hmSetAsCurrentDocument) \
  UNCALLED(hmCalculateIAMatrix) \
  UNCALLED(hmGetTRFParametersFromVolumeToolsDlg) \
  UNCALLED(hmGetHeaderOfCurrentFMR) \
  UNCALLED(hmSetHeaderOfCurrentFMR) \
  UNCALLED(hmGetSTCFloatDataOfCurrentFMR) \
  UNCALLED(hmGetSTCIntDataOfCurrentFMR) \
  UNCALLED(hmGetSTCDataOfCurrentFMR) \
  UNCALLED(hmSaveFMR) \
  UNCALLED(hmSaveFMRAndSTC) \
  UNCALLED(hmGetScannerPositionHeaderOfCurrentFMR) \
  UNCALLED(hmSetScannerPositionHeaderOfCurrentFMR) \
  UNCALLED(hmGetHeaderOfCurrentDMR) \
  UNCALLED(hmSetHeaderOfCurrentDMR) \
  UNCALLED(hmGetDWIFloatDataOfCurrentDMR) \
  UNCALLED(hmGetDWIIntDataOfCurrentDMR) \
  UNCALLED(hmGetDWIDataOfCurrentDMR) \
  UNCALLED(hmConvertDWIFormatOfCurrentDMR) \
  UNCALLED(hmSaveDMR) \
  UNCALLED(hmSaveDMRAndDWI) \
  CALLED(hmGetCurrentVMR) \
  UNCALLED(hmGetMainHeaderOfCurrentVMR) \
  UNCALLED(hmSetMainHeaderOfCurrentVMR) \
  UNCALLED(hmGetScannerPositionHeaderOfCurrentVMR) \
  UNCALLED(hmSetScannerPositionHeaderOfCurrentVMR) \
  UNCALLED(hmGetPastTransformationsHeaderOfCurrentVMR) \
  UNCALLED(hmSetPastTransformationsHeaderOfCurrentVMR) \
  UNCALLED(hmReframeCurrentVMR) \
  UNCALLED(hmGetCrossPositionOfCurrentVMR) \
  CALLED(hmGetNRVMPsOfCurrentVMR) \
  CALLED(hmGetNRVMPOfCurrentVMR) \
  CALLED(hmSetNRVMPParametersOfCurrentVMR) \
  UNCALLED(hmLoadNRVMPsToCurrentVMR) \
  CALLED(hmSaveNRVMPsOfCurrentVMR) \
  UNCALLED(hmCreateNRVMPsForCurrentVMR) \
  UNCALLED(hmDeleteNRVMPsOfCurrentVMR) \
  UNCALLED(hmSetNRVMPsParamsDisplayRange) \
  UNCALLED(hmGetARVMPsOfCurrentVMR) \
  UNCALLED(hmGetARVMPOfCurrentVMR) \
  UNCALLED(hmSetARVMPParametersOfCurrentVMR) \
  UNCALLED(hmLoadARVMPsToCurrentVMR) \
  UNCALLED(hmSaveARVMPsOfCurrentVMR) \
  UNCALLED(hmCreateARVMPsForCurrentVMR) \
  UNCALLED(hmDeleteARVMPsOfCurrentVMR) \
  UNCALLED(hmLinkVTCToCurrentVMR) \
  UNCALLED(hmCreateVTCForCurrentVMR) \
  UNCALLED(hmGetHeaderOfVTCOfCurrentVMR) \
  UNCALLED(hmSetHeaderOfVTCOfCurrentVMR) \
  UNCALLED(hmGetVTCOfCurrentVMR) \
  UNCALLED(hmGetVTCFloatDataOfCurrentVMR) \
  UNCALLED(hmGetVTCIntDataOfCurrentVMR) \
  UNCALLED(hmSetVTCParametersOfCurrentVMR) \
  UNCALLED(hmSaveVTCOfCurrentVMR) \
  UNCALLED(hmClearMultiVTCAnalysis) \
  UNCALLED(hmAddVTCRefForMultiVTCAnalysis) \
  UNCALLED(hmGetVoxelTimeCourseOfVTC) \
  UNCALLED(hmGetVoxelTimeCourseOfVTCs) \
  UNCALLED(hmGetVoxelCoordsTimeCourseOfVTC) \
  UNCALLED(hmGetVoxelCoordsTimeCourseOfVTCs) \
  UNCALLED(hmGetGLMOfCurrentVMR) \
  CALLED(hmLoadMaskToCurrentVMR) \
  CALLED(hmGetMaskOfCurrentVMR) \
  UNCALLED(hmGetScene) \
  UNCALLED(hmGetCurrentSRF) \
  UNCALLED(hmReleaseSRFAccess) \
  UNCALLED(hmSaveCurrentSRF) \
  UNCALLED(hmSetCurrentSRF) \
  UNCALLED(hmLinkMTCToCurrentSRF) \
  UNCALLED(hmGetMTCOfCurrentSRF) \
  UNCALLED(hmSetMTCParametersOfCurrentSRF) \
  UNCALLED(hmCreateMTCForCurrentSRF) \
  UNCALLED(hmSaveMTCOfCurrentSRF) \
  UNCALLED(hmClearMultiMTCRefsOfCurrentSRF) \
  UNCALLED(hmAddMultiMTCRefToCurrentSRF) \
  UNCALLED(hmGetVertexTimeCourseOfMTC) \
  UNCALLED(hmGetVertexTimeCourseOfAllMTCs) \
  UNCALLED(hmGetSMPsOfCurrentSRF) \
  UNCALLED(hmGetSMPOfCurrentSRF) \
  UNCALLED(hmSetSMPParametersOfCurrentSRF) \
  UNCALLED(hmLoadSMPsToCurrentSRF) \
  UNCALLED(hmSaveSMPsOfCurrentSRF) \
  UNCALLED(hmCreateSMPForCurrentSRF) \
  UNCALLED(hmDeleteSMPsOfCurrentSRF) \
  UNCALLED(hmOverlaySMPsOnSRF) \
  UNCALLED(hmGetSSMOfCurrentSRF) \
  UNCALLED(hmLoadSSMToCurrentSRF) \
  UNCALLED(hmSaveSSMOfCurrentSRF) \
  UNCALLED(hmCreateSSMForCurrentSRF) \
  UNCALLED(hmDeleteSSMOfCurrentSRF) \
  UNCALLED(hmClearProtocol) \
  UNCALLED(hmLoadProtocol) \
  UNCALLED(hmSaveProtocol) \
  UNCALLED(hmGetProtocol) \
  UNCALLED(hmSetProtocol) \
  UNCALLED(hmGetProtocolCondition) \
  UNCALLED(hmAddProtocolCondition) \
  UNCALLED(hmAddProtocolConditionInterval) \
  UNCALLED(hmClearDesignMatrix) \
  UNCALLED(hmAddPredictor) \
  UNCALLED(hmSetPredictorValuesFromCondition) \
  UNCALLED(hmSetPredictorValuesFromConditionName) \
  UNCALLED(hmApplyTwoGammaHRFToPredictor) \
  UNCALLED(hmApplyTwoGammaHRFToPredictorWithName) \
  UNCALLED(hmApplyBoyntonHRFToPredictor) \
  UNCALLED(hmApplyBoyntonHRFToPredictorWithName) \
  UNCALLED(hmGetPredictor) \
  UNCALLED(hmGetPredictorByName) \
  UNCALLED(hmLoadSingleStudyGLMDesignMatrix) \
  UNCALLED(hmSaveSingleStudyGLMDesignMatrix) \
  UNCALLED(hmLoadVOIs) \
  UNCALLED(hmSaveVOIs) \
  UNCALLED(hmGetVOIs) \
  UNCALLED(hmGetVOI) \
  UNCALLED(hmLoadPOIs) \
  UNCALLED(hmSavePOIs) \
  UNCALLED(hmGetPOIs) \
  UNCALLED(hmGetPOI) \
  UNCALLED(hmGetStringParameter) \
  UNCALLED(hmGetIntParameter) \
  UNCALLED(hmGetFloatParameter) \
  UNCALLED(hmSetStringParameter) \
  UNCALLED(hmSetIntParameter) \
  UNCALLED(hmSetFloatParameter) \
  UNCALLED(hmGetDlgStringParameter) \
  UNCALLED(hmGetDlgIntegerParameter) \
  UNCALLED(hmGetDlgFloatParameter) \
  UNCALLED(hmSetDlgStringOutputParameter) \
  UNCALLED(hmSetDlgIntegerOutputParameter) \
  UNCALLED(hmSetDlgFloatOutputParameter) \
  UNCALLED(hmLaunchICADialog)
