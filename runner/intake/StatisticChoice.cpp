/*
 * Settles which statistic a map holds and with what degrees of freedom, then converts between its
 * threshold and its p. The header is read in a fixed order (intent, description, file name) into a
 * HeaderStatistic, and chooseFromHeader merges that with the command line, whose options win. The
 * resulting StatisticChoice is what voxelP and chooseThreshold work from, so the statistic has to
 * be chosen before the threshold. A z map is handed on as a t map with very many degrees of
 * freedom, which is why its thresholds are also checked against the normal distribution.
 */
#include "StatisticChoice.h"

#include <climits>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NiftiHeader.h"
#include "NormalDistribution.h"

namespace runner {
namespace {

// Leaves room for recordDf1 to add the offset of a correlation and still fit an int.
constexpr double kDfMax = INT_MAX - kCorrelationDfOffset;

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Serves the messages alone: a code named here is not thereby accepted. intentStatistic decides
// that, so a chi-square map is named in the refusal it gets.
const char *intentName(int code) {
  switch (code) {
    case kIntentNone: return "none";
    case kIntentCorrelation: return "correlation";
    case kIntentTTest: return "t test";
    case kIntentFTest: return "F test";
    case kIntentZScore: return "z score";
    case 6: return "chi-square";
    case 7: return "beta";
    case 8: return "binomial";
    case 9: return "gamma";
    case 10: return "Poisson";
    case 11: return "normal";
    case 22: return "p value";
    default: return "another statistic";
  }
}

// False both for no intent and for a statistic that is not read, with `type` left as it was;
// headerStatistic tells the two cases apart.
bool intentStatistic(int code, Statistic &type) {
  switch (code) {
    case kIntentCorrelation: type = Statistic::R; return true;
    case kIntentTTest: type = Statistic::T; return true;
    case kIntentFTest: type = Statistic::F; return true;
    case kIntentZScore: type = Statistic::Z; return true;
    default: return false;
  }
}

// Whole degrees of freedom from the header (an intent parameter or SPM's description); false when
// it is not a usable count.
bool headerDf(double value, const std::string &mapPath, const std::string &which, const std::string &where, long &df,
              std::vector<std::string> &warnings) {
  // Tested before the cast below, since converting NaN or a number beyond long's range is
  // undefined. A value of 0.9 is refused, while 15.7 passes and becomes 15 with a warning.
  if (!std::isfinite(value) || value < 1.0 || value > kDfMax) return false;
  double whole = std::floor(value);
  if (whole != value)
    warnings.push_back(quoted(mapPath) + ": " + which + " " + number(value) + " in " + where +
                       " is not a whole number; " + number(whole) + " is used");
  df = static_cast<long>(whole);
  return true;
}

// A decimal number at `at` (strtod's syntax, no leading space); advances past it.
bool numberAt(const std::string &text, std::size_t &at, double &value) {
  // strtod alone would also take leading spaces, a sign, \"inf\" or \"nan\"; asking for a digit or
  // a point first keeps these out.
  if (at >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) return false;
  const char *start = text.c_str() + at;
  char *end = nullptr;
  value = std::strtod(start, &end);
  if (end == start) return false;
  // Leaves `at` on the first character after the number: from \"15.0]\" the value is 15 and the
  // caller next sees the bracket.
  at += static_cast<std::size_t>(end - start);
  return true;
}

// The file's name without its folder and its NIfTI suffix.
std::string bareName(const std::string &path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (const char *suffix : {".nii.gz", ".nii", ".hdr.gz", ".img.gz", ".hdr", ".img"}) {
    const std::size_t n = std::strlen(suffix);
    // A name that is nothing but a suffix is kept whole. \"/data/tstat1.nii.gz\" gives \"tstat1\".
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
  }
  return name;
}

// Asks for at least one digit and nothing after the digits: with the prefix \"tstat\", \"tstat1\"
// matches, but \"tstat\" and \"tstat1_thresh\" do not. This keeps files merely derived from a
// statistic map from being taken for one.
bool startsWithThenDigits(const std::string &name, const char *prefix) {
  const std::size_t n = std::strlen(prefix);
  if (name.size() <= n || name.compare(0, n, prefix) != 0) return false;
  for (std::size_t k = n; k < name.size(); k++)
    if (!std::isdigit(static_cast<unsigned char>(name[k]))) return false;
  return true;
}

std::string typeHint() { return "pass --type t|r|F with --df N (and --df2 M for F), or --type z"; }

// What the header says: the intent when it names a statistic the analysis reads; without an
// intent, the description, then the file name.
HeaderStatistic headerStatistic(const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                                const std::string &description) {
  HeaderStatistic header;
  if (intentStatistic(intentCode, header.type)) {
    header.known = true;
    // A z map has no degrees of freedom, so the intent's parameters must not be taken for some.
    header.hasDf = header.type != Statistic::Z;
    header.df1 = intentP1;
    header.df2 = intentP2;
    header.what = "the NIfTI intent";
    return header;
  }
  // An intent that names some other statistic ends the search. A description or a file name may
  // fill in for a missing intent but not contradict one that is there.
  if (intentCode != kIntentNone) return header;
  header = statisticOfDescription(description);
  if (!header.known) header = statisticOfFileName(mapPath);
  return header;
}

// A z threshold the plugin, reading the map as t with many degrees of freedom, gives the normal p.
bool zHandOffAgrees(float threshold, const std::string &option, std::string &error,
                    const StatisticConversions &conversions) {
  const double normal = normalTwoSidedP(threshold);
  const double asT = conversions.tToP(threshold, static_cast<unsigned long>(kZAsTDegreesOfFreedom));
  // The difference is relative to the normal p, so the test is equally strict at p 0.05 and at
  // 1e-6. Without the check that the normal p is above 0, a huge z whose two p values both
  // underflow to 0 would pass as agreeing.
  if (threshold > 0.0f && normal > 0.0 && std::fabs(asT - normal) <= kZAsTTolerance * normal) return true;
  error = option + ": the plugin's voxel p for z > " + number(threshold) + " (" + number(asT) +
          ") is not within 0.5 % of the normal p (" + number(normal) + "); choose a z threshold of 1.96 to 4.89 " +
          "(p 0.05 to 1e-6)";
  return false;
}

}  // namespace

// Z shares the code of T because the plugin is given a z map as a t map; recordDf1 supplies the
// matching degrees of freedom.
int StatisticChoice::mapType() const {
  switch (type) {
    case Statistic::T: return kMapTypeT;
    case Statistic::R: return kMapTypeR;
    case Statistic::F: return kMapTypeF;
    case Statistic::Z: return kMapTypeT;
  }
  return 0;
}

// The number handed to the plugin and to the conversions, which is not always the df shown to the
// user. For r it is the df plus the correlation offset, the n that describe prints; for z it is
// the fixed large count, and df1 is not looked at.
int StatisticChoice::recordDf1() const {
  if (type == Statistic::Z) return static_cast<int>(kZAsTDegreesOfFreedom);
  return static_cast<int>(type == Statistic::R ? df1 + kCorrelationDfOffset : df1);
}

int StatisticChoice::recordDf2() const { return type == Statistic::F ? static_cast<int>(df2) : 0; }

std::string StatisticChoice::summary() const { return source.empty() ? describe() : describe() + ", " + source; }

// Reads a description that begins like \"SPM{T_[15.0]}\" or \"SPM{F_[2.0,15.0]}\", after any
// leading spaces; text after the closing brace is ignored. `known` is set once the whole pattern
// has matched, so every early return reports that nothing was recognised.
HeaderStatistic statisticOfDescription(const std::string &description) {
  HeaderStatistic header;
  std::size_t at = 0;
  while (at < description.size() && description[at] == ' ') at++;
  // The length test guarantees a letter after the brace. From here on `at` never passes the end of
  // the text, so the later compares on a description that is cut short fail to match and do not
  // throw.
  if (description.compare(at, 4, "SPM{") != 0 || at + 5 > description.size()) return header;
  const std::size_t start = at;
  at += 4;
  const char letter = description[at++];
  if (letter != 'T' && letter != 'F' && letter != 'Z') return header;
  double df[2] = {0, 0};
  int count = 0;
  if (description.compare(at, 2, "_[") == 0) {
    at += 2;
    // Takes up to two numbers, going on after a comma. \"[2.0,15.0]\" gives df 2 and 15 and a
    // count of 2, while \"[15.0]\" stops at the bracket with a count of 1.
    while (count < 2 && numberAt(description, at, df[count])) {
      count++;
      if (at < description.size() && description[at] == ',')
        at++;
      else
        break;
    }
    if (description.compare(at, 1, "]") != 0) return header;
    at++;
  }
  if (description.compare(at, 1, "}") != 0) return header;
  at++;
  const int wanted = letter == 'T' ? 1 : letter == 'F' ? 2 : 0;
  // T must come with one number, F with two and Z with none. \"SPM{F_[2.0]}\" is thus not
  // recognised, and no F map goes on with a denominator of 0.
  if (count != wanted) return header;
  header.known = true;
  header.type = letter == 'T' ? Statistic::T : letter == 'F' ? Statistic::F : Statistic::Z;
  header.hasDf = wanted > 0;
  header.df1 = df[0];
  header.df2 = df[1];
  header.what = "the description '" + description.substr(start, at - start) + "' (SPM's convention)";
  return header;
}

// The last resort, for maps with neither an intent nor a usable description. It gives a type but
// no degrees of freedom, so a t or F map found this way still needs --df, and --df2 for F.
HeaderStatistic statisticOfFileName(const std::string &mapPath) {
  struct Name {
    const char *prefix;
    Statistic type;
    const char *package;
  };
  static const Name kNames[] = {{"zstat", Statistic::Z, "FSL"}, {"zfstat", Statistic::Z, "FSL"},
                                {"tstat", Statistic::T, "FSL"}, {"fstat", Statistic::F, "FSL"},
                                {"spmT_", Statistic::T, "SPM"}, {"spmF_", Statistic::F, "SPM"}};
  HeaderStatistic header;
  const std::string name = bareName(mapPath);
  // The prefix must open the name, so \"zfstat3\" is taken as z and not as \"fstat\"; no prefix in
  // the table begins another, and their order does not matter.
  for (const Name &n : kNames)
    if (startsWithThenDigits(name, n.prefix)) {
      header.known = true;
      header.type = n.type;
      header.what = "the file name '" + name + "' (" + n.package + "'s name for " +
                    (n.type == Statistic::Z   ? "a z"
                     : n.type == Statistic::T ? "a t"
                                              : "an F") +
                    " map)";
      return header;
    }
  return header;
}

std::string StatisticChoice::describe() const {
  switch (type) {
    case Statistic::T: return "t, df " + std::to_string(df1);
    case Statistic::R: return "r, df " + std::to_string(df1) + " (n = " + std::to_string(recordDf1()) + ")";
    case Statistic::F: return "F, df " + std::to_string(df1) + ", " + std::to_string(df2);
    case Statistic::Z: return "z (to the plugin: t, df " + std::to_string(kZAsTDegreesOfFreedom) + ")";
  }
  return "?";
}

namespace {

// Where the choice was read, for the summary: the command line, the header, or both.
std::string sourceOf(const Options &options, const HeaderStatistic &header, Statistic type) {
  const std::string typeWhere = options.type ? "--type" : header.what;
  if (type == Statistic::Z) return "from " + typeWhere;
  const std::string df1Where = options.df ? "--df" : header.what;
  // For t and r the second place repeats the first, so that the comparison below reduces to one
  // place.
  const std::string df2Where = type != Statistic::F ? df1Where : options.df2 ? "--df2" : header.what;
  const std::string dfWhere = df1Where == df2Where ? df1Where : df1Where + " and " + df2Where;
  if (dfWhere == typeWhere) return "from " + typeWhere;
  if (options.type && options.df && (type != Statistic::F || options.df2)) return "from the command line";
  // Reached when the places differ: a t intent with --df 20 gives \"the statistic from the NIfTI
  // intent, its degrees of freedom from --df\". With --type t and --df 20 the line above answers
  // \"from the command line\", a text chooseFromHeader compares against, so the two must stay the
  // same.
  return "the statistic from " + typeWhere + ", its degrees of freedom from " + dfWhere;
}

// Merges the options with what the header gave, option by option: --df 2 on a map whose header
// says F with 3 and 15 yields 2 and 15. Warnings are added to the caller's list, and `choice` is
// complete only when this returns true.
bool chooseFromHeader(const Options &options, const std::string &mapPath, int intentCode, const HeaderStatistic &header,
                      StatisticChoice &choice, std::vector<std::string> &warnings, RunFailure &failure) {
  // A failure counts as bad input unless a branch below changes the status to kExitUsage, as those
  // do where the options are wrong or one is missing. `error` refers into `failure`, so setting
  // the text is enough.
  failure = RunFailure::input("");
  std::string &error = failure.message;
  if (!options.type && !header.known) {
    error = quoted(mapPath) + ": the header names no statistic the analysis reads (intent code " +
            std::to_string(intentCode) + ", " + intentName(intentCode) + "); " + typeHint();
    return false;
  }
  choice = StatisticChoice{};
  choice.type = options.type ? *options.type : header.type;
  // The header's degrees of freedom hold for its own statistic alone. With --type r on a map
  // marked as t with 15, the 15 must not be taken as the correlation's.
  const bool headerApplies = header.known && header.type == choice.type;
  const bool fromIntent = intentCode != kIntentNone;
  const std::string where = fromIntent ? std::string("the header") : header.what;
  const std::string whose = fromIntent ? std::string("the header's ") : header.what + ": its ";

  if (choice.type == Statistic::Z) {
    if (options.df || options.df2) {
      failure.status = kExitUsage;
      error = std::string(options.df ? "--df" : "--df2") + ": a z map has no degrees of freedom";
      return false;
    }
  } else {
    if (options.df2 && choice.type != Statistic::F) {
      failure.status = kExitUsage;
      error = std::string("--df2: only F maps have a second degrees of freedom (this is ") +
              (choice.type == Statistic::R ? "an r" : "a t") + " map)";
      return false;
    }
    const char *firstName = choice.type == Statistic::F ? "numerator degrees of freedom" : "degrees of freedom";
    const char *dfHint = choice.type == Statistic::F ? "; pass --df N --df2 M" : "; pass --df N";
    if (options.df) {
      choice.df1 = *options.df;
    } else if (!headerApplies) {
      // --type was given here: without it the type comes from the header, and the header then
      // applies.
      failure.status = kExitUsage;
      error = std::string("--type ") + statisticName(choice.type) + ": " + quoted(mapPath) + " carries no " +
              statisticName(choice.type) + " degrees of freedom (its intent is " + intentName(intentCode) + ")" +
              dfHint;
      return false;
    } else if (!header.hasDf) {
      // Of the three sources only a file name leads here, as a t, r or F intent and SPM's t and F
      // descriptions bring their degrees of freedom along.
      failure.status = kExitUsage;
      error =
          quoted(mapPath) + ": no intent code in the header; " + header.what + " gives no degrees of freedom" + dfHint;
      return false;
    } else if (!headerDf(header.df1, mapPath, firstName, where, choice.df1, warnings)) {
      error = quoted(mapPath) + ": " + whose + firstName + " (" + number(header.df1) +
              ") is not a usable count; pass --df N";
      return false;
    }
    if (choice.type == Statistic::F) {
      if (options.df2) {
        // Taken independently of --df, so either number can come from the command line and the
        // other from the header.
        choice.df2 = *options.df2;
      } else if (!headerApplies || !header.hasDf) {
        // Gets here only when --df was given; without it, a header that does not apply or has no
        // counts was refused above.
        failure.status = kExitUsage;
        error =
            std::string("--type F: ") + quoted(mapPath) + " carries no denominator degrees of freedom; pass --df2 M";
        return false;
      } else if (!headerDf(header.df2, mapPath, "denominator degrees of freedom", where, choice.df2, warnings)) {
        error = quoted(mapPath) + ": " + whose + "denominator degrees of freedom (" + number(header.df2) +
                ") is not a usable count; pass --df2 M";
        return false;
      }
    }
  }
  choice.source = sourceOf(options, header, choice.type);
  // Read from a description or a name rather than the intent: the run says what it assumed.
  if (!fromIntent && header.known && choice.source != "from the command line")
    warnings.push_back(quoted(mapPath) + ": no intent code in the header; read as " + choice.describe() + ", " +
                       choice.source + " (--type and --df override what is read)");
  return true;
}

}  // namespace

bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, RunFailure &failure) {
  // This form has no description to offer and passes an empty one, so the intent and then the file
  // name decide.
  return chooseFromHeader(options, mapPath, intentCode,
                          headerStatistic(mapPath, intentCode, intentP1, intentP2, std::string()), choice, warnings,
                          failure);
}

// Empty when the map holds no header image, in which case the file name is tried next.
std::string descriptionOf(const MapImage &map) {
  if (!map.header || map.header->image == nullptr) return std::string();
  const char *text = map.header->image->descrip;
  // The field has a fixed size and may be filled to its last byte with no NUL, so the length is
  // bounded by the field.
  return std::string(text, strnlen(text, sizeof map.header->image->descrip));
}

bool chooseStatistic(const Options &options, const MapImage &map, StatisticChoice &choice,
                     std::vector<std::string> &warnings, RunFailure &failure) {
  return chooseFromHeader(options, map.path, map.intentCode,
                          headerStatistic(map.path, map.intentCode, map.intentP1, map.intentP2, descriptionOf(map)),
                          choice, warnings, failure);
}

// For callers that want the message alone: the exit status held in the failure is dropped.
bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, std::string &error) {
  RunFailure failure;
  if (chooseStatistic(options, mapPath, intentCode, intentP1, intentP2, choice, warnings, failure)) return true;
  error = failure.message;
  return false;
}

// Turns a threshold into its p with the same counts the plugin is given, so r passes n and not its
// df, and z goes through the t conversion. chooseThreshold also uses it to check an inverse
// conversion.
float voxelP(const StatisticChoice &choice, float threshold, const StatisticConversions &conversions) {
  switch (choice.type) {
    case Statistic::T: return conversions.tToP(threshold, static_cast<unsigned long>(choice.recordDf1()));
    case Statistic::R: return conversions.rToP(threshold, static_cast<unsigned long>(choice.recordDf1()));
    case Statistic::F:
      return conversions.fToP(threshold, static_cast<unsigned long>(choice.recordDf1()),
                              static_cast<unsigned long>(choice.recordDf2()));
    case Statistic::Z: return conversions.tToP(threshold, static_cast<unsigned long>(choice.recordDf1()));
  }
  return 0.0f;
}

// Needs --threshold or --p to be set; when both are, the threshold is used and p is not looked at.
// Every type ends with a positive threshold, below 1 for r, and the sign is left to --tail.
bool chooseThreshold(const Options &options, const StatisticChoice &choice, float &threshold, std::string &error,
                     const StatisticConversions &conversions) {
  const bool isR = choice.type == Statistic::R;
  // Messages quote the numbers as the user typed them.
  const std::string thresholdText = !options.thresholdText.empty() ? options.thresholdText
                                    : options.threshold            ? number(*options.threshold)
                                                                   : "";
  const std::string pText = !options.pText.empty() ? options.pText : options.p ? number(*options.p) : "";
  if (options.threshold) {
    double t = *options.threshold;
    // The negated comparisons refuse NaN as well as values out of range.
    if (!(t > 0.0) || (isR && !(t < 1.0))) {
      error = "--threshold " + thresholdText + ": the threshold of " +
              (isR ? "an r map must lie between 0 and 1"
                   : std::string("a ") + statisticName(choice.type) + " map must be above 0") +
              " (the clusters are the voxels beyond it, above it or below minus it by --tail)";
      return false;
    }
    threshold = static_cast<float>(t);
    return choice.type != Statistic::Z || zHandOffAgrees(threshold, "--threshold " + thresholdText, error, conversions);
  }
  if (choice.type == Statistic::Z) {
    // For z the threshold comes from the normal distribution, not from the library's t: p 0.05
    // gives about 1.96. The check that follows makes sure the plugin's t reading of it leads back
    // to nearly the same p.
    threshold = static_cast<float>(normalThresholdForTwoSidedP(*options.p));
    return zHandOffAgrees(threshold, "--p " + pText, error, conversions);
  }
  const float p = static_cast<float>(*options.p);
  const unsigned long n1 = static_cast<unsigned long>(choice.recordDf1());
  const unsigned long n2 = static_cast<unsigned long>(choice.recordDf2());
  switch (choice.type) {
    case Statistic::T: threshold = conversions.pToT(p, n1); break;
    case Statistic::R: threshold = conversions.pToR(p, n1); break;
    case Statistic::F: threshold = conversions.pToF(p, n1, n2); break;
    case Statistic::Z: break;  // above
  }
  // The threshold is converted back and must return the p asked for, within a tolerance relative
  // to p, since an inverse that stops short can still return a plausible number. A NaN on the way
  // back fails the negated comparison and is refused too.
  const double back = voxelP(choice, threshold, conversions);
  const bool inRange = std::isfinite(threshold) && threshold > 0.0f && (!isR || threshold < 1.0f);
  if (!inRange || !(std::fabs(back - p) <= kInverseTolerance * p)) {
    error = "--p " + pText + ": no " + statisticName(choice.type) + " threshold for it (" + choice.describe() +
            "); the library's inverse conversion does not reach it, give --threshold instead";
    return false;
  }
  return true;
}

}  // namespace runner
