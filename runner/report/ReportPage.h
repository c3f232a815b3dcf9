// The results page MAP_report.html: one self-contained HTML file (styles, figures and plot
// inline; no script, no network) with the run's facts and warnings, the cluster table, the
// correction plot, slices through each cluster's peak and an axial mosaic of the corrected map.
#pragma once

#include <string>

#include "ReportFacts.h"

namespace runner {

constexpr int kReportFigureClusters = 12;  // clusters drawn on slices; the table lists them all
constexpr int kReportMosaicSlices = 24;    // axial slices in the mosaic at most

// The page's text.
std::string reportPage(const ReportFacts &facts, const ReportVolumes &volumes);

// Writes the page; false with a message naming the file when it cannot be written.
bool writeReportPage(const std::string &path, const ReportFacts &facts, const ReportVolumes &volumes,
                     std::string &error);

}  // namespace runner
