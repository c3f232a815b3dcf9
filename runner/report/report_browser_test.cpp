// The results page in a real browser: headless Chromium, driven over the DevTools protocol on a
// pipe (no port is opened), opens the demo's page from a file URL with the network shut off. The
// page as a user gets it: one row per cluster, every image decoded and drawn, nothing wider than
// the window at a desktop's and a phone's width; the interactive viewer (WebGL through SwiftShader)
// draws, a click in each view moves its crosshair to the voxel under the pointer and reads that
// voxel's value; and no request leaves the page, no script breaks and the content security policy
// refuses nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MapClusters.h"
#include "NiftiIntake.h"
#include "PngEncoding.h"
#include "ViewerAssets.h"
#include "ViewerVolumes.h"
#include "runner_test_support.h"

using namespace runner;
using namespace runnertest;
using Json = nlohmann::json;

namespace {

constexpr double kCallSeconds = 30;    // one protocol call at most: a hung browser ends the test
constexpr double kViewerSeconds = 45;  // the viewer's start under SwiftShader on a small machine

// Runs a command line with its output in files; the exit status, or -1 when it did not exit.
int run(const std::vector<std::string> &args, const std::string &outFile, const std::string &errFile) {
  std::string command;
  for (const std::string &a : args) command += (command.empty() ? "" : " ") + shellQuoted(a);
  command += " >" + shellQuoted(outFile) + " 2>" + shellQuoted(errFile) + " </dev/null";
  int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The browser: $ORVALIS_CHROMIUM, else chromium or chromium-browser on the PATH.
std::string findChromium() {
  if (const char *given = std::getenv("ORVALIS_CHROMIUM")) return ::access(given, X_OK) == 0 ? given : "";
  const char *path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    for (const char *name : {"chromium", "chromium-browser"}) {
      std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  return "";
}

std::vector<std::uint8_t> base64Decoded(const std::string &text) {
  std::vector<std::uint8_t> bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return bytes;
}

// Headless Chromium on the DevTools protocol over a pipe: commands are written to its fd 3 and its
// answers and events read from its fd 4, each a JSON text ended by a NUL. Every page session's
// events are kept, so that the test can look at every request the page made.
class Browser {
 public:
  ~Browser() { stop(); }

  bool start(const std::string &chromium, const std::string &profile, const std::string &log, std::string &error) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) {
      error = "no pipes";
      return false;
    }
    const std::vector<std::string> args = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--remote-debugging-pipe",
                                           "--use-gl=angle",
                                           "--use-angle=swiftshader",
                                           "--enable-unsafe-swiftshader",
                                           "--hide-scrollbars",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-extensions",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--disable-default-apps",
                                           "--no-pings",
                                           "--host-resolver-rules=MAP * ~NOTFOUND",
                                           "--proxy-server=http://127.0.0.1:9",
                                           "--proxy-bypass-list=<-loopback>",
                                           "--window-size=1200,1600",
                                           "--user-data-dir=" + profile,
                                           "about:blank"};
    pid_ = ::fork();
    if (pid_ < 0) {
      error = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      for (int fd = 5; fd < 1024; fd++) ::close(fd);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(chromium.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    write_ = toBrowser[1];
    read_ = fromBrowser[0];
    Json target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target.contains("targetId")) {
      error = "no page target: " + target.dump();
      return false;
    }
    Json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    if (!attached.contains("sessionId")) {
      error = "not attached: " + attached.dump();
      return false;
    }
    session_ = attached["sessionId"];
    for (const char *domain : {"Page.enable", "Network.enable", "Runtime.enable", "Log.enable"})
      page(domain, Json::object());
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    if (write_ >= 0) {
      const std::string close = Json{{"id", ++next_}, {"method", "Browser.close"}}.dump() + '\0';
      (void)!::write(write_, close.data(), close.size());
    }
    for (int k = 0; k < 50; k++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      ::usleep(100000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (write_ >= 0) ::close(write_);
    if (read_ >= 0) ::close(read_);
    write_ = read_ = -1;
  }

  // A command to the browser, or with `inPage` to the page's session; its result, or the error.
  Json call(const std::string &method, const Json &params, bool inPage = false) {
    const int id = ++next_;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    const std::string text = message.dump() + '\0';
    if (::write(write_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return Json{{"error", "cannot write to the browser"}};
    const auto deadline = std::chrono::steady_clock::now() + seconds(kCallSeconds);
    while (true) {
      Json answer;
      if (!next(deadline, answer)) return Json{{"error", "no answer to " + method}};
      if (answer.contains("id") && answer["id"] == id)
        return answer.contains("result") ? answer["result"] : Json{{"error", answer.value("error", Json())}};
    }
  }
  Json page(const std::string &method, const Json &params) { return call(method, params, true); }

  // Waits for an event of the page (already seen or to come).
  bool waitFor(const std::string &method, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + Browser::seconds(seconds);
    std::size_t seen = 0;
    while (true) {
      for (; seen < events_.size(); seen++)
        if (events_[seen].value("method", "") == method) return true;
      Json ignored;
      if (!next(deadline, ignored)) return false;
    }
  }

  // The value of an expression in the page (JSON-serialisable), or null on an exception.
  Json evaluate(const std::string &expression) {
    Json result =
        page("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails") || !result.contains("result")) return Json();
    return result["result"].value("value", Json());
  }

  const std::vector<Json> &events() const { return events_; }

  static std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  }

 private:
  // The next message, kept when it is an event; false at the deadline or when the pipe closes.
  bool next(std::chrono::steady_clock::time_point deadline, Json &message) {
    while (true) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        message = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (message.contains("method")) events_.push_back(message);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(read_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = 0;
  int write_ = -1, read_ = -1;
  int next_ = 0;
  std::string session_;
  std::string buffer_;
  std::vector<Json> events_;
};

int clustersInReport(const std::string &tsv) {
  std::istringstream in(tsv);
  std::string line;
  int rows = -1;  // the header
  while (std::getline(in, line))
    if (!line.empty()) rows++;
  return rows;
}

// Installed before the page's own scripts: every refusal of the content security policy.
const char kViolationWatch[] =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation', function (e) {"
    "  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI); });";

class ReportInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chromium_ = findChromium();
    if (chromium_.empty()) return;
    folder_ = new TempFolder;
    ASSERT_FALSE(folder_->path().empty());
    const std::string out = *folder_ / "demo";
    ASSERT_EQ(run({ORVALIS_RUN_PATH, "--demo", "--iterations", "100", "--quiet", "--out", out}, *folder_ / "run.out",
                  *folder_ / "run.err"),
              0)
        << readFile(*folder_ / "run.err");
    page_ = out + "/demo_tmap_report.html";
    ASSERT_NE(readFile(*folder_ / "run.out").find("results page          " + page_), std::string::npos);
    clusters_ = clustersInReport(readFile(out + "/demo_tmap_clusters.tsv"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (chromium_.empty())
      GTEST_SKIP() << "no Chromium browser installed (scripts/deps installs Debian's chromium package; "
                      "ORVALIS_CHROMIUM may name another)";
    ASSERT_NE(folder_, nullptr);
  }

  // Opens the page at a window width; false (with a failure) when it does not load.
  bool open(Browser &browser, const std::string &name, int width, const std::string &page = page_) {
    std::string error;
    if (!browser.start(chromium_, *folder_ / ("profile-" + name), *folder_ / ("browser-" + name + ".log"), error)) {
      ADD_FAILURE() << "the browser did not start: " << error << "\n"
                    << readFile(*folder_ / ("browser-" + name + ".log"));
      return false;
    }
    browser.page("Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", 1600}, {"deviceScaleFactor", 1}, {"mobile", false}});
    browser.page("Page.addScriptToEvaluateOnNewDocument", {{"source", kViolationWatch}});
    browser.page("Page.navigate", {{"url", "file://" + page}});
    opened_ = page;
    if (!browser.waitFor("Page.loadEventFired", kCallSeconds)) {
      ADD_FAILURE() << "the page did not finish loading";
      return false;
    }
    return true;
  }

  // Every request the page made stays inside it: the page's own file and data URLs only; no script
  // broke, the console took no error and the policy refused nothing.
  void expectNothingLeftThePage(Browser &browser) {
    for (const Json &event : browser.events()) {
      const std::string method = event.value("method", "");
      const Json &params = event.contains("params") ? event["params"] : Json::object();
      if (method == "Network.requestWillBeSent") {
        const std::string url = params["request"].value("url", "");
        EXPECT_TRUE(url == "file://" + opened_ || url.rfind("data:", 0) == 0) << "a request left the page: " << url;
      } else if (method == "Runtime.exceptionThrown") {
        ADD_FAILURE() << "a script broke: " << params.dump();
      } else if (method == "Log.entryAdded" && params["entry"].value("level", "") == "error") {
        ADD_FAILURE() << "the console took an error: " << params["entry"].value("text", "");
      }
    }
    const Json resources = browser.evaluate(
        "performance.getEntriesByType('resource').map(function (r) { return r.name; })"
        ".filter(function (n) { return n.indexOf('data:') !== 0; })");
    EXPECT_EQ(resources, Json::array()) << resources.dump();
    EXPECT_EQ(browser.evaluate("window.__violations"), Json::array());
  }

  std::string opened_;
  static std::string chromium_;
  static TempFolder *folder_;
  static std::string page_;
  static int clusters_;
};
std::string ReportInBrowser::chromium_;
TempFolder *ReportInBrowser::folder_ = nullptr;
std::string ReportInBrowser::page_;
int ReportInBrowser::clusters_ = 0;

TEST_F(ReportInBrowser, DemoPageLoadsOfflineWithOneRowPerClusterDrawnImagesAndNothingCutOff) {
  ASSERT_GT(clusters_, 0);
  for (int width : {1200, 420}) {
    SCOPED_TRACE("window " + std::to_string(width) + " px wide");
    Browser browser;
    if (!open(browser, "page-" + std::to_string(width), width)) return;
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#cluster-table tbody tr').length"), clusters_);
    // Nothing wider than the window: the page scrolls down only.
    const Json widths = browser.evaluate("[document.documentElement.scrollWidth, window.innerWidth]");
    ASSERT_TRUE(widths.is_array() && widths.size() == 2) << widths.dump();
    EXPECT_LE(widths[0].get<int>(), widths[1].get<int>()) << "the page is wider than the window";
    // The cluster table's cells all within the window, as cards on the phone.
    EXPECT_EQ(browser.evaluate("Array.prototype.filter.call(document.querySelectorAll('#cluster-table td'), "
                               "function (c) { var r = c.getBoundingClientRect(); "
                               "return r.right > window.innerWidth + 0.5 || r.left < -0.5; }).length"),
              0);
    // Every image decoded; the plot and the clusters' slices drawn with more than a few colours (a
    // mosaic tile without a cluster may be one grey).
    const Json images = browser.evaluate(
        "Array.prototype.map.call(document.querySelectorAll('img.plot, figure.cluster img'), function (img) {"
        "  if (!(img.complete && img.naturalWidth > 0)) return -1;"
        "  var c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;"
        "  var g = c.getContext('2d'); g.drawImage(img, 0, 0);"
        "  var d = g.getImageData(0, 0, c.width, c.height).data, seen = {}, n = 0;"
        "  for (var k = 0; k < d.length; k += 4) { var key = d[k] * 65536 + d[k + 1] * 256 + d[k + 2];"
        "    if (!seen[key]) { seen[key] = 1; n++; } }"
        "  return n; })");
    ASSERT_TRUE(images.is_array());
    EXPECT_GE(images.size(), 1u + 3u * static_cast<unsigned>(clusters_));  // the plot, three views a cluster
    for (std::size_t k = 0; k < images.size(); k++) EXPECT_GE(images[k].get<int>(), 3) << "image " << k;
    EXPECT_EQ(browser.evaluate("Array.prototype.filter.call(document.images, function (img) {"
                               "  return !(img.complete && img.naturalWidth > 0); }).length"),
              0);
    EXPECT_EQ(browser.evaluate("Array.prototype.filter.call(document.querySelectorAll('[src],[href]'), function (e) {"
                               "  var v = e.getAttribute('src') || e.getAttribute('href');"
                               "  return !(v.indexOf('data:') === 0 || v.charAt(0) === '#'); }).length"),
              0);
    expectNothingLeftThePage(browser);
  }
}

TEST_F(ReportInBrowser, ViewerDrawsAndItsCrosshairFollowsAClickInEachView) {
  if (viewerLibrary().empty())
    GTEST_SKIP() << "the runner was built without the viewer: " << std::string(viewerUnavailableReason());
  // The demo map stored with i running to the subject's left (LAS, as FSL's standard space is):
  // the viewer turns it to its own orientation, the page counts voxels as the file does.
  MapImage demo;
  std::string error;
  ASSERT_TRUE(readMap(*folder_ / "demo/demo_tmap.nii.gz", std::nullopt, demo, error)) << error;
  ViewerVolume flipped;
  for (int a = 0; a < 3; a++) {
    flipped.dims[a] = demo.dims[a];
    flipped.voxelMm[a] = demo.voxelMm[a];
  }
  flipped.voxelToMm = demo.voxelToMm;
  for (int r = 0; r < 3; r++) {
    flipped.voxelToMm[r][3] += demo.voxelToMm[r][0] * (demo.dims[0] - 1);
    flipped.voxelToMm[r][0] = -demo.voxelToMm[r][0];
  }
  flipped.floats.resize(demo.values.size());
  for (std::size_t v = 0; v < demo.values.size(); v++) {
    const std::size_t i = v % static_cast<std::size_t>(demo.dims[0]);
    flipped.floats[v - i + (static_cast<std::size_t>(demo.dims[0]) - 1 - i)] = demo.values[v];
  }
  { std::ofstream(*folder_ / "las.nii.gz", std::ios::binary) << niftiGzip(flipped); }
  ASSERT_EQ(run({ORVALIS_RUN_PATH, *folder_ / "las.nii.gz", "--type", "t", "--df", "20", "--p", "0.001", "--iterations",
                 "100", "--quiet", "--out", *folder_ / "las"},
                *folder_ / "las.out", *folder_ / "las.err"),
            0)
      << readFile(*folder_ / "las.err");
  MapImage map;
  ASSERT_TRUE(readMap(*folder_ / "las.nii.gz", std::nullopt, map, error)) << error;
  Browser browser;
  if (!open(browser, "viewer", 1200, *folder_ / "las/las_report.html")) return;
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + Browser::seconds(kViewerSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const Json s = browser.evaluate("document.getElementById('viewer').getAttribute('data-state')");
    state = s.is_string() ? s.get<std::string>() : "";
    if (state != "loading") break;
    ::usleep(200000);
  }
  ASSERT_EQ(state, "ready") << browser.evaluate("document.getElementById('viewer-status').textContent").dump();
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('button.show-peak:not([hidden])').length"), clusters_);

  // The canvas drawn: a screenshot of it holds the underlay's grey, the map's colours and more.
  browser.evaluate("document.getElementById('viewer-canvas').scrollIntoView()");
  const Json rect = browser.evaluate(
      "(function () { var r = document.getElementById('viewer-canvas').getBoundingClientRect();"
      " return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; })()");
  ASSERT_TRUE(rect.is_array() && rect.size() == 4) << rect.dump();
  Json shot =
      browser.page("Page.captureScreenshot",
                   {{"format", "png"},
                    {"clip", {{"x", rect[0]}, {"y", rect[1]}, {"width", rect[2]}, {"height", rect[3]}, {"scale", 1}}}});
  ASSERT_TRUE(shot.contains("data")) << shot.dump();
  RgbImage picture;
  ASSERT_TRUE(decodePng(base64Decoded(shot["data"].get<std::string>()), picture, error)) << error;
  long lit = 0, warm = 0;
  for (int y = 0; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++) {
      const Rgb c = picture.at(x, y);
      if (c.r > 40 || c.g > 40 || c.b > 40) lit++;
      if (c.r >= 200 && c.b <= 80 && c.r - c.b > 150) warm++;
    }
  const double pixels = static_cast<double>(picture.width) * picture.height;
  EXPECT_GT(lit / pixels, 0.3) << "the viewer's canvas is nearly blank";
  EXPECT_GT(warm, 50) << "no map colours on the viewer's canvas";

  // Clicks: in the axial view (moving i and j), then the coronal (i and k), then the sagittal (j
  // and k), each at the centre of the voxel the crosshair is to move to.
  const Json start = browser.evaluate("document.getElementById('viewer').getAttribute('data-voxel')");
  ASSERT_TRUE(start.is_string()) << start.dump();
  int voxel[3];
  ASSERT_EQ(std::sscanf(start.get<std::string>().c_str(), "%d,%d,%d", &voxel[0], &voxel[1], &voxel[2]), 3);
  struct Move {
    const char *view;
    int sliceType;
    int step[3];
  };
  const Move moves[] = {{"axial", 0, {4, -3, 0}}, {"coronal", 1, {-2, 0, 3}}, {"sagittal", 2, {0, 4, -5}}};
  for (const Move &m : moves) {
    SCOPED_TRACE(m.view);
    int target[3];
    for (int a = 0; a < 3; a++) target[a] = std::min(map.dims[a] - 1, std::max(0, voxel[a] + m.step[a]));
    const double centre[3] = {static_cast<double>(target[0]), static_cast<double>(target[1]),
                              static_cast<double>(target[2])};
    double mm[3];
    voxelToScanner(map.voxelToMm, centre, mm);
    char where[512];
    std::snprintf(where, sizeof where,
                  "(function () { var nv = window.orvalisViewer.niivue, c = nv.canvas;"
                  " var p = nv.frac2canvasPosWithTile(nv.mm2frac([%.6f, %.6f, %.6f]), %d);"
                  " if (!p) return null; var r = c.getBoundingClientRect(), s = r.width / c.width;"
                  " return [r.left + p.pos[0] * s, r.top + p.pos[1] * s]; })()",
                  mm[0], mm[1], mm[2], m.sliceType);
    const Json point = browser.evaluate(where);
    ASSERT_TRUE(point.is_array() && point.size() == 2) << "no place for the voxel on the view: " << point.dump();
    for (const char *type : {"mousePressed", "mouseReleased"})
      browser.page("Input.dispatchMouseEvent",
                   {{"type", type}, {"x", point[0]}, {"y", point[1]}, {"button", "left"}, {"clickCount", 1}});
    const std::string expected =
        std::to_string(target[0]) + "," + std::to_string(target[1]) + "," + std::to_string(target[2]);
    EXPECT_EQ(browser.evaluate("document.getElementById('viewer').getAttribute('data-voxel')"), expected);
    const Json readout = browser.evaluate("document.getElementById('viewer-readout').textContent");
    ASSERT_TRUE(readout.is_string());
    const std::string text = readout.get<std::string>();
    EXPECT_NE(text.find("voxel (" + std::to_string(target[0]) + ", " + std::to_string(target[1]) + ", " +
                        std::to_string(target[2]) + ")"),
              std::string::npos)
        << text;
    const float value = map.values[static_cast<std::size_t>(target[0]) +
                                   static_cast<std::size_t>(map.dims[0]) *
                                       (static_cast<std::size_t>(target[1]) +
                                        static_cast<std::size_t>(map.dims[1]) * static_cast<std::size_t>(target[2]))];
    char shown[64];
    std::snprintf(shown, sizeof shown, "t = %.3f", static_cast<double>(value));
    EXPECT_NE(text.find(shown), std::string::npos) << text << " (expected " << shown << ")";
    for (int a = 0; a < 3; a++) voxel[a] = target[a];
  }

  // The table's buttons move the crosshair to each cluster's peak.
  const Json peak = browser.evaluate(
      "(function () { var b = document.querySelectorAll('button.show-peak'); b[b.length - 1].click();"
      " return [b[b.length - 1].getAttribute('data-voxel'),"
      " document.getElementById('viewer').getAttribute('data-voxel')]; })()");
  ASSERT_TRUE(peak.is_array() && peak.size() == 2) << peak.dump();
  EXPECT_EQ(peak[0], peak[1]);

  // The display threshold: raised to the top, fewer voxels coloured.
  browser.evaluate(
      "(function () { var t = document.getElementById('viewer-threshold'); t.value = t.max;"
      " t.dispatchEvent(new Event('input')); })()");
  const Json top = browser.evaluate("parseFloat(document.getElementById('viewer-threshold').value)");
  EXPECT_GT(top.get<double>(), 7.5);
  EXPECT_EQ(browser.evaluate("window.orvalisViewer.niivue.volumes[1].cal_min"), top);
  expectNothingLeftThePage(browser);
}

}  // namespace
