// The stand-in host: our layer in place of Helmara. The library exports all 150 host functions
// with C linkage (so a plugin finds them through dlopen(NULL)) and keeps one process-wide
// workspace that tests and the command-line runner set up and inspect through this API.
//
// What the stand-in host provides:
// - a workspace: the current VMR's dimensions (or none), a map set (header and per map its full
//   parameter record and float values), the version it reports, the loaded mask;
// - dialogs answered from one ordered queue of scripted answers; when the queue is empty the
//   responder (if set) is asked; a dialog left without an answer is recorded as a failure and
//   gets the host's "no value" answer (integer: minimum - 1, float: -1, yes/no: 0, file: none);
// - every call recorded in order as an event (log lines, message boxes, dialogs, redraws, busy
//   cursor, saves, calls of functions the stand-in host does not provide);
// - masks read from a mask file, saving the map set to a file (formats below).
//
// Mask file (".msk"): the 4 bytes "OMSK", then three little-endian int32 dimensions x, y, z,
// then x*y*z bytes, one per map voxel in flat order (x fastest, then y, then z). Loading fails
// (result 0) when the file cannot be read, the magic is wrong, the dimensions differ from the
// current map set's extent in map voxels, or the file's length is not exactly that.
//
// Map set file (what hmSaveNRVMPsOfCurrentVMR writes): the 8 bytes "OVMPSET1", an int32 record
// length L (4096), the L bytes of the map set header, an int32 map count, then per map the L
// bytes of its parameter record, an int64 value count and that many little-endian float32
// values. readMapSetFile reads it back; it refuses (false, `out` untouched) a file whose stored
// counts ask for more bytes than it holds, and no reader lets an exception out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostRecords.h"

namespace standin {

struct MapEntry {
  NRVMPParameters params;
  std::vector<float> values;
};

struct Workspace {
  int version[3] = {2, 4, 0};
  bool hasVMR = true;
  int vmrDims[3] = {256, 256, 256};
  bool hasMapSet = true;  // false: hmGetNRVMPsOfCurrentVMR gives null
  NRVMPsHeader header;    // NrOfMaps is set by addMap; tests may change it afterwards
  std::vector<MapEntry> maps;
  bool maskLoaded = false;
  std::vector<unsigned char> mask;
};

enum class EventKind {
  ShowLogTab,
  LogText,
  MessageBox,
  YesNoDialog,
  IntegerDialog,
  FloatDialog,
  FileDialog,
  UpdateActiveWindow,
  ShowBusyCursor,
  StopBusyCursor,
  SetMapParameters,
  SaveMaps,
  LoadMask,
  Unsupported,  // a host function the stand-in host does not provide
  Failure,      // a dialog without an answer, a bad argument, a call from another thread
};

struct Event {
  EventKind kind;
  std::string text;  // the line, message, prompt, file name or function name
};

enum class DialogKind { Integer, Float, YesNo, FileName };

struct Dialog {
  DialogKind kind;
  std::string prompt;                                   // prompt, question or caption
  double defaultValue = 0, minValue = 0, maxValue = 0;  // integer and float dialogs
  std::string filter;                                   // file dialog
};

struct Answer {
  DialogKind kind;
  double number = 0;     // integer, float and yes/no answers
  std::string fileName;  // file answers
};

Answer integerAnswer(int value);
Answer floatAnswer(float value);
Answer yesNoAnswer(int value);
Answer fileAnswer(const std::string &fileName);

// Asked for a dialog when the scripted queue is empty; nullopt leaves the dialog unanswered.
using Responder = std::function<std::optional<Answer>(const Dialog &)>;
// Called on every event as it is recorded (the runner prints the log live).
using EventSink = std::function<void(const Event &)>;

// A fresh workspace (VMR 256 cubed, no maps, version 2.4.0), empty queue, no events, no
// responder or sink; the calling thread becomes the host's thread.
void reset();
Workspace &workspace();

// Lays out the map set's bounding box: dims map voxels of `resolution` VMR voxels from `start`.
void setMapExtent(int dimX, int dimY, int dimZ, int resolution = 1, int start = 0);
// Appends a map and sets NrOfMaps to the number of maps; returns its index (from 0).
int addMap(const NRVMPParameters &params, std::vector<float> values);
// A parameter record with the fields of a map of that type set and everything else zero.
NRVMPParameters mapRecord(int mapType, float threshold, int df1, int df2 = 0);

void pushAnswer(const Answer &answer);
void pushAnswers(const std::vector<Answer> &answers);
std::size_t pendingAnswers();
void setResponder(Responder responder);
void setEventSink(EventSink sink);

const std::vector<Event> &events();
std::vector<std::string> eventTexts(EventKind kind);
std::vector<std::string> logLines();
std::vector<std::string> messageBoxes();
std::vector<std::string> failures();
const std::vector<Dialog> &dialogs();

bool writeMaskFile(const std::string &path, int dimX, int dimY, int dimZ, const std::vector<unsigned char> &bytes);

struct SavedMapSet {
  NRVMPsHeader header;
  std::vector<MapEntry> maps;
};
bool readMapSetFile(const std::string &path, SavedMapSet &out);

}  // namespace standin
