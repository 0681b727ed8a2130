#pragma once
// What the program sets for itself once, at its start, before any thread runs.

namespace quorvane::common {

// - The soft open-file limit goes up to the hard one: a firm's tree holds thousands of
//   folders and the sync root serves them all, as servers and file systems do.
// - Blocks of 256 KiB and more (a document's fetch chunk, the file system's request
//   buffers, a listing's pages) are mapped on their own and go back to the system when
//   freed. glibc otherwise raises that bound to the largest block freed so far, after which
//   such blocks come from the threads' heaps and stay resident there once freed: the mount's
//   threads and the fetches left several MiB so.
void prepare_process();

}  // namespace quorvane::common
