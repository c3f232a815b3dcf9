// The results page MAP_report.html: one self-contained HTML file that leads with the answer (how
// many clusters survive, at which minimum size and threshold) and the run's warnings, then shows
// the interactive viewer, the table of every cluster, slices through the clusters' peaks, an axial
// mosaic and the correction plot, with the run's facts folded at the end. Styles, figures, volumes
// and scripts are all inline; a content security policy lets the browser run only the page's own
// scripts and fetch nothing. Without the viewer library (a build without npm) the page says so
// and keeps its static figures, which also serve for printing and archiving.
#pragma once

#include <string>

#include "ReportFacts.h"

namespace runner {

constexpr int kReportFigureClusters = 12;      // clusters drawn on slices; the table lists them all
constexpr int kReportOtherFigureClusters = 3;  // of them at most, clusters below the minimum size
constexpr int kReportMosaicSlices = 24;        // axial slices in the mosaic at most

// The page's text. `withViewer` false leaves the viewer and its volumes out (as a build without
// the viewer library does), whatever the build has.
std::string reportPage(const ReportFacts &facts, const ReportVolumes &volumes, bool withViewer = true);

// Writes the page; false with a message naming the file when it cannot be written.
bool writeReportPage(const std::string &path, const ReportFacts &facts, const ReportVolumes &volumes,
                     std::string &error);

}  // namespace runner
