#include "StatisticChoice.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "NormalDistribution.h"

namespace runner {
namespace {

constexpr double kDfMax = INT_MAX - kCorrelationDfOffset;

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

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

bool intentStatistic(int code, Statistic &type) {
  switch (code) {
    case kIntentCorrelation: type = Statistic::R; return true;
    case kIntentTTest: type = Statistic::T; return true;
    case kIntentFTest: type = Statistic::F; return true;
    case kIntentZScore: type = Statistic::Z; return true;
    default: return false;
  }
}

// Whole degrees of freedom from an intent parameter; false when it is not a usable count.
bool intentDf(float parameter, const std::string &mapPath, const char *which, long &df,
              std::vector<std::string> &warnings) {
  double value = parameter;
  if (!std::isfinite(value) || value < 1.0 || value > kDfMax) return false;
  double whole = std::floor(value);
  if (whole != value)
    warnings.push_back(quoted(mapPath) + ": " + which + " " + number(value) + " in the header is not a whole number; " +
                       number(whole) + " is used");
  df = static_cast<long>(whole);
  return true;
}

std::string typeHint() { return "pass --type t|r|F with --df N (and --df2 M for F), or --type z"; }

// A z threshold the plugin, reading the map as t with many degrees of freedom, gives the normal p.
bool zHandOffAgrees(float threshold, const std::string &option, std::string &error,
                    const StatisticConversions &conversions) {
  const double normal = normalTwoSidedP(threshold);
  const double asT = conversions.tToP(threshold, static_cast<unsigned long>(kZAsTDegreesOfFreedom));
  if (threshold > 0.0f && normal > 0.0 && std::fabs(asT - normal) <= kZAsTTolerance * normal) return true;
  error = option + ": the plugin's voxel p for z > " + number(threshold) + " (" + number(asT) +
          ") is not within 0.5 % of the normal p (" + number(normal) + "); choose a z threshold of 1.96 to 4.89 " +
          "(p 0.05 to 1e-6)";
  return false;
}

}  // namespace

int StatisticChoice::mapType() const {
  switch (type) {
    case Statistic::T: return kMapTypeT;
    case Statistic::R: return kMapTypeR;
    case Statistic::F: return kMapTypeF;
    case Statistic::Z: return kMapTypeT;
  }
  return 0;
}

int StatisticChoice::recordDf1() const {
  if (type == Statistic::Z) return static_cast<int>(kZAsTDegreesOfFreedom);
  return static_cast<int>(type == Statistic::R ? df1 + kCorrelationDfOffset : df1);
}

int StatisticChoice::recordDf2() const { return type == Statistic::F ? static_cast<int>(df2) : 0; }

std::string StatisticChoice::describe() const {
  switch (type) {
    case Statistic::T: return "t, df " + std::to_string(df1);
    case Statistic::R: return "r, df " + std::to_string(df1) + " (n = " + std::to_string(recordDf1()) + ")";
    case Statistic::F: return "F, df " + std::to_string(df1) + ", " + std::to_string(df2);
    case Statistic::Z: return "z (to the plugin: t, df " + std::to_string(kZAsTDegreesOfFreedom) + ")";
  }
  return "?";
}

bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, RunFailure &failure) {
  failure = RunFailure::input("");
  std::string &error = failure.message;
  Statistic fromIntent = Statistic::T;
  const bool intentKnown = intentStatistic(intentCode, fromIntent);
  if (!options.type) {
    if (!intentKnown) {
      error = quoted(mapPath) + ": the header names no statistic the analysis reads (intent code " +
              std::to_string(intentCode) + ", " + intentName(intentCode) + "); " + typeHint();
      return false;
    }
  }
  choice = StatisticChoice{};
  choice.type = options.type ? *options.type : fromIntent;
  const bool headerApplies = intentKnown && fromIntent == choice.type;

  if (choice.type == Statistic::Z) {
    if (options.df || options.df2) {
      failure.status = kExitUsage;
      error = std::string(options.df ? "--df" : "--df2") + ": a z map has no degrees of freedom";
      return false;
    }
    return true;
  }
  if (options.df2 && choice.type != Statistic::F) {
    failure.status = kExitUsage;
    error = std::string("--df2: only F maps have a second degrees of freedom (this is ") +
            (choice.type == Statistic::R ? "an r" : "a t") + " map)";
    return false;
  }
  const char *firstName = choice.type == Statistic::F ? "numerator degrees of freedom" : "degrees of freedom";
  if (options.df) {
    choice.df1 = *options.df;
  } else if (!headerApplies) {
    failure.status = kExitUsage;
    error = std::string("--type ") + statisticName(choice.type) + ": " + quoted(mapPath) + " carries no " +
            statisticName(choice.type) + " degrees of freedom (its intent is " + intentName(intentCode) +
            "); pass --df N" + (choice.type == Statistic::F ? " --df2 M" : "");
    return false;
  } else if (!intentDf(intentP1, mapPath, firstName, choice.df1, warnings)) {
    error = quoted(mapPath) + ": the header's " + firstName + " (" + number(intentP1) +
            ") is not a usable count; pass --df N";
    return false;
  }
  if (choice.type == Statistic::F) {
    if (options.df2) {
      choice.df2 = *options.df2;
    } else if (!headerApplies) {
      failure.status = kExitUsage;
      error = std::string("--type F: ") + quoted(mapPath) + " carries no denominator degrees of freedom; pass --df2 M";
      return false;
    } else if (!intentDf(intentP2, mapPath, "denominator degrees of freedom", choice.df2, warnings)) {
      error = quoted(mapPath) + ": the header's denominator degrees of freedom (" + number(intentP2) +
              ") is not a usable count; pass --df2 M";
      return false;
    }
  }
  return true;
}

bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, std::string &error) {
  RunFailure failure;
  if (chooseStatistic(options, mapPath, intentCode, intentP1, intentP2, choice, warnings, failure)) return true;
  error = failure.message;
  return false;
}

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

bool chooseThreshold(const Options &options, const StatisticChoice &choice, float &threshold, std::string &error,
                     const StatisticConversions &conversions) {
  const bool isR = choice.type == Statistic::R;
  if (options.threshold) {
    double t = *options.threshold;
    if (!(t > 0.0) || (isR && !(t < 1.0))) {
      error = "--threshold " + number(t) + ": the threshold of " +
              (isR ? "an r map must lie between 0 and 1"
                   : std::string("a ") + statisticName(choice.type) + " map must be above 0") +
              " (the clusters are the voxels beyond it, above it or below minus it by --tail)";
      return false;
    }
    threshold = static_cast<float>(t);
    return choice.type != Statistic::Z || zHandOffAgrees(threshold, "--threshold " + number(t), error, conversions);
  }
  if (choice.type == Statistic::Z) {
    threshold = static_cast<float>(normalThresholdForTwoSidedP(*options.p));
    return zHandOffAgrees(threshold, "--p " + number(*options.p), error, conversions);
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
  const double back = voxelP(choice, threshold, conversions);
  const bool inRange = std::isfinite(threshold) && threshold > 0.0f && (!isR || threshold < 1.0f);
  if (!inRange || !(std::fabs(back - p) <= kInverseTolerance * p)) {
    error = "--p " + number(*options.p) + ": no " + statisticName(choice.type) + " threshold for it (" +
            choice.describe() + "); the library's inverse conversion does not reach it, give --threshold instead";
    return false;
  }
  return true;
}

}  // namespace runner
