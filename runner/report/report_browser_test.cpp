// The results page in a real browser: headless Chromium opens the demo's page from a file URL
// with the network shut off, takes a screenshot, and a copy of the page with a checking script
// added reports what the browser made of it (load errors, references outside the page, table
// rows, decoded images and their colours).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PngEncoding.h"
#include "runner_test_support.h"

namespace fs = std::filesystem;
using namespace runner;

using namespace runnertest;

namespace {

constexpr int kBrowserSeconds = 60;  // a hung browser ends the test instead of the suite

// Added before </body> of a copy of the page: after the load event it writes one line per
// finding into <pre id="check-result">, which --dump-dom prints.
const char kCheckScript[] = R"(<script>
window.__errors = [];
window.addEventListener('error', function (e) {
  window.__errors.push(String(e.message || (e.target && (e.target.src || e.target.href))));
}, true);
window.addEventListener('load', function () {
  var lines = [];
  window.__errors.forEach(function (m) { lines.push('error ' + m); });
  document.querySelectorAll('[src],[href]').forEach(function (e) {
    var v = e.getAttribute('src') || e.getAttribute('href');
    if (!(v.indexOf('data:') === 0 || v.charAt(0) === '#')) lines.push('external ' + v);
  });
  performance.getEntriesByType('resource').forEach(function (r) {
    if (r.name.indexOf('data:') !== 0) lines.push('external ' + r.name);
  });
  lines.push('rows ' + document.querySelectorAll('#cluster-table tbody tr').length);
  lines.push('scripts ' + (document.querySelectorAll('script').length - 1));
  document.querySelectorAll('img').forEach(function (img) {
    var loaded = img.complete && img.naturalWidth > 0, colours = 0;
    if (loaded) {
      var c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      var g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      var d = g.getImageData(0, 0, c.width, c.height).data, seen = {};
      for (var k = 0; k < d.length; k += 4) {
        var key = d[k] * 65536 + d[k + 1] * 256 + d[k + 2];
        if (!seen[key]) { seen[key] = 1; colours++; }
      }
    }
    lines.push('image ' + (loaded ? 1 : 0) + ' ' + img.naturalWidth + ' ' + img.naturalHeight + ' ' + colours);
  });
  var pre = document.createElement('pre');
  pre.id = 'check-result';
  pre.textContent = lines.join('\n');
  document.body.appendChild(pre);
});
</script>)";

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

// Headless, offline: names resolve nowhere and every connection would go to a closed proxy port.
std::vector<std::string> browserCommand(const std::string &chromium, const std::string &profile) {
  return {"timeout",
          "-k",
          "5",
          std::to_string(kBrowserSeconds),
          chromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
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
          "--user-data-dir=" + profile};
}

int clustersInReport(const std::string &tsv) {
  std::istringstream in(tsv);
  std::string line;
  int rows = -1;  // the header
  while (std::getline(in, line))
    if (!line.empty()) rows++;
  return rows;
}

TEST(ReportInBrowser, DemoPageLoadsOfflineWithOneRowPerClusterAndDrawnImages) {
  const std::string chromium = findChromium();
  if (chromium.empty())
    GTEST_SKIP() << "no Chromium browser installed (scripts/deps installs Debian's chromium package; "
                    "ORVALIS_CHROMIUM may name another)";
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string out = folder / "demo";
  ASSERT_EQ(
      run({ORVALIS_RUN_PATH, "--demo", "--iterations", "100", "--quiet", "--plugin", ORVALIS_PLUGIN_PATH, "--out", out},
          folder / "run.out", folder / "run.err"),
      0)
      << readFile(folder / "run.err");
  const std::string page = out + "/demo_tmap_report.html";
  ASSERT_NE(readFile(folder / "run.out").find("results page          " + page), std::string::npos);
  const int clusters = clustersInReport(readFile(out + "/demo_tmap_clusters.tsv"));
  ASSERT_GT(clusters, 0);

  // The page itself, as a user opens it.
  const std::string shot = folder / "page.png";
  std::vector<std::string> command = browserCommand(chromium, folder / "profile-shot");
  command.insert(command.end(), {"--window-size=1200,2400", "--screenshot=" + shot, "file://" + page});
  ASSERT_EQ(run(command, folder / "shot.out", folder / "shot.err"), 0) << readFile(folder / "shot.err");
  const std::string pngText = readFile(shot);
  RgbImage screenshot;
  std::string error;
  ASSERT_TRUE(decodePng(std::vector<std::uint8_t>(pngText.begin(), pngText.end()), screenshot, error)) << error;
  ASSERT_EQ(screenshot.width, 1200);
  long inked = 0, warm = 0;
  for (int y = 0; y < screenshot.height; y++)
    for (int x = 0; x < screenshot.width; x++) {
      Rgb c = screenshot.at(x, y);
      if (c.r < 235 || c.g < 235 || c.b < 235) inked++;
      if (c.r >= 200 && c.b <= 60 && c.r - c.b > 150) warm++;  // the overlay's red to yellow
    }
  const double pixels = static_cast<double>(screenshot.width) * screenshot.height;
  EXPECT_GT(inked / pixels, 0.05) << "the screenshot is nearly blank";
  EXPECT_GT(warm, 200) << "no cluster colours in the screenshot";

  // A copy with the checking script, read back through the browser's DOM.
  std::string copy = readFile(page);
  const std::size_t end = copy.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  copy.insert(end, kCheckScript);
  const std::string checked = folder / "checked.html";
  std::ofstream(checked, std::ios::binary) << copy;
  command = browserCommand(chromium, folder / "profile-dom");
  command.insert(command.end(), {"--virtual-time-budget=5000", "--dump-dom", "file://" + checked});
  ASSERT_EQ(run(command, folder / "dom.out", folder / "dom.err"), 0) << readFile(folder / "dom.err");
  const std::string dom = readFile(folder / "dom.out");
  const std::size_t open = dom.find("<pre id=\"check-result\">"), close = dom.find("</pre>", open);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << "the page did not finish loading";
  const std::string findings = dom.substr(open + 23, close - open - 23);
  std::istringstream lines(findings);
  std::string line;
  int rows = -1, scripts = -1, images = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "error" || kind == "external") {
      ADD_FAILURE() << line;
    } else if (kind == "rows") {
      fields >> rows;
    } else if (kind == "scripts") {
      fields >> scripts;
    } else if (kind == "image") {
      int loaded = 0, width = 0, height = 0, colours = 0;
      fields >> loaded >> width >> height >> colours;
      images++;
      EXPECT_EQ(loaded, 1) << "image " << images << " did not load";
      EXPECT_GT(width * height, 0);
      EXPECT_GE(colours, 16) << "image " << images << " is blank";
    }
  }
  EXPECT_EQ(rows, clusters);
  EXPECT_EQ(scripts, 0) << "the page needs no script of its own";
  EXPECT_GE(images, 1 + 3 * clusters);  // the plot and three views per cluster, then the mosaic
}

}  // namespace
