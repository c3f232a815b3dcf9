/*
 * Plays the host towards a plugin: the exported hm functions at the end work on one process-wide
 * state that the standin functions set up and inspect. A test or the runner resets that state,
 * lays out the map extent, adds maps and queues answers, and then lets the plugin call in. Dialog
 * calls go through answerFor, which takes a scripted answer or asks the responder. What is worth
 * reporting passes through record, which keeps it in order and hands it to the sink. Mask and map
 * set files are raw records behind a magic, and their readers change the caller's data only after
 * the whole file has been accepted.
 */
#include "StandInHost.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <type_traits>

#include "HostFunctions.h"

namespace standin {
namespace {

// The default member values are the state after a reset, because reset assigns a State{}. A new
// member needs a default that suits a fresh start.
struct State {
  Workspace workspace;
  std::deque<Answer> answers;
  Responder responder;
  EventSink sink;
  std::vector<Event> events;
  std::vector<Dialog> dialogs;
  // Taken when a State is built, so it is the thread that first touches state() or, later, the one
  // that last called reset().
  std::thread::id hostThread = std::this_thread::get_id();
  unsigned char vmrHandle = 0;  // what hmGetCurrentVMR points at
};

State &state() {
  static State s;
  return s;
}

const char *kindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::Integer: return "integer";
    case DialogKind::Float: return "float";
    case DialogKind::YesNo: return "yes/no";
    case DialogKind::FileName: return "file";
  }
  return "?";
}

// A call from a foreign thread yields two events, the failure first and then the event itself. The
// inner call has kind Failure, which skips the thread check, so the recursion ends after one
// level.
void record(EventKind kind, const std::string &text) {
  State &s = state();
  if (std::this_thread::get_id() != s.hostThread && kind != EventKind::Failure) {
    record(EventKind::Failure, "host function called from a thread other than the host's: " + text);
  }
  s.events.push_back(Event{kind, text});
  // The sink gets a reference into the events vector. It is good until the next event is recorded,
  // since push_back may move the elements.
  if (s.sink) s.sink(s.events.back());
}

// The next answer for a dialog: the scripted queue first, then the responder.
std::optional<Answer> answerFor(const Dialog &dialog, EventKind kind) {
  State &s = state();
  s.dialogs.push_back(dialog);
  record(kind, dialog.prompt);
  if (!s.answers.empty()) {
    // Copied before pop_front, which destroys the element. The answer is used up even when its
    // kind is wrong, and the responder is then not asked: with a float and an integer queued, an
    // integer dialog drops the float and fails, and the next integer dialog gets the integer.
    Answer next = s.answers.front();
    s.answers.pop_front();
    if (next.kind == dialog.kind) return next;
    record(EventKind::Failure, std::string("scripted ") + kindName(next.kind) + " answer met a " +
                                   kindName(dialog.kind) + " dialog: " + dialog.prompt);
    return std::nullopt;
  }
  if (s.responder) {
    std::optional<Answer> answer = s.responder(dialog);
    // An answer of the wrong kind counts as no answer and ends in the failure below.
    if (answer && answer->kind == dialog.kind) return answer;
  }
  record(EventKind::Failure, std::string("no answer for ") + kindName(dialog.kind) + " dialog: " + dialog.prompt);
  return std::nullopt;
}

// The end is exclusive and the division drops a remainder: 10 to 26 at resolution 2 gives 8 map
// voxels. A resolution of 0 or less gives 0 instead of dividing by zero.
int mapExtent(int start, int end, int resolution) { return resolution > 0 ? (end - start) / resolution : 0; }

long mapVoxelCount() {
  // The first factor is cast so that the whole product is computed as long, not int.
  const NRVMPsHeader &h = state().workspace.header;
  return static_cast<long>(mapExtent(h.XStart, h.XEnd, h.Resolution)) * mapExtent(h.YStart, h.YEnd, h.Resolution) *
         mapExtent(h.ZStart, h.ZEnd, h.Resolution);
}

// Writes the object's bytes as they lie in memory, so T must be a plain record without pointers,
// and the byte order is the machine's.
template <typename T>
void putRaw(std::ofstream &out, const T &value) {
  out.write(reinterpret_cast<const char *>(&value), sizeof(T));
}

// False when fewer bytes are left than T needs; the value may then be partly overwritten, so
// callers drop it.
template <typename T>
bool getRaw(std::ifstream &in, T &value) {
  return static_cast<bool>(in.read(reinterpret_cast<char *>(&value), sizeof(T)));
}

// Neither magic has a terminating zero, so they are written and compared with explicit lengths,
// not as C strings.
const char kMaskMagic[4] = {'O', 'M', 'S', 'K'};
const char kMapSetMagic[8] = {'O', 'V', 'M', 'P', 'S', 'E', 'T', '1'};

bool saveMapSet(const std::string &path) {
  const Workspace &w = state().workspace;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(kMapSetMagic, sizeof kMapSetMagic);
  putRaw(out, static_cast<int32_t>(kHostRecordBytes));
  putRaw(out, w.header);
  // The count comes from the vector and not from header.NrOfMaps, which a test may have changed;
  // the reader relies on it to find the maps.
  putRaw(out, static_cast<int32_t>(w.maps.size()));
  for (const MapEntry &m : w.maps) {
    putRaw(out, m.params);
    putRaw(out, static_cast<int64_t>(m.values.size()));
    out.write(reinterpret_cast<const char *>(m.values.data()),
              static_cast<std::streamsize>(m.values.size() * sizeof(float)));
  }
  out.close();  // a write cut short shows only once the buffer reaches the file
  return !out.fail();
}

bool loadMaskFrom(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char magic[4];
  int32_t dims[3];
  if (!in.read(magic, 4) || std::memcmp(magic, kMaskMagic, 4) != 0) return false;
  for (int32_t &d : dims)
    if (!getRaw(in, d)) return false;
  // The dimensions are checked against the workspace before the buffer is allocated, so its size
  // follows from the map set and not from the file's claims.
  const NRVMPsHeader &h = state().workspace.header;
  if (dims[0] != mapExtent(h.XStart, h.XEnd, h.Resolution) || dims[1] != mapExtent(h.YStart, h.YEnd, h.Resolution) ||
      dims[2] != mapExtent(h.ZStart, h.ZEnd, h.Resolution))
    return false;
  long count = mapVoxelCount();
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  if (count > 0 && !in.read(reinterpret_cast<char *>(bytes.data()), count)) return false;
  // One byte too many is refused as well: for 8 x 6 x 4 voxels the file must have exactly 4 + 12 +
  // 192 = 208 bytes.
  if (in.peek() != std::char_traits<char>::eof()) return false;
  // Reached only after every check, so a failed load leaves an earlier mask in place.
  state().workspace.mask = std::move(bytes);
  state().workspace.maskLoaded = true;
  return true;
}

// Turns an exception, such as a failed allocation, into a plain false, because the caller is a
// function with C linkage that reports by result.
bool loadMask(const std::string &path) {
  try {
    return loadMaskFrom(path);
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace

// A double holds every int and float exactly, so the cast back in the dialog functions returns the
// value given here.
Answer integerAnswer(int value) { return Answer{DialogKind::Integer, static_cast<double>(value), {}}; }
Answer floatAnswer(float value) { return Answer{DialogKind::Float, static_cast<double>(value), {}}; }
Answer yesNoAnswer(int value) { return Answer{DialogKind::YesNo, static_cast<double>(value), {}}; }
Answer fileAnswer(const std::string &fileName) { return Answer{DialogKind::FileName, 0, fileName}; }

// Assigns over the static object, so references from workspace() and events() stay good and show
// the fresh contents. Pointers to map values or mask bytes taken earlier do not survive.
void reset() { state() = State{}; }
Workspace &workspace() { return state().workspace; }

// Chooses the ends so that mapExtent gives the dimensions back: 8 voxels of resolution 2 from 10
// end at 26. Maps already added keep their values, whatever their length.
void setMapExtent(int dimX, int dimY, int dimZ, int resolution, int start) {
  NRVMPsHeader &h = state().workspace.header;
  h.Resolution = resolution;
  h.XStart = h.YStart = h.ZStart = start;
  h.XEnd = start + dimX * resolution;
  h.YEnd = start + dimY * resolution;
  h.ZEnd = start + dimZ * resolution;
}

// The number of values is not compared with the extent, so the caller must pass one per map voxel.
int addMap(const NRVMPParameters &params, std::vector<float> values) {
  Workspace &w = state().workspace;
  w.maps.push_back(MapEntry{params, std::move(values)});
  w.header.NrOfMaps = static_cast<int32_t>(w.maps.size());
  return static_cast<int>(w.maps.size()) - 1;
}

NRVMPParameters mapRecord(int mapType, float threshold, int df1, int df2) {
  NRVMPParameters p;
  p.MapType = mapType;
  p.Threshold = threshold;
  p.DegreesOfFreedom1 = df1;
  p.DegreesOfFreedom2 = df2;
  return p;
}

void pushAnswer(const Answer &answer) { state().answers.push_back(answer); }
void pushAnswers(const std::vector<Answer> &answers) {
  for (const Answer &a : answers) pushAnswer(a);
}
// Each dialog takes one answer while the queue lasts, so a rest after a run means fewer dialogs
// opened than were scripted.
std::size_t pendingAnswers() { return state().answers.size(); }
void setResponder(Responder responder) { state().responder = std::move(responder); }
void setEventSink(EventSink sink) { state().sink = std::move(sink); }

// A live view that grows with later events, whereas eventTexts returns copies.
const std::vector<Event> &events() { return state().events; }
std::vector<std::string> eventTexts(EventKind kind) {
  std::vector<std::string> out;
  for (const Event &e : state().events)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}
std::vector<std::string> logLines() { return eventTexts(EventKind::LogText); }
std::vector<std::string> messageBoxes() { return eventTexts(EventKind::MessageBox); }
std::vector<std::string> failures() { return eventTexts(EventKind::Failure); }
const std::vector<Dialog> &dialogs() { return state().dialogs; }

// Writes the dimensions and bytes as given without comparing them, so it can also produce files
// that loadMask refuses: 2 x 2 x 2 with 7 bytes makes a 23-byte file, one short.
bool writeMaskFile(const std::string &path, int dimX, int dimY, int dimZ, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(kMaskMagic, 4);
  putRaw(out, static_cast<int32_t>(dimX));
  putRaw(out, static_cast<int32_t>(dimY));
  putRaw(out, static_cast<int32_t>(dimZ));
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool readMapSetFile(const std::string &path, SavedMapSet &out) {
  // Every stored count is held against the bytes the file still has before anything is allocated,
  // so a damaged or hostile file is refused instead of asking for gigabytes.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || length < 0) return false;
    // tellg gives -1 on a failed stream; that counts as nothing left, so any count above zero is
    // refused.
    auto remaining = [&in, length]() -> int64_t {
      std::streamoff at = in.tellg();
      return at < 0 ? 0 : static_cast<int64_t>(length - at);
    };
    char magic[8];
    int32_t recordBytes = 0, count = 0;
    if (!in.read(magic, 8) || std::memcmp(magic, kMapSetMagic, 8) != 0) return false;
    if (!getRaw(in, recordBytes) || recordBytes != static_cast<int32_t>(kHostRecordBytes)) return false;
    SavedMapSet read;
    if (!getRaw(in, read.header) || !getRaw(in, count) || count < 0) return false;
    const int64_t smallestMap = static_cast<int64_t>(kHostRecordBytes) + static_cast<int64_t>(sizeof(int64_t));
    // Divides what is left rather than multiplying the count, which cannot overflow. With
    // 4096-byte records the smallest map takes 4104 bytes, so 10000 remaining bytes allow at most
    // 2 maps.
    if (static_cast<int64_t>(count) > remaining() / smallestMap) return false;
    read.maps.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; i++) {
      MapEntry m;
      int64_t n = 0;
      if (!getRaw(in, m.params) || !getRaw(in, n) || n < 0) return false;
      // Same form for the values: 10 bytes left allow 2 floats. As n is a 64-bit number from the
      // file, n * sizeof(float) could wrap round and pass a direct comparison.
      if (n > remaining() / static_cast<int64_t>(sizeof(float))) return false;
      m.values.resize(static_cast<std::size_t>(n));
      if (n > 0 && !in.read(reinterpret_cast<char *>(m.values.data()), static_cast<std::streamsize>(n * sizeof(float))))
        return false;
      read.maps.push_back(std::move(m));
    }
    // Bytes after the last map are not looked at, unlike in loadMaskFrom, and header.NrOfMaps is
    // not compared with the stored count.
    out = std::move(read);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace standin

using standin::EventKind;
using standin::record;
using standin::state;

// C linkage keeps the plain name and default visibility keeps the symbol exported even in a build
// that hides symbols, so a lookup by name finds it.
#define ORVALIS_HOST_EXPORT extern "C" __attribute__((visibility("default")))

// Records no event, like the other getters when they succeed, so the thread check in record does
// not apply to it.
ORVALIS_HOST_EXPORT void hmGetVersionOfHelmara(int *major, int *minor, int *sub) {
  const int *v = state().workspace.version;
  *major = v[0];
  *minor = v[1];
  *sub = v[2];
}

ORVALIS_HOST_EXPORT void hmShowLogTab(void) { record(EventKind::ShowLogTab, ""); }
ORVALIS_HOST_EXPORT void hmLogText(const char *text) { record(EventKind::LogText, text ? text : ""); }
ORVALIS_HOST_EXPORT void hmMessageBox(const char *text) { record(EventKind::MessageBox, text ? text : ""); }

ORVALIS_HOST_EXPORT int hmYesNoMessageBox(const char *question) {
  standin::Dialog d{standin::DialogKind::YesNo, question ? question : "", 0, 0, 0, {}};
  std::optional<standin::Answer> a = standin::answerFor(d, EventKind::YesNoDialog);
  // No answer reads the same as an answer of 0; the recorded failure tells them apart.
  return a ? static_cast<int>(a->number) : 0;
}

ORVALIS_HOST_EXPORT int hmGetIntegerInput(const char *prompt, int defaultValue, int minValue, int maxValue) {
  standin::Dialog d{standin::DialogKind::Integer,  prompt ? prompt : "",          static_cast<double>(defaultValue),
                    static_cast<double>(minValue), static_cast<double>(maxValue), {}};
  std::optional<standin::Answer> a = standin::answerFor(d, EventKind::IntegerDialog);
  // One below the range marks no value: for 1 to 10 that is 0. An answer itself is not held to the
  // range, so a scripted 99 would come back as 99.
  return a ? static_cast<int>(a->number) : minValue - 1;
}

ORVALIS_HOST_EXPORT float hmGetFloatInput(const char *prompt, float defaultValue, float minValue, float maxValue) {
  standin::Dialog d{standin::DialogKind::Float, prompt ? prompt : "", defaultValue, minValue, maxValue, {}};
  std::optional<standin::Answer> a = standin::answerFor(d, EventKind::FloatDialog);
  return a ? static_cast<float>(a->number) : -1.0f;
}

ORVALIS_HOST_EXPORT bool hmGetOpenFileName(const char *caption, const char * /*startFolder*/, const char *filter,
                                           char *nameBuffer) {
  standin::Dialog d{standin::DialogKind::FileName, caption ? caption : "", 0, 0, 0, filter ? filter : ""};
  std::optional<standin::Answer> a = standin::answerFor(d, EventKind::FileDialog);
  if (!a || nameBuffer == nullptr) return false;
  // The caller's buffer must hold kFileNameBufferBytes; a longer name is cut to fit and still ends
  // in a zero.
  std::snprintf(nameBuffer, kFileNameBufferBytes, "%s", a->fileName.c_str());
  return true;
}

ORVALIS_HOST_EXPORT void hmUpdateActiveWindow(void) { record(EventKind::UpdateActiveWindow, ""); }
ORVALIS_HOST_EXPORT void hmShowBusyCursor(void) { record(EventKind::ShowBusyCursor, ""); }
ORVALIS_HOST_EXPORT void hmStopBusyCursor(void) { record(EventKind::StopBusyCursor, ""); }

ORVALIS_HOST_EXPORT void *hmGetCurrentVMR(int *dim1, int *dim2, int *dim3) {
  standin::Workspace &w = state().workspace;
  if (!w.hasVMR) return nullptr;
  *dim1 = w.vmrDims[0];
  *dim2 = w.vmrDims[1];
  *dim3 = w.vmrDims[2];
  // A non-null token that points at a single byte, not at voxel data.
  return &state().vmrHandle;
}

ORVALIS_HOST_EXPORT void *hmGetNRVMPsOfCurrentVMR(NRVMPsHeader *header) {
  standin::Workspace &w = state().workspace;
  if (!w.hasMapSet) return nullptr;
  *header = w.header;
  // The caller gets a copy through the parameter and the workspace's own header as the result;
  // writing through the result changes the extent that masks are checked against.
  return &w.header;
}

ORVALIS_HOST_EXPORT float *hmGetNRVMPOfCurrentVMR(int mapIndex, NRVMPParameters *params) {
  standin::Workspace &w = state().workspace;
  if (mapIndex < 0 || static_cast<std::size_t>(mapIndex) >= w.maps.size()) {
    record(EventKind::Failure, "hmGetNRVMPOfCurrentVMR: no map " + std::to_string(mapIndex));
    return nullptr;
  }
  *params = w.maps[mapIndex].params;
  // Points at the workspace's own values, so what the plugin writes there is what saveMapSet
  // stores later. The parameters are a copy and take effect only through
  // hmSetNRVMPParametersOfCurrentVMR.
  return w.maps[mapIndex].values.data();
}

ORVALIS_HOST_EXPORT bool hmSetNRVMPParametersOfCurrentVMR(int mapIndex, NRVMPParameters *params) {
  standin::Workspace &w = state().workspace;
  if (mapIndex < 0 || static_cast<std::size_t>(mapIndex) >= w.maps.size()) {
    record(EventKind::Failure, "hmSetNRVMPParametersOfCurrentVMR: no map " + std::to_string(mapIndex));
    return false;
  }
  w.maps[mapIndex].params = *params;
  record(EventKind::SetMapParameters, std::to_string(mapIndex));
  return true;
}

ORVALIS_HOST_EXPORT bool hmSaveNRVMPsOfCurrentVMR(const char *fileName) {
  std::string name = fileName ? fileName : "";
  // Recorded before the attempt, so a failure event follows the save it belongs to.
  record(EventKind::SaveMaps, name);
  bool saved = standin::saveMapSet(name);
  if (!saved) record(EventKind::Failure, "could not write the map set to " + name);
  return saved;
}

ORVALIS_HOST_EXPORT int hmLoadMaskToCurrentVMR(const char *fileName) {
  std::string name = fileName ? fileName : "";
  record(EventKind::LoadMask, name);
  // A refused mask is reported by the result 0 alone, without a failure event.
  return standin::loadMask(name) ? 1 : 0;
}

ORVALIS_HOST_EXPORT unsigned char *hmGetMaskOfCurrentVMR(void) {
  standin::Workspace &w = state().workspace;
  // The pointer is good until the next successful load, which replaces the vector.
  return w.maskLoaded ? w.mask.data() : nullptr;
}

// The functions the plugin binds and never calls: each says it is not provided and gives null.
#define ORVALIS_CHECK_SIGNATURE(name) \
  static_assert(std::is_same_v<decltype(name), name##_fn>, #name " differs from the plugin's signature");
// Defined without parameters because none are read; a C symbol carries no signature, so it is
// still found by name.
#define ORVALIS_STUB(name) \
  ORVALIS_HOST_EXPORT void *name(void) { \
    record(EventKind::Unsupported, #name); \
    return nullptr; \
  }
// The signature check uses decltype(name), so the functions it covers must be declared before this
// line; a mismatch stops the build.
ORVALIS_HOST_FUNCTIONS(ORVALIS_CHECK_SIGNATURE, ORVALIS_STUB)
