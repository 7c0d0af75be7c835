// The share of this machine's XML files that the reader's own scanner reads.
#ifndef NODUS_BENCH_SCANNERSHARE_H
#define NODUS_BENCH_SCANNERSHARE_H

namespace nodus::bench {

// Loads the XML files under /usr/share and /etc through the module's maker
// linked into this program and prints how many load, and how many of those
// the scanner read.
void PrintScannerShare();

}  // namespace nodus::bench

#endif  // NODUS_BENCH_SCANNERSHARE_H
