#pragma once

namespace ledger_core {

// Sets up the allocator of a program that loads ledgers. A ledger's model is hundreds of thousands
// of small objects made in one go; with 4 KiB pages every new page of them costs a page fault,
// which on virtual machines is most of a load's time. Programs built with mimalloc (see
// TARNWICK_MIMALLOC) let it take its memory in 2 MiB pages. The allocator reads that setting only
// when the program starts, so a program not started with it yet is started again: the same
// program with the same arguments and "MIMALLOC_LARGE_OS_PAGES" added to its environment (with
// "MIMALLOC_EAGER_COMMIT_DELAY" set to 0, so that other threads get such pages too). A value
// the caller gave is kept; when the restart fails the program goes on without it. Without mimalloc
// this does nothing. Call first thing in `main`, before any thread exists.
void tune_heap(char** argv);

}  // namespace ledger_core
