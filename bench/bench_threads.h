// Throughput of QtxConvertMemory on 1, 2, 4, 8 and all online CPUs' threads
// at once, each thread converting other bitmaps than the rest, and the
// table of speed-ups that `make bench` prints at the end.
#pragma once

// Makes the bitmaps and their GIFs converted one at a time; registers the
// benchmarks. False when a conversion fails.
bool PrepareThreadBenchmarks();

// The table: Mpixel/s and conversions per second per thread count, the
// speed-up over one thread, its share of the thread count, and how many
// cores the process had meanwhile (CPU time over wall time). Also names
// every GIF that differed from the one converted alone; returns false then.
bool PrintThreadSummary();
