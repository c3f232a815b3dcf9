// The user guide's option table against the runner's own --help: every long option the runner
// offers has its row in the guide, and the guide documents no option the runner lacks. The guide
// is docs/user-guide.md (ORVALIS_USER_GUIDE); its table is the one headed "| Option | Meaning |".
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runner_test_support.h"

using namespace runnertest;

namespace {

const char kTableHeader[] = "| Option | Meaning |";

// The long option names a text names, in order: "--p", "--fwhm-from".
std::vector<std::string> longOptionsIn(const std::string &text) {
  static const std::regex kLongOption("(^|[^A-Za-z0-9-])(--[A-Za-z0-9][A-Za-z0-9-]*)");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLongOption); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[2].str());
  return names;
}

// The options --help lists: the first word of each entry of its "Options:" section (up to the
// first empty line), where an entry is a line that starts, after its indent, with a dash. The
// footer's prose is not read, so the options it mentions do not count.
std::vector<std::string> helpOptions(const std::string &help) {
  std::vector<std::string> names;
  bool inOptions = false;
  for (const std::string &line : linesOf(help)) {
    if (!inOptions) {
      inOptions = line == "Options:";
      continue;
    }
    if (line.find_first_not_of(' ') == std::string::npos) break;
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || line[start] != '-') continue;  // a description carried over to its own line
    const std::string first = line.substr(start, line.find(' ', start) - start);
    for (const std::string &name : longOptionsIn(first)) names.push_back(name);
  }
  return names;
}

// The table's first cell of each row, the escaped "\|" of a cell kept inside it.
std::string firstCell(const std::string &row) {
  std::string cell;
  for (std::size_t k = 1; k < row.size(); k++) {
    if (row[k] == '\\' && k + 1 < row.size() && row[k + 1] == '|') {
      cell += '|';
      k++;
    } else if (row[k] == '|') {
      break;
    } else {
      cell += row[k];
    }
  }
  return cell;
}

struct GuideTable {
  int tables = 0;                              // tables under kTableHeader
  std::vector<std::vector<std::string>> rows;  // the long options of each row's first cell
};

GuideTable guideTable(const std::string &guide) {
  GuideTable table;
  bool inTable = false, separator = false;
  for (const std::string &line : linesOf(guide)) {
    if (line == kTableHeader) {
      table.tables++;
      inTable = table.tables == 1;
      separator = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    if (separator) {  // the |---|---| line under the header
      separator = false;
      continue;
    }
    table.rows.push_back(longOptionsIn(firstCell(line)));
  }
  return table;
}

std::string listed(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &n : names) text += (text.empty() ? "" : ", ") + n;
  return text.empty() ? "(none)" : text;
}

class UserGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TempFolder folder("orvalis-user-guide-test");
    ASSERT_FALSE(folder.path().empty());
    const RunResult help = runRunner(folder, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    helpNames_ = helpOptions(help.out);
    // Guards the reading of --help itself: an empty or shrunken list would pass any guide.
    ASSERT_GE(helpNames_.size(), 30u) << help.out;
    guide_ = readFile(ORVALIS_USER_GUIDE);
    ASSERT_FALSE(guide_.empty()) << "cannot read " << ORVALIS_USER_GUIDE;
  }

  std::vector<std::string> helpNames_;
  std::string guide_;
};

TEST_F(UserGuideTest, HelpIsReadAsItsOptions) {
  const std::set<std::string> names(helpNames_.begin(), helpNames_.end());
  for (const char *expected : {"--help", "--p", "--threshold", "--fwhm-from", "--no-report", "--version"})
    EXPECT_EQ(names.count(expected), 1u) << expected;
  // The footer mentions --type and --df in its prose; only the entries count, once each.
  EXPECT_EQ(names.size(), helpNames_.size());
}

TEST_F(UserGuideTest, TableHasOneRowPerOption) {
  const GuideTable table = guideTable(guide_);
  ASSERT_EQ(table.tables, 1) << "the guide has one option table, headed '" << kTableHeader << "'";
  std::set<std::string> seen;
  for (const std::vector<std::string> &row : table.rows) {
    ASSERT_EQ(row.size(), 1u) << "each row names one long option; a row names " << row.size();
    EXPECT_TRUE(seen.insert(row.front()).second) << row.front() << " has two rows";
  }
}

TEST_F(UserGuideTest, TableDocumentsExactlyTheOptionsOfHelp) {
  const GuideTable table = guideTable(guide_);
  std::set<std::string> documented;
  for (const std::vector<std::string> &row : table.rows) documented.insert(row.begin(), row.end());
  const std::set<std::string> offered(helpNames_.begin(), helpNames_.end());
  std::set<std::string> undocumented, unknown;
  std::set_difference(offered.begin(), offered.end(), documented.begin(), documented.end(),
                      std::inserter(undocumented, undocumented.end()));
  std::set_difference(documented.begin(), documented.end(), offered.begin(), offered.end(),
                      std::inserter(unknown, unknown.end()));
  EXPECT_TRUE(undocumented.empty()) << "in --help but not in " << ORVALIS_USER_GUIDE << ": " << listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "in " << ORVALIS_USER_GUIDE << " but not in --help: " << listed(unknown);
}

}  // namespace
