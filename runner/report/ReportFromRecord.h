// The results page's facts taken from the run's record, so that the page and the JSON record
// tell the same run in the same terms.
#pragma once

#include "ReportFacts.h"
#include "RunRecord.h"

namespace runner {

// The record's parameters and provenance as labelled texts (facts the record leaves unset are
// left out), its clusters with sign and corrected p, threshold, statistic and minimum size. The
// warnings, the plot, the map's name as given and the underlay are the caller's to add.
ReportFacts reportFactsOf(const RunRecord &record);

}  // namespace runner
