// corvane-scan-engine: the console scanning engine the scan worker runs once
// per input source. It scans from one SANE device into one PNG per page.
//
//   corvane-scan-engine -o DIR/scan-$(n).png --noprofile --driver sane
//       --device NAME --source duplex|feeder|glass --pagesize a4 --dpi 300
//       --bitdepth color [--deskew]
//
// NAME is either the SANE device name or the display name discovery showed
// (vendor and model); the first device matching it is used. Exit status: 0
// pages written, 2 bad command line, 3 device or source not found, 4 the
// device stopped answering, 5 no page could be scanned or a page image could
// not be written.
#include <string>
#include <vector>

#include "scan_engine/sane_scan.h"
#include "scan_engine/scan_engine.h"

int main(int argc, char** argv) {
  using namespace corvane::scan_engine;
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) fail(kExitUsage, options.error());
  return scan_pages(*options);
}
